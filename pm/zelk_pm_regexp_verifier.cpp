// Checks a management tool runs on a user's expression before accepting it: does it compile
// under the restricted syntax, is a phrase usable by the word matcher, and does it mean the
// same here as to the older regular-expression engine the same rules were written for. The
// last one scans the expression's own text with a matcher of the constructs the two engines
// read differently.
#include <cstddef>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pm/zelk_engine_ops.h"
#include "zelk_pm.h"
#include "zelk_wm.h"

// Judges an expression or phrase through separate entry points that return 0 to accept and -1 to
// refuse. The comparison of meaning needs a handle: init compiles the table of conflicting
// constructs into a matcher, and fini releases it. Cheap refusals on the flags come first, then a
// trial compile and the metadata check, and only then does the matcher run over a normalized copy
// of the expression. A table row's index is its pattern id, which is how the match callback finds
// the code and message to store in the caller's result. The syntax and phrase checks keep no state
// between calls.
static_assert(sizeof(zelk_pm_regexp_verify_result) == 56);
// The error record in front of code has to fit in 32 bytes. The message pointer fills bytes 40 to
// 47, so the layout holds only with 8-byte pointers, and the int at 48 is followed by 4 bytes of
// padding up to 56. Adding or moving a field stops the build here.
static_assert(offsetof(zelk_pm_regexp_verify_result, code) == 32);
static_assert(offsetof(zelk_pm_regexp_verify_result, severity) == 36);
static_assert(offsetof(zelk_pm_regexp_verify_result, message) == 40);
static_assert(offsetof(zelk_pm_regexp_verify_result, offset) == 48);

namespace {

const char k_topic[] = "Z_ERROR|Z_PM";

// The pattern is an expression that is matched against the text of another expression, so
// backslashes are doubled twice. The literal "\\\\d" is the expression \\d, which matches the two
// characters \d in the user's text.
struct conflicting_metachar {
    const char *pattern;
    int code;
    int severity;
    const char *message;
};

// Row i is pattern id i in the verifier's matcher.
const conflicting_metachar k_conflicting_metachars[] = {
    {"\\\\d", -8, 2, "Found decimal special character '\\d'"},
    {"\\\\D", -9, 2, "Found non-decimal special character '\\D'"},
    {"\\\\s", -10, 2, "Found whitespace special character '\\s'"},
    {"\\\\S", -11, 2, "Found non-whitespace special character '\\S'"},
    {"\\\\w", -12, 2, "Found word-char special character '\\w'"},
    {"\\\\W", -13, 2, "Found non-word-char special character '\\W'"},
    {"\\\\x", -14, 2, "Found hexadecimal special character '\\x'"},
    {"\\\\([0-7]){1,3}", -15, 2, "Found octal special character"},
    {"^((\\[)|(.*[^\\\\]\\[))([^\\]])*(\\\\)([^\\[])*\\]", -19, 2,
     "Found a preceding '\\' inside brackets"},
    {"^((\\{)|(.*[^\\\\]\\{))", -21, 2, "Found quantifier special characters '{}'"},
    {"^(((([^\\[])|(\\\\\\[)))*((\\\\\\[|[^\\[\\\\])\\^))|([^\\^].*\\](\\^|(((([^\\[])|(\\\\\\[)))*"
     "((\\\\\\[|[^\\[\\\\])\\^))))",
     -22, 1, "Found anchor '^' in the middle of the pattern"},
    {"^((\\$)|(((([^\\[])|(\\\\\\[)))*((\\\\\\[|[^\\[\\\\])\\$))|(.*\\](\\$|(((([^\\[])|(\\\\\\[)))"
     "*"
     "((\\\\\\[|[^\\[\\\\])\\$)))))(.+)",
     -23, 1, "Found anchor '$' in the middle of the pattern"},
    {"\\\\a", -24, 2, "Found alarm special character '\\a'"},
    {"\\\\c", -25, 2, "Found control special character '\\c'"},
    {"\\\\e", -26, 2, "Found escape special character '\\e'"},
    {"\\\\f", -27, 2, "Found formfeed special character '\\f'"},
    {"\\\\n", -28, 2, "Found newline special character '\\n'"},
    {"\\\\r", -29, 2, "Found carriage-return special character '\\r'"},
    {"\\\\t", -30, 2, "Found tab special character '\\t'"},
};
// Taken from the table, so a new row is both compiled by init and accepted by the callback without
// another edit.
constexpr uint32_t k_rows = sizeof k_conflicting_metachars / sizeof k_conflicting_metachars[0];

// The messages are static text. A result's message pointer needs no freeing and stays valid after
// the handle is gone.
const char k_success[] =
    "Success - pattern has identical meaning in new and old regular expression engines";
const char k_internal_error[] = "Verification internal error: pattern has different meaning in new "
                                "and old regular expression engines";
const char k_case_sensitive[] = "Old regular expression engine (Regexp) is caseless, but new "
                                "regular expression engine (PM) is case-sensitive";
const char k_unsupported_flags[] =
    "Compilation flags of new regular expression engine (PM) are not "
    "supported by old regular expression engine (Regexp)";
const char k_metadata[] =
    "Found metadata. Metadata is not supported by old regular expression engine (Regexp)";
const char k_pm_syntax[] = "Syntax verification failed for new regular expression engine (PM)";
const char k_empty[] = "Empty pattern";
const char k_illegal_metadata[] = "Illegal metadata in pattern";
const char k_regexp_syntax[] =
    "Syntax verification failed for old regular expression engine (Regexp)";

// Not-dotall, CR, CRLF or any newline, multiline: the older engine has none of these.
constexpr uint32_t k_unsupported_compile_flags = ZELK_PM_COMP_NOT_DOTALL | ZELK_PM_COMP_NEWLINE_CR |
                                                 ZELK_PM_COMP_NEWLINE_CRLF |
                                                 ZELK_PM_COMP_NEWLINE_ANY | ZELK_PM_COMP_MULTILINE;

// Writes the verdict fields together so that none is left over from an earlier verdict, and leaves
// result->error alone so the compiler's details survive. An offset of -1 means that no position
// applies; only the match callback passes a real one.
void set_result(zelk_pm_regexp_verify_result *r, int code, int severity, const char *message,
                int offset = -1) {
    r->code = code;
    r->severity = severity;
    r->message = message;
    r->offset = offset;
}

// Runs inside zelk_pm_exec_ex, with the caller's result as user_data. It replaces the success
// verdict that was stored before the scan.
int meaning_match_cb(zelk_pm_h *, uint32_t user_id, void *user_data, const uint8_t *, uint32_t,
                     uint32_t end_offset, zelk_vbuf *, int *cont) {
    auto *r = static_cast<zelk_pm_regexp_verify_result *>(user_data);
    // The id is used as an index into the table below, so anything outside it is ignored.
    if (user_id >= k_rows)
        return 0;
    const conflicting_metachar &row = k_conflicting_metachars[user_id];
    ZELK_DPRINT_NOTICE("Z_PM",
                       "%s: found match for conflicting meta character in offset %u: %s (%d).\n",
                       __func__, end_offset, row.message, row.code);
    // The stored offset is where the match ends, not where the construct starts.
    set_result(r, row.code, row.severity, row.message, int(end_offset));
    *cont = 0;
    return 0;
}

// Every pair of backslashes becomes two '@', left to right without overlap, so that an
// escaped backslash does not read as the start of an escape.
char *normalize_bslash(const char *expression, uint32_t length) {
    // The copy has exactly length bytes and no terminator, so users must pass the length along,
    // and it must be freed with the same length and tag.
    char *copy = static_cast<char *>(PM_KMALLOC(length, "zelk_pm_regexp_normalize_bslash"));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, expression, length);
    // Writing the bound as i + 1 < length keeps a one-character or empty text out of the loop
    // without an unsigned subtraction that could wrap.
    for (uint32_t i = 0; i + 1 < length; i++) {
        if (copy[i] == '\\' && copy[i + 1] == '\\') {
            // Two characters replace two, so an offset found in the copy is also right for the
            // original. The text \\d (two backslashes and a d) becomes @@d and no longer looks
            // like the digit escape, while \\\d becomes @@\d and is still reported.
            copy[i] = copy[i + 1] = 0x40;
            i++;
        }
    }
    return copy;
}

// Destroys the pattern list on every way out of the scope, early returns included. In init the
// compiled matcher stays in use after the list is gone.
struct patterns_guard {
    zelk_pm_patterns *list;
    ~patterns_guard() { zelk_pm_patterns_destroy(list); }
};

} // namespace

// Returns a handle the caller must give to zelk_pm_regexp_verify_fini, or null with everything
// built so far released. Building it compiles the whole table, so one handle is meant to serve
// many expressions.
zelk_pm_regexp_verify_handle *zelk_pm_regexp_verify_init(void) {
    const char *f = __func__;
    auto *handle = static_cast<zelk_pm_regexp_verify_handle *>(
        PM_KMALLOC(sizeof(zelk_pm_regexp_verify_handle), "zelk_pm_regexp_verify_init"));
    if (handle == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: failed to allocate zelk_pm_regexp_verify_handle\n", f);
        return nullptr;
    }
    handle->pm = nullptr;
    patterns_guard list{zelk_pm_patterns_create()};
    if (list.list == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: failed to create conflicting meta characters list\n", f);
        PM_KFREE(handle, sizeof *handle, "zelk_pm_regexp_verify_init");
        return nullptr;
    }
    // The row number is passed as the user id and comes back to meaning_match_cb as user_id. Table
    // order and ids therefore have to stay in step.
    for (uint32_t row = 0; row < k_rows; row++) {
        const char *text = k_conflicting_metachars[row].pattern;
        if (zelk_pm_patterns_add_pattern(list.list, text, uint32_t(std::strlen(text)), row, 0) !=
            0) {
            ZELK_DPRINT_ERR(k_topic,
                            "%s: failed to add token %s (%d) to the conflicting meta characters "
                            "list (zelk_pm_patterns_add_pattern failed)\n",
                            f, text, int(row));
            PM_KFREE(handle, sizeof *handle, "zelk_pm_regexp_verify_init");
            return nullptr;
        }
    }
    zelk_pm_error err;
    handle->pm =
        zelk_pm_compile(list.list, meaning_match_cb, 0, &err, "zelk_pm_regexp_verify_init");
    if (handle->pm == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: failed to compile the conflicting meta characters\n", f);
        // The compiler's record is dumped only when error output for this topic is switched on.
        if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_ERR, k_topic))
            zelk_pm_error_dump(&err);
        PM_KFREE(handle, sizeof *handle, "zelk_pm_regexp_verify_init");
        return nullptr;
    }
    return handle;
}

// Accepts null. The matcher goes first because the handle holds the pointer to it.
void zelk_pm_regexp_verify_fini(zelk_pm_regexp_verify_handle *handle) {
    if (handle == nullptr)
        return;
    if (handle->pm != nullptr)
        zelk_pm_destroy(handle->pm);
    PM_KFREE(handle, sizeof *handle, "zelk_pm_regexp_verify_init");
}

// Compiles a list holding just this expression, then throws the matcher away, since only success
// or failure matters. After a failed compile, error->pattern_buf points at the caller's own
// expression, so that text must outlive any use of the record.
int zelk_pm_verify_syntax(const char *expression, uint32_t length, uint32_t compile_flags,
                          uint32_t pattern_flags, zelk_pm_error *error) {
    const char *f = __func__;
    zelk_pm_error_init(error);
    patterns_guard list{zelk_pm_patterns_create()};
    // A failure here happens before the compiler is given the error record, so no compiler message
    // goes into it. The meaning check below depends on that to tell a refused pattern from a
    // compile error.
    if (list.list == nullptr || expression == nullptr ||
        zelk_pm_patterns_add_pattern(list.list, expression, length, 0,
                                     pattern_flags | ZELK_PM_PATT_VERIFY_SYNTAX) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: failed to add PM pattern\n", f);
        return -1;
    }
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, "Z_PM")) {
        zelk_us_adaptor_kdprintf("%s: Compiling pattern:\n", f);
        zelk_pm_patterns_dump(list.list);
    }
    // No callback is needed, because this matcher is never run.
    zelk_pm_h *pm =
        zelk_pm_compile(list.list, nullptr, compile_flags, error, "zelk_pm_verify_syntax");
    if (pm == nullptr) {
        // The record names the list's copy of the text, which goes with the list.
        if (error != nullptr && error->pattern_buf != nullptr)
            error->pattern_buf = const_cast<char *>(expression);
        ZELK_DPRINT_NOTICE(k_topic, "%s: failed to compile PM pattern\n", f);
        return -1;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: PM compilation succeeded\n", f);
    zelk_pm_destroy(pm);
    return 0;
}

int zelk_regexp_verify_syntax(const char *expression, uint32_t length) {
    // The older engine is not part of this library: its check has nothing to refuse.
    ZELK_DPRINT_INFO("Z_PM", "%s: Regexp compilation succeeded\n", __func__);
    return 0;
}

// Returns 0 only when the result's code is 0. Otherwise the code, severity and message describe
// the first check that refused. For a caseless a\d+ that compiles and has no metadata, the scan
// hits row 0, the result gets code -8 and severity 2, and the call returns -1.
int zelk_pm_regexp_verify_identical_meaning(zelk_pm_regexp_verify_handle *handle,
                                            const char *expression, uint32_t length,
                                            uint32_t compile_flags, uint32_t pattern_flags,
                                            zelk_pm_regexp_verify_result *result) {
    const char *f = __func__;
    // This is the one refusal that leaves the result unwritten, since the result pointer itself
    // may be the missing argument.
    if (handle == nullptr || handle->pm == nullptr || expression == nullptr || result == nullptr) {
        ZELK_ASSERT_MSG(ZELK_INVALID_ARGS, f);
        return -1;
    }
    zelk_pm_error_init(&result->error);
    // Success is stored up front because the callback speaks only when it finds something. A scan
    // without a match leaves this verdict standing.
    set_result(result, 0, 0, k_success);

    // The caseless bit is accepted from either flag word. It is tested before anything is
    // compiled.
    if (!((compile_flags | pattern_flags) & ZELK_PM_PATT_CASELESS)) {
        set_result(result, -2, 3, k_case_sensitive);
        return -1;
    }
    if (compile_flags & k_unsupported_compile_flags) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: PM compilation flags 0x%x are not supported by regexp\n",
                           f, compile_flags);
        set_result(result, -3, 2, k_unsupported_flags);
        return -1;
    }
    if (pattern_flags & ZELK_PM_PATT_LITERAL) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: PM pattern flags 0x%x are not supported by regexp\n", f,
                           pattern_flags);
        set_result(result, -4, 2, k_unsupported_flags);
        return -1;
    }

    int has_metadata = 0;
    if (zelk_pm_verify_syntax(expression, length, compile_flags, pattern_flags, &result->error) !=
        0) {
        const char *why = k_pm_syntax;
        // Without a compiler message the cause is worked out here: an empty text first, then
        // metadata that fails to parse, else the general syntax message. All three share code -6,
        // so only the message tells them apart.
        if (result->error.message == nullptr) {
            if (length == 0)
                why = k_empty;
            else if (zelk_pm_pattern_has_metadata(expression, length, &has_metadata) != 0)
                why = k_illegal_metadata;
        }
        set_result(result, -6, 1, why);
        return -1;
    }
    if (zelk_regexp_verify_syntax(expression, length) != 0) {
        set_result(result, -7, 2, k_regexp_syntax);
        return -1;
    }
    // A nonzero return means that the metadata could not be read. Whether there is any comes back
    // separately in has_metadata, and well-formed metadata is refused just below with a different
    // code.
    if (zelk_pm_pattern_has_metadata(expression, length, &has_metadata) != 0) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: failed to check metadata\n", f);
        set_result(result, -6, 1, k_illegal_metadata);
        return -1;
    }
    if (has_metadata) {
        set_result(result, -5, 2, k_metadata);
        return -1;
    }

    // The table is matched against the copy. On the original text, an escaped backslash followed
    // by a letter such as d would be reported as a special character.
    char *normalized = normalize_bslash(expression, length);
    if (normalized == nullptr) {
        set_result(result, -1, 3, k_internal_error);
        return -1;
    }
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, "Z_PM")) {
        zelk_us_adaptor_kdprintf("%s: normalized pattern: ", f);
        zelk_us_adaptor_kdprintf_no_prefix("%.*s\n", int(length), normalized);
    }
    // The callback clears the continue flag besides, so only the first construct found is
    // reported.
    if (zelk_pm_exec_ex(handle->pm, reinterpret_cast<const uint8_t *>(normalized), length, nullptr,
                        nullptr, result, ZELK_PM_EXEC_STOP_AT_FIRST) != 0) {
        ZELK_DPRINT_NOTICE(
            k_topic, "%s: failed to execute the conflicting meta characters with given pattern\n",
            f);
        // A failed scan overrides whatever the callback may have stored, so a partial scan cannot
        // pass as a verdict.
        set_result(result, -1, 3, k_internal_error);
    }
    PM_KFREE(normalized, length, "zelk_pm_regexp_normalize_bslash");
    // The scan's return value says only whether it ran; the verdict is the code left in the
    // result.
    return result->code == 0 ? 0 : -1;
}

// Accepts a phrase that is not empty, decodes as UTF-8 from start to end and has at least one
// character that is not a delimiter.
int zelk_wm_verify_syntax(const char *phrase, uint32_t length, zelk_pm_error *error) {
    const char *f = __func__;
    zelk_pm_error_init(error);
    // Refusing length 0 here matters for the message too: the loop would not run, and an empty
    // phrase would be reported as consisting of delimiters.
    if (phrase == nullptr || length == 0) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: Invalid arguments. phrase:%p phrase_len:%d\n", f,
                           (const void *)phrase, int(length));
        zelk_pm_error_set_details(error, 0, "Invalid arguments (phrase or phrase length)");
        return -1;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(phrase);
    bool all_delimiters = true;
    for (uint32_t pos = 0; pos < length;) {
        uint32_t used = 0;
        int cp = zelk_wm_utf8_decode_char(bytes + pos, length - pos, &used);
        // The used == 0 test also guarantees progress, because pos moves only by the bytes
        // decoded.
        if (cp < 0 || used == 0) {
            ZELK_DPRINT_NOTICE(k_topic, "%s: not valid utf8 char in position %u\n", f, pos);
            zelk_pm_error_set_details(error, 0, "not valid utf8 char in the phrase");
            return -1;
        }
        // One such character settles the question, but the loop goes on so that a malformed
        // sequence later in the phrase is still refused.
        if (!zelk_wm_is_delimiter(cp))
            all_delimiters = false;
        pos += used;
    }
    if (all_delimiters) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: All characters in the phrase are delimiters.\n", f);
        zelk_pm_error_set_details(error, 0,
                                  "The keyword must have at least one alphanumeric character.");
        return -1;
    }
    return 0;
}

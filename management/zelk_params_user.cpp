// Kernel parameters: "ctl get" and "ctl set", integer reads, the per-context and global set
// logs with their replay, and the parameter mutex steps of start-up and shut-down. Every
// request is one parameter block (command 2) sent through the host's slots.
#include "zelk_params.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/zelk_apps_internal.h"
#include "management/zelk_ioctl_internal.h"
#include "management/zelk_params_internal.h"
#include "platform/plat_config.h"
#include "platform/plat_os.h"
#include "platform/plat_text.h"

namespace {

// This name appears only in the debug text of mutex_text.
const char kMutexName[] = "ztctl_set_mutex";
const char kGetFailed[] = "Get operation failed:";
const char kSetFailed[] = "Set operation failed:";
const char kGetFn[] = "zelk_params_user_ctl_get";
const char kSetFn[] = "zelk_params_user_ctl_set";
const char kReplayFn[] = "zelk_params_user_set_from_log";
const char kLogWriteFn[] = "zelk_params_user_log_write";
const char kLogReadFn[] = "zelk_params_user_log_read";
const char kUserspaceFn[] = "zelk_params_userspace";
// replay prefers this log, in the temporary directory of the request's context, and falls back to
// the global one, which is written and read in the directory of context 0.
const char kContextLog[] = "zt_ctl_set.log";
const char kGlobalLog[] = "zt_ctl_set.global.log";
// The temporary log is made by mkstemp beside the log and renamed over it: the fixed name
// "tmp_zt_ctl_set.log" is never opened, so nothing planted there is ever followed.
const char kTmpTemplate[] = "tmp_zt_ctl_set.log.XXXXXX";
// getline has no limit of its own, so replay compares each line with this after the newline is
// removed.
constexpr size_t kLogLineMax = 255; // longest log line that is replayed
// The longest line is type, name, value, module, "-p" and "4" or "6", which makes six words.
constexpr int kLogWordsMax = 6;
// An instance range wider than this is not a range of kernel instances: it counts as one.
constexpr int64_t kInstancesMax = 4096;
// These negative values go where compare_instances and the multik read pass an instance number, so
// they must stay distinct from real instance numbers.
constexpr int kTargetGet = -1, kTargetSet = -2;

// The commands' status codes; kReported: the failure printed its own text.
enum Status {
    // These codes stay inside the commands: print_failure turns them into text, and the exported
    // functions return just 0 or -1.
    kOk = 0,
    kUnknownType = -1,
    kNameTooLong = -2,
    kValueTooLong = -3,
    kFailedToGet = -4,
    kTooMany = -5,
    kNotEnough = -6,
    kLogFailed = -7,
    kReported = -100,
};

// This is the kind the user typed, not the type sent in the block: value_type_of folds Ip into the
// integer type, while fill_value and print_answer still need to tell the two apart.
enum class Kind { Int, Ip, String, Size };

// One parsed command line. The pointers borrow from argv or from the line buffer being replayed,
// so a Command must not outlive either. The family stays 3 when no -p was given, and becomes 1 for
// "4" or 2 for "6".
struct Command {
    const char *type_word = nullptr;
    const char *name = nullptr;
    const char *value = nullptr; // set and replay
    const char *module = nullptr;
    const char *family_word = nullptr; // "4" or "6" after -p
    uint32_t family = 3;
    Kind kind = Kind::Int;
    bool all = false; // -a
};

// On an unknown word *kind is left as it was, so the result must be checked before the kind is
// used.
bool kind_of(const char *word, Kind *kind) {
    struct Word {
        const char *text;
        Kind kind;
    };
    static const Word words[] = {{"int", Kind::Int},       {"ip", Kind::Ip},
                                 {"string", Kind::String}, {"str", Kind::String},
                                 {"size", Kind::Size},     {"sz", Kind::Size}};
    for (const Word &w : words)
        if (strcmp(word, w.text) == 0) {
            *kind = w.kind;
            return true;
        }
    return false;
}

// An ip travels as an integer: fill_value has already turned its text into a host-order number.
uint32_t value_type_of(Kind kind) {
    return kind == Kind::String ? ZELK_PARAMS_STRING
           : kind == Kind::Size ? ZELK_PARAMS_SIZE
                                : ZELK_PARAMS_INT;
}

// The command may have failed before its words were stored, so the type and the name can still be
// null and then print as UNKNOWN.
void print_failure(const char *prefix, int code, const Command &c) {
    const char *name = c.name != nullptr ? c.name : "UNKNOWN";
    switch (code) {
    case kUnknownType:
        plat_error(0, 0, "%s unknown type %s (parameter %s)\n", prefix,
                   c.type_word != nullptr ? c.type_word : "UNKNOWN", name);
        break;
    case kNameTooLong:
        plat_error(0, 0, "%s parameter name length should not be more than %d\n", prefix,
                   ZELK_PARAMS_NAME_LEN);
        break;
    case kValueTooLong:
        plat_error(0, 0, "%s value length should not be more than %d\n", prefix,
                   ZELK_PARAMS_VALUE_LEN);
        break;
    case kFailedToGet:
        plat_error(0, 0, "%s failed to get parameter %s\n", prefix, name);
        break;
    case kTooMany:
        plat_error(0, 0, "%s too many arguments\n", prefix);
        break;
    case kNotEnough:
        plat_error(0, 0, "%s not enough arguments\n", prefix);
        break;
    case kLogFailed:
        plat_error(0, 0, "%s failed to log the command\n", prefix);
        break;
    // parse_words has already printed a more exact text, so a second message here would only
    // repeat the failure.
    case kReported:
        break;
    default:
        plat_error(0, 0, "%s internal error\n", prefix);
        break;
    }
}

void mutex_text(const char *step) {
    if (plat_debug_printing_on())
        herror_func(0, 0, "zelk_params_user_mutex_%s: %s mutex cannot be used on windows.\n", step,
                    kMutexName);
}

// Removes a last word "-a"; false when a word is missing.
bool take_words(int argc, char **argv, int *n, bool *all) {
    *n = argc > 0 && argv != nullptr ? argc : 0;
    // The null check covers the whole list before the last word is compared, so later code can use
    // strcmp and strlen on any word up to *n.
    for (int i = 0; i < *n; i++)
        if (argv[i] == nullptr)
            return false;
    *all = *n > 0 && strcmp(argv[*n - 1], "-a") == 0;
    // The count shrinks here, so the limits that callers apply to n do not include "-a".
    if (*all)
        --*n;
    return true;
}

// The words of a get (fixed 2: type, name) or a set (fixed 3: type, name, value), then an
// optional module and an optional "-p" "4"|"6" after it. The count was checked.
int parse_words(char **w, int n, int fixed, const char *fn, const char *prefix, Command *c) {
    // The words are stored before any check, so that a failure message can name the type and the
    // parameter.
    c->type_word = w[0];
    c->name = w[1];
    if (fixed == 3)
        c->value = w[2];
    if (!kind_of(c->type_word, &c->kind))
        return kUnknownType;
    // A name that fills the field is refused too, because fill_request copies it without a
    // terminator and relies on a zero byte remaining after it.
    if (strlen(c->name) >= ZELK_PARAMS_NAME_LEN)
        return kNameTooLong;
    // For "int foo 5 mod -p 6" with fixed 3, the tail is "mod -p 6" and t is 3: the module takes i
    // to 1, the family pair takes it to 3, and nothing is left over.
    char **tail = w + fixed;
    const int t = n - fixed;
    int i = 0;
    if (t > 0) {
        if (strcmp(tail[0], "-p") == 0) {
            plat_error(0, 0, "%s: -p option must be used only after module name\n", fn);
            return kReported;
        }
        c->module = tail[i++];
    }
    if (i < t) {
        if (strcmp(tail[i], "-p") != 0)
            return kTooMany;
        // A "-p" at the end of the words reads as an empty family, which fails the next test
        // instead of reading past the list.
        const char *f = i + 1 < t ? tail[i + 1] : "";
        if (strcmp(f, "4") != 0 && strcmp(f, "6") != 0) {
            plat_error(0, 0, "%s: -p option must be used with 4 or 6\n", fn);
            return kReported;
        }
        c->family_word = f;
        c->family = f[0] == '6' ? 2 : 1;
        i += 2;
    }
    // A word after the family pair ends up here. The callers' upper limit on n does not replace
    // this check, since replay_line relies on it as well.
    if (i < t)
        return kTooMany;
    if (c->module != nullptr && strlen(c->module) >= ZELK_PARAMS_MODULE_LEN) {
        plat_error(0, 0, "%s module name length should not be more than %d\n", prefix,
                   ZELK_PARAMS_MODULE_LEN);
        return kReported;
    }
    return kOk;
}

// Name and module must already have passed the length checks of parse_words, because the copies
// are bounded only by the text itself.
void fill_request(zelk_params_block *b, uint32_t op, uint32_t value_type, const Command &c) {
    // Zeroing first supplies the terminators of the copied texts. It also gives the bytes an
    // answer leaves untouched the same content in each block that compare_instances compares.
    memset(b, 0, sizeof *b);
    b->op = op;
    b->value_type = value_type;
    memcpy(b->name, c.name, strlen(c.name)); // shorter than the field: checked
    if (c.module != nullptr)
        memcpy(b->module, c.module, strlen(c.module));
    b->family = c.family;
}

// atoi without its undefined overflow: the low 32 bits of the (clamped) decimal, junk 0.
int32_t int_of(const char *text) {
    // For example 4294967297 becomes 1, and a decimal beyond the 64-bit range is clamped to the
    // largest value, whose low 32 bits are -1.
    return static_cast<int32_t>(strtoll(text, nullptr, 10));
}

// The value of a set or a replayed line (string length checked).
void fill_value(zelk_params_block *b, const Command &c) {
    switch (c.kind) {
    case Kind::String:
        memcpy(b->value.str, c.value, strlen(c.value));
        // The length counts the terminator, so "abc" is sent as 4. The text was checked to be
        // shorter than the field, so the zero byte left by fill_request ends it.
        b->value_len = static_cast<uint32_t>(strlen(c.value)) + 1;
        return;
    case Kind::Ip:
        // ntohl brings the address into host order, with the first octet in the top byte; dotted
        // expects the same layout when it prints.
        b->value.num.value = static_cast<int32_t>(ntohl(VQ_IpStringToIpAddr(c.value)));
        break;
    case Kind::Int:
    case Kind::Size:
        b->value.num.value = int_of(c.value);
        break;
    }
    // Each numeric kind fills both the 32-bit and the 64-bit number, and log_line later reads the
    // one that fits the kind.
    b->value.num.size = vq_atoui64(c.value);
    b->value_len = ZELK_PARAMS_NUMBER_LEN;
}

// The request points at the caller's block, and a get reads its answer from that same block
// afterwards. Code that sends one block twice should therefore start each time from a fresh copy.
int send_to_ctx(zelk_params_block *b, int target, int ctx) {
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_PARAMS, b, sizeof *b);
    return zelk_ioctl_to_ctx(&req, target, ctx) < 0 ? -1 : 0;
}

// Unlike send_to_ctx this takes no context; set_kernel_and_vs uses it for the kernel's own copy of
// the parameter.
int send_to_kernel(zelk_params_block *b, int target) {
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_PARAMS, b, sizeof *b);
    return zelk_ioctl_to_kernel(&req, target) < 0 ? -1 : 0;
}

void dotted(int32_t value, char out[16]) {
    // Working unsigned keeps the shift from spreading the sign bit: -1 gives four octets of 255,
    // whose 15 characters and terminator exactly fill the 16 bytes.
    const uint32_t v = static_cast<uint32_t>(value);
    snprintf(out, 16, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// A string answer must end within its field.
bool answer_sound(const zelk_params_block &b, const Command &c) {
    return c.kind != Kind::String || (b.value_len <= ZELK_PARAMS_VALUE_LEN &&
                                      memchr(b.value.str, '\0', ZELK_PARAMS_VALUE_LEN) != nullptr);
}

// A sound get answer.
void print_answer(const zelk_params_block &b, const Command &c) {
    char ip[16];
    switch (c.kind) {
    case Kind::String:
        plat_print(PLAT_CHANNEL_OUT, "%s = '%s'\n", c.name, b.value.str);
        return;
    case Kind::Ip:
        dotted(b.value.num.value, ip);
        plat_print(PLAT_CHANNEL_OUT, "%s = %s\n", c.name, ip);
        plat_print(PLAT_CHANNEL_OUT, "IPv6: %s = %s\n", c.name, ip);
        return;
    case Kind::Int:
    case Kind::Size:
        // The type in the answer decides, not the one requested, so an int get that is answered as
        // a size prints the full 64-bit number.
        if (b.value.num.answer_type == ZELK_PARAMS_SIZE)
            plat_print(PLAT_CHANNEL_OUT, "%s = %" PRIu64 "\n", c.name, b.value.num.size);
        else
            plat_print(PLAT_CHANNEL_OUT, "%s = %d\n", c.name, b.value.num.value);
        return;
    }
}

// Every instance of a multi-instance kernel should hold the same value; say so when not.
void compare_instances(const Command &c, uint32_t op, int ctx) {
    int first = 0, last = 0;
    zelk_apps_host.zelk_apps_get_instance_range_cb(&first, &last);
    // The count is taken in 64 bits because last - first + 1 can overflow an int when the callback
    // reports extreme bounds. If it leaves both at 0, the count is 1 and nothing is compared.
    const int64_t count = static_cast<int64_t>(last) - first + 1;
    if (count <= 1 || count > kInstancesMax)
        return;
    char previous[ZELK_PARAMS_VALUE_LEN];
    bool differ = false;
    // Each instance is compared with the one before it, which is enough to find a difference, and
    // the loop ends at the first one. An instance that fails to answer counts as different.
    for (int i = first; i <= last && !differ; i++) {
        zelk_params_block b;
        fill_request(&b, op, value_type_of(c.kind), c);
        b.value_len = ZELK_PARAMS_VALUE_LEN;
        if (send_to_ctx(&b, i, ctx) != 0)
            differ = true;
        else if (i > first && memcmp(previous, b.value.str, sizeof previous) != 0)
            differ = true;
        memcpy(previous, b.value.str, sizeof previous);
    }
    if (differ)
        plat_print(PLAT_CHANNEL_OUT,
                   "Note: Not all instances have the same value.\nTo see the value of an instance "
                   "different from %d, run 'zt -i <instance_num> ctl get'\n",
                   0);
}

int get_command(char **argv, int n, Command *c) {
    if (n < 2)
        return kNotEnough;
    // The longest get is type, name, module, "-p" and the family, five words once "-a" has been
    // removed.
    if (n > 5)
        return kTooMany;
    int code = parse_words(argv, n, 2, kGetFn, kGetFailed, c);
    if (code != kOk)
        return code;
    const uint32_t op = c->all ? ZELK_PARAMS_GET_A : ZELK_PARAMS_GET;
    zelk_params_block b;
    fill_request(&b, op, value_type_of(c->kind), *c);
    b.value_len = ZELK_PARAMS_VALUE_LEN;
    const int ctx = zelk_params_user_context();
    // The answer is checked before printing because print_answer hands a string to "%s", which
    // needs a terminator within the field.
    if (send_to_ctx(&b, kTargetGet, ctx) != 0 || !answer_sound(b, *c))
        return kFailedToGet;
    // This heading appears here only after a successful read; for a failed one
    // zelk_params_user_ctl_get prints it ahead of the error.
    if (c->all)
        plat_print(PLAT_CHANNEL_OUT, "ZT:\n");
    print_answer(b, *c);
    compare_instances(*c, op, ctx);
    return kOk;
}

// ---- the set log ----

bool log_path(int ctx, const char *file, char *path, size_t size) {
    char dir[PATH_MAX];
    if (plat_ctx_tmp_dir(ctx, dir, sizeof dir) != 0)
        return false;
    // No separator is inserted, so the directory text has to end with one for the file to lie
    // inside it. A result as long as the buffer means the path was cut, and it is refused.
    int n = snprintf(path, size, "%s%s", dir, file);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The second comma-separated field of a log line is the parameter's name; a line without one
// does not parse.
bool line_is_other_parameter(const char *line, size_t length, const char *name) {
    if (length > 0 && line[length - 1] == '\n')
        length--;
    // A line holding a zero byte counts as unparsable, and log_write then leaves it out of the
    // copy, just like the line being replaced.
    if (memchr(line, '\0', length) != nullptr)
        return false;
    const char *first = static_cast<const char *>(memchr(line, ',', length));
    if (first == nullptr)
        return false;
    const char *field = first + 1;
    const char *end = line + length;
    const char *comma = static_cast<const char *>(memchr(field, ',', end - field));
    // In "int,foo,5" the field is the 3 bytes between the commas; without a second comma it runs
    // to the end of the line. Comparing lengths first keeps "foo" from matching "foobar".
    const size_t field_len = (comma != nullptr ? comma : end) - field;
    return !(field_len == strlen(name) && memcmp(field, name, field_len) == 0);
}

// Copies the log without the lines of name, adds line, and puts the copy in the log's place.
int log_write(int ctx, const char *file, const char *line, const char *name) {
    char path[PATH_MAX], tmp[PATH_MAX];
    // Both paths lie in the same directory, so the final rename stays within one file system and
    // replaces the log in a single step.
    if (!log_path(ctx, file, path, sizeof path) || !log_path(ctx, kTmpTemplate, tmp, sizeof tmp)) {
        plat_error(0, 0, "%s: failed to get log filenames\n", kLogWriteFn);
        return -1;
    }
    FILE *old = fopen(path, "r");
    // A log that does not exist yet is normal for the first set. Any other error stops here,
    // because going on would replace the old log with one holding only the new line.
    if (old == nullptr && errno != ENOENT) {
        plat_error(0, 0,
                   "%s: error opening log file %s, the file exist but will not be overwritten\n",
                   kLogWriteFn, path);
        return -1;
    }
    // mkstemp creates a new file and writes the chosen name into tmp, which the later unlink and
    // rename depend on.
    const int fd = mkstemp(tmp);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        plat_error(0, 0, "%s: error creating file (%s)\n", kLogWriteFn, tmp);
        // Here fdopen failed after the file was created, so the descriptor is closed directly and
        // the empty file is removed.
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        if (old != nullptr)
            fclose(old);
        return -1;
    }
    bool ok = true;
    if (old != nullptr) {
        char *l = nullptr;
        size_t cap = 0;
        ssize_t len;
        while ((len = getline(&l, &cap, old)) > 0) {
            if (!line_is_other_parameter(l, static_cast<size_t>(len), name))
                continue;
            fwrite(l, 1, static_cast<size_t>(len), out);
            // A last line without its newline would otherwise run together with the line appended
            // below.
            if (l[len - 1] != '\n')
                fputc('\n', out);
        }
        free(l);
        // The loop also ends on a read error, and a partial copy must not replace the full log.
        ok = ferror(old) == 0;
        fclose(old);
    }
    // The new line goes last, so replay applies the parameters in the order of their latest set.
    fprintf(out, "%s\n", line);
    ok = ferror(out) == 0 && ok;
    // fclose comes first in the expression so that it runs even after an earlier failure. Buffered
    // data may be written only at this point, so a full disk can first show up here.
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        plat_error(0, 0, "%s: error creating file (%s)\n", kLogWriteFn, tmp);
        unlink(tmp);
        return -1;
    }
    if (rename(tmp, path) != 0) {
        plat_error(0, 0, "%s: error renaming file (%s)\n", kLogWriteFn, path);
        unlink(tmp);
        return -1;
    }
    return 0;
}

// A log line must come back as the words it was made of.
bool loggable(const char *text) {
    // A comma would shift the fields when replay_line splits the line, and a newline would break
    // it in two. A null text is an absent module and passes.
    return text == nullptr || strpbrk(text, ",\n\r") == nullptr;
}

// "type,name,value[,module[,-p,4|6]]"; numbers are written as decimals.
void log_line(const Command &c, const zelk_params_block &set, char *line, size_t size) {
    // An ip is logged as "int" with its converted number, so a replay sends the same 32-bit value
    // without parsing the address again.
    const char *type = c.kind == Kind::String ? "string" : c.kind == Kind::Size ? "size" : "int";
    char number[24];
    const char *value = c.value;
    // The number comes from the filled block, not from the user's text, so "5abc" is logged as 5,
    // the value that was sent. The largest 64-bit number has 20 digits and fits the buffer.
    if (c.kind == Kind::Size)
        snprintf(number, sizeof number, "%" PRIu64, set.value.num.size);
    else if (c.kind != Kind::String)
        snprintf(number, sizeof number, "%d", set.value.num.value);
    if (c.kind != Kind::String)
        value = number;
    int n = snprintf(line, size, "%s,%s,%s", type, c.name, value);
    // snprintf returns the length it wanted, so once a part has been cut n is at least size and
    // the later parts are skipped instead of written past the end.
    if (c.module != nullptr && n >= 0 && static_cast<size_t>(n) < size)
        n += snprintf(line + n, size - n, ",%s", c.module);
    if (c.family_word != nullptr && n >= 0 && static_cast<size_t>(n) < size)
        snprintf(line + n, size - n, ",-p,%s", c.family_word);
}

// ---- set ----

// The read before a set: it must succeed, and a string must fit.
int check_read(const Command &c, int ctx) {
    zelk_params_block b;
    fill_request(&b, c.all ? ZELK_PARAMS_CHECK_A : ZELK_PARAMS_GET, value_type_of(c.kind), c);
    b.value_len = ZELK_PARAMS_VALUE_LEN;
    const int rc = send_to_ctx(&b, kTargetGet, ctx);
    // The heading is printed whether or not the read succeeded, so it also stands above the error
    // text.
    if (c.all)
        plat_print(PLAT_CHANNEL_OUT, "ZT:\n");
    if (rc != 0)
        return kFailedToGet;
    if (c.kind == Kind::String && b.value_len > ZELK_PARAMS_VALUE_LEN)
        return kValueTooLong;
    return kOk;
}

// User mode without virtual systems in user mode: the kernel and, when the host has virtual
// systems, context 0 get the set; both logs are written first.
int set_kernel_and_vs(const Command &c, const zelk_params_block &set, const char *line) {
    int count = 0;
    // The count decides which logs and sends follow, so it is fetched before anything is written;
    // if it fails, nothing has changed.
    if (zelk_ioctl_vs_count(&count) < 0)
        return kFailedToGet;
    if (log_write(0, kGlobalLog, line, c.name) != 0) {
        plat_error(0, 0, "%s: error in global log file\n", kUserspaceFn);
        return kLogFailed;
    }
    if (count > 0 && log_write(0, kContextLog, line, c.name) != 0) {
        plat_error(0, 0, "%s: error logging for VS (%d)\n", kUserspaceFn, 0);
        plat_error(0, 0, "zelk_params_userspace: error logging for all the VSs\n");
        return kLogFailed;
    }
    zelk_params_block b = set;
    // A failed kernel send does not stop the send to context 0. Either failure makes the whole set
    // fail, but the log lines already written stay in place.
    bool ok = send_to_kernel(&b, kTargetSet) == 0;
    if (count > 0) {
        // The first send worked on b itself, so the block is restored before it is sent again.
        b = set;
        if (send_to_ctx(&b, kTargetSet, 0) != 0) {
            plat_error(0, 0, "zelk_params: failed to update VS %d\n", 0);
            ok = false;
        }
    }
    return ok ? kOk : kFailedToGet;
}

// The caller guarantees 3 to 6 words. The checks that need no request come first, so a malformed
// command fails before anything is read, logged or sent.
int set_command(char **argv, int n, Command *c) {
    int code = parse_words(argv, n, 3, kSetFn, kSetFailed, c);
    if (code != kOk)
        return code;
    if (c->kind == Kind::String && strlen(c->value) >= ZELK_PARAMS_VALUE_LEN)
        return kValueTooLong;
    const bool user_mode = plat_is_user_mode() != 0;
    // Only user mode keeps a log, so only there are commas and line breaks refused. The type word
    // and numeric values need no check because log_line writes its own text for them.
    if (user_mode && !(loggable(c->name) && loggable(c->module) &&
                       (c->kind != Kind::String || loggable(c->value))))
        return kLogFailed;

    zelk_params_block set;
    fill_request(&set, c->all ? ZELK_PARAMS_SET_A : ZELK_PARAMS_SET, value_type_of(c->kind), *c);
    fill_value(&set, *c);
    // A size set is sent without the read that precedes the other kinds.
    const bool check = c->kind != Kind::Size;

    if (!user_mode) {
        const int ctx = vq_get_current_ctx_id();
        if (check && (code = check_read(*c, ctx)) != kOk)
            return code;
        return send_to_ctx(&set, kTargetSet, ctx) == 0 ? kOk : kFailedToGet;
    }
    // User mode: read, log, send, so that a failed log leaves the parameter as it was.
    char line[512];
    log_line(*c, set, line, sizeof line);
    // Without virtual systems in user mode the set may have two receivers and two logs, which
    // set_kernel_and_vs handles; otherwise one log and one send to the host's context are enough.
    if (!zelk_ioctl_vs_usermode()) {
        if (check && (code = check_read(*c, vq_get_current_ctx_id())) != kOk)
            return code;
        return set_kernel_and_vs(*c, set, line);
    }
    const int ctx = zelk_ioctl_host_ctx();
    if (check && (code = check_read(*c, ctx)) != kOk)
        return code;
    // The log is written to the directory of the context that receives the set, which is where
    // replay looks first.
    if (log_write(ctx, kContextLog, line, c->name) != 0)
        return kLogFailed;
    return send_to_ctx(&set, kTargetSet, ctx) == 0 ? kOk : kFailedToGet;
}

// ---- replay ----

// One log line applied as a set (operation 2); false when it cannot be.
bool replay_line(char *line, int ctx) {
    char *words[kLogWordsMax];
    int n = 0;
    // The line is split in place, each comma becoming a terminator. Empty fields are kept, so
    // "string,foo,,mod" gives an empty value and "mod" stays the module.
    for (char *p = line;; p++) {
        // The test comes before the store, so a seventh word makes the line fail instead of
        // writing past the array.
        if (n == kLogWordsMax)
            return false;
        words[n++] = p;
        p = strchr(p, ',');
        if (p == nullptr)
            break;
        *p = '\0';
    }
    if (n < 3)
        return false;
    Command c;
    // Log lines pass through the same parser as typed commands, so the length limits of name and
    // module hold for a file that was edited by hand.
    if (parse_words(words, n, 3, kSetFn, kSetFailed, &c) != kOk || c.kind == Kind::Size)
        return false;
    // parse_words does not check the value's length, and fill_value copies it unbounded, so this
    // has to come before the block is filled.
    if (c.kind == Kind::String && strlen(c.value) >= ZELK_PARAMS_VALUE_LEN)
        return false;
    zelk_params_block b;
    fill_request(&b, ZELK_PARAMS_SET_REPLAY, value_type_of(c.kind), c);
    fill_value(&b, c);
    return send_to_ctx(&b, kTargetSet, ctx) == 0;
}

int replay(void) {
    const int ctx = zelk_params_user_context();
    char path[PATH_MAX];
    // The global log is used only when the context's own log cannot be found; the two are not
    // merged. With neither present there is nothing to replay, and that counts as success.
    if (!log_path(ctx, kContextLog, path, sizeof path) || access(path, F_OK) != 0) {
        if (!log_path(0, kGlobalLog, path, sizeof path) || access(path, F_OK) != 0)
            return 0;
    }
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        plat_error(0, 0, "%s: error opening file (%s)\n", kReplayFn, path);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) > 0) {
        size_t n = static_cast<size_t>(len);
        // The newline is removed before the length test, so a line of exactly 255 characters is
        // still accepted.
        if (line[n - 1] == '\n')
            line[--n] = '\0';
        // Whole lines only: a long one is refused, never split into two commands.
        const bool sound = n <= kLogLineMax && strlen(line) == n && strchr(line, '\r') == nullptr;
        // A bad line is reported and skipped. The rest still run, and replay returns 0 even if
        // some lines failed.
        if (!sound || !replay_line(line, ctx))
            plat_error(0, 0, "%s: SET command failed\n", kLogReadFn);
    }
    // getline allocates and grows this one buffer across the loop, so it is freed once, after the
    // last line.
    free(line);
    fclose(f);
    return 0;
}

} // namespace

int zelk_params_user_context(void) {
    if (plat_is_user_mode() && zelk_ioctl_vs_usermode())
        return zelk_ioctl_host_ctx();
    return vq_get_current_ctx_id();
}

int zelk_params_user_read_int(const char *name, int *value, int target, int context) {
    // The output is cleared before any check, so a caller that ignores the result reads 0 rather
    // than an old value.
    if (value != nullptr)
        *value = 0;
    if (name == nullptr || value == nullptr ||
        strnlen(name, ZELK_PARAMS_NAME_LEN) >= ZELK_PARAMS_NAME_LEN)
        return -1;
    // The zeroed block provides the terminator after the name, which was checked to be shorter
    // than its field.
    zelk_params_block b{};
    b.op = ZELK_PARAMS_GET;
    memcpy(b.name, name, strlen(name));
    b.value_type = ZELK_PARAMS_INT;
    b.value_len = ZELK_PARAMS_VALUE_LEN;
    b.family = 0;
    if (send_to_ctx(&b, target, context) != 0)
        return -1;
    *value = b.value.num.value;
    return 0;
}

// A failure leaves *value at 0, so the return code is needed to tell it from a parameter that
// really is 0.
int zelk_params_user_get_param_int(const char *name, int *value) {
    return zelk_params_user_read_int(name, value, kTargetGet, zelk_params_user_context());
}

// The instance number takes the place of the general get target, so the request is directed at
// that one instance.
int zelk_params_user_get_param_int_multik(const char *name, int *value, int instance) {
    return zelk_params_user_read_int(name, value, instance, zelk_params_user_context());
}

int zelk_params_user_ctl_get(int argc, char **argv) {
    PlatPrintScope flush;
    Command c;
    int n = 0;
    // A null word is reported as not enough arguments. The Command lives here rather than in
    // get_command so that the failure text can still name what was parsed.
    int code = take_words(argc, argv, &n, &c.all) ? get_command(argv, n, &c) : kNotEnough;
    if (code == kOk)
        return 0;
    if (c.all && code == kFailedToGet)
        plat_print(PLAT_CHANNEL_OUT, "ZT:\n");
    print_failure(kGetFailed, code, c);
    return -1;
}

int zelk_params_user_ctl_set(int argc, char **argv) {
    PlatPrintScope flush;
    Command c;
    int n = 0;
    int code = take_words(argc, argv, &n, &c.all) ? kOk : kNotEnough;
    if (code == kOk && n < 3)
        code = kNotEnough;
    if (code == kOk && n > 6)
        code = kTooMany;
    if (code == kOk) {
        // The argument count has been checked by now, so these two steps enclose just the set
        // itself, and the second also follows a failed set.
        mutex_text("lock");
        code = set_command(argv, n, &c);
        mutex_text("unlock");
    }
    if (code == kOk) {
        plat_print(PLAT_CHANNEL_OUT, "Set operation succeeded\n");
        return 0;
    }
    print_failure(kSetFailed, code, c);
    return -1;
}

int zelk_params_user_set_from_log(int argument) {
    PlatPrintScope flush;
    // The replay takes no options, so anything but 0 is refused before a log is opened.
    if (argument != 0) {
        plat_error(0, 0, "%s: too many arguments\n", kReplayFn);
        return -1;
    }
    mutex_text("lock");
    const int rc = replay();
    mutex_text("unlock");
    return rc;
}

// This step just prints its debug text and cannot fail, so the result is always 0.
int zelk_params_user_mutex_init(void) {
    mutex_text("init");
    return 0;
}

void zelk_params_user_mutex_fini(void) {
    mutex_text("fini");
}

// The expression checks: the meaning check over the table of conflicting constructs, the
// syntax check under the restricted syntax, the phrase check, and their failure paths.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_failures.h"
#include "support/pm_started.h"
#include "zelk_pm.h"
#include "zelk_wm.h"

namespace {

// Each test gets its own verifier handle, made once the base set-up has run and released before
// the base tear-down, so it never outlives the started matcher library. The handle starts as null,
// and a null one may still reach the release in TearDown when the init fails.
class Verifier : public PmStarted {
  protected:
    void SetUp() override {
        PmStarted::SetUp();
        handle_ = zelk_pm_regexp_verify_init();
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        zelk_pm_regexp_verify_fini(handle_);
        PmStarted::TearDown();
    }
    // The length goes in explicitly, so the text needs no terminator. An empty string arrives as a
    // non-null pointer with length 0, which is how the table reaches "Empty pattern" instead of
    // the refusal of a null pointer.
    int check(const std::string &text, uint32_t cflags, uint32_t pflags,
              zelk_pm_regexp_verify_result *r) {
        return zelk_pm_regexp_verify_identical_meaning(handle_, text.data(), uint32_t(text.size()),
                                                       cflags, pflags, r);
    }
    zelk_pm_regexp_verify_handle *handle_ = nullptr;
};

// Nearly every row passes this flag: without it in either flag word a plain "abc" is already
// refused with -2, which would hide the construct that the row is about.
constexpr uint32_t kCaseless = ZELK_PM_PATT_CASELESS;
const char kSuccess[] =
    "Success - pattern has identical meaning in new and old regular expression engines";
const char kPmSyntax[] = "Syntax verification failed for new regular expression engine (PM)";

// Each row fixes one outcome of the check, and rows with two findings fix which one is reported.
// In "a\s\d" the whitespace escape comes first in the text, yet -8 for the decimal escape is
// expected, at offset 4.
TEST_F(Verifier, MeaningCheckTable) {
    struct Case {
        std::string text;
        uint32_t cflags, pflags;
        // Code 0 is success and each refusal has its own negative code. An offset of -1 means that
        // no position is given. For an escape the offset is that of the character after the
        // backslash: in "a\dc" the backslash is at 1 and the result says 2.
        int code, severity, offset;
        const char *message; // NULL: not checked
    } cases[] = {
        {"abc", kCaseless, 0, 0, 0, -1, kSuccess},
        {"abc", 0, 0, -2, 3, -1,
         "Old regular expression engine (Regexp) is caseless, but new regular expression "
         "engine (PM) is case-sensitive"},
        {"abc", 0, kCaseless, 0, 0, -1, kSuccess},
        {"abc", kCaseless | ZELK_PM_COMP_NEWLINE_CR, 0, -3, 2, -1,
         "Compilation flags of new regular expression engine (PM) are not supported by old "
         "regular expression engine (Regexp)"},
        {"abc", kCaseless, ZELK_PM_PATT_LITERAL, -4, 2, -1,
         "Compilation flags of new regular expression engine (PM) are not supported by old "
         "regular expression engine (Regexp)"},
        {"{caseless}:abc", kCaseless, 0, -5, 2, -1,
         "Found metadata. Metadata is not supported by old regular expression engine (Regexp)"},
        {"{casex}:abc", kCaseless, 0, -6, 1, -1, "Illegal metadata in pattern"},
        {"", kCaseless, 0, -6, 1, -1, "Empty pattern"},
        {"a(b", kCaseless, 0, -6, 1, -1, kPmSyntax},
        {"a\\dc", kCaseless, 0, -8, 2, 2, "Found decimal special character '\\d'"},
        {"a\\\\d", kCaseless, 0, 0, 0, -1, kSuccess},
        {"a\\s\\d", kCaseless, 0, -8, 2, 4, nullptr}, // the lowest row wins
        {"ab\\sc", kCaseless, 0, -10, 2, 3, "Found whitespace special character '\\s'"},
        {"a{2}", kCaseless, 0, -21, 2, 1, "Found quantifier special characters '{}'"},
        {"x[a\\]b]", kCaseless, 0, -19, 2, 4, "Found a preceding '\\' inside brackets"},
        {"[a\\]b]", kCaseless, 0, -6, 1, -1, kPmSyntax}, // no literal to scan for
        {"abc$", kCaseless, 0, 0, 0, -1, kSuccess},
        {"x^y", kCaseless, ZELK_PM_PATT_USE_REM, -22, 1, 1,
         "Found anchor '^' in the middle of the pattern"},
        {"x$y", kCaseless, ZELK_PM_PATT_USE_REM, -23, 1, 2,
         "Found anchor '$' in the middle of the pattern"},
        {"x^y", kCaseless, 0, -6, 1, -1, kPmSyntax},
        {"x$y", kCaseless, 0, -6, 1, -1, kPmSyntax},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zelk_pm_regexp_verify_result r;
        // The filler makes a field that the check forgets to write show up as 0x5A5A5A5A; in
        // zeroed memory it could pass for a success.
        std::memset(&r, 0x5A, sizeof r);
        // The return value carries just pass or fail, 0 or -1; the reason is in the code field.
        EXPECT_EQ(check(c.text, c.cflags, c.pflags, &r), c.code == 0 ? 0 : -1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(r.offset, c.offset);
        // A message is required even for success and for the row that leaves its wording open.
        // ASSERT leaves the whole test, so a null message also ends the remaining rows.
        ASSERT_NE(r.message, nullptr);
        if (c.message) {
            EXPECT_STREQ(r.message, c.message);
        }
    }
}

TEST_F(Verifier, FailedSyntaxNamesTheCallersText) {
    // The text must outlive the check alone: a heap copy shows a stale pointer under ASan.
    const char text[] = "a(b";
    auto owned = std::make_unique<char[]>(sizeof text);
    std::memcpy(owned.get(), text, sizeof text);
    zelk_pm_regexp_verify_result r;
    // The length is 3 although the heap copy also holds the terminator, so the parser has to stop
    // by length.
    EXPECT_EQ(zelk_pm_regexp_verify_identical_meaning(handle_, owned.get(), 3, kCaseless, 0, &r),
              -1);
    EXPECT_EQ(r.code, -6);
    ASSERT_NE(r.error.message, nullptr);
    // The error must hold the caller's own address, not that of some working copy made during the
    // check. A caller therefore has to keep the text alive for as long as it reads pattern_buf.
    EXPECT_EQ(r.error.pattern_buf, owned.get());
    EXPECT_EQ(r.error.pattern_buf[0], 'a');

    zelk_pm_error err;
    EXPECT_EQ(zelk_pm_verify_syntax(owned.get(), 3, 0, 0, &err), -1);
    EXPECT_EQ(err.pattern_buf, owned.get());
    EXPECT_EQ(zelk_pm_verify_syntax("a.c", 3, 0, 0, &err), 0);
    // The error output is optional: with null in its place the refusal is still reported by the
    // return value.
    EXPECT_EQ(zelk_pm_verify_syntax("a(b", 3, 0, 0, nullptr), -1);
    // The other engine's syntax check accepts the same text, so the refusal above belongs to the
    // new engine alone.
    EXPECT_EQ(zelk_regexp_verify_syntax("a(b", 3), 0);
}

TEST_F(Verifier, NullArguments) {
    zelk_pm_regexp_verify_result r;
    // 7 is none of the codes that the check is expected to give, so a write by either of the two
    // calls that receive r would be noticed.
    r.code = 7;
    EXPECT_EQ(zelk_pm_regexp_verify_identical_meaning(nullptr, "abc", 3, kCaseless, 0, &r), -1);
    EXPECT_EQ(zelk_pm_regexp_verify_identical_meaning(handle_, nullptr, 3, kCaseless, 0, &r), -1);
    EXPECT_EQ(zelk_pm_regexp_verify_identical_meaning(handle_, "abc", 3, kCaseless, 0, nullptr),
              -1);
    EXPECT_EQ(r.code, 7) << "the result is left alone";
    zelk_pm_error err;
    EXPECT_EQ(zelk_pm_verify_syntax(nullptr, 3, 0, 0, &err), -1);
    // Releasing null has to be harmless, since TearDown does just that after a failed init.
    zelk_pm_regexp_verify_fini(nullptr);
}

// No fixture is used, so the phrase check has to work without the set-up that PmStarted does. The
// two-byte letter C3 A9 passes alone, so "alphanumeric" reaches beyond ASCII, while a stray
// continuation byte or a cut sequence is refused.
TEST(WmVerifySyntax, Phrases) {
    struct Case {
        std::string phrase;
        int rc;
        const char *message;
    } cases[] = {
        {"..", -1, "The keyword must have at least one alphanumeric character."},
        {"<>", -1, "The keyword must have at least one alphanumeric character."},
        {"a.", 0, nullptr},
        {"\xC3\xA9", 0, nullptr},
        {"ab\x80", -1, "not valid utf8 char in the phrase"},
        {"ab\xE2\x82", -1, "not valid utf8 char in the phrase"}, // lead of 3 at the end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phrase);
        // An exact-size copy: a decoder reading past the phrase shows under ASan.
        std::vector<char> exact(c.phrase.begin(), c.phrase.end());
        // Left uninitialised on purpose for the accepted phrases: their message is expected to be
        // null, so the check must write it on success too.
        zelk_pm_error err;
        EXPECT_EQ(zelk_wm_verify_syntax(exact.data(), uint32_t(exact.size()), &err), c.rc);
        if (c.message) {
            EXPECT_STREQ(err.message, c.message);
        } else {
            EXPECT_EQ(err.message, nullptr);
        }
    }
    zelk_pm_error err;
    // A null phrase with a length and a phrase with length 0 share this one message.
    const char *invalid = "Invalid arguments (phrase or phrase length)";
    EXPECT_EQ(zelk_wm_verify_syntax(nullptr, 3, &err), -1);
    EXPECT_STREQ(err.message, invalid);
    EXPECT_EQ(zelk_wm_verify_syntax("abc", 0, &err), -1);
    EXPECT_STREQ(err.message, invalid);
    EXPECT_EQ(zelk_wm_verify_syntax("abc", 3, nullptr), 0);
}

// The handle is not part of this fixture because its creation must happen inside the failing runs,
// where init may itself return null.
class VerifierFailures : public PmStarted {};

TEST_F(VerifierFailures, EveryAllocationFailureIsClean) {
    with_alloc_failures([] {
        zelk_pm_regexp_verify_handle *h = zelk_pm_regexp_verify_init();
        if (h == nullptr)
            return;
        // One text for each route through the check: a conflicting construct, a syntax failure,
        // metadata and success.
        const char *texts[] = {"a\\dc", "a(b", "{caseless}:abc", "abc"};
        for (const char *t : texts) {
            zelk_pm_regexp_verify_result r;
            int rc = zelk_pm_regexp_verify_identical_meaning(h, t, uint32_t(std::strlen(t)),
                                                             kCaseless, 0, &r);
            // With allocations failing, the code for a text is not fixed, so the test asks just
            // that the return value and the code agree. That still requires r to be written on
            // each path.
            EXPECT_EQ(rc, r.code == 0 ? 0 : -1);
            zelk_pm_error err;
            zelk_pm_verify_syntax(t, uint32_t(std::strlen(t)), 0, 0, &err);
        }
        zelk_pm_regexp_verify_fini(h);
    });
}

} // namespace

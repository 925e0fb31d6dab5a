// Temporary, weak: the LSS finder's calls until the REM front end lands. A user LSS is taken
// as one literal candidate; finding an LSS in an expression is not available.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_compile.h"

namespace {
// Owns `string`, which holds `length` bytes without a terminator and is null when the length is 0.
struct standin_candidate {
    char *string;
    uint32_t length;
    uint32_t flags;
};
// The concrete object behind the opaque zelk_pm_lss pointer in these functions. In `flags`, bit 1
// answers whether the LSS can replace the expression and bit 2 whether digitless matching needs a
// second tier.
struct standin_lss {
    void *prefix, *suffix, *longest;
    lst_t *candidates;
    uint32_t flags;
};
// Given to the candidate list as its destructor. It frees the string by `length`, so that field
// must keep the allocated size.
void destroy_candidate(void *p) {
    auto *c = static_cast<standin_candidate *>(p);
    if (c->string)
        PM_KFREE(c->string, c->length, "standin_lss");
    PM_KFREE(c, sizeof *c, "standin_lss");
}
} // namespace

extern "C" {
// Being weak, each of these functions gives way at link time to a strong definition of the same
// name. This one reports failure through `error` and a null result, with the anchors cleared.
__attribute__((weak)) zelk_pm_lss *zelk_pm_lss_find(const char *, uint32_t, uint32_t,
                                                    zelk_pm_error *error, uint32_t *anchors) {
    if (anchors)
        *anchors = 0;
    zelk_pm_error_set_details(error, 1, "LSS finder is not available");
    return nullptr;
}
__attribute__((weak)) int zelk_pm_lss_get_anchor_flags(const zelk_pm_lss *, const zelk_pm_lss *,
                                                       uint32_t *out) {
    *out = 0;
    return -1;
}
// Accepts null. Candidates are left to the list, which was created with destroy_candidate, so they
// must not be freed separately.
__attribute__((weak)) void zelk_pm_lss_destroy(zelk_pm_lss *l) {
    auto *s = reinterpret_cast<standin_lss *>(l);
    if (!s)
        return;
    lst_destroy(s->candidates);
    PM_KFREE(s, sizeof *s, "standin_lss");
}
__attribute__((weak)) int zelk_pm_lss_cans_num(const zelk_pm_lss *l) {
    return lst_nelements(reinterpret_cast<const standin_lss *>(l)->candidates);
}
// Hands out the LSS's own list, not a copy; it is gone once zelk_pm_lss_destroy runs.
__attribute__((weak)) zelk_queue *zelk_pm_lss_get_candidates_list(const zelk_pm_lss *l) {
    return reinterpret_cast<const standin_lss *>(l)->candidates;
}
__attribute__((weak)) int zelk_pm_lss_can_be_used_instead_of_RE(const zelk_pm_lss *l) {
    return reinterpret_cast<const standin_lss *>(l)->flags & 1;
}
__attribute__((weak)) int zelk_pm_lss_digitless_is_need_second_tier(const zelk_pm_lss *l) {
    return (reinterpret_cast<const standin_lss *>(l)->flags & 2) != 0;
}
// The bytes still belong to the candidate and have no terminator, so read them with
// zelk_pm_lss_candidate_get_len.
__attribute__((weak)) char *zelk_pm_lss_candidate_get_str(const zelk_pm_lss_candidate *c) {
    return reinterpret_cast<const standin_candidate *>(c)->string;
}
__attribute__((weak)) uint32_t zelk_pm_lss_candidate_get_len(const zelk_pm_lss_candidate *c) {
    return reinterpret_cast<const standin_candidate *>(c)->length;
}
// Joins the candidates with '|' between optional anchors. The caller receives a new buffer without
// a terminator, whose size is in *length_out. A null result with length 0 means either nothing to
// write or no memory.
__attribute__((weak)) char *zelk_pm_lss_create_str(const zelk_pm_lss *l, uint32_t flags,
                                                   uint32_t total, uint32_t *length_out) {
    auto *s = reinterpret_cast<const standin_lss *>(l);
    // Converting to bool makes each anchor count as exactly one byte in the size below, whatever
    // the value of its flag bit.
    const bool caret = flags & ZELK_PM_PATT_START_ANCHORED,
               dollar = flags & ZELK_PM_PATT_END_ANCHORED;
    int n = lst_nelements(s->candidates);
    // `total` must be the sum of the candidates' lengths, since the copy loop has no bound of its
    // own. For "ab" and "cde" with both anchors, 5 + 1 + 2 = 8 bytes hold "^ab|cde$".
    uint32_t size = total + (n > 0 ? n - 1 : 0) + caret + dollar;
    *length_out = 0;
    if (!size)
        return nullptr;
    char *buf = static_cast<char *>(PM_KMALLOC(size, "zelk_pm_lss_create_str"));
    if (!buf)
        return nullptr;
    char *w = buf;
    if (caret)
        *w++ = '^';
    void *e = nullptr;
    bool first = true;
    for (lst_pos p = lst_iterate(s->candidates, nullptr, &e); p;
         p = lst_iterate(s->candidates, p, &e)) {
        auto *c = static_cast<standin_candidate *>(e);
        if (!first)
            *w++ = '|';
        first = false;
        std::memcpy(w, c->string, c->length);
        w += c->length;
    }
    if (dollar)
        *w++ = '$';
    *length_out = size;
    return buf;
}
// Copies the user's bytes unchanged into a single candidate; the two unnamed int parameters have
// no effect. The result is released with zelk_pm_lss_destroy.
__attribute__((weak)) zelk_pm_lss *
zelk_pm_special_chars_create_normalized_lss(const zelk_pmglob_string *user_lss, int, int digitless,
                                            uint32_t *anchors) {
    *anchors = 0;
    auto *s = static_cast<standin_lss *>(PM_KMALLOC(sizeof(standin_lss), "standin_lss"));
    if (!s)
        return nullptr;
    std::memset(s, 0, sizeof *s);
    s->candidates = lst_create_destr(destroy_candidate, "standin_lss");
    auto *c =
        static_cast<standin_candidate *>(PM_KMALLOC(sizeof(standin_candidate), "standin_lss"));
    // An empty LSS needs no buffer, so null here counts as a failure only when the size is not 0.
    char *bytes =
        user_lss->size ? static_cast<char *>(PM_KMALLOC(user_lss->size, "standin_lss")) : nullptr;
    if (!s->candidates || !c || (user_lss->size && !bytes)) {
        // The candidate's fields are not set yet, so it is freed directly; destroy_candidate would
        // read an uninitialised pointer.
        if (c)
            PM_KFREE(c, sizeof *c, "standin_lss");
        if (bytes)
            PM_KFREE(bytes, user_lss->size, "standin_lss");
        zelk_pm_lss_destroy(reinterpret_cast<zelk_pm_lss *>(s));
        return nullptr;
    }
    if (bytes)
        std::memcpy(bytes, user_lss->pattern, user_lss->size);
    *c = {bytes, user_lss->size, 3};
    // With digitless set, "ab1" gets bit 2 here and bit 1 below, so flags end as 3; "abc" ends as
    // 1.
    for (uint32_t i = 0; digitless && i < user_lss->size; ++i)
        if (bytes[i] >= '0' && bytes[i] <= '9')
            s->flags |= 2;
    s->flags |= 1;
    // A candidate that was not inserted is not owned by the list, so it has to be freed apart from
    // the LSS.
    if (!lst_insert(s->candidates, c, "standin_lss")) {
        destroy_candidate(c);
        zelk_pm_lss_destroy(reinterpret_cast<zelk_pm_lss *>(s));
        return nullptr;
    }
    return reinterpret_cast<zelk_pm_lss *>(s);
}
// Leaves the pattern untouched and reports failure, so an expression that needs this rewriting
// cannot go on as if it had been rewritten.
__attribute__((weak)) int zelk_pm_utf8_RE_to_simple_RE(zelk_pm_one_pattern *, zelk_pm_error *error,
                                                       uint32_t) {
    zelk_pm_error_set_details(error, 1, "UTF-8 rewriting is not available");
    return -1;
}
}

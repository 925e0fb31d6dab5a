// Character ranges: the handle a parser keeps for one bracket expression or class escape, and
// the ASCII byte map behind it for patterns without the UTF-8 flag.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pmglob_range.h"
#include "zelk_pm_glue.h"

// ---------------------------------------------------------------------------------------------
// ASCII ranges

zelk_pmascii_range *zelk_pmascii_range_create(void) {
    auto *r = static_cast<zelk_pmascii_range *>(PM_KMALLOC(sizeof(zelk_pmascii_range), __func__));
    if (r == nullptr)
        return nullptr;
    std::memset(r, 0, sizeof *r);
    // An empty range has min above max: the first range added brings both into place, and the loop
    // in merge runs zero times for an empty source.
    r->min = 255;
    r->max = 0;
    return r;
}

int zelk_pmascii_range_add_range(zelk_pmascii_range *r, uint32_t first, uint32_t last, int positive,
                                 zelk_pm_error *err) {
    // Narrowing comes before the order check, so f and l stay within 0 to 255 wherever they index
    // member.
    uint8_t f = static_cast<uint8_t>(first), l = static_cast<uint8_t>(last);
    ZELK_DPRINT_INFO("Z_PM", "%s: Adding range to %p - first:%u(%c), last:%u(%c), positive: %d\n",
                     __func__, (void *)r, f, f, l, l, positive);
    if (l < f) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: Illegal range: last(%u) < first(%u) \n", __func__, l, f);
        zelk_pm_error_set_details(err, 0, "Illegal range inside brackets");
        return -1;
    }
    // The bounds are inclusive: 97 to 99 writes three bytes. With positive 0 the bytes are
    // cleared, yet min and max still widen, so these enclose every byte touched and do not prove
    // that the end bytes are set.
    std::memset(&r->member[f], positive ? 1 : 0, size_t(l) - f + 1);
    if (f < r->min)
        r->min = f;
    if (l > r->max)
        r->max = l;
    return 0;
}

void zelk_pmascii_range_merge(const zelk_pmascii_range *src, zelk_pmascii_range *dst) {
    // Adds the bytes of src to dst and clears none; dst keeps its own negate flag. An int counter
    // can pass 255, so the loop ends even when max is 255.
    for (int b = src->min; b <= src->max; b++)
        if (src->member[b])
            dst->member[b] = 1;
    if (src->min < dst->min)
        dst->min = src->min;
    if (src->max > dst->max)
        dst->max = src->max;
}

char *zelk_pmascii_range_return_one_char_string(const zelk_pmascii_range *r, uint32_t *out_size) {
    // Equal bounds are not enough, as clearing a byte widens them too, so the byte itself is
    // tested. An empty range fails because 255 differs from 0.
    if (r->negate || r->min != r->max || !r->member[r->min]) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: should not contain ranges\n", __func__);
        return nullptr;
    }
    // A single byte without a terminator: the caller owns the block and has to go by out_size,
    // which is written only on success.
    auto *s = static_cast<char *>(PM_KMALLOC(1, __func__));
    if (s == nullptr)
        return nullptr;
    s[0] = static_cast<char>(r->min);
    *out_size = 1;
    return s;
}

// ---------------------------------------------------------------------------------------------
// The handle

namespace {

// Neither this cast nor the next checks the kind, so callers test is_utf8 first; the wrong one
// would read the body as another struct.
zelk_pmascii_range *ascii(const zelk_pmglob_range *range) {
    return static_cast<zelk_pmascii_range *>(range->body);
}
zelk_pmutf8_range *utf8(const zelk_pmglob_range *range) {
    return static_cast<zelk_pmutf8_range *>(range->body);
}
bool is_utf8(const zelk_pmglob_range *range) {
    return range->kind == ZELK_PMGLOB_RANGE_UTF8;
}

int add_range_common(zelk_pmglob_range *range, uint32_t first, uint32_t last, int positive, int hex,
                     zelk_pm_error *err, const char *caller) {
    if (range == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", caller);
        zelk_pm_error_set_details(err, 1, "zelk_pmglob_range_add_range failed");
        return -1;
    }
    // hex reaches only the UTF-8 body; the ASCII map takes plain and hexadecimal bounds alike.
    if (is_utf8(range))
        return zelk_pmutf8_range_add_range(utf8(range), first, last, positive, hex, err);
    return zelk_pmascii_range_add_range(ascii(range), first, last, positive, err);
}

} // namespace

zelk_pmglob_range *zelk_pmglob_range_create(uint32_t flags) {
    auto *range = static_cast<zelk_pmglob_range *>(PM_KMALLOC(sizeof(zelk_pmglob_range), __func__));
    if (range == nullptr)
        return nullptr;
    // kind has to be set before is_utf8 chooses which body to create.
    range->kind = (flags & ZELK_PM_PATT_UTF8) ? ZELK_PMGLOB_RANGE_UTF8 : ZELK_PMGLOB_RANGE_ASCII;
    range->escaped_alnum = 0;
    range->body = is_utf8(range) ? static_cast<void *>(zelk_pmutf8_range_create())
                                 : static_cast<void *>(zelk_pmascii_range_create());
    // A handle is returned only with a body, which lets the other functions use it without a null
    // test.
    if (range->body == nullptr) {
        PM_KFREE(range, sizeof *range, __func__);
        return nullptr;
    }
    return range;
}

void zelk_pmglob_range_destroy(zelk_pmglob_range *range) {
    if (range == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: pmglob %p was already freed\n", __func__, (void *)range);
        return;
    }
    // The body goes first, because kind and body are read from the handle. The caller's pointer is
    // not cleared, so a handle must be destroyed only once.
    if (is_utf8(range))
        zelk_pmutf8_range_destroy(utf8(range));
    else if (range->body != nullptr)
        PM_KFREE(range->body, sizeof(zelk_pmascii_range), __func__);
    PM_KFREE(range, sizeof *range, __func__);
}

int zelk_pmglob_range_add_range(zelk_pmglob_range *range, uint32_t first, uint32_t last,
                                int positive, zelk_pm_error *err) {
    return add_range_common(range, first, last, positive, 0, err, __func__);
}

int zelk_pmglob_range_add_hexa_range(zelk_pmglob_range *range, uint32_t first, uint32_t last,
                                     int positive, zelk_pm_error *err) {
    return add_range_common(range, first, last, positive, 1, err, __func__);
}

int zelk_pmglob_range_add_simple_backslash(zelk_pmglob_range *range, uint32_t first, uint32_t last,
                                           zelk_pm_error *err) {
    if (range == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        zelk_pm_error_set_details(err, 1, "zelk_pmglob_range_add_simple_backslash failed");
        return -1;
    }
    // Marks a single escaped ASCII letter or digit: 'd' to 'd' sets the flag, while '.' or the
    // span '0' to '9' does not. The flag stays set even if the add below fails. The 0x80 test
    // keeps larger code points away from is_alpha and is_digit.
    if (first == last && first < 0x80 &&
        (is_alpha(static_cast<int>(first)) || is_digit(static_cast<int>(first))))
        range->escaped_alnum = 1;
    if (is_utf8(range))
        return zelk_pmutf8_range_add_simple_backslash(utf8(range), first, last, err);
    return zelk_pmascii_range_add_range(ascii(range), first, last, 1, err);
}

int zelk_pmglob_range_merge(zelk_pmglob_range *src, zelk_pmglob_range *dst, int positive) {
    // The two kinds have different body types, so only handles of the same kind can be merged.
    if (src == nullptr || dst == nullptr || src->kind != dst->kind) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        return -1;
    }
    if (is_utf8(src))
        return zelk_pmutf8_range_merge(utf8(src), utf8(dst), positive);
    zelk_pmascii_range_merge(ascii(src), ascii(dst));
    return 0;
}

// Only sets a flag: the stored characters stay as they are, and whoever reads them has to apply
// the inversion. A second call does not undo the first.
void zelk_pmglob_range_negate(zelk_pmglob_range *range) {
    if (range == nullptr)
        return;
    if (is_utf8(range))
        utf8(range)->negate = 1;
    else
        ascii(range)->negate = 1;
}

int zelk_pmglob_range_is_negate(const zelk_pmglob_range *range) {
    if (range == nullptr)
        return 0;
    return (is_utf8(range) ? utf8(range)->negate : ascii(range)->negate) == 1;
}

int zelk_pmglob_range_handle_logical_range(zelk_pmglob_range *range, zelk_pm_error *err) {
    if (range == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        zelk_pm_error_set_details(err, 1, "zelk_pmglob_range_handle_logical_range failed");
        return -1;
    }
    // An ASCII range needs no work here and succeeds with err untouched.
    if (!is_utf8(range))
        return 0;
    return zelk_pmutf8_range_handle_logical_range(utf8(range), err);
}

uint32_t zelk_pmglob_range_get_first(const zelk_pmglob_range *range) {
    // The 0 returned for null looks the same as a range that starts at 0. An empty ASCII range
    // gives 255.
    if (range == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        return 0;
    }
    return is_utf8(range) ? utf8(range)->min : ascii(range)->min;
}

int zelk_pmglob_range_is_single(const zelk_pmglob_range *range) {
    if (range == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        return 0;
    }
    // Compares the bounds alone, so a negated one-character range also counts as single. An empty
    // ASCII range, with 255 and 0, does not.
    if (is_utf8(range))
        return utf8(range)->min == utf8(range)->max;
    return ascii(range)->min == ascii(range)->max;
}

char *zelk_pmglob_range_return_one_char_string(const zelk_pmglob_range *range, uint32_t *out_size) {
    if (range == nullptr || out_size == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        return nullptr;
    }
    if (!is_utf8(range))
        return zelk_pmascii_range_return_one_char_string(ascii(range), out_size);
    const zelk_pmutf8_range *r = utf8(range);
    zelk_pmutf8_char c;
    // The order of the tests matters: spans[0] is read only once span_count is known to be 1, and
    // the conversion that fills c runs last, for a single character.
    if (r->negate || r->span_count != 1 || r->spans[0].first != r->spans[0].last ||
        zelk_pmutf8_range_num_to_utf8(r->spans[0].first, &c) != 0) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: should not contain ranges\n", __func__);
        return nullptr;
    }
    // As in the ASCII case there is no terminator and the caller owns the block. U+00E9 takes two
    // bytes in UTF-8, so out_size would be 2.
    auto *s = static_cast<char *>(PM_KMALLOC(c.count, __func__));
    if (s == nullptr)
        return nullptr;
    std::memcpy(s, c.bytes, c.count);
    *out_size = c.count;
    return s;
}

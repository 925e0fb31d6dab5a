// UTF-8 character ranges: code-point sets rendered as the text of an equivalent byte-level
// expression, which the UTF-8 rewriting splices into the pattern the REM engine compiles.
//
// Beside the rendering a range keeps the spans it means. Merging one range into another and
// excluding a range's members work on the spans, because the rendering of a lone character
// is raw text that means something else inside a larger expression ('.', '(', '|'), and the
// span from a class's smallest to its largest member covers its gaps too.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pmglob_range.h"

namespace {

// Turns sets of code points into a byte-level alternation by cutting spans into blocks whose bytes
// vary independently, and keeps the same set as sorted spans beside the text. A positive add
// updates both; the first exclusion empties both and starts a linked list that stays unrendered
// until the range is closed. Closing renders the gaps between the exclusions as ordinary positive
// adds, so text and spans then hold the complement. Merging closes its source and reading the text
// closes the range, because before that neither text nor spans reflect the exclusions.
constexpr uint32_t k_max_code_point = 0x10FFFF;
constexpr uint64_t k_max_text = 0x400000;
constexpr uint32_t k_default_text = 4096;

// Indexed by half a byte, so 0xE2 is written as the four characters \xe2.
const char k_hex[] = "0123456789abcdef";

// Text may contain zero bytes, since U+0000 can be written raw, so length alone marks its end.
// bytes must not point into r->text: growing frees that buffer before the copy.
int write_raw(zelk_pmutf8_range *r, const char *bytes, uint32_t n) {
    if (zelk_pmutf8_range_make_sure_we_have_enough_space(r, n) != 0)
        return -1;
    std::memcpy(r->text + r->length, bytes, n);
    r->length += n;
    return 0;
}

int write_byte(zelk_pmutf8_range *r, uint8_t b, int hex) {
    if (!hex) {
        char c = static_cast<char>(b);
        return write_raw(r, &c, 1);
    }
    // Room for the escape and the terminator a formatter would add.
    if (zelk_pmutf8_range_make_sure_we_have_enough_space(r, 5) != 0)
        return -1;
    char *out = r->text + r->length;
    out[0] = '\\';
    out[1] = 'x';
    out[2] = k_hex[b >> 4];
    out[3] = k_hex[b & 0xF];
    r->length += 4;
    return 0;
}

// Hex in all positions, whatever the character, so that a byte such as 0x2E goes out as \x2e and
// cannot act as an operator in the expression around it.
int write_hex_char(zelk_pmutf8_range *r, const zelk_pmutf8_char &c) {
    for (uint8_t i = 0; i < c.count; i++)
        if (write_byte(r, c.bytes[i], 1) != 0)
            return -1;
    return 0;
}

// Inserts first..last into the sorted, disjoint, non-adjacent spans, merging what it touches.
int span_insert(zelk_pmutf8_range *r, uint32_t first, uint32_t last) {
    zelk_pmutf8_span *s = r->spans;
    uint32_t n = r->span_count;
    // Ascending adds are the common case: extend or append at the end.
    if (n != 0 && s[n - 1].first <= first) {
        // The + 1 makes neighbours merge too: with 10-20 as the last span, adding 21-25 gives
        // 10-25, which keeps the spans non-adjacent. Code points end at 0x10FFFF, so the addition
        // cannot wrap. A gap falls through to the append at the end, as does an empty list.
        if (first <= s[n - 1].last + 1) {
            if (last > s[n - 1].last)
                s[n - 1].last = last;
            return 0;
        }
    } else if (n != 0) {
        // The first span that ends at or after first - 1.
        uint32_t lo = 0, hi = n;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (s[mid].last + 1 < first)
                lo = mid + 1;
            else
                hi = mid;
        }
        uint32_t end = lo;
        // Collects in lo..end-1 the spans the new one overlaps or touches. With 10-20 and 30-40,
        // adding 21-29 gives lo = 0 and end = 2, and both collapse into 10-40. If end stays at lo,
        // nothing touches and the span needs a slot of its own.
        while (end < n && s[end].first <= last + 1)
            end++;
        if (end > lo) {
            uint32_t merged_first = s[lo].first < first ? s[lo].first : first;
            uint32_t merged_last = s[end - 1].last > last ? s[end - 1].last : last;
            s[lo] = {merged_first, merged_last};
            std::memmove(&s[lo + 1], &s[end], (n - end) * sizeof *s);
            // end - lo spans became one, so the count drops by one less than that; in the case of
            // two merged spans it goes from 2 to 1.
            r->span_count = n - (end - lo - 1);
            return 0;
        }
        // Disjoint: insert at lo.
        if (n == r->span_capacity) {
            uint32_t cap = r->span_capacity * 2;
            void *p = PM_KREALLOC(s, r->span_capacity * sizeof *s, cap * sizeof *s, __func__);
            if (p == nullptr)
                return -1;
            // The pointer and the capacity change together, because the capacity is also the size
            // given to PM_KFREE and to the next PM_KREALLOC. On failure neither is touched and the
            // old array still belongs to the range.
            r->spans = s = static_cast<zelk_pmutf8_span *>(p);
            r->span_capacity = cap;
        }
        std::memmove(&s[lo + 1], &s[lo], (n - lo) * sizeof *s);
        s[lo] = {first, last};
        r->span_count = n + 1;
        return 0;
    }
    if (n == r->span_capacity) {
        // Spans are allocated on the first add, so both the capacity of 0 and the NULL array occur
        // here; doubling 0 would never give room.
        uint32_t cap = r->span_capacity == 0 ? 8 : r->span_capacity * 2;
        void *p = s == nullptr
                      ? PM_KMALLOC(cap * sizeof *s, __func__)
                      : PM_KREALLOC(s, r->span_capacity * sizeof *s, cap * sizeof *s, __func__);
        if (p == nullptr)
            return -1;
        r->spans = s = static_cast<zelk_pmutf8_span *>(p);
        r->span_capacity = cap;
    }
    s[n] = {first, last};
    r->span_count = n + 1;
    return 0;
}

void list_free(zelk_pm_logical_range_list_elm *head) {
    while (head != nullptr) {
        zelk_pm_logical_range_list_elm *next = head->next;
        // next must be read before this call, as the element is gone afterwards.
        PM_KFREE(head, sizeof *head, __func__);
        head = next;
    }
}

// The first exclusion: the class becomes everything but what is excluded, so whatever was
// added before goes.
int logical_list_start(zelk_pmutf8_range *r) {
    if (r->logical_list != nullptr)
        return 0;
    // The head is allocated before anything is cleared, so a failed allocation leaves the range as
    // it was.
    zelk_pm_logical_range_list_elm *head = zelk_pmutf8_range_logical_range_create(0, 0);
    if (head == nullptr)
        return -1;
    std::memset(r->text, 0, r->length);
    r->length = 0;
    r->min = 0;
    r->max = 0;
    r->has_alternation = 0;
    r->negate = 1;
    // Closing adds the complement through the positive path, so the spans have to start empty or
    // old members would mix with it. The array itself is kept for reuse.
    r->span_count = 0;
    r->closed = 0;
    r->logical_list = head;
    return 0;
}

void widen(zelk_pmutf8_range *r, uint32_t first, uint32_t last) {
    if (first < r->min)
        r->min = first;
    if (last > r->max)
        r->max = last;
}

} // namespace

zelk_pmutf8_range *zelk_pmutf8_range_create(void) {
    auto *r = static_cast<zelk_pmutf8_range *>(PM_KMALLOC(sizeof(zelk_pmutf8_range), __func__));
    if (r == nullptr)
        return nullptr;
    // The zeroed fields matter: destroy and span_insert both take a NULL span array as "not
    // allocated yet", and a NULL logical_list means no exclusions are pending.
    std::memset(r, 0, sizeof *r);
    // An empty range has min above max, so the first add lowers min and raises max without a
    // special case. Merging an empty range through widen changes nothing for the same reason.
    r->min = k_max_code_point;
    r->max = 0;
    // A size of 0 would never grow by doubling.
    int tunable = zelk_pm_utf8_range_buffer_size;
    r->capacity = tunable < 1 ? k_default_text : static_cast<uint32_t>(tunable);
    r->text = static_cast<char *>(PM_KMALLOC(r->capacity, __func__));
    if (r->text == nullptr) {
        PM_KFREE(r, sizeof *r, __func__);
        return nullptr;
    }
    std::memset(r->text, 0, r->capacity);
    return r;
}

// Accepts NULL and a range whose exclusions were never rendered. The sizes passed to PM_KFREE come
// from the capacity fields, so these must match the real allocations at all times.
void zelk_pmutf8_range_destroy(zelk_pmutf8_range *r) {
    if (r == nullptr)
        return;
    if (r->text != nullptr)
        PM_KFREE(r->text, r->capacity, __func__);
    list_free(r->logical_list);
    if (r->spans != nullptr)
        PM_KFREE(r->spans, r->span_capacity * sizeof *r->spans, __func__);
    PM_KFREE(r, sizeof *r, __func__);
}

int zelk_pmutf8_range_make_sure_we_have_enough_space(zelk_pmutf8_range *r, uint32_t n) {
    // Summed in 64 bits so that a large length plus n cannot wrap and pass the check.
    uint64_t need = uint64_t(r->length) + n;
    if (r->capacity >= need)
        return 0;
    uint64_t cap = r->capacity;
    // Doubles until strictly above the need, which leaves at least one spare byte after growth.
    // With a capacity of 4096, a length of 4094 and n = 5, the need is 4099 and the new capacity
    // 8192; a need of exactly 8192 would give 16384.
    while (cap <= need)
        cap *= 2;
    // Checked before allocating, so hitting the limit leaves the old buffer and its text in place.
    if (cap > k_max_text) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: need too much memory. \n", __func__);
        return -1;
    }
    auto *text = static_cast<char *>(PM_KMALLOC(cap, __func__));
    if (text == nullptr) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: memory allocation failed. \n", __func__);
        return -1;
    }
    std::memcpy(text, r->text, r->length);
    std::memset(text + r->length, 0, cap - r->length);
    PM_KFREE(r->text, r->capacity, __func__);
    r->text = text;
    r->capacity = static_cast<uint32_t>(cap);
    return 0;
}

int zelk_pmutf8_range_write_OR_char_to_buf(zelk_pmutf8_range *r) {
    if (write_raw(r, "|", 1) != 0)
        return -1;
    // Set once the '|' is in the text. Alternation binds loosest, so whoever splices the text
    // needs to know that it has more than one branch.
    r->has_alternation = 1;
    return 0;
}

// Picks the length by value and spreads the bits six at a time over the continuation bytes. U+20AC
// is below 0x10000 and takes three: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC. Bytes
// past count stay zero.
int zelk_pmutf8_range_num_to_utf8(uint32_t cp, zelk_pmutf8_char *out) {
    if (cp > k_max_code_point) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: number is too big\n", __func__);
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    if (cp < 0x80) {
        out->bytes[0] = static_cast<uint8_t>(cp);
        out->count = 1;
    } else if (cp < 0x800) {
        out->bytes[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
        out->bytes[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        out->count = 2;
    } else if (cp < 0x10000) {
        out->bytes[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
        out->bytes[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        out->bytes[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        out->count = 3;
    } else {
        out->bytes[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
        out->bytes[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
        out->bytes[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        out->bytes[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        out->count = 4;
    }
    return 0;
}

int zelk_pmutf8_range_utf8_to_num(const zelk_pmutf8_char *in, uint32_t *cp) {
    // Indexed by the sequence length; each mask strips the length marker from the lead byte. Entry
    // 0 is a filler, as a count of 0 has been refused before the lookup.
    static const uint8_t lead_mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    if (in->count < 1 || in->count > 4) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: Illegal unicode\n", __func__);
        return -1;
    }
    uint32_t v = in->bytes[0] & lead_mask[in->count];
    for (uint8_t i = 1; i < in->count; i++)
        v = v << 6 | (in->bytes[i] & 0x3F);
    // Four bytes can carry more than Unicode allows: F4 90 80 80 decodes to 0x110000 and is
    // refused here.
    if (v > k_max_code_point) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: Error: unicode >  %x\n", __func__, k_max_code_point);
        return -1;
    }
    *cp = v;
    return 0;
}

uint32_t zelk_pmutf8_range_biggest_utf8_with_same_num_of_bytes(uint32_t count) {
    switch (count) {
    case 1:
        return 0x7F;
    case 2:
        return 0x7FF;
    case 3:
        return 0xFFFF;
    default:
        return k_max_code_point;
    }
}

// A block: sequences of one length that share a prefix, then run over one byte interval, then
// over 0x80..0xBF in every later position.
int zelk_pmutf8_range_find_biggest_possible_range(const zelk_pmutf8_char *s, uint32_t class_end,
                                                  zelk_pmutf8_char *e) {
    uint32_t start = 0;
    if (zelk_pmutf8_range_utf8_to_num(s, &start) != 0 || start > class_end)
        return -1;
    zelk_pmutf8_char l;
    if (zelk_pmutf8_range_num_to_utf8(class_end, &l) != 0)
        return -1;
    // A block holds one encoded length only. If class_end needs more bytes, the limit becomes the
    // last code point of the length of s, so 0x41..0x7FF first stops at 0x7F and continues with
    // two-byte sequences.
    if (l.count > s->count &&
        zelk_pmutf8_range_num_to_utf8(
            zelk_pmutf8_range_biggest_utf8_with_same_num_of_bytes(s->count), &l) != 0)
        return -1;
    const uint8_t n = s->count;
    int k = -1;
    for (int i = 0; i < n; i++) {
        if (s->bytes[i] != l.bytes[i]) {
            k = i;
            break;
        }
    }
    // Either s already is the limit or just the last byte differs; one interval in the last
    // position then covers everything up to the limit.
    if (k < 0 || k == n - 1) {
        *e = l;
        return 0;
    }
    // Looks for the last byte after k that is not at its lowest value 0x80. While there is one, a
    // wider interval at k would wrongly demand full runs behind it.
    int p = -1;
    for (int i = n - 1; i > k; i--) {
        if (s->bytes[i] != 0x80) {
            p = i;
            break;
        }
    }
    *e = *s;
    if (p >= 0) {
        // Finish the current run of s.
        for (int i = p; i < n; i++)
            e->bytes[i] = 0xBF;
        return 0;
    }
    bool tail_full = true;
    for (int i = k + 1; i < n; i++)
        tail_full = tail_full && l.bytes[i] == 0xBF;
    for (int i = 0; i < k; i++)
        e->bytes[i] = l.bytes[i];
    // The limit's own value at k belongs to the block only if all bytes behind it are 0xBF;
    // otherwise the block stops one value lower and the rest is left to the next call. The result
    // is not below s, since s is smaller than the limit at k.
    e->bytes[k] = tail_full ? l.bytes[k] : static_cast<uint8_t>(l.bytes[k] - 1);
    for (int i = k + 1; i < n; i++)
        e->bytes[i] = 0xBF;
    return 0;
}

// Writes the shared prefix as plain bytes and a bracket for later positions. The brackets vary
// independently, so s and e must delimit a block as found above; C4 80 to C9 90 written directly
// would lose C4 91. Equal s and e give the bare character.
int zelk_pmutf8_range_create_range(zelk_pmutf8_range *r, const zelk_pmutf8_char *s,
                                   const zelk_pmutf8_char *e, int hex) {
    if (s->count != e->count) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal input\n", __func__);
        return -1;
    }
    bool differed = false;
    for (uint8_t i = 0; i < s->count; i++) {
        if (!differed && s->bytes[i] == e->bytes[i]) {
            if (write_byte(r, s->bytes[i], hex) != 0)
                return -1;
            continue;
        }
        differed = true;
        if (write_raw(r, "[", 1) != 0 || write_byte(r, s->bytes[i], hex) != 0 ||
            write_raw(r, "-", 1) != 0 || write_byte(r, e->bytes[i], hex) != 0 ||
            write_raw(r, "]", 1) != 0)
            return -1;
    }
    return 0;
}

zelk_pm_logical_range_list_elm *zelk_pmutf8_range_logical_range_create(uint32_t first,
                                                                       uint32_t last) {
    auto *el = static_cast<zelk_pm_logical_range_list_elm *>(
        PM_KMALLOC(sizeof(zelk_pm_logical_range_list_elm), __func__));
    if (el == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: memory allcoation failed. \n", __func__);
        return nullptr;
    }
    el->first = first;
    el->last = last;
    el->prev = nullptr;
    el->next = nullptr;
    return el;
}

// Keeps the exclusions sorted and neither overlapping nor adjacent, which closing relies on to
// find non-empty gaps. The search starts behind the head, so the head's (0, 0) is never taken for
// an exclusion of U+0000.
int zelk_pmutf8_range_merge_logical_range(zelk_pmutf8_range *r, uint32_t first, uint32_t last) {
    if (logical_list_start(r) != 0)
        return -1;
    zelk_pm_logical_range_list_elm *el = zelk_pmutf8_range_logical_range_create(first, last);
    if (el == nullptr)
        return -1;
    zelk_pm_logical_range_list_elm *prev = r->logical_list;
    zelk_pm_logical_range_list_elm *cur = prev->next;
    while (cur != nullptr) {
        // el grows as it absorbs elements, so this test uses the widened end. Adding 18-29 to
        // 10-20 and 30-40 first gives 10-29, which now touches 30-40, and ends as 10-40.
        if (cur->first > el->last + 1)
            break;
        if (cur->last + 1 < el->first) {
            prev = cur;
            cur = cur->next;
            continue;
        }
        if (cur->first < el->first)
            el->first = cur->first;
        if (cur->last > el->last)
            el->last = cur->last;
        zelk_pm_logical_range_list_elm *next = cur->next;
        prev->next = next;
        if (next != nullptr)
            next->prev = prev;
        PM_KFREE(cur, sizeof *cur, __func__);
        cur = next;
    }
    el->prev = prev;
    el->next = cur;
    prev->next = el;
    if (cur != nullptr)
        cur->prev = el;
    return 0;
}

int zelk_pmutf8_range_add_range(zelk_pmutf8_range *r, uint32_t first, uint32_t last, int positive,
                                int hex, zelk_pm_error *err) {
    ZELK_DPRINT_INFO("Z_PM", "%s: Adding range to %p - first:%u(%x), last:%u(%x)\n", __func__,
                     (void *)r, first, first, last, last);
    if (last < first || last > k_max_code_point) {
        if (last < first)
            ZELK_DPRINT_NOTICE("Z_PM", "%s: Illegal range: last(%u) < first(%u) \n", __func__, last,
                               first);
        else
            ZELK_DPRINT_NOTICE("Z_PM", "%s: Illegal range: last(%x) >  0x10FFFF\n", __func__, last);
        // The value 0 goes with a range that is wrong in itself; the failures further down in this
        // function pass 1.
        zelk_pm_error_set_details(err, 0, "Illegal range inside brackets");
        return -1;
    }
    // An exclusion writes no text, because later exclusions may still change the complement. hex
    // is therefore ignored on this path.
    if (!positive) {
        if (zelk_pmutf8_range_merge_logical_range(r, first, last) != 0) {
            zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_merge_logical_range failed");
            return -1;
        }
        widen(r, first, last);
        return 0;
    }
    zelk_pmutf8_char s, l;
    if (zelk_pmutf8_range_num_to_utf8(first, &s) != 0 ||
        zelk_pmutf8_range_num_to_utf8(last, &l) != 0) {
        zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_num_to_utf8 failed");
        return -1;
    }
    if (span_insert(r, first, last) != 0) {
        zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_create_range failed");
        return -1;
    }
    // Taken before any text is written: it decides whether the first piece needs a '|' in front.
    // Later blocks get one regardless.
    const bool was_empty = r->length == 0;
    if (first == last) {
        if (!was_empty && zelk_pmutf8_range_write_OR_char_to_buf(r) != 0) {
            zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_write_OR_char_to_buf failed");
            return -1;
        }
        if (zelk_pmutf8_range_create_range(r, &s, &s, hex) != 0) {
            zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_create_range failed");
            return -1;
        }
    } else {
        uint32_t start = first;
        bool first_block = true;
        // Writes one alternative per block. 0x41..0x7FF in hex becomes
        // [\x41-\x7f]|[\xc2-\xdf][\x80-\xbf].
        while (start <= last) {
            zelk_pmutf8_char e;
            uint32_t end = 0;
            if (zelk_pmutf8_range_find_biggest_possible_range(&s, last, &e) != 0 ||
                zelk_pmutf8_range_utf8_to_num(&e, &end) != 0) {
                zelk_pm_error_set_details(err, 1,
                                          "zelk_pmutf8_range_find_biggest_possible_range failed");
                return -1;
            }
            if (!(first_block && was_empty) && zelk_pmutf8_range_write_OR_char_to_buf(r) != 0) {
                zelk_pm_error_set_details(err, 1,
                                          "zelk_pmutf8_range_write_OR_char_to_buf failed 2");
                return -1;
            }
            if (zelk_pmutf8_range_create_range(r, &s, &e, hex) != 0) {
                zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_create_range failed 2");
                return -1;
            }
            first_block = false;
            start = end + 1;
            // After a block ending at 0x10FFFF, start is 0x110000, which has no encoding; the
            // conversion below would report an error for a range that was rendered completely.
            if (start > k_max_code_point)
                break;
            if (zelk_pmutf8_range_num_to_utf8(start, &s) != 0) {
                zelk_pm_error_set_details(err, 1, "zelk_pmutf8_range_num_to_utf8 failed 2");
                return -1;
            }
        }
    }
    widen(r, first, last);
    return 0;
}

int zelk_pmutf8_range_add_simple_backslash(zelk_pmutf8_range *r, uint32_t first, uint32_t last,
                                           zelk_pm_error *err) {
    if (last < first || last > k_max_code_point) {
        zelk_pm_error_set_details(err, 0, "Illegal range inside brackets");
        return -1;
    }
    int rc;
    // Below 0x80 the character is a single byte, so the backslash and that byte form one complete
    // escape.
    if (first < 0x80) {
        const char escaped[2] = {'\\', static_cast<char>(first)};
        rc = write_raw(r, escaped, 2);
    } else {
        // The byte expression is read byte by byte: a backslash before a lead byte would
        // escape that byte alone and leave its continuation bytes behind.
        zelk_pmutf8_char c;
        rc = zelk_pmutf8_range_num_to_utf8(first, &c);
        if (rc == 0)
            rc = write_hex_char(r, c);
    }
    if (rc == 0)
        rc = span_insert(r, first, first);
    if (rc != 0) {
        zelk_pm_error_set_details(err, 1, "zelk_pmglob_range_add_simple_backslash failed");
        return -1;
    }
    widen(r, first, last);
    return 0;
}

int zelk_pmutf8_range_handle_logical_range(zelk_pmutf8_range *r, zelk_pm_error *err) {
    if (!r->negate)
        return 0;
    // A negated range without a list is valid only if it was closed earlier; then text and spans
    // already hold the complement.
    if (r->logical_list == nullptr) {
        if (r->closed)
            return 0;
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: head of list shouldn't be NULL\n", __func__);
        return -1;
    }
    zelk_pm_logical_range_list_elm *head = r->logical_list;
    // Happens when an empty range was merged in as an exclusion: nothing is excluded, so the class
    // is all code points.
    if (head->next == nullptr) {
        if (zelk_pmutf8_range_add_range(r, 0, k_max_code_point, 1, 1, err) != 0)
            return -1;
    } else {
        uint32_t next = 0;
        for (zelk_pm_logical_range_list_elm *el = head->next; el != nullptr; el = el->next) {
            // Renders the gap before this exclusion. Excluding 0x61-0x63 gives 0..0x60 here and
            // 0x64..0x10FFFF after the loop. An exclusion starting at 0 has no gap before it, and
            // first - 1 would wrap.
            if (el->first != 0 && zelk_pmutf8_range_add_range(r, next, el->first - 1, 1, 1, err))
                return -1;
            next = el->last + 1;
        }
        // An exclusion that reaches 0x10FFFF leaves next at 0x110000, so no tail remains.
        if (next <= k_max_code_point &&
            zelk_pmutf8_range_add_range(r, next, k_max_code_point, 1, 1, err) != 0)
            return -1;
    }
    list_free(head);
    r->logical_list = nullptr;
    r->closed = 1;
    return 0;
}

int zelk_pmutf8_range_merge(zelk_pmutf8_range *src, zelk_pmutf8_range *dst, int positive) {
    if (zelk_pmutf8_range_handle_logical_range(src, nullptr) != 0)
        return -1;
    if (positive) {
        // A negated source is left out because closing rendered it in hex, so its text can be
        // copied even if one member remains.
        const bool single =
            !src->negate && src->span_count == 1 && src->spans[0].first == src->spans[0].last;
        if (single) {
            // A lone member's own text is raw: '.', '*' or '|' would act as operators here.
            zelk_pmutf8_char c;
            if (zelk_pmutf8_range_num_to_utf8(src->spans[0].first, &c) != 0)
                return -1;
            if (dst->length != 0 && zelk_pmutf8_range_write_OR_char_to_buf(dst) != 0)
                return -1;
            if (write_hex_char(dst, c) != 0 ||
                span_insert(dst, src->spans[0].first, src->spans[0].first) != 0)
                return -1;
        } else if (src->length != 0) {
            if (dst->length != 0 && zelk_pmutf8_range_write_OR_char_to_buf(dst) != 0)
                return -1;
            if (write_raw(dst, src->text, src->length) != 0)
                return -1;
            if (src->has_alternation)
                dst->has_alternation = 1;
            // The copied text and the spans must describe the same set, or a later exclusion of
            // dst from another range would remove the wrong members.
            for (uint32_t i = 0; i < src->span_count; i++)
                if (span_insert(dst, src->spans[i].first, src->spans[i].last) != 0)
                    return -1;
        }
    } else {
        // Called even if src has no spans, so that dst still turns into a negated class. A negated
        // src was closed above, so its complement is what gets excluded: excluding "all but 0x61"
        // leaves just 0x61.
        if (logical_list_start(dst) != 0)
            return -1;
        for (uint32_t i = 0; i < src->span_count; i++)
            if (zelk_pmutf8_range_merge_logical_range(dst, src->spans[i].first,
                                                      src->spans[i].last) != 0)
                return -1;
    }
    widen(dst, src->min, src->max);
    return 0;
}

// The kind is checked before the cast, as body may hold an ASCII range instead. The pointer lasts
// until the text grows or the range is destroyed, so fetch it again after further adds.
const char *zelk_pmutf8_range_get_text(zelk_pmglob_range *range, uint32_t *length,
                                       uint32_t *has_alternation) {
    if (range == nullptr || range->kind != ZELK_PMGLOB_RANGE_UTF8)
        return nullptr;
    auto *r = static_cast<zelk_pmutf8_range *>(range->body);
    if (zelk_pmutf8_range_handle_logical_range(r, nullptr) != 0)
        return nullptr;
    if (length != nullptr)
        *length = r->length;
    if (has_alternation != nullptr)
        *has_alternation = r->has_alternation;
    return r->text;
}

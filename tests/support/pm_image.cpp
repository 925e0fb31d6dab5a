// Matcher images for tests (see the header).
#include "support/pm_image.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_image_cursor.h"
#include "pm/zelk_pm_engines.h"

namespace {

// Turns matchers into byte images, locates and edits their sections, and runs arbitrary bytes
// through the image readers. The two image functions go through written_by and take, which copies
// the library's buffer into a vector and frees the original with the tag it was allocated under.
// pm_image_layout walks an image with get_u32 and the two length helpers, stopping at the first
// thing that does not fit. pm_image_one_input loads, scans, writes and reloads, then compares the
// allocation counters with their values at the start.
Bytes take(uint8_t *image, uint32_t size) {
    Bytes out(image, image + size);
    PM_KFREE(image, size, "zelk_pm_serialize");
    return out;
}

// Bytes an engine's loader reads at `at`: loads it through its row and destroys it again.
bool tier1_length(const Bytes &b, size_t at, size_t *len) {
    // The loader takes a non-const cursor and moves it past what it reads, so the distance moved
    // is the section's length.
    uint8_t *cursor = const_cast<uint8_t *>(b.data()) + at;
    uint32_t left = static_cast<uint32_t>(b.size() - at);
    zelk_tier1_s t{ZELK_TIER1_NONE, nullptr};
    if (zelk_tier1_deserialize(&t, &cursor, &left, nullptr, nullptr) != 0)
        return false;
    // Only the length is wanted, so the handle is destroyed at once through the row that loaded
    // it.
    zelk_tier1_row(&t)->destroy(t.handle);
    *len = static_cast<size_t>(cursor - (b.data() + at));
    return true;
}

// Works like tier1_length, but loads without a matcher set and so passes null when destroying too.
bool tier2_length(const Bytes &b, size_t at, size_t *len) {
    uint8_t *cursor = const_cast<uint8_t *>(b.data()) + at;
    uint32_t left = static_cast<uint32_t>(b.size() - at);
    zelk_tier2_s t{ZELK_TIER2_NONE, nullptr};
    if (zelk_tier2_deserialize(nullptr, &t, &cursor, &left, nullptr, nullptr, nullptr) != 0)
        return false;
    zelk_tier2_row(&t)->destroy(t.handle, nullptr);
    *len = static_cast<size_t>(cursor - (b.data() + at));
    return true;
}

} // namespace

namespace {
// The buffer is taken over only when the writer returns 0; otherwise the result is empty.
Bytes written_by(int (*writer)(zelk_pm_h *, uint8_t **, uint32_t *), zelk_pm_h *pm) {
    uint8_t *image = nullptr;
    uint32_t size = 0;
    return writer(pm, &image, &size) == 0 ? take(image, size) : Bytes{};
}
} // namespace

Bytes pm_image(zelk_pm_h *pm) {
    return written_by(zelk_pm_serialize, pm);
}

Bytes pm_tier1_image(zelk_pm_h *pm) {
    return written_by(zelk_pm_serialize_tier1, pm);
}

// Reads from the highest byte down, with bytes past the end counting as zero: 34 12 at the very
// end gives 0x1234.
uint32_t get_u32(const Bytes &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
    return v;
}

// Never grows b; bytes that would fall past the end are dropped.
void put_u32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The range from at to at + len must lie within b. When the lengths differ, later sections move,
// and an earlier PmImageLayout no longer fits.
void splice(Bytes &b, size_t at, size_t len, const Bytes &with) {
    b.erase(b.begin() + at, b.begin() + at + len);
    b.insert(b.begin() + at, with.begin(), with.end());
}

Bytes u32_bytes(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// Early returns leave ok false and later fields unfilled; part entries have no value until the
// walk reaches them, so ok must be checked first.
PmImageLayout pm_image_layout(const Bytes &b) {
    PmImageLayout l;
    if (b.size() < 52 || get_u32(b, 0) != 0x53525a50)
        return l;
    const uint32_t count = get_u32(b, 48);
    size_t at = 52;
    l.exported = at;
    for (int i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        if (at + 12 > b.size())
            return l;
        // A block is a 12-byte head, whose last word is the payload length, and then the payload:
        // a payload of 5 moves at by 17.
        at += 12 + get_u32(b, at + 8);
    }
    at += 4;
    for (size_t &part : l.part) {
        part = at;
        if (at + 4 > b.size())
            return l;
        // A zero present word means that no engine section follows, so the next part starts right
        // after it.
        const uint32_t present = get_u32(b, at);
        at += 4;
        size_t len = 0;
        if (present && !tier1_length(b, at, &len))
            return l;
        at += len;
    }
    l.records = at;
    for (uint32_t i = 0; i < count; ++i) {
        l.record.push_back(at);
        at += 12;
        if (at + 2 > b.size())
            return l;
        // A 16-bit length, low byte first, and that many bytes: 2c 01 means 300. The next line
        // skips a run with a 32-bit length in the same way.
        at += 2 + (b[at] | b[at + 1] << 8);
        at += 4 + get_u32(b, at);
        at += 10;
        const uint32_t present = get_u32(b, at);
        at += 4;
        size_t len = 0;
        if (present && !tier2_length(b, at, &len))
            return l;
        at += len;
    }
    l.no_lss = at;
    // The count word is followed by that many words, so a count of 3 puts the trailer 16 bytes on.
    // Widening to size_t keeps a large count from wrapping in 32 bits.
    l.trailer = at + 4 + 4 * size_t(get_u32(b, at));
    l.ok = l.trailer + 4 <= b.size() && get_u32(b, l.trailer) == 0x53525a53;
    return l;
}

namespace {

int quiet_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    return 0;
}

// Noise with the test matchers' patterns now and then.
const std::string &fixed_text() {
    // Built once, on first use, and the same in every run, so a failing input can be repeated.
    static const std::string text = [] {
        std::string t;
        const char *pieces[] = {"abc", "hello", "xyzw", "qrsv", "ex.com", " ", ".", "\n"};
        // The multiplication wraps on purpose to scatter the choice. A remainder of 0 picks a
        // whole piece, as i = 0 does with "abc"; others add one letter from 'd' to 'v'.
        for (uint32_t i = 0; t.size() < 4096; ++i)
            t += (i * 2654435761u >> 7) % 5 ? std::string(1, char('d' + i % 19)) : pieces[i % 8];
        t.resize(4096);
        return t;
    }();
    return text;
}

// len must not exceed the 4096 bytes of the fixed text. An odd length gives the extra byte to the
// buffer: 1025 splits into 512 and 513.
void scan_fixed(zelk_pm_h *pm, size_t len) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(fixed_text().data());
    const auto half = static_cast<uint32_t>(len / 2);
    zelk_vbuf *history = zelk_vbuf_create(4096, 0);
    if (history && zelk_vbuf_add_buffer_ex(history, bytes, half, nullptr, 0) == 0)
        zelk_pm_exec_ex(pm, bytes + half, static_cast<uint32_t>(len) - half, history, nullptr,
                        nullptr, ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_MATCH_START);
    zelk_vbuf_destroy(history);
}

} // namespace

bool pm_image_one_input(const uint8_t *data, size_t size, size_t text_len) {
    const int bytes0 = zelk_pmglob_memory_get_alloc_total();
    const int64_t zt0 = zt_tally_bytes();
    const auto n = static_cast<uint32_t>(size);
    // Input that does not load is an acceptable outcome, so ok starts true.
    bool ok = true;
    if (zelk_pm_h *pm = zelk_pm_deserialize(data, n, quiet_cb, "fuzz")) {
        scan_fixed(pm, text_len);
        const Bytes again = pm_image(pm);
        zelk_pm_destroy(pm);
        zelk_pm_h *second =
            again.empty()
                ? nullptr
                : zelk_pm_deserialize(again.data(), uint32_t(again.size()), quiet_cb, "fuzz");
        // An image that could not be written is empty and counts as a failure too.
        ok = second != nullptr;
        if (second)
            zelk_pm_destroy(second);
    }
    if (zelk_pm_h *t1 = zelk_pm_deserialize_tier1(data, n, "fuzz")) {
        scan_fixed(t1, text_len);
        zelk_pm_destroy(t1);
    }
    // These two readers run on every input, whether or not it loaded above.
    zelk_pm_serialized_get_tier1(data, n, 1, nullptr);
    zelk_pm_serialized_get_exported_data(data, n);
    return ok && zelk_pmglob_memory_get_alloc_total() == bytes0 && zt_tally_bytes() == zt0;
}

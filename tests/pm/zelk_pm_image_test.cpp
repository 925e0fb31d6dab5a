// The matcher image: its layout, crafted and damaged images, the round trip of random lists
// compared match for match, loading once per uuid across threads, the start hints and the
// literal confirmation a loaded record gets back, and the failure paths under fail injection.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_tunables.h"
#include "pm/zelk_pm_compile.h"
#include "pm/zelk_pm_image.h"
#include "pm/zelk_pm_patterns.h"
#include "pm/zelk_pm_results.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/fake_clock.h"
#include "support/fake_engines.h"
#include "support/output_capture.h"
#include "support/pm_image.h"
#include "support/pm_set_descriptors.h"
#include "ruledb/zelk_pm_set.h"
#include "support/pm_started.h"

namespace {

// ---- matches ----

struct Match {
    // Member order sets the sort order: id, then end, then start. The defaulted comparison also
    // supplies the equality used on whole match lists.
    uint32_t id, end;
    int32_t start;
    auto operator<=>(const Match &) const = default;
};
using Matches = std::vector<Match>;

int record_cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
              zelk_vbuf *, int *, const uint8_t info[16]) {
    // The start is read with memcpy because the info block is a plain byte array with no promise
    // of alignment. The tests see -2 here when the start is not known.
    int32_t start;
    std::memcpy(&start, info + 4, 4);
    static_cast<Matches *>(data)->push_back({id, end, start});
    return 0;
}

int count_cb(zelk_pm_h *, uint32_t, void *data, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    // The counter is optional, since many scans pass no data for it. It is atomic because one
    // matcher is also run while other threads load it.
    if (data)
        static_cast<std::atomic<int> *>(data)->fetch_add(1);
    return 0;
}
// Does nothing, like a callback that ignores its match; what counts is that its address differs
// from count_cb, which shows whether a load replaced the callback.
int other_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    return 0;
}

// With flags 0 a scan reports the first match of each pattern. These flags ask for every
// occurrence and its start, so a comparison also catches a lost later match or a moved start.
constexpr uint32_t kAll = ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_MATCH_START;

// The sorted matches of a stream of texts: each text scanned with the ones before it as
// history, and with the stream's states set that rules keep their states in.
Matches scan_stream(zelk_pm_h *pm, const std::vector<std::string> &texts, uint32_t flags = kAll) {
    Matches got;
    // This replaces the matcher's callback with record_cb, so the user data of the scans below
    // must be a Matches vector.
    zelk_pm_set_extended_match_cb(pm, record_cb);
    zelk_vbuf *history = zelk_vbuf_create(1u << 20, 0);
    // One states set and one history serve the whole stream, so a state set in one text can be
    // tested in a later one. Both are released after the last text.
    zelk_kw_states_set *stream = nullptr;
    for (const std::string &t : texts) {
        const auto *buf = reinterpret_cast<const uint8_t *>(t.data());
        auto len = static_cast<uint32_t>(t.size());
        zelk_pm_exec_with_state(
            pm, &buf, &len, 1, history, nullptr, &got, flags,
            static_cast<uint32_t>(zelk_pm_default_back_offset_to_search_match_start), &stream, 0);
        // The text joins the history only after its own scan; added earlier, it would be seen both
        // as history and as the current buffer.
        if (!t.empty())
            zelk_vbuf_add_buffer_ex(history, t.data(), static_cast<uint32_t>(t.size()), nullptr, 0);
    }
    zelk_pm_stream_data_destroy(stream);
    zelk_vbuf_destroy(history);
    // Sorting makes the comparison independent of the order of reports, which may differ between a
    // compiled matcher and a loaded one.
    std::sort(got.begin(), got.end());
    return got;
}

Matches scan(zelk_pm_h *pm, const std::string &text, uint32_t flags = kAll) {
    return scan_stream(pm, {text}, flags);
}

// ---- lists ----

struct Entry {
    // The kind selects the function that adds the entry. A single Word sends the whole list to the
    // word matcher's compile call.
    enum Kind { String, Expression, Domain, Word, Rule } kind;
    std::string text;
    uint32_t id;
    uint32_t flags = 0;
};

zelk_pm_h *compile(const std::vector<Entry> &entries, uint32_t comp_flags = 0,
                   zelk_pm_error *err_out = nullptr, zelk_pm_set *set = nullptr) {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    // Words take precedence over the set: a list with a word in it is compiled without the PM set
    // even if one was passed.
    bool words = false;
    for (const Entry &e : entries) {
        const auto n = static_cast<uint32_t>(e.text.size());
        switch (e.kind) {
        case Entry::String:
            zelk_pm_patterns_add_simple_pattern(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Expression:
            zelk_pm_patterns_add_pattern(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Domain:
            zelk_pm_patterns_add_domain_pattern(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Word:
            words = true;
            zelk_pm_patterns_add_word(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Rule:
            // Keyword rules pass no data pattern of their own, only the rule text as a C string,
            // so the length computed above is not used here and a text with a NUL inside would be
            // cut.
            zelk_pm_patterns_add_pattern_kw(l, nullptr, 0, e.text.c_str(), e.id, e.flags);
            break;
        }
    }
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = words ? zelk_pm_compile_with_wm(l, count_cb, comp_flags, &err, "image")
                    : set ? zelk_pm_compile_with_set(set, l, count_cb, comp_flags, &err, "image")
                          : zelk_pm_compile(l, count_cb, comp_flags, &err, "image");
    // The list is destroyed whether or not the compile worked, and the matcher goes on without it.
    // The error is copied out after that, also on failure.
    zelk_pm_patterns_destroy(l);
    if (err_out)
        *err_out = err;
    return pm;
}

zelk_pm_h *load(const Bytes &image, zelk_pm_match_cb cb = count_cb, const char *name = "loaded") {
    // If a matcher with the image's uuid is listed, the load returns that one with one more
    // reference. A test that wants a matcher really built from the bytes must destroy the original
    // first.
    return zelk_pm_deserialize(image.data(), static_cast<uint32_t>(image.size()), cb, name);
}

zelk_pm_h *listed(const zelk_pmglob_uuid &uuid) {
    // The lookup runs with the list taken and adds no reference, so callers only compare the
    // pointer and do not destroy it.
    bool taken = zelk_pm_list_take("test");
    zelk_pm_h *pm = zelk_pm_lookup_in_list(&uuid);
    zelk_pm_list_release(taken);
    return pm;
}

// The record fields a load must give back, as one comparable tuple.
auto record_fields(const zelk_ex_tier2 &r) {
    // Texts are compared by content, since two matchers keep them at different addresses, and a
    // null text counts as empty. Of the second tier only its type and presence can be compared.
    // The start hint is left out because a load may legitimately lose it; hint_restored checks
    // that one.
    return std::make_tuple(r.user_id, r.flags, std::string(r.lss, r.lss + (r.lss ? r.lss_len : 0)),
                           std::string(r.re, r.re + (r.re ? r.re_len : 0)), r.type, r.fixed_len,
                           r.ctx_flags, r.tier2.type, r.tier2.handle != nullptr, r.literal_tier2);
}

class PmImage : public PmStarted {
  protected:
    FakeClock clock;
};

// ---- layout ----

TEST_F(PmImage, GoldenLayoutOfAOneStringMatcher) {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}}, ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(pm, nullptr);
    const Bytes img = pm_image(pm);
    const int nfa = zelk_tier1_row(&pm->parts[0])->get_serialize_size(pm->parts[0].handle);
    // 52 bytes of header, 127 of exported patterns, 40 plus the engine for the nine parts, 35 for
    // the one record, 4 for the no-LSS count and 32 for the statistics with their magic. With an
    // engine of 3409 bytes the sum is 3699.
    ASSERT_EQ(img.size(), 52u + 127 + (40 + nfa) + 35 + 4 + 32);
    EXPECT_EQ(nfa, 3409);
    EXPECT_EQ(zelk_pm_calculate_size(pm), img.size());

    Bytes header = u32_bytes({0x53525a50});
    header.insert(header.end(), reinterpret_cast<uint8_t *>(&pm->uuid),
                  reinterpret_cast<uint8_t *>(&pm->uuid) + 16);
    // The words after the uuid sit at fixed offsets that other tests edit: handle magic at 20, the
    // set's uuid at 24 (zero without a set), first-tier type at 40, compile flags at 44 and
    // pattern count at 48.
    const Bytes rest = u32_bytes({0x706d696e, 0, 0, 0, 0, 1, 0x400, 1});
    header.insert(header.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 52), header);

    // Part 0 holds one entry of 15 bytes with internal id 0. The eight empty parts still write
    // their 12-byte headers, and the flags word closes the section at 52 + 127 = 179.
    Bytes exported = u32_bytes({0x53525a45, 1, 15, 0, 0, 3});
    exported.insert(exported.end(), {'a', 'b', 'c'});
    for (int i = 0; i < 8; ++i) {
        const Bytes empty = u32_bytes({0x53525a45, 0, 0});
        exported.insert(exported.end(), empty.begin(), empty.end());
    }
    const Bytes flags = u32_bytes({0x400});
    exported.insert(exported.end(), flags.begin(), flags.end());
    EXPECT_EQ(Bytes(img.begin() + 52, img.begin() + 179), exported);

    const size_t t1 = 179;
    EXPECT_EQ(get_u32(img, t1), 1u);
    EXPECT_EQ(get_u32(img, t1 + 4), 1u);
    EXPECT_EQ(get_u32(img, t1 + 8), 0x53525a4eu); // "NZRS"
    // A used part writes a present word, its type and the engine bytes; an unused part writes a
    // single zero word. The eight words after the engine are therefore parts 1 to 8.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(get_u32(img, t1 + 8 + nfa + 4 * i), 0u);

    const size_t rec = t1 + 40 + nfa;
    // The record starts with its magic, user id 7 and flags, 12 bytes. The LSS follows with a
    // 16-bit length, then the empty pattern text with a 32-bit length, ten bytes of fixed fields
    // and a zero present word, since this string needs no second tier: 12 + 5 + 4 + 10 + 4 = 35.
    Bytes record = u32_bytes({0x53525a58, 7, 0});
    record.insert(record.end(), {3, 0, 'a', 'b', 'c'});
    const Bytes tail = u32_bytes({0, 0, 3});
    record.insert(record.end(), tail.begin(), tail.end());
    record.insert(record.end(), {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(img.begin() + rec, img.begin() + rec + 35), record);
    EXPECT_EQ(get_u32(img, rec + 35), 0u); // no-LSS count
    EXPECT_EQ(get_u32(img, rec + 39), 0x53525a53u);
    uint32_t stats[ZELK_PM_STATS_WORDS];
    zelk_pm_copy_stats(pm, stats);
    for (int i = 0; i < ZELK_PM_STATS_WORDS; ++i)
        EXPECT_EQ(get_u32(img, rec + 43 + 4 * i), stats[i]) << "statistics word " << i;
    EXPECT_EQ(stats[ZELK_PM_STAT_PATTERNS], 1u);

    // The pointer skips the part's present word and type, 179 + 8 = 187, and so lands on the
    // engine's own magic.
    EXPECT_EQ(zelk_pm_serialized_get_tier1(img.data(), img.size(), 1, nullptr), img.data() + 187);
    EXPECT_EQ(zelk_pm_serialized_get_exported_data(img.data(), img.size()), img.data() + 52);
    EXPECT_EQ(zelk_pm_serialized_calculate_exported_data_size(img.data() + 52), 127u);
    // The first-tier image has its own 8-byte header (magic and type) in front of the same nine
    // parts: 8 + 40 + 3409 = 3457.
    EXPECT_EQ(pm_tier1_image(pm).size(), 3457u);
    zelk_pm_destroy(pm);

    zelk_pm_h *plain = compile({{Entry::String, "abc", 7}});
    // Without the flag only the 15-byte entry disappears, 3699 - 15; the headers of the empty
    // parts stay.
    EXPECT_EQ(pm_image(plain).size(), 3684u);
    zelk_pm_destroy(plain);
    zelk_pm_h *wm = compile({{Entry::Word, "hello", 1}});
    const Bytes wimg = pm_image(wm);
    EXPECT_EQ(wimg.size(), 304u);
    // The pattern count is 0 for a word matcher, so a zero count by itself does not make an image
    // invalid.
    EXPECT_EQ(get_u32(wimg, 48), 0u);
    zelk_pm_destroy(wm);
}

// ---- crafted images ----

// Offsets inside a record: its LSS length word, and the present word with the engine type
// after it.
size_t record_lss_len(const Bytes &b, size_t rec) {
    return rec + 12;
}
size_t record_text_len(const Bytes &b, size_t rec) {
    // Skips the two length bytes and the LSS itself; the length is little-endian. For "abc" the
    // text length word is at rec + 14 + 3 = rec + 17.
    return rec + 14 + (b[rec + 12] | b[rec + 13] << 8);
}
size_t record_present(const Bytes &b, size_t rec) {
    const size_t m = record_text_len(b, rec);
    // Past the text length word and the text come ten bytes of fixed fields, then the present
    // word. In the one-string record that is rec + 17 + 4 + 0 + 10 = rec + 31, four bytes before
    // the record's end. The engine type follows only when a second tier is present.
    return m + 4 + get_u32(b, m) + 10;
}

struct Crafted {
    const char *what;
    bool two_strings; // base: "abc" and a caseless "xyz" (a second tier)
    // The layout passed in describes the untouched base. Once an edit has inserted or removed
    // bytes, offsets behind that point are stale, so an edit uses them before it changes the
    // length.
    std::function<void(Bytes &, const PmImageLayout &)> edit;
    const char *message; // printed; a refused image when `loads` is false
    bool loads = false;
    // Called without a null check for every case that loads, so a case with loads set to true must
    // supply it.
    std::function<void(zelk_pm_h *)> check = nullptr;
};

TEST_F(PmImage, CraftedImagesAreLoadedOrRefusedAsTheyDeserve) {
    AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
    zelk_pm_h *one = compile({{Entry::String, "abc", 7}}, ZELK_PM_COMP_ACCEL_PM);
    zelk_pm_h *two = compile({{Entry::String, "abc", 7}, {Entry::String, "{caseless}:xyz", 8}});
    ASSERT_TRUE(one && two);
    // The engine type case overwrites a field that exists only when record 0 has a second tier.
    // The caseless pattern beside it is what gives the plain "abc" one.
    ASSERT_NE(two->elements[0].tier2.handle, nullptr);
    const Bytes base_one = pm_image(one), base_two = pm_image(two);
    zelk_pm_destroy(one); // the images' uuids are no longer listed
    zelk_pm_destroy(two);
    const PmImageLayout lone = pm_image_layout(base_one), ltwo = pm_image_layout(base_two);
    ASSERT_TRUE(lone.ok && ltwo.ok);
    // What loading the intact images asks of the allocator at most: a crafted field must not
    // make any request larger than that (or than the image).
    size_t honest[2];
    // The intact images are loaded first to learn their largest single request, and each matcher
    // is destroyed at once so that later loads do not find its uuid listed.
    for (int i = 0; i < 2; ++i) {
        zt_test_reset_largest_request();
        zelk_pm_h *pm = load(i ? base_two : base_one);
        ASSERT_NE(pm, nullptr);
        honest[i] = zt_test_largest_request();
        zelk_pm_destroy(pm);
    }
    const uint32_t huge = 0xFFFFFFF0u;
    const Crafted cases[] = {
        {"count 2^27 in 200 bytes", false,
         [](Bytes &b, const PmImageLayout &) {
             // After the 52-byte header only 148 bytes are left, far too few for 2^27 records. The
             // count has to be refused before anything is allocated for it.
             b.resize(200);
             put_u32(b, 48, 1u << 27);
         },
         "Invalid matcher image: pattern count"},
        {"exported byte size", false,
         [&](Bytes &b, const PmImageLayout &) { put_u32(b, 60, huge); },
         "Invalid matcher image: exported byte size"},
        {"exported count above B / 12", false,
         [](Bytes &b, const PmImageLayout &) { put_u32(b, 56, 15 / 12 + 1); },
         "Invalid matcher image: exported entry count"},
        {"entries 1 byte short of B", false,
         [](Bytes &b, const PmImageLayout &l) {
             // The declared size grows from 15 to 16 and one byte is inserted, so the section is
             // readable and the offsets behind it stay consistent. Only the entry walk can notice
             // the problem: the single entry ends at 15 and one byte remains.
             put_u32(b, 60, 16);
             splice(b, l.exported + 12 + 15, 0, {0});
         },
         "exported entries do not fill their byte size"},
        {"LSS length", false,
         [](Bytes &b, const PmImageLayout &l) {
             // Sets the 16-bit length to 0xFFF0, or 65520, well past the end of an image of 3699
             // bytes.
             b[record_lss_len(b, l.record[0])] = 0xF0;
             b[record_lss_len(b, l.record[0]) + 1] = 0xFF;
         },
         "Invalid matcher image: LSS length"},
        {"text length", false,
         [&](Bytes &b, const PmImageLayout &l) {
             put_u32(b, record_text_len(b, l.record[0]), huge);
         },
         "Invalid matcher image: pattern text length"},
        {"no-LSS count 2^30", false,
         [](Bytes &b, const PmImageLayout &l) { put_u32(b, l.no_lss, 1u << 30); },
         "Invalid matcher image: no-LSS count"},
        {"no-LSS id = count", false,
         [](Bytes &b, const PmImageLayout &l) {
             // Replaces the zero count by a list of one id, 1. With a single pattern the only
             // valid id is 0, so the first value past the range is refused.
             splice(b, l.no_lss, 4, u32_bytes({1, 1}));
         },
         "Invalid matcher image: no-LSS id"},
        {"part type is not the header's", false,
         [](Bytes &b, const PmImageLayout &) { put_u32(b, 40, 0); },
         "Invalid matcher image: part of another first-tier type"},
        {"part type 2", false,
         [](Bytes &b, const PmImageLayout &l) { put_u32(b, l.part[0] + 4, 2); },
         "Invalid first tier type 2"},
        {"record engine type 4", true,
         [](Bytes &b, const PmImageLayout &l) {
             // The engine type is the word after the present word, hence the + 4.
             put_u32(b, record_present(b, l.record[0]) + 4, 4);
         },
         "Could not deserialize Second tier (0)"},
        {"set uuid of no listed set", false,
         [](Bytes &b, const PmImageLayout &) { put_u32(b, 24, 5); },
         "zelk_pm_set_add_ref_to_instance() failed"},
        {"statistics 1 byte too long", false,
         [](Bytes &b, const PmImageLayout &) { b.push_back(0); },
         "wrong serialization buffer size, left 1 bytes"},
        {"statistics 1 byte short", false, [](Bytes &b, const PmImageLayout &) { b.pop_back(); },
         "", true,
         [](zelk_pm_h *pm) {
             // The cut statistics are not taken over in part: they keep the values of a fresh
             // matcher, and the rest of the image still loads.
             EXPECT_EQ(pm->stats[ZELK_PM_STAT_PATTERNS], 0u); // as created
             EXPECT_EQ(pm->pm_set, nullptr);
         }},
        {"no patterns on the thin NFA", false,
         [](Bytes &b, const PmImageLayout &l) {
             put_u32(b, 48, 0);
             // With the count at 0 the record must go too, or the reader would take its bytes for
             // the no-LSS list. The automaton still holds "abc" and reports id 0, for which no
             // record exists, so the scan has to drop the hit instead of indexing an empty array.
             b.erase(b.begin() + l.record[0], b.begin() + l.no_lss);
         },
         "Number of patterns (num_tier2) in the buffer is 0 (illegal)", true,
         [](zelk_pm_h *pm) {
             OutputCapture out;
             EXPECT_TRUE(scan(pm, "xabc").empty());
             EXPECT_TRUE(out.contains("first tier reported id 0 of 0 patterns - ignoring it"));
         }},
        {"no-LSS list {1, 0}", false,
         [](Bytes &b, const PmImageLayout &l) {
             splice(b, l.no_lss, 4, u32_bytes({1, 0}));
         },
         "", true,
         [](zelk_pm_h *pm) {
             // A pattern on the no-LSS list is reported without a hit of the first tier, here at
             // end 0 with an unknown start. In "zzabc" the ordinary hit comes on top of that, from
             // 2 to 4.
             EXPECT_EQ(scan(pm, "hello"), (Matches{{7, 0, -2}}));
             EXPECT_EQ(scan(pm, "zzabc"), (Matches{{7, 0, -2}, {7, 4, 2}}));
         }},
    };
    for (const Crafted &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = c.two_strings ? base_two : base_one;
        c.edit(img, c.two_strings ? ltwo : lone);
        // Allocated bytes and list length are noted before the load, so a refusal can be shown to
        // give back whatever it had built up to the point of failure.
        const int bytes0 = zelk_pmglob_memory_get_alloc_total();
        const int listed0 = pm_list_length();
        OutputCapture out;
        zt_test_reset_largest_request();
        zelk_pm_h *pm = load(img);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
        if (!c.loads) {
            EXPECT_EQ(pm, nullptr);
            // A size field from the image must not reach the allocator unchecked: no request may
            // exceed the image itself or what the intact base needed.
            EXPECT_LE(zt_test_largest_request(), std::max(img.size(), honest[c.two_strings]));
            EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes0);
            EXPECT_EQ(pm_list_length(), listed0);
            continue;
        }
        ASSERT_NE(pm, nullptr);
        c.check(pm);
        zelk_pm_destroy(pm);
        EXPECT_EQ(pm_list_length(), listed0);
    }
}

TEST_F(PmImage, AListedUuidReturnsTheListedMatcherWithTheNewCallback) {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}});
    ASSERT_NE(pm, nullptr);
    Bytes img = pm_image(pm);
    // Keeps the magic (4 bytes) and the uuid (16) and replaces the rest with filler. The load can
    // only succeed if the list is searched before the remaining bytes are parsed.
    img.resize(20);
    img.insert(img.end(), 100, 0xEE); // the rest is never read
    EXPECT_EQ(load(img, other_cb), pm);
    EXPECT_EQ(pm->refcount, 2);
    EXPECT_EQ(pm->cbs[0].match_cb, other_cb);
    zelk_pm_destroy(pm);
    // Two references exist, so the first destroy leaves the matcher listed and the second one
    // takes it away.
    EXPECT_EQ(listed(pm->uuid), pm);
    zelk_pm_destroy(pm);
}

TEST_F(PmImage, SectionWalksStayInsideTheImage) {
    AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_ERR);
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}}, ZELK_PM_COMP_ACCEL_PM);
    Bytes img = pm_image(pm);
    zelk_pm_destroy(pm);
    // These readers work on the raw bytes and need no matcher, so each has to bound its own steps.
    // The first case adds a huge byte size to a position, which could wrap in 32 bits; the second
    // ends the image inside the exported section, which runs from 52 to 179.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        const char *message;
    } cases[] = {
        {"exported B past the end", [](Bytes &b) { put_u32(b, 60, 0xFFFFFFF0u); },
         "No space left for tier1 handle"},
        {"cut inside the exported section", [](Bytes &b) { b.resize(100); },
         "No space left for tier1 handle"},
        {"first tier of the other type", [](Bytes &) {}, "Incorrect 1st tier type (1 != 0)"},
        {"foreign magic", [](Bytes &b) { b[0] ^= 1; }, "Wrong serialization magic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = img;
        c.edit(b);
        OutputCapture out;
        // Only the case about the other type asks for type 0; the rest ask for type 1, the type
        // the image has, so that they fail for their own reason.
        EXPECT_EQ(zelk_pm_serialized_get_tier1(b.data(), b.size(),
                                               std::strstr(c.what, "other") ? 0 : 1, nullptr),
                  nullptr);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
    EXPECT_EQ(zelk_pm_serialized_get_exported_data(img.data(), 51), nullptr);
    EXPECT_EQ(zelk_pm_serialized_get_exported_data(nullptr, 0), nullptr);
}

// ---- the first-tier image ----

TEST_F(PmImage, FirstTierImages) {
    AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}});
    const Bytes t1 = pm_tier1_image(pm);
    zelk_pm_destroy(pm);
    ASSERT_EQ(t1.size(), 3457u);
    // The engine bytes start after four words: the image's magic and type, then the present word
    // and type of part 0.
    const Bytes nfa(t1.begin() + 16, t1.begin() + 16 + 3409);

    // Only part 8 holds a first tier: its hit comes from buffer 8.
    Bytes last = u32_bytes({0x53525431, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1});
    last.insert(last.end(), nfa.begin(), nfa.end());
    zelk_pm_h *h = zelk_pm_deserialize_tier1(last.data(), last.size(), "t1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->parts[8].type, 1u);
    const uint8_t *bufs[9];
    uint32_t lens[9];
    // Buffers 0 to 7 contain "abc" as well, but their parts have no first tier. One single hit
    // therefore proves that buffer 8 was matched by part 8; it ends at offset 4 of "xxabc".
    const char *texts[9] = {"abc", "abc", "abc", "abc", "abc", "abc", "abc", "abc", "xxabc"};
    for (int i = 0; i < 9; ++i) {
        bufs[i] = reinterpret_cast<const uint8_t *>(texts[i]);
        lens[i] = static_cast<uint32_t>(std::strlen(texts[i]));
    }
    zelk_pm_tier1_result *res = nullptr;
    ASSERT_EQ(zelk_pm_exec_tier1(h, bufs, lens, 9, nullptr, nullptr, &res), 0);
    ASSERT_EQ(res->matches_num, 1u);
    EXPECT_EQ(res->matches[0].id, 0u);
    EXPECT_EQ(res->matches[0].offset, 4u);
    zelk_pm_tier1_result_destroy(res);
    zelk_pm_destroy(h);

    // A thin NFA that its validity slot calls inconsistent is refused after the read.
    const zelk_tier1_ops saved = zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    // The operations table is global. The row is saved beforehand and put back below, or later
    // loads would refuse their automatons too.
    zelk_tier1_table[ZELK_TIER1_THIN_NFA].is_valid = [](void *) { return 0; };
    {
        OutputCapture out;
        EXPECT_EQ(zelk_pm_deserialize_tier1(t1.data(), t1.size(), "t1"), nullptr);
        EXPECT_TRUE(out.contains("zelk_pm_deserialize_tier1: Thin NFA handle is NOT valid"));
    }
    zelk_tier1_table[ZELK_TIER1_THIN_NFA] = saved;

    // Each image breaks a different step of the read: the magic, the first section, leftover
    // bytes, a type that contradicts the part, and the eight absent-part words missing after the
    // engine.
    struct Case {
        const char *what;
        Bytes image;
        const char *message;
    } bad[] = {
        {"foreign magic", u32_bytes({0x53525a50, 1}), "Wrong serialization magic (53525a50)"},
        {"cut after the magic", u32_bytes({0x53525431}), "first-tier section cut short"},
        {"a byte more",
         [&] {
             Bytes b = t1;
             b.push_back(0);
             return b;
         }(),
         "wrong serialization buffer size, left 1 bytes"},
        {"header type not the part's",
         [&] {
             Bytes b = t1;
             put_u32(b, 4, 0);
             return b;
         }(),
         "part of another first-tier type"},
        {"cut after part 0", Bytes(t1.begin(), t1.begin() + 16 + 3409),
         "No space left in the buffer after zelk_tier1_deserialize"},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.what);
        OutputCapture out;
        EXPECT_EQ(zelk_pm_deserialize_tier1(c.image.data(), c.image.size(), "t1"), nullptr);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
}

// ---- the round trip ----

// Random lists over a small alphabet, so that texts hold many occurrences.
class ListMaker {
  public:
    // Lists, rules and texts come from this one generator, so a seed repeats a whole run. Adding
    // or reordering a draw changes what follows for each seed, and with it the totals the round
    // trip test expects.
    explicit ListMaker(uint32_t seed) : rng_(seed) {}

    std::vector<Entry> list() {
        std::vector<Entry> out;
        const int n = 1 + pick(150);
        // About one list in ten is made of words only, because a single word would switch the
        // compile of the whole list to the word matcher.
        if (pick(10) == 0) { // a word list for WM
            for (int i = 0; i < n; ++i)
                out.push_back({Entry::Word, word(3, 8), static_cast<uint32_t>(i)});
            return out;
        }
        for (int i = 0; i < n; ++i)
            out.push_back(entry(static_cast<uint32_t>(i)));
        return out;
    }

    // Keyword rules with the ids from id on: data with a relative second keyword, an extract
    // whose number moves the next window, now and then a rule without an LSS, and with a PM
    // set a stateop pair that sets a state and tests it.
    std::vector<Entry> rules(uint32_t id, bool states) {
        std::vector<Entry> out;
        auto add = [&](const std::string &text) { out.push_back({Entry::Rule, text, id++}); };
        auto data = [&](int lo, int hi) { return "data:\"" + word(lo, hi) + "\""; };
        add(data(3, 5) + ",lss; " + data(1, 2) + ",relative,depth 40;");
        add(data(3, 5) + ",lss; extract:offset 0,len 1,var v,relative,divide 32; " + data(1, 2) +
            ",relative,offset v;");
        if (pick(2) == 0)
            add("data:\"\",lss:only; " + data(2, 3) + ",offset " + std::to_string(pick(4)) +
                ",depth 60;");
        // The stateop pair is added last, with the setting rule before the testing one. The round
        // trip test takes the last entry as the testing rule, so nothing may be appended after it.
        if (states) {
            const std::string state = "s" + std::to_string(pick(3));
            add(data(3, 5) + ",lss; stateop:set,state:" + state + ";");
            add(data(3, 5) + ",lss; stateop:isset,state:" + state + ";");
        }
        return out;
    }

    // A text of the pieces the patterns are made of, and noise.
    std::string text(size_t max_len) {
        // About a third of the steps add a separator, and the rest split between a known piece and
        // a fresh word. Fresh words also join the pieces, so later texts can repeat them.
        std::string t;
        const size_t len = pick(static_cast<int>(max_len) + 1);
        while (t.size() < len) {
            if (pick(3) == 0)
                t += "-. \n"[pick(4)];
            else if (!pieces_.empty() && pick(2) == 0)
                t += pieces_[pick(static_cast<int>(pieces_.size()))];
            else
                t += word(1, 4);
        }
        // The last piece may overshoot the length, so the text is cut. This can leave part of a
        // pattern at the end, for the next text of the stream to continue.
        t.resize(len);
        return t;
    }

  private:
    std::mt19937 rng_;
    std::vector<std::string> pieces_;

    // Gives 0 to n - 1; n must be positive, so callers check for an empty collection first.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string word(int lo, int hi) {
        std::string w;
        // The length lies between lo and hi inclusive. Only twelve letters are used, a quarter of
        // them in upper case, so short words collide often and case matters in many comparisons.
        for (int i = lo + pick(hi - lo + 1); i > 0; --i)
            w += static_cast<char>(pick(4) == 0 ? 'A' + pick(12) : 'a' + pick(12));
        pieces_.push_back(w);
        return w;
    }
    // Expressions of literals, classes, '.', quantifiers, alternation and anchors, always
    // with a literal for the first tier.
    std::string expression() {
        std::string e = pick(8) == 0 ? "^" : "";
        const int pieces = 1 + pick(3);
        // One position is reserved for a plain word of at least three letters. It takes no
        // quantifier, so the literal cannot become optional.
        const int literal_at = pick(pieces);
        for (int i = 0; i < pieces; ++i) {
            if (i == literal_at) {
                e += word(3, 6);
                continue;
            }
            static const char *const quantifiers[] = {"", "?", "{1,3}", "*", "+"};
            switch (pick(5)) {
            case 0:
                e += "[a-d]";
                break;
            case 1:
                e += ".";
                break; // bounded: a run of any bytes makes every hit scan it all
            case 2:
                e += "(" + word(1, 3) + "|" + word(1, 3) + ")";
                break;
            default:
                e += word(1, 2);
                break;
            }
            // After '.' only the first three quantifiers are allowed, which leaves out "*" and
            // "+".
            e += quantifiers[pick(e.back() == '.' ? 3 : 5)];
        }
        if (pick(8) == 0)
            e += "$";
        return e;
    }
    Entry entry(uint32_t id) {
        // Of eight draws, four give plain, caseless or literal strings, two PCRE expressions, one
        // an expression for REM and one a domain, so a list of usual length mixes the engines.
        switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
            const int how = pick(8);
            const std::string w = word(2, 7);
            if (how == 0)
                return {Entry::String, "{caseless}:" + w, id};
            if (how == 1)
                return {Entry::String, "{literal}:" + w + "." + word(1, 3), id};
            return {Entry::String, w, id};
        }
        case 3:
        case 4:
            return {Entry::Expression, expression(), id};
        case 5:
            return {Entry::Expression, expression(), id, ZELK_PM_PATT_USE_REM};
        case 6:
            return {Entry::Domain, "{literal}:" + word(2, 5) + "." + word(2, 3), id};
        default:
            return {Entry::String, word(3, 6), id};
        }
    }
};

// A new compiled set, unlisted, with a name in each database.
zelk_pm_set *new_set() {
    zelk_pm_set *set = nullptr;
    EXPECT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    zelk_kw_states_data *states = nullptr;
    zelk_kw_inspect_data *inspect = nullptr;
    EXPECT_EQ(zelk_pm_set_get_states_data(set, &states), 0);
    EXPECT_EQ(zelk_pm_set_get_inspect_data(set, &inspect), 0);
    uint16_t id = 0;
    uint32_t f = 0;
    EXPECT_EQ(zelk_kw_states_data_add_state(states, "open", &id), ZELK_RDB_OK);
    EXPECT_EQ(zelk_kw_inspect_data_add_func(inspect, "f", 2, &f, 0), ZELK_RDB_OK);
    // The names go in before the compile. The caller owns the returned reference and must destroy
    // it.
    EXPECT_EQ(zelk_pm_set_compile(set), 0);
    return set;
}

Bytes flat_of(zelk_pm_set *set) {
    // The length is asked for first, because the flat form is written into a buffer of exactly
    // that size.
    uint32_t len = 0;
    EXPECT_EQ(zelk_pm_set_get_flat_serialized_len(set, &len), 0);
    Bytes b(len);
    EXPECT_EQ(zelk_pm_set_flat_serialize_to_user(set, b.data(), len), 0);
    return b;
}

// The start hint a load gives back: the compile's, or 0 where the stored LSS text cannot say.
bool hint_restored(const zelk_ex_tier2 &orig, const zelk_ex_tier2 &got) {
    if (got.tier1_len == orig.tier1_len)
        return true;
    const std::string lss(orig.lss, orig.lss + (orig.lss ? orig.lss_len : 0));
    // Only a loss to 0 is accepted, and only if the stored LSS holds '^', '$' or '|'. For "^wxyz"
    // the compile knows the hint, but the load cannot derive it from the text; any other wrong
    // value fails, since it would report a wrong start.
    return got.tier1_len == 0 && lss.find_first_of("^$|") != std::string::npos;
}

TEST_F(PmImage, RoundTripOfRandomListsKeepsEveryMatchAndRecord) {
    int compiled = 0, with_rules = 0, rule_hits = 0, state_hits = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ListMaker maker(seed);
        std::vector<Entry> entries = maker.list();
        const uint32_t flags = (seed % 2) ? ZELK_PM_COMP_ACCEL_PM : 0;
        // Every third thin NFA list against a PM set, which the loads find listed; rules join
        // three lists of five, with states where there is a set.
        const bool thin = entries[0].kind != Entry::Word, with_set = thin && seed % 3 == 0;
        // UINT32_MAX means that the list has no such rule. The ids made here are far below it, so
        // the two hit counters stay untouched for those lists.
        uint32_t first_rule = UINT32_MAX, isset = UINT32_MAX;
        if (thin && seed % 5 < 3) {
            // Rule ids go on from the list's own ids, which are its positions, so any id from
            // first_rule on belongs to a rule.
            first_rule = uint32_t(entries.size());
            for (Entry &r : maker.rules(first_rule, with_set))
                entries.push_back(r);
            isset = with_set ? entries.back().id : UINT32_MAX;
        }
        zelk_pm_set *set = with_set ? new_set() : nullptr;
        zelk_pm_h *pm = compile(entries, flags, nullptr, set);
        // The flat form is taken while this function still holds its reference; the set is rebuilt
        // from it after the original matcher is gone.
        const Bytes set_flat = set ? flat_of(set) : Bytes{};
        zelk_pm_set_destroy(set); // the matcher holds its own reference
        // A random list may be refused by the compile. It is skipped here, and the totals at the
        // end keep this from hiding a general failure.
        if (!pm)
            continue;
        ++compiled;
        const std::vector<std::string> texts = {maker.text(4096), maker.text(4096),
                                                maker.text(4096)};
        const Matches want = scan_stream(pm, texts);
        with_rules += first_rule != UINT32_MAX;
        for (const Match &m : want) {
            rule_hits += m.id >= first_rule;
            state_hits += m.id == isset;
        }
        const Bytes image = pm_image(pm);
        ASSERT_FALSE(image.empty());
        const uint32_t count = pm->count;
        // The records, compared after the original is gone.
        zelk_pm_h *copy = zelk_pm_create_handle(count, nullptr, 0, "copy");
        if (pm->pm_set) { // the copies of rules name their states in it
            // The copy takes a reference of its own, so the set outlives the original matcher for
            // as long as the copied rules refer to it.
            ASSERT_EQ(zelk_pm_set_increase_refcount(pm->pm_set), 0);
            copy->pm_set = pm->pm_set;
        }
        ASSERT_EQ(zelk_pm_array_duplicate(copy, pm), 0);
        const zelk_pmglob_uuid uuid = pm->uuid;
        zelk_pm_destroy(pm);
        ASSERT_EQ(listed(uuid), nullptr);
        zelk_pm_set *in = nullptr; // the set copied in through a host's descriptors
        if (!set_flat.empty()) {
            UserDescriptors user = UserDescriptors::from_pm_set(set_flat);
            ASSERT_TRUE(user.ok());
            ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &in), 0);
        }

        zelk_pm_h *got = load(image);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(zelk_pmglob_uuid_cmp(&got->uuid, &uuid), 0);
        EXPECT_EQ(listed(uuid), got);
        EXPECT_EQ(got->pm_set, in);
        // Two references: the one this test holds and the one the loaded matcher took when it
        // found the set by its uuid. Without a set the count is 0.
        EXPECT_EQ(zelk_pm_set_test_refcount(in), in ? 2 : 0);
        EXPECT_EQ(scan_stream(got, texts), want) << "matches differ";
        ASSERT_EQ(got->count, count);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(record_fields(got->elements[i]), record_fields(copy->elements[i]))
                << "record " << i;
            EXPECT_TRUE(hint_restored(copy->elements[i], got->elements[i])) << "record " << i;
        }
        zelk_pm_destroy(copy);

        // A second generation has the size of the first and comes back from later loads:
        // equal bytes from the second generation on (a load gives each engine's build
        // statistics the load's own figures), two loads apart (WM reverses its chains).
        const Bytes second = pm_image(got);
        EXPECT_EQ(second.size(), image.size());
        // Each generation is destroyed before the next load, since a listed matcher would be
        // returned as it is and nothing would be parsed.
        zelk_pm_destroy(got);
        Bytes later = second;
        for (int generation = 3; generation <= 4; ++generation) {
            zelk_pm_h *next = load(later);
            ASSERT_NE(next, nullptr);
            later = pm_image(next);
            zelk_pm_destroy(next);
        }
        ASSERT_EQ(later.size(), second.size());
        // The last 28 bytes, the seven statistics words, are left out; the magic in front of them
        // is still compared.
        EXPECT_TRUE(std::equal(second.begin(), second.end() - 28, later.begin()));

        // Held in a scatter buffer of uneven chunks, the image loads to the same matcher.
        zelk_vbuf *vbuf = zelk_vbuf_create(1u << 30, 0);
        for (size_t at = 0; at < image.size();) {
            // Chunks are 1 to 997 bytes long and vary with position and seed, so fields and engine
            // data fall across chunk borders.
            const size_t n = std::min<size_t>(image.size() - at, 1 + (at * 7 + seed) % 997);
            zelk_vbuf_add_buffer_ex(vbuf, image.data() + at, static_cast<uint32_t>(n), nullptr, 0);
            at += n;
        }
        zelk_pm_h *split = zelk_pm_test_deserialize_vbuf(vbuf, count_cb, "split");
        zelk_vbuf_destroy(vbuf);
        ASSERT_NE(split, nullptr);
        EXPECT_EQ(scan_stream(split, texts), want) << "matches of the split load differ";
        zelk_pm_destroy(split);
        EXPECT_EQ(pm_list_length(), 0);
        if (in) {
            // Back to one reference: the loaded matchers have given theirs up, and only the test's
            // own is left.
            EXPECT_EQ(zelk_pm_set_test_refcount(in), 1);
            zelk_pm_set_destroy(in);
        }
    }
    // Floors for the totals. Without them the test could pass while most lists failed to compile
    // or the rules had stopped matching.
    EXPECT_GE(compiled, 180);
    // The rules took part: they compiled, matched, and kept states across the stream.
    EXPECT_GE(with_rules, 100);
    EXPECT_GT(rule_hits, 300);
    EXPECT_GT(state_hits, 20);
}

// ---- what a loaded record gets back ----

TEST_F(PmImage, ALoadedMixedCaseListConfirmsLiteralsAsTheCompiledOne) {
    // "aa" and "abab" need a second tier only for their case: each occurrence, overlapping
    // ones too, is confirmed byte for byte.
    zelk_pm_h *pm = compile({{Entry::String, "aa", 1},
                             {Entry::String, "abab", 2},
                             {Entry::String, "{caseless}:zz", 3}});
    ASSERT_NE(pm, nullptr);
    // Checks the starting point: if the compile did not mark these strings for literal
    // confirmation, the comparison after the load would show nothing.
    ASSERT_TRUE(pm->elements[0].literal_tier2 && pm->elements[1].literal_tier2);
    const std::vector<std::string> texts = {"aaaAaa ababab", "aaAAa abABab zZ", "aaa"};
    const Matches want = scan_stream(pm, texts);
    // Overlapping hits count separately: in "aaaa" the string "aa" ends at 1, 2 and 3, each with
    // its start one byte before.
    EXPECT_EQ(scan(pm, "aaaa"), (Matches{{1, 1, 0}, {1, 2, 1}, {1, 3, 2}}));
    const Bytes image = pm_image(pm);
    zelk_pm_destroy(pm);
    zelk_pm_h *got = load(image);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->elements[0].literal_tier2);
    EXPECT_TRUE(got->elements[1].literal_tier2);
    // The caseless pattern accepts either case, so it must not be confirmed byte for byte; the
    // flag has to stay off after the load as well.
    EXPECT_FALSE(got->elements[2].literal_tier2);
    EXPECT_EQ(scan_stream(got, texts), want);
    EXPECT_EQ(scan(got, "aaaa"), (Matches{{1, 1, 0}, {1, 2, 1}, {1, 3, 2}}));
    zelk_pm_destroy(got);
}

// The start of a hit fed by a first-tier result comes from the record's start hint.
Matches fed(zelk_pm_h *pm, const std::string &text, uint32_t end) {
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(1);
    // One invented hit: pattern 0 ending at the given offset. The start cannot come from a scan of
    // the first tier, so it shows what the record's hint says.
    r->matches[0] = {0, end};
    Matches got;
    zelk_pm_set_extended_match_cb(pm, record_cb);
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(text.data())};
    uint32_t lens[1] = {static_cast<uint32_t>(text.size())};
    zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &got, kAll, 64, nullptr, 0,
                                    nullptr, r);
    zelk_pm_tier1_result_destroy(r);
    return got;
}

TEST_F(PmImage, StartHintsOfResultFedHitsAreKnownOrUnknownNeverWrong) {
    struct Case {
        Entry entry;
        // With a hint of 4 the hit ending at 9 starts at 9 - 4 + 1 = 6. The alternation has no
        // hint in either matcher and reports -2. For "^wxyz" the compile knows the length but the
        // load does not, so the start turns from 6 into unknown and not into a wrong number.
        int32_t compiled, loaded; // the start each reports for the hit ending at 9
    } cases[] = {
        {{Entry::String, "wxyz", 5}, 6, 6},
        {{Entry::Expression, "(wxyz|qrst)", 5}, -2, -2},
        {{Entry::Expression, "^wxyz", 5}, 6, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry.text);
        zelk_pm_h *pm = compile({c.entry});
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(fed(pm, "......wxyz", 9), (Matches{{5, 9, c.compiled}}));
        const Bytes image = pm_image(pm);
        zelk_pm_destroy(pm);
        zelk_pm_h *got = load(image);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(fed(got, "......wxyz", 9), (Matches{{5, 9, c.loaded}}));
        zelk_pm_destroy(got);
    }
}

// ---- threads ----

int cb_a(zelk_pm_h *, uint32_t, void *d, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *, int *) {
    static_cast<std::atomic<int> *>(d)->fetch_add(1);
    return 0;
}
// Same counting as cb_a in a second function, so that loads can switch between two addresses while
// the total stays comparable.
int cb_b(zelk_pm_h *, uint32_t, void *d, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *, int *) {
    static_cast<std::atomic<int> *>(d)->fetch_add(1);
    return 0;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(PmImage, EightThreadsLoadingOneImageShareOneMatcher) {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}, {Entry::Expression, "x[yz]+w", 8}});
    ASSERT_NE(pm, nullptr);
    const Bytes image = pm_image(pm);
    // With the original gone no matcher has this uuid, so the eight threads start level and race
    // to insert theirs.
    zelk_pm_destroy(pm);
    std::vector<zelk_pm_h *> got(8);
    std::string text;
    {
        AllTopicsPrintable loud;
        OutputCapture out;
        std::vector<std::thread> threads;
        // Each thread writes its own element of a vector sized beforehand, so the results need no
        // lock; they are read after the joins.
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { got[i] = load(image); });
        for (std::thread &t : threads)
            t.join();
        text = out.text();
    }
    for (zelk_pm_h *h : got)
        EXPECT_EQ(h, got[0]);
    ASSERT_NE(got[0], nullptr);
    // Each load holds one reference, the losers of the race included, and each result is destroyed
    // once below.
    EXPECT_EQ(got[0]->refcount, 8);
    EXPECT_EQ(occurrences(text, "Deserialized PM is inserted to the pm_list"), 1u);
    // Every other load either found it listed or lost the race and destroyed its copy.
    const size_t lost = occurrences(text, "zelk_pm_deserialize_once: Destroying PM");
    // A loser prints both messages, that it found the uuid listed and that it destroys its own
    // copy, so the counts must agree. With those that skipped the parsing they make up the 8 - 1 =
    // 7 loads that inserted nothing.
    EXPECT_EQ(occurrences(text, "Deserialized PM is found in pm_list"), lost);
    EXPECT_EQ(occurrences(text, "no need for deserializing") + lost, 7u);
    for (zelk_pm_h *h : got)
        zelk_pm_destroy(h);
    EXPECT_EQ(pm_list_length(), 0);
}

TEST_F(PmImage, LoadsOfARunningMatchersUuidRebindItsCallback) {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}, {Entry::Expression, "x[yz]+w", 8}});
    ASSERT_NE(pm, nullptr);
    const Bytes image = pm_image(pm);
    const std::string text = "abc xyzw abc xzzw";
    std::atomic<int> hits{0};
    zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                    static_cast<uint32_t>(text.size()), nullptr, nullptr, &hits, 0);
    // The count of one scan is taken with the compile's callback, and the counter goes back to 0
    // for the threaded part. The text has four occurrences, but with flags 0 each of the two
    // patterns counts once.
    const int per_scan = hits.exchange(0);
    EXPECT_EQ(per_scan, 2); // the first match of each pattern
    std::atomic<bool> done{false};
    std::thread runner([&] {
        for (int i = 0; i < 2000; ++i)
            zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                            static_cast<uint32_t>(text.size()), nullptr, nullptr, &hits, 0);
        done = true;
    });
    std::vector<std::thread> loaders;
    for (int t = 0; t < 3; ++t)
        loaders.emplace_back([&, t] {
            // The loaders run until the runner is done. This test keeps its own reference, so the
            // matcher stays listed, each load returns the same pointer, and the destroy gives back
            // only the reference that load took.
            while (!done) {
                zelk_pm_h *h = load(image, t % 2 ? cb_a : cb_b);
                EXPECT_EQ(h, pm);
                zelk_pm_destroy(h);
            }
        });
    runner.join();
    for (std::thread &t : loaders)
        t.join();
    // The callbacks that can be bound here add one per match, so a switch in the middle of a scan
    // must neither lose nor repeat a count.
    EXPECT_EQ(hits.load(), 2000 * per_scan); // whichever callback was bound
    EXPECT_EQ(pm->refcount, 1);
    zelk_pm_destroy(pm);
}

// ---- damaged images ----

// A matcher of every landed engine kind: strings confirmed byte for byte, PCRE, REM, DOMAIN
// and keyword second tiers, exported patterns, and a crafted no-LSS list.
Bytes mixed_image() {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 1},
                             {Entry::String, "{caseless}:Hello", 2},
                             {Entry::Expression, "x[yz]+w", 3},
                             {Entry::Expression, "q(rs|tu)v", 4, ZELK_PM_PATT_USE_REM},
                             {Entry::Domain, "{literal}:ex.com", 5},
                             {Entry::Rule,
                              "data:\"xyzw\",lss; extract:offset 0,len 1,var v,relative,divide 64; "
                              "data:\"q\",relative,offset v,depth 9;",
                              6}},
                            ZELK_PM_COMP_ACCEL_PM);
    if (!pm)
        return {};
    Bytes image = pm_image(pm);
    zelk_pm_destroy(pm);
    const PmImageLayout l = pm_image_layout(image);
    if (!l.ok)
        return {};
    // Replaces the zero count with a list of one: record 2, the expression "x[yz]+w". The image
    // then differs from any that was serialised, while the original matcher is already destroyed
    // and unlisted.
    splice(image, l.no_lss, 4, u32_bytes({1, 2}));
    return image;
}

// A damaged image goes through every reader as a fuzz input does: NULL, or a matcher that
// scans, serialises and destroys cleanly. Either way nothing is left behind.
void load_damaged(const Bytes &image) {
    EXPECT_TRUE(pm_image_one_input(image.data(), image.size(), 4096));
    EXPECT_EQ(pm_list_length(), 0);
}

TEST_F(PmImage, EveryPrefixAndSeededMutationLoadsCleanlyOrNotAtAll) {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}}, ZELK_PM_COMP_ACCEL_PM);
    const Bytes golden = pm_image(pm);
    zelk_pm_destroy(pm);
    const Bytes mixed = mixed_image();
    ASSERT_FALSE(mixed.empty());
    ASSERT_NE(load(mixed), nullptr) << "the mixed image itself loads";
    // The pointer was used up inside the assertion, so the matcher is reached through the list,
    // where it is the only one. It must go, or the mutations that keep the uuid would find it and
    // skip the parsing.
    zelk_pm_destroy(*zelk_pm_list_head);
    std::string text;
    std::mt19937 rng(23);
    const char *pieces[] = {"abc", "hello", "xyzw", "qrsv", "qtuv", "ex.com", " ", "."};
    while (text.size() < 4096) // 4 KiB of noise with every pattern in it now and then
        text +=
            rng() % 16 ? std::string(1, static_cast<char>('d' + rng() % 20)) : pieces[rng() % 8];
    for (const Bytes *image : {&golden, &mixed}) {
        // Runs from the empty image to one byte short of the whole, so a cut falls inside each
        // field and on each border.
        for (size_t n = 0; n < image->size(); ++n) {
            SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
            const Bytes cut(image->begin(), image->begin() + n);
            load_damaged(cut);
            // Stops at the first failure; the trace names the prefix that caused it, and thousands
            // of follow-up messages are avoided.
            if (::testing::Test::HasFailure())
                return;
        }
    }
    for (int i = 0; i < 10000; ++i) {
        const uint32_t seed = 1000 + i;
        SCOPED_TRACE("mutation seed " + std::to_string(seed));
        // Each mutation has its own generator, so the seed in the trace is enough to repeat that
        // one image without the ones before it.
        std::mt19937 m(seed);
        Bytes b = mixed;
        // One to four edits: a flipped bit, a random byte, or a whole word set to all ones or to a
        // value below 64. The words aim at counts and lengths, either far too large or small
        // enough to look plausible.
        for (int k = 1 + m() % 4; k > 0; --k) {
            const size_t at = m() % b.size();
            switch (m() % 3) {
            case 0:
                b[at] ^= static_cast<uint8_t>(1u << (m() % 8));
                break;
            case 1:
                b[at] = static_cast<uint8_t>(m());
                break;
            default:
                put_u32(b, at, m() % 2 ? 0xFFFFFFFFu : static_cast<uint32_t>(m() % 64));
                break;
            }
        }
        load_damaged(b);
        if (::testing::Test::HasFailure())
            return;
    }
}

// ---- arguments and allocation failures ----

TEST_F(PmImage, BadArgumentsFailWithTheirMessages) {
    AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_ERR);
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}});
    const Bytes image = pm_image(pm);
    // Both outputs start with values other than zero, so the first two cases can see that a
    // refused call clears them.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 1;
    struct Case {
        const char *what;
        std::function<bool()> call; // true when the call failed as it should
        const char *message;
    } cases[] = {
        {"serialize NULL",
         [&] { return zelk_pm_serialize(nullptr, &out, &size) == -1 && !out && !size; },
         "zelk_pm_serialize: Invalid arguments NULL pm_h"},
        {"serialize_tier1 NULL",
         [&] { return zelk_pm_serialize_tier1(nullptr, &out, &size) == -1 && !out && !size; },
         "zelk_pm_serialize_tier1: Invalid arguments NULL pm_h"},
        {"calculate_size NULL", [] { return zelk_pm_calculate_size(nullptr) == 0; },
         "zelk_pm_calculate_size: Invalid arguments, NULL pm_handle"},
        {"deserialize NULL", [] { return !zelk_pm_deserialize(nullptr, 100, count_cb, "n"); },
         "zelk_pm_deserialize (n): Wrong serialization magic (0)"},
        {"deserialize short magic",
         [&] { return !zelk_pm_deserialize(image.data(), 3, count_cb, "n"); },
         "Wrong serialization magic (0)"},
        {"deserialize foreign magic",
         [&] {
             // The magic is stored little-endian, so byte 1 is the 0x5a of 0x53525a50. With 0x40
             // flipped it becomes 0x1a, and the message shows 53521a50.
             Bytes b = image;
             b[1] ^= 0x40;
             return !load(b);
         },
         "Wrong serialization magic (53521a50)"},
        {"deserialize wrong handle magic",
         [&] {
             Bytes b = image;
             // The matcher is still listed, and its uuid would be found before the handle magic is
             // read. Changing the first uuid byte lets the load get as far as the word at offset
             // 20.
             b[4] ^= 1; // another uuid: the listed matcher is not the answer
             put_u32(b, 20, 1);
             return !load(b);
         },
         "zelk_pm_do_deserialize (loaded): Wrong PM magic (1) at the buffer"},
        {"deserialize_tier1 NULL", [] { return !zelk_pm_deserialize_tier1(nullptr, 8, "n"); },
         "zelk_pm_deserialize_tier1 (n): Wrong serialization magic (0)"},
        {"deserialize_exported_data NULL",
         [] {
             uint32_t left = 4;
             return zelk_pm_deserialize_exported_data(nullptr, nullptr, &left, nullptr, nullptr,
                                                      "n") == -1;
         },
         "Failed to deserialize exported data, incorrect arguments"},
        {"serialize_exported_data short",
         [&] {
             // 100 bytes are less than the 112 the section needs even without a single entry.
             uint8_t buf[100];
             uint8_t *c = buf;
             uint32_t left = sizeof buf;
             return zelk_pm_serialize_exported_data(pm, &c, &left) == -1;
         },
         "Not enough space in buffer for serializing exported patterns"},
        {"get_tier1 of a header cut short",
         [&] { return !zelk_pm_serialized_get_tier1(image.data(), 22, 1, nullptr); },
         "Wrong PM magic (0) at the buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture capture;
        EXPECT_TRUE(c.call());
        EXPECT_TRUE(capture.contains(c.message)) << capture.text();
    }
    // The engine cannot say its size: nothing is written.
    const zelk_tier1_ops saved = zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    // A negative size from the engine must not enter the sum: the calculation gives 0 and the
    // serialisation refuses. The saved row is put back before the matcher is destroyed.
    zelk_tier1_table[ZELK_TIER1_THIN_NFA].get_serialize_size = [](void *) { return -4; };
    {
        OutputCapture capture;
        EXPECT_EQ(zelk_pm_calculate_size(pm), 0u);
        EXPECT_EQ(zelk_pm_serialize(pm, &out, &size), -1);
        EXPECT_TRUE(capture.contains("zelk_pm_serialize: Could not calculate needed size for "
                                     "serialization"));
    }
    zelk_tier1_table[ZELK_TIER1_THIN_NFA] = saved;
    zelk_pm_destroy(pm);
}

TEST_F(PmImage, AllocationFailuresLeaveNothingBehind) {
    zelk_pm_set *set = new_set();
    zelk_pm_h *pm = compile({{Entry::String, "abc", 1},
                             {Entry::String, "{caseless}:Hello", 2},
                             {Entry::Expression, "x[yz]+w", 3},
                             {Entry::Expression, "q(rs|tu)v", 4, ZELK_PM_PATT_USE_REM},
                             {Entry::Domain, "{literal}:ex.com", 5}},
                            ZELK_PM_COMP_ACCEL_PM, nullptr, set);
    ASSERT_NE(pm, nullptr);
    // The flat form is read before this reference is dropped; the matcher keeps the set alive
    // through its own.
    UserDescriptors user = UserDescriptors::from_pm_set(flat_of(set));
    zelk_pm_set_destroy(set);
    Bytes image = pm_image(pm);
    const Bytes tier1 = pm_tier1_image(pm);
    const PmImageLayout l = pm_image_layout(image);
    ASSERT_TRUE(l.ok);
    splice(image, l.no_lss, 4, u32_bytes({1, 2}));
    with_alloc_failures([&] {
        uint8_t *out = nullptr;
        uint32_t size = 0;
        // On success the caller owns the buffer and frees it with the size it was given. On
        // failure both must be null and zero, so there is nothing left to free.
        if (zelk_pm_serialize(pm, &out, &size) == 0)
            PM_KFREE(out, size, "test");
        else
            EXPECT_TRUE(!out && !size);
        if (zelk_pm_serialize_tier1(pm, &out, &size) == 0)
            PM_KFREE(out, size, "test");
    });
    // The original goes away before the loads start, since a listed uuid would end each load
    // before its first allocation worth failing.
    zelk_pm_destroy(pm);
    zelk_pm_set *in = nullptr;
    // The set is copied in outside the failing section, so that the loads can find it by its uuid
    // and fail at their own steps.
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &in), 0);
    with_alloc_failures([&] {
        const int listed0 = pm_list_length();
        if (zelk_pm_h *got = load(image))
            zelk_pm_destroy(got);
        // Whether the load failed or its matcher was destroyed again, the list and the set's
        // references must be as before. A set reference kept by a half-built matcher would show up
        // as 2.
        EXPECT_EQ(pm_list_length(), listed0);
        EXPECT_EQ(zelk_pm_set_test_refcount(in), 1);
        if (zelk_pm_h *t1 = zelk_pm_deserialize_tier1(tier1.data(), tier1.size(), "t1"))
            zelk_pm_destroy(t1);
        zelk_pm_exported_patterns exported{};
        // The list spliced in above lies behind the exported section, so the offset from the
        // earlier layout still holds.
        uint8_t *cursor = const_cast<uint8_t *>(image.data()) + l.exported;
        uint32_t left = static_cast<uint32_t>(image.size() - l.exported);
        if (zelk_pm_deserialize_exported_data(&exported, &cursor, &left, nullptr, nullptr, "x") ==
            0)
            zelk_pm_destroy_exported_patterns(&exported);
    });
    zelk_pm_set_destroy(in);
}

} // namespace

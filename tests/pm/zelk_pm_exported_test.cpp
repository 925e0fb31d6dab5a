// Exported patterns as an acceleration side reads them (from the matcher and from its image),
// the pre-scan blob of a matcher image with its id from the kernel or the PM list, and the
// test of whether a pre-scan result belongs to a matcher and covers the data.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_apps_internal.h"
#include "pm/zelk_pm_exported.h"
#include "pm/zelk_pm_handle.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "support/pm_image.h"
#include "support/pm_started.h"
#include "support/test_host.h"

namespace {

// The compile calls take a match callback, but no test here scans with this one, so it only has to
// exist and return 0.
int no_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *, int *) {
    return 0;
}

struct Entry {
    uint32_t id, flags;
    std::string data;
    // The comparison covers id, flags and text, so a whole part can be checked with one EXPECT_EQ
    // between two vectors of entries.
    bool operator==(const Entry &) const = default;
};

// What the getters and the iterator read of one part, each entry's data pointer checked to
// lie inside its entry.
std::vector<Entry> read_part(const zelk_pm_exported_part *part) {
    // Starting at 0 matters when the getter fails: the loop then reads nothing and the caller gets
    // an empty vector beside the failed expectation.
    uint32_t count = 0;
    EXPECT_EQ(zelk_pm_get_number_of_exported_patterns(part, &count), 0);
    std::vector<Entry> out;
    const uint8_t *entry = zelk_pm_get_exported_pattern_array(part);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0, flags = 0, len = 0;
        const uint8_t *data = nullptr;
        EXPECT_EQ(zelk_pm_extract_exported_pattern_data(entry, &id, &flags, &len, &data), 0);
        // An entry is three 32-bit words (id, flags, length) followed by the text, so the text
        // starts 12 bytes in. The pointer must lie inside the entry itself; a copy elsewhere would
        // fail here.
        EXPECT_EQ(data, entry + 12);
        out.push_back({id, flags, std::string(reinterpret_cast<const char *>(data), len)});
        // The iterator moves the entry pointer through its argument, so the old position is kept
        // to check the step. Entries are packed without padding: "abc" takes 12 + 3 = 15 bytes and
        // the next entry starts at the odd offset 15. After the last entry the pointer stands past
        // the array and is not read again.
        const uint8_t *before = entry;
        EXPECT_EQ(zelk_pm_move_to_next_exported_pattern(&entry), before + 12 + len);
    }
    return out;
}

// Fixture for the export tests. It hands compiled() one function that fills the pattern list and
// one that compiles it, so a test gives only its texts and flags. The caller gets the matcher, or
// null on failure, and destroys it.
class PmExported : public PmStarted {
  protected:
    // The strings compiled with ids 7, 8, ...
    static zelk_pm_h *strings(const std::vector<std::string> &texts, uint32_t flags) {
        return compiled(
            [&](zelk_pm_patterns *l) {
                // User ids start at 7 while internal ids start at 0, so a test that reads exported
                // ids can tell which of the two the entry holds.
                uint32_t id = 7;
                for (const std::string &t : texts)
                    zelk_pm_patterns_add_simple_pattern(l, t.data(), uint32_t(t.size()), id++, 0);
            },
            [flags](zelk_pm_patterns *l, zelk_pm_error *e) {
                // The name "exported" given here is the one the size traces print, so
                // SizeTracesAndTheEntryDump depends on it.
                return zelk_pm_compile(l, no_cb, flags, e, "exported");
            });
    }
};

TEST_F(PmExported, AMatcherWithoutTheFlagExportsNothing) {
    zelk_pm_h *pm = strings({"abc", "defgh"}, 0);
    ASSERT_NE(pm, nullptr);
    zelk_pm_exported_part *parts = zelk_pm_get_exported_patterns(pm);
    ASSERT_NE(parts, nullptr);
    EXPECT_EQ(zelk_pm_get_number_of_active_parts(parts), 0);
    uint32_t index = 99;
    EXPECT_EQ(zelk_pm_get_active_part_by_order(parts, 0, &index), nullptr);
    // The section has a fixed cost even when nothing is exported: nine parts with a 12-byte header
    // each (magic, count, byte size) are 108 bytes, and the closing flags word makes 112.
    EXPECT_EQ(zelk_pm_calculate_exported_data_size(pm), 112u);
    zelk_pm_destroy(pm);
}

TEST_F(PmExported, GettersAndIteratorReadTheMatcherAndItsImage) {
    zelk_pm_h *pm = strings({"abc", "defgh"}, ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(pm, nullptr);
    uint32_t flags = 0;
    ASSERT_EQ(zelk_pm_get_exported_data_compilation_flags(pm, &flags), 0);
    EXPECT_EQ(flags, ZELK_PM_COMP_ACCEL_PM);
    zelk_pm_exported_part *parts = zelk_pm_get_exported_patterns(pm);
    ASSERT_EQ(zelk_pm_get_number_of_active_parts(parts), 1);
    uint32_t index = 99;
    const zelk_pm_exported_part *part0 = zelk_pm_get_active_part_by_order(parts, 0, &index);
    ASSERT_EQ(part0, &parts[0]);
    EXPECT_EQ(index, 0u);
    // The byte size counts the entries with their headers but not the part's own header: (12 + 3)
    // for "abc" plus (12 + 5) for "defgh" is 32. The total below is those 32 bytes on top of the
    // fixed 112.
    EXPECT_EQ(part0->bytes, 32u);
    EXPECT_EQ(zelk_pm_calculate_exported_data_size(pm), 112u + 32);
    // The ids are the strings' ids in the first-tier list: their internal ids.
    const std::vector<Entry> want = {{0, 0, "abc"}, {1, 0, "defgh"}};
    EXPECT_EQ(read_part(part0), want);

    // The same from the image's copy.
    const Bytes image = pm_image(pm);
    const uint8_t *section =
        zelk_pm_serialized_get_exported_data(image.data(), uint32_t(image.size()));
    ASSERT_NE(section, nullptr);
    zelk_pm_exported_patterns copy{};
    // The reader takes a cursor it may advance, hence the cast away from const; the image itself
    // belongs to the vector. The bytes left run to the end of the image and not to the end of the
    // section, so the reader has to find the section's end from its own headers.
    uint8_t *cursor = const_cast<uint8_t *>(section);
    uint32_t left = uint32_t(image.data() + image.size() - section);
    ASSERT_EQ(zelk_pm_deserialize_exported_data(&copy, &cursor, &left, nullptr, nullptr, "acc"), 0);
    EXPECT_EQ(copy.flags, ZELK_PM_COMP_ACCEL_PM);
    EXPECT_EQ(zelk_pm_get_number_of_active_parts(copy.part), 1);
    EXPECT_EQ(read_part(&copy.part[0]), want);
    // The copy is released on its own, apart from the matcher, because it was filled from the
    // image and not from the matcher's parts.
    zelk_pm_destroy_exported_patterns(&copy);
    zelk_pm_destroy(pm);
}

TEST_F(PmExported, ActivePartsByOrder) {
    const Bytes entry = [] {
        // One entry built by hand: id 5, flags 0, length 3 and then the text, 15 bytes in total.
        // That is the byte size the two active parts below declare.
        Bytes b = u32_bytes({5, 0, 3});
        b.insert(b.end(), {'x', 'y', 'z'});
        return b;
    }();
    // Zero initialisation leaves the slots that are not set below inactive. Parts 0 and 4 point at
    // the same bytes, which the vector owns, so no destroy function may be called on this array.
    zelk_pm_exported_part parts[ZELK_PM_MAX_PARTS] = {};
    parts[0] = {1, 15, const_cast<uint8_t *>(entry.data())};
    parts[4] = {1, 15, const_cast<uint8_t *>(entry.data())};
    parts[6] = {2, 0, nullptr}; // a count without entries is not active
    EXPECT_EQ(zelk_pm_get_number_of_active_parts(parts), 2);
    // The order counts active parts and not array slots: order 1 is slot 4, because slots 1 to 3
    // are empty. Order 2 finds nothing, since slot 6 has a count but no entries, and a negative
    // order is refused. In both failing cases the index stays at the 77 it was given.
    struct Case {
        int32_t n;
        const zelk_pm_exported_part *part;
        uint32_t index;
    } cases[] = {{0, &parts[0], 0}, {1, &parts[4], 4}, {2, nullptr, 77}, {-1, nullptr, 77}};
    for (const Case &c : cases) {
        // Set again for each case, so that an index left by an earlier case cannot pass for an
        // untouched one.
        uint32_t index = 77;
        EXPECT_EQ(zelk_pm_get_active_part_by_order(parts, c.n, &index), c.part) << c.n;
        EXPECT_EQ(index, c.index) << c.n;
    }
    EXPECT_EQ(read_part(&parts[4]), (std::vector<Entry>{{5, 0, "xyz"}}));
}

// A rule whose data is in part 4 through the part map puts its LSS in part 4's first tier.
TEST_F(PmExported, ARuleExportsItsLssInItsPart) {
    // The rule names its part as "p4", and this entry ties that name to part 4. The map and the
    // mappings are locals that the compile lambda uses by reference, so they must live until
    // compiled() returns.
    zelk_pm_part_map_entry map[] = {{"p4", 0, 0, 4}};
    zelk_pm_mappings mappings{map, 1, nullptr};
    zelk_pm_h *pm = compiled(
        [](zelk_pm_patterns *l) {
            zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 1, 0);
            // A failed ASSERT leaves only this lambda and not the test; the null check after the
            // compile is what stops the test itself.
            ASSERT_EQ(
                zelk_pm_patterns_add_pattern_kw(l, nullptr, 0, "data:\"wxyz\",part:p4;", 2, 0), 0);
        },
        [&](zelk_pm_patterns *l, zelk_pm_error *e) {
            return zelk_pm_compile_with_mappings(l, &mappings, no_cb, ZELK_PM_COMP_ACCEL_PM, e,
                                                 "rule");
        });
    ASSERT_NE(pm, nullptr);
    zelk_pm_exported_part *parts = zelk_pm_get_exported_patterns(pm);
    // "abc" names no part and lands in part 0, so two parts are active and the rule's part is
    // second in order although its slot is 4.
    EXPECT_EQ(zelk_pm_get_number_of_active_parts(parts), 2);
    uint32_t index = 77;
    const zelk_pm_exported_part *second = zelk_pm_get_active_part_by_order(parts, 1, &index);
    ASSERT_EQ(second, &parts[4]);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(zelk_pm_get_active_part_by_order(parts, 2, &index), nullptr);
    const std::vector<Entry> got = read_part(second);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "wxyz");
    // Internal ids run over the whole matcher and do not restart in a part: the rule was added
    // second, so it has id 1 here, although it is the only entry of part 4 and its user id is 2.
    EXPECT_EQ(got[0].id, 1u);
    zelk_pm_destroy(pm);
}

TEST_F(PmExported, NullArgumentsAreRefused) {
    AllTopicsPrintable all;
    OutputCapture out;
    // A single zeroed part: enough to be a valid pointer, with no entries behind it, so asking for
    // its array gives null. It is not an array of ZELK_PM_MAX_PARTS, so the call with a null index
    // has to refuse before it walks over the parts.
    zelk_pm_exported_part part{};
    uint32_t u = 0;
    const uint8_t *data = nullptr;
    uint8_t entry[12] = {};
    EXPECT_EQ(zelk_pm_get_exported_patterns(nullptr), nullptr);
    EXPECT_EQ(zelk_pm_get_exported_data_compilation_flags(nullptr, &u), -1);
    EXPECT_EQ(zelk_pm_get_number_of_active_parts(nullptr), 0);
    EXPECT_EQ(zelk_pm_get_active_part_by_order(nullptr, 0, &u), nullptr);
    EXPECT_EQ(zelk_pm_get_active_part_by_order(&part, 0, nullptr), nullptr);
    EXPECT_EQ(zelk_pm_get_number_of_exported_patterns(nullptr, &u), -1);
    EXPECT_EQ(zelk_pm_get_number_of_exported_patterns(&part, nullptr), -1);
    EXPECT_EQ(zelk_pm_get_exported_pattern_array(&part), nullptr);
    EXPECT_EQ(zelk_pm_extract_exported_pattern_data(entry, &u, &u, &u, nullptr), -1);
    EXPECT_EQ(zelk_pm_extract_exported_pattern_data(nullptr, &u, &u, &u, &data), -1);
    EXPECT_EQ(zelk_pm_move_to_next_exported_pattern(nullptr), nullptr);
    EXPECT_EQ(zelk_pm_calculate_exported_data_size(nullptr), 0u);
    // One message for each of the seven functions that report here. For the iterator step and the
    // total size only the return value is checked.
    for (const char *text :
         {"zelk_pm_get_exported_patterns: Invalid pm handle argument\n",
          "zelk_pm_get_exported_data_compilation_flags: Invalid arguments\n",
          "zelk_pm_get_number_of_active_parts: Invalid exported patterns argument\n",
          "zelk_pm_get_active_part_by_order: Invalid arguments\n",
          "zelk_pm_get_number_of_exported_patterns: Failed to extract number of exported "
          "patterns. Invalid arguments\n",
          "zelk_pm_get_exported_pattern_array: Failed to extract exported pattern array. Invalid "
          "arguments\n",
          "zelk_pm_extract_exported_pattern_data: Failed to extract data, incorrect arguments\n"})
        EXPECT_TRUE(out.contains(text)) << text;
}

TEST_F(PmExported, SizeTracesAndTheEntryDump) {
    zelk_pm_h *pm = strings({"abc"}, ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(pm, nullptr);
    // The topics are switched on and the capture started after the compile, so the captured text
    // begins with the size calculation.
    AllTopicsPrintable all;
    OutputCapture out;
    // One entry of 15 bytes on top of the fixed 112. The traces show the same sum in steps: part 0
    // is 12 + 15 = 27, an empty part such as part 8 is 12, the nine parts are 27 + 8 * 12 = 123,
    // and the flags word brings 127.
    EXPECT_EQ(zelk_pm_calculate_exported_data_size(pm), 127u);
    char handle[32];
    std::snprintf(handle, sizeof handle, "%p", static_cast<void *>(pm));
    const std::string h = handle;
    for (const std::string &text :
         {"zelk_pm_calculate_single_exported_patterns_size: total calculated size for single "
          "exported patterns pm exported, handle " +
              h + ", part 0, is 27\n",
          "zelk_pm_calculate_single_exported_patterns_size: total calculated size for single "
          "exported patterns pm exported, handle " +
              h + ", part 8, is 12\n",
          "zelk_pm_calculate_exported_patterns_total_size: total calculated size for all "
          "exported patterns pm exported, handle " +
              h + ", is 123\n",
          "zelk_pm_calculate_exported_data_size: total size of exported data for pm exported, "
          "handle " +
              h + ", is 127\n"})
        EXPECT_TRUE(out.contains(text)) << text << out.text();
    // The dump is compared with the full debug output, so the size traces have to go first. The id
    // it prints is the internal 0 and not the user id 7.
    out.clear();
    zelk_pm_dump_exported_pattern_from_buffer(pm->exported.part[0].entries);
    EXPECT_EQ(out.debug(), "zelk_pm_dump_exported_pattern_data: pattern id 0, flags 0x0\n");
    zelk_pm_destroy(pm);
}

// ---- the pre-scan blob of a matcher image ----

class PmPrescan : public PmExported {
  protected:
    void TearDown() override {
        // Test mode and the host table are global, so both go back to their defaults before the
        // base fixture is torn down; otherwise the next test would inherit them.
        zelk_pm_set_test_mode(0);
        zelk_apps_test_reset_host();
        PmExported::TearDown();
    }
    // The blob of a "PZRS" image: its length from the _len call, then written into exactly
    // that many bytes.
    static Bytes blob(const Bytes &image, int *rc = nullptr) {
        uint32_t len = 0;
        // When the length call fails, rc is left as the caller set it. A caller that starts it at
        // 0 and finds -1 therefore knows that the length was given and the write was refused.
        if (zelk_pm_get_prescan_pm_len(image.data(), uint32_t(image.size()), &len) != 0)
            return {};
        Bytes out(len);
        const int r = zelk_pm_get_prescan_pm(image.data(), uint32_t(image.size()), out.data(), len);
        if (rc)
            *rc = r;
        return r == 0 ? out : Bytes{};
    }
    static size_t tier1_at(const Bytes &image) {
        const uint8_t *t1 = zelk_pm_serialized_get_tier1(image.data(), uint32_t(image.size()),
                                                         ZELK_PM_TIER1_THIN_NFA, nullptr);
        // Offset 0 can stand for "not found" because the image header comes first, so a first tier
        // cannot start there.
        return t1 ? size_t(t1 - image.data()) : 0;
    }
};

TEST_F(PmPrescan, TheBlobOfAMatcherImage) {
    // In test mode the blob's id comes from the list of matchers and not from the kernel, so the
    // matcher has to stay listed until the blob has been made.
    zelk_pm_set_test_mode(1);
    // The blob is 20 bytes of header, 3080 bytes of automaton and a closing 4-byte magic: 3104.
    // The caseless pattern sets flag bit 0 and adds a 256-byte block, which gives 3360, while the
    // matcher image keeps its size.
    struct Case {
        std::string text;
        uint32_t image_size, blob_size, flags;
    } cases[] = {{"abc", 3699, 3104, 0}, {"{caseless}:abc", 3699, 3360, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zelk_pm_h *pm = strings({c.text}, ZELK_PM_COMP_ACCEL_PM);
        ASSERT_NE(pm, nullptr);
        const Bytes image = pm_image(pm);
        EXPECT_EQ(image.size(), c.image_size);
        const Bytes b = blob(image);
        ASSERT_EQ(b.size(), c.blob_size);
        const size_t t1 = tier1_at(image);
        ASSERT_NE(t1, 0u);
        const uint32_t bnfa = 3080;
        EXPECT_EQ(get_u32(b, 0), 0x50525343u); // "CSRP"
        EXPECT_EQ(get_u32(b, 4), pm->pm_id);
        EXPECT_EQ(get_u32(b, 8), get_u32(image, t1 + 16)); // min_offset
        EXPECT_EQ(get_u32(b, 12), get_u32(image, t1 + 20));
        // The two offsets copied from the automaton's header bound its body, so their difference
        // is the number of bytes that follow the blob's 20-byte header.
        EXPECT_EQ(get_u32(b, 12) - get_u32(b, 8), bnfa);
        EXPECT_EQ(get_u32(b, 16), c.flags);
        EXPECT_EQ(Bytes(b.begin() + 20, b.begin() + 20 + bnfa),
                  Bytes(image.begin() + t1 + 284, image.begin() + t1 + 284 + bnfa));
        // The block that goes with flag bit 0 lies before the automaton body in the image (28 to
        // 284) but after it in the blob, so the two pieces are checked separately.
        if (c.flags & 1) {
            EXPECT_EQ(Bytes(b.begin() + 20 + bnfa, b.begin() + 20 + bnfa + 256),
                      Bytes(image.begin() + t1 + 28, image.begin() + t1 + 284));
        }
        EXPECT_EQ(get_u32(b, b.size() - 4), 0x50525343u);
        zelk_pm_destroy(pm);
    }
}

TEST_F(PmPrescan, TheDestinationMustBeExactlyTheBlob) {
    zelk_pm_set_test_mode(1);
    zelk_pm_h *pm = strings({"abc"}, 0);
    ASSERT_NE(pm, nullptr);
    const Bytes image = pm_image(pm);
    uint32_t len = 0;
    ASSERT_EQ(zelk_pm_get_prescan_pm_len(image.data(), uint32_t(image.size()), &len), 0);
    OutputCapture quiet;
    for (uint32_t size : {len - 1, len + 1}) {
        // The buffer is larger than either size passed in and filled with a marker, so a write
        // past the stated size lands in owned memory and shows up as a changed byte.
        Bytes dst(len + 8, 0xEE);
        EXPECT_EQ(zelk_pm_get_prescan_pm(image.data(), uint32_t(image.size()), dst.data(), size),
                  -1)
            << size;
        for (size_t i = size; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xEE) << "written past the destination at " << i;
    }
    uint32_t unused = 0;
    // 51 is one byte less than the 52-byte image header.
    EXPECT_EQ(zelk_pm_get_prescan_pm_len(image.data(), 51, &unused), -1);
    EXPECT_EQ(zelk_pm_get_prescan_pm_len(image.data(), uint32_t(image.size()), nullptr), -1);
    zelk_pm_destroy(pm);
}

TEST_F(PmPrescan, TheIdInTestModeComesFromThePmList) {
    zelk_pm_set_test_mode(1);
    zelk_pm_h *pm = strings({"abc"}, 0);
    ASSERT_NE(pm, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(zelk_pm_get_prescan_id(&pm->uuid, &id), 0);
    EXPECT_EQ(id, pm->pm_id);
    const Bytes image = pm_image(pm);
    zelk_pm_destroy(pm); // the image's uuid is on the list no more
    zelk_pmglob_uuid uuid{};
    // The uuid follows the image's 4-byte magic. It is taken from the image because the matcher
    // that held it is gone by now.
    std::memcpy(&uuid, image.data() + 4, sizeof uuid);
    EXPECT_EQ(zelk_pm_get_prescan_id(&uuid, &id), -1);
    // A failed lookup overwrites the id with UINT32_MAX, so the good value from the first call
    // does not survive it.
    EXPECT_EQ(id, UINT32_MAX);
    int rc = 0;
    EXPECT_TRUE(blob(image, &rc).empty());
    EXPECT_EQ(rc, -1);
}

TEST_F(PmPrescan, TheIdFromTheKernelThroughTheHost) {
    zelk_pm_h *pm = strings({"abc"}, 0);
    ASSERT_NE(pm, nullptr);
    const Bytes image = pm_image(pm);
    // The request body is 24 bytes: a zero word, the 16 uuid bytes from offset 4 of the image, and
    // -1 in the place where the answer goes.
    Bytes want_body = u32_bytes({0});
    want_body.insert(want_body.end(), image.begin() + 4, image.begin() + 20);
    const Bytes minus_one = u32_bytes({0xFFFFFFFFu});
    want_body.insert(want_body.end(), minus_one.begin(), minus_one.end());

    struct Case {
        int answer;
        uint32_t id; // in the blob; 0: no blob
    } cases[] = {{0, 5}, {-1, 0}};
    for (const Case &c : cases) {
        TestHost host;
        zelk_apps_host.zelk_apps_ioctl_cb = host.table()->zelk_apps_ioctl_cb;
        zelk_apps_host.zelk_apps_get_handle_cb = host.table()->zelk_apps_get_handle_cb;
        // The kernel writes the id over the -1 (the call's record keeps the body as sent).
        host.ioctl = [&](const HostCall &, zelk_ioctl_request *req) {
            // The id slot is at offset 20, after the first word (4) and the uuid (16). The four
            // bytes are a little-endian 5.
            if (c.answer == 0)
                std::memcpy(static_cast<uint8_t *>(req->data) + 20, "\x05\0\0\0", 4);
            return c.answer;
        };
        const Bytes b = blob(image);
        // The blob helper makes both the length call and the write call, yet the host sees one
        // pair of calls: first slot 1 for the handle, then slot 0, which gets that handle. So one
        // of the two steps works without asking for the id.
        ASSERT_EQ(host.calls.size(), 2u) << c.answer;
        EXPECT_EQ(host.calls[0].slot, 1);
        EXPECT_EQ(host.calls[1].slot, 0);
        EXPECT_EQ(host.calls[1].handle, host.handle);
        for (const HostCall &call : host.calls) {
            EXPECT_EQ(call.req.cmd, uint32_t(ZELK_IOCTL_PM_PRESCAN_ID));
            EXPECT_EQ(call.req.data_len, 24u);
            EXPECT_EQ(call.data, want_body);
        }
        if (c.id) {
            ASSERT_FALSE(b.empty());
            EXPECT_EQ(get_u32(b, 4), c.id);
        } else {
            EXPECT_TRUE(b.empty());
        }
    }
    // Without a host the defaults refuse: no id, no blob.
    zelk_apps_test_reset_host();
    OutputCapture quiet;
    uint32_t id = 0;
    zelk_pmglob_uuid uuid = pm->uuid;
    EXPECT_EQ(zelk_pm_get_prescan_id(&uuid, &id), -1);
    EXPECT_EQ(id, UINT32_MAX);
    zelk_pm_destroy(pm);
}

TEST_F(PmPrescan, AWordMatcherImageHasNoThinNfaToExport) {
    zelk_pm_set_test_mode(1);
    zelk_pm_h *wm =
        compiled([](zelk_pm_patterns *l) { zelk_pm_patterns_add_word(l, "abc", 3, 1, 0); },
                 [](zelk_pm_patterns *l, zelk_pm_error *e) {
                     return zelk_pm_compile_with_wm(l, no_cb, 0, e, "wm");
                 });
    ASSERT_NE(wm, nullptr);
    const Bytes image = pm_image(wm);
    AllTopicsPrintable all;
    OutputCapture out;
    uint32_t len = 0;
    EXPECT_EQ(zelk_pm_get_prescan_pm_len(image.data(), uint32_t(image.size()), &len), -1);
    // The message gives the type found first and the type wanted second: the word matcher's tier
    // is type 0 and the blob needs type 1.
    EXPECT_TRUE(out.contains("zelk_pm_serialized_get_tier1: Incorrect 1st tier type (0 != 1)\n"));
    EXPECT_TRUE(out.contains("zelk_pm_get_prescan_pm_len: No tier1 handle found\n"));
    Bytes dst(64);
    EXPECT_EQ(zelk_pm_get_prescan_pm(image.data(), uint32_t(image.size()), dst.data(), 64), -1);
    zelk_pm_destroy(wm);
}

TEST_F(PmPrescan, FailuresLeaveNothingBehind) {
    zelk_pm_set_test_mode(1);
    zelk_pm_h *pm = strings({"abc", "{caseless}:xyz"}, ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(pm, nullptr);
    const Bytes image = pm_image(pm);
    OutputCapture quiet;
    // The length call may fail when an allocation does. Once it has given a length, the write must
    // succeed, so a failure between the two counts as an error.
    with_alloc_failures([&] {
        uint32_t len = 0;
        if (zelk_pm_get_prescan_pm_len(image.data(), uint32_t(image.size()), &len) != 0)
            return;
        Bytes dst(len);
        EXPECT_EQ(zelk_pm_get_prescan_pm(image.data(), uint32_t(image.size()), dst.data(), len), 0);
    });
    zelk_pm_destroy(pm);
}

// ---- relevance of a pre-scan result ----

TEST_F(PmPrescan, RelevanceOfAResult) {
    zelk_pm_h *pm = strings({"abc"}, 0);
    ASSERT_NE(pm, nullptr);
    // The result covers bytes 10 to 90 of a larger buffer, so the cases just outside the range
    // still point into the array.
    uint8_t buf[100];
    zelk_pm_prescan_result r{};
    r.start = buf + 10;
    r.end = buf + 90;
    r.pm_id = pm->pm_id;
    zelk_pm_prescan_result other = r;
    other.pm_id = pm->pm_id + 1;
    // The end is exclusive: 10 + 80 reaches 90 and passes, 10 + 81 does not. An empty range may
    // stand at the end itself but not one byte after it. In the last case a 32-bit sum would wrap,
    // 20 + 0xFFFFFFF0 giving 4, and would look as if it lay before the end.
    struct Case {
        const char *name;
        const zelk_pm_prescan_result *result;
        const uint8_t *data;
        uint32_t len;
        int want;
    } cases[] = {
        {"no result", nullptr, buf + 10, 80, 0},
        {"other matcher", &other, buf + 10, 80, 0},
        {"data before start", &r, buf + 9, 10, 0},
        {"end past end", &r, buf + 10, 81, 0},
        {"exact bounds", &r, buf + 10, 80, 1},
        {"inside, empty at the end", &r, buf + 90, 0, 1},
        {"starts past end", &r, buf + 91, 0, 0},
        {"length near 2^32", &r, buf + 20, 0xFFFFFFF0u, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zelk_pm_is_prescan_relevant(c.result, pm, c.data, c.len), c.want) << c.name;
    EXPECT_EQ(zelk_pm_is_prescan_relevant(&r, nullptr, buf + 10, 1), 0);
    zelk_pm_destroy(pm);
}

} // namespace

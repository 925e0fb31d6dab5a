// Masks of a matcher's patterns: sizes, set and unset by user id, combination, copies, the
// serialised forms and the mask info table.
#include "pm/zelk_pm_mask.h"

#include <gtest/gtest.h>

#include <vector>

#include "pm/zelk_pm_handle.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "platform/plat_os.h"
#include "zelk_pm.h"
#include "zelk_us_adaptor.h"

namespace {

// Owns the matchers built through matcher() and destroys them in TearDown, after the test body.
// Masks are not tracked, so a test has to destroy its own.
class PmMask : public ::testing::Test {
  protected:
    // The tests look for error text in out_, so errors must be printable before the body runs. The
    // setting lives outside the fixture object, which is why TearDown has to set it again.
    void SetUp() override { plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR); }
    void TearDown() override {
        plat_td_set_all_printable(-1);
        for (zelk_pm_h *pm : pms_)
            zelk_pm_destroy(pm);
    }
    // A matcher whose records carry the given user ids, in internal-id order.
    zelk_pm_h *matcher(const std::vector<uint32_t> &user_ids) {
        zelk_pm_h *pm = zelk_pm_create_handle((uint32_t)user_ids.size(), nullptr, 0, "mask");
        EXPECT_NE(pm, nullptr);
        // The position in user_ids becomes the internal id, and that is the bit number a mask uses
        // for the record.
        for (size_t i = 0; i < user_ids.size(); i++)
            pm->elements[i].user_id = user_ids[i];
        pms_.push_back(pm);
        return pm;
    }
    // User id 100 + i lands on internal id i, so a bit can be worked out from an id: 132 is
    // internal id 32, the lowest bit of the second word.
    static std::vector<uint32_t> ids(uint32_t n) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < n; i++)
            out.push_back(100 + i);
        return out;
    }
    OutputCapture out_;
    std::vector<zelk_pm_h *> pms_;
};

TEST_F(PmMask, SizesAndSetAll) {
    // One bit per pattern in 32-bit words: 33 patterns need a second word, of which only the
    // lowest bit stands for a pattern.
    zelk_pm_mask *m = zelk_pm_mask_create(matcher(ids(33)));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mask_size, 2u);
    EXPECT_EQ(m->bits[0], 0u);
    EXPECT_EQ(zelk_pm_mask_set_all(m), 0);
    EXPECT_EQ(m->bits[1], 0xFFFFFFFFu); // the 31 bits that stand for no pattern too
    EXPECT_EQ(zelk_pm_mask_unset_all(m), 0);
    EXPECT_EQ(m->bits[1], 0u);
    EXPECT_EQ(zelk_pm_mask_set_all(nullptr), -1);
    zelk_pm_mask_destroy(m);

    zelk_pm_mask *unbound = nullptr;
    // Zero patterns count as success here, with a null mask and a printed message. The wrapper
    // below returns only the pointer, so its caller sees just the null.
    EXPECT_EQ(zelk_pm_mask_create_ex(0, &unbound), 0);
    EXPECT_EQ(unbound, nullptr);
    EXPECT_TRUE(out_.contains("Illegal zelk_pm_handle with 0 patterns"));
    EXPECT_EQ(zelk_pm_mask_create(matcher({})), nullptr);
    EXPECT_TRUE(out_.contains("_zelk_pm_mask_create_ex() failed"));
}

TEST_F(PmMask, SetAndUnsetByUserId) {
    // User id 5 sits at internal ids 0 and 2. Setting it marks bit 0 only, and with id 9 at bit 3
    // the word becomes 0x1 + 0x8 = 0x9.
    zelk_pm_h *pm = matcher({5, 7, 5, 9});
    zelk_pm_mask *m = zelk_pm_mask_create(pm);
    EXPECT_EQ(zelk_pm_mask_set(m, 5), 0); // the lower of the two records
    EXPECT_EQ(zelk_pm_mask_set(m, 9), 0);
    EXPECT_EQ(m->bits[0], 0x9u);
    // The query takes an internal id, unlike set and unset, which take user ids.
    EXPECT_TRUE(zelk_pm_mask_allows(m, 3));
    EXPECT_FALSE(zelk_pm_mask_allows(m, 2));
    EXPECT_FALSE(zelk_pm_mask_allows(m, 40)); // beyond the mask
    EXPECT_EQ(zelk_pm_mask_unset(m, 5), 0);
    EXPECT_EQ(m->bits[0], 0x8u);
    EXPECT_EQ(zelk_pm_mask_set(m, 6), -1);
    EXPECT_TRUE(out_.contains("zelk_pm_mask_set: Can't find pattern 6 in pm_h"));
    EXPECT_EQ(zelk_pm_mask_set(nullptr, 5), -1);
    zelk_pm_mask_destroy(m);
}

TEST_F(PmMask, AndAndDup) {
    zelk_pm_h *a = matcher(ids(40)), *b = matcher(ids(40));
    zelk_pm_mask *x = zelk_pm_mask_create(a), *y = zelk_pm_mask_create(a),
                 *z = zelk_pm_mask_create(b);
    zelk_pm_mask_set_all(x);
    // 101 is internal id 1, giving 0x2 in word 0. 139 is internal id 39, which is bit 7 of word 1,
    // giving 0x80. As x has every bit set, the combination leaves exactly these two.
    zelk_pm_mask_set(y, 101);
    zelk_pm_mask_set(y, 139);
    EXPECT_EQ(zelk_pm_mask_and(x, y), 0);
    EXPECT_EQ(x->bits[0], 0x2u);
    EXPECT_EQ(x->bits[1], 0x80u);
    // The matchers a and b have equal sizes and ids, so the refusal rests on the masks belonging
    // to different matcher objects.
    zelk_pm_mask_set_all(z);
    EXPECT_EQ(zelk_pm_mask_and(x, z), -1); // two matchers: dst unchanged
    EXPECT_EQ(x->bits[0], 0x2u);
    EXPECT_TRUE(out_.contains("Incompatible masks: dst->pm_h="));
    EXPECT_EQ(zelk_pm_mask_and(x, nullptr), -1);
    zelk_pm_mask *copy = zelk_pm_mask_dup(x);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pm_h, a);
    EXPECT_EQ(copy->bits[1], 0x80u);
    // A mask made from a size alone has no matcher, and dup refuses to copy it.
    zelk_pm_mask *unbound = nullptr;
    zelk_pm_mask_create_ex(8, &unbound);
    EXPECT_EQ(zelk_pm_mask_dup(unbound), nullptr);
    for (zelk_pm_mask *m : {x, y, z, copy, unbound})
        zelk_pm_mask_destroy(m);
}

TEST_F(PmMask, SerialisedForms) {
    zelk_pm_h *pm = matcher(ids(33));
    zelk_pm_mask *m = zelk_pm_mask_create(pm);
    zelk_pm_mask_set(m, 132);
    void *bytes = nullptr;
    int len = 0;
    ASSERT_EQ(zelk_pm_mask_serialize(m, &bytes, &len), 0);
    EXPECT_EQ(len, 8);
    zelk_pm_mask *back = zelk_pm_mask_deserialize(bytes, 8, pm);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->bits[1], 0x1u);
    // The length has to match the matcher exactly: 33 patterns take two words of 4 bytes, so 4
    // bytes are refused.
    EXPECT_EQ(zelk_pm_mask_deserialize(bytes, 4, pm), nullptr);
    EXPECT_TRUE(out_.contains("Incompatible sizes: mask 8 vs serialized buffer 4"));
    // The serialised buffer belongs to the caller, who frees it with the length that serialize
    // reported.
    zelk_pmglob_memory_kfree_ex_(bytes, 8, "test", __FILE__, __LINE__);
    zelk_pm_mask_destroy(back);
    zelk_pm_mask_destroy(m);
}

TEST_F(PmMask, MaskInfo) {
    zelk_pm_h *pm = matcher({7, 9, 11});
    uint32_t words[3] = {};
    EXPECT_EQ(zelk_pm_mask_info_serialize(pm, words, 8), -1);
    EXPECT_TRUE(out_.contains("_buf_len 8, needed len 12"));
    // The table is one 32-bit user id per record in internal-id order, so three records need 12
    // bytes and words[2] holds the id of record 2.
    ASSERT_EQ(zelk_pm_mask_info_serialize(pm, words, 12), 0);
    EXPECT_EQ(words[2], 11u);
    zelk_pm_mask_info *info = nullptr;
    ASSERT_EQ(zelk_pm_mask_info_deserialize(words, 12, &info), 0);
    ASSERT_NE(info, nullptr);
    // A mask made from the table has no matcher to search, so setting by user id needs the table
    // passed in again. Ids 11 and 7 map to bits 2 and 0, giving 0x4 + 0x1 = 0x5.
    zelk_pm_mask *m = zelk_pm_create_mask_with_info(info);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pm_h, nullptr);
    EXPECT_EQ(zelk_pm_mask_set_with_info(m, 11, info), 0);
    EXPECT_EQ(zelk_pm_mask_set_with_info(m, 7, info), 0);
    EXPECT_EQ(m->bits[0], 0x5u);
    EXPECT_EQ(zelk_pm_mask_set_with_info(m, 8, info), -1);
    EXPECT_TRUE(out_.contains("zelk_hash_find_hashent() failed, pattern_id 8"));
    zelk_pm_mask_destroy(m);
    zelk_pm_mask_info_destroy(info);

    const uint32_t dup[3] = {7, 9, 7};
    // info still holds the pointer destroyed above, so the null check after this call shows that a
    // failed read clears the output.
    EXPECT_EQ(zelk_pm_mask_info_deserialize(dup, 12, &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(out_.contains("internal id 2, user id 7, already in hash with internal id 0"));
    EXPECT_EQ(zelk_pm_mask_info_deserialize(dup, 0, &info), 0);
    EXPECT_EQ(info, nullptr);
    // Six bytes are not a whole number of 32-bit ids, whereas the empty table above is accepted
    // and yields a null result.
    EXPECT_EQ(zelk_pm_mask_info_deserialize(dup, 6, &info), -1);
    EXPECT_TRUE(out_.contains("invalid _buf_len 6"));
}

TEST_F(PmMask, AllocationFailuresLeaveNothing) {
    // Built before the failing runs begin, so only the mask and table calls inside the lambda meet
    // failed allocations.
    zelk_pm_h *pm = matcher({7, 9, 11});
    FailmemOff off;
    with_alloc_failures([&] {
        zelk_pm_mask *m = zelk_pm_mask_create(pm);
        // m may be null here, and both pointers may be null at the destroy calls below, so dup and
        // destroy have to accept null.
        zelk_pm_mask *copy = zelk_pm_mask_dup(m);
        void *bytes = nullptr;
        int len = 0;
        // Bytes and table are released only after their call reported success, since only then
        // does the caller own something.
        if (m && zelk_pm_mask_serialize(m, &bytes, &len) == 0)
            zelk_pmglob_memory_kfree_ex_(bytes, (size_t)len, "test", __FILE__, __LINE__);
        const uint32_t words[3] = {7, 9, 11};
        zelk_pm_mask_info *info = nullptr;
        if (zelk_pm_mask_info_deserialize(words, 12, &info) == 0)
            zelk_pm_mask_info_destroy(info);
        zelk_pm_mask_destroy(copy);
        zelk_pm_mask_destroy(m);
    });
}

} // namespace

// Engine tables: start-up order and unwinding, registration, the dispatchers, the image
// reader and the execution context.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"
#include "pm/zelk_pm_engines.h"
#include "zelk_wm.h"
#include "support/debug_topics.h"
#include "support/fake_clock.h"
#include "support/fake_engines.h"
#include "support/output_capture.h"
#include "zelk_htab.h"

namespace {

using Log = std::vector<std::string>;

// Runs both tiers over the fake engines. Start-up writes its own lines into the shared log, so
// SetUp clears it last and a test sees only the calls it causes itself.
class Engines : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(zelk_pm_tier1_init(), 0);
        ASSERT_EQ(zelk_pm_tier2_init(), 0);
        FakeEngines::log().clear();
    }
    void TearDown() override {
        // Teardown mirrors start-up, second tier before first. The timing tunable is a global that
        // outlives the fixture, so it goes back to 0 here, or a test that switched it on would
        // change the next one.
        zelk_pm_tier2_fini();
        zelk_pm_tier1_fini();
        zelk_pm_stats_take_exec_time = 0;
    }
    FakeEngines fakes; // constructed before SetUp runs the tier inits
};

// An image as one flat buffer and as a scatter buffer of two chunks split at `split`.
struct Image {
    std::vector<uint8_t> bytes;
    // Length of the first chunk. It must not exceed the size of bytes, because each_form hands it
    // to the scatter buffer unchecked as the length to take.
    uint32_t split;
};

// Runs read over the image flat and then through a two-chunk scatter buffer.
template <class Read>
void each_form(const Image &img, Read read) {
    {
        // The reader takes a pointer to non-const bytes while the image is const, so the flat form
        // works on a copy. A null scatter buffer and a null position select flat reading.
        std::vector<uint8_t> flat = img.bytes;
        uint8_t *cursor = flat.data();
        uint32_t left = static_cast<uint32_t>(flat.size());
        SCOPED_TRACE("flat");
        read(&cursor, &left, nullptr, nullptr);
    }
    zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
    ASSERT_NE(vbuf, nullptr);
    uint32_t n = static_cast<uint32_t>(img.bytes.size());
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, img.bytes.data(), img.split, nullptr, 0), 0);
    // With the split at the very end there is no second chunk to add. A 5-byte image split at 2
    // gives chunks of 2 and 3 bytes.
    if (n > img.split) {
        ASSERT_EQ(
            zelk_vbuf_add_buffer_ex(vbuf, img.bytes.data() + img.split, n - img.split, nullptr, 0),
            0);
    }
    // In the scatter form the place is kept in pos, so the cursor starts null. The remaining
    // length still counts the whole image across both chunks, not only the current one.
    zelk_vbuf_iter pos{};
    uint8_t *cursor = nullptr;
    uint32_t left = n;
    {
        SCOPED_TRACE("two chunks");
        read(&cursor, &left, vbuf, &pos);
    }
    zelk_vbuf_destroy(vbuf);
}

// A type word (little-endian) followed by one byte the fake engine may read.
Image type_image(uint32_t type, uint32_t bytes = 4) {
    std::vector<uint8_t> b = {uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16),
                              uint8_t(type >> 24), 0x5a};
    // The default of 4 stands for a complete type word and yields 5 bytes with the payload.
    // Another value is taken as the literal image size, so type_image(1, 3) keeps only 1, 0, 0 and
    // the word cannot be read in full.
    b.resize(bytes == 4 ? 5 : bytes);
    // The split always falls at 2, in the middle of the four-byte type word, so the two-chunk form
    // makes the reader join the word across a chunk border.
    return {b, bytes == 4 ? 2u : 2u};
}

// Shows that the type word alone picks the row: exactly one fake row is entered for a known type
// and none for an unknown or truncated one. The 3-byte image holds a 1 in its first byte, yet the
// expected message names type 2, so the half-read word must not leak into the message.
TEST_F(Engines, FirstTierImageTypePicksTheRow) {
    struct Case {
        const char *name;
        Image img;
        int rc, row; // row whose slot 6 runs, -1 none
        const char *message;
    } cases[] = {
        {"WM", type_image(0), 0, 0, nullptr},
        {"thin NFA", type_image(1), 0, 1, nullptr},
        {"no engine", type_image(2), -1, -1, "zelk_tier1_deserialize: Invalid first tier type 2\n"},
        {"all ones", type_image(0xFFFFFFFF), -1, -1,
         "zelk_tier1_deserialize: Invalid first tier type -1\n"},
        {"3 bytes", type_image(1, 3), -1, -1,
         "zelk_tier1_deserialize: Invalid first tier type 2\n"},
    };
    AllTopicsPrintable loud;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        each_form(c.img,
                  [&](uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf, zelk_vbuf_iter *pos) {
                      // The fakes live for the whole test, so the counts of the flat form and of
                      // earlier cases would otherwise add up.
                      fake_tier1(0).calls[6] = fake_tier1(1).calls[6] = 0;
                      OutputCapture out;
                      zelk_tier1_s part{ZELK_TIER1_NONE, nullptr};
                      EXPECT_EQ(zelk_tier1_deserialize(&part, cursor, left, vbuf, pos), c.rc);
                      // All rows are checked, not just the expected one, so that a call landing in
                      // the wrong engine is seen. With row -1 the comparison demands 0 everywhere.
                      for (int row = 0; row < ZELK_TIER1_ROWS; ++row)
                          EXPECT_EQ(fake_tier1(row).calls[6], row == c.row ? 1 : 0) << row;
                      if (c.message) {
                          EXPECT_TRUE(out.contains(c.message)) << out.text();
                      }
                      if (c.rc == 0) {
                          EXPECT_EQ(part.type, uint32_t(c.row));
                          // Five bytes less the four of the type word. The fake first-tier engine
                          // leaves its payload byte unread.
                          EXPECT_EQ(*left, 1u);
                          zelk_tier1_table[part.type].destroy(part.handle);
                      }
                  });
    }
}

// The same check for the second tier, with four valid types. Here the fake engine also consumes
// its payload byte, which shows that the engine continues from exactly where the type word ended.
TEST_F(Engines, SecondTierImageTypePicksTheRow) {
    struct Case {
        Image img;
        int rc, row;
    } cases[] = {
        {type_image(0), 0, 0},      {type_image(1), 0, 1},   {type_image(2), 0, 2},
        {type_image(3), 0, 3},      {type_image(4), -1, -1}, {type_image(0xFFFFFFFF), -1, -1},
        {type_image(0, 3), -1, -1}, // unreadable: never row 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " size " << c.img.bytes.size());
        each_form(c.img, [&](uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                             zelk_vbuf_iter *pos) {
            for (int row = 0; row < ZELK_TIER2_ROWS; ++row)
                fake_tier2(row).calls[9] = 0;
            // Refused cases have row -1, which cannot index the fakes, so row 0 is primed for
            // them. That also makes a wrong fall-through into row 0 visible in its count.
            fake_tier2(c.row < 0 ? 0 : c.row).image_byte = 1; // the engine reads its byte
            zelk_tier2_s t2{ZELK_TIER2_NONE, nullptr};
            EXPECT_EQ(zelk_tier2_deserialize(nullptr, &t2, cursor, left, vbuf, pos, nullptr), c.rc);
            for (int row = 0; row < ZELK_TIER2_ROWS; ++row)
                EXPECT_EQ(fake_tier2(row).calls[9], row == c.row ? 1 : 0) << row;
            if (c.rc == 0) {
                EXPECT_EQ(t2.type, uint32_t(c.row));
                // Four bytes of type and one read by the engine use up all five.
                EXPECT_EQ(*left, 0u);
                zelk_tier2_table[t2.type].destroy(t2.handle, nullptr);
            } else {
                // After a refusal the record still says that it has no engine, so a later dispatch
                // through it is refused as well.
                EXPECT_EQ(t2.type, uint32_t(ZELK_TIER2_NONE));
            }
            fake_tier2(c.row < 0 ? 0 : c.row).image_byte = 0;
        });
    }
}

// Pattern type 0 is the one type here whose engine depends on the flags: REM with the flag, PCRE
// without. Types 2 and 9 have no second-tier engine and leave the record at NONE.
TEST_F(Engines, SetTypeChoosesTheEngineOfAPatternType) {
    struct Case {
        uint32_t type, flags;
        int rc;
        uint32_t tier2;
    } cases[] = {
        {0, 0, 0, ZELK_TIER2_PCRE},  {0, ZELK_PM_PATT_USE_REM, 0, ZELK_TIER2_REM},
        {1, 0, 0, ZELK_TIER2_KW},    {3, 0, 0, ZELK_TIER2_DOMAIN},
        {2, 0, -1, ZELK_TIER2_NONE}, // a word
        {9, 0, -1, ZELK_TIER2_NONE},
    };
    AllTopicsPrintable loud;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        OutputCapture out;
        zelk_tier2_s t2{ZELK_TIER2_NONE, nullptr};
        EXPECT_EQ(zelk_tier2_set_type(&t2, c.type, c.flags), c.rc);
        EXPECT_EQ(t2.type, c.tier2);
        // Comparing the two truth values checks both directions: the message must appear on a
        // refusal and must be absent on success.
        EXPECT_EQ(out.contains("zelk_tier2_set_type: Unknown pattern type\n"), c.rc != 0);
    }
}

// A record of type NONE has no row. The null buffers and contexts are part of the check, since
// each dispatcher has to refuse on the type before it uses its other arguments.
TEST_F(Engines, DispatchersOutsideTheTableCallNothing) {
    zelk_tier1_s part{ZELK_TIER1_NONE, nullptr};
    EXPECT_EQ(zelk_tier1_exec(&part, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), -1);
    zelk_tier2_s none{ZELK_TIER2_NONE, nullptr};
    EXPECT_EQ(zelk_tier2_exec(&none, nullptr, nullptr, 1, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(zelk_tier2_compile(nullptr, &none, nullptr, 0, 0, nullptr, nullptr, nullptr, 0,
                                 nullptr, nullptr, 0, 0, nullptr),
              -1);
    EXPECT_EQ(zelk_tier2_get_common_stats(&none), nullptr);
    // Return values alone would not show a stray call, so every counted slot of every second-tier
    // row must still be at zero.
    for (int row = 0; row < ZELK_TIER2_ROWS; ++row)
        for (int slot = 0; slot < 17; ++slot)
            EXPECT_EQ(fake_tier2(row).calls[slot], 0) << row << " " << slot;
    EXPECT_STREQ(zelk_tier1_type_name(ZELK_TIER1_NONE), "INVALID");
    EXPECT_STREQ(zelk_tier1_type_name(ZELK_TIER1_THIN_NFA), "Thin NFA");
}

TEST_F(Engines, CompileRequestCarriesTheWordsBothWays) {
    // The compile hook is a plain function pointer, so its lambda cannot capture. A static copy
    // carries the request out to the assertions.
    static zelk_tier2_compile_params seen;
    zelk_tier2_ops ops = fake_tier2_ops(ZELK_TIER2_KW);
    // Starts from a complete fake record and swaps only the compile slot, since registration
    // refuses a record with a required slot empty.
    ops.compile = [](zelk_tier2_compile_params *p) -> void * {
        seen = *p;
        p->lss = const_cast<char *>("named");
        p->lss_len = 5;
        p->lss_part = 3;
        return fake_handle(2, ZELK_TIER2_KW);
    };
    ASSERT_EQ(zelk_tier2_register(ZELK_TIER2_KW, &ops), 0);
    // Only the addresses of these two matter. They are compared for identity and not read as a
    // hash or as parameters.
    int dict = 0, params = 0;
    zelk_pm_error err{};
    char *lss = nullptr;
    // The two start values tell the directions apart. The length 7 must reach the engine, while
    // the 99 must not: the engine sees 0 there, and its own 3 overwrites the 99 on the way out.
    uint32_t lss_len = 7, lss_part = 99;
    zelk_tier2_s t2{ZELK_TIER2_KW, nullptr};
    ASSERT_EQ(zelk_tier2_compile(nullptr, &t2, nullptr, 0x11, 0x22, &lss, &lss_len, &lss_part, 1,
                                 reinterpret_cast<zelk_hash *>(&dict), &params, 0x33, 44, &err),
              0);
    EXPECT_EQ(seen.comp_flags, 0x11u);
    EXPECT_EQ(seen.patt_flags, 0x22u);
    EXPECT_EQ(seen.has_user_lss, 1u);
    EXPECT_EQ(seen.part_dict, reinterpret_cast<zelk_hash *>(&dict));
    EXPECT_EQ(seen.global_params, &params);
    EXPECT_EQ(seen.patt_extra, 0x33u);
    EXPECT_EQ(seen.user_id, 44u);
    EXPECT_EQ(seen.lss, nullptr);
    EXPECT_EQ(seen.lss_len, 7u); // in: the user's LSS length
    EXPECT_EQ(seen.lss_part, 0u);
    EXPECT_EQ(seen.err, &err);
    EXPECT_STREQ(lss, "named");
    EXPECT_EQ(lss_len, 5u);
    EXPECT_EQ(lss_part, 3u);
    zelk_tier2_table[ZELK_TIER2_KW].destroy(t2.handle, nullptr);
}

TEST_F(Engines, ExecTimingFollowsTheTunable) {
    FakeClock clock;
    // A fresh pair of handles is made for each round, so the round with timing off starts without
    // statistics and can prove that none get created.
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        zelk_pm_stats_take_exec_time = on;
        FakeHandle *h1 = fake_handle(1, ZELK_TIER1_THIN_NFA);
        FakeHandle *h2 = fake_handle(2, ZELK_TIER2_REM);
        ASSERT_TRUE(h1 && h2);
        fake_tier1(ZELK_TIER1_THIN_NFA).on_exec = [&](zelk_pm_exec_opq *) { clock.advance(0, 50); };
        // The engine takes 80 units on the fake clock, 30 of them reported as callback time. The
        // statistics split them, so the expected engine time is 80 - 30 = 50.
        fake_tier2(ZELK_TIER2_REM).on_exec = [&](zelk_pm_exec_opq *ctx) {
            clock.advance(0, 80);
            ctx->cb_time = 30; // the caller's callbacks took 30 of them
        };
        zelk_pm_exec_opq ctx{};
        zelk_tier1_s part{ZELK_TIER1_THIN_NFA, h1};
        zelk_tier2_s t2{ZELK_TIER2_REM, h2};
        // Taken before the runs. With the tunable off the count must not move, which shows that
        // timing costs no clock read at all when disabled.
        int reads = clock.reads();
        EXPECT_EQ(zelk_tier1_exec(&part, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &ctx), 0);
        EXPECT_EQ(zelk_tier2_exec(&t2, nullptr, nullptr, 1, nullptr, 0, nullptr, 0, &ctx), 0);
        if (on) {
            const uint32_t *c1 = h1->stats.exec[0].counters, *c2 = h2->stats.exec[0].counters;
            EXPECT_EQ(c1[ZELK_PM_STATS_EXEC_ENGINE_TIME], 50u);
            EXPECT_EQ(c1[ZELK_PM_STATS_EXEC_CALLBACK_TIME], 0u);
            EXPECT_EQ(c2[ZELK_PM_STATS_EXEC_ENGINE_TIME], 50u);
            EXPECT_EQ(c2[ZELK_PM_STATS_EXEC_CALLBACK_TIME], 30u);
        } else {
            EXPECT_EQ(clock.reads(), reads);
            EXPECT_EQ(h1->stats.exec, nullptr);
        }
        zelk_tier1_table[ZELK_TIER1_THIN_NFA].destroy(h1);
        zelk_tier2_table[ZELK_TIER2_REM].destroy(h2, nullptr);
    }
}

// ---- start-up ----

TEST(EngineStartup, FailingInitUnwindsTheFinishedRows) {
    struct Case {
        const char *name;
        int tier, row, result;
        int rc;
        Log log;
    } cases[] = {
        {"DOMAIN fails",
         2,
         ZELK_TIER2_DOMAIN,
         -5,
         -1,
         {"init REM", "init PCRE", "init KW", "init DOMAIN", "fini KW", "fini PCRE", "fini REM"}},
        {"REM fails", 2, ZELK_TIER2_REM, -1, -1, {"init REM"}},
        {"thin NFA fails", 1, ZELK_TIER1_THIN_NFA, -7, -7, {"init WM", "init Thin NFA", "fini WM"}},
        {"WM fails", 1, ZELK_TIER1_WM, -3, -3, {"init WM"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so neither the log nor a planted init result of the previous
        // case is still there.
        FakeEngines fakes;
        (c.tier == 1 ? fake_tier1(c.row) : fake_tier2(c.row)).init_result = c.result;
        EXPECT_EQ(c.tier == 1 ? zelk_pm_tier1_init() : zelk_pm_tier2_init(), c.rc);
        // The whole log is compared, so an extra call or a swapped order fails as well as a
        // missing one.
        EXPECT_EQ(FakeEngines::log(), c.log);
    }
    FakeEngines fakes;
    ASSERT_EQ(zelk_pm_tier2_init(), 0);
    // Drops the start-up lines, so that only the shutdown order is compared: the reverse of REM,
    // PCRE, KW, DOMAIN.
    FakeEngines::log().clear();
    zelk_pm_tier2_fini();
    EXPECT_EQ(FakeEngines::log(), (Log{"fini DOMAIN", "fini KW", "fini PCRE", "fini REM"}));
}

TEST(EngineStartup, RegistrationRefusesAnEmptySlot) {
    AllTopicsPrintable loud;
    // Registration writes into a global table. The copy serves twice: to prove that a refusal
    // changes nothing, and to put the row back at the end.
    zelk_tier2_ops saved = zelk_tier2_table[ZELK_TIER2_REM];
    zelk_tier2_ops ops = fake_tier2_ops(ZELK_TIER2_REM);
    ops.exec = nullptr; // slot 3
    {
        OutputCapture out;
        EXPECT_EQ(zelk_tier2_register(ZELK_TIER2_REM, &ops), -1);
        EXPECT_TRUE(out.contains("zelk_tier2_register: engine REM leaves slot 3 empty\n"))
            << out.text();
        // A refused record must not be written even in part, so the row is compared byte by byte
        // with the copy.
        EXPECT_EQ(std::memcmp(&zelk_tier2_table[ZELK_TIER2_REM], &saved, sizeof saved), 0);
    }
    ops = fake_tier2_ops(ZELK_TIER2_REM);
    ops.decompile = nullptr;
    ops.decompile_size = nullptr;
    EXPECT_EQ(zelk_tier2_register(ZELK_TIER2_REM, &ops), 0);

    zelk_tier1_ops t1 = fake_tier1_ops(ZELK_TIER1_WM);
    t1.dump = nullptr; // slot 11
    {
        OutputCapture out;
        EXPECT_EQ(zelk_tier1_register(ZELK_TIER1_WM, &t1), -1);
        EXPECT_TRUE(out.contains("engine WM leaves slot 11 empty")) << out.text();
    }
    t1 = fake_tier1_ops(ZELK_TIER1_WM);
    // A record without a name is refused too, although its function slots are full.
    t1.name = nullptr;
    EXPECT_EQ(zelk_tier1_register(ZELK_TIER1_WM, &t1), -1);

    // An engine whose init registers such a record fails start-up, which unwinds.
    FakeEngines fakes;
    // Replaces the start and stop functions of one row. The refusal of the incomplete record
    // becomes the result of its init, and start-up treats it like any other failing row.
    zelk_pm_engines_test_set_pair(2, ZELK_TIER2_PCRE,
                                  {[] {
                                       zelk_tier2_ops bad = fake_tier2_ops(ZELK_TIER2_PCRE);
                                       bad.is_start_anchored = nullptr; // slot 4
                                       return zelk_tier2_register(ZELK_TIER2_PCRE, &bad);
                                   },
                                   [] {}});
    OutputCapture out;
    EXPECT_EQ(zelk_pm_tier2_init(), -1);
    EXPECT_TRUE(out.contains("engine PCRE leaves slot 4 empty")) << out.text();
    // The replaced PCRE functions write no log lines, so only REM shows up: started first, then
    // closed by the unwinding.
    EXPECT_EQ(FakeEngines::log(), (Log{"init REM", "fini REM"}));
    zelk_tier2_table[ZELK_TIER2_REM] = saved;
}

// The build's own rows.
class BuildRows : public ::testing::Test {
  protected:
    void SetUp() override {
        // the REM row creates its states table in the hash-table registry
        ASSERT_EQ(zelk_htab_ini(), 0);
        ASSERT_EQ(zelk_pm_tier1_init(), 0);
        ASSERT_EQ(zelk_pm_tier2_init(), 0);
    }
    void TearDown() override {
        // Reverse of SetUp. The hash-table registry goes last because the REM row keeps its states
        // table there.
        zelk_pm_tier2_fini();
        zelk_pm_tier1_fini();
        zelk_htab_fini();
    }
};

TEST_F(BuildRows, RowsCarryTheEngineNamesAndCaps) {
    const char *names[] = {"REM", "PCRE", "KW", "DOMAIN"};
    // Given as plain numbers, so a change to a flag's value is noticed too. The 1 of the KW row is
    // the flat-buffer flag, as the keyword test further down confirms.
    const uint32_t caps[] = {4, 3, 1, 0};
    for (int row = 0; row < ZELK_TIER2_ROWS; ++row) {
        EXPECT_STREQ(zelk_tier2_table[row].name, names[row]);
        EXPECT_EQ(zelk_tier2_table[row].caps, caps[row]);
    }
    EXPECT_STREQ(zelk_tier1_table[ZELK_TIER1_WM].name, "WM");
    EXPECT_STREQ(zelk_tier1_table[ZELK_TIER1_THIN_NFA].name, "Thin NFA");
}

TEST_F(BuildRows, DecompileOfAnEngineWithoutItIsRefused) {
    struct Case {
        uint32_t type;
        const char *name;
    } cases[] = {{ZELK_TIER2_REM, "REM"},
                 {ZELK_TIER2_PCRE, "PCRE"},
                 {ZELK_TIER2_DOMAIN, "DOMAIN"},
                 {ZELK_TIER2_NONE, "Unknown"}};
    AllTopicsPrintable loud;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_tier2_s t2{c.type, nullptr};
        char buf[8];
        int size = 0;
        std::string line = std::string("Unsupported operation for tier2 of type ") + c.name + "\n";
        OutputCapture out;
        EXPECT_EQ(zelk_tier2_decompile(&t2, 0, buf, sizeof buf, nullptr, 0), -1);
        EXPECT_TRUE(out.contains("zelk_tier2_decompile: " + line)) << out.text();
        EXPECT_EQ(zelk_tier2_decompile_size(&t2, &size, nullptr, 0), -1);
        EXPECT_TRUE(out.contains("zelk_tier2_decompile_size: " + line)) << out.text();
    }
}

// Slots 4, 5, 10 and 14 of the keyword row are the shared stubs and the manager's dump.
TEST_F(BuildRows, KeywordRowIsTheKeywordManager) {
    const zelk_tier2_ops &kw = zelk_tier2_table[ZELK_TIER2_KW];
    EXPECT_STREQ(kw.name, "KW");
    EXPECT_EQ(kw.caps, static_cast<uint32_t>(ZELK_TIER2_CAP_FLAT_BUFFER));
    EXPECT_EQ(kw.is_start_anchored(nullptr), 0);
    // The stub answers -2, the value that a fresh execution context also carries as its match
    // start.
    EXPECT_EQ(kw.find_match_start(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), -2);
    EXPECT_EQ(kw.is_valid(nullptr), 1);
    OutputCapture out;
    EXPECT_EQ(kw.dump(nullptr, 0), 0);
    EXPECT_EQ(out.text(), "dump is not supported for keywords\n");
}

// ---- the reader ----

TEST(DeserializeReader, ReadingPastTheLastChunkIsShort) {
    const uint8_t a[] = {1, 2}, b[] = {3, 4};
    zelk_vbuf *vbuf = zelk_vbuf_create(64, 0);
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, a, 2, nullptr, 0), 0);
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, b, 2, nullptr, 0), 0);
    zelk_vbuf_iter pos{};
    uint8_t *cursor = nullptr;
    uint32_t left = 10; // the caller believes there is more
    // The reader holds pointers to the caller's cursor and length, so its progress is visible in
    // those variables after each read.
    zelk_deserialize_reader r{&cursor, &left, vbuf, &pos, nullptr};
    uint32_t word = 0;
    // The word straddles both chunks: 01 02 and 03 04 give 0x04030201 in little-endian order, and
    // the claimed 10 bytes drop to 6.
    ASSERT_EQ(zelk_deserialize_read_u32(&r, &word), 0); // ends exactly at the last chunk's end
    EXPECT_EQ(word, 0x04030201u);
    EXPECT_EQ(left, 6u);
    AllTopicsPrintable loud;
    OutputCapture out;
    uint8_t dst = 0xEE;
    // The length still says 6 while the chunks are used up, so the chunks decide. The failing read
    // sets the remaining length to 0, which keeps later reads from going on, and leaves the
    // destination alone.
    EXPECT_EQ(zelk_deserialize_read(&r, &dst, 1), -1);
    EXPECT_TRUE(out.contains("vbuf too short")) << out.text();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(dst, 0xEE);
    EXPECT_TRUE(zelk_deserialize_is_short(&r));
    zelk_vbuf_destroy(vbuf);
}

TEST(DeserializeReader, FlatReadsFollowTheRule) {
    uint8_t image[] = {0x34, 0x12, 0xAA, 0xBB, 0xCC};
    uint8_t *cursor = image;
    uint32_t left = sizeof image;
    zelk_deserialize_reader r{&cursor, &left, nullptr, nullptr, nullptr};
    uint16_t h = 0;
    uint8_t b = 0;
    ASSERT_EQ(zelk_deserialize_read_u16(&r, &h), 0);
    EXPECT_EQ(h, 0x1234);
    ASSERT_EQ(zelk_deserialize_read_u8(&r, &b), 0);
    EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(cursor, image + 3);
    uint32_t w = 77;
    // After 2 + 1 bytes only 2 of the 5 are left, too few for a word. The read takes nothing: the
    // target keeps 77 and the cursor stays at offset 3, but the remaining length becomes 0.
    EXPECT_EQ(zelk_deserialize_read_u32(&r, &w), -1); // 2 left
    EXPECT_EQ(w, 77u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(cursor, image + 3);
}

// ---- the execution context ----

TEST(ExecContext, SetFillsEveryFieldButTheCache) {
    zelk_pm_cbs cbs{};
    // Invented addresses that are compared and never called. Each is different, so two callbacks
    // stored in each other's place would be noticed.
    cbs.stateop_global_op_cb = reinterpret_cast<zelk_pm_stateop_global_op_cb>(0x10);
    cbs.stateop_global_match_cb = reinterpret_cast<zelk_pm_stateop_global_match_cb>(0x11);
    cbs.extended_match_cb = reinterpret_cast<zelk_pm_extended_match_cb>(0x12);
    cbs.inspect_cb = reinterpret_cast<zelk_pm_inspect_cb>(0x13);
    cbs.config_cb = reinterpret_cast<zelk_pm_config_cb>(0x14);
    cbs.match_cb = reinterpret_cast<zelk_pm_match_cb>(0x15);
    cbs.get_on_demand_part_cb = reinterpret_cast<zelk_pm_get_on_demand_part_cb>(0x16);
    zelk_pm_on_match_fn on_match = [](zelk_pm_exec_opq *, uint32_t, uint8_t *, int) { return 0; };
    const uint8_t *bufs[1] = {nullptr};
    uint32_t lens[1] = {0};
    auto *pm = reinterpret_cast<zelk_pm_h *>(0x20);
    auto *vbuf = reinterpret_cast<zelk_vbuf *>(0x21);
    auto **stream = reinterpret_cast<zelk_kw_states_set **>(0x22);
    int user_data = 0, prescan = 0;

    for (bool with_cbs : {true, false}) {
        SCOPED_TRACE(with_cbs);
        zelk_pm_exec_opq ctx;
        // A non-zero fill makes a field that the function forgets stand out. The cache pointer is
        // the exception: it must still hold the fill afterwards.
        std::memset(&ctx, 0xA5, sizeof ctx);
        void *poisoned_cache = ctx.odp_cache;
        zelk_pm_set_exec_opq(&ctx, on_match, &user_data, pm, 5, bufs, lens, 1, 3, vbuf, stream, 40,
                             6, with_cbs ? &cbs : nullptr, 9, &prescan);
        EXPECT_EQ(ctx.on_match, on_match);
        EXPECT_EQ(ctx.user_data, &user_data);
        EXPECT_EQ(ctx.pm_h, pm);
        EXPECT_EQ(ctx.user_id, 5);
        EXPECT_EQ(ctx.stream_data, stream);
        EXPECT_EQ(ctx.tier1_offset, 40u);
        EXPECT_EQ(ctx.vbuf, vbuf);
        EXPECT_EQ(ctx.bufs, bufs);
        EXPECT_EQ(ctx.lens, lens);
        EXPECT_EQ(ctx.num_bufs, 1);
        EXPECT_EQ(ctx.cb_time, 0);
        EXPECT_EQ(ctx.start_hint, 6);
        EXPECT_EQ(ctx.cont, 1);
        EXPECT_EQ(ctx.window_shift, 3);
        EXPECT_EQ(ctx.internal_id, 9);
        EXPECT_EQ(ctx.match_start, -2);
        EXPECT_EQ(ctx.odp_cache, poisoned_cache);
        EXPECT_EQ(ctx.prescan_result, &prescan);
        // Without a callback table the fields must become null and not keep the fill, since stale
        // bits here would later look like a callback.
        EXPECT_EQ(ctx.stateop_global_op_cb, with_cbs ? cbs.stateop_global_op_cb : nullptr);
        EXPECT_EQ(ctx.stateop_global_match_cb, with_cbs ? cbs.stateop_global_match_cb : nullptr);
        EXPECT_EQ(ctx.inspect_cb, with_cbs ? cbs.inspect_cb : nullptr);
        EXPECT_EQ(ctx.config_cb, with_cbs ? cbs.config_cb : nullptr);
        EXPECT_EQ(ctx.get_on_demand_part_cb, with_cbs ? cbs.get_on_demand_part_cb : nullptr);
    }
    zelk_pm_set_exec_opq(nullptr, on_match, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr,
                         nullptr, 0, 0, &cbs, 0, nullptr); // nothing to fill, no crash
}

} // namespace

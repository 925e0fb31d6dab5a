// Keyed hash tables of the kernel through the simulator: the requests, what is kept of the
// answers and what is refused, and the printers.
#include "zelk_htab.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "management/management_fixture.h"

namespace {

// Builds an entry the way the kernel would return it, with the word counts taken from the vectors.
// The copies are unchecked, so keep to at most 24 keys and 32 values. A ttl left at 0x7FFFFFFF
// goes with entries that have no timeout.
zelk_htab_kernel_entry entry(std::vector<uint32_t> keys, std::vector<uint32_t> vals,
                             uint32_t tmo = 0, uint32_t ttl = 0x7FFFFFFF, bool link = false) {
    zelk_htab_kernel_entry e{};
    e.flags = link ? ZELK_HTAB_IOCTL_LINK : 0;
    e.nkeys = static_cast<uint32_t>(keys.size());
    e.nvals = static_cast<uint32_t>(vals.size());
    std::copy(keys.begin(), keys.end(), e.keys);
    std::copy(vals.begin(), vals.end(), e.vals);
    e.tmo = tmo;
    e.ttl = ttl;
    return e;
}

class HtabUser : public ManagementTest {
  protected:
    // The base fixture is set up first, then one table is planted. Its three entries cover the
    // forms the printers tell apart: with a timeout, with keys only, and linked.
    void SetUp() override {
        ManagementTest::SetUp();
        SimHtab t;
        t.summary.id = 3;
        t.summary.flags = 0x9;
        t.summary.hash_size = 100;
        t.summary.nents = 3;
        t.summary.nslinks = 1;
        // Differs from the three real entries on purpose, so a test can tell a count kept from the
        // summary from one set by the entries answer.
        t.summary.nreturned = 7; // what a summary answer happens to carry
        t.entries = {entry({1, 2}, {5, 6}, 10, 4), entry({9}, {}),
                     entry({0xa, 0xb}, {1, 2, 7}, 0, 0x7FFFFFFF, true)};
        sim.htabs["t"] = t;
    }
    // Keeps only the hash table requests. For a table with entries, element 0 is the summary
    // request and element 1 the entries request.
    std::vector<SimRequest> asked() const { return sim.of(ZELK_IOCTL_HTAB); }
};

TEST_F(HtabUser, ASummaryAsksTheInstanceWithAClearedBlock) {
    int id = 0, nents = 0, links = 0;
    EXPECT_EQ(zelk_htab_user_get_table_summary("t", &id, &nents), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(nents, 3);
    ASSERT_EQ(asked().size(), 1u);
    // A copy, because asked() returns a temporary vector and a reference into it would dangle.
    const SimRequest r = asked()[0];
    EXPECT_EQ(r.slot, 3);
    EXPECT_EQ(r.instance, -1);
    EXPECT_EQ(r.data_len, 160u);
    // Compared byte by byte, so any word left over in the block fails the test, including the
    // elem_req words that set an entries request apart.
    zelk_htab_ioctl_block expected{};
    strcpy(expected.name, "t");
    EXPECT_EQ(memcmp(&r.htab, &expected, sizeof expected), 0) << "cleared but for the name";
    ASSERT_GE(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].slot, 1);
    EXPECT_EQ(host.calls[0].target, -1);

    EXPECT_EQ(zelk_htab_user_get_table_summary_multik2("t", &id, &nents, &links, 4), 0);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(asked().back().instance, 4);
    EXPECT_EQ(zelk_htab_user_get_table_summary_multik("t", &id, &nents, 2), 0);
    EXPECT_EQ(asked().back().instance, 2);

    // Refusals: nothing is sent for the "all instances" instance or a missing out pointer.
    dodebugprt = 1;
    // Drops the calls and output recorded so far, so the empty check below speaks only for the two
    // refused calls.
    forget();
    EXPECT_EQ(zelk_htab_user_get_table_summary_multik("t", &id, &nents, -2), -1);
    EXPECT_EQ(zelk_htab_user_get_table_summary("t", nullptr, &nents), -1);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(zelk_htab_user_get_table_summary("nosuch", &id, &nents), -1);
    // The messages run together without newlines, in call order. The multik call also reports
    // under the plain function's name.
    EXPECT_EQ(out.errors(),
              "zelk_htab_user_get_table_summary: Failed to get table t - \"all instances\" not "
              "supported"
              "zelk_htab_user_get_table_summary: Illegal arguments"
              "zelk_htab_user_get_table_summary: Failed to get table nosuch summary");
    dodebugprt = 0;
    forget();
    EXPECT_EQ(zelk_htab_user_get_table_summary("nosuch", &id, &nents), -1);
    EXPECT_EQ(out.errors(), "") << "messages need the debug printing";
}

TEST_F(HtabUser, TableDataKeepsTheSummaryTheAttributesAndTheEntries) {
    zelk_htab_user_table t;
    // The third argument asks for the summary only: one request goes out and entries stays null.
    ASSERT_EQ(zelk_htab_user_get_table_data("t", &t, 1, 0, -1), 0);
    EXPECT_STREQ(t.name, "t");
    EXPECT_EQ(t.id, 3u);
    EXPECT_EQ(t.hash_size, 100u);
    EXPECT_EQ(t.nents, 3u);
    EXPECT_EQ(t.nslinks, 1u);
    EXPECT_EQ(t.nreturned, 7u) << "a summary keeps the count as the kernel set it";
    EXPECT_EQ(t.entries, nullptr);
    ASSERT_EQ(t.nattributes, 2u);
    EXPECT_STREQ(t.attributes[0], "expire");
    EXPECT_STREQ(t.attributes[1], "expire gradual");
    EXPECT_EQ(t.expire, 1u);
    EXPECT_EQ(asked().size(), 1u);
    zelk_htab_user_free_table_data(&t);
    EXPECT_EQ(t.attributes, nullptr);

    // All entries: room for the table's count and 100 more, the caller's words behind it.
    forget();
    // The first member is the number of entries wanted. All ones is not passed on: the table's 3
    // entries plus 100 give the 103 in elem_req[0], and the five words follow it.
    const zelk_htab_user_request request{0xFFFFFFFFu, {11, 12, 13, 14, 15}};
    ASSERT_EQ(zelk_htab_user_get_table_data_ex("t", &t, &request, -1), 0);
    ASSERT_EQ(asked().size(), 2u);
    const SimRequest r = asked()[1];
    // The block takes 160 bytes and each entry 244: five words of header, 24 of keys and 32 of
    // values, 61 * 4. For 103 entries that makes 25292.
    EXPECT_EQ(r.data_len, 160u + 244u * 103);
    const uint32_t elem_req[6] = {103, 11, 12, 13, 14, 15};
    EXPECT_EQ(memcmp(r.htab.elem_req, elem_req, sizeof elem_req), 0);
    // The entries answer replaces the 7 that came with the summary.
    EXPECT_EQ(t.nreturned, 3u);
    ASSERT_NE(t.entries, nullptr);
    EXPECT_EQ(t.entries[2].vals[2], 7u);
    zelk_htab_user_free_table_data(&t);
    EXPECT_EQ(t.entries, nullptr);

    // At most two; summary requests clear the caller's words.
    forget();
    // An explicit limit is sent as it is, without the 100 spare, so two of the three entries come
    // back.
    ASSERT_EQ(zelk_htab_user_get_table_data("t", &t, 0, 2, 5), 0);
    EXPECT_EQ(asked()[0].instance, 5);
    const uint32_t two[6] = {2, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(asked()[1].htab.elem_req, two, sizeof two), 0);
    EXPECT_EQ(t.nreturned, 2u);
    zelk_htab_user_free_table_data(&t);

    // An empty table sends no entries request.
    sim.htabs["e"] = SimHtab{};
    forget();
    ASSERT_EQ(zelk_htab_user_get_table_data("e", &t, 0, 0, -1), 0);
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_EQ(t.entries, nullptr);
    EXPECT_EQ(t.nattributes, 0u);
    zelk_htab_user_free_table_data(&t);
}

TEST_F(HtabUser, AnswersThatDoNotFitAreRefusedAndFreeEverything) {
    // A null spoil leaves the answer alone, and that case must fail on wanted itself: 0x7FFFFFFF
    // entries of 244 bytes are about 524 billion bytes, far beyond a 32-bit length.
    struct Case {
        const char *name;
        std::function<void(zelk_ioctl_request *)> spoil;
        uint32_t wanted;
        std::string error;
    };
    // The entries lie directly behind the 160-byte block in the same buffer.
    const auto entries_of = [](zelk_ioctl_request *req) {
        return reinterpret_cast<zelk_htab_kernel_entry *>(static_cast<uint8_t *>(req->data) + 160);
    };
    const Case cases[] = {
        {"more entries than room",
         [](zelk_ioctl_request *req) {
             // One more than the room for 3 that was asked for; believing it would read past the
             // buffer.
             static_cast<zelk_htab_ioctl_block *>(req->data)->nreturned = 4;
         },
         3, "zelk_htab_user_get_table_data: Failed to get table t entires"},
        {"25 key words", [&](zelk_ioctl_request *req) { entries_of(req)[1].nkeys = 25; }, 3,
         "zelk_htab_user_get_table_data: Failed to get table t entires"},
        {"33 value words", [&](zelk_ioctl_request *req) { entries_of(req)[0].nvals = 33; }, 3,
         "zelk_htab_user_get_table_data: Failed to get table t entires"},
        {"room past 32 bits", nullptr, 0x7FFFFFFF,
         "zelk_htab_user_get_table_data: Failed to allocate 2147483647 elements for table t"},
    };
    dodebugprt = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.tamper = [&c](const SimRequest &r, zelk_ioctl_request *req) {
            // elem_req[0] is zero in a summary request, so the summary passes untouched and only
            // the entries answer is spoiled.
            if (c.spoil && r.htab.elem_req[0] != 0)
                c.spoil(req);
        };
        forget();
        zelk_htab_user_table t;
        // Filled with a pattern so that the zeros expected below must come from the call. Both
        // records are set with memset because memcmp also compares padding.
        memset(&t, 0x5a, sizeof t);
        const zelk_htab_user_request request{c.wanted, {}};
        EXPECT_EQ(zelk_htab_user_get_table_data_ex("t", &t, &request, -1), -1);
        zelk_htab_user_table cleared;
        memset(&cleared, 0, sizeof cleared);
        EXPECT_EQ(memcmp(&t, &cleared, sizeof t), 0) << "the caller's record stays cleared";
        const std::string errors = out.errors();
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
    forget();
    zelk_htab_user_table t;
    EXPECT_EQ(zelk_htab_user_get_table_data("t", &t, 0, 0, -2), -1);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(out.errors(), "zelk_htab_user_get_table_data: Failed to get table t - \"all "
                            "instances\" not supported");
}

TEST_F(HtabUser, PrintTable) {
    EXPECT_EQ(zelk_htab_user_print_table("t", 0, 0), 0);
    // #vals is the entry count less the links, 3 - 1 = 2.
    const std::string header = "-------- t --------\nhtab, id 3, size 100, attributes: expire, "
                               "expire gradual, #vals 2 #slinks 1\n";
    // The timed entry ends in ttl/tmo, 4/10. A single word gets no brackets. For the linked entry
    // the first two values are printed as the link's target and the rest in parentheses.
    EXPECT_EQ(out.out(), header + "<00000001, 00000002; 00000005, 00000006; 4/10>\n"
                                  "00000009\n"
                                  "<0000000a, 0000000b> -> <00000001, 00000002> (00000007)\n");
    forget();
    // With a limit of 2 the last line counts what was left out, 3 - 2 = 1.
    EXPECT_EQ(zelk_htab_user_print_table("t", 2, 0), 0);
    EXPECT_EQ(out.out(), header + "<00000001, 00000002; 00000005, 00000006; 4/10>\n"
                                  "00000009\n...(1 More)\n");
    forget();
    EXPECT_EQ(zelk_htab_user_print_table("t", 0, 1), 0);
    EXPECT_EQ(out.out(), header);
    forget();
    dodebugprt = 1;
    EXPECT_EQ(zelk_htab_user_print_table("nosuch", 0, 0), -1);
    // Nothing is printed before the data has been fetched, so a failure leaves no half printout.
    EXPECT_EQ(out.out(), "");
    EXPECT_NE(out.errors().find("zelk_htab_user_print_table: Failed to get table nosuch"),
              std::string::npos);
}

TEST_F(HtabUser, ThePiecesOfAPrintout) {
    zelk_htab_user_table t;
    ASSERT_EQ(zelk_htab_user_get_table_data("t", &t, 0, 0, -1), 0);
    // Only the count changes: the header shows 105 / 100 as load factor 1.05, while the value
    // printer still goes by the three returned entries.
    t.nents = 105;
    int expire = 0;
    zelk_htab_user_print_header(&t, &expire);
    EXPECT_EQ(expire, 1);
    // The second argument turns the ttl/tmo part on, and a null prefix prints none.
    zelk_htab_user_print_vals(&t, 1, "P");
    zelk_htab_user_print_vals(&t, 0, nullptr);
    // A size of zero must give load factor 0.00 rather than a division by zero.
    t.hash_size = 0;
    zelk_htab_user_print_header(&t, nullptr);
    zelk_htab_user_free_table_data(&t);
    // Only this call reports a rest, 10 - 3 = 7. The next has shown all 10, and the last stays
    // below its limit of 20.
    zelk_htab_user_print_footer(10, 3, 5);
    zelk_htab_user_print_footer(10, 10, 5);
    zelk_htab_user_print_footer(10, 3, 20);
    EXPECT_EQ(out.out(),
              "-------- t --------\nhtab, id 3, num ents 105, load factor 1.05, attributes: "
              "hashsize 100, expire, expire gradual\n"
              "P <00000001, 00000002; 00000005, 00000006; 4/10>\n"
              "P 00000009\n"
              "P <0000000a, 0000000b> -> <00000001, 00000002> (00000007)\n"
              "<00000001, 00000002; 00000005, 00000006>\n"
              "00000009\n"
              "<0000000a, 0000000b> -> <00000001, 00000002> (00000007)\n"
              "-------- t --------\nhtab, id 3, num ents 105, load factor 0.00, attributes: "
              "hashsize 0, expire, expire gradual\n"
              "...(7 More)\n\n\n\n");
}

TEST_F(HtabUser, PrintersStopAtTheEntrysWords) {
    zelk_htab_user_table t{};
    zelk_htab_kernel_entry e = entry({1}, {2});
    e.nkeys = 1000;
    e.nvals = 1000;
    // The entry lives on the stack, so this record must not go to zelk_htab_user_free_table_data.
    t.entries = &e;
    t.nreturned = 1;
    zelk_htab_user_print_vals(&t, 0, nullptr);
    const std::string line = out.out();
    // Commas stand only between words of one group, so 24 keys give 23 and 32 values give 31. The
    // claimed 1000 must be cut to the array sizes.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 23 + 31) << line;
}

} // namespace

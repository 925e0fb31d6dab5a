// The statistics configuration file: its text, the three read-modify-write operations, files
// that are refused whole, escapes, and adds from two processes at once.
#include "management/zelk_stat_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zelk_stat_fixture.h"

namespace {

// One element of the file. The defaulted comparison lets whole lists be compared, and the stream
// operator below makes gtest print the fields when they differ.
struct Row {
    std::string producer, server;
    int timestamp;
    bool operator==(const Row &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{" << r.producer << ", " << r.server << ", " << r.timestamp << "}";
}

// Every element, read back through the handle.
std::vector<Row> rows() {
    zelk_stat_conf conf{};
    std::vector<Row> out;
    EXPECT_EQ(zelk_stat_read_conf(&conf), 0);
    // The read handle keeps its own position, and more tells whether another element follows. It
    // starts from the count because reading next on an empty set has nothing to return, and a
    // missing file gives no set at all.
    int more = conf.count > 0;
    while (conf.set != nullptr && more) {
        // 32 bytes hold the longest field allowed, 31 characters, with its NUL, so nothing is cut
        // here.
        char producer[32], server[32];
        int ts = -1;
        EXPECT_EQ(zelk_stat_conf_read_next_producer(&conf, producer, sizeof producer, server,
                                                    sizeof server, &ts, &more),
                  0);
        out.push_back({producer, server, ts});
    }
    zelk_stat_destroy_conf(&conf);
    return out;
}

class StatConfTest : public StatTest {};

} // namespace

TEST_F(StatConfTest, AddSetAndRemove) {
    // A missing file is an empty configuration without a set.
    zelk_stat_conf conf{};
    EXPECT_EQ(zelk_stat_read_conf(&conf), 0);
    EXPECT_EQ(conf.set, nullptr);
    EXPECT_TRUE(out_.contains("zelk_stat_read_conf: File " + conf_file() + " doesn't exist\n"));
    // Without a set the call fails before it needs any of the output pointers, so nulls are fine.
    EXPECT_EQ(zelk_stat_conf_read_next_producer(&conf, nullptr, 0, nullptr, 0, nullptr, nullptr),
              -1);
    // Setting timestamps where there is no file counts as success: there is nothing to update, and
    // no file is made.
    EXPECT_EQ(zelk_stat_set_timestamp_in_conf(nullptr, nullptr, 1), 0);
    EXPECT_TRUE(out_.contains("zelk_stat_set_timestamp_in_conf: conf is empty\n"));

    ASSERT_EQ(zelk_stat_add_producer_to_conf("p", "zelk,12,0x1", 5), 0);
    EXPECT_EQ(read_file(conf_file()), "QMV_CONF 1\np\tzelk,12,0x1\t5\n");
    struct stat st;
    ASSERT_EQ(stat(conf_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Producer and server together are the key, so this replaces the timestamp 5 with 9 instead of
    // adding a line.
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p", "zelk,12,0x1", 9), 0); // the same pair
    EXPECT_EQ(rows(), (std::vector<Row>{{"p", "zelk,12,0x1", 9}}));

    ASSERT_EQ(zelk_stat_add_producer_to_conf("q", "zelk,12,0x1", 6), 0);
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p", "zelk,123,0x1", 7), 0);
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p", "zelk,3,0x2", 8), 0);

    struct Case {
        const char *producer, *server;
        int timestamp;
        std::vector<int> expected; // the timestamps afterwards, in element order
    };
    // The cases build on each other, from timestamps 9, 6, 7, 8. A null matches anything and a
    // server matches by prefix: "zelk,12," with p hits the first element alone, giving 0, 6, 7, 8,
    // while "zelk,12" without the last ',' also hits "zelk,123,0x1", giving 1, 1, 1, 8.
    const Case cases[] = {
        {"p", "zelk,12,", 0, {0, 6, 7, 8}},   {nullptr, "zelk,12", 1, {1, 1, 1, 8}},
        {"p", nullptr, 2, {2, 1, 2, 2}},      {nullptr, nullptr, 3, {3, 3, 3, 3}},
        {"nobody", nullptr, 4, {3, 3, 3, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.producer ? c.producer : "NULL") + " " +
                     (c.server ? c.server : "NULL"));
        ASSERT_EQ(zelk_stat_set_timestamp_in_conf(c.producer, c.server, c.timestamp), 0);
        std::vector<int> got;
        for (const Row &r : rows())
            got.push_back(r.timestamp);
        EXPECT_EQ(got, c.expected);
    }

    // The ',' that ends a server name keeps "zelk,12," off "zelk,123,".
    ASSERT_EQ(zelk_stat_remove_server_from_conf("zelk,12,", 8), 0);
    // The length 8 covers "zelk,12," in full. Both its elements went, p's and q's; the others keep
    // their order and the 3 set last.
    EXPECT_EQ(rows(), (std::vector<Row>{{"p", "zelk,123,0x1", 3}, {"p", "zelk,3,0x2", 3}}));
    // A length past the text means the whole text.
    ASSERT_EQ(zelk_stat_remove_server_from_conf("zelk,3,0x2", 100), 0);
    EXPECT_EQ(rows(), (std::vector<Row>{{"p", "zelk,123,0x1", 3}}));
    ASSERT_EQ(zelk_stat_remove_server_from_conf("zelk,", 5), 0);
    // The header alone: a set with no element.
    EXPECT_EQ(read_file(conf_file()), "QMV_CONF 1\n");
    ASSERT_EQ(zelk_stat_read_conf(&conf), 0);
    ASSERT_NE(conf.set, nullptr);
    EXPECT_EQ(zelk_stat_conf_count(&conf), 0u);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    int more = 1;
    EXPECT_EQ(zelk_stat_conf_read_next_producer(&conf, nullptr, 0, nullptr, 0, nullptr, &more), 0);
    EXPECT_EQ(more, 0);
    zelk_stat_destroy_conf(&conf);

    // Fields the file cannot hold.
    const std::string long_field(32, 'x');
    EXPECT_EQ(zelk_stat_add_producer_to_conf(long_field.c_str(), "s", 1), -1);
    EXPECT_EQ(zelk_stat_add_producer_to_conf("p", long_field.c_str(), 1), -1);
    EXPECT_EQ(read_file(conf_file()), "QMV_CONF 1\n");
}

TEST_F(StatConfTest, EscapedFieldsRoundTrip) {
    // Escaped are '%' itself, the separators tab and LF, and other control bytes including 0x7f,
    // each as '%' and two upper-case hex digits. Without this a tab in a name would read back as a
    // field boundary.
    const std::string producer = "a%b\tc\nd\re\x01";
    ASSERT_EQ(zelk_stat_add_producer_to_conf(producer.c_str(), "s\x7f", -5), 0);
    EXPECT_EQ(read_file(conf_file()), "QMV_CONF 1\na%25b%09c%0Ad%0De%01\ts%7F\t-5\n");
    EXPECT_EQ(rows(), (std::vector<Row>{{producer, "s\x7f", -5}}));
    // Lower-case escapes and bytes above 0x7f read as they are; a last line without its LF too.
    write_file(conf_file(), "QMV_CONF 1\nx%2a\t\xc3\xa9\t12");
    EXPECT_EQ(rows(), (std::vector<Row>{{"x*", "\xc3\xa9", 12}}));

    // Read-next cuts to the caller's buffers.
    zelk_stat_conf conf{};
    ASSERT_EQ(zelk_stat_read_conf(&conf), 0);
    // Room for one character and the NUL, and for the NUL alone: "x*" is cut to "x" and the server
    // to an empty string, with no error returned.
    char p[2], s[1];
    int ts = 0, more = 1;
    EXPECT_EQ(zelk_stat_conf_read_next_producer(&conf, p, sizeof p, s, sizeof s, &ts, &more), 0);
    EXPECT_STREQ(p, "x");
    EXPECT_STREQ(s, "");
    EXPECT_EQ(more, 0);
    zelk_stat_destroy_conf(&conf);
}

TEST_F(StatConfTest, CorruptFilesAreRefusedWholeAndKept) {
    const std::string full(31, 'f');
    // In the last text the first element is sound and the second is not; the sound one must not be
    // returned either.
    const char *bad[] = {
        "QMV_CONF 2\n",             // another header
        "p\ts\t1\n",                // no header
        "QMV_CONF 1\np\ts\n",       // two fields
        "QMV_CONF 1\np\ts\t1\tx\n", // four
        "QMV_CONF 1\n\n",           // an empty line
        "QMV_CONF 1\np%4\ts\t1\n",  // a short escape
        "QMV_CONF 1\np%G1\ts\t1\n", // not hex
        "QMV_CONF 1\np%00\ts\t1\n", // a NUL
        "QMV_CONF 1\np\rq\ts\t1\n", // a raw control byte
        "QMV_CONF 1\np\ts\t1\np\ts\x01\t2\n",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        out_.clear();
        write_file(conf_file(), text);
        zelk_stat_conf conf{};
        EXPECT_EQ(zelk_stat_read_conf(&conf), -1);
        EXPECT_EQ(conf.set, nullptr);
        EXPECT_TRUE(out_.contains("zelk_stat_read_conf: Failed to get producers obj from " +
                                  conf_file() + "\n"))
            << out_.text();
        // Each of the three operations reads the file before it writes, so a failed read ends it
        // and the text on disk stays byte for byte. Writing anyway would wipe out what could not
        // be understood.
        EXPECT_EQ(zelk_stat_add_producer_to_conf("p", "s", 1), -1);
        EXPECT_EQ(zelk_stat_set_timestamp_in_conf(nullptr, nullptr, 0), -1);
        EXPECT_EQ(zelk_stat_remove_server_from_conf("s", 1), -1);
        EXPECT_EQ(read_file(conf_file()), text);
    }
    // Thirty-one characters fit, escaped or not; thirty-two do not.
    write_file(conf_file(), "QMV_CONF 1\n" + full + "\t%25" + full.substr(1) + "\t1\n");
    // The limit counts decoded characters: "%25" and 30 letters take 33 bytes in the file but make
    // a field of 31.
    EXPECT_EQ(rows().size(), 1u);
    write_file(conf_file(), "QMV_CONF 1\n" + full + "f\ts\t1\n");
    zelk_stat_conf conf{};
    EXPECT_EQ(zelk_stat_read_conf(&conf), -1);
    // An empty file is an empty configuration, and is replaced by the first add.
    write_file(conf_file(), "");
    EXPECT_TRUE(rows().empty());
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p", "s", 1), 0);
    EXPECT_EQ(rows(), (std::vector<Row>{{"p", "s", 1}}));
}

TEST_F(StatConfTest, PathOverrideAndWrite) {
    const std::string other = root_ + "/elsewhere.C";
    ASSERT_EQ(zelk_stat_conf_set_path(other.c_str()), 0);
    EXPECT_EQ(zelk_stat_conf_path(), other);
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p", "s", 1), 0);
    EXPECT_EQ(read_file(other), "QMV_CONF 1\np\ts\t1\n");

    // Written back as read.
    zelk_stat_conf conf{};
    ASSERT_EQ(zelk_stat_read_conf(&conf), 0);
    // The file is emptied first, so the text found afterwards can have come from the handle alone.
    write_file(other, "");
    ASSERT_EQ(zelk_stat_write_conf(&conf), 0);
    EXPECT_EQ(read_file(other), "QMV_CONF 1\np\ts\t1\n");
    zelk_stat_destroy_conf(&conf);
    out_.clear();
    // The destroyed handle counts as empty, so writing it succeeds and does nothing.
    EXPECT_EQ(zelk_stat_write_conf(&conf), 0); // nothing to write
    EXPECT_TRUE(out_.contains("zelk_stat_write_conf: conf is empty\n"));

    // A path that is too long is refused and the one set before stays in force; null goes back to
    // the default.
    EXPECT_EQ(zelk_stat_conf_set_path(std::string(1025, 'x').c_str()), -1);
    EXPECT_EQ(zelk_stat_conf_path(), other);
    ASSERT_EQ(zelk_stat_conf_set_path(nullptr), 0);
    EXPECT_EQ(zelk_stat_conf_path(), conf_file());
}

TEST_F(StatConfTest, TwoProcessesAddingAtOnceLoseNothing) {
    constexpr int kEach = 200;
    pid_t children[2];
    // The names differ by child and index, so no add replaces another. If one process wrote back a
    // file it had read before the other's add, that element would be lost and the total would fall
    // short of 400.
    for (int c = 0; c < 2; c++) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; i++)
                failures += zelk_stat_add_producer_to_conf(
                                ("p" + std::to_string(c) + "_" + std::to_string(i)).c_str(),
                                "zelk,1,0x1", i) != 0;
            // _exit ends the child without running gtest's remaining tests or the parent's exit
            // handlers, and its status carries the result back, since a failed EXPECT in the child
            // would not reach the parent.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(rows().size(), size_t(2 * kEach));
}

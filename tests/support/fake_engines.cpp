// Counting stub engines behind the matcher core's tables.
#include "support/fake_engines.h"

#include <cstring>
#include <new>

#include "foundation/zelk_alloc.h"

namespace {

// The records hold plain function pointers, so programmed answers and counters live at file level,
// where each slot function finds them by its row. FakeEngines clears them when it is built.
FakeEngineState g_tier1[ZELK_TIER1_ROWS];
FakeEngineState g_tier2[ZELK_TIER2_ROWS];
std::vector<std::string> g_log;

constexpr const char *kTier1Names[ZELK_TIER1_ROWS] = {"WM", "Thin NFA"};
constexpr const char *kTier2Names[ZELK_TIER2_ROWS] = {"REM", "PCRE", "KW", "DOMAIN"};
constexpr uint32_t kTier2Caps[ZELK_TIER2_ROWS] = {4, 3, 1, 0};

// The handle is built in place in memory from PM_KMALLOC, so it has to go back through
// free_handle, which passes PM_KFREE the same size and tag. Failed statistics release the memory
// here and give null, so a caller never sees a half-made handle.
FakeHandle *make_handle(int tier, int row) {
    void *mem = PM_KMALLOC(sizeof(FakeHandle), "fake_engine_handle");
    if (!mem)
        return nullptr;
    auto *h = new (mem) FakeHandle{tier, row, {}};
    if (zelk_pm_stats_common_init(&h->stats, 0) != 0) {
        PM_KFREE(h, sizeof(FakeHandle), "fake_engine_handle");
        return nullptr;
    }
    return h;
}

// Null is accepted, so a destroy slot called with null still counts the call and frees nothing.
void free_handle(void *p) {
    auto *h = static_cast<FakeHandle *>(p);
    if (!h)
        return;
    zelk_pm_stats_common_free(&h->stats);
    PM_KFREE(h, sizeof(FakeHandle), "fake_engine_handle");
}

// Finds the row from the handle instead of the template argument, so an exec is counted for the
// row that made the handle. The handle must not be null.
FakeEngineState &state_of(void *h) {
    auto *f = static_cast<FakeHandle *>(h);
    return f->tier == 1 ? g_tier1[f->row] : g_tier2[f->row];
}

// The bytes are read before deserialize_fails is looked at, so a programmed failure comes after
// the image has been consumed. With image_byte at 0 the reader is not touched.
void *read_image(FakeEngineState &s, int tier, int row, zelk_deserialize_reader *r) {
    if (s.image_byte && zelk_deserialize_read(r, nullptr, s.image_byte) != 0)
        return nullptr;
    return s.deserialize_fails ? nullptr : make_handle(tier, row);
}

// The slots of one tier 1 row. Each counts in calls at its position in the record below, where
// name takes index 0: compile is 1, exec 2 and dump 11. A new slot in the middle of the record
// would shift the indexes after it.
template <int Row>
struct T1 {
    static FakeEngineState &s() { return g_tier1[Row]; }
    static void *compile(zelk_pmglob_patterns *, uint32_t, zelk_pm_error *) {
        ++s().calls[1];
        return s().compile_fails ? nullptr : make_handle(1, Row);
    }
    static int exec(void *h, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t, zelk_queue **,
                    uint32_t, zelk_pm_mask **, zelk_pm_exec_opq *ctx) {
        ++state_of(h).calls[2];
        // The hook runs after the count and before exec_result is read, so it can still choose the
        // result of the very call it runs in.
        if (s().on_exec)
            s().on_exec(ctx);
        return s().exec_result;
    }
    // The source handle is ignored: the duplicate is a new handle with statistics of its own.
    static void *duplicate(void *) {
        ++s().calls[3];
        return s().duplicate_fails ? nullptr : make_handle(1, Row);
    }
    // The comma counts the call first and then answers 0, so the fake reports an empty image, and
    // serialize below succeeds without writing anything.
    static int size(void *) { return ++s().calls[4], 0; }
    static int serialize(void *, uint8_t **, uint32_t *) { return ++s().calls[5], 0; }
    static void *deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                             zelk_vbuf_iter *pos) {
        ++s().calls[6];
        // Tier 1 passes the read position as loose arguments. Packing the caller's own pointers
        // into a reader lets both tiers share read_image.
        zelk_deserialize_reader r{cursor, left, vbuf, pos, nullptr};
        return read_image(s(), 1, Row, &r);
    }
    static int is_valid(void *) { return ++s().calls[7], s().valid; }
    static void destroy(void *h) {
        ++s().calls[8];
        free_handle(h);
    }
    static void stats_print(void *) { ++s().calls[9]; }
    static zelk_pm_stats_common *stats(void *h) {
        // The call is counted before the null check, so asking for the statistics of a null handle
        // shows up in the counters as well.
        ++s().calls[10];
        return h ? &static_cast<FakeHandle *>(h)->stats : nullptr;
    }
    static int dump(void *, int) { return ++s().calls[11], 0; }
};

template <int Row>
constexpr zelk_tier1_ops k_fake_tier1_ops = {
    .name = kTier1Names[Row],
    .compile = T1<Row>::compile,
    .exec = T1<Row>::exec,
    .duplicate = T1<Row>::duplicate,
    .get_serialize_size = T1<Row>::size,
    .serialize = T1<Row>::serialize,
    .deserialize = T1<Row>::deserialize,
    .is_valid = T1<Row>::is_valid,
    .destroy = T1<Row>::destroy,
    .stats_print = T1<Row>::stats_print,
    .get_common_stats = T1<Row>::stats,
    .dump = T1<Row>::dump,
};

template <int Row>
struct T2 {
    static FakeEngineState &s() { return g_tier2[Row]; }
    static void *compile(zelk_tier2_compile_params *) {
        ++s().calls[2];
        return s().compile_fails ? nullptr : make_handle(2, Row);
    }
    static int exec(void *h, const uint8_t **, uint32_t *, uint32_t, zelk_vbuf *, uint32_t,
                    zelk_queue **, uint32_t, zelk_pm_exec_opq *ctx) {
        ++state_of(h).calls[3];
        if (s().on_exec)
            s().on_exec(ctx);
        return s().exec_result;
    }
    static int anchored(void *) { return ++s().calls[4], 0; }
    static int match_start(void *, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t,
                           zelk_pmglob_match_data *, uint32_t, uint32_t) {
        // The answer is a fixed -2 and the match data is left as it came; only the counter tells
        // that the slot ran.
        return ++s().calls[5], -2;
    }
    static void *duplicate(zelk_pm_set *, void *, void *) {
        ++s().calls[6];
        return s().duplicate_fails ? nullptr : make_handle(2, Row);
    }
    static int size(void *) { return ++s().calls[7], 0; }
    static int serialize(void *, uint8_t **, uint32_t *) { return ++s().calls[8], 0; }
    static void *deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
        ++s().calls[9];
        return read_image(s(), 2, Row, r);
    }
    static int is_valid(void *) { return ++s().calls[10], s().valid; }
    static void destroy(void *h, void *) {
        ++s().calls[11];
        free_handle(h);
    }
    static void stats_print(void *) { ++s().calls[12]; }
    static zelk_pm_stats_common *stats(void *h) {
        ++s().calls[13];
        return h ? &static_cast<FakeHandle *>(h)->stats : nullptr;
    }
    static int dump(void *, int) { return ++s().calls[14], 0; }
    static int decompile(void *, char *buf, uint32_t size, char **, uint32_t) {
        ++s().calls[15];
        const std::string &t = s().decompile_text;
        // A size of 0 leaves buf alone, which also keeps size - 1 from wrapping round. Otherwise
        // one byte is kept for the NUL: "abcdef" with size 4 writes "abc". The return value is
        // programmed separately and does not follow the copied length.
        if (size) {
            const size_t n = t.size() < size - 1 ? t.size() : size - 1;
            std::memcpy(buf, t.data(), n);
            buf[n] = '\0';
        }
        return s().decompile_result;
    }
    static int decompile_size(void *, int *size, char **, uint32_t) {
        *size = s().decompile_len;
        return ++s().calls[16], 0;
    }
};

template <int Row>
constexpr zelk_tier2_ops k_fake_tier2_ops = {
    .name = kTier2Names[Row],
    .caps = kTier2Caps[Row],
    .compile = T2<Row>::compile,
    .exec = T2<Row>::exec,
    .is_start_anchored = T2<Row>::anchored,
    .find_match_start = T2<Row>::match_start,
    .duplicate = T2<Row>::duplicate,
    .get_serialize_size = T2<Row>::size,
    .serialize = T2<Row>::serialize,
    .deserialize = T2<Row>::deserialize,
    .is_valid = T2<Row>::is_valid,
    .destroy = T2<Row>::destroy,
    .stats_print = T2<Row>::stats_print,
    .get_common_stats = T2<Row>::stats,
    .dump = T2<Row>::dump,
    .decompile = T2<Row>::decompile,
    .decompile_size = T2<Row>::decompile_size,
};

// Logs before looking at init_result, so an init that is told to fail still appears in the log,
// but its row is not registered.
template <int Tier, int Row>
int fake_init() {
    FakeEngineState &s = Tier == 1 ? g_tier1[Row] : g_tier2[Row];
    g_log.push_back(std::string("init ") + (Tier == 1 ? kTier1Names[Row] : kTier2Names[Row]));
    if (s.init_result != 0)
        return s.init_result;
    // The other branch must be discarded at compile time: tier 2 has rows 2 and 3, for which no
    // tier 1 record can be named from the two names above.
    if constexpr (Tier == 1)
        return zelk_tier1_register(Row, &k_fake_tier1_ops<Row>);
    else
        return zelk_tier2_register(Row, &k_fake_tier2_ops<Row>);
}

template <int Tier, int Row>
void fake_fini() {
    // Only the log tells that fini ran; the row is not unregistered here.
    g_log.push_back(std::string("fini ") + (Tier == 1 ? kTier1Names[Row] : kTier2Names[Row]));
}

} // namespace

FakeEngineState &fake_tier1(int row) {
    return g_tier1[row];
}
FakeEngineState &fake_tier2(int row) {
    return g_tier2[row];
}

// Returns a copy, so a test can replace single slots without touching the shared constant record.
// Any row but 0 gives row 1.
zelk_tier1_ops fake_tier1_ops(int row) {
    return row == 0 ? k_fake_tier1_ops<0> : k_fake_tier1_ops<1>;
}

// The row is a run-time value while the records are template instances, hence the switch. Anything
// outside 0 to 2 gives row 3.
zelk_tier2_ops fake_tier2_ops(int row) {
    switch (row) {
    case 0:
        return k_fake_tier2_ops<0>;
    case 1:
        return k_fake_tier2_ops<1>;
    case 2:
        return k_fake_tier2_ops<2>;
    default:
        return k_fake_tier2_ops<3>;
    }
}

FakeHandle *fake_handle(int tier, int row) {
    return make_handle(tier, row);
}

// The state is shared by the whole program, so two of these objects must not overlap. Constructing
// one wipes what was programmed before, so a test sets its answers after this and before the
// engines are initialised.
FakeEngines::FakeEngines() {
    for (auto &s : g_tier1)
        s = FakeEngineState{};
    for (auto &s : g_tier2)
        s = FakeEngineState{};
    g_log.clear();
    zelk_pm_engines_test_set_pair(1, 0, {fake_init<1, 0>, fake_fini<1, 0>});
    zelk_pm_engines_test_set_pair(1, 1, {fake_init<1, 1>, fake_fini<1, 1>});
    zelk_pm_engines_test_set_pair(2, 0, {fake_init<2, 0>, fake_fini<2, 0>});
    zelk_pm_engines_test_set_pair(2, 1, {fake_init<2, 1>, fake_fini<2, 1>});
    zelk_pm_engines_test_set_pair(2, 2, {fake_init<2, 2>, fake_fini<2, 2>});
    zelk_pm_engines_test_set_pair(2, 3, {fake_init<2, 3>, fake_fini<2, 3>});
}

FakeEngines::~FakeEngines() {
    // Only the init and fini pairs go back. Counters and log keep their contents until the next
    // FakeEngines is built.
    zelk_pm_engines_test_reset_pairs();
}

std::vector<std::string> &FakeEngines::log() {
    return g_log;
}

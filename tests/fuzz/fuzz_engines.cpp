// Engine-level helpers of the fuzz targets.
#include "fuzz/fuzz_engines.h"

#include "foundation/zelk_alloc.h"
#include "zelk_pm_set.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "zelk_vbuf.h"

#include <cstdio>
#include <cstdlib>

// Takes handles through their whole life by way of the two tier tables: compile, serialise, load,
// scan, destroy. The load functions decode an input into LoadInput, read its image through the
// row, run the handle over the text and demand that its own image loads again. The seed functions
// write the same layout that LoadInput reads, so the two change together. The rest builds whole
// matchers and runs one execution decoded from an input. Handles returned by the compile functions
// belong to the caller.
void *fuzz_tier1_compile(int row, const std::vector<std::string> &strings, uint32_t comp_flags) {
    zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
    if (!list)
        return nullptr;
    for (size_t i = 0; i < strings.size(); ++i) {
        // The id is the index in strings, so a string that cannot be created is skipped without
        // renumbering the ones after it.
        zelk_pmglob_string *s = zelk_pmglob_string_create(
            strings[i].data(), static_cast<uint32_t>(strings[i].size()), static_cast<int>(i), 0);
        if (s)
            zelk_pmglob_patterns_add(list, s);
        zelk_pmglob_string_destroy(s);
    }
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    void *h = zelk_tier1_table[row].compile(list, comp_flags, &err);
    zelk_pmglob_patterns_destroy(list);
    return h;
}

void *fuzz_tier2_compile(int row, const std::string &text, uint32_t patt_flags,
                         uint32_t comp_flags) {
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(text.data(), static_cast<uint32_t>(text.size()), -1, patt_flags);
    if (!s)
        return nullptr;
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    // Zeroed, so that lss is null below unless the compile slot set it.
    zelk_tier2_compile_params p{};
    p.pattern = s;
    p.comp_flags = comp_flags;
    p.patt_flags = patt_flags;
    p.err = &err;
    void *h = zelk_tier2_table[row].compile(&p);
    // An LSS left in the parameters is freed here whether or not the compile gave a handle; the
    // size passed is one byte more than lss_len.
    if (p.lss)
        PM_KFREE(p.lss, p.lss_len + 1, "fuzz_tier2_compile");
    zelk_pmglob_string_destroy(s);
    return h;
}

namespace {

// Serves both tables, since their rows share the two slots used here. An empty result stands for a
// refusal, either a size of 0 or less or a failed write.
template <class Row>
std::vector<uint8_t> image_of(const Row &row, void *h) {
    const int size = row.get_serialize_size(h);
    if (size <= 0)
        return {};
    // The image keeps the size the row announced: left is not looked at afterwards, so bytes the
    // row did not write stay zero.
    std::vector<uint8_t> image(static_cast<size_t>(size));
    uint8_t *cursor = image.data();
    uint32_t left = static_cast<uint32_t>(size);
    if (row.serialize(h, &cursor, &left) != 0)
        return {};
    return image;
}

// Matches are counted only while stop_after is positive. With stop_after 2 the first match makes
// the count 1 and goes on, the second makes it 2 and clears cont.
int accept_match(zelk_pm_exec_opq *ctx, uint32_t, uint8_t *, int) {
    auto *run = static_cast<FuzzExec *>(ctx->user_data);
    if (run && run->stop_after > 0 && ++run->matches >= run->stop_after)
        ctx->cont = 0;
    return 0;
}

} // namespace

std::vector<uint8_t> fuzz_tier1_image(int row, void *h) {
    return image_of(zelk_tier1_table[row], h);
}

std::vector<uint8_t> fuzz_tier2_image(int row, void *h) {
    return image_of(zelk_tier2_table[row], h);
}

// The context keeps this as the user data that accept_match casts back, so a FuzzExec must stay
// where it was built: in a copy, ctx would still lead to the old object.
FuzzExec::FuzzExec(const uint8_t **bufs, uint32_t *lens, uint16_t count, zelk_vbuf *vbuf,
                   uint32_t tier1_offset, uint16_t start_hint) {
    zelk_pm_set_exec_opq(&ctx, &accept_match, this, nullptr, -1, bufs, lens, count, 0, vbuf,
                         nullptr, tier1_offset, start_hint, nullptr, -1, nullptr);
}

// A null queue is normal, as the run functions start with one and the engine may leave it so.
// Entries are freed one by one before the queue itself goes.
void fuzz_drain(zelk_queue *queue) {
    if (!queue)
        return;
    while (void *e = zelk_dequeue(queue))
        zelk_pmglob_match_data_free(static_cast<zelk_pmglob_match_data *>(e));
    zelk_queue_cleanup(queue);
}

int fuzz_tier1_run(int row, void *h, const std::string &text, zelk_vbuf *vbuf,
                   uint32_t exec_flags) {
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(text.data());
    uint32_t len = static_cast<uint32_t>(text.size());
    FuzzExec run(&buf, &len, 1, vbuf);
    // Passed by address for the engine to fill, and drained whatever the exec slot returns.
    zelk_queue *queue = nullptr;
    const int rc =
        zelk_tier1_table[row].exec(h, buf, len, vbuf, 0, &queue, exec_flags, nullptr, &run.ctx);
    fuzz_drain(queue);
    return rc;
}

int fuzz_tier2_run(int row, void *h, const std::string &text, zelk_vbuf *vbuf, uint32_t start,
                   uint32_t exec_flags, uint32_t tier1_offset, uint16_t start_hint) {
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(text.data());
    uint32_t len = static_cast<uint32_t>(text.size());
    FuzzExec run(&buf, &len, 1, vbuf, tier1_offset, start_hint);
    zelk_queue *queue = nullptr;
    const int rc =
        zelk_tier2_table[row].exec(h, &buf, &len, 1, vbuf, start, &queue, exec_flags, &run.ctx);
    fuzz_drain(queue);
    return rc;
}

namespace {

// Decodes a loader input in the order fuzz_load_seeds writes it; the hint byte is there for the
// second tier only. Raw numbers are reduced to legal ones instead of being rejected, so more
// inputs reach the engine.
struct LoadInput {
    uint32_t flags;
    std::string text;
    uint32_t start, tier1_end;
    uint16_t hint;
    uint8_t chunk;
    std::vector<uint8_t> image; // exactly the image's bytes: a read past them is seen
    LoadInput(const uint8_t *data, size_t size, bool tier2) {
        FuzzInput in(data, size);
        flags = in.u32() & kFuzzExecFlags;
        text = in.piece();
        const uint32_t len = static_cast<uint32_t>(text.size());
        // The core's promises to an engine: the start lies in the data, and a first-tier
        // hit ends on a byte of it, no further back than its start hint.
        start = in.u16() % (len + 1);
        // An empty text would make the modulus zero. For "x12" the end is 0 to 2, while the start
        // may also be 3, just past the data.
        tier1_end = len ? in.u16() % len : 0;
        // With tier1_end 2 the modulus is 4, so the hint runs from 0 to 3, at most one more than
        // the end.
        hint = tier2 ? static_cast<uint16_t>(in.u8() % (tier1_end + 2)) : 0;
        chunk = in.u8();
        const std::string rest = in.rest();
        image.assign(rest.begin(), rest.end());
    }
};

// One read through a deserialise slot, flat or scattered.
template <class Read>
void *read_image(const LoadInput &in, Read read) {
    // A copy, because the input is const and the cursor is not. It and the scatter buffer are gone
    // on return while the handle lives on, so a handle must not point into its image.
    std::vector<uint8_t> flat = in.image;
    zelk_vbuf *vbuf = fuzz_scatter(flat, in.chunk);
    uint8_t *cursor = flat.data();
    uint32_t left = static_cast<uint32_t>(flat.size());
    zelk_vbuf_iter it{};
    // One source is passed and the other is null; left gives the image's size in both cases.
    void *h = vbuf ? read(nullptr, &left, vbuf, &it) : read(&cursor, &left, nullptr, nullptr);
    zelk_vbuf_destroy(vbuf);
    return h;
}

} // namespace

// A null handle is a plain rejection of the input and ends the run. Once a handle has loaded, the
// image it writes must load too, or the process aborts. The balance is declared before the input,
// so it is destroyed after the input's buffers.
int fuzz_tier1_load(int row, const uint8_t *data, size_t size) {
    fuzz_start();
    FuzzBalance balance;
    const LoadInput in(data, size, false);
    const zelk_tier1_ops &ops = zelk_tier1_table[row];
    void *h = read_image(in, ops.deserialize);
    if (!h)
        return 0;
    ops.is_valid(h);
    fuzz_tier1_run(row, h, in.text, nullptr, in.flags);
    const std::vector<uint8_t> again = fuzz_tier1_image(row, h);
    ops.destroy(h);
    // An empty image means the row refused to serialise, which is no failure. The second read is
    // flat even when the first was scattered.
    if (!again.empty()) {
        uint8_t *cursor = const_cast<uint8_t *>(again.data());
        uint32_t left = static_cast<uint32_t>(again.size());
        void *back = ops.deserialize(&cursor, &left, nullptr, nullptr);
        if (!back) {
            std::fprintf(stderr, "fuzz: a %s handle's own image does not load\n", ops.name);
            std::abort();
        }
        ops.destroy(back);
    }
    return 0;
}

int fuzz_tier2_load(int row, const uint8_t *data, size_t size) {
    fuzz_start();
    FuzzBalance balance;
    const LoadInput in(data, size, true);
    const zelk_tier2_ops &ops = zelk_tier2_table[row];
    // Packs the four arguments read_image passes into the reader struct that second-tier rows
    // take.
    void *h =
        read_image(in, [&](uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf, zelk_vbuf_iter *pos) {
            zelk_deserialize_reader r{cursor, left, vbuf, pos, nullptr};
            return ops.deserialize(nullptr, &r);
        });
    if (!h)
        return 0;
    ops.is_valid(h);
    ops.is_start_anchored(h);
    // A first-tier hit has to end on a byte of the text, and an empty text has none, so the scan
    // is skipped.
    if (!in.text.empty())
        fuzz_tier2_run(row, h, in.text, nullptr, in.start, in.flags, in.tier1_end, in.hint);
    const std::vector<uint8_t> again = fuzz_tier2_image(row, h);
    ops.destroy(h, nullptr);
    if (!again.empty()) {
        uint8_t *cursor = const_cast<uint8_t *>(again.data());
        uint32_t left = static_cast<uint32_t>(again.size());
        zelk_deserialize_reader r{&cursor, &left, nullptr, nullptr, nullptr};
        void *back = ops.deserialize(nullptr, &r);
        if (!back) {
            std::fprintf(stderr, "fuzz: a %s handle's own image does not load\n", ops.name);
            std::abort();
        }
        ops.destroy(back, nullptr);
    }
    return 0;
}

// Two lists with three flag values give six images, list by list. A handle that refuses leaves an
// empty entry, which fuzz_load_seeds passes over.
std::vector<std::vector<uint8_t>>
fuzz_tier1_images(int row, const std::vector<std::vector<std::string>> &lists,
                  const std::vector<uint32_t> &flags) {
    std::vector<std::vector<uint8_t>> images;
    for (const auto &list : lists) {
        for (uint32_t f : flags) {
            void *h = fuzz_tier1_compile(row, list, f);
            images.push_back(fuzz_tier1_image(row, h));
            if (h)
                zelk_tier1_table[row].destroy(h);
        }
    }
    return images;
}

std::vector<std::vector<uint8_t>> fuzz_tier2_images(int row,
                                                    const std::vector<std::string> &texts) {
    std::vector<std::vector<uint8_t>> images;
    for (const std::string &text : texts) {
        void *h = fuzz_tier2_compile(row, text, 0, 0);
        images.push_back(fuzz_tier2_image(row, h));
        if (h)
            zelk_tier2_table[row].destroy(h, nullptr);
    }
    return images;
}

// Two usable images with two texts make eight seeds, image0 to image7, because n moves only when a
// seed is added.
void fuzz_load_seeds(FuzzSeeds &out, bool tier2, const std::vector<std::vector<uint8_t>> &images,
                     const std::vector<std::string> &texts) {
    int n = 0;
    for (const std::vector<uint8_t> &image : images) {
        if (image.empty())
            continue;
        for (const std::string &text : texts) {
            for (uint8_t chunk : {0, 7}) {
                FuzzSeed seed;
                seed.u32(ZELK_PM_EXEC_ALL_MATCHES).piece(text).u16(0);
                // The first-tier end is the last byte of the text: "x12" stores 2, which LoadInput
                // reduces by 3 and so keeps.
                seed.u16(static_cast<uint16_t>(text.empty() ? 0 : text.size() - 1));
                if (tier2)
                    seed.u8(0);
                seed.u8(chunk).bytes(image);
                out.add("image" + std::to_string(n++), seed);
            }
        }
    }
}

// "abc" is for id 1, "qqqq" for 2, "hot 42" for 3, "xyzzw" for 4 and the host name for 5; a change
// here or in the patterns below must keep these pairs.
const char kFuzzFixedText[] = "an abc, a qqqq, hot 42 and xyzzw at http://www.example.com/ ABC";

zelk_pm_h *fuzz_fixed_matcher() {
    static zelk_pm_h *pm = [] {
        fuzz_start();
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 1, 0);
        // The length counts the option prefix as well: 11 characters of "{caseless}:" and 4 of
        // text make 15.
        zelk_pm_patterns_add_simple_pattern(l, "{caseless}:QQQQ", 15, 2, 0);
        zelk_pm_patterns_add_pattern(l, "h[aeiou]t [0-9]+", 16, 3, ZELK_PM_PATT_USE_REM);
        zelk_pm_patterns_add_pattern(l, "x(y|z)+w", 8, 4, 0);
        zelk_pm_patterns_add_domain_pattern(l, "{literal}:example.com", 21, 5, 0);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pm_h *h = zelk_pm_compile(l, fuzz_pm_match, 0, &err, "fuzz");
        zelk_pm_patterns_destroy(l);
        if (!h) {
            std::fprintf(stderr, "fuzz: the fixed matcher does not compile: %s\n",
                         err.message ? err.message : "?");
            std::abort();
        }
        return h;
    }();
    return pm;
}

// The error is initialised before anything can fail, so a caller may read its message after any
// null return.
zelk_pm_h *fuzz_kw_compile(const std::vector<FuzzKwRule> &rules, zelk_pm_error *err) {
    zelk_pm_error_init(err);
    zelk_pm_set *set = nullptr;
    if (zelk_pm_set_new(&set, nullptr) != 0)
        return nullptr;
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    zelk_pm_h *pm = nullptr;
    if (l) {
        zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 100, 0);
        uint32_t id = 0;
        // Rules get ids 1, 2, 3 in order; the first 99 stay clear of the 100 given to "abc".
        for (const FuzzKwRule &r : rules)
            zelk_pm_patterns_add_pattern_kw(l, r.lss.empty() ? nullptr : r.lss.data(),
                                            static_cast<uint32_t>(r.lss.size()), r.text.c_str(),
                                            ++id, 0);
        pm = zelk_pm_compile_with_set(set, l, fuzz_pm_match, 0, err, "fuzz");
        zelk_pm_patterns_destroy(l);
    }
    zelk_pm_set_destroy(set); // a matcher keeps its own reference
    return pm;
}

zelk_pm_h *fuzz_kw_seed_compile(const std::vector<FuzzKwRule> &rules) {
    zelk_pm_error err;
    zelk_pm_h *pm = fuzz_kw_compile(rules, &err);
    if (!pm) {
        std::fprintf(stderr, "fuzz: seed rules do not compile: %s\n",
                     err.message ? err.message : "?");
        for (const FuzzKwRule &r : rules)
            std::fprintf(stderr, "  %s\n", r.text.c_str());
        std::abort();
    }
    return pm;
}

namespace {

// Lives on the stack of fuzz_pm_exec for one execution and reaches fuzz_pm_match as its user data.
struct PmRun {
    int matches = 0, stop_after = 0;
};

} // namespace

// Data must be null or a PmRun. With null, or with stop_after 0, nothing is counted and the scan
// is never cut short.
int fuzz_pm_match(zelk_pm_h *, uint32_t, void *data, const uint8_t *, uint32_t, uint32_t,
                  zelk_vbuf *, int *cont) {
    auto *run = static_cast<PmRun *>(data);
    if (run && run->stop_after > 0 && ++run->matches >= run->stop_after)
        *cont = 0;
    return 0;
}

int fuzz_pm_exec(zelk_pm_h *pm, FuzzInput &in, zelk_pm_mask **masks,
                 const zelk_pm_prescan_result *prescan, zelk_pm_tier1_result *tier1) {
    const uint32_t flags = in.u32() & kFuzzExecFlags;
    const uint16_t back = in.u16();
    const uint16_t ctx_flags = in.u16();
    PmRun run;
    run.stop_after = in.u8();
    const std::string history = in.piece();
    const uint8_t chunk = in.u8();
    // A byte of 0 gives one buffer, and the largest remainder gives ZELK_PM_MAX_PARTS, so the
    // count is never zero.
    const uint32_t count = in.u8() % ZELK_PM_MAX_PARTS + 1;
    std::vector<std::string> parts;
    // For a count of 3 this reads two pieces, and the rest of the input becomes the third buffer.
    for (uint32_t i = 0; i + 1 < count; ++i)
        parts.push_back(in.piece());
    parts.push_back(in.rest());
    // Exactly sized copies: a read past a buffer's end is seen.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<const uint8_t *> bufs;
    std::vector<uint32_t> lens;
    for (const std::string &p : parts)
        bytes.emplace_back(p.begin(), p.end());
    // The pointers lead into bytes, which must stay unchanged until the execution is over. An
    // empty part may give a null pointer with length 0.
    for (const auto &b : bytes) {
        bufs.push_back(b.data());
        lens.push_back(static_cast<uint32_t>(b.size()));
    }
    const std::vector<uint8_t> hist(history.begin(), history.end());
    zelk_vbuf *vbuf = fuzz_scatter(hist, chunk);
    const int rc =
        zelk_pm_exec_with_state_prescan(pm, bufs.data(), lens.data(), count, vbuf, masks, &run,
                                        flags, back, nullptr, ctx_flags, prescan, tier1);
    zelk_vbuf_destroy(vbuf);
    return rc;
}

// Must follow the read order of fuzz_pm_exec. The zero before the text decodes as one buffer, so
// the text needs no length; history, when given, is scattered in chunks of 4.
FuzzSeed &fuzz_pm_exec_seed(FuzzSeed &seed, const std::string &text, const std::string &history,
                            uint32_t flags) {
    return seed.u32(flags)
        .u16(200)
        .u16(0)
        .u8(0)
        .piece(history)
        .u8(history.empty() ? 0 : 4)
        .u8(0)
        .bytes(text);
}

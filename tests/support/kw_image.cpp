// Keyword-manager images for tests and fuzz targets (see the header).
#include "support/kw_image.h"

#include <cstring>
#include <string>

#include "foundation/zelk_alloc.h"
#include "keywords/zelk_kw_mgr.h"
#include "pm/zelk_pm_exec.h"
#include "ruledb/zelk_kw_states_set.h"
#include "ruledb/zelk_pm_set.h"

// Turns keyword managers into byte images and back, and puts one input through the whole cycle.
// kw_image_one_input builds a small PM set, then each manager that loads against it is run,
// written as text, serialised and loaded again. All loads share that set, so it is destroyed only
// after the last manager is gone. Both memory counters are read before the set exists and compared
// after its destruction, so bytes left behind fail the input.
std::vector<uint8_t> kw_mgr_image(const zelk_kw_mgr *mgr) {
    void *h = const_cast<zelk_kw_mgr *>(mgr);
    const int size = zelk_kw_mgr_serialize_get_size(h);
    if (size <= 0)
        return {};
    std::vector<uint8_t> image(static_cast<size_t>(size));
    uint8_t *cursor = image.data();
    uint32_t left = uint32_t(size);
    // left must come down to 0: a size that promised too much gives an empty vector, not an image
    // with an unwritten tail.
    if (zelk_kw_mgr_serialize(h, &cursor, &left) != 0 || left != 0)
        return {};
    return image;
}

zelk_kw_mgr *kw_mgr_load(const std::vector<uint8_t> &image, zelk_pm_set *set, size_t n,
                         size_t chunk, void *shmem) {
    uint8_t *cursor = const_cast<uint8_t *>(image.data());
    uint32_t left = uint32_t(n);
    zelk_vbuf *vbuf = nullptr;
    zelk_vbuf_iter pos{};
    if (chunk) {
        vbuf = zelk_vbuf_create(1u << 30, 0);
        // The last piece takes what remains: n 10 with chunk 6 gives pieces of 6 and 4 bytes. A
        // failed create skips the loop and returns null below.
        for (size_t at = 0; vbuf && at < n; at += chunk) {
            const size_t len = n - at < chunk ? n - at : chunk;
            if (zelk_vbuf_add_buffer_ex(vbuf, image.data() + at, uint32_t(len), nullptr, 0) != 0) {
                zelk_vbuf_destroy(vbuf);
                return nullptr;
            }
        }
        if (!vbuf)
            return nullptr;
        // With a scatter buffer the reader gets a null cursor, while left still holds the full n.
        cursor = nullptr;
    }
    zelk_deserialize_reader r{&cursor, &left, vbuf, &pos, shmem};
    auto *mgr = static_cast<zelk_kw_mgr *>(zelk_kw_mgr_deserialize(set, &r));
    zelk_vbuf_destroy(vbuf);
    return mgr;
}

namespace {

int quiet_op(uint32_t, uint16_t, const char *, const zelk_state_group_s *, const char *, int32_t,
             uint16_t, void *, const int32_t *) {
    return 0;
}
// The low bit of method decides, so odd methods match and even ones do not.
int quiet_test(uint32_t method, uint16_t, const char *, const zelk_state_group_s *, const char *,
               uint16_t, void *, int *is_match, const int32_t *) {
    *is_match = method & 1;
    return 0;
}
int quiet_config(int32_t id, int32_t, void *, int32_t *value) {
    *value = id * 3;
    return 0;
}
// Moves one byte on (past the part at its end: the manager refuses that).
int quiet_inspect(const uint32_t params[4], zelk_kw_inspect_exec_data *data) {
    data->is_match = params[1] & 1;
    data->offset += 1;
    return 0;
}

// Runs mgr over a payload with stream data and callbacks; the stream's set goes again after.
void exercise(zelk_kw_mgr *mgr) {
    static const std::string payload = "GET /index.html?id=0042&x=\x01\x00\x07\xf9 HTTP/1.1";
    const auto *b = reinterpret_cast<const uint8_t *>(payload.data());
    // Both parts start at the same bytes; the second is only 12 long and ends after "GET
    // /index.h".
    const uint8_t *bufs[2] = {b, b};
    uint32_t lens[2] = {uint32_t(payload.size()), 12};
    zelk_kw_states_set *stream = nullptr;
    zelk_pm_exec_opq ctx{};
    ctx.match_start = -2;
    ctx.cont = 1;
    ctx.stream_data = &stream;
    ctx.stateop_global_op_cb = quiet_op;
    ctx.stateop_global_match_cb = quiet_test;
    ctx.config_cb = quiet_config;
    ctx.inspect_cb = quiet_inspect;
    // Both runs share ctx and stream, so the second starts with whatever stream states the first
    // left; matched and offset start afresh.
    for (int run = 0; run < 2; ++run) {
        int matched = 0;
        uint32_t offset = 0;
        zelk_kw_mgr_exec(mgr, bufs, lens, 2, &matched, &offset, &ctx);
    }
    if (stream)
        zelk_kw_states_set_destroy(stream);
    zelk_pm_clean_odp_cache(ctx.odp_cache); // a part beyond the two asked the host for it
}

void write_back(zelk_kw_mgr *mgr) {
    char *names[4] = {const_cast<char *>("p0"), const_cast<char *>("p1"), const_cast<char *>("p2"),
                      const_cast<char *>("p3")};
    int size = 0;
    // The size comes from the loaded image, so text above 1 MiB is skipped before anything is
    // allocated for it.
    if (zelk_kw_mgr_decompile_keywords_size(mgr, &size, names, 4) != 0 || size < 0 ||
        size > (1 << 20))
        return;
    std::vector<char> text(size_t(size) + 1);
    zelk_kw_mgr_decompile_keywords(mgr, text.data(), uint32_t(text.size()), names, 4);
}

} // namespace

bool kw_image_one_input(const uint8_t *data, size_t size) {
    const int bytes0 = zelk_pmglob_memory_get_alloc_total();
    const int64_t zt0 = zt_tally_bytes();
    bool ok = true;
    zelk_pm_set *set = nullptr;
    if (zelk_pm_set_new(&set, nullptr) != 0)
        return false;
    zelk_kw_states_data *states = nullptr;
    uint16_t id = 0;
    // Names for the ids an image may carry, and a frozen database for the groups.
    if (zelk_pm_set_get_states_data(set, &states) == 0) {
        zelk_kw_states_data_add_state(states, "a", &id);
        zelk_kw_states_data_add_group(states, "g", id, &id);
        zelk_kw_states_data_add_key(states, "k", &id);
    }
    zelk_pm_set_compile(set);
    const std::vector<uint8_t> image(data, data + size);
    int shmem_context = 0;
    const struct {
        size_t chunk;
        void *shmem;
    } loads[] = {{0, nullptr}, {size / 2 + 1, nullptr}, {0, &shmem_context}};
    for (const auto &load : loads) {
        zelk_kw_mgr *mgr = kw_mgr_load(image, set, size, load.chunk, load.shmem);
        // A refused input is no failure; ok is left as it was.
        if (!mgr)
            continue;
        exercise(mgr);
        write_back(mgr);
        const std::vector<uint8_t> again = kw_mgr_image(mgr);
        // Destroyed with the same shmem it was loaded with, and only after its image was taken.
        zelk_kw_mgr_destroy(mgr, load.shmem);
        // An empty image leaves second null, so a manager that loads but cannot be serialised also
        // fails the input.
        zelk_kw_mgr *second = again.empty() ? nullptr : kw_mgr_load(again, set, again.size());
        ok = ok && second != nullptr;
        zelk_kw_mgr_destroy(second, nullptr);
    }
    zelk_pm_set_destroy(set);
    return ok && zelk_pmglob_memory_get_alloc_total() == bytes0 && zt_tally_bytes() == zt0;
}

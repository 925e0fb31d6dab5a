// Available-id lists as runs of free ids.
#include "ruledb/zelk_id_runs.h"

#include "foundation/zelk_debug.h"
#include "ruledb/zelk_block_abs.h"

namespace {

// Builds and consumes lists of free ids, keeping a run's first id in the upper 32 bits of the
// node's data word and its last id in the lower 32, so [3, 7] is 0x300000007 and pointers must be
// 64 bits wide. Build turns the gaps between named ids into runs, take shortens the head run, and
// give_back undoes a take.
void *pack(uint32_t first, uint32_t last) {
    return reinterpret_cast<void *>((uintptr_t(first) << 32) | last);
}
uint32_t first_of(void *run) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(run) >> 32);
}
uint32_t last_of(void *run) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(run));
}

} // namespace

lst_t *zelk_id_runs_build(const zelk_hash *ids, uint32_t last, const char *func) {
    lst_t *list = lst_create(func);
    if (!list) {
        ZELK_DPRINT_ERR("Z_KW", "%s: lst_create() failed\n", func);
        return nullptr;
    }
    // The named ids, ascending: the gaps between them up to last are the runs.
    zelk_id_entry *named = nullptr;
    uint32_t n = 0;
    if (!zelk_block_sorted_ids(ids, &named, &n)) {
        lst_destroy(list);
        return nullptr;
    }
    uint64_t next = 1; // the smallest id not yet placed
    bool ok = true;
    // The extra pass at i == n adds the tail: ids 2 and 5 with last 7 give [1, 1], [3, 4] and [6,
    // 7]. The 64-bit next and bound do not wrap when last is UINT32_MAX.
    for (uint32_t i = 0; i <= n && ok && next <= last; ++i) {
        const uint64_t bound = i < n && named[i].id <= last ? named[i].id : uint64_t(last) + 1;
        if (next < bound)
            ok = lst_insert(list, pack(uint32_t(next), uint32_t(bound - 1)), func) != 0;
        next = bound + 1;
    }
    zelk_block_sorted_ids_free(named, n);
    if (!ok) {
        ZELK_DPRINT_ERR("Z_KW", "%s: lst_insert() failed\n", func);
        lst_destroy(list);
        return nullptr;
    }
    return list;
}

uint32_t zelk_id_runs_take(lst_t *list) {
    lst_pos head = lst_first(list);
    if (!head)
        return 0;
    void *run = lst_data(head);
    const uint32_t id = first_of(run);
    if (id >= last_of(run))
        lst_dequeue(list);
    else
        lst_set_data(head, pack(id + 1, last_of(run)));
    return id;
}

uint32_t zelk_id_runs_peek(lst_t *list, uint32_t *ids, uint32_t max) {
    uint32_t n = 0;
    void *run = nullptr;
    // The 64-bit id lets the inner loop end on a run that reaches UINT32_MAX.
    for (lst_pos p = lst_iterate(list, nullptr, &run); p && n < max; p = lst_iterate(list, p, &run))
        for (uint64_t id = first_of(run); id <= last_of(run) && n < max; ++id)
            ids[n++] = static_cast<uint32_t>(id);
    return n;
}

int zelk_id_runs_give_back(lst_t *list, uint32_t id) {
    if (!list || id == 0)
        return 0;
    // After 3 was taken from [3, 7], the head [4, 7] grows back to [3, 7]; after [3, 3] was used
    // up, a new node goes in front.
    lst_pos head = lst_first(list);
    if (head && first_of(lst_data(head)) == id + 1) {
        lst_set_data(head, pack(id, last_of(lst_data(head))));
        return 1;
    }
    return lst_insert_at_start(list, pack(id, id), "zelk_id_runs_give_back") != 0;
}

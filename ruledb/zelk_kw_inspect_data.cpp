// The inspection-function database: function ids, the flat form and the caller descriptor,
// the function map, and the PM data of the compile cache.
#include "ruledb/zelk_kw_inspect_data.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "ruledb/zelk_id_runs.h"

// Assigns numeric ids to inspection functions, identified by name, group and engine type, and
// moves the resulting database in and out of flat forms. func_block holds the whole database,
// while pm_data collects the functions passed to add_func since the last reset and is written in
// the same form. With a previous database, its ids are kept and the ids it left free are used
// before new ones are drawn from last_func_id. Reading a PM-data form replays its functions
// through add_func and demands the same ids.
static_assert(sizeof(zelk_user_inspect_data) == 16 &&
              offsetof(zelk_user_inspect_data, func_block) == 8);
// Pins the layout of the array that get_func_map hands out: name at 8, engine_type at 16, rounded
// up to 24 bytes. A change here alters what readers of the map see and the memory figure given
// below.
static_assert(sizeof(zelk_inspect_func_map_entry) == 24 &&
              offsetof(zelk_inspect_func_map_entry, group) == 4 &&
              offsetof(zelk_inspect_func_map_entry, name) == 8 &&
              offsetof(zelk_inspect_func_map_entry, engine_type) == 16);

namespace {

const char *const kTopic = "Z_KW";
// The most ids a function map holds (384 MiB of entries).
constexpr uint64_t kMaxMapIds = uint64_t(1) << 24;

#define KW_ERR(...) ZELK_DPRINT_ERR(kTopic, __VA_ARGS__)

bool valid_data(const zelk_kw_inspect_data *data, const char *func) {
    if (data)
        return true;
    KW_ERR("%s: _inspect_data is NULL\n", func);
    return false;
}

// The zeroing matters: last_func_id 0 makes new ids start at 1, and NULL members let destroy run
// on a half-filled record.
zelk_kw_inspect_data *new_record(const char *func) {
    auto *d = static_cast<zelk_kw_inspect_data *>(PM_KMALLOC(sizeof(zelk_kw_inspect_data), func));
    if (!d) {
        KW_ERR("%s: zelk_pmglob_memory_kmalloc() failed\n", func);
        return nullptr;
    }
    std::memset(d, 0, sizeof(*d));
    return d;
}

// Destroys the record on an early return. A success path must set d to NULL before it hands the
// record out, or the caller would receive a freed one.
struct DataGuard {
    zelk_kw_inspect_data *d;
    ~DataGuard() {
        if (d)
            zelk_kw_inspect_data_destroy(d);
    }
};

// The flat form: T, last_func_id, the block form (L and the elements), a reserved zero word.
void flat_walk(const zelk_inspect_func_block_set *block, uint32_t last, uint32_t total,
               zk::image_writer &w) {
    // The order of fields must match flat_read. Measuring and writing both run this walk, so the
    // length and the bytes come from one description.
    w.u32(total);
    w.u32(last);
    zelk_block_abs_flat_walk(&block->base, w);
    w.u32(0);
}

// Passes 0 for the total and the last id because both are fixed-width words, whose values do not
// affect the length.
int flat_len(const zelk_inspect_func_block_set *block, uint32_t *len, const char *func) {
    if (!block) {
        KW_ERR("%s: _inspect_data is NULL\n", func);
        return ZELK_RDB_FAIL;
    }
    if (!zelk_rdb_form_size(len,
                            [&](zk::image_writer &w, uint32_t) { flat_walk(block, 0, 0, w); })) {
        KW_ERR("%s: zelk_block_abs_get_flat_serialized_len() failed\n", func);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Measures first, because the total stands at the front of the form and must be known before the
// first word is written.
int flat_write(const zelk_inspect_func_block_set *block, uint32_t last, uint8_t *buf, uint32_t size,
               uint32_t *written, const char *func) {
    uint32_t need = 0;
    return flat_len(block, &need, func) &&
           zelk_rdb_form_write(
               buf, size, need, written, kTopic, func,
               [&](zk::image_writer &w, uint32_t total) { flat_walk(block, last, total, w); });
}

// The flat reader; bounded: ids must not pass the form's last_func_id (a PM-data form
// carries 0).
int flat_read(const uint8_t *buf, uint32_t len, zelk_kw_inspect_data **out, uint32_t *consumed,
              bool bounded, const char *func) {
    // A NULL buf is read as zero bytes long, whatever len says.
    zk::image_reader r(buf, buf ? len : 0);
    uint32_t total = 0;
    if (!zelk_rdb_form_total(r, buf, len, &total, kTopic, func))
        return ZELK_RDB_FAIL;
    zelk_kw_inspect_data *d = new_record(func);
    if (!d)
        return ZELK_RDB_FAIL;
    DataGuard guard{d};
    uint32_t n = 0;
    if (!r.u32(d->last_func_id)) {
        KW_ERR("%s: invalid format, last_func_id\n", func);
        return ZELK_RDB_FAIL;
    }
    if (!r.u32(n)) {
        KW_ERR("%s: invalid format, inspect_block\n", func);
        return ZELK_RDB_FAIL;
    }
    // n comes from the form, so it is checked before a view of n bytes is made: with 40 bytes
    // left, an n of 41 is refused.
    if (n > r.left()) {
        KW_ERR("%s: invalid format, inspect_block block\n", func);
        return ZELK_RDB_FAIL;
    }
    // The view presents the flat elements as a caller block set, so flat forms and descriptors go
    // through one loader.
    zelk_umem_view view(r.cursor(), n);
    if (!zelk_block_set_inspect_user_to_kernel(&view.set, 1, &d->func_block)) {
        KW_ERR("%s: zelk_block_set_inspect_user_to_kernel() failed, inspect_block\n", func);
        return ZELK_RDB_FAIL;
    }
    // An id above last_func_id would later be given out a second time: with last 5 and a function
    // stored as 6, the next new function would also get 6. An unbounded form is checked against
    // UINT32_MAX, since its stored 0 would already refuse id 1.
    if (!zelk_block_ids_within(d->func_block->id_to_func, bounded ? d->last_func_id : UINT32_MAX)) {
        KW_ERR("%s: deserialize() failed\n", func);
        return ZELK_RDB_FAIL;
    }
    // From here the caller owns the record. consumed is the form's total and not the reader's
    // position, so the closing reserved word, which is not read here, is counted too.
    guard.d = nullptr;
    *out = d;
    if (consumed)
        *consumed = total;
    return ZELK_RDB_OK;
}

} // namespace

// A NULL id_to_func is refused here, although zelk_id_runs_build would accept it and offer each id
// up to last as free.
int zelk_kw_inspect_data_get_available_id(const zelk_hash *id_to_func, uint32_t last, lst_t **out) {
    if (!id_to_func || !out) {
        KW_ERR("%s: invalid params: _id_to_func %p, _available_id %p\n", __func__,
               static_cast<const void *>(id_to_func), static_cast<void *>(out));
        return ZELK_RDB_FAIL;
    }
    *out = zelk_id_runs_build(id_to_func, last, __func__);
    return *out ? ZELK_RDB_OK : ZELK_RDB_FAIL;
}

int zelk_kw_inspect_data_persistent_init(zelk_kw_inspect_data *data, zelk_kw_inspect_data *prev) {
    if (!data || !prev || !prev->func_block) {
        KW_ERR("%s: invalid params: _persistent_data %p, _persistent_to %p\n", __func__,
               static_cast<void *>(data), static_cast<void *>(prev));
        return ZELK_RDB_FAIL;
    }
    // prev is borrowed: destroy does not free it, and add_func reads its func_block, so it must
    // stay alive for as long as functions are added to data.
    data->persistent_to = prev;
    if (!zelk_kw_inspect_data_get_available_id(prev->func_block->id_to_func, prev->last_func_id,
                                               &data->available)) {
        KW_ERR("%s: zelk_kw_inspect_data_get_available_id() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

int zelk_kw_inspect_data_new(zelk_kw_inspect_data **out, zelk_kw_inspect_data *prev) {
    const char *f = __func__;
    if (!out) {
        KW_ERR("%s: _inspect_data is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    *out = nullptr;
    zelk_kw_inspect_data *d = new_record(f);
    if (!d)
        return ZELK_RDB_FAIL;
    DataGuard guard{d};
    if (!zelk_inspect_func_block_set_new(&d->func_block, 1, 1)) {
        KW_ERR("%s: zelk_inspect_block_set_new() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    if (prev) {
        // Starting from the previous last id keeps fresh ids above the previous range; the gaps
        // inside that range are served by the available list.
        d->last_func_id = prev->last_func_id;
        if (!zelk_kw_inspect_data_persistent_init(d, prev)) {
            KW_ERR("%s: zelk_kw_inspect_data_persistent_init() failed\n", f);
            return ZELK_RDB_FAIL;
        }
    }
    // add_func records its functions in pm_data as well and fails without it, so a new record
    // starts with an empty one.
    if (!zelk_kw_inspect_data_reset_pm_data(d)) {
        KW_ERR("%s: zelk_kw_inspect_data_reset_pm_data() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    guard.d = nullptr;
    *out = d;
    return ZELK_RDB_OK;
}

// data must not be NULL. Adding a function again with the same id succeeds without a second entry,
// while a different id for it is refused, so that pm_data gives one id per function.
int zelk_kw_inspect_data_add_func_to_pm_data(zelk_kw_inspect_data *data, const char *name,
                                             uint32_t group, uint32_t engine_type,
                                             uint32_t func_id) {
    const char *f = __func__;
    if (!data->pm_data) {
        KW_ERR("%s: _pm_inspect_data is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    const uint32_t found =
        zelk_inspect_func_block_set_lookup(data->pm_data, name, group, engine_type);
    if (found == func_id)
        return ZELK_RDB_OK;
    if (found) {
        KW_ERR("%s: func %s, id %d, is found with id %d", f, name, static_cast<int>(func_id),
               static_cast<int>(found));
        return ZELK_RDB_FAIL;
    }
    if (!zelk_inspect_func_block_set_add(data->pm_data, func_id, group, engine_type, name)) {
        KW_ERR("%s: zelk_block_set_abs_add() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// The id is chosen in this order: the one already in func_block, the previous database's id, the
// smallest id that database left free, then last_func_id + 1. With a previous database of a = 1
// and b = 3 and last 3, adding b gives 3, a new c gives 2 and a new d gives 4. func_id is written
// only once both func_block and pm_data hold the function.
int zelk_kw_inspect_data_add_func(zelk_kw_inspect_data *data, const char *name, uint32_t group,
                                  uint32_t *func_id, uint32_t engine_type) {
    const char *f = __func__;
    if (!data || !name || !func_id) {
        KW_ERR("%s: invalid params: _inspect_data %p, _func_name %p, _func_id %p\n", f,
               static_cast<void *>(data), static_cast<const void *>(name),
               static_cast<void *>(func_id));
        return ZELK_RDB_FAIL;
    }
    if (!data->func_block || !data->func_block->func_to_id) {
        KW_ERR("%s: func_to_id is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    uint32_t id = zelk_inspect_func_block_set_lookup(data->func_block, name, group, engine_type);
    if (!id) {
        if (const zelk_kw_inspect_data *prev = data->persistent_to) {
            // Never skipped: an id the previous policy gave this function must not go to another.
            if (!prev->func_block || !prev->func_block->func_to_id) {
                KW_ERR("%s: persistent_to has no func_to_id\n", f);
                return ZELK_RDB_FAIL;
            }
            // An id found here cannot also be in available, which was built from the ids that have
            // no function in this same database, so the two sources do not collide.
            id = zelk_inspect_func_block_set_lookup(prev->func_block, name, group, engine_type);
        }
        bool recycled = false, fresh = false;
        if (!id && data->available) {
            id = zelk_id_runs_take(data->available);
            recycled = id != 0;
        }
        if (!id) {
            // From UINT32_MAX the sum wraps to 0, which is also the lookup's answer for an absent
            // function, so the ids then count as used up.
            const uint32_t next = data->last_func_id + 1;
            if (next == 0) {
                KW_ERR("%s: last_func_id + 1 %d < last_func_id %d\n", f, static_cast<int>(next),
                       static_cast<int>(data->last_func_id));
                return ZELK_RDB_FAIL;
            }
            id = next;
            fresh = true;
        }
        // A failed add must not use up an id: a recycled one goes back to the list, and
        // last_func_id moves only after success. The next call then gets the same id again.
        if (!zelk_inspect_func_block_set_add(data->func_block, id, group, engine_type, name)) {
            KW_ERR("%s: zelk_block_set_abs_add() failed\n", f);
            if (recycled)
                zelk_id_runs_give_back(data->available, id);
            return ZELK_RDB_FAIL;
        }
        if (fresh)
            data->last_func_id = id;
    }
    // Runs for functions already known too, so pm_data names what was asked for since the last
    // reset and not just what was new.
    if (!zelk_kw_inspect_data_add_func_to_pm_data(data, name, group, engine_type, id)) {
        KW_ERR("%s: zelk_kw_inspect_data_add_func_to_pm_data() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    *func_id = id;
    return ZELK_RDB_OK;
}

// The record comes out without pm_data, so add_func refuses it until reset_pm_data has made one.
int zelk_kw_inspect_data_deserialize_from_user(const zelk_user_inspect_data *desc,
                                               zelk_kw_inspect_data **out) {
    const char *f = __func__;
    if (!desc || !out) {
        KW_ERR("%s: invalid _user_inspect_data %p, _inspect_data %p\n", f,
               static_cast<const void *>(desc), static_cast<void *>(out));
        return ZELK_RDB_FAIL;
    }
    *out = nullptr;
    // Both fields are taken from one local copy, which also means that desc needs no particular
    // alignment.
    zelk_user_inspect_data copy;
    std::memcpy(&copy, desc, sizeof(copy));
    zelk_kw_inspect_data *d = new_record(f);
    if (!d)
        return ZELK_RDB_FAIL;
    DataGuard guard{d};
    const auto *blocks =
        reinterpret_cast<const zelk_umem_block_set *>(static_cast<uintptr_t>(copy.func_block));
    if (!zelk_block_set_inspect_user_to_kernel(blocks, 0, &d->func_block)) {
        KW_ERR("%s: zelk_block_set_inspect_user_to_kernel() failed for inspect\n", f);
        return ZELK_RDB_FAIL;
    }
    d->last_func_id = copy.last_func_id;
    // The same rule as in flat_read, with the bound in force every time, since the descriptor's
    // last_func_id is what new ids would be counted from.
    if (!zelk_block_ids_within(d->func_block->id_to_func, d->last_func_id)) {
        KW_ERR("%s: deserialize() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    guard.d = nullptr;
    *out = d;
    return ZELK_RDB_OK;
}

int zelk_kw_inspect_data_get_flat_serialized_len(const zelk_kw_inspect_data *data, uint32_t *len) {
    if (!valid_data(data, __func__) || !len)
        return ZELK_RDB_FAIL;
    return flat_len(data->func_block, len, __func__);
}

int zelk_kw_inspect_data_flat_serialize_to_user(const zelk_kw_inspect_data *data, uint8_t *buf,
                                                uint32_t size, uint32_t *written) {
    if (!valid_data(data, __func__))
        return ZELK_RDB_FAIL;
    return flat_write(data->func_block, data->last_func_id, buf, size, written, __func__);
}

// Reads with the bound on, because this form carries the real last_func_id where a PM-data form
// carries 0. As in a record from a descriptor, pm_data is left NULL.
int zelk_kw_inspect_data_flat_deserialize(const uint8_t *buf, uint32_t len,
                                          zelk_kw_inspect_data **out, uint32_t *consumed) {
    if (!out) {
        KW_ERR("%s: _inspect_data is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    *out = nullptr;
    return flat_read(buf, len, out, consumed, true, __func__);
}

// persistent_to is left alone, because the record does not own it. Members that were not reached
// during creation are still NULL here.
void zelk_kw_inspect_data_destroy(zelk_kw_inspect_data *data) {
    if (!valid_data(data, __func__))
        return;
    zelk_inspect_block_set_destroy(data->func_block, 1);
    zelk_inspect_block_set_destroy(data->pm_data, 1);
    lst_destroy(data->available);
    PM_KFREE(data, sizeof(*data), "zelk_kw_inspect_data_new");
}

// Only checks that data is present; nothing is converted or written.
int zelk_kw_inspect_data_serialize(zelk_kw_inspect_data *data) {
    return valid_data(data, __func__) ? ZELK_RDB_OK : ZELK_RDB_FAIL;
}

// Answers 0 on success and -1 on failure, unlike the ZELK_RDB results, where failure tests as
// false. A database without functions is a success with a NULL map and count 0. Otherwise the
// array passes to the caller, but the names in it point into data's blocks and must not outlive
// them.
int zelk_kw_inspect_data_get_func_map(const zelk_kw_inspect_data *data,
                                      zelk_inspect_func_map_entry **map, uint32_t *count) {
    const char *f = __func__;
    if (!data || !data->func_block || !data->func_block->id_to_func || !map || !count) {
        KW_ERR("%s: _inspect_data %p\n", f, static_cast<const void *>(data));
        return -1;
    }
    *map = nullptr;
    *count = 0;
    zelk_hash *ids = data->func_block->id_to_func;
    if (zelk_hash_nelements(ids) == 0) {
        ZELK_DPRINT_INFO(kTopic, "%s: no func\n", f);
        return 0;
    }
    // The array is indexed by id, so slot 0 exists as well: last_func_id 3 with functions 1 and 3
    // gives 4 entries in 96 bytes, with used 0 in entries 0 and 2. The 64-bit sum keeps a
    // last_func_id of UINT32_MAX from making n 0.
    const uint64_t n = uint64_t(data->last_func_id) + 1;
    const uint64_t bytes = n * sizeof(zelk_inspect_func_map_entry);
    // last_func_id comes with the database from outside and may stand far above its
    // functions: a map past kMaxMapIds ids is refused before it is allocated.
    auto *entries = n > kMaxMapIds ? nullptr
                        : static_cast<zelk_inspect_func_map_entry *>(ZT_KMALLOC(bytes, f));
    if (!entries) {
        KW_ERR("%s: zt_kmalloc() failed\n", f);
        return -1;
    }
    std::memset(entries, 0, bytes);
    // mask is the highest bucket index, hence the <=. The order of the buckets does not matter,
    // since an entry goes to the slot of its id.
    for (uint32_t b = 0; b <= ids->mask; ++b) {
        for (const zelk_hash_entry *e = ids->buckets[b]; e; e = e->next) {
            const zelk_inspect_func_s func =
                zelk_inspect_func_read(reinterpret_cast<const void *>(e->value));
            // The range test protects the write into the array, and used catches two entries with
            // one id. Either case frees the array while *map is still NULL.
            if (e->key >= n || entries[e->key].used) {
                KW_ERR("%s: failed for func_id %d, %s\n", f, static_cast<int>(e->key), func.name);
                ZT_KFREE(entries, bytes, f);
                return -1;
            }
            entries[e->key] = {1, func.group, func.name, func.engine_type};
        }
    }
    ZELK_DPRINT_INFO(kTopic, "%s: %d entries\n", f, static_cast<int>(n));
    *map = entries;
    *count = static_cast<uint32_t>(n);
    return 0;
}

const char *zelk_kw_inspect_data_get_func_name(const zelk_kw_inspect_data *data,
                                               uint32_t func_id) {
    if (!data || !data->func_block || !data->func_block->id_to_func)
        return nullptr;
    // The link leads to the entry itself, or to NULL for an unknown id. The name returned lies in
    // data's blocks and must not be used after them.
    zelk_hash_entry **link = zelk_hash_find_hashent(data->func_block->id_to_func, func_id);
    if (!link || !*link)
        return nullptr;
    return zelk_inspect_func_read(reinterpret_cast<const void *>((*link)->value)).name;
}

int zelk_kw_inspect_data_reset_pm_data(zelk_kw_inspect_data *data) {
    if (!valid_data(data, __func__))
        return ZELK_RDB_FAIL;
    // The field is cleared before the new set is made, so a failed allocation does not leave a
    // freed pointer for destroy to release again.
    zelk_inspect_block_set_destroy(data->pm_data, 1);
    data->pm_data = nullptr;
    if (!zelk_inspect_func_block_set_new(&data->pm_data, 1, 0)) {
        KW_ERR("%s: zelk_inspect_block_set_new() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

int zelk_kw_inspect_data_get_pm_data_serialized_len(const zelk_kw_inspect_data *data,
                                                    uint32_t *len) {
    if (!valid_data(data, __func__) || !len)
        return ZELK_RDB_FAIL;
    if (!data->pm_data) {
        KW_ERR("%s: _pm_inspect_data is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    // PM data is measured by the same walk as the full database, so both forms have the same
    // fields.
    return flat_len(data->pm_data, len, __func__);
}

int zelk_kw_inspect_data_pm_data_serialize(const zelk_kw_inspect_data *data, uint8_t *buf,
                                           uint32_t size, uint32_t *written) {
    if (!valid_data(data, __func__))
        return ZELK_RDB_FAIL;
    if (!data->pm_data) {
        KW_ERR("%s: _pm_inspect_data is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    // Writes 0 as the last id, which is why add_serialized_pm_data reads the form without the
    // bound.
    return flat_write(data->pm_data, 0, buf, size, written, __func__);
}

int zelk_kw_inspect_data_add_serialized_pm_data(zelk_kw_inspect_data *data, const uint8_t *buf,
                                                uint32_t len, uint32_t *consumed) {
    const char *f = __func__;
    if (!valid_data(data, f))
        return ZELK_RDB_FAIL;
    // The form is loaded into a record of its own first, so a malformed one is refused before data
    // is changed.
    zelk_kw_inspect_data *form = nullptr;
    uint32_t total = 0;
    if (!flat_read(buf, len, &form, &total, false, "zelk_kw_inspect_data_flat_deserialize")) {
        KW_ERR("%s: zelk_kw_inspect_data_flat_deserialize() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    // The guard frees the temporary record on each return below. consumed is set as soon as the
    // form has been read, even if a later id mismatch makes the call fail.
    DataGuard guard{form};
    if (consumed)
        *consumed = total;
    // Ascending id order: recycled and new ids come out as they did when the form was written.
    zelk_id_entry *entries = nullptr;
    uint32_t n = 0;
    if (!zelk_block_sorted_ids(form->func_block->id_to_func, &entries, &n))
        return ZELK_RDB_FAIL;
    int ok = ZELK_RDB_OK;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const zelk_inspect_func_s func =
            zelk_inspect_func_read(reinterpret_cast<const void *>(entries[i].value));
        // The function must get the id it has in the form. In an empty database without a previous
        // one, a form with ids 1 and 3 fails, as its second function gets 2. Functions added
        // before the failure stay in data.
        uint32_t got = 0;
        if (!zelk_kw_inspect_data_add_func(data, func.name, func.group, &got, func.engine_type)) {
            KW_ERR("%s: zelk_kw_inspect_data_add_func() failed\n", f);
            ok = ZELK_RDB_FAIL;
        } else if (got != entries[i].id) {
            KW_ERR("%s: func %s, id %d, assigned id %d\n", f, func.name,
                   static_cast<int>(entries[i].id), static_cast<int>(got));
            ok = ZELK_RDB_FAIL;
        }
    }
    // The loop ends through ok and not through a return, so that the sorted entries are released
    // on failure too.
    zelk_block_sorted_ids_free(entries, n);
    return ok;
}

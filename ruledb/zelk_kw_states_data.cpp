// The states database: ids of state, group and key names, the compile step that freezes the
// groups, the flat form and the caller descriptor, and the PM data of the compile cache.
#include "ruledb/zelk_kw_states_data.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "ruledb/zelk_id_runs.h"
#include "ruledb/zelk_kw_states_set.h"

// The caller fills this record and zelk_kw_states_data_deserialize_from_user copies it byte for
// byte, so its layout is an agreement with code built elsewhere. The three 16-bit last ids end at
// byte 10, padding runs to 16, and four 8-byte block addresses fill the rest up to 48. Moving a
// field stops the build instead of letting an address be read from the wrong bytes.
static_assert(sizeof(zelk_user_states_data) == 48 &&
              offsetof(zelk_user_states_data, last_state) == 4 &&
              offsetof(zelk_user_states_data, last_group) == 6 &&
              offsetof(zelk_user_states_data, last_key) == 8 &&
              offsetof(zelk_user_states_data, states_block) == 16 &&
              offsetof(zelk_user_states_data, groups_block) == 24 &&
              offsetof(zelk_user_states_data, group_states_block) == 32 &&
              offsetof(zelk_user_states_data, keys_block) == 40);

namespace {

const char *const kTopic = "Z_KW";
constexpr uint32_t kBuckets = 2048;

#define KW_ERR(...) ZELK_DPRINT_ERR(kTopic, __VA_ARGS__)

// Registered as the value destructor of the group hashes, which makes such a hash the owner of the
// sets stored in it. A set must not be freed separately once it has been inserted.
void destroy_states_set(uintptr_t set) {
    zelk_kw_states_set_destroy(reinterpret_cast<zelk_kw_states_set *>(set));
}

// Makes the hash from group id to set of states, both for the database and for its PM data. func
// is the caller's name, so that messages point at the public function that failed. A hash that
// could not be given its destructor is thrown away, because the sets put into it later would leak.
zelk_hash *new_group_hash(const char *func) {
    zelk_hash *h = zelk_hash_create_with_ksleep(kBuckets, zelk_hash_intvalue, zelk_hash_intcmp, 0,
                                                __FILE__, __LINE__);
    if (!h) {
        KW_ERR("%s: zelk_hash_create_with_ksleep() failed\n", func);
        return nullptr;
    }
    if (!zelk_hash_set_destr(h, destroy_states_set, nullptr)) {
        KW_ERR("%s: zelk_hash_set_destr() failed\n", func);
        zelk_hash_destroy(h);
        return nullptr;
    }
    return h;
}

// One kind of name: its block, last id, available ids and messages.
struct NameKind {
    const char *what;
    // Pointers to members, so that name_id runs the same steps on whichever block, last id and
    // list the kind selects. The three must belong to the same kind of name, or ids would be
    // counted in one space and stored in another.
    zelk_state_block_set *zelk_kw_states_data::*block;
    uint16_t zelk_kw_states_data::*last;
    lst_t *zelk_kw_states_data::*available;
    // A format string that takes the function name, the wrapped next id and the last id, in that
    // order. no_str_to_id takes the function name alone.
    const char *overflow;
    const char *no_str_to_id;
};

const NameKind kStates = {"state",
                          &zelk_kw_states_data::states_block,
                          &zelk_kw_states_data::last_state,
                          &zelk_kw_states_data::available_states,
                          "%s: last_state + 1 %d < last_state %d\n",
                          "%s: _states_data->groups_block->str_to_id is NULL\n"};
const NameKind kGroups = {"group",
                          &zelk_kw_states_data::groups_block,
                          &zelk_kw_states_data::last_group,
                          &zelk_kw_states_data::available_groups,
                          "%s: last_group + 1 %d < last_group %d\n",
                          "%s: _states_data->groups_block->str_to_id is NULL\n"};
const NameKind kKeys = {"key",
                        &zelk_kw_states_data::keys_block,
                        &zelk_kw_states_data::last_key,
                        &zelk_kw_states_data::available_keys,
                        "%s: last_state + 1 %d < last_state %d\n",
                        "%s: _states_data->keys_block->str_to_id is NULL\n"};

// The id rule: this database's id, else the previous database's, else a recycled id, else
// last + 1; a name new to this database is added to its block.
int name_id(zelk_kw_states_data *data, const NameKind &kind, const char *name, uint16_t *out,
            const char *func) {
    zelk_state_block_set *block = data->*kind.block;
    if (!block || !block->str_to_id) {
        KW_ERR(kind.no_str_to_id, func);
        return ZELK_RDB_FAIL;
    }
    // Id 0 stands for "not found" throughout, which is why ids start at 1. A name already in this
    // database returns here, so naming it twice changes neither the list nor the last id.
    uint16_t id = zelk_state_block_set_lookup(block, name);
    if (id) {
        *out = id;
        return ZELK_RDB_OK;
    }
    // Example with a previous policy whose last id is 5 and whose id 4 is unused: a name it knew
    // as 2 gets 2 again, the first unknown name gets the recycled 4, and the next one gets 6.
    if (const zelk_kw_states_data *prev = data->persistent_to) {
        const zelk_state_block_set *earlier = prev->*kind.block;
        // Never skipped: an id the previous policy gave this name must not go to another.
        if (!earlier || !earlier->str_to_id) {
            KW_ERR("%s: persistent_to has no str_to_id\n", func);
            return ZELK_RDB_FAIL;
        }
        id = zelk_state_block_set_lookup(earlier, name);
    }
    lst_t *available = data->*kind.available;
    bool recycled = false, fresh = false;
    if (!id && available) {
        // The take answers 0 when the list has nothing left to give, and the code then falls
        // through to last + 1.
        id = static_cast<uint16_t>(zelk_id_runs_take(available));
        recycled = id != 0;
    }
    // A reference into the database, but it is moved only after the block has accepted the name,
    // so a failed add does not use up a new id.
    uint16_t &last = data->*kind.last;
    if (!id) {
        // The sum is cut back to 16 bits: with last at 65535 it becomes 0, which is the "no id"
        // value, so the name is refused instead of being stored under it.
        const uint16_t next = static_cast<uint16_t>(last + 1);
        if (next == 0) {
            KW_ERR(kind.overflow, func, next, last);
            return ZELK_RDB_FAIL;
        }
        id = next;
        fresh = true;
    }
    // On failure a recycled id goes back to the list for a later name. An id from last + 1 needs
    // no undoing because last has not moved yet, and one inherited from the previous database was
    // not taken from anywhere.
    if (!zelk_state_block_set_add(block, id, name)) {
        KW_ERR("%s: zelk_block_set_abs_add() failed\n", func);
        if (recycled)
            zelk_id_runs_give_back(available, id);
        return ZELK_RDB_FAIL;
    }
    if (fresh)
        last = id;
    *out = id;
    return ZELK_RDB_OK;
}

// States and keys in the PM data: the same id, or added; another id fails.
int mirror_name(zelk_kw_states_data *data, zelk_state_block_set *zelk_kw_states_pm_data::*block,
                const char *found_fmt, const char *name, uint16_t id, const char *func) {
    // The PM data hands out no ids itself; it records what name_id decided. Databases loaded from
    // a descriptor or a flat form have no PM data, so adding a state or key to them fails here.
    if (!data->pm_data) {
        KW_ERR("%s: _pm_states_data is NULL\n", func);
        return ZELK_RDB_FAIL;
    }
    zelk_state_block_set *pm_block = data->pm_data->*block;
    const uint16_t found = zelk_state_block_set_lookup(pm_block, name);
    if (found == id)
        return ZELK_RDB_OK;
    // The recorded pairs are replayed later and must lead to the same ids, so a name that already
    // stands under another id is an error and is not overwritten.
    if (found) {
        KW_ERR(found_fmt, func, name, id, found);
        return ZELK_RDB_FAIL;
    }
    if (!zelk_state_block_set_add(pm_block, id, name)) {
        KW_ERR("%s: zelk_block_set_abs_add() failed\n", func);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Also runs on half-built records, where some of these pointers are still null from new_record.
// The pointers are cleared afterwards so that nothing can reach the freed blocks through the
// record.
void destroy_blocks(zelk_kw_states_data *d) {
    zelk_state_block_set_destroy(d->states_block, 1);
    zelk_state_block_set_destroy(d->groups_block, 1);
    zelk_state_block_set_destroy(d->keys_block, 1);
    zelk_state_group_block_set_destroy(d->group_states_block, 1);
    d->states_block = d->groups_block = d->keys_block = nullptr;
    d->group_states_block = nullptr;
}

zelk_kw_states_data *new_record(const char *func) {
    auto *d = static_cast<zelk_kw_states_data *>(PM_KMALLOC(sizeof(zelk_kw_states_data), func));
    if (!d) {
        KW_ERR("%s: zelk_pmglob_memory_kmalloc() failed\n", func);
        return nullptr;
    }
    // The zeroes carry meaning: null blocks, hashes and lists mean "not built yet" to the destroy
    // path and to the checks in serialize, and last ids of 0 make the first new name get id 1.
    std::memset(d, 0, sizeof(*d));
    return d;
}

// Destroys a half-built database on the way out unless released (d cleared).
struct DataGuard {
    zelk_kw_states_data *d;
    ~DataGuard() {
        if (d)
            zelk_kw_states_data_destroy(d);
    }
};

// Ids read from a form: none is 0 or above the form's last id (bounded), and none repeats
// (the element readers refuse repeats).
bool ids_valid(const zelk_kw_states_data *d, bool bounded) {
    // The unbounded case is for PM-data forms, whose last ids are written as 0. Tested against
    // those, a form holding state 3 would be refused, so the limit becomes 65535 and the check
    // still turns away id 0. The group states are tested against last_group too, because their
    // keys are group ids.
    const uint32_t any = UINT16_MAX;
    return zelk_block_ids_within(d->states_block->id_to_str, bounded ? d->last_state : any) &&
           zelk_block_ids_within(d->groups_block->id_to_str, bounded ? d->last_group : any) &&
           zelk_block_ids_within(d->keys_block->id_to_str, bounded ? d->last_key : any) &&
           zelk_block_ids_within(d->group_states_block->group_by_id, bounded ? d->last_group : any);
}

// The flat form: T, version, the last ids, then the four block forms.
void flat_walk(const zelk_kw_states_data *d, uint32_t total, zk::image_writer &w) {
    // One walk serves both measuring and writing, so the length and the bytes cannot drift apart.
    // The order must match flat_read: states, groups, keys, then group states. The caller
    // descriptor lists group states before keys, so the two layouts must not be mixed up.
    w.u32(total);
    w.u32(d->version);
    w.u16(d->last_state);
    w.u16(d->last_group);
    w.u16(d->last_key);
    zelk_block_abs_flat_walk(&d->states_block->base, w);
    zelk_block_abs_flat_walk(&d->groups_block->base, w);
    zelk_block_abs_flat_walk(&d->keys_block->base, w);
    zelk_block_abs_flat_walk(&d->group_states_block->base, w);
}

int flat_len(const zelk_kw_states_data *d, uint32_t *len, const char *func) {
    if (!d->states_block || !d->groups_block || !d->keys_block) {
        KW_ERR("%s: invalid _states_data %p\n", func, static_cast<const void *>(d));
        return ZELK_RDB_FAIL;
    }
    // This block exists only after zelk_kw_states_data_serialize or a load. A database that is
    // still collecting groups in its hash therefore has no flat length.
    if (!d->group_states_block) {
        KW_ERR("%s: zelk_block_abs_get_flat_serialized_len() failed for group_states_block\n",
               func);
        return ZELK_RDB_FAIL;
    }
    // The walk runs with a total of 0 because the total is not known yet. It takes up the same
    // word whatever its value, so the measured size is right.
    if (!zelk_rdb_form_size(len, [&](zk::image_writer &w, uint32_t) { flat_walk(d, 0, w); })) {
        KW_ERR("%s: zelk_block_abs_get_flat_serialized_len() failed for group_states_block\n",
               func);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

int flat_write(const zelk_kw_states_data *d, uint8_t *buf, uint32_t size, uint32_t *written,
               const char *func) {
    uint32_t need = 0;
    // The size is measured afresh here and not taken from the caller, so the check against the
    // buffer uses the database as it is now. A failed measurement stops the expression before
    // anything is written.
    return flat_len(d, &need, func) &&
           zelk_rdb_form_write(
               buf, size, need, written, kTopic, func,
               [&](zk::image_writer &w, uint32_t total) { flat_walk(d, total, w); });
}

// One block of a flat form: its length word and that many bytes within the buffer, loaded as
// a one-block caller block set.
struct BlockField {
    const char *short_len;
    const char *short_bytes;
};

bool read_block(zk::image_reader &r, const BlockField &field, const char *func,
                const uint8_t **bytes, uint32_t *len) {
    // Nothing is copied: bytes points into the caller's buffer, which has to stay in place until
    // the block has been loaded from it.
    if (!r.u32(*len)) {
        KW_ERR(field.short_len, func);
        return false;
    }
    // Comparing with what is left, and not adding the length to the cursor, means a huge length
    // word cannot wrap around. With 12 bytes left, a length of 20 is refused and one of 12 is
    // accepted.
    if (*len > r.left()) {
        KW_ERR(field.short_bytes, func);
        return false;
    }
    *bytes = r.cursor();
    r.skip(*len);
    return true;
}

// The flat reader; bounded: ids must not pass the form's last ids (a PM-data form carries 0).
int flat_read(const uint8_t *buf, uint32_t len, zelk_kw_states_data **out, uint32_t *consumed,
              bool bounded, const char *func) {
    // A null buffer is read as having length 0, whatever len says, so the reader is not started on
    // an address that is not there.
    zk::image_reader r(buf, buf ? len : 0);
    uint32_t total = 0;
    if (!zelk_rdb_form_total(r, buf, len, &total, kTopic, func))
        return ZELK_RDB_FAIL;
    zelk_kw_states_data *d = new_record(func);
    if (!d)
        return ZELK_RDB_FAIL;
    // From here on a failing return destroys the record together with the blocks loaded so far.
    // The caller's pointer is not touched until the form has passed the last check.
    DataGuard guard{d};
    if (!r.u32(d->version)) {
        KW_ERR("%s: invalid format, version\n", func);
        return ZELK_RDB_FAIL;
    }
    if (!r.u16(d->last_state)) {
        KW_ERR("%s: invalid format, last_state\n", func);
        return ZELK_RDB_FAIL;
    }
    if (!r.u16(d->last_group) || !r.u16(d->last_key)) {
        KW_ERR("%s: invalid format, last_group\n", func);
        return ZELK_RDB_FAIL;
    }
    static const BlockField kStatesField = {"%s: invalid format, states_block\n",
                                            "%s: invalid format, states_block block\n"};
    static const BlockField kGroupsField = {"%s: invalid format, groups_block\n",
                                            "%s: invalid format, groups_block block\n"};
    static const BlockField kKeysField = {"%s: invalid format, keys_block\n",
                                          "%s: invalid format, states_block block\n"};
    static const BlockField kGroupStatesField = {"%s: invalid format, group_states_block\n",
                                                 "%s: invalid format, group_states_block block\n"};
    // The rows are read from the buffer in this order, so it has to stay the order in which
    // flat_walk writes the blocks. The group states follow separately because they go through a
    // different loader.
    struct NameBlock {
        const BlockField *field;
        zelk_state_block_set **block;
        const char *failed;
    } names[] = {
        {&kStatesField, &d->states_block,
         "%s: zelk_block_set_state_user_to_kernel() failed for states\n"},
        {&kGroupsField, &d->groups_block,
         "%s: zelk_block_set_state_user_to_kernel() failed for group\n"},
        {&kKeysField, &d->keys_block,
         "%s: zelk_block_set_state_user_to_kernel() failed for states\n"},
    };
    const uint8_t *bytes = nullptr;
    uint32_t n = 0;
    for (const NameBlock &b : names) {
        if (!read_block(r, *b.field, func, &bytes, &n))
            return ZELK_RDB_FAIL;
        // Wraps the bytes as a set of one block, so that the loader for caller descriptors can
        // also be used for flat forms. The view is made anew for each block.
        zelk_umem_view view(bytes, n);
        if (!zelk_block_set_state_user_to_kernel(&view.set, 1, b.block)) {
            KW_ERR(b.failed, func);
            return ZELK_RDB_FAIL;
        }
    }
    if (!read_block(r, kGroupStatesField, func, &bytes, &n))
        return ZELK_RDB_FAIL;
    zelk_umem_view view(bytes, n);
    if (!zelk_state_group_set_state_user_to_kernel(&view.set, &d->group_states_block)) {
        KW_ERR("%s: zelk_state_group_set_state_user_to_kernel() failed for group\n", func);
        return ZELK_RDB_FAIL;
    }
    // Comes after the last load because the check reads the id hashes of the four blocks and would
    // meet null pointers earlier.
    if (!ids_valid(d, bounded)) {
        KW_ERR("%s: deserialize() failed\n", func);
        return ZELK_RDB_FAIL;
    }
    // Ownership passes to the caller here: clearing the guard keeps its destructor from destroying
    // the record that is being returned.
    guard.d = nullptr;
    *out = d;
    if (consumed)
        *consumed = total;
    return ZELK_RDB_OK;
}

bool valid_data(const zelk_kw_states_data *data, const char *func) {
    if (data)
        return true;
    KW_ERR("%s: _states_data is NULL\n", func);
    return false;
}

} // namespace

// ---- construction and loading ----

int zelk_kw_states_data_get_available_id(const zelk_hash *id_to_str, uint16_t last, lst_t **out) {
    // Collects the ids up to last that a new name may take over. A null result counts as a failure
    // to build the list, not as "no free ids", so the caller gives up instead of going on without
    // recycling.
    if (!out)
        return ZELK_RDB_FAIL;
    *out = zelk_id_runs_build(id_to_str, last, __func__);
    return *out ? ZELK_RDB_OK : ZELK_RDB_FAIL;
}

int zelk_kw_states_data_persistent_init(zelk_kw_states_data *data, zelk_kw_states_data *prev) {
    // The previous database is borrowed: name_id and the comparison functions read its blocks, so
    // it must stay alive while they are in use. The last ids are not copied here.
    // zelk_kw_states_data_new has done that before the call, which keeps recycled ids (up to the
    // previous last) apart from new ones (above it). The list pointers are overwritten, so the
    // record must not hold lists yet.
    if (!data || !prev || !prev->states_block || !prev->groups_block || !prev->keys_block) {
        KW_ERR("%s: invalid params: _persistent_data %p, _persistent_to %p\n", __func__,
               static_cast<void *>(data), static_cast<void *>(prev));
        return ZELK_RDB_FAIL;
    }
    data->persistent_to = prev;
    const struct {
        const zelk_state_block_set *block;
        uint16_t last;
        lst_t **list;
    } kinds[] = {
        {prev->states_block, prev->last_state, &data->available_states},
        {prev->groups_block, prev->last_group, &data->available_groups},
        {prev->keys_block, prev->last_key, &data->available_keys},
    };
    // If a later list fails, the earlier ones stay in the record, and destroying the record
    // releases them.
    for (const auto &k : kinds) {
        if (!zelk_kw_states_data_get_available_id(k.block->id_to_str, k.last, k.list)) {
            KW_ERR("%s: zelk_kw_states_data_get_available_id() failed\n", __func__);
            return ZELK_RDB_FAIL;
        }
    }
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_new(zelk_kw_states_data **out, zelk_kw_states_data *prev,
                            int with_state_to_group, int with_group_hash) {
    const char *f = __func__;
    if (!out) {
        KW_ERR("%s: _states_data is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    *out = nullptr;
    zelk_kw_states_data *d = new_record(f);
    if (!d)
        return ZELK_RDB_FAIL;
    DataGuard guard{d};
    for (zelk_state_block_set **b : {&d->states_block, &d->groups_block, &d->keys_block}) {
        if (!zelk_state_block_set_new(b, 1, 1)) {
            KW_ERR("%s: zelk_state_block_set_new() failed\n", f);
            return ZELK_RDB_FAIL;
        }
    }
    // This hash is what enforces one group per state in zelk_kw_states_data_add_group. Without it
    // the same state may be put into several groups.
    if (with_state_to_group) {
        d->state_to_group = zelk_hash_create_with_ksleep(kBuckets, zelk_hash_intvalue,
                                                         zelk_hash_intcmp, 0, __FILE__, __LINE__);
        if (!d->state_to_group) {
            KW_ERR("%s: zelk_hash_create_with_ksleep() failed\n", f);
            return ZELK_RDB_FAIL;
        }
    }
    // Without this hash groups can still be given ids, but zelk_kw_states_data_add_group and
    // zelk_kw_states_data_serialize both fail.
    if (with_group_hash && !(d->group_id_to_states_set = new_group_hash(f)))
        return ZELK_RDB_FAIL;
    if (prev) {
        // The version counts policies: after a previous version 7 this one is 8, and a database
        // without a predecessor starts at 1. The last ids must be carried over before names are
        // added, or last + 1 would give out ids that the previous policy used for other names.
        d->version = prev->version + 1;
        d->last_state = prev->last_state;
        d->last_group = prev->last_group;
        d->last_key = prev->last_key;
        if (!zelk_kw_states_data_persistent_init(d, prev)) {
            KW_ERR("%s: zelk_kw_states_data_persistent_init() failed\n", f);
            return ZELK_RDB_FAIL;
        }
    } else {
        d->version = 1;
    }
    // Adding a state, a key or a group's state also writes to the PM data, so the set has to exist
    // before the first name arrives.
    if (!zelk_kw_states_data_reset_pm_data(d))
        return ZELK_RDB_FAIL;
    guard.d = nullptr;
    *out = d;
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_deserialize_from_user(const zelk_user_states_data *desc,
                                              zelk_kw_states_data **out) {
    const char *f = __func__;
    if (!desc || !out) {
        KW_ERR("%s: invalid _user_states_data %p, _states_data %p\n", f,
               static_cast<const void *>(desc), static_cast<void *>(out));
        return ZELK_RDB_FAIL;
    }
    *out = nullptr;
    zelk_user_states_data copy;
    // The fields are taken from this one copy, so the last ids that the check uses are the same
    // ones that the record keeps.
    std::memcpy(&copy, desc, sizeof(copy));
    zelk_kw_states_data *d = new_record(f);
    if (!d)
        return ZELK_RDB_FAIL;
    DataGuard guard{d};
    // The block addresses travel as 64-bit numbers whatever the size of a pointer, and are
    // narrowed to pointer size here.
    auto at = [](uint64_t address) {
        return reinterpret_cast<const zelk_umem_block_set *>(static_cast<uintptr_t>(address));
    };
    if (!zelk_block_set_state_user_to_kernel(at(copy.states_block), 0, &d->states_block)) {
        KW_ERR("%s: zelk_block_set_state_user_to_kernel() failed for states\n", f);
        return ZELK_RDB_FAIL;
    }
    if (!zelk_block_set_state_user_to_kernel(at(copy.groups_block), 0, &d->groups_block)) {
        KW_ERR("%s: zelk_block_set_state_user_to_kernel() failed for group\n", f);
        return ZELK_RDB_FAIL;
    }
    if (!zelk_state_group_set_state_user_to_kernel(at(copy.group_states_block),
                                                   &d->group_states_block)) {
        KW_ERR("%s: zelk_state_group_set_state_user_to_kernel() failed for group\n", f);
        return ZELK_RDB_FAIL;
    }
    if (!zelk_block_set_state_user_to_kernel(at(copy.keys_block), 0, &d->keys_block)) {
        KW_ERR("%s: zelk_block_set_state_user_to_kernel() failed for states\n", f);
        return ZELK_RDB_FAIL;
    }
    d->version = copy.version;
    d->last_state = copy.last_state;
    d->last_group = copy.last_group;
    d->last_key = copy.last_key;
    // The upper limit matters for the next policy too. That policy starts from these last ids and
    // hands out last + 1, which would collide if a block held an id above its last.
    if (!ids_valid(d, true)) {
        KW_ERR("%s: deserialize() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    guard.d = nullptr;
    *out = d;
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_flat_deserialize(const uint8_t *buf, uint32_t len,
                                         zelk_kw_states_data **out, uint32_t *consumed) {
    if (!out) {
        KW_ERR("%s: _states_data is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    *out = nullptr;
    return flat_read(buf, len, out, consumed, true, __func__);
}

// Releases a complete record as well as a half-built one. The group hash frees its sets through
// its destructor, and persistent_to is left alone because it is borrowed.
void zelk_kw_states_data_destroy(zelk_kw_states_data *data) {
    if (!data) {
        KW_ERR("%s: _states_data is NULL\n", __func__);
        return;
    }
    destroy_blocks(data);
    zelk_hash_destroy(data->group_id_to_states_set);
    zelk_hash_destroy(data->state_to_group);
    lst_destroy(data->available_states);
    lst_destroy(data->available_groups);
    lst_destroy(data->available_keys);
    zelk_kw_states_data_free_pm_data(data);
    PM_KFREE(data, sizeof(*data), "zelk_kw_states_data_new");
}

// ---- names and ids ----

int zelk_kw_states_data_add_state(zelk_kw_states_data *data, const char *name, uint16_t *id) {
    const char *f = __func__;
    if (!data || !name || !id) {
        KW_ERR("%s: invalid params: _states_data %p, _state_name %p, _state_id %p\n", f,
               static_cast<void *>(data), static_cast<const void *>(name), static_cast<void *>(id));
        return ZELK_RDB_FAIL;
    }
    // The id goes into a local first, so the caller's variable is written only when both the block
    // and the PM data have the name. If the PM data refuses it, the name still stays in the states
    // block under its id.
    uint16_t got = 0;
    if (!name_id(data, kStates, name, &got, f))
        return ZELK_RDB_FAIL;
    if (!zelk_kw_states_data_add_state_to_pm_data(data, name, got))
        return ZELK_RDB_FAIL;
    *id = got;
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_get_group_id(zelk_kw_states_data *data, const char *name, uint16_t *id) {
    if (!data || !name || !id) {
        KW_ERR("%s: invalid params: _states_data %p, _group_name %p, _group_id %p\n", __func__,
               static_cast<void *>(data), static_cast<const void *>(name), static_cast<void *>(id));
        return ZELK_RDB_FAIL;
    }
    // Unlike states and keys, a group name is not mirrored here. The PM data learns of a group
    // when zelk_kw_states_data_add_group links a state to it.
    return name_id(data, kGroups, name, id, __func__);
}

int zelk_kw_states_data_add_key(zelk_kw_states_data *data, const char *name, uint16_t *id) {
    const char *f = __func__;
    if (!data || !name || !id) {
        KW_ERR("%s: invalid params: _states_data %p, _key_name %p, _key_id %p\n", f,
               static_cast<void *>(data), static_cast<const void *>(name), static_cast<void *>(id));
        return ZELK_RDB_FAIL;
    }
    uint16_t got = 0;
    const int named = name_id(data, kKeys, name, &got, f);
    // Logged before the result is looked at, so an id of 0 in this line means that the naming
    // failed.
    ZELK_DPRINT_NOTICE(kTopic, "%s:key_name %s with id [%d]\n", f, name, got);
    if (!named || !zelk_kw_states_data_add_key_to_pm_data(data, name, got))
        return ZELK_RDB_FAIL;
    *id = got;
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_add_state_to_pm_data(zelk_kw_states_data *data, const char *name,
                                             uint16_t id) {
    return mirror_name(data, &zelk_kw_states_pm_data::states,
                       "%s: state %s, id %d, is found with id %d", name, id, __func__);
}

int zelk_kw_states_data_add_key_to_pm_data(zelk_kw_states_data *data, const char *name,
                                           uint16_t id) {
    return mirror_name(data, &zelk_kw_states_pm_data::keys,
                       "%s: key %s, id %d, is found with id %d", name, id, __func__);
}

// Adds one state to the set of a group and makes the set on the group's first state. It serves
// both the database and the PM data, depending on the hash passed in. The hash is keyed by group
// although state comes first in the parameters, and both are 16-bit, so the compiler will not
// notice swapped arguments.
int zelk_kw_states_data_add_states_to_group_set(zelk_hash *groups, uint16_t state, uint16_t group) {
    const char *f = __func__;
    if (!groups) {
        KW_ERR("%s: _group_id_to_states_set is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    auto *set = reinterpret_cast<zelk_kw_states_set *>(zelk_hash_lookup(groups, group));
    if (!set) {
        if (!zelk_kw_states_set_new(&set, 1, 0)) {
            KW_ERR("%s: zelk_kw_states_set_new() failed\n", f);
            return ZELK_RDB_FAIL;
        }
        // The set belongs to the hash once it is inserted, so it is destroyed here only when the
        // insert fails. If setting the state fails further down, the set stays in the hash and
        // goes with it.
        if (zelk_hash_insert(groups, group, reinterpret_cast<uintptr_t>(set)) == 0) {
            KW_ERR("%s: zelk_hash_insert() failed\n", f);
            zelk_kw_states_set_destroy(set);
            return ZELK_RDB_FAIL;
        }
    }
    if (!zelk_kw_states_set_set(set, state)) {
        KW_ERR("%s: zelk_kw_states_set_set() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Mirrors one link of a group and a state. It is called for each state of a group, so finding the
// name already under the same id is the normal case from the second state on. data is read without
// a check and must not be null.
int zelk_kw_states_data_add_group_to_pm_data(zelk_kw_states_data *data, const char *group_name,
                                             uint16_t group_id, uint16_t state_id) {
    const char *f = __func__;
    if (!data->pm_data) {
        KW_ERR("%s: _pm_states_data is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    zelk_kw_states_pm_data *pm = data->pm_data;
    const uint16_t found = zelk_state_block_set_lookup(pm->groups, group_name);
    if (found && found != group_id) {
        KW_ERR("%s: group %s, id %d, is found with id %d", f, group_name, group_id, found);
        return ZELK_RDB_FAIL;
    }
    if (!found && !zelk_state_block_set_add(pm->groups, group_id, group_name)) {
        KW_ERR("%s: zelk_block_set_abs_add() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    return zelk_kw_states_data_add_states_to_group_set(pm->group_id_to_states_set, state_id,
                                                       group_id);
}

int zelk_kw_states_data_add_group(zelk_kw_states_data *data, const char *group_name,
                                  uint16_t state_id, uint16_t *group_id) {
    const char *f = __func__;
    if (!data || !group_name || !group_id || state_id == 0) {
        KW_ERR("%s: invalid params: _states_data %p, _state_id %d, _group_id %p, _group_name "
               "%s\n",
               f, static_cast<void *>(data), state_id, static_cast<void *>(group_id),
               group_name ? group_name : "(null)");
        return ZELK_RDB_FAIL;
    }
    // The order is id first, then the one-group rule, then the database's set, then the PM data.
    // Since the name is given its id first, a call that the rule refuses can still leave a new
    // group name behind.
    uint16_t gid = 0;
    if (!zelk_kw_states_data_get_group_id(data, group_name, &gid))
        return ZELK_RDB_FAIL;
    if (data->state_to_group) {
        const auto current =
            static_cast<uint16_t>(zelk_hash_lookup(data->state_to_group, state_id));
        // With state 5 in group 2, adding it to group 2 again passes and changes nothing in this
        // hash, while adding it to group 3 fails.
        if (current && current != gid) {
            KW_ERR("%s: state already belong to group %s, and can't be added to group %s\n", f,
                   zelk_kw_states_data_get_group_name(data, current), group_name);
            return ZELK_RDB_FAIL;
        }
        if (!current && zelk_hash_insert(data->state_to_group, state_id, gid) == 0) {
            KW_ERR("%s: zelk_hash_insert() failed\n", f);
            return ZELK_RDB_FAIL;
        }
    }
    // zelk_kw_states_data_serialize sets this hash to null, so a frozen database takes no more
    // group members.
    if (!zelk_kw_states_data_add_states_to_group_set(data->group_id_to_states_set, state_id, gid))
        return ZELK_RDB_FAIL;
    if (!zelk_kw_states_data_add_group_to_pm_data(data, group_name, gid, state_id))
        return ZELK_RDB_FAIL;
    *group_id = gid;
    return ZELK_RDB_OK;
}

// ---- queries ----

namespace {

// The name of id in one of the database's name blocks; "" without one.
const char *name_in(const zelk_kw_states_data *data,
                    zelk_state_block_set *zelk_kw_states_data::*block, uint16_t id,
                    const char *func) {
    if (!data || !(data->*block)) {
        KW_ERR("%s: invalid _state_data %p, states_block %p\n", func,
               static_cast<const void *>(data), data ? static_cast<void *>(data->*block) : nullptr);
        return "";
    }
    return zelk_block_set_state_get_name_by_id(data->*block, id);
}

} // namespace

const char *zelk_kw_states_data_get_state_name(const zelk_kw_states_data *data, uint16_t id) {
    return name_in(data, &zelk_kw_states_data::states_block, id, __func__);
}

const char *zelk_kw_states_data_get_key_name(const zelk_kw_states_data *data, uint16_t id) {
    return name_in(data, &zelk_kw_states_data::keys_block, id, __func__);
}

const char *zelk_kw_states_data_get_group_name(const zelk_kw_states_data *data, uint16_t id) {
    // Id 0 means "no group" and is an ordinary answer, so it gives an empty name without a
    // message, even when data is null.
    return id == 0 ? "" : name_in(data, &zelk_kw_states_data::groups_block, id, __func__);
}

int zelk_kw_states_data_get_group(const zelk_kw_states_data *data, uint16_t group_id,
                                  const zelk_state_group_s **out) {
    if (!data || !out) {
        KW_ERR("%s: invalid params: _states_data %p, _group %p\n", __func__,
               static_cast<const void *>(data), static_cast<void *>(out));
        return ZELK_RDB_FAIL;
    }
    // Reads the frozen groups, which are null until zelk_kw_states_data_serialize or a load has
    // filled them. States that are still in the build hash cannot be seen from here.
    return zelk_state_group_get_by_id(data->group_states_block, group_id, out);
}

int zelk_kw_states_data_get_version(const zelk_kw_states_data *data, uint32_t *out) {
    if (!data || !out) {
        KW_ERR("%s: invalid params: _states_data %p, _version %p\n", __func__,
               static_cast<const void *>(data), static_cast<void *>(out));
        return ZELK_RDB_FAIL;
    }
    *out = data->version;
    return ZELK_RDB_OK;
}

// State id 0 is treated as a bad parameter, not as a state that does not exist, so callers must
// look at the return value before they read *exists.
int zelk_kw_states_data_is_state_exists(const zelk_kw_states_data *data, uint16_t state_id,
                                        int *exists) {
    if (!data || state_id == 0 || !exists || !data->states_block ||
        !data->states_block->id_to_str) {
        KW_ERR("%s: invalid params: _states_data %p, _state_id %d, _is_state_exists %p\n", __func__,
               static_cast<const void *>(data), state_id, static_cast<void *>(exists));
        return ZELK_RDB_FAIL;
    }
    *exists = *zelk_hash_find_hashent(data->states_block->id_to_str, state_id) ? 1 : 0;
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_get_keys_map(const zelk_kw_states_data *data, const char ***map,
                                     uint32_t *count) {
    const char *f = __func__;
    if (!data || !map || !count || !data->keys_block || !data->keys_block->id_to_str) {
        KW_ERR("%s: invalid params: _states_data %p\n", f, static_cast<const void *>(data));
        return -1;
    }
    *map = nullptr;
    *count = 0;
    zelk_hash *ids = data->keys_block->id_to_str;
    // Having no keys is a success with a null map and a count of 0, so a null map alone does not
    // mean failure. Errors are told apart by the -1.
    if (zelk_hash_nelements(ids) == 0) {
        ZELK_DPRINT_INFO(kTopic, "%s: no keys\n", f);
        return 0;
    }
    // The array is indexed directly by id, hence the extra entry for the unused 0. With last_key 3
    // and keys 1 and 3 it has four entries: null, key 1, null, key 3. Widening before the addition
    // keeps a last_key of 65535 from wrapping to 0.
    const uint32_t n = uint32_t(data->last_key) + 1;
    const size_t bytes = sizeof(const char *) * n;
    auto *keys = static_cast<const char **>(ZT_KMALLOC(bytes, f));
    if (!keys) {
        KW_ERR("%s: zt_kmalloc() failed\n", f);
        return -1;
    }
    std::memset(keys, 0, bytes);
    // mask is the number of buckets less one, so the loop has to include it.
    for (uint32_t b = 0; b <= ids->mask; ++b) {
        for (const zelk_hash_entry *e = ids->buckets[b]; e; e = e->next) {
            const auto *name = reinterpret_cast<const char *>(e->value);
            // Guards the write below: an id above last_key would fall outside the array, and a
            // filled slot would mean two names for one id.
            if (e->key >= n || keys[e->key]) {
                KW_ERR("%s: failed for key %d, %s\n", f, static_cast<int>(e->key), name);
                ZT_KFREE(keys, bytes, f);
                return -1;
            }
            // The names are not copied. The caller gets an array of its own, but the texts belong
            // to the keys block and last no longer than the database.
            keys[e->key] = name;
        }
    }
    *map = keys;
    *count = n;
    return 0;
}

// Lists, in ascending order, the state ids of the previous policy that this one does not name. It
// returns 0 with a null list when there is no previous database or no such id, and -1 on error.
// The caller owns the returned array.
int zelk_kw_states_data_unsused_persistance_states(const zelk_kw_states_data *data, uint16_t **ids,
                                                   uint32_t *count) {
    const char *f = __func__;
    if (!data || !ids || !count) {
        KW_ERR("%s: invalid params: _states_data %p\n", f, static_cast<const void *>(data));
        return -1;
    }
    *ids = nullptr;
    *count = 0;
    const zelk_kw_states_data *prev = data->persistent_to;
    if (!prev || !prev->states_block || !prev->states_block->id_to_str ||
        zelk_hash_nelements(prev->states_block->id_to_str) == 0)
        return 0;
    zelk_hash *mine = data->states_block ? data->states_block->id_to_str : nullptr;
    if (!mine) {
        KW_ERR("%s: invalid params: _states_data %p\n", f, static_cast<const void *>(data));
        return -1;
    }
    zelk_id_entry *earlier = nullptr;
    uint32_t n = 0;
    if (!zelk_block_sorted_ids(prev->states_block->id_to_str, &earlier, &n))
        return -1;
    // Frees the sorted entries on each way out below. It keeps the original n, because the loop
    // reuses the front of the array and counts that part in unused.
    struct Free {
        zelk_id_entry *e;
        uint32_t n;
        ~Free() { zelk_block_sorted_ids_free(e, n); }
    } free_earlier{earlier, n};
    uint32_t unused = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto *name = reinterpret_cast<const char *>(earlier[i].value);
        const auto *now = reinterpret_cast<const char *>(zelk_hash_lookup(mine, earlier[i].id));
        // The id rule keeps a name on its previous id and recycles only ids that had no name, so
        // an id present on both sides must carry the same name. A difference means the databases
        // do not belong together.
        if (now && std::strcmp(now, name) != 0) {
            KW_ERR("%s: id %d, current state %s, persisntense state %s\n", f,
                   static_cast<int>(earlier[i].id), now, name);
            return -1;
        }
        // The unused ids are packed into the front of the same array. unused is at most i, so the
        // write cannot reach an entry that is still to be read. With previous ids 1, 2, 5 and only
        // 2 still named, slot 0 takes 1 and slot 1 takes 5.
        if (!now)
            earlier[unused++].id = earlier[i].id;
    }
    if (unused == 0)
        return 0;
    auto *out = static_cast<uint16_t *>(ZT_KMALLOC(sizeof(uint16_t) * unused, f));
    if (!out) {
        KW_ERR("%s: zt_kmalloc() failed\n", f);
        return -1;
    }
    for (uint32_t i = 0; i < unused; ++i)
        out[i] = static_cast<uint16_t>(earlier[i].id);
    *ids = out;
    *count = unused;
    return 0;
}

// Answers 1 when both databases hold the same key names under the same ids, and 0 otherwise, which
// includes the cases of no previous database and a null data.
int zelk_kw_states_data_is_key_map_identical_to_persistance(const zelk_kw_states_data *data) {
    const zelk_kw_states_data *prev = data ? data->persistent_to : nullptr;
    if (!prev || !prev->keys_block || !prev->keys_block->id_to_str) {
        ZELK_DPRINT_INFO(kTopic, "%s: no keys in persistent_to\n", __func__);
        return 0;
    }
    zelk_hash *mine = data->keys_block ? data->keys_block->id_to_str : nullptr;
    zelk_hash *theirs = prev->keys_block->id_to_str;
    // The equal count is needed because the loop looks in one direction only: with key 1 here and
    // keys 1 and 2 in the previous database, each comparison would succeed although a key is gone.
    if (!mine || zelk_hash_nelements(mine) != zelk_hash_nelements(theirs))
        return 0;
    for (uint32_t b = 0; b <= mine->mask; ++b) {
        for (const zelk_hash_entry *e = mine->buckets[b]; e; e = e->next) {
            const auto *earlier = reinterpret_cast<const char *>(zelk_hash_lookup(theirs, e->key));
            if (!earlier || std::strcmp(earlier, reinterpret_cast<const char *>(e->value)) != 0)
                return 0;
        }
    }
    return 1;
}

// ---- compile step and flat form ----

int zelk_kw_states_data_serialize(zelk_kw_states_data *data) {
    const char *f = __func__;
    if (!valid_data(data, f))
        return ZELK_RDB_FAIL;
    // Turns the per-group sets into the fixed group block, once per database. It needs the build
    // hash and refuses to run when the block is already there, which also rules out loaded
    // databases.
    if (!data->group_id_to_states_set) {
        KW_ERR("%s: group_by_id is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    if (data->group_states_block) {
        KW_ERR("%s: group_states_block was already created\n", f);
        return ZELK_RDB_FAIL;
    }
    // The block is built aside and attached only when complete, so a failure half-way leaves the
    // database as it was. A hash without groups gives an empty block and still succeeds.
    zelk_state_group_block_set *groups = nullptr;
    if (!zelk_state_group_block_set_new(&groups, 1)) {
        KW_ERR("%s: zelk_state_group_block_set_new() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    zelk_hash *h = data->group_id_to_states_set;
    for (uint32_t b = 0; b <= h->mask; ++b) {
        for (const zelk_hash_entry *e = h->buckets[b]; e; e = e->next) {
            auto *set = reinterpret_cast<zelk_kw_states_set *>(e->value);
            uint16_t *ids = nullptr;
            uint32_t n = 0;
            int ok = zelk_kw_states_set_to_arr(set, &ids, &n);
            if (ok)
                ok = zelk_state_group_block_set_add(groups, static_cast<uint16_t>(e->key), n, ids);
            // Runs before the result is tested, so the array is released on failure as well. The
            // memory kind comes from the set, because the array has to go back to where the set
            // allocated it.
            zelk_kw_states_set_free(set->use_glob_mem, ids, sizeof(uint16_t) * n,
                                    "zelk_kw_states_set_to_arr");
            if (!ok) {
                // Nothing changes: the build hashes stay for another try.
                KW_ERR("%s: zelk_block_set_abs_add() failed\n", f);
                zelk_state_group_block_set_destroy(groups, 1);
                return ZELK_RDB_FAIL;
            }
        }
    }
    // The commit point. Destroying the hash frees the sets in it, and the cleared pointers make
    // later group additions fail instead of using freed memory.
    data->group_states_block = groups;
    zelk_hash_destroy(data->group_id_to_states_set);
    zelk_hash_destroy(data->state_to_group);
    data->group_id_to_states_set = nullptr;
    data->state_to_group = nullptr;
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_get_flat_serialized_len(const zelk_kw_states_data *data, uint32_t *len) {
    if (!valid_data(data, __func__) || !len)
        return ZELK_RDB_FAIL;
    return flat_len(data, len, __func__);
}

int zelk_kw_states_data_flat_serialize_to_user(const zelk_kw_states_data *data, uint8_t *buf,
                                               uint32_t size, uint32_t *written) {
    if (!valid_data(data, __func__))
        return ZELK_RDB_FAIL;
    return flat_write(data, buf, size, written, __func__);
}

// ---- PM data ----

void zelk_kw_states_data_free_pm_data(zelk_kw_states_data *data) {
    // Accepts a null data or a database without PM data and then does nothing, which the destroy
    // and reset functions rely on.
    zelk_kw_states_pm_data *pm = data ? data->pm_data : nullptr;
    if (!pm)
        return;
    zelk_state_block_set_destroy(pm->states, 1);
    zelk_state_block_set_destroy(pm->groups, 1);
    zelk_state_block_set_destroy(pm->keys, 1);
    zelk_hash_destroy(pm->group_id_to_states_set);
    zelk_state_group_block_set_destroy(pm->group_states_block, 1);
    PM_KFREE(pm, sizeof(*pm), "zelk_kw_states_data_reset_pm_data");
    // Cleared so that a later reset or destroy does not free the same set again.
    data->pm_data = nullptr;
}

int zelk_kw_states_data_reset_pm_data(zelk_kw_states_data *data) {
    const char *f = __func__;
    if (!valid_data(data, f))
        return ZELK_RDB_FAIL;
    // Whatever was recorded so far is dropped and recording starts empty. This is also the way to
    // collect groups again after zelk_kw_states_data_pm_data_fini has frozen them.
    zelk_kw_states_data_free_pm_data(data);
    auto *pm = static_cast<zelk_kw_states_pm_data *>(PM_KMALLOC(sizeof(zelk_kw_states_pm_data), f));
    if (!pm) {
        KW_ERR("%s: zelk_pmglob_memory_kmalloc() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    std::memset(pm, 0, sizeof(*pm));
    // Attached while still empty, so the failure paths below can release the partly built set
    // through data. They depend on the zeroing above to tell which parts exist.
    data->pm_data = pm;
    for (zelk_state_block_set **b : {&pm->groups, &pm->states, &pm->keys}) {
        if (!zelk_state_block_set_new(b, 1, 0)) {
            KW_ERR("%s: zelk_state_block_set_new() failed\n", f);
            zelk_kw_states_data_free_pm_data(data);
            return ZELK_RDB_FAIL;
        }
    }
    if (!(pm->group_id_to_states_set = new_group_hash(f))) {
        zelk_kw_states_data_free_pm_data(data);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Dresses the PM data up as a database so that the flat-form code can work on it. temp only
// borrows the blocks: pm still owns them, and temp must not be passed to
// zelk_kw_states_data_destroy.
int zelk_kw_states_data_pm_data_fini(zelk_kw_states_pm_data *pm, zelk_kw_states_data *temp) {
    if (!pm || !temp) {
        KW_ERR("%s: _pm_states_data is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    // The version and last ids stay 0 in temp and are written like that, which is why the reader
    // of this form does not bound ids by them.
    std::memset(temp, 0, sizeof(*temp));
    temp->states_block = pm->states;
    temp->groups_block = pm->groups;
    temp->keys_block = pm->keys;
    temp->group_id_to_states_set = pm->group_id_to_states_set;
    temp->group_states_block = pm->group_states_block;
    // The first call freezes the groups and later calls use the finished block again, so asking
    // for the length and then serializing does the work once. After it the PM data takes no more
    // groups until it is reset.
    if (!pm->group_states_block) {
        if (!zelk_kw_states_data_serialize(temp)) {
            KW_ERR("%s: zelk_kw_states_data_serialize() failed\n", __func__);
            return ZELK_RDB_FAIL;
        }
        // The results must be copied back: serialize has destroyed the hash that pm still points
        // to, and without these two lines pm would keep a dangling pointer and lose the new block.
        // When serialize fails, pm keeps its hash unchanged.
        pm->group_states_block = temp->group_states_block;
        pm->group_id_to_states_set = temp->group_id_to_states_set;
    }
    return ZELK_RDB_OK;
}

int zelk_kw_states_data_get_pm_data_serialized_len(zelk_kw_states_data *data, uint32_t *len) {
    const char *f = __func__;
    if (!valid_data(data, f) || !len)
        return ZELK_RDB_FAIL;
    if (!data->pm_data) {
        KW_ERR("%s: _pm_states_data is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    // Left uninitialised on purpose of the next call, which clears the whole record before filling
    // it. It needs no clean-up here because it owns nothing.
    zelk_kw_states_data temp;
    if (!zelk_kw_states_data_pm_data_fini(data->pm_data, &temp))
        return ZELK_RDB_FAIL;
    return flat_len(&temp, len, f);
}

int zelk_kw_states_data_pm_data_serialize(zelk_kw_states_data *data, uint8_t *buf, uint32_t size,
                                          uint32_t *written) {
    const char *f = __func__;
    if (!valid_data(data, f))
        return ZELK_RDB_FAIL;
    if (!data->pm_data) {
        KW_ERR("%s: _pm_states_data is NULL\n", f);
        return ZELK_RDB_FAIL;
    }
    zelk_kw_states_data temp;
    if (!zelk_kw_states_data_pm_data_fini(data->pm_data, &temp))
        return ZELK_RDB_FAIL;
    return flat_write(&temp, buf, size, written, f);
}

namespace {

// Names every (id, name) of a form's block again in ascending id order, so that recycled and
// new ids come out as they did when the form was written; each must get its id.
int replay_names(zelk_kw_states_data *data, const zelk_state_block_set *form,
                 int (*add)(zelk_kw_states_data *, const char *, uint16_t *), const char *mismatch,
                 const char *func) {
    zelk_id_entry *entries = nullptr;
    uint32_t n = 0;
    // Sorting matters because recycled ids depend on the order of naming. If id 2 is free and the
    // last id is 4, new names stored under 2 and 5 come back right when 2 goes first; the other
    // way round, the name stored under 5 would take 2.
    if (!zelk_block_sorted_ids(form->id_to_str, &entries, &n))
        return ZELK_RDB_FAIL;
    int ok = ZELK_RDB_OK;
    // Stops at the first name that fails or gets a different id. Names added before that stay in
    // the database.
    for (uint32_t i = 0; i < n && ok; ++i) {
        const auto *name = reinterpret_cast<const char *>(entries[i].value);
        uint16_t got = 0;
        if (!add(data, name, &got)) {
            ok = ZELK_RDB_FAIL;
        } else if (got != entries[i].id) {
            KW_ERR(mismatch, func, name, static_cast<int>(entries[i].id), got);
            ok = ZELK_RDB_FAIL;
        }
    }
    zelk_block_sorted_ids_free(entries, n);
    return ok;
}

// Rebuilds the groups from their states by calling zelk_kw_states_data_add_group for each pair.
// State ids are used as they stand in the form, so the states must have been replayed and found
// equal beforehand.
int replay_groups(zelk_kw_states_data *data, const zelk_kw_states_data *form, const char *func) {
    zelk_id_entry *entries = nullptr;
    uint32_t n = 0;
    if (!zelk_block_sorted_ids(form->group_states_block->group_by_id, &entries, &n))
        return ZELK_RDB_FAIL;
    int ok = ZELK_RDB_OK;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const auto *group = reinterpret_cast<const zelk_state_group_s *>(entries[i].value);
        // The frozen group holds only ids, so its name is looked up in the form's groups block. A
        // group without a name cannot be added again and fails the replay.
        const auto *name = reinterpret_cast<const char *>(
            zelk_hash_lookup(form->groups_block->id_to_str, entries[i].id));
        if (!name) {
            KW_ERR("%s: zelk_hash_lookup() failed\n", func);
            ok = ZELK_RDB_FAIL;
            break;
        }
        uint32_t count;
        // The count is copied out byte by byte, which does not require the group record to be
        // aligned in memory.
        std::memcpy(&count,
                    reinterpret_cast<const uint8_t *>(group) + offsetof(zelk_state_group_s, n),
                    sizeof(count));
        // The id is compared after each state, though the first already fixes it. A group with a
        // count of 0 adds nothing and gets no id here.
        for (uint32_t s = 0; s < count && ok; ++s) {
            uint16_t got = 0;
            if (!zelk_kw_states_data_add_group(data, name, zelk_state_group_state_at(group, s),
                                               &got)) {
                ok = ZELK_RDB_FAIL;
            } else if (got != entries[i].id) {
                // A matcher whose rules name this group by its old id would test another one.
                KW_ERR("%s: group %s, id %d, assigned id %d\n", func, name,
                       static_cast<int>(entries[i].id), got);
                ok = ZELK_RDB_FAIL;
            }
        }
    }
    zelk_block_sorted_ids_free(entries, n);
    return ok;
}

} // namespace

int zelk_kw_states_data_add_serialized_pm_data(zelk_kw_states_data *data, const uint8_t *buf,
                                               uint32_t len, uint32_t *consumed) {
    const char *f = __func__;
    if (!valid_data(data, f))
        return ZELK_RDB_FAIL;
    zelk_kw_states_data *form = nullptr;
    uint32_t total = 0;
    // Read without bounds because a PM-data form carries last ids of 0. On success the form is a
    // separate database that has to be destroyed below.
    if (!flat_read(buf, len, &form, &total, false, "zelk_kw_states_data_flat_deserialize")) {
        KW_ERR("%s: zelk_kw_states_data_flat_deserialize() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    // Written as soon as the form has been read, so it is set even when the replay fails
    // afterwards.
    if (consumed)
        *consumed = total;
    // States come first because the groups refer to them by id, and the chain stops at the first
    // part that fails. What was added up to then is not taken back.
    int ok = replay_names(data, form->states_block, zelk_kw_states_data_add_state,
                          "%s: state %s, id %d, assigned id %d\n", f) &&
             replay_groups(data, form, f) &&
             replay_names(data, form->keys_block, zelk_kw_states_data_add_key,
                          "%s: key %s, id %d, assigned id %d\n", f);
    // Destroyed only now, since the replays read names and group records that lie inside the form.
    zelk_kw_states_data_destroy(form);
    return ok ? ZELK_RDB_OK : ZELK_RDB_FAIL;
}

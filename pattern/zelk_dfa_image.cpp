// The DFA's "DZRS" image and its statistics: one walk sizes and writes it, one reader takes
// it back (flat or from a scatter buffer) and checks every count, id and target against
// what remains and what it indexes before anything is built on it.
#include <cstring>
#include <new>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_list.h"

namespace {

enum : uint32_t {
    DFA_MAGIC = 0x53525A44,   // "DZRS"
    STATE_MAGIC = 0x53525A54, // "TZRS"
    STATS_MAGIC = 0x53525A53, // "SZRS"
    HEADER_SIZE = 16,
    // The fields add up as 4 + 4 + 4 + 2 + 4 + 4 + 4 = 26 bytes; adding 256 targets of 2 bytes
    // gives the 538 of MIN_STATE_SIZE. A field added to walk_state changes both sums and needs a
    // matching read in read_state.
    STATE_FIXED_SIZE = 26, // magic, reserved, t, id, flags, p, m
    MIN_STATE_SIZE = 538,  // a record of 256 two-byte targets, no patterns, no list
    PATTERN_SIZE = 12,
    TRAILER_SIZE = 20, // "SZRS" and 16 bytes of statistics
};

const char *const kNoSpace = "%s: Not enough space in the buffer, buf size (%u) < needed (%u) \n";
const char *const kWrongMagic = "%s: Wrong serialization magic (%x) at the buffer\n";

uint32_t targets_bytes(const zelk_dfa_state *s, uint16_t index_size) {
    return s->num_trans * index_size;
}

// The list carries no count of its own, so it is walked twice: the count has to come before the
// entries, because the reader checks it against the bytes left before taking any entry. No
// patterns gives a count of 0 and nothing more.
void walk_patterns(const zelk_dfa_state *s, zk::image_writer &w) {
    uint32_t p = 0;
    for (const zelk_dfa_pattern_id *n = s->pattern_ids; n; n = n->next)
        p++;
    w.u32(p);
    for (const zelk_dfa_pattern_id *n = s->pattern_ids; n; n = n->next) {
        w.u32(n->id);
        w.u32(n->flags);
        w.u32(n->aux);
    }
}

// The count goes out even when there is no list, so a state record always ends in this field.
// Members are stored by id, since pointers mean nothing in an image.
void walk_states_list(zelk_states_list *list, zk::image_writer &w) {
    w.u32((uint32_t)zelk_states_list_num_of_elems(list));
    if (!list)
        return;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        w.u32(static_cast<zelk_dfa_state *>(e)->id);
}

void walk_state(const zelk_dfa_state *s, uint16_t index_size, zk::image_writer &w) {
    w.u32(STATE_MAGIC);
    w.u32(s->reserved);
    w.u32(s->num_trans);
    w.u16(s->id);
    w.u32(s->flags);
    // The targets as stored: a block copy of t entries of index-size bytes.
    uint32_t bytes = targets_bytes(s, index_size);
    // Only what next really holds may be copied. With 256 targets, index size 2 asks for 512 bytes
    // and index size 4 for 1024; whatever lies past the end of next is filled with zeros below, so
    // the record keeps the length that its t and the index size announce.
    uint32_t stored = bytes < sizeof(s->next) ? bytes : (uint32_t)sizeof(s->next);
    if (index_size == 2) {
        for (uint32_t i = 0; i < stored / 2; i++)
            w.u16(s->next[i]);
    } else {
        w.bytes(s->next, stored);
    }
    w.zeros(bytes - stored);
    walk_patterns(s, w);
    walk_states_list(s->states_list, w);
}

void walk_stats(const zelk_dfa_stats *st, zk::image_writer &w) {
    w.u32(st->common.memory);
    w.u32(st->common.compile_time);
    w.u32(st->states_created);
    w.u32(st->final_markings);
}

// States are written in id order from 0, and read_state relies on it by refusing a record whose id
// is not its position. A DFA without an initial state is written with initial id 0, so it comes
// back with state 0 as its initial state.
void walk_dfa(const zelk_dfa *dfa, zk::image_writer &w) {
    w.u32(DFA_MAGIC);
    w.u32(dfa->flags);
    w.u32(dfa->num_states);
    w.u16(dfa->initial ? dfa->initial->id : 0);
    w.u16(dfa->index_size);
    for (uint32_t id = 0; id < dfa->num_states; id++)
        walk_state(zelk_dfa_state_by_id(dfa, id), dfa->index_size, w);
    w.u32(STATS_MAGIC);
    walk_stats(&dfa->stats, w);
}

// Sizes the walk, reports a destination that is too small, then writes it.
template <class Walk>
int write_checked(const char *func, uint8_t **cursor, uint32_t *left, Walk walk) {
    if (!cursor || !*cursor || !left) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, func);
        return -1;
    }
    int64_t need = zk::image_size(walk);
    if (need < 0)
        return -1;
    if (*left < need) {
        ZELK_DPRINT_ERR("Z_PM", kNoSpace, func, *left, (uint32_t)need);
        return -1;
    }
    return zk::image_write(cursor, left, walk);
}

// read_state returns this result as its own, and its caller takes any non-zero value as failure.
// zelk_dfa_deserialize calls it just for the report and returns null itself.
int refuse(const char *reason) {
    return zk::image_refuse("zelk_dfa_deserialize", "DFA", reason);
}

// Whether a target read from an image names a state of a DFA of n states.
bool target_ok(const zelk_dfa *dfa, uint32_t n, uint16_t t) {
    // An unset transition is refused too, so a DFA loads only if all 256 targets of each state are
    // filled in.
    if (t == ZELK_DFA_NO_TRANS)
        return false;
    // Within one block a target is a plain state id and is compared with the full count, not with
    // the states read so far. With n = 10, target 9 passes even while state 9 is still unread, and
    // 10 fails.
    if (n <= ZELK_DFA_BLOCK_STATES)
        return t < n;
    // With more than one block the high bits select the block and the low bits the slot in it. The
    // block number is tested first because it indexes block_capacity.
    uint32_t block = t >> ZELK_DFA_BLOCK_SHIFT;
    return block < dfa->num_blocks && (t & ZELK_DFA_INDEX_MASK) < dfa->block_capacity[block];
}

// States lists are never written by the library; one found is read back after every state
// exists, since the list orders its states by their ids.
struct pending_list {
    uint32_t state;
    std::vector<uint16_t, zk::pm_allocator<uint16_t>> ids;
};
using pending_lists = std::vector<pending_list, zk::pm_allocator<pending_list>>;

// Reads one record into the next state. 0, or -1 after reporting the refusal.
int read_state(zk::image_reader &r, zelk_dfa *dfa, uint32_t n, uint32_t position,
               pending_lists &lists) {
    uint32_t magic = 0;
    if (!r.u32(magic) || magic != STATE_MAGIC) {
        ZELK_DPRINT_ERR("Z_PM", kWrongMagic, "zelk_dfa_state_deserialize", magic);
        return -1;
    }
    uint32_t reserved = 0, t = 0, flags = 0;
    uint16_t id = 0;
    if (!r.u32(reserved) || !r.u32(t) || !r.u16(id) || !r.u32(flags))
        return refuse("short state record");
    if (t != ZELK_DFA_NUM_TRANS)
        return refuse("transition count is not 256");
    if (id != position)
        return refuse("state id differs from its position");
    // Past one block, target_ok splits each target into block and slot, so a state without this
    // flag is turned away before its table is read.
    if (n > ZELK_DFA_BLOCK_STATES && !(flags & ZELK_DFA_STATE_TRANSFORMED))
        return refuse("state of a multi-block DFA not finalised");
    // From here on a failure just returns: the state was created in the DFA, and the caller
    // destroys the whole DFA.
    zelk_dfa_state *s = zelk_dfa_state_create(dfa);
    if (!s)
        return refuse("no memory for a state");
    s->reserved = reserved;
    s->num_trans = t;
    s->id = id;
    s->flags = flags;
    // The fixed size is right only because t was checked to be 256 here and the index size to be 2
    // in zelk_dfa_deserialize.
    uint8_t raw[ZELK_DFA_NUM_TRANS * 2];
    if (!r.bytes(raw, sizeof(raw)))
        return refuse("short transition table");
    for (uint32_t b = 0; b < ZELK_DFA_NUM_TRANS; b++) {
        // The low byte comes first, whatever the host's byte order: bytes 34 12 (hex) give 0x1234.
        s->next[b] = (uint16_t)(raw[2 * b] | raw[2 * b + 1] << 8);
        if (!target_ok(dfa, n, s->next[b]))
            return refuse("transition target is no state");
    }
    uint32_t p = 0;
    if (!r.u32(p))
        return refuse("short pattern count");
    // The product needs 64 bits. A count of 357913942 times 12 is 2^32 + 8, which would wrap to 8
    // in 32 bits and pass with only 8 bytes left.
    if ((uint64_t)p * PATTERN_SIZE > r.left())
        return refuse("pattern count above the image");
    for (uint32_t i = 0; i < p; i++) {
        uint32_t pid = 0, pflags = 0, aux = 0;
        if (!r.u32(pid) || !r.u32(pflags) || !r.u32(aux))
            return refuse("short pattern");
        if (zelk_dfa_state_add_pattern_id(s, pid, pflags, aux) == -1)
            return refuse("no memory for a pattern id");
    }
    uint32_t m = 0;
    if (!r.u32(m))
        return refuse("short states-list count");
    if (m == 0)
        return 0;
    if ((uint64_t)m * 4 > r.left())
        return refuse("states-list count above the image");
    ZELK_ASSERT_MSG("%s: states_list cannot be deserialized\n", "zelk_dfa_state_deserialize");
    // The vectors report lack of memory by throwing, while this function and its caller work with
    // return codes, so the exception is turned into a refusal here. The check above already limits
    // the reserve to what the image can hold.
    try {
        lists.push_back(pending_list{position, {}});
        lists.back().ids.reserve(m);
        for (uint32_t i = 0; i < m; i++) {
            uint32_t sid = 0;
            if (!r.u32(sid))
                return refuse("short states list");
            // The test comes before the cast to 16 bits; after it, an id of 65537 would pass as 1.
            if (sid >= n)
                return refuse("states-list id is no state");
            lists.back().ids.push_back((uint16_t)sid);
        }
    } catch (const std::bad_alloc &) {
        return refuse("no memory for a states list");
    }
    return 0;
}

int build_lists(zelk_dfa *dfa, const pending_lists &lists) {
    for (const pending_list &pl : lists) {
        zelk_states_list *list = zelk_states_list_create();
        if (!list)
            return -1;
        // The list is attached before it is filled, so if an add fails it already hangs on its
        // state when the caller destroys the DFA.
        zelk_dfa_state_set_states_list(zelk_dfa_state_by_id(dfa, pl.state), list);
        for (uint16_t sid : pl.ids)
            if (zelk_states_list_add(list, zelk_dfa_state_by_id(dfa, sid)) != 0)
                return -1;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- statistics

int zelk_dfa_stats_alloc_and_init(zelk_dfa_stats *stats) {
    if (!stats)
        return -1;
    stats->states_created = 0;
    stats->final_markings = 0;
    return zelk_pm_stats_common_init(&stats->common, 0);
}

void zelk_dfa_stats_free(zelk_dfa_stats *stats) {
    if (stats)
        zelk_pm_stats_common_free(&stats->common);
}

// The two counters are copied before the common part, so dst may be partly updated when this
// returns a failure.
int zelk_dfa_stats_copy(zelk_dfa_stats *dst, const zelk_dfa_stats *src) {
    if (!dst || !src)
        return -1;
    dst->states_created = src->states_created;
    dst->final_markings = src->final_markings;
    return zelk_pm_stats_common_copy(&dst->common, &src->common);
}

// Writes the bare 16 bytes of counters. The magic in front of them belongs to walk_dfa, and
// likewise zelk_dfa_stats_deserialize expects to start just after it.
int zelk_dfa_stats_serialize(const zelk_dfa_stats *stats, uint8_t **cursor, uint32_t *left) {
    if (!stats)
        return -1;
    return write_checked(__func__, cursor, left,
                         [&](zk::image_writer &w) { walk_stats(stats, w); });
}

int zelk_dfa_stats_deserialize(zelk_dfa_stats *stats, uint8_t **cursor, uint32_t *left,
                               zelk_vbuf *vbuf, zelk_vbuf_iter *vbuf_pos) {
    if (!stats || !left || (!vbuf && (!cursor || !*cursor))) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    zk::image_reader r(cursor, left, vbuf, vbuf_pos);
    // A cut image keeps what it has; the rest reads as 0.
    uint32_t memory = 0, compile_time = 0;
    // The two common counters are taken together or not at all, which is why they are read into
    // locals first. With 12 bytes left, both are kept, states_created is read as well, and
    // final_markings stays 0. The function still returns 0.
    if (r.left() >= 8 && r.u32(memory) && r.u32(compile_time)) {
        stats->common.memory = memory;
        stats->common.compile_time = compile_time;
    } else {
        stats->common.memory = 0;
        stats->common.compile_time = 0;
        *left = 0;
    }
    stats->states_created = 0;
    stats->final_markings = 0;
    if (r.u32(stats->states_created))
        r.u32(stats->final_markings);
    return 0;
}

// ---------------------------------------------------------------- sizes and writing

uint32_t zelk_dfa_state_calculate_size(zelk_dfa_state *state) {
    if (!state)
        return 0;
    int64_t n = zk::image_size(
        [&](zk::image_writer &w) { walk_state(state, state->owner->index_size, w); });
    return n < 0 ? 0 : (uint32_t)n;
}

int zelk_dfa_calculate_size(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_DPRINT_ERR("Z_DFA | Z_PM", "%s: Trying to calculate size of NULL dfa\n", __func__);
        return 0;
    }
    // Without patterns or lists the size is 16 + 538 per state + 20, so 3 states take 1650 bytes.
    // Each pattern adds 12 and each list entry 4. A failed sizing or a size beyond a positive int
    // gives -4, while a null DFA gives 0.
    int64_t n = zk::image_size([&](zk::image_writer &w) { walk_dfa(dfa, w); });
    return n < 0 || n > INT32_MAX ? -4 : (int)n;
}

int zelk_dfa_serialize(zelk_dfa *dfa, uint8_t **cursor, uint32_t *left) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    return write_checked(__func__, cursor, left, [&](zk::image_writer &w) { walk_dfa(dfa, w); });
}

int zelk_dfa_state_serialize(zelk_dfa_state *state, uint8_t **cursor, uint32_t *left) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    return write_checked(__func__, cursor, left, [&](zk::image_writer &w) {
        walk_state(state, state->owner->index_size, w);
    });
}

int zelk_dfa_state_patterns_serialize(zelk_dfa_state *state, uint8_t **cursor, uint32_t *left) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    return write_checked(__func__, cursor, left,
                         [&](zk::image_writer &w) { walk_patterns(state, w); });
}

// A null list is not refused, unlike the null state in the functions above; walk_states_list then
// writes just the count.
int zelk_states_list_serialize(zelk_states_list *list, uint8_t **cursor, uint32_t *left) {
    return write_checked(__func__, cursor, left,
                         [&](zk::image_writer &w) { walk_states_list(list, w); });
}

// ---------------------------------------------------------------- reading

zelk_dfa *zelk_dfa_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                               zelk_vbuf_iter *vbuf_pos) {
    if (!left || (!vbuf && (!cursor || !*cursor)) || (vbuf && !vbuf_pos)) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    zk::image_reader r(cursor, left, vbuf, vbuf_pos);
    uint32_t magic = 0;
    if (!r.u32(magic) || magic != DFA_MAGIC) {
        ZELK_DPRINT_ERR("Z_PM", kWrongMagic, __func__, magic);
        return nullptr;
    }
    uint32_t flags = 0, n = 0;
    uint16_t initial = 0, index_size = 0;
    if (!r.u32(flags) || !r.u32(n) || !r.u16(initial) || !r.u16(index_size)) {
        refuse("short header");
        return nullptr;
    }
    // read_state takes two bytes per target, so no other width can be read, although walk_state
    // can write one.
    if (index_size != 2) {
        refuse("index size is not 2");
        return nullptr;
    }
    if (n == 0 || n > ZELK_DFA_MAX_STATES) {
        refuse("state count out of range");
        return nullptr;
    }
    if (initial >= n) {
        refuse("initial state id is no state");
        return nullptr;
    }
    // A lower bound that stops a small image from causing a large allocation: 10 states need at
    // least 5380 bytes. Patterns, lists and the trailer are not counted, so the later reads still
    // check for themselves.
    if ((uint64_t)n * MIN_STATE_SIZE > r.left()) {
        refuse("state count above the image");
        return nullptr;
    }
    zelk_dfa *dfa = zelk_dfa_create_block_dfa(flags, nullptr, n, index_size, __func__);
    if (!dfa)
        return nullptr;
    zelk_dfa_set_state_limit(dfa, n);
    pending_lists lists;
    for (uint32_t i = 0; i < n; i++) {
        if (read_state(r, dfa, n, i, lists) != 0) {
            zelk_dfa_destroy(dfa);
            return nullptr;
        }
    }
    if (!lists.empty() && build_lists(dfa, lists) != 0) {
        refuse("no memory for a states list");
        zelk_dfa_destroy(dfa);
        return nullptr;
    }
    // The id was checked against n in the header, but it can be resolved only now that the states
    // exist. The final bits are not part of the image and are built from the loaded states.
    dfa->initial = zelk_dfa_state_by_id(dfa, initial);
    if (zelk_dfa_build_final_bits(dfa) != 0) {
        refuse("no memory for the final bits");
        zelk_dfa_destroy(dfa);
        return nullptr;
    }
    // Cleared so that a failed read does not report the DFA magic left over from the header.
    magic = 0;
    if (!r.u32(magic) || magic != STATS_MAGIC) {
        ZELK_DPRINT_ERR("Z_PM", kWrongMagic, __func__, magic);
        zelk_dfa_destroy(dfa);
        return nullptr;
    }
    // This relies on r having moved the caller's own cursor and left past the magic, since the
    // statistics are read through a second reader. The result is ignored, so cut statistics do not
    // cost the caller the DFA.
    zelk_dfa_stats_deserialize(&dfa->stats, cursor, left, vbuf, vbuf_pos);
    return dfa;
}

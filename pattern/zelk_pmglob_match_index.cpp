// The match index: records by id in a small open-addressing table, each id's records in
// offset order in a chain with one cursor per scan head, and one merge into the queue at the
// end. Every buffer starts inside the index (on the scanning thread's stack) and grows
// through the matcher allocator.
#include "pattern/zelk_pmglob_match_index.h"

#include <algorithm>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "platform/plat_list.h"

namespace {

// Gathers scan hits beside a result queue and inserts the new records in a single pass. open loads
// the queue's records; a hit that add cannot settle inline goes to add_slow, which finds the id's
// entry through the dense table or the hash and then merges the hit or links a new record. Merges
// into the queue's own records take effect at once, while new records wait for flush. Entries and
// hits refer to each other by index, because growing a buffer moves its elements. open has to come
// before the first add.
constexpr const char *k_tag = "zelk_match_index";

// The queue's order: ids (signed), then offsets (unsigned).
bool orders_before(int32_t id_a, uint32_t off_a, int32_t id_b, uint32_t off_b) {
    return id_a != id_b ? id_a < id_b : off_a < off_b;
}

// Keeps the top bits of a product modulo 2^32. With 6 bits, id 1 lands in slot 39 and id 2 in slot
// 15. bits must not be 0, since a shift by 32 is undefined.
uint32_t slot_of(int32_t id, uint32_t bits) {
    return (static_cast<uint32_t>(id) * 0x9E3779B1u) >> (32 - bits);
}

} // namespace

// Makes room for one more element; raising size is left to the caller. Growth moves the elements,
// so pointers into data do not outlive it, and T has to suit memcpy. On failure the old buffer
// stays in use.
template <class T, size_t N>
bool zelk_match_index::buffer<T, N>::reserve_one() {
    if (size < cap)
        return true;
    if (cap > UINT32_MAX / 4 / sizeof(T))
        return false;
    auto *grown = static_cast<T *>(PM_KMALLOC(size_t(cap) * 4 * sizeof(T), k_tag));
    if (grown == nullptr)
        return false;
    std::memcpy(grown, data, size_t(size) * sizeof(T));
    // release sets cap back to N, so the new capacity is worked out first. It leaves size alone,
    // which still counts the copied elements.
    uint32_t grown_cap = cap * 4;
    release();
    data = grown;
    cap = grown_cap;
    return true;
}

template <class T, size_t N>
void zelk_match_index::buffer<T, N>::release() {
    if (data != local)
        PM_KFREE(data, size_t(cap) * sizeof(T), k_tag);
    data = local;
    cap = N;
}

zelk_match_index::zelk_match_index() : slots_(local_slots_) {
    std::memset(local_slots_, 0, sizeof local_slots_);
}

zelk_match_index::~zelk_match_index() {
    clear();
}

void zelk_match_index::clear() {
    hits_.release();
    ids_.release();
    hits_.size = ids_.size = 0;
    // bits_ and dense_ids_ give the sizes of the blocks being freed, so each is reset only after
    // its block is gone.
    if (slots_ != local_slots_)
        PM_KFREE(slots_, (size_t(1) << bits_) * sizeof(slot), k_tag);
    slots_ = local_slots_;
    bits_ = 6;
    std::memset(local_slots_, 0, sizeof local_slots_);
    if (dense_ != nullptr)
        PM_KFREE(dense_, size_t(dense_ids_) * sizeof(dense_slot), k_tag);
    dense_ = nullptr;
    dense_ids_ = 0;
    added_ = calls_ = 0;
}

bool zelk_match_index::rehash(uint32_t bits) {
    size_t n = size_t(1) << bits;
    // The new table is filled before the old one is freed, so a failed allocation leaves the old
    // slots in use.
    auto *slots = static_cast<slot *>(PM_KMALLOC(n * sizeof(slot), k_tag));
    if (slots == nullptr)
        return false;
    std::memset(slots, 0, n * sizeof(slot));
    for (uint32_t i = 0; i < ids_.size; i++) {
        uint32_t s = slot_of(ids_.data[i].id, bits);
        while (slots[s].entry != 0)
            s = (s + 1) & uint32_t(n - 1);
        slots[s] = {ids_.data[i].id, i + 1};
    }
    if (slots_ != local_slots_)
        PM_KFREE(slots_, (size_t(1) << bits_) * sizeof(slot), k_tag);
    slots_ = slots;
    bits_ = bits;
    return true;
}

// Appends an entry with no records. ids_ may move here, so an id_entry pointer obtained earlier
// must not be used afterwards.
zelk_match_index::id_entry *zelk_match_index::new_entry(int32_t id) {
    if (!ids_.reserve_one())
        return nullptr;
    id_entry &e = ids_.data[ids_.size++];
    e.id = id;
    e.first = e.last = k_none;
    for (uint32_t &c : e.cursor)
        c = k_none;
    return &e;
}

zelk_match_index::id_entry *zelk_match_index::hashed_entry(int32_t id) {
    const uint32_t mask = (1u << bits_) - 1;
    uint32_t s = slot_of(id, bits_);
    // Linear probing: slots are never emptied one by one, so the first empty slot proves the id is
    // not in the hash and marks where it can go.
    for (; slots_[s].entry != 0; s = (s + 1) & mask)
        if (slots_[s].id == id)
            return &ids_.data[slots_[s].entry - 1];
    // A new id: at most half the slots in use.
    if ((ids_.size + 1) * 2 > (1u << bits_)) {
        if (bits_ >= 31 || !rehash(bits_ + 1))
            return nullptr;
        return hashed_entry(id);
    }
    id_entry *e = new_entry(id);
    // new_entry has already raised ids_.size, so it equals the new entry's index plus one.
    if (e != nullptr)
        slots_[s] = {id, ids_.size};
    return e;
}

zelk_match_index::id_entry *zelk_match_index::entry(int32_t id) {
    // The unsigned cast sends -1 to the hash, as 0xFFFFFFFF is not below any dense_ids_.
    if (dense_ == nullptr || static_cast<uint32_t>(id) >= dense_ids_)
        return hashed_entry(id);
    // An id in the table has an entry once it has a record.
    const uint32_t first = dense_[id].first;
    return first != 0 ? &ids_.data[hits_.data[first - 1].entry] : new_entry(id);
}

// add answers from this copy without reading the record, so it has to be renewed whenever an id's
// first record, or that record's offset, changes.
void zelk_match_index::refresh(const id_entry &e) {
    if (dense_ != nullptr && static_cast<uint32_t>(e.id) < dense_ids_ && e.first != k_none)
        dense_[e.id] = {e.first + 1, rec_of(e.first)->offset};
}

// Appends an unlinked record; the caller sets its neighbours. e has to be an element of ids_,
// since its index comes from pointer subtraction. Only hits_ may move here, so the caller's
// id_entry stays valid.
uint32_t zelk_match_index::new_hit(const zelk_pmglob_match_data &rec,
                                   zelk_pmglob_match_data *existing, const id_entry &e) {
    if (!hits_.reserve_one())
        return k_none;
    hit &h = hits_.data[hits_.size];
    h.rec = rec;
    h.existing = existing;
    h.prev = h.next = k_none;
    h.entry = static_cast<uint32_t>(&e - ids_.data);
    return hits_.size++;
}

bool zelk_match_index::open(zelk_queue **queue, uint32_t dense_ids) {
    clear();
    queue_ = queue;
    // The dense table is optional: if it cannot be allocated, dense_ids_ stays 0 and every id goes
    // through the hash.
    if (dense_ids != 0) {
        dense_ =
            static_cast<dense_slot *>(PM_KMALLOC(size_t(dense_ids) * sizeof(dense_slot), k_tag));
        if (dense_ != nullptr) {
            std::memset(dense_, 0, size_t(dense_ids) * sizeof(dense_slot));
            dense_ids_ = dense_ids;
        }
    }
    if (*queue == nullptr)
        return true;
    bool first = true;
    int32_t prev_id = 0;
    uint32_t prev_off = 0;
    void *element = nullptr;
    for (lst_pos p = lst_iterate(*queue, nullptr, &element); p != nullptr;
         p = lst_iterate(*queue, p, &element)) {
        auto *r = static_cast<zelk_pmglob_match_data *>(element);
        // Equal neighbours are refused too: orders_before is false for (3, 10) followed by (3,
        // 10).
        if (!first && !orders_before(prev_id, prev_off, r->id, r->offset)) {
            clear();
            return false;
        }
        first = false;
        prev_id = r->id;
        prev_off = r->offset;
        id_entry *e = entry(r->id);
        uint32_t h = e != nullptr ? new_hit(*r, r, *e) : k_none;
        if (h == k_none) {
            clear();
            return false;
        }
        // Ascending: each record goes behind its id's others.
        hits_.data[h].prev = e->last;
        if (e->last != k_none)
            hits_.data[e->last].next = h;
        else
            e->first = h;
        e->last = h;
        refresh(*e);
    }
    return true;
}

// e must already have a record, or the walk would have no start. In the chain 10, 20, 40 with
// offset 30, a start at 10 walks forwards to 20 and a start at 40 stays there; both give 20 as
// before and 40 as after.
int zelk_match_index::add_all_offsets(id_entry &e, const zelk_pmglob_match_data &rec,
                                      unsigned cursor) {
    const uint32_t o = rec.offset;
    uint32_t p = e.cursor[cursor] != k_none ? e.cursor[cursor] : e.last;
    // Walk towards o: forwards over the offsets not above it, or backwards over those not
    // below it; p ends on o itself or on the new record's neighbour.
    const bool forwards = rec_of(p)->offset < o;
    for (;;) {
        uint32_t n = forwards ? hits_.data[p].next : hits_.data[p].prev;
        if (n == k_none || (forwards ? rec_of(n)->offset > o : rec_of(n)->offset < o))
            break;
        p = n;
    }
    // At an equal offset the merge can change only the hint, so neither the chain nor the dense
    // slot needs an update.
    if (rec_of(p)->offset == o) {
        zelk_pmglob_match_merge_duplicate(rec_of(p), &rec);
        e.cursor[cursor] = p;
        return 1;
    }
    // Both neighbours are kept as indices, which stay valid when new_hit moves hits_. Linking
    // waits until new_hit has succeeded, so a failure leaves the chain as it was.
    const uint32_t before = forwards ? p : hits_.data[p].prev;
    const uint32_t after = forwards ? hits_.data[p].next : p;
    uint32_t h = new_hit(rec, nullptr, e);
    if (h == k_none)
        return -1;
    hits_.data[h].prev = before;
    hits_.data[h].next = after;
    if (before != k_none)
        hits_.data[before].next = h;
    else
        e.first = h;
    if (after != k_none)
        hits_.data[after].prev = h;
    else
        e.last = h;
    e.cursor[cursor] = h;
    added_++;
    refresh(e);
    return 0;
}

int zelk_match_index::add_slow(int32_t id, uint32_t offset, uint32_t flags, uint32_t hint,
                               unsigned cursor) {
    const bool by_id = !(flags & ZELK_PMGLOB_MATCH_ALL_OFFSETS);
    id_entry *e = entry(id);
    if (e == nullptr)
        return -1;
    zelk_pmglob_match_data rec;
    rec.id = id;
    rec.offset = rec.first_offset = offset;
    rec.flags = flags;
    rec.match_start_hint = hint;
    std::memset(rec.extra, 0, sizeof rec.extra);
    if (e->first == k_none) {
        uint32_t h = new_hit(rec, nullptr, *e);
        if (h == k_none)
            return -1;
        e->first = e->last = h;
        e->cursor[cursor % k_cursors] = h;
        added_++;
        refresh(*e);
        return 0;
    }
    if (!by_id)
        return add_all_offsets(*e, rec, cursor % k_cursors);
    // One record per id: the first of the id's records in the queue's order keeps it.
    zelk_pmglob_match_merge_duplicate(rec_of(e->first), &rec);
    // The merge may have lowered the first record's offset. It is still the first, but the dense
    // copy is out of date.
    refresh(*e);
    return 1;
}

int zelk_match_index::flush() {
    if (calls_ == 0) {
        clear();
        return 0;
    }
    int rc = 0;
    if (*queue_ == nullptr && added_ != 0) {
        *queue_ = zelk_pmglob_match_queue_create();
        if (*queue_ == nullptr)
            rc = -1;
    }
    zelk_queue *q = *queue_;
    if (q != nullptr)
        zelk_pmglob_match_queue_order(q, last_flags_);
    // The ids in ascending (signed) order: each word is the id with its sign bit flipped,
    // then its entry.
    buffer<uint64_t, 64> order;
    // Flipping the sign bit makes unsigned order match signed order: id -1 gives 0x7FFFFFFF and id
    // 0 gives 0x80000000, so -1 sorts first.
    for (uint32_t i = 0; rc == 0 && added_ != 0 && i < ids_.size; i++) {
        if (!order.reserve_one())
            rc = -1;
        else
            order.data[order.size++] =
                uint64_t(static_cast<uint32_t>(ids_.data[i].id) ^ 0x80000000u) << 32 | i;
    }
    if (rc == 0 && added_ != 0) {
        std::sort(order.data, order.data + order.size);
        // This position only moves forwards, since the new records come in the queue's order too.
        // With (1, 10) and (3, 5) queued, the new (1, 20) moves it to (3, 5), and the new (2, 7)
        // then goes in before that same record, behind (1, 20).
        lst_pos at = lst_first(q);
        for (uint32_t i = 0; i < order.size && rc == 0; i++) {
            const id_entry &e = ids_.data[uint32_t(order.data[i])];
            for (uint32_t h = e.first; h != k_none && rc == 0; h = hits_.data[h].next) {
                const hit &x = hits_.data[h];
                if (x.existing != nullptr)
                    continue;
                while (at != nullptr) {
                    auto *r = static_cast<const zelk_pmglob_match_data *>(lst_data(at));
                    if (!orders_before(r->id, r->offset, e.id, x.rec.offset))
                        break;
                    at = lst_next(at);
                }
                zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
                if (m == nullptr) {
                    rc = -1;
                    break;
                }
                *m = x.rec;
                // A record that could not be inserted still belongs to this function and is freed
                // here; those inserted earlier stay in the queue.
                if (!lst_insert_before(q, at, m, k_tag)) {
                    zelk_pmglob_match_data_free(m);
                    rc = -1;
                }
            }
        }
    }
    // buffer has no destructor, so failures above set rc instead of returning, and every path with
    // an order buffer reaches this call.
    order.release();
    clear();
    return rc;
}

// An execution-local index over a result queue: each hit of a first-tier scan finds its
// record, or its place, without walking the queue, and the new records join the queue once,
// in one ordered pass, when the scan ends. The queue it leaves is the one that enqueueing
// each hit in turn (ascending, one record per id or per id and offset) would have left.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelk_pmglob.h"
#include "zelk_queue.h"

// ---- the queue rules (zelk_pmglob_impl.cpp), shared by the list and the index ----
// A new result queue, made as the enqueue makes one; NULL on failure.
zelk_queue *zelk_pmglob_match_queue_create(void);
// Sets the comparator that enqueueing a record with these match flags sets.
void zelk_pmglob_match_queue_order(zelk_queue *queue, uint32_t match_flags);
// The duplicate rule: what the record kept in the queue takes from a duplicate of it. The
// kept record keeps the earliest end, and its start hint goes with that end: the hint of an
// ascending queue is the length that hit, so of two hits at one end the longer, whose match
// starts first, is kept.
inline void zelk_pmglob_match_merge_duplicate(zelk_pmglob_match_data *kept,
                                              const zelk_pmglob_match_data *dup) {
    if (kept->offset > dup->offset) {
        kept->offset = dup->offset;
        kept->match_start_hint = dup->match_start_hint;
    } else if (kept->offset == dup->offset && kept->match_start_hint < dup->match_start_hint) {
        kept->match_start_hint = dup->match_start_hint;
    }
}

class zelk_match_index {
  public:
    // Hits of one cursor (a scan head) come in ascending offset order; that keeps their
    // inserts under ZELK_PMGLOB_MATCH_ALL_OFFSETS to a step or two.
    enum : unsigned { k_cursors = 5 };

    zelk_match_index();
    ~zelk_match_index();
    zelk_match_index(const zelk_match_index &) = delete;
    zelk_match_index &operator=(const zelk_match_index &) = delete;

    // Takes the queue the hits go to (*queue may be NULL) and indexes what it holds. false
    // when the index cannot stand in for it: its records are not in strictly ascending
    // (id, offset) order, or there is no memory; the caller enqueues each hit itself then.
    // dense_ids: when non-zero, ids below it are looked up in a table of that many slots
    // (worth its clearing on long scans), the others in a small hash.
    bool open(zelk_queue **queue, uint32_t dense_ids = 0);
    // One hit, as zelk_pmglob_match_data_enqueue(queue, hit, 1) takes it: 0 a new record,
    // 1 a duplicate (nothing is allocated), -1 no memory (the hit is lost).
    int add(int32_t id, uint32_t offset, uint32_t flags, uint32_t hint, unsigned cursor) {
        calls_++;
        last_flags_ = flags;
        // The common case inline: a duplicate, per id, above the offset of the record kept
        // (the duplicate rule changes nothing there).
        if (!(flags & ZELK_PMGLOB_MATCH_ALL_OFFSETS) && static_cast<uint32_t>(id) < dense_ids_) {
            const dense_slot d = dense_[id];
            if (d.first != 0 && d.offset < offset)
                return 1;
        }
        return add_slow(id, offset, flags, hint, cursor);
    }
    // Moves the new records into the queue, each before the first record it orders before.
    // 0, or -1 when a record, a node or the queue cannot be allocated (the records not yet
    // moved are dropped). The index is empty afterwards.
    int flush();

  private:
    static constexpr uint32_t k_none = UINT32_MAX;
    struct hit {
        zelk_pmglob_match_data rec;       // a new record's fields
        zelk_pmglob_match_data *existing; // or the queue's own record
        uint32_t prev, next;              // the id's records in offset order
        uint32_t entry;                   // its id_entry
    };
    struct id_entry {
        int32_t id;
        uint32_t first, last;
        uint32_t cursor[k_cursors]; // each cursor's last record of this id
    };
    template <class T, size_t N>
    struct buffer {
        T local[N];
        T *data = local;
        uint32_t size = 0, cap = N;
        bool reserve_one();
        void release();
    };

    zelk_pmglob_match_data *rec_of(uint32_t h) {
        return hits_.data[h].existing ? hits_.data[h].existing : &hits_.data[h].rec;
    }
    int add_slow(int32_t id, uint32_t offset, uint32_t flags, uint32_t hint, unsigned cursor);
    id_entry *entry(int32_t id);
    id_entry *hashed_entry(int32_t id);
    id_entry *new_entry(int32_t id);
    uint32_t new_hit(const zelk_pmglob_match_data &rec, zelk_pmglob_match_data *existing,
                     const id_entry &e);
    int add_all_offsets(id_entry &e, const zelk_pmglob_match_data &rec, unsigned cursor);
    bool rehash(uint32_t bits);
    void clear();

    zelk_queue **queue_ = nullptr;
    buffer<hit, 32> hits_;
    buffer<id_entry, 16> ids_;
    struct slot {
        int32_t id;
        uint32_t entry; // id_entry index + 1, 0 empty
    };
    slot *slots_; // 1 << bits_ of them
    slot local_slots_[64];
    uint32_t bits_ = 6;
    // By id when the ids are dense: the id's first record in the queue's order (+ 1, 0 none)
    // and its offset, so that a duplicate of a record kept per id costs one load.
    struct dense_slot {
        uint32_t first;
        uint32_t offset;
    };
    dense_slot *dense_ = nullptr;
    uint32_t dense_ids_ = 0;
    void refresh(const id_entry &e);
    uint32_t added_ = 0;      // new records
    uint32_t calls_ = 0;      // hits taken
    uint32_t last_flags_ = 0; // of the last hit: it sets the queue's comparator
};

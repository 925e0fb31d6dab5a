// The match index against the list it stands in for: the same hits, enqueued one by one into
// the ascending queue and taken by the index, leave the same records in the same order.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "pattern/zelk_pmglob_match_index.h"
#include "platform/plat_list.h"
#include "support/alloc_failures.h"
#include "zelk_pmglob.h"

namespace {

struct Hit {
    int32_t id;
    uint32_t offset, flags, hint;
    unsigned cursor;
};

using Record = std::tuple<int32_t, uint32_t, uint32_t, uint32_t, uint32_t>;

// NULL under failure injection.
zelk_pmglob_match_data *record(int32_t id, uint32_t offset, uint32_t flags, uint32_t hint) {
    zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
    if (m != nullptr)
        zelk_pmglob_match_data_set(m, id, offset, flags, hint, nullptr);
    return m;
}

// Builds a queue holding `held`, in that order (the list's own inserts keep it ascending
// only when the caller's records came that way).
zelk_queue *queue_of(const std::vector<Hit> &held, bool ascending) {
    zelk_queue *q = nullptr;
    for (const Hit &h : held) {
        zelk_pmglob_match_data *m = record(h.id, h.offset, h.flags, h.hint);
        if (m != nullptr && zelk_pmglob_match_data_enqueue(&q, m, ascending ? 1 : 0) != 0)
            zelk_pmglob_match_data_free(m);
    }
    return q;
}

// Empties q: (id, offset, first offset, flags, start hint) in queue order.
std::vector<Record> drain(zelk_queue *q) {
    std::vector<Record> out;
    while (q != nullptr && zelk_queue_size(q) > 0) {
        auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
        out.emplace_back(m->id, m->offset, m->first_offset, m->flags, m->match_start_hint);
        zelk_pmglob_match_data_free(m);
    }
    zelk_queue_cleanup(q);
    return out;
}

// The comparator the queue was left with: a key of the first record's id at an offset no
// record has is equal to that record under the by-id order only.
bool orders_by_id(zelk_queue *q) {
    zelk_pmglob_match_data key = *static_cast<zelk_pmglob_match_data *>(lst_data(lst_first(q)));
    key.offset = 0xFFFFFFF0u;
    void *found = nullptr;
    return zelk_queue_lookup(q, 0, &key, &found) != 0;
}

// Strictly ascending by id (signed), then offset.
bool strictly_ascending(zelk_queue *q) {
    const zelk_pmglob_match_data *prev = nullptr;
    for (lst_pos p = lst_first(q); p != nullptr; p = lst_next(p)) {
        auto *m = static_cast<const zelk_pmglob_match_data *>(lst_data(p));
        if (prev != nullptr &&
            !(prev->id < m->id || (prev->id == m->id && prev->offset < m->offset)))
            return false;
        prev = m;
    }
    return true;
}

} // namespace

TEST(MatchIndex, EqualsTheListOverSeededHits) {
    for (uint32_t seed = 1; seed <= 400; seed++) {
        std::mt19937 rng(seed);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const int ids = 1 + int(rng() % (seed % 3 == 0 ? 4 : 60));
        // Narrow spans give many hits of one id at one end with different start hints: the
        // duplicate rule's lower end with its hint, and the longer hit at an equal end.
        const uint32_t span = 1 + rng() % (seed % 5 == 0 ? 8 : 5000);
        // Per id the flags of its hits: by-id records, every offset, or (rarely) a mix.
        std::vector<int> mode(ids);
        for (int &m : mode)
            m = int(rng() % 7); // 0-2 by id, 3-5 every offset, 6 mixed
        auto flags_of = [&](int32_t id) -> uint32_t {
            int m = mode[uint32_t(id - INT32_C(-3)) % uint32_t(ids)];
            bool all = m >= 3 && (m < 6 || rng() % 2);
            return (all ? ZELK_PMGLOB_MATCH_ALL_OFFSETS : 0u) | (rng() % 4 == 0 ? 4u : 0u);
        };
        auto random_hit = [&](unsigned cursor) {
            Hit h;
            h.id = int32_t(rng() % ids) - 3; // negative ids order first
            h.offset = rng() % span;
            h.flags = flags_of(h.id);
            h.hint = rng() % 50;
            h.cursor = cursor;
            return h;
        };
        // What the queue holds before: other parts' hits and rules without an LSS.
        std::vector<Hit> held;
        for (int k = rng() % 12; k > 0; k--)
            held.push_back(random_hit(0));
        // Hits as four heads and a pre-scan give them: each head ascending, interleaved.
        std::vector<Hit> hits;
        const bool by_heads = rng() % 2;
        std::vector<uint32_t> at(4, 0);
        for (int k = int(rng() % 400); k > 0; k--) {
            unsigned cursor = by_heads ? rng() % 4 : rng() % zelk_match_index::k_cursors;
            Hit h = random_hit(cursor);
            if (by_heads) {
                at[cursor] += rng() % 3;
                h.offset = cursor * span + at[cursor];
            }
            hits.push_back(h);
        }

        for (bool ascending_held : {true, false}) {
            zelk_queue *list_q = queue_of(held, ascending_held);
            zelk_queue *index_q = queue_of(held, ascending_held);
            std::vector<int> list_rc, index_rc;
            // The index serves a queue in its own order, and no other.
            const bool expect_usable = strictly_ascending(index_q);
            zelk_match_index index;
            // Ids in a table below a bound (negative ones never), the rest hashed.
            const uint32_t dense = seed % 3 == 0 ? 0 : uint32_t(rng() % (ids + 1));
            bool usable = index.open(&index_q, dense);
            for (const Hit &h : hits) {
                zelk_pmglob_match_data *m = record(h.id, h.offset, h.flags, h.hint);
                int rc = zelk_pmglob_match_data_enqueue(&list_q, m, 1);
                if (rc != 0)
                    zelk_pmglob_match_data_free(m);
                list_rc.push_back(rc);
                if (usable) {
                    index_rc.push_back(index.add(h.id, h.offset, h.flags, h.hint, h.cursor));
                } else {
                    m = record(h.id, h.offset, h.flags, h.hint);
                    int r = zelk_pmglob_match_data_enqueue(&index_q, m, 1);
                    if (r != 0)
                        zelk_pmglob_match_data_free(m);
                    index_rc.push_back(r);
                }
            }
            if (usable) {
                ASSERT_EQ(index.flush(), 0);
            }
            EXPECT_EQ(usable, expect_usable);
            EXPECT_EQ(index_rc, list_rc);
            ASSERT_EQ(list_q == nullptr, index_q == nullptr);
            if (list_q != nullptr && !hits.empty()) {
                EXPECT_EQ(orders_by_id(index_q), orders_by_id(list_q));
            }
            EXPECT_EQ(drain(index_q), drain(list_q)) << "held ascending " << ascending_held;
        }
    }
}

TEST(MatchIndex, EveryFailureLeavesNothingBehind) {
    FailmemOff off;
    std::mt19937 rng(99);
    std::vector<Hit> hits;
    for (int k = 0; k < 300; k++)
        hits.push_back({int32_t(rng() % 90), uint32_t(rng() % 2000),
                        k % 3 ? 0u : ZELK_PMGLOB_MATCH_ALL_OFFSETS, 0, unsigned(rng() % 5)});
    EXPECT_GT(with_alloc_failures([&] {
                  zelk_queue *q = queue_of({{5, 1, 0, 0, 0}, {70, 9, 0, 0, 0}}, true);
                  zelk_match_index index;
                  if (index.open(&q, 64)) {
                      for (const Hit &h : hits)
                          if (index.add(h.id, h.offset, h.flags, h.hint, h.cursor) < 0)
                              break;
                      index.flush();
                  }
                  drain(q);
              }),
              1);
}

// The WM word matcher's build side: the phrase hash, keying each phrase by one of its words,
// duplication, destruction and the engine's row.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_list.h"
#include "pm/zelk_engine_ops.h"
#include "pm/zelk_wm_internal.h"

namespace {

const char *const kErrTopic = "Z_ERROR|Z_PM";

// A node and its phrase bytes are one block, so the size is rebuilt from n->length, which must not
// change after allocation.
void free_node(zelk_wm_node *n) {
    PM_KFREE(n, sizeof(zelk_wm_node) + n->length, "zelk_wm_insert_phrase");
}

// One word of a phrase: where it starts, its bytes and its number.
struct Word {
    // start and length are in bytes; index counts the phrase's words from 0.
    uint32_t start = 0, length = 0, index = 0;
    bool found = false;
};

// The longest and second longest words that a node can key by (starting before byte 256,
// numbered below 256); the earlier of equal words wins. -1 for undecodable text.
int longest_words(const uint8_t *p, uint32_t len, Word *longest, Word *second, bool *any_word) {
    uint32_t pos = 0, index = 0, start = 0;
    bool in_word = false;
    *any_word = false;
    // Takes the word that ends just before byte end. "an apple pie" gives "an" first; "apple" then
    // replaces it and pushes it to second, and "pie", 3 bytes against 2, takes second place.
    auto close = [&](uint32_t end) {
        Word w{start, end - start, index, true};
        *any_word = true;
        // The node stores the start and the number in one byte each, so a word beyond the window
        // cannot be a key. Such a word still sets any_word, which lets the caller tell a phrase of
        // delimiters from one whose words all lie too far in.
        if (start < ZELK_WM_KEY_WINDOW && index < ZELK_WM_KEY_WINDOW) {
            if (!longest->found || w.length > longest->length) {
                *second = *longest;
                *longest = w;
            } else if (!second->found || w.length > second->length) {
                *second = w;
            }
        }
        // Words outside the window or too short are numbered as well; the index must agree with
        // how scan() counts the words of a text.
        ++index;
        in_word = false;
    };
    while (pos < len) {
        uint32_t used = 0;
        int cp = zelk_wm_utf8_decode_char(p + pos, len - pos, &used);
        // Stricter than the scan, which treats undecodable text as a delimiter: here the whole
        // phrase is refused.
        if (cp < 0) {
            ZELK_DPRINT_NOTICE("Z_PM",
                               "%s: couldn't read a valid u8 char in position:%d, size of %d \n",
                               "zelk_wm_get_longest_word", (int)pos, (int)len);
            return -1;
        }
        if (zelk_wm_is_delimiter(cp)) {
            if (in_word)
                close(pos);
        } else if (!in_word) {
            in_word = true;
            start = pos;
        }
        pos += used;
    }
    // The last word has no delimiter after it when the phrase ends in a word.
    if (in_word)
        close(pos);
    return 0;
}

// Adds one phrase. 0, or -1 with err set.
int compile_one_pattern(zelk_wm *wm, uint32_t *depths, const zelk_pmglob_string *s, uint8_t flags,
                        zelk_pm_error *err) {
    const char *f = "zelk_wm_compile_one_pattern";
    const uint8_t *phrase = reinterpret_cast<const uint8_t *>(s->pattern);
    const uint32_t len = s->size;
    if (!phrase || len == 0) {
        ZELK_DPRINT_NOTICE(kErrTopic,
                           "%s: Invalid arguments. phrase:%p phrase_len:%d user_pattern_id:%d\n", f,
                           static_cast<const void *>(phrase), (int)len, (int)s->id);
        zelk_pm_error_set_details2(err, 0, "Invalid arguments (phrase or phrase length)", s->id);
        return -1;
    }
    // Scratch for hashing any word of this phrase, so it is sized from the whole phrase; it is
    // released on every return.
    zelk_wm_fold_buffer fold(zelk_wm_fold_size_for(len));
    if (!fold.ok()) {
        ZELK_DPRINT_NOTICE(kErrTopic, "%s: couldn't allocate the temp buffer (%u)\n", f,
                           zelk_wm_fold_size_for(len));
        zelk_pm_error_set_details2(err, 1, "Failed on validation/allocation of temp buffer", s->id);
        return -1;
    }
    uint32_t key, back_offset = 0, word_index = 0;
    // A continuous phrase may start in the middle of a text word, so word boundaries cannot find
    // it. It is keyed by its first character, delimiter or not, with back offset and word index 0.
    if (flags & ZELK_WM_CONTINUOUS) {
        uint32_t used = 0;
        if (zelk_wm_utf8_decode_char(phrase, len, &used) < 0) {
            ZELK_DPRINT_NOTICE("Z_PM", "%s: unable to read the first utf8 char from phrase\n", f);
            zelk_pm_error_set_details2(
                err, 0, "Invalid arguments (not valid utf8 or only delimiters phrase)", s->id);
            return -1;
        }
        key = zelk_wm_word_hash(phrase, used, fold) & wm->hash_mask;
        // Switches scan() to looking up every character as well; without it, the one-character
        // keys would not be tried inside longer words.
        wm->has_continuous = 1;
    } else {
        Word longest, second;
        bool any = false;
        if (longest_words(phrase, len, &longest, &second, &any) != 0 || !any) {
            ZELK_DPRINT_NOTICE("Z_PM", "%s: error phrasing the phrase. user_pattern_id:%d\n", f,
                               (int)s->id);
            zelk_pm_error_set_details2(
                err, 0, "Invalid arguments (not valid utf8 or only delimiters phrase)", s->id);
            return -1;
        }
        // Words exist but none starts within the window, so there is nothing a node could record
        // as its key.
        if (!longest.found) {
            ZELK_DPRINT_NOTICE("Z_PM",
                               "%s: no key word in the first %u bytes. user_pattern_id:%d\n", f,
                               (unsigned)ZELK_WM_KEY_WINDOW, (int)s->id);
            zelk_pm_error_set_details2(err, 0, "No key word in the first 256 bytes of the phrase",
                                       s->id);
            return -1;
        }
        Word keyw = longest;
        // The longest word is preferred as key, since long words tend to be rarer in text and
        // cause fewer needless compares.
        key = zelk_wm_word_hash(phrase + longest.start, longest.length, fold) & wm->hash_mask;
        // When the preferred bucket is already deep, the second word is used if its bucket is
        // strictly shallower. With depths of 40 and 3, where 40 is past the limit, the phrase goes
        // to the bucket with 3; with equal depths, or the same bucket twice, it stays.
        if (depths[key] > ZELK_WM_REHASH_DEPTH && second.found) {
            uint32_t key2 =
                zelk_wm_word_hash(phrase + second.start, second.length, fold) & wm->hash_mask;
            if (depths[key2] < depths[key]) {
                key = key2;
                keyw = second;
                ++wm->wm_stats[ZELK_WM_STAT_REHASHED];
            }
        }
        // keyw, not longest, must supply both values: match_phrase steps back by this offset from
        // the word that was hashed. The window check keeps both below 256, so the casts to uint8_t
        // lose nothing.
        back_offset = keyw.start;
        word_index = keyw.index;
    }
    if (zelk_wm_insert_phrase(wm, key, phrase, len, static_cast<uint32_t>(s->id), flags,
                              static_cast<uint8_t>(back_offset),
                              static_cast<uint8_t>(word_index)) != 0) {
        zelk_pm_error_set_details2(err, 1, "couldn't allocate the new node and phrase", s->id);
        return -1;
    }
    // Counted only after the insert has succeeded, so depths mirrors the chains' real lengths.
    ++depths[key];
    uint32_t need = zelk_wm_fold_size_for(len);
    // The handle keeps the maximum over its phrases. It sizes the scan's fold buffer and sets the
    // length above which lookup_word skips a text word.
    if (need > wm->fold_size)
        wm->fold_size = need;
    return 0;
}

// Walks every chain once after the build. The rehash counter is not touched here, as
// compile_one_pattern has already counted it.
void stats_update(zelk_wm *wm) {
    uint32_t max_depth = 0, simple = 0, continuous = 0, empty = 0;
    for (uint32_t b = 0; b < wm->hash_size; ++b) {
        uint32_t depth = 0;
        for (zelk_wm_node *n = wm->buckets[b]; n; n = n->next) {
            ++depth;
            if (n->phrase_flags & ZELK_WM_CONTINUOUS)
                ++continuous;
            else
                ++simple;
        }
        if (!depth)
            ++empty;
        if (depth > max_depth)
            max_depth = depth;
    }
    wm->wm_stats[ZELK_WM_STAT_HASH_SIZE] = wm->hash_size;
    wm->wm_stats[ZELK_WM_STAT_MAX_DEPTH] = max_depth;
    wm->wm_stats[ZELK_WM_STAT_SIMPLE] = simple;
    wm->wm_stats[ZELK_WM_STAT_CONTINUOUS] = continuous;
    wm->wm_stats[ZELK_WM_STAT_EMPTY_BUCKETS] = empty;
}

// Adapts zelk_wm_stats_print, which takes a second argument, to the one-argument slot of the
// engine's row.
void stats_print_slot(void *h) {
    zelk_wm_stats_print(h, 2);
}

} // namespace

// ---- the handle ----

zelk_wm *zelk_wm_hash_init(uint32_t hash_size) {
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused. Only then does key & hash_mask reach every bucket and no index past the end.
    if (hash_size == 0 || (hash_size & (hash_size - 1)) != 0) {
        ZELK_DPRINT_NOTICE(kErrTopic,
                           "%s: hash size is illegal:%u (must be != 0 and a power of 2)\n",
                           "zelk_wm_hash_init", hash_size);
        return nullptr;
    }
    auto *wm = static_cast<zelk_wm *>(PM_KMALLOC(sizeof(zelk_wm), "zelk_wm_hash_init"));
    if (!wm)
        return nullptr;
    // The phrase totals, has_continuous and fold_size must start at 0, since the build adds to
    // them or raises them.
    std::memset(wm, 0, sizeof *wm);
    wm->hash_size = hash_size;
    wm->hash_mask = hash_size - 1;
    const size_t bucket_bytes = sizeof(zelk_wm_node *) * size_t(hash_size);
    wm->buckets = static_cast<zelk_wm_node **>(PM_KMALLOC(bucket_bytes, "zelk_wm_hash_init"));
    const uint32_t instances = 1;
    wm->exec_stats = static_cast<zelk_wm_exec_stats *>(
        PM_KMALLOC(sizeof(zelk_wm_exec_stats) * instances, "zelk_wm_stats_alloc_and_init"));
    wm->occupied =
        static_cast<uint64_t *>(PM_KMALLOC(zelk_wm_occupied_bytes(hash_size), "zelk_wm_hash_init"));
    if (!wm->buckets || !wm->occupied || !wm->exec_stats ||
        zelk_pm_stats_common_init(&wm->stats, 0) != 0) {
        zelk_wm_destroy(wm);
        return nullptr;
    }
    std::memset(wm->buckets, 0, bucket_bytes);
    std::memset(wm->occupied, 0, zelk_wm_occupied_bytes(hash_size));
    std::memset(wm->exec_stats, 0, sizeof(zelk_wm_exec_stats) * instances);
    wm->exec_stats_count = instances;
    return wm;
}

// Copies the phrase into the node's own block, so the handle does not depend on the caller's
// bytes. bucket must already be masked. has_continuous and fold_size are not updated here; the
// caller has to set them.
int zelk_wm_insert_phrase(zelk_wm *wm, uint32_t bucket, const uint8_t *bytes, uint32_t length,
                          uint32_t id, uint8_t flags, uint8_t back_offset, uint8_t word_index) {
    const size_t size = sizeof(zelk_wm_node) + length;
    auto *n = static_cast<zelk_wm_node *>(PM_KMALLOC(size, "zelk_wm_insert_phrase"));
    if (!n) {
        ZELK_DPRINT_NOTICE(kErrTopic, "%s: couldn't allocate the new node and phrase (%lu).\n",
                           "zelk_wm_insert_phrase", (unsigned long)size);
        return -1;
    }
    // The bytes go directly behind the node, where zelk_wm_link_node points phrase.
    std::memcpy(reinterpret_cast<uint8_t *>(n + 1), bytes, length);
    zelk_wm_link_node(wm, bucket, n, length, id, flags, back_offset, word_index);
    return 0;
}

// Takes over a node whose phrase bytes already follow it. The node must be one allocation of
// sizeof(zelk_wm_node) + length, because zelk_wm_destroy frees it with that size.
void zelk_wm_link_node(zelk_wm *wm, uint32_t bucket, zelk_wm_node *n, uint32_t length, uint32_t id,
                       uint8_t flags, uint8_t back_offset, uint8_t word_index) {
    n->phrase = reinterpret_cast<const uint8_t *>(n + 1);
    n->phrase_flags = flags;
    n->back_offset = back_offset;
    n->word_index = word_index;
    n->length = length;
    n->id = id;
    // New nodes go to the front, so a chain is walked from the latest phrase to the earliest.
    n->next = wm->buckets[bucket];
    wm->buckets[bucket] = n;
    // Must be set along with the chain, as lookup_word asks for the bucket's occupancy before it
    // follows the pointer. Bucket 70 is bit 6 of word 1.
    wm->occupied[bucket >> 6] |= uint64_t(1) << (bucket & 63);
    ++wm->num_phrases;
    wm->total_phrase_bytes += length;
}

void zelk_wm_destroy(void *wm_h) {
    auto *wm = static_cast<zelk_wm *>(wm_h);
    if (!wm)
        return;
    if (wm->buckets) {
        for (uint32_t b = 0; b < wm->hash_size; ++b) {
            for (zelk_wm_node *n = wm->buckets[b], *next; n; n = next) {
                // Read before the node is freed, as next lives inside it.
                next = n->next;
                free_node(n);
            }
        }
        PM_KFREE(wm->buckets, sizeof(zelk_wm_node *) * size_t(wm->hash_size), "zelk_wm_hash_init");
    }
    if (wm->occupied)
        PM_KFREE(wm->occupied, zelk_wm_occupied_bytes(wm->hash_size), "zelk_wm_hash_init");
    // The size must equal what zelk_wm_hash_init allocated, so this factor and its instance count
    // have to change together.
    if (wm->exec_stats)
        PM_KFREE(wm->exec_stats, sizeof(zelk_wm_exec_stats) * 1, "zelk_wm_stats_alloc_and_init");
    zelk_pm_stats_common_free(&wm->stats);
    PM_KFREE(wm, sizeof(zelk_wm), "zelk_wm_hash_init");
}

// ---- the slots ----

void *zelk_wm_compile(zelk_pmglob_patterns *phrases, uint32_t, zelk_pm_error *err) {
    const char *f = "zelk_wm_compile";
    zelk_wm *wm = zelk_wm_hash_init(ZELK_WM_HASH_SIZE);
    if (!wm) {
        zelk_pm_error_set_details2(err, 1, "failed to allocate hash", -1);
        return nullptr;
    }
    const size_t depth_bytes = sizeof(uint32_t) * ZELK_WM_HASH_SIZE;
    // Needed only during the build to weigh one bucket against another; the owner frees it on
    // every return.
    zk::pm_unique<uint32_t> depths(
        static_cast<uint32_t *>(PM_KMALLOC(depth_bytes, "zelk_wm_compile")),
        zk::pm_sized_free{depth_bytes, "zelk_wm_compile"});
    if (!depths) {
        ZELK_DPRINT_NOTICE(kErrTopic, "%s: Couldn't allocate buckets_depths (%d)\n", f,
                           (int)depth_bytes);
        zelk_pm_error_set_details2(err, 1, "Couldn't allocate buckets_depths", -1);
        zelk_wm_destroy(wm);
        return nullptr;
    }
    std::memset(depths.get(), 0, depth_bytes);
    void *e = nullptr;
    // A null list compiles to a handle with no phrases, not to an error.
    for (lst_pos p = phrases ? lst_iterate(phrases, nullptr, &e) : nullptr; p;
         p = lst_iterate(phrases, p, &e)) {
        auto *s = static_cast<const zelk_pmglob_string *>(e);
        uint8_t flags = 0;
        if (s->flags & ZELK_PM_PATT_CASELESS)
            flags |= ZELK_WM_CASELESS;
        if (s->flags & ZELK_PM_PATT_CONTINUOUS)
            flags |= ZELK_WM_CONTINUOUS;
        // One bad phrase fails the whole compile. err has already been filled with that phrase's
        // id, so it is not set again here.
        if (compile_one_pattern(wm, depths.get(), s, flags, err) != 0) {
            zelk_wm_destroy(wm);
            return nullptr;
        }
    }
    stats_update(wm);
    return wm;
}

void *zelk_wm_duplicate(void *wm_h) {
    const char *f = "zelk_wm_duplicate";
    auto *src = static_cast<zelk_wm *>(wm_h);
    if (!src || src->hash_size == 0) {
        ZELK_DPRINT_NOTICE(kErrTopic, "%s: Invalid arguments %p, %d\n", f, wm_h,
                           src ? (int)src->hash_size : 0);
        return nullptr;
    }
    zelk_wm *wm = zelk_wm_hash_init(src->hash_size);
    if (!wm) {
        ZELK_DPRINT_NOTICE(kErrTopic, "%s: Couldn't allocate the new hash\n", f);
        return nullptr;
    }
    // Both hashes have the same size and so the same mask, which lets each node keep its bucket
    // without being hashed again.
    for (uint32_t b = 0; b < src->hash_size; ++b) {
        for (const zelk_wm_node *n = src->buckets[b]; n; n = n->next) {
            if (zelk_wm_insert_phrase(wm, b, n->phrase, n->length, n->id, n->phrase_flags,
                                      n->back_offset, n->word_index) != 0) {
                ZELK_DPRINT_NOTICE(kErrTopic, "%s: Couldn't insert a phrase to the new hash\n", f);
                zelk_wm_destroy(wm);
                return nullptr;
            }
        }
    }
    wm->num_phrases = src->num_phrases;
    // The inserts do not set these. With fold_size left at 0, lookup_word would skip every word;
    // with has_continuous at 0, the scan would not look up single characters. The per-instance
    // scan counters are not copied and start at zero.
    wm->has_continuous = src->has_continuous;
    wm->total_phrase_bytes = src->total_phrase_bytes;
    wm->fold_size = src->fold_size;
    std::memcpy(wm->wm_stats, src->wm_stats, sizeof wm->wm_stats);
    return wm;
}

// The result points into the handle and is valid only as long as the handle is.
zelk_pm_stats_common *zelk_wm_get_common_stats(void *wm_h) {
    return wm_h ? &static_cast<zelk_wm *>(wm_h)->stats : nullptr;
}

namespace {
// Designated initialisers must follow the order in which the struct declares its fields. The table
// has static lifetime, so the pointer given to zelk_tier1_register stays valid.
constexpr zelk_tier1_ops k_wm_ops = {
    .name = "WM",
    .compile = zelk_wm_compile,
    .exec = zelk_wm_exec,
    .duplicate = zelk_wm_duplicate,
    .get_serialize_size = zelk_wm_get_serialize_size,
    .serialize = zelk_wm_serialize,
    .deserialize = zelk_wm_deserialize,
    .is_valid = zelk_engine_always_valid,
    .destroy = zelk_wm_destroy,
    .stats_print = stats_print_slot,
    .get_common_stats = zelk_wm_get_common_stats,
    .dump = zelk_wm_dump,
};
} // namespace

// Passes on the registration's own result.
int zelk_wm_init(void) {
    return zelk_tier1_register(ZELK_TIER1_WM, &k_wm_ops);
}

// Nothing process-wide to release: every fold buffer belongs to its call.
void zelk_wm_fini(void) {}

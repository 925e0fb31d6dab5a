// The WM word matcher's records, shared by its compile, run, image and dump sides: the
// handle, the phrase node, the word key and the phrase comparison.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelk_pm.h"
#include "zelk_wm.h"

// Phrase flags.
enum : uint8_t { ZELK_WM_CASELESS = 0x1, ZELK_WM_CONTINUOUS = 0x2 };

enum : uint32_t {
    ZELK_WM_MAGIC = 0x53525a48, // "HZRS"
    ZELK_WM_HASH_SIZE = 0x20000,
    ZELK_WM_MAX_LOADED_HASH_SIZE = 1u << 24,
    ZELK_WM_PHRASE_HEADER_BYTES = 15, // bucket, length, id, flags, back offset, word index
    ZELK_WM_IMAGE_FIXED_BYTES = 44,   // five header words and six statistics words
    ZELK_WM_KEY_WINDOW = 256,         // back_offset and word_index are 8-bit
    ZELK_WM_REHASH_DEPTH = 19,        // a key bucket deeper than this looks at the second word
    ZELK_WM_FOLD_ON_STACK = 1024,
};

// A header followed by the phrase bytes, in one allocation.
struct zelk_wm_node {
    const uint8_t *phrase;
    uint8_t phrase_flags;
    uint8_t back_offset; // byte offset of the key word in the phrase
    uint8_t word_index;  // 0-based number of the key word among the phrase's words
    zelk_wm_node *next;
    uint32_t length;
    uint32_t id;
};

// Counters of one instance, written by scans on any thread (relaxed).
struct zelk_wm_exec_stats {
    uint32_t executed_words;
    uint32_t empty_bucket_mismatches;
    uint32_t compare_mismatches;
};

// The six statistics words, kept and serialised in this order.
enum {
    ZELK_WM_STAT_HASH_SIZE,
    ZELK_WM_STAT_MAX_DEPTH,
    ZELK_WM_STAT_SIMPLE,
    ZELK_WM_STAT_CONTINUOUS,
    ZELK_WM_STAT_EMPTY_BUCKETS,
    ZELK_WM_STAT_REHASHED,
    ZELK_WM_STAT_WORDS
};

struct zelk_wm {
    uint32_t hash_size;
    uint32_t hash_mask;
    uint32_t num_phrases;
    uint32_t total_phrase_bytes;
    zelk_wm_node **buckets;
    uint32_t has_continuous;
    zelk_pm_stats_common stats;
    zelk_wm_exec_stats *exec_stats;
    uint32_t exec_stats_count;
    uint32_t wm_stats[ZELK_WM_STAT_WORDS];
    // Fold buffer a lookup of this handle works with: sized for its longest phrase, so that
    // a word too long for any of its phrases is not hashed. Not in the image.
    uint32_t fold_size;
    // One bit per bucket, set when its chain is not empty: a scan's empty-bucket test reads
    // this (hash_size / 8 bytes, cache-resident) instead of the bucket array. Not in the image.
    uint64_t *occupied;
};

inline size_t zelk_wm_occupied_bytes(uint32_t hash_size) {
    return sizeof(uint64_t) * ((size_t(hash_size) + 63) / 64);
}
inline bool zelk_wm_bucket_occupied(const zelk_wm *wm, uint32_t bucket) {
    return (wm->occupied[bucket >> 6] >> (bucket & 63)) & 1;
}

// The fold-buffer size a phrase of len bytes needs (about 2.25 x len).
inline uint32_t zelk_wm_fold_size_for(uint32_t len) {
    uint64_t a = uint64_t(len) + len / 2;
    uint64_t s = a + a / 2;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// A fold buffer of the caller's call: on the stack up to 1 KiB, else one matcher-allocator
// block, freed on scope exit. ok() is false when the block could not be had.
class zelk_wm_fold_buffer {
  public:
    explicit zelk_wm_fold_buffer(uint32_t size);
    ~zelk_wm_fold_buffer();
    zelk_wm_fold_buffer(const zelk_wm_fold_buffer &) = delete;
    zelk_wm_fold_buffer &operator=(const zelk_wm_fold_buffer &) = delete;
    bool ok() const { return data_ != nullptr || size_ == 0; }
    uint8_t *data() { return data_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t stack_[ZELK_WM_FOLD_ON_STACK];
    uint8_t *data_;
    uint32_t size_;
    bool heap_;
};

// Case folds word into buf (stops before a character that would not fit); the bytes written.
uint32_t zelk_wm_fold_word(const uint8_t *word, uint32_t len, uint8_t *buf, uint32_t size);
// The unmasked key (lookup3 of the folded word, initial value 1).
uint32_t zelk_wm_word_hash(const uint8_t *word, uint32_t len, zelk_wm_fold_buffer &buf);
// UTF-8 of a code point: 1 to 4 bytes, nothing for a surrogate or above U+10FFFF.
uint32_t zelk_wm_utf8_encode_char(uint32_t cp, uint8_t out[4]);
// The character that ends at text + len (decoded backwards), -1 when invalid or len is 0.
int zelk_wm_utf8_decode_last_char(const uint8_t *text, uint32_t len);

// Handle life (compile side). hash_init refuses a size that is 0 or not a power of two.
zelk_wm *zelk_wm_hash_init(uint32_t hash_size);
int zelk_wm_insert_phrase(zelk_wm *wm, uint32_t bucket, const uint8_t *bytes, uint32_t length,
                          uint32_t id, uint8_t flags, uint8_t back_offset, uint8_t word_index);
// Puts a node whose phrase bytes follow its header at the head of the bucket's chain.
void zelk_wm_link_node(zelk_wm *wm, uint32_t bucket, zelk_wm_node *n, uint32_t length, uint32_t id,
                       uint8_t flags, uint8_t back_offset, uint8_t word_index);

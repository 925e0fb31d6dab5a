// The WM word matcher's run side: UTF-8 words, their keys, and the scan that looks every
// word of a buffer up in the phrase hash and reports hits at once through on_match.
#include <atomic>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_text.h"
#include "pm/zelk_engine_ops.h"
#include "pm/zelk_wm_internal.h"
#include "zelk_pm_glue.h"

namespace {

// ASCII answers, filled once from the same ICU calls the slow path makes, so both paths key
// and split words alike.
struct AsciiTables {
    // Every table here is indexed by an ASCII byte, so a caller must test b < 0x80 first.
    uint8_t delimiter[128];
    uint8_t fold[128];
    uint32_t key[128]; // unmasked key of the one-character word
    AsciiTables() {
        for (uint32_t c = 0; c < 128; ++c) {
            delimiter[c] = static_cast<uint8_t>(zelk_wm_is_delimiter(static_cast<int>(c)));
            uint32_t f = vq_u_simple_fold_case(c);
            // An entry is one byte, so a fold outside ASCII would leave the character as it is.
            // The fixed one-byte output for ASCII input is what the fast paths count on.
            fold[c] = static_cast<uint8_t>(f < 128 ? f : c);
            // Seed 1 must agree with zelk_wm_word_hash and lookup_word, or text words and phrases
            // would land in different buckets. The key stays unmasked because the mask depends on
            // each handle's hash size.
            key[c] = hashlittle(&fold[c], 1, 1);
        }
    }
};

// Built on the first call. A function-local static is initialised once even if several threads
// arrive together, and it is only read afterwards.
const AsciiTables &ascii() {
    static const AsciiTables tables;
    return tables;
}

// Case folds word into buf, ASCII through the table; stops before a character that would not
// fit. The bytes written.
inline uint32_t fold(const AsciiTables &t, const uint8_t *word, uint32_t len, uint8_t *buf,
                     uint32_t size) {
    uint32_t in = 0, out = 0;
    while (in < len) {
        uint8_t b = word[in];
        if (b < 0x80) {
            if (out + 1 > size)
                break;
            buf[out++] = t.fold[b];
            ++in;
            continue;
        }
        uint32_t used = 0;
        int cp = zelk_wm_utf8_decode_char(word + in, len - in, &used);
        uint8_t enc[4];
        uint32_t n =
            cp < 0 ? 0 : zelk_wm_utf8_encode_char(vq_u_simple_fold_case(uint32_t(cp)), enc);
        // An encoding failure leaves n at 0: the input is consumed but adds no bytes. Stopping
        // before a character that does not fit keeps the output at whole characters. scan()
        // repeats these rules while it reads, so a change here must be made there too, or text and
        // phrases would hash differently.
        if (out + n > size)
            break;
        std::memcpy(buf + out, enc, n);
        out += n;
        in += used;
    }
    return out;
}

// One scan's state.
struct Scan {
    zelk_wm *wm;
    const uint8_t *buf;
    uint32_t len;
    uint32_t exec_flags;
    zelk_pm_exec_opq *ctx;
    zelk_wm_fold_buffer *fold;
    const AsciiTables *tables;
    uint32_t hits = 0;
    // Kept local during the scan and added to the handle's shared row once at the end, so the
    // inner loop does no atomic work.
    zelk_wm_exec_stats counts{};
};

// pos must be below len and on the first byte of a character; a trail byte would fail to decode
// and count as a delimiter.
bool is_delimiter_at(const Scan &s, uint32_t pos) {
    uint8_t b = s.buf[pos];
    if (b < 0x80)
        return s.tables->delimiter[b];
    uint32_t used = 0;
    return zelk_wm_is_delimiter(zelk_wm_utf8_decode_char(s.buf + pos, s.len - pos, &used));
}

// Compares the phrase with the text around the key word at p; on a hit gives the offsets of
// the match's first byte and the byte after its last.
bool match_phrase(const Scan &s, const zelk_wm_node *node, uint32_t p, uint32_t *start,
                  uint32_t *end) {
    const int flags = (node->phrase_flags & ZELK_WM_CASELESS) ? VQ_UTF8_CASELESS : 0;
    size_t consumed = 0, matched = 0;
    // The phrase is compared in two parts: forwards from its key word, then backwards over what
    // precedes it. With "an apple" keyed by "apple", bo is 3; in the text "eat an apple" p is 7,
    // the forward part ends at e = 12 and the backward part begins at b = 4.
    const uint32_t bo = node->back_offset;
    if (vq_utf8_compare(s.buf + p, s.len - p, &consumed, node->phrase + bo, node->length - bo,
                        &matched, flags) != 0)
        return false;
    // The end comes from the text bytes consumed, not from the phrase's length, since characters
    // that are equal without case can have UTF-8 forms of different lengths.
    uint32_t e = p + static_cast<uint32_t>(consumed);
    uint32_t b = p;
    if (bo) {
        if (vq_utf8_compare(s.buf, p, &consumed, node->phrase, bo, &matched,
                            flags | VQ_UTF8_BACKWARDS) != 0)
            return false;
        b = p - static_cast<uint32_t>(consumed);
    }
    // Whole-word rule: each side of the match must be a delimiter or an edge of the buffer, so
    // "cat" is not found in "concatenate". A continuous phrase skips this and may match inside a
    // word.
    if (!(node->phrase_flags & ZELK_WM_CONTINUOUS)) {
        if (b > 0 && !zelk_wm_is_delimiter(zelk_wm_utf8_decode_last_char(s.buf, b)))
            return false;
        if (e < s.len && !is_delimiter_at(s, e))
            return false;
    }
    *start = b;
    *end = e;
    return true;
}

// Looks the word at p up; n is its 1-based number (0 for a single character); folded holds
// its case fold as far as it fits the fold buffer. 0, or the first non-zero on_match result.
int lookup_word(Scan &s, uint32_t p, uint32_t wlen, uint32_t n, const uint8_t *folded,
                uint32_t flen) {
    zelk_wm *wm = s.wm;
    // Simple case folding can grow a character from 2 to 3 bytes, hence the half added on top. A
    // 20-byte word needs up to 30 bytes, so with a fold_size of 24 it is skipped and counted as an
    // empty bucket, not as an executed word.
    if (uint64_t(wlen) + wlen / 2 > wm->fold_size) {
        ++s.counts.empty_bucket_mismatches;
        return 0;
    }
    ++s.counts.executed_words;
    uint32_t key;
    if (wlen == 1 && s.buf[p] < 0x80)
        key = s.tables->key[s.buf[p]];
    else
        key = hashlittle(folded, flen, 1);
    const uint32_t bucket = key & wm->hash_mask;
    if (!zelk_wm_bucket_occupied(wm, bucket)) {
        ++s.counts.empty_bucket_mismatches;
        return 0;
    }
    const zelk_wm_node *node = wm->buckets[bucket];
    bool hit = false;
    // Different keys can share a bucket, so sharing one proves nothing and each node gets the full
    // compare. Several phrases may hit at the same word.
    for (; node; node = node->next) {
        uint32_t start, end;
        if (!match_phrase(s, node, p, &start, &end))
            continue;
        hit = true;
        ++s.hits;
        // Turns the key word's number into that of the phrase's first word. In "eat an apple" the
        // word "apple" is number 3 and has index 1 in "an apple", so 2 is reported. A
        // single-character lookup passes n = 0 and reports 0.
        uint32_t info[4] = {n >= node->word_index ? n - node->word_index : 0,
                            (s.exec_flags & ZELK_PM_EXEC_MATCH_START) ? start : 0, 0, 0};
        // The offset passed is that of the match's last byte: a match over bytes 4 to 11 has end
        // 12 and reports 11. info lives in this stack frame, so the callback must copy whatever it
        // wants to keep.
        int rc = s.ctx->on_match(s.ctx, end - 1, reinterpret_cast<uint8_t *>(info),
                                 static_cast<int>(node->id));
        if (rc != 0)
            return rc;
        // A cleared flag ends the chain with result 0, and scan() reads the flag again to decide
        // how to go on. A non-zero callback result instead ends the whole scan.
        if (!s.ctx->cont)
            break;
    }
    if (!hit)
        ++s.counts.compare_mismatches;
    return 0;
}

// Splits the buffer into words and looks them up. Stops looking up once the continue flag
// is cleared (and returns, unless words are being counted). 0 or on_match's error.
int scan(Scan &s, uint32_t *words_out) {
    const bool cont_words = s.wm->has_continuous != 0;
    const bool count_words = (s.exec_flags & ZELK_PM_EXEC_WORD_COUNT) != 0;
    const AsciiTables &t = *s.tables;
    // The current word is folded as it is read; like the word-at-a-time fold, it stops at the
    // first character that does not fit.
    uint8_t *const fb = s.fold->data();
    const uint32_t fsize = s.fold->size();
    uint32_t flen = 0;
    bool full = false;
    // Turns false when the callback clears the flag while words are being counted; from then on
    // the loop only counts.
    bool looking = true;
    uint32_t words = 0, chars = 0, word_start = 0, pos = 0;
    auto stopped = [&]() { return !s.ctx->cont; };
    while (pos < s.len) {
        const uint8_t b = s.buf[pos];
        uint32_t clen = 1;
        bool delim;
        int cp = b;
        if (b < 0x80) {
            delim = t.delimiter[b];
        } else {
            // A sequence that cannot be decoded gives -1, which is a delimiter, so it ends the
            // current word. clen is at least 1 because pos < len, so the loop moves on even over
            // bad bytes.
            cp = zelk_wm_utf8_decode_char(s.buf + pos, s.len - pos, &clen);
            delim = zelk_wm_is_delimiter(cp);
        }
        uint8_t enc[4];
        uint32_t n = 0; // the character's fold, outside ASCII
        if (b >= 0x80 && cp >= 0)
            n = zelk_wm_utf8_encode_char(vq_u_simple_fold_case(uint32_t(cp)), enc);
        if (delim) {
            if (chars) {
                ++words;
                // When continuous phrases exist, every character gets its own lookup below. A
                // one-character word is left to that lookup, otherwise it would be reported twice.
                if (looking && (chars > 1 || !cont_words)) {
                    if (int rc = lookup_word(s, word_start, pos - word_start, words, fb, flen))
                        return rc;
                    if (stopped()) {
                        // Leaves *words_out unset; zelk_wm_exec starts it at 0 and reads it only
                        // when words are counted.
                        if (!count_words)
                            return 0;
                        looking = false;
                    }
                }
                chars = 0;
            }
        } else {
            if (!chars) {
                word_start = pos;
                flen = 0;
                full = false;
            }
            ++chars;
            if (b < 0x80) {
                if (!full && flen < fsize)
                    fb[flen++] = t.fold[b];
                else
                    full = true;
            } else if (!full && flen + n <= fsize) {
                std::memcpy(fb + flen, enc, n);
                flen += n;
            } else {
                full = true;
            }
        }
        // A continuous phrase is keyed by its first character and may begin anywhere, even on a
        // delimiter, so each character is looked up. For ASCII enc holds nothing, but lookup_word
        // then takes its key from the table and does not read it.
        if (looking && cont_words) {
            if (int rc = lookup_word(s, pos, clen, 0, enc, n <= fsize ? n : 0))
                return rc;
            if (stopped()) {
                if (!count_words)
                    return 0;
                looking = false;
            }
        }
        pos += clen;
    }
    // A word that runs to the end of the buffer meets no delimiter, so it is closed here.
    if (chars) {
        ++words;
        if (looking && (chars > 1 || !cont_words))
            if (int rc = lookup_word(s, word_start, pos - word_start, words, fb, flen))
                return rc;
    }
    *words_out = words;
    return 0;
}

// An instance number beyond the allocated rows drops its counts; a negative one turns into a large
// unsigned value and is dropped too.
void add_counts(zelk_wm *wm, const zelk_wm_exec_stats &c) {
    if (!wm->exec_stats || wm->exec_stats_count <= uint32_t(zelk_apps_current_instance))
        return;
    zelk_wm_exec_stats &mine = wm->exec_stats[zelk_apps_current_instance];
    // Scans running at once can share a row, so the adds are atomic. Relaxed order is enough for
    // plain counters that no other data depends on.
    std::atomic_ref<uint32_t>(mine.executed_words)
        .fetch_add(c.executed_words, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(mine.empty_bucket_mismatches)
        .fetch_add(c.empty_bucket_mismatches, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(mine.compare_mismatches)
        .fetch_add(c.compare_mismatches, std::memory_order_relaxed);
}

} // namespace

// ---- UTF-8 words ----

int zelk_wm_is_delimiter(int cp) {
    // A decoding failure separates words just as a space does.
    if (cp < 0)
        return 1;
    uint32_t c = static_cast<uint32_t>(cp);
    // Unicode classes '<' and '>' as mathematical symbols, not punctuation, so they are named
    // here.
    return c == '<' || c == '>' || vq_u_isspace(c) || vq_u_ispunct(c);
}

int zelk_wm_utf8_decode_char(const uint8_t *bytes, uint32_t length, uint32_t *consumed) {
    uint32_t dummy;
    if (!consumed)
        consumed = &dummy;
    if (!bytes || length == 0) {
        *consumed = 0;
        return -1;
    }
    uint8_t lead = bytes[0];
    if (lead < 0x80) {
        *consumed = 1;
        return lead;
    }
    uint32_t t = utf8_countTrailBytes[lead];
    // A stray trail byte or an invalid lead byte uses up one byte, so the caller can try again at
    // the next one.
    if (t < 1 || t > 3) {
        *consumed = 1;
        return -1;
    }
    // A sequence cut off by the end of the text uses up all that is left.
    if (length < t + 1) {
        *consumed = length;
        return -1;
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 bits for 1, 2 or 3 trail bytes. E2 82 AC
    // has t = 2, so cp goes 0x2, 0x82, 0x20AC.
    uint32_t cp = lead & ((1u << (6 - t)) - 1);
    for (uint32_t i = 1; i <= t; ++i)
        cp = (cp << 6) | (bytes[i] & 0x3F);
    *consumed = t + 1;
    return static_cast<int>(cp);
}

int zelk_wm_utf8_decode_last_char(const uint8_t *text, uint32_t len) {
    if (!text || len == 0)
        return -1;
    // The lead byte is at most three trail bytes back; the character must end exactly here.
    uint32_t back = 1;
    while (back < 4 && back < len && (text[len - back] & 0xC0) == 0x80)
        ++back;
    uint32_t used = 0;
    int cp = zelk_wm_utf8_decode_char(text + len - back, back, &used);
    // For E2 82 AC back grows to 3 and all 3 bytes are used. For 'a' followed by a stray 0x80,
    // back is 2 but only 1 byte is used, so the result is -1.
    return used == back ? cp : -1;
}

uint32_t zelk_wm_utf8_encode_char(uint32_t cp, uint8_t out[4]) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    // Surrogates have no UTF-8 form; 0 tells the caller that nothing was written.
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    if (cp <= 0xFFFF) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x10FFFF) {
        out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}

uint32_t zelk_wm_fold_word(const uint8_t *word, uint32_t len, uint8_t *buf, uint32_t size) {
    return fold(ascii(), word, len, buf, size);
}

// Folds even for case-sensitive phrases, so one lookup reaches both kinds and match_phrase settles
// the case. The caller applies the hash mask. A buffer too small for the fold would leave the
// word's tail out of the hash.
uint32_t zelk_wm_word_hash(const uint8_t *word, uint32_t len, zelk_wm_fold_buffer &buf) {
    uint32_t n = zelk_wm_fold_word(word, len, buf.data(), buf.size());
    return hashlittle(buf.data(), n, 1);
}

// Small sizes use the storage inside the object, so data_ may point into the object itself and a
// bytewise copy would still refer to the original.
zelk_wm_fold_buffer::zelk_wm_fold_buffer(uint32_t size) : data_(stack_), size_(size), heap_(false) {
    if (size > sizeof stack_) {
        heap_ = true;
        data_ = static_cast<uint8_t *>(PM_KMALLOC(size, "zelk_wm_fold_buffer"));
    }
}

zelk_wm_fold_buffer::~zelk_wm_fold_buffer() {
    if (heap_ && data_)
        PM_KFREE(data_, size_, "zelk_wm_fold_buffer");
}

// ---- the exec slot ----

int zelk_wm_exec(void *wm_h, const uint8_t *buffer, uint32_t length, zelk_vbuf *vbuf, uint32_t,
                 zelk_queue **, uint32_t exec_flags, zelk_pm_mask **masks, zelk_pm_exec_opq *ctx) {
    zelk_wm *wm = static_cast<zelk_wm *>(wm_h);
    if (!wm || !buffer || length == 0 || !ctx || !ctx->on_match) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM",
                           "%s: recieved wrong params: wm_h:%p, buffer:%p, beffer_len:%u (vbuf "
                           "isn't supported)\n",
                           __func__, wm_h, static_cast<const void *>(buffer), length);
        return -1;
    }
    if (vbuf) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", "%s: WM doesn't support vbufs\n", __func__);
        return -1;
    }
    if (masks && (masks[0] || masks[1]))
        ZELK_DPRINT_NOTICE("Z_PM", "%s: PM masks passed - WM will ignore the masking\n", __func__);
    if (exec_flags & (ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER | ZELK_PM_EXEC_CIRCUMFLEX_BUFFER)) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM",
                           "%s: Words are currently not supported with match circumflex "
                           "execution flags\n",
                           __func__);
        return -1;
    }
    // Owned by this call, so scans running at once on one handle share no scratch space. fold_size
    // is the largest size any compiled phrase asked for.
    zelk_wm_fold_buffer fold(wm->fold_size);
    if (!fold.ok()) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", "%s: couldn't allocate the fold buffer (%u)\n", __func__,
                           wm->fold_size);
        return -1;
    }
    Scan s{wm, buffer, length, exec_flags, ctx, &fold, &ascii()};
    uint32_t words = 0;
    int rc = scan(s, &words);
    // Statistics are updated before rc is looked at, so a scan ended by the callback still counts,
    // with the full buffer length.
    add_counts(wm, s.counts);
    zelk_pm_stats_common_update_exec(&wm->stats, length, s.hits);
    if (rc != 0)
        return rc;
    if (exec_flags & ZELK_PM_EXEC_WORD_COUNT) {
        // Id -1 and the final 1 set the word total apart from a hit, whose last two values are 0.
        // It is sent even if the callback cleared its continue flag earlier.
        uint32_t info[4] = {0, 0, words, 1};
        return ctx->on_match(ctx, 0, reinterpret_cast<uint8_t *>(info), -1);
    }
    return 0;
}

// The pattern model's small records: the caller's error record, pattern strings and lists,
// match records and their result queues, uuids, translation tables and the reentrant context.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pmglob_match_index.h"
#include "platform/plat_list.h"
#include "zelk_pm.h"
#include "zelk_pm_glue.h"
#include "zelk_pmglob.h"
#include "zt_kmem.h"

// ---------------------------------------------------------------------------------------------
// Error record

zelk_pm_error *zelk_pm_error_init(zelk_pm_error *err) {
    if (err == nullptr)
        return nullptr;
    // An id of -1 stands for no pattern until a setter supplies one.
    err->pattern_id = -1;
    err->type = 1;
    // The null message marks the record as empty. The detail setters test it, so a record has to
    // pass through here before its first use.
    err->message = nullptr;
    err->index = 0;
    err->pattern_buf = nullptr;
    return err;
}

// The first error wins: once a message is set, later calls change nothing, so an outer caller's
// general message can't hide the specific one from deeper down. Only the pointer is stored, so the
// text must outlive the record; string literals do.
void zelk_pm_error_set_details(zelk_pm_error *err, int type, const char *message) {
    if (err == nullptr || err->message != nullptr)
        return;
    err->type = type;
    err->message = message;
}

void zelk_pm_error_set_details2(zelk_pm_error *err, int type, const char *message, int pattern_id) {
    // The test is repeated here because the inner setter returns nothing. Without it a second
    // error would keep the first message but put its own pattern id beside it.
    if (err == nullptr || err->message != nullptr)
        return;
    zelk_pm_error_set_details(err, type, message);
    err->pattern_id = pattern_id;
}

void zelk_pm_error_set_details3(zelk_pm_error *err, int type, const char *message, int pattern_id,
                                int index) {
    // Same guard again, this time to keep index in step with the message it belongs to.
    if (err == nullptr || err->message != nullptr)
        return;
    zelk_pm_error_set_details2(err, type, message, pattern_id);
    err->index = index;
}

// Unlike the detail setters this overwrites even when a message is already set, so an id can be
// attached after the error was recorded.
void zelk_pm_error_set_pattern_id(zelk_pm_error *err, int pattern_id) {
    if (err != nullptr)
        err->pattern_id = pattern_id;
}

// Stores the pointer only; the buffer is neither copied nor freed here.
void zelk_pm_error_set_pattern_buf(zelk_pm_error *err, char *buf) {
    if (err != nullptr)
        err->pattern_buf = buf;
}

void zelk_pm_error_dump(const zelk_pm_error *err) {
    if (err == nullptr)
        return;
    zelk_us_adaptor_kdprintf("error details: pattern id: %d, error type: %d, index: %d\n",
                             err->pattern_id, err->type, err->index);
    zelk_us_adaptor_kdprintf("error message: %s\n",
                             err->message != nullptr ? err->message : "No message available");
}

// ---------------------------------------------------------------------------------------------
// Pattern strings

namespace {

// The %s takes the tag, which callers set to their own __func__, so the log names the public
// function and not the helper.
const char *const k_alloc_record_msg =
    "%s: zelk_pmglob_memory_kmalloc returned NULL (allocating pm_string)\n";

// Checks the input and allocates the cleared record.
zelk_pmglob_string *string_record_alloc(const char *bytes, uint32_t size, const char *tag) {
    // Null bytes with a size of 0 are a valid empty string; null with a size is refused before
    // anything is allocated.
    if (bytes == nullptr && size != 0) {
        ZELK_DPRINT_NOTICE("Z_ERROR", ZELK_ILLEGAL_ARGS, tag);
        return nullptr;
    }
    auto *s = static_cast<zelk_pmglob_string *>(PM_KMALLOC(sizeof(zelk_pmglob_string), tag));
    if (s == nullptr) {
        ZELK_DPRINT_NOTICE("Z_PM", k_alloc_record_msg, tag);
        return nullptr;
    }
    // Clearing leaves pattern null until its buffer is allocated, a state
    // zelk_pmglob_string_destroy can handle.
    std::memset(s, 0, sizeof *s);
    return s;
}

// Releases the record alone. The pattern buffer has to be freed before, or not allocated yet, as
// on the error paths of the create functions.
void string_record_free(zelk_pmglob_string *s, const char *tag) {
    PM_KFREE(s, sizeof *s, tag);
}

} // namespace

// Makes an independent copy of bytes. Embedded NULs survive, since size and not the terminator
// gives the length.
zelk_pmglob_string *zelk_pmglob_string_create(const char *bytes, uint32_t size, int32_t id,
                                              uint32_t flags) {
    zelk_pmglob_string *s = string_record_alloc(bytes, size, __func__);
    if (s == nullptr)
        return nullptr;
    // One byte more than size for the terminator, which size itself doesn't count. The destroy
    // function adds the same 1 when it frees.
    s->pattern = static_cast<char *>(PM_KMALLOC(size_t(size) + 1, __func__));
    if (s->pattern == nullptr) {
        ZELK_DPRINT_NOTICE(
            "Z_PM", "%s: zelk_pmglob_memory_kmalloc returned NULL (allocating simple_buffer)\n",
            __func__);
        string_record_free(s, __func__);
        return nullptr;
    }
    // For a size of 0 bytes may be null, which memcpy must not be given.
    if (size != 0)
        std::memcpy(s->pattern, bytes, size);
    s->pattern[size] = '\0';
    s->size = size;
    s->id = id;
    s->flags = flags;
    return s;
}

// Like the plain create, but each NUL byte is written as the four characters \x00, so the stored
// pattern has no NUL before its terminator. It runs twice over the input: first to measure and
// check, then to write. The bytes 'a', NUL, 'b' measure 1 + 4 + 1 = 6, and 7 are allocated.
zelk_pmglob_string *zelk_pmglob_string_create_replace_nulls(const char *bytes, uint32_t size,
                                                            int32_t id, uint32_t flags) {
    zelk_pmglob_string *s = string_record_alloc(bytes, size, __func__);
    if (s == nullptr)
        return nullptr;

    // A NUL right after an odd run of backslashes would turn the escape we write into an
    // escaped backslash followed by "x00": refuse it rather than change the pattern's meaning.
    uint64_t out_len = 0;
    // True while the run of backslashes just read is odd, meaning the next byte is escaped.
    bool escaped = false;
    for (uint32_t i = 0; i < size; i++) {
        if (bytes[i] != '\0') {
            out_len += 1;
            // Each backslash flips the state and another byte clears it. Two backslashes and then
            // a NUL end on false and are accepted; one or three end on true and are refused.
            escaped = bytes[i] == '\\' ? !escaped : false;
            continue;
        }
        out_len += 4;
        if (escaped) {
            ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Found illegal '\\0' in the string\n", __func__);
            string_record_free(s, __func__);
            return nullptr;
        }
    }
    // Input of 0x40000000 NULs would measure 4 * 0x40000000 = 4294967296, which needs the 64-bit
    // sum. The limit keeps both the length and the length with its terminator within 32 bits.
    if (out_len >= UINT32_MAX) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: Failed to allocate buffer size %d\n", __func__,
                           (int)out_len);
        string_record_free(s, __func__);
        return nullptr;
    }
    s->pattern = static_cast<char *>(PM_KMALLOC(out_len + 1, __func__));
    if (s->pattern == nullptr) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: Failed to allocate buffer size %d\n", __func__,
                           (int)(out_len + 1));
        string_record_free(s, __func__);
        return nullptr;
    }
    // Must write exactly what the first loop counted, 1 or 4 per byte, since nothing checks the
    // bound here.
    char *out = s->pattern;
    for (uint32_t i = 0; i < size; i++) {
        if (bytes[i] != '\0') {
            *out++ = bytes[i];
        } else {
            // The count of 4 leaves out the literal's own terminator.
            std::memcpy(out, "\\x00", 4);
            out += 4;
        }
    }
    *out = '\0';
    s->size = static_cast<uint32_t>(out_len);
    s->id = id;
    s->flags = flags;
    return s;
}

// A deep copy with the same id and flags; the two strings are then destroyed separately.
zelk_pmglob_string *zelk_pmglob_string_dup(const zelk_pmglob_string *s) {
    if (s == nullptr)
        return nullptr;
    return zelk_pmglob_string_create(s->pattern, s->size, s->id, s->flags);
}

void zelk_pmglob_string_destroy(zelk_pmglob_string *s) {
    if (s == nullptr)
        return;
    // The size passed here must equal the one allocated, so code that edits a pattern in place may
    // change its bytes but not s->size.
    if (s->pattern != nullptr)
        PM_KFREE(s->pattern, size_t(s->size) + 1, __func__);
    string_record_free(s, __func__);
}

// Returns the string's own buffer, not a copy: it stays valid until the string is destroyed and
// must not be freed by the caller. This accessor and the ones down to set_id need a non-null s.
char *zelk_pmglob_string_get_pattern(const zelk_pmglob_string *s) {
    return s->pattern;
}
uint32_t zelk_pmglob_string_get_size(const zelk_pmglob_string *s) {
    return s->size;
}
int32_t zelk_pmglob_string_get_id(const zelk_pmglob_string *s) {
    return s->id;
}
uint32_t zelk_pmglob_string_get_flags(const zelk_pmglob_string *s) {
    return s->flags;
}
void zelk_pmglob_string_set_id(zelk_pmglob_string *s, int32_t id) {
    s->id = id;
}

// Replaces the whole word: flags of 1 set to 2 become 2, while zelk_pmglob_string_add_flags would
// make them 3. A null s is reported as -1.
int zelk_pmglob_string_set_flags(zelk_pmglob_string *s, uint32_t flags) {
    if (s == nullptr)
        return -1;
    s->flags = flags;
    return 0;
}

// Bits can only be added here; to clear one, pass the full new word to
// zelk_pmglob_string_set_flags.
int zelk_pmglob_string_add_flags(zelk_pmglob_string *s, uint32_t flags) {
    if (s == nullptr)
        return -1;
    s->flags |= flags;
    return 0;
}

// Hands out a copy that the caller owns. Both outputs are cleared first, so a null s or a failed
// allocation leaves null and 0.
void zelk_pmglob_string_save(const zelk_pmglob_string *s, char **out_bytes, uint32_t *out_size) {
    *out_bytes = nullptr;
    *out_size = 0;
    if (s == nullptr)
        return;
    // Exactly size bytes with no terminator, so the copy must be used together with *out_size and
    // not as a C string.
    auto *copy = static_cast<char *>(PM_KMALLOC(s->size, __func__));
    if (copy == nullptr)
        return;
    if (s->size != 0)
        std::memcpy(copy, s->pattern, s->size);
    *out_bytes = copy;
    *out_size = s->size;
}

void zelk_pmglob_string_dump(const zelk_pmglob_string *s) {
    if (s != nullptr)
        pm_dump_str(s->pattern, s->size);
}

// A null string prints as an empty one, so log calls need no test of their own.
const char *zelk_pmglob_string_to_debug_charp(const zelk_pmglob_string *s) {
    if (s == nullptr)
        return pm_str_printable("", 0);
    return pm_str_printable(s->pattern, s->size);
}

// ---------------------------------------------------------------------------------------------
// Pattern lists

namespace {
// Adapts the typed destroy function to the list's void * callback.
void string_element_destroy(void *element) {
    zelk_pmglob_string_destroy(static_cast<zelk_pmglob_string *>(element));
}
} // namespace

zelk_pmglob_patterns *zelk_pmglob_patterns_create(void) {
    // Registering the destructor makes the list the owner of its strings;
    // zelk_pmglob_patterns_destroy relies on it and frees no element itself.
    return lst_create_destr(string_element_destroy, __func__);
}

// The list gets its own copy, so the caller keeps s and may change or destroy it afterwards.
int zelk_pmglob_patterns_add(zelk_pmglob_patterns *list, const zelk_pmglob_string *s) {
    ZELK_DPRINT_INFO("Z_PM", "%s: Entered with: zelk_pmglob_patterns: %p, pmglob_string %p\n",
                     __func__, (void *)list, (const void *)s);
    if (list == nullptr || s == nullptr)
        return -1;
    zelk_pmglob_string *copy = zelk_pmglob_string_create(s->pattern, s->size, s->id, s->flags);
    if (copy == nullptr)
        return -1;
    if (!lst_insert(list, copy, __func__)) {
        // The copy didn't get into the list, so nobody else would free it.
        zelk_pmglob_string_destroy(copy);
        return -1;
    }
    return 0;
}

void zelk_pmglob_patterns_destroy(zelk_pmglob_patterns *list) {
    lst_destroy(list);
}

// Folds the stored patterns in place and keeps their sizes. With both flags "Ab9" becomes "ab0";
// with neither, the bytes are written back unchanged. The flags argument governs the whole list,
// and the flags of the single strings are not consulted.
void zelk_pmglob_patterns_convert_all_patts_to_lower(zelk_pmglob_patterns *list, uint32_t flags) {
    void *element = nullptr;
    for (lst_pos pos = lst_iterate(list, nullptr, &element); pos != nullptr;
         pos = lst_iterate(list, pos, &element)) {
        auto *s = static_cast<zelk_pmglob_string *>(element);
        for (uint32_t i = 0; i < s->size; i++) {
            // Through unsigned char, because a plain char may be signed and a byte from 0x80 up
            // would then reach to_lower and is_digit as a negative number.
            int c = static_cast<unsigned char>(s->pattern[i]);
            if (flags & ZELK_PM_PATT_CASELESS)
                c = to_lower(c);
            if ((flags & ZELK_PM_COMP_DIGITLESS) && is_digit(c))
                c = '0';
            s->pattern[i] = static_cast<char>(c);
        }
    }
}

void zelk_pmglob_patterns_dump(zelk_pmglob_patterns *list) {
    if (list == nullptr) {
        zelk_us_adaptor_kdprintf("%s: EMPTY zelk_pmglob_patterns\n", __func__);
        return;
    }
    zelk_us_adaptor_kdprintf("\n----- DUMPING PATTERNS %p ------\n", (void *)list);
    zelk_us_adaptor_kdprintf("Number of patterns in this DFA is: %u\n",
                             (unsigned)lst_nelements(list));
    // A running position from 1 that serves the printout only; the pattern's id is printed
    // separately.
    unsigned num = 1;
    void *element = nullptr;
    for (lst_pos pos = lst_iterate(list, nullptr, &element); pos != nullptr;
         pos = lst_iterate(list, pos, &element), num++) {
        auto *s = static_cast<zelk_pmglob_string *>(element);
        zelk_us_adaptor_kdprintf("--------------------------------------\n");
        zelk_us_adaptor_kdprintf("     Pattern num: %u\n", num);
        pm_dump_str(s->pattern, s->size);
        zelk_us_adaptor_kdprintf("\n     Pattern id: %d, flags: 0x%x\n", s->id, s->flags);
    }
    zelk_us_adaptor_kdprintf("--------------------------------------\n");
}

// ---------------------------------------------------------------------------------------------
// Match records

static_assert(sizeof(zelk_pmglob_match_data) == 36, "match record layout");

namespace {

// Nothing in this library fills the match pool; queues made with it are plain queues.
void *zelk_pmglob_matches_pool = nullptr;

// The platform list's convention: 1 equal, -1 a before b, 0 a after b.
int match_cmp_by_id(void *a, void *b) {
    // Offsets play no part, so two matches of one pattern count as equal wherever they ended. Id 3
    // against 5 gives -1, and 5 against 3 gives 0.
    auto *x = static_cast<const zelk_pmglob_match_data *>(a);
    auto *y = static_cast<const zelk_pmglob_match_data *>(b);
    if (x->id == y->id)
        return 1;
    return x->id < y->id ? -1 : 0;
}

// Orders by id, then by offset. Id 3 at offset 10 comes before id 3 at offset 20, and the two
// count as different matches; only the same id at the same offset is equal.
int match_cmp_by_id_and_offset(void *a, void *b) {
    auto *x = static_cast<const zelk_pmglob_match_data *>(a);
    auto *y = static_cast<const zelk_pmglob_match_data *>(b);
    if (x->id != y->id)
        return x->id < y->id ? -1 : 0;
    if (x->offset == y->offset)
        return 1;
    return x->offset < y->offset ? -1 : 0;
}

void match_element_free(void *element) {
    zelk_pmglob_match_data_free(static_cast<zelk_pmglob_match_data *>(element));
}

} // namespace

// The accelerator environment gets a queue without a pool; elsewhere the pool pointer goes in
// along with the function that frees an element. The result can be null, which the enqueue
// function checks.
zelk_queue *zelk_pmglob_match_queue_create(void) {
    return zelk_apps_env_kind == ZELK_ENV_ACCEL
               ? zelk_queue_create()
               : zelk_queue_create_with_pool(zelk_pmglob_matches_pool, match_element_free);
}

// Chooses what counts as a duplicate: the id alone, or id and offset together. The enqueue
// function calls this for each match, so matches sharing a queue should agree on the flag;
// otherwise entries sorted under one rule would be searched under the other.
void zelk_pmglob_match_queue_order(zelk_queue *queue, uint32_t match_flags) {
    zelk_queue_set_comparator(queue, (match_flags & ZELK_PMGLOB_MATCH_ALL_OFFSETS)
                                         ? match_cmp_by_id_and_offset
                                         : match_cmp_by_id);
}

// The record isn't cleared here; fill it with zelk_pmglob_match_data_set before reading it or
// putting it in a queue.
zelk_pmglob_match_data *zelk_pmglob_match_data_alloc(void) {
    auto *m =
        static_cast<zelk_pmglob_match_data *>(PM_KMALLOC(sizeof(zelk_pmglob_match_data), __func__));
    if (m == nullptr)
        ZELK_DPRINT_NOTICE("Z_PM", "%s: Error in allocating match_data\n", __func__);
    return m;
}

void zelk_pmglob_match_data_set(zelk_pmglob_match_data *m, int32_t id, uint32_t offset,
                                uint32_t flags, uint32_t match_start_hint, const uint8_t *extra) {
    m->id = id;
    m->offset = offset;
    // A new match starts with both offsets equal: one reported at 40 has offset 40 and
    // first_offset 40.
    m->first_offset = offset;
    m->flags = flags;
    m->match_start_hint = match_start_hint;
    // When given, extra must supply as many bytes as the field holds; otherwise the field is
    // zeroed so that no leftover memory shows up in the record.
    if (extra != nullptr)
        std::memcpy(m->extra, extra, sizeof m->extra);
    else
        std::memset(m->extra, 0, sizeof m->extra);
}

// The id and offset pointers are required, the other three may be null. The flags are not handed
// out; zelk_pmglob_is_match_offset_in_present_buffer answers for one of their bits.
void zelk_pmglob_match_data_get(const zelk_pmglob_match_data *m, int32_t *id, uint32_t *offset,
                                uint32_t *first_offset, uint32_t *match_start_hint,
                                uint8_t *extra) {
    *id = m->id;
    *offset = m->offset;
    if (first_offset != nullptr)
        *first_offset = m->first_offset;
    if (match_start_hint != nullptr)
        *match_start_hint = m->match_start_hint;
    if (extra != nullptr)
        std::memcpy(extra, m->extra, sizeof m->extra);
}

int zelk_pmglob_is_match_offset_in_present_buffer(const zelk_pmglob_match_data *m) {
    // The comparison turns the masked bit into 0 or 1, whatever its position in the word.
    return (m->flags & ZELK_PMGLOB_MATCH_IN_PRESENT_BUFFER) != 0;
}

void zelk_pmglob_match_data_free(zelk_pmglob_match_data *m) {
    if (m != nullptr)
        PM_KFREE(m, sizeof *m, __func__);
}

// Returns 0 when m was queued, 1 when an equal match was already there and -1 on failure. It makes
// no call to free m itself in any of these cases, so the caller has to act on the result.
int zelk_pmglob_match_data_enqueue(zelk_queue **queue_ptr, zelk_pmglob_match_data *m,
                                   int ascending) {
    if (queue_ptr == nullptr || m == nullptr) {
        ZELK_DPRINT_NOTICE("Z_ERROR", ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // The queue is created on the first match. It stays in *queue_ptr even if queueing m then
    // fails, so the caller has to dispose of it in that case too.
    if (*queue_ptr == nullptr) {
        zelk_queue *q = zelk_pmglob_match_queue_create();
        if (q == nullptr)
            return -1;
        *queue_ptr = q;
    }
    zelk_queue *q = *queue_ptr;
    bool all_offsets = (m->flags & ZELK_PMGLOB_MATCH_ALL_OFFSETS) != 0;
    // Has to come before the lookup or the sorted insert, so that they compare by this match's
    // rule.
    zelk_pmglob_match_queue_order(q, m->flags);

    if (!ascending) {
        // In arrival order the first match of an id is kept and later ones are dropped without
        // merging: id 7 at offsets 10 and 20 returns 0, then 1. With all offsets wanted the lookup
        // is skipped and both are queued.
        if (!all_offsets) {
            void *found = nullptr;
            if (zelk_queue_lookup(q, 0, m, &found))
                return 1;
        }
        return zelk_enqueue(q, m) == 0 ? 0 : -1;
    }

    void *existing = nullptr;
    // In sorted order the insert itself detects a duplicate and reports it through existing, which
    // must start out null for the test below to work.
    if (zelk_enqueue_ascending(q, m, 1, &existing) != 0)
        return -1;
    if (existing == nullptr)
        return 0;
    // The record already in the queue is the one updated, from the data in m.
    zelk_pmglob_match_merge_duplicate(static_cast<zelk_pmglob_match_data *>(existing), m);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Uuids

static_assert(sizeof(zelk_pmglob_uuid) == 16, "uuid layout");

namespace {
// Two threads compiling or creating PM sets at once must not draw the same id: the build
// counter is one atomic step, and the time/sequence/wrap triple moves under one lock.
std::atomic<uint32_t> uuid_build_counter{0};
std::mutex uuid_lock;
// Starting at 0 means that a first call with time 0 takes the equal branch and gets sequence 1,
// while a first call with a later time gets sequence 0.
int32_t uuid_last_time = 0;
// Sixteen bits, as are those of the wrap count, because the two share one 32-bit word of the uuid.
uint16_t uuid_sequence = 0;
uint16_t uuid_wrap = 0;
} // namespace

uint32_t zelk_pmglob_uuid_build(zelk_pmglob_uuid *uuid) {
    if (uuid == nullptr)
        return 0;
    // fetch_add returns the value before the step, so the first build gets 1. Relaxed order is
    // enough: only the number has to be distinct, and no other data is published through it.
    uint32_t value = uuid_build_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return zelk_pmglob_uuid_build_ex(uuid, value, zt_abstime(), static_cast<int>(getpid()));
}

// The words are the time, the wrap count above the sequence, the caller's value, and the process
// word. The last is also the return value, and a null uuid still gets it without advancing the
// shared state.
uint32_t zelk_pmglob_uuid_build_ex(zelk_pmglob_uuid *uuid, uint32_t value, int32_t time, int pid) {
    // Only the low 16 bits of the pid are kept: 0x12345 gives 0x2345FFFE.
    uint32_t word3 = (static_cast<uint32_t>(pid) & 0xFFFFu) << 16 | 0xFFFEu;
    if (uuid == nullptr)
        return word3;
    uint32_t word0, word1;
    {
        std::lock_guard<std::mutex> guard(uuid_lock);
        // The clock went back, so times already used may come round again. Raising the wrap count
        // keeps them apart: after time 100 with wrap 0, a step back to 90 makes wrap 1, and a
        // later 100 gives word 1 as 0x00010000 instead of 0.
        if (time < uuid_last_time) {
            uuid_wrap++;
            uuid_last_time = time;
            uuid_sequence = 0;
        } else if (time == uuid_last_time) {
            // The sequence is used up within one time value. It restarts at 0 and the wrap count
            // carries the overflow, so the pair still differs from the earlier ones.
            if (uuid_sequence == 0xFFFF) {
                uuid_sequence = 0;
                uuid_wrap++;
            } else {
                uuid_sequence++;
            }
        } else {
            // The wrap count is left alone when time moves on; resetting it would lose the
            // distinction made after a step back.
            uuid_last_time = time;
            uuid_sequence = 0;
        }
        // Both words are taken while the lock is held, so they belong to the same step. Wrap 1 and
        // sequence 2 pack to 0x00010002. The caller's uuid is written after the lock is released,
        // as it isn't shared state.
        word0 = static_cast<uint32_t>(uuid_last_time);
        word1 = static_cast<uint32_t>(uuid_wrap) << 16 | uuid_sequence;
    }
    uuid->words[0] = word0;
    uuid->words[1] = word1;
    uuid->words[2] = value;
    uuid->words[3] = word3;
    return word3;
}

// A test for equality, not an order: 0 for equal, 1 for different, -1 if either is null, even when
// both are. It can't serve as a sort comparator.
int zelk_pmglob_uuid_cmp(const zelk_pmglob_uuid *a, const zelk_pmglob_uuid *b) {
    if (a == nullptr || b == nullptr)
        return -1;
    return std::memcmp(a, b, sizeof *a) == 0 ? 0 : 1;
}

// If either pointer is null nothing happens, and dst keeps its old contents without any sign to
// the caller.
void zelk_pmglob_uuid_cpy(zelk_pmglob_uuid *dst, const zelk_pmglob_uuid *src) {
    if (dst != nullptr && src != nullptr)
        std::memcpy(dst, src, sizeof *dst);
}

// ---------------------------------------------------------------------------------------------
// Translation tables

void zelk_pmglob_char_xlation_build(uint32_t flags, uint8_t *table) {
    for (int b = 0; b < 256; b++) {
        int t = b;
        // Bit 2 folds digits to '0' and bit 1 folds letters to lower case. With flags of 3, '7'
        // becomes '0' and 'A' becomes 'a'; with 0 each byte maps to itself.
        if ((flags & 2) && is_digit(b))
            t = '0';
        else if (flags & 1)
            t = to_lower(b);
        table[b] = static_cast<uint8_t>(t);
    }
}

// Builds the inverse of a translation as circular lists: starting at a byte and following rings
// visits the bytes that share its translation and returns to the start. With digits folded, '0'
// leads to '9', then '8' and so on down to '1', and back to '0'. Each target must map to itself,
// as it does in tables from zelk_pmglob_char_xlation_build; a chain of 1 to 2 to 3 would leave a
// ring that never gets back to 1.
void zelk_pmglob_char_xlation_build_reverse(const uint8_t *table, uint8_t *rings) {
    // Each byte begins as a ring of one, so the insertions below always splice into a closed ring.
    for (int b = 0; b < 256; b++)
        rings[b] = static_cast<uint8_t>(b);
    // Each folded byte goes in right after its target, so a walk from the target meets the
    // folded bytes from the largest down.
    for (int b = 0; b < 256; b++) {
        uint8_t t = table[b];
        if (t == b)
            continue;
        // This order matters: the folded byte takes over the target's old successor before the
        // target is pointed at it. Reversed, the byte would point to itself and cut off the rest
        // of the ring.
        rings[b] = rings[t];
        rings[t] = static_cast<uint8_t>(b);
    }
}

// Lists each translated byte, then each group once, from the byte that maps to itself. A null
// rings leaves out the groups. A table that folds only the digits reports 9 translated characters
// and 1 group.
void zelk_pmglob_char_xlation_dump(const uint8_t *table, const uint8_t *rings, const char *prefix) {
    // Control and other unprintable bytes show as '_'; the hex value beside it tells them apart.
    auto shown = [](int c) { return is_print(c) ? c : '_'; };
    zelk_us_adaptor_kdprintf("%s: Character translation table:\n", prefix);
    int translated = 0, groups = 0;
    for (int b = 0; b < 256; b++) {
        if (table[b] != b) {
            zelk_us_adaptor_kdprintf("%s: %c (%02X) -> %c (%02X)\n", prefix, shown(b), b,
                                     shown(table[b]), table[b]);
            translated++;
            continue;
        }
        if (rings == nullptr || rings[b] == b)
            continue;
        groups++;
        zelk_us_adaptor_kdprintf("%s: Character group: %c (%02X)", prefix, shown(b), b);
        int steps = 0;
        for (int c = rings[b]; c != b; c = rings[c]) {
            // There are only 256 byte values, so a closed ring comes back to b well before this
            // limit. A damaged one that loops without meeting b would otherwise print forever.
            if (++steps > 256) {
                zelk_us_adaptor_kdprintf_no_prefix(" Corrupt group");
                break;
            }
            zelk_us_adaptor_kdprintf_no_prefix(" %c (%02X)", shown(c), c);
        }
        zelk_us_adaptor_kdprintf_no_prefix("\n");
    }
    zelk_us_adaptor_kdprintf("%s: %d translated characters, %d non-trivial character groups\n",
                             prefix, translated, groups);
}

// ---------------------------------------------------------------------------------------------
// Reentrant buffer context

static_assert(sizeof(zelk_pmglob_ctx_reentrant) == 20, "reentrant context layout");

// Records the settings and allocates no buffer; that happens in zelk_pmglob_ctx_reentrant_get. The
// result is 0 in each case, and ctx must not be null.
int zelk_pmglob_ctx_reentrant_create_ex(zelk_pmglob_ctx_reentrant *ctx, const uint32_t *params,
                                        uint32_t size, uint32_t count, int mode, const char *name) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->size = size;
    ctx->count = count;
    // The two words are copied, so the caller's array needn't outlive the call. Without params
    // they stay 0 from the memset.
    if (params != nullptr) {
        ctx->params[0] = params[0];
        ctx->params[1] = params[1];
    }
    return 0;
}

// Each call allocates a fresh buffer of ctx->size bytes, so concurrent users don't share one. The
// count is not consulted, and the result may be null.
void *zelk_pmglob_ctx_reentrant_get(zelk_pmglob_ctx_reentrant *ctx) {
    return PM_KMALLOC(ctx->size, __func__);
}

// Takes the size from ctx, so a buffer has to go back through the context it came from, with size
// unchanged since then. A null buf is ignored.
void zelk_pmglob_ctx_reentrant_free(zelk_pmglob_ctx_reentrant *ctx, void *buf) {
    if (buf != nullptr)
        PM_KFREE(buf, ctx->size, __func__);
}

// What every keyword kind of a rule shares: the keyword header that opens each keyword record,
// the record of a kind's operations, the table of kinds, the data a compile hands to a kind's
// create, and the services of the header: the attribute engine and its shared handlers, the
// value parsers, number cells read from data, validation, overflow-checked arithmetic, the
// "KZRS" image of the header and the helpers that write a keyword back as rule text.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/plat_hash.h"
#include "platform/plat_os.h"
#include "pm/zelk_engine_ops.h"
#include "zelk_kw_int.h"

struct zelk_hash;
namespace zk {
class image_reader;
class image_writer;
} // namespace zk

// ---- limits ----

enum : uint32_t {
    ZELK_KW_MAX_KEYWORDS = 100, // keywords of one rule; also the stack and the extractions
    ZELK_KW_MAX_PARTS = 32,     // part indices of a keyword are below this
    ZELK_KW_MAX_VAR_NAME = 50,  // characters of an extracted variable's name
};

// ---- the keyword header ----

// Properties: how a keyword moves through the data.
enum : uint32_t {
    ZELK_KW_PROP_ABSOLUTE = 0x01,         // the window starts at 0 of the part
    ZELK_KW_PROP_ANCHORED = 0x02,         // examines one position, no search forward
    ZELK_KW_PROP_MONOTONOUS = 0x04,       // a later start can only find less
    ZELK_KW_PROP_CHANGES_OFFSET = 0x08,   // a match moves the part's offset
    ZELK_KW_PROP_ORDER_PRESERVING = 0x10, //
    ZELK_KW_PROP_GIVE_UP_NO_MATCH = 0x20, // a failure ends the rule
    ZELK_KW_PROP_MARKER_POSSIBLE = 0x40,  // a match may empty the back-track stack
};

// Attributes: what the rule text asked for.
enum : uint32_t {
    ZELK_KW_ATTR_NOCASE = 0x0001,
    ZELK_KW_ATTR_CARET = 0x0002,
    ZELK_KW_ATTR_NEGATED = 0x0004,
    ZELK_KW_ATTR_LITTLE = 0x0008,
    ZELK_KW_ATTR_BIG = 0x0010,
    ZELK_KW_ATTR_STRING = 0x0020,
    ZELK_KW_ATTR_NUMERIC = 0x0040,
    ZELK_KW_ATTR_SIGNED = 0x0080,
    ZELK_KW_ATTR_UNSIGNED = 0x0100,
    ZELK_KW_ATTR_MULTILINE = 0x0200,
    ZELK_KW_ATTR_EXTENDED = 0x0400,
    ZELK_KW_ATTR_DOLLAR_ENDONLY = 0x0800,
    ZELK_KW_ATTR_DOTALL = 0x1000,
};

// The first fields of every keyword record; each kind appends its own behind it.
struct zelk_kw_abs {
    uint32_t type;       // row of zelk_kw_types
    uint32_t properties; // ZELK_KW_PROP_*
    uint32_t attributes; // ZELK_KW_ATTR_*
    zelk_kw_int offset;  // added to the start position; flags 0 when not given
    uint32_t base;       // of a string number: 0 (any), 8, 10 or 16
    zelk_kw_int depth;   // largest window, or a number's byte length; 0 when not given
    uint32_t part;       // part buffer examined, below ZELK_KW_MAX_PARTS
};
static_assert(sizeof(zelk_kw_abs) == 36, "the keyword header holds no pointers");

// ---- what a compile hands to a kind's create ----

struct zelk_kw_creation_data {
    zelk_pm_set *pm_set;        // the compile's PM set (name databases), may be NULL
    char *kw_text;              // the keyword, from its name to the comma put for its ';'
    uint32_t type;              // the row of zelk_kw_types that matched
    char *lss;                  // out: the literal that may serve as the rule's LSS, lss_len
                                // + 1 bytes with a NUL (matcher allocator); the compile owns it
    uint32_t lss_len;           // out
    int lss_designated;         // out: the attributes name the literal as the rule's LSS
    int lss_only;               // out: the keyword serves the LSS only
    zelk_hash *part_dictionary; // part name -> part index, or NULL
    hash_t *global_params;      // global parameter name -> id, or NULL
    hash_t *extractions;        // extracted variable name -> keyword position
    uint32_t user_id;           // the pattern's user id
    uint32_t pattern_extra;     // the pattern's extra word
    zelk_pm_error *error;       // the compile's messages go here
    uint32_t kw_index;          // position the keyword takes in the program (0..99)
};

// ---- a kind's operations ----

// kw is a record that starts with zelk_kw_abs; the keyword manager owns every record.
struct zelk_kw_vtable {
    // 0: a new keyword from cd->kw_text; NULL with the reason in cd->error. May fill cd's lss.
    zelk_kw_abs *(*create)(zelk_kw_creation_data *cd);
    // 1: examines size bytes of buf from start, sets *is_match and, on a match that changes the
    // offset, *next_offset; *state survives between runs of one execution. 0, or -1 when the
    // keyword cannot run (the execution fails).
    int (*execute)(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                   uint32_t start, uint32_t size, int came_back, uint32_t *state,
                   uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                   int32_t *extractions);
    // 2: the bytes serialize writes; 0 means failure.
    uint32_t (*get_serialized_size)(const zelk_kw_abs *kw);
    // 3: writes the image at *cursor, advancing it and lowering *remaining. 0 or -1.
    int (*serialize)(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
    // 4: reads an image through r (outside input); a new keyword or NULL.
    zelk_kw_abs *(*deserialize)(zelk_pm_set *set, zelk_deserialize_reader *r);
    // 5: frees the record and all it owns (shared memory through shmem when given).
    void (*destroy)(zelk_kw_abs *kw, void *shmem);
    // 6: appends the keyword's rule text to dst (or adds its length to *total when dst is
    // NULL), under the append rule of zelk_kw_construct_append. 0 or -1.
    int (*construct)(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                     const char *kw_name, const char *part_name);
};

// ---- debug output of executions ----

// Whether "Z_KW" messages print (NOTICE), as zelk_debug_printable answers it. Executions ask for
// every message; the answer is kept with the topics' generation word (plat_td_generation) and
// taken again only when the topics change, so asking costs two loads.
extern std::atomic<uint64_t> zelk_kw_printable_word; // generation << 1 | answer
bool zelk_kw_printable_refresh(uint32_t generation);
inline bool zelk_kw_printable() {
    const uint64_t kept = zelk_kw_printable_word.load(std::memory_order_relaxed);
    const uint32_t now = plat_td_generation();
    return (kept >> 1) == now ? (kept & 1) != 0 : zelk_kw_printable_refresh(now);
}
#define ZELK_KW_EXEC_PRINT(...)                                                                    \
    do {                                                                                           \
        if (zelk_kw_printable())                                                                   \
            zelk_us_adaptor_kdprintf(__VA_ARGS__);                                                 \
    } while (0)

// ---- the table of kinds ----

enum : uint32_t {
    ZELK_KW_TYPE_DATA = 0,
    ZELK_KW_TYPE_CONTENT = 1,
    ZELK_KW_TYPE_LENGTH = 2,
    ZELK_KW_TYPE_TEST = 3,
    ZELK_KW_TYPE_RE = 4,
    ZELK_KW_TYPE_JUMP = 5,
    ZELK_KW_TYPE_PCRE = 6,
    ZELK_KW_TYPE_FLOWBITS = 7,
    ZELK_KW_TYPE_BYTE_TEST = 8,
    ZELK_KW_TYPE_BYTE_JUMP = 9,
    ZELK_KW_TYPE_ISDATAAT = 10,
    ZELK_KW_TYPE_STATEOP_GLOBAL = 11,
    ZELK_KW_TYPE_STATEOP = 12,
    ZELK_KW_TYPE_NO_MATCH = 13,
    ZELK_KW_TYPE_INSPECT = 14,
    ZELK_KW_TYPE_VQCODE = 15,
    ZELK_KW_TYPE_EXTRACT = 16,
    ZELK_KW_TYPES = 17,
};

struct zelk_kw_type_row {
    const char *name; // matched as a prefix of the keyword's text, in row order
    const zelk_kw_vtable *ops;
};
// The row index is the keyword type the header stores and the images carry.
extern const zelk_kw_type_row zelk_kw_types[ZELK_KW_TYPES];
extern const uint32_t zelk_kw_types_count; // 17
// The type whose name a keyword is written back under, per type.
extern const int zelk_kw_type_dictionary[ZELK_KW_TYPES];
// dictionary[type], or -1 for a type outside 0..count-1.
int zelk_kw_get_type_index_by_dictionary(uint32_t type, const int *dictionary, uint32_t count);
// The operations of kw's type, or NULL for a type outside the table.
const zelk_kw_vtable *zelk_kw_ops(const zelk_kw_abs *kw);

// The kinds' records.
extern const zelk_kw_vtable zelk_kw_data_vtable;
extern const zelk_kw_vtable zelk_kw_content_vtable;
extern const zelk_kw_vtable zelk_kw_stateop_vtable; // stateop and flowbits
extern const zelk_kw_vtable zelk_kw_stateop_global_vtable;
extern const zelk_kw_vtable zelk_kw_extract_vtable;
extern const zelk_kw_vtable zelk_kw_length_vtable;
extern const zelk_kw_vtable zelk_kw_isdataat_vtable;
extern const zelk_kw_vtable zelk_kw_test_vtable; // test and byte_test
extern const zelk_kw_vtable zelk_kw_jump_vtable; // jump and byte_jump
extern const zelk_kw_vtable zelk_kw_pcre_vtable;
extern const zelk_kw_vtable zelk_kw_re_vtable;
extern const zelk_kw_vtable zelk_kw_no_match_vtable;
extern const zelk_kw_vtable zelk_kw_inspect_vtable;
extern const zelk_kw_vtable zelk_kw_vqcode_vtable;

// ---- the number cells of a keyword ----

enum : uint32_t { ZELK_KW_MAX_CELLS = 8 };
// The cells of kw that may name an extracted variable, into out: the header's offset and
// depth, then those its kind keeps (listed with the kind's row in the keyword image,
// zelk_kw_mgr_image.cpp). The count.
uint32_t zelk_kw_cells(const zelk_kw_abs *kw, const zelk_kw_int *out[ZELK_KW_MAX_CELLS]);

// ---- the header ----

// Clears the header, stores type and properties; depth becomes a constant unsigned 0.
void zelk_kw_abs_init(zelk_kw_abs *kw, uint32_t type, uint32_t properties);

inline bool zelk_kw_abs_is_nocase(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_NOCASE;
}
inline bool zelk_kw_abs_is_caret(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_CARET;
}
inline bool zelk_kw_abs_is_negated(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_NEGATED;
}
inline bool zelk_kw_abs_is_multiline(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_MULTILINE;
}
inline bool zelk_kw_abs_is_extended(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_EXTENDED;
}
inline bool zelk_kw_abs_is_dollar_endonly(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_DOLLAR_ENDONLY;
}
inline bool zelk_kw_abs_is_dotall(const zelk_kw_abs *kw) {
    return kw->attributes & ZELK_KW_ATTR_DOTALL;
}
inline bool zelk_kw_abs_is_monotonous(const zelk_kw_abs *kw) {
    return kw->properties & ZELK_KW_PROP_MONOTONOUS;
}
inline bool zelk_kw_abs_is_floating(const zelk_kw_abs *kw) {
    return !(kw->properties & ZELK_KW_PROP_ANCHORED);
}
inline bool zelk_kw_abs_is_absolute(const zelk_kw_abs *kw) {
    return kw->properties & ZELK_KW_PROP_ABSOLUTE;
}
inline bool zelk_kw_abs_changes_offset(const zelk_kw_abs *kw) {
    return kw->properties & ZELK_KW_PROP_CHANGES_OFFSET;
}

// Caret: attribute caret, anchored, not monotonous.
void zelk_kw_abs_set_caret(zelk_kw_abs *kw);
void zelk_kw_abs_set_nocase(zelk_kw_abs *kw);
void zelk_kw_abs_set_multiline(zelk_kw_abs *kw);
void zelk_kw_abs_set_extended(zelk_kw_abs *kw);
void zelk_kw_abs_set_dollar_endonly(zelk_kw_abs *kw);
void zelk_kw_abs_set_dotall(zelk_kw_abs *kw);
// Negated: attribute negated, anchored; neither monotonous nor changing the offset.
void zelk_kw_abs_set_negated(zelk_kw_abs *kw);
void zelk_kw_abs_set_relative(zelk_kw_abs *kw);
void zelk_kw_abs_set_monotonous(zelk_kw_abs *kw);
void zelk_kw_abs_unset_monotonous(zelk_kw_abs *kw);
void zelk_kw_abs_set_numeric(zelk_kw_abs *kw);
void zelk_kw_abs_unset_numeric(zelk_kw_abs *kw);

// Debug lines under "Z_KW" (NOTICE): "Flags: ..." and "Properties: ...".
void zelk_kw_abs_print_attributes(const zelk_kw_abs *kw);
void zelk_kw_abs_print_properties(const zelk_kw_abs *kw);

// ---- the attribute engine ----

// The compile's error record, or NULL.
inline zelk_pm_error *zelk_kw_error_of(zelk_kw_creation_data *cd) {
    return cd ? cd->error : nullptr;
}
// Puts message (of type) into cd's error record, where the first message wins. -1.
int zelk_kw_fail(zelk_kw_creation_data *cd, int type, const char *message);
// A numeric cell read at *cursor under the value flags, naming cd's extracted variables; on
// failure message goes to cd's error record and -1 is returned.
int zelk_kw_cell_parse(zelk_kw_int *cell, char **cursor, uint32_t flags, zelk_kw_creation_data *cd,
                       const char *message);

// On entry *cursor is just behind the row's word; the handler moves it behind what it
// consumed. 0 on success; non-zero with its message (if any) in cd->error.
typedef int (*zelk_kw_attr_handler)(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
struct zelk_kw_attr {
    const char *word; // flags end with ',' ("nocase,"); words taking a value do not ("depth")
    zelk_kw_attr_handler handler;
};

// Parses one keyword's whole text (its name is the table's first word) into kw: every row at
// most once (set_flags, one zeroed int per row), then the defaults and zelk_kw_abs_validate.
// 0, or -1 with the first message in cd->error.
int zelk_kw_abs_addattrs(zelk_kw_abs *kw, char *text, const zelk_kw_attr *table, int *set_flags,
                         uint32_t rows, zelk_kw_creation_data *cd);

// The shared handlers, listed by the kinds' tables under the words given.
int zelk_kw_abs_nocase_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_relative_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_keep_offset_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_nmon_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_caret_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_depth_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_offset_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_part_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_big_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_little_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_string_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_signed_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_unsigned_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_hex_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_dec_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_oct_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_abs_dce_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);

// Sets kw's part from the part dictionary of cd. 0, or -1 (no dictionary, unknown name,
// index of ZELK_KW_MAX_PARTS or more) without a message in the error record.
int zelk_kw_abs_add_part_by_name(zelk_kw_abs *kw, const char *name, zelk_kw_creation_data *cd);

// ---- values in rule text (each skips leading whitespace) ----

// Whitespace of rule text: tab, line feed and space; carriage return is not.
inline bool zelk_kw_is_space(char c) {
    return c == '\t' || c == '\n' || c == ' ';
}
inline char *zelk_kw_skip_space(char *p) {
    while (zelk_kw_is_space(*p))
        ++p;
    return p;
}

// The value from *cursor to the next comma outside double quotes: *cursor at its first
// character, *end at the comma. 0 or -1 (an empty value, no comma).
int zelk_kw_abs_get_next_value(char **cursor, char **end);
// A name up to the next comma or semicolon outside double quotes: *cursor at its start,
// *length; the terminator is not passed. 1 on success, 0 on failure.
int zelk_kw_abs_get_value(char **cursor, uint32_t *length);
// A number, an IPv4 address (ZELK_KW_PARSE_IP) or an extracted variable's name (unless
// ZELK_KW_PARSE_CONST_ONLY) into cell; the cursor moves behind the comma. 0 or -1.
int zelk_kw_abs_get_next_value_ex(char **cursor, uint32_t parse_flags, hash_t *extractions,
                                  zelk_kw_int *cell);
// A number only, in base; the cursor moves behind the comma. 0 or -1.
int zelk_kw_abs_get_next_value_numeric(char **cursor, uint32_t base, uint32_t *out);
// Dotted IPv4 text (four decimal fields) of length characters to a host-order word. 0 or -1.
int zelk_kw_abs_get_next_value_ip(const char *text, uint32_t length, uint32_t *out);
// Signed 32-bit conversion in base 0, 8, 10 or 16 (-1 for another); a magnitude that does not
// fit gives +-2147483647. end (may be NULL) gets the first character behind the digits.
int zelk_kw_abs_strtol(const char *text, char **end, uint32_t base, uint32_t *out);
// The keyword position stored for a variable name of length characters. 0 or -1.
int zelk_kw_abs_get_hash_value(const char *name, uint32_t length, hash_t *extractions,
                               uint32_t *out, const char *caller);

// An extraction key: a NUL-terminated copy of at most length characters of name (matcher
// allocator); NULL when out of memory. The destroy frees strlen + 1 bytes and accepts NULL.
char *zelk_pm_mgr_create_extraction_key(const char *name, uint32_t length);
void zelk_pm_mgr_destroy_extraction_key(char *key);

// ---- numbers in data ----

// Reads the number the header describes from len bytes at buf + offset into *value; a binary
// number whose len is not its depth, or len 0, sets *not_found. 0, or -1 when a string number
// does not convert.
int zelk_kw_abs_extract(const zelk_kw_abs *kw, const uint8_t *buf, uint32_t offset, uint32_t len,
                        int *not_found, uint32_t *value, const int32_t *extractions);

// ---- validation: 1 valid, 0 invalid (with the reason in err when err is given) ----

// The header as a whole, at compile time; fills in the implied signedness.
int zelk_kw_abs_validate(zelk_kw_abs *kw, zelk_pm_error *err);
// compile_time 1 checks constant cells, 0 checks extracted cells with extractions.
int zelk_kw_validate_offset(const zelk_kw_abs *kw, int compile_time, const int32_t *extractions,
                            zelk_pm_error *err);
int zelk_kw_validate_depth_new(const zelk_kw_abs *kw, int compile_time, const int32_t *extractions,
                               zelk_pm_error *err);

// ---- signed 32-bit arithmetic: the low 32 bits; *overflow set to 1 when it does not fit ----

int32_t zelk_kw_abs_add_overflow(int32_t a, int32_t b, int *overflow);
int32_t zelk_kw_abs_mul_overflow(int32_t a, int32_t b, int *overflow);
int32_t zelk_kw_abs_sub_overflow(int32_t a, int32_t b, int *overflow);

// ---- the "KZRS" image of the header (40 bytes) ----

enum : uint32_t { ZELK_KW_ABS_MAGIC = 0x53525a4b, ZELK_KW_ABS_IMAGE_SIZE = 40 };

uint32_t zelk_kw_abs_get_serialized_size(const zelk_kw_abs *kw);
// -1 (nothing written) when fewer than 40 bytes remain.
int zelk_kw_abs_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
// Into a record the kind allocated. 0; with fewer than 36 bytes behind the magic the image is
// short (*left 0) and the header unread, also 0. -1 for a wrong magic, an extracted cell
// outside the rule's positions, or a reader with neither a flat cursor nor a scatter buffer.
int zelk_kw_abs_deserialize(zelk_kw_abs *kw, zelk_deserialize_reader *r);
// The same two as pieces of a kind's own walk.
void zelk_kw_abs_write(const zelk_kw_abs *kw, zk::image_writer &w);
int zelk_kw_abs_read(zelk_kw_abs *kw, zk::image_reader &r);

// A kind's image of size bytes (its header block, then its body) written by walk at *cursor.
// 0, or -1 with "buffer_size (%d) > *buf_size (%d)\n" when fewer bytes remain.
int zelk_kw_image_write(const zelk_kw_abs *kw, uint32_t size, uint8_t **cursor, uint32_t *remaining,
                        void (*walk)(const zelk_kw_abs *kw, zk::image_writer &w));
// The start of a kind's create: cd and its text checked ("Illegal arguments"), then a zeroed
// record of size bytes (matcher allocator). NULL when either fails; a failed allocation prints
// "<caller>: <alloc_failed>" at the given severity.
void *zelk_kw_create_record(const zelk_kw_creation_data *cd, size_t size, const char *caller,
                            int severity, const char *alloc_failed);
// The start of a kind's reader: a zeroed record of size bytes (matcher allocator) with its
// header read from r; the body follows at r's cursor. NULL, with nothing left, for a reader
// without an image, no memory, or a header that is short or refused.
zelk_kw_abs *zelk_kw_image_read_record(zelk_deserialize_reader *r, size_t size, const char *caller);
// The end of a kind's reader for a record of size bytes that holds no pointers: with r's
// shared-memory context the record moves into a length-prefixed block (its word *shared set
// in the copy, "%s: Error in allocating the kw from shmem\n" and NULL when that fails) and
// the heap record is freed; without one the record is the result.
zelk_kw_abs *zelk_kw_image_place(zelk_deserialize_reader *r, zelk_kw_abs *kw, size_t size,
                                 uint32_t *shared, const char *caller);
// Frees such a record: its shared-memory block when shared, else its size in the matcher
// allocator. Accepts NULL.
void zelk_kw_record_free(zelk_kw_abs *kw, size_t size, uint32_t shared, void *shmem,
                         const char *caller);

// ---- writing back as rule text ----

// The one append rule: with dst and remaining, len bytes of text go behind dst's string, at
// most *remaining - 1 of them, and *remaining drops by counted ("%s: out of string size\n"
// and -1 once it is negative); otherwise counted is added to *total (when given). 0 or -1.
int zelk_kw_construct_append(char *dst, int32_t *remaining, int32_t *total, const char *text,
                             uint32_t len, uint32_t counted, const char *caller);
// The same for a NUL-terminated text counted as it is.
int zelk_kw_construct_append_str(char *dst, int32_t *remaining, int32_t *total, const char *text,
                                 const char *caller);
// The same for printf-formatted text of at most 63 characters.
int zelk_kw_construct_append_format(char *dst, int32_t *remaining, int32_t *total,
                                    const char *caller, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// 0 when the call may proceed: a caller name, a keyword without extracted offset or depth,
// and a destination with room or a total.
int zelk_kw_validate_string_construction_params(const zelk_kw_abs *kw, const char *dst,
                                                const int32_t *remaining, const int32_t *total,
                                                const char *caller);
// The keyword name and ": ".
int zelk_kw_construct_kw_name(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                              const char *name);
// Groups of the general attributes, in this order of output.
enum : uint32_t {
    ZELK_KW_GEN_NOCASE = 0x01,
    ZELK_KW_GEN_OFFSET = 0x02,
    ZELK_KW_GEN_DEPTH = 0x04,
    ZELK_KW_GEN_CARET = 0x08,
    ZELK_KW_GEN_RELATIVE = 0x10,
    ZELK_KW_GEN_ENDIAN = 0x20,
    ZELK_KW_GEN_SIGN = 0x40,
    ZELK_KW_GEN_STRING = 0x80,
};
int zelk_kw_construct_genral_attributes(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                        int32_t *total, uint32_t which);

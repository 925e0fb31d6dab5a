// Facts of the private PCRE 8.39 build that the engine reads compiled code and blobs with:
// its opcode numbers, the fixed part of each item's length, the 64-byte block header and
// the study block. They hold for the 8-bit library with a link size of 2 only, which
// zelk_pcre_init checks against the linked copy before any expression is compiled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk_pcre {

enum : uint8_t {
    OP_END = 0,
    OP_SOD = 1,
    OP_SOM = 2,
    OP_SET_SOM = 3,
    OP_NOT_WORD_BOUNDARY = 4,
    OP_WORD_BOUNDARY = 5,
    OP_NOT_DIGIT = 6,
    OP_DIGIT = 7,
    OP_NOT_WHITESPACE = 8,
    OP_WHITESPACE = 9,
    OP_NOT_WORDCHAR = 10,
    OP_WORDCHAR = 11,
    OP_ANY = 12,
    OP_ALLANY = 13,
    OP_ANYBYTE = 14,
    OP_NOTPROP = 15,
    OP_PROP = 16,
    OP_ANYNL = 17,
    OP_NOT_HSPACE = 18,
    OP_HSPACE = 19,
    OP_NOT_VSPACE = 20,
    OP_VSPACE = 21,
    OP_EXTUNI = 22,
    OP_EODN = 23,
    OP_EOD = 24,
    OP_DOLL = 25,
    OP_DOLLM = 26,
    OP_CIRC = 27,
    OP_CIRCM = 28,
    OP_CHAR = 29,
    OP_CHARI = 30,
    OP_NOT = 31,
    OP_NOTI = 32,
    // Single-character repeats: four families of thirteen, caseful then caseless, the
    // negated ones after the plain ones.
    OP_STAR = 33,
    OP_MINSTAR = 34,
    OP_PLUS = 35,
    OP_MINPLUS = 36,
    OP_QUERY = 37,
    OP_MINQUERY = 38,
    OP_UPTO = 39,
    OP_MINUPTO = 40,
    OP_EXACT = 41,
    OP_POSSTAR = 42,
    OP_POSPLUS = 43,
    OP_POSQUERY = 44,
    OP_POSUPTO = 45,
    OP_STARI = 46,
    OP_POSUPTOI = 58,
    OP_NOTSTAR = 59,
    OP_NOTPOSUPTO = 71,
    OP_NOTSTARI = 72,
    OP_NOTPOSUPTOI = 84,
    // Character-type repeats: the type opcode follows (with two property bytes after
    // OP_PROP/OP_NOTPROP).
    OP_TYPESTAR = 85,
    OP_TYPEMINSTAR = 86,
    OP_TYPEPLUS = 87,
    OP_TYPEMINPLUS = 88,
    OP_TYPEQUERY = 89,
    OP_TYPEMINQUERY = 90,
    OP_TYPEUPTO = 91,
    OP_TYPEMINUPTO = 92,
    OP_TYPEEXACT = 93,
    OP_TYPEPOSSTAR = 94,
    OP_TYPEPOSPLUS = 95,
    OP_TYPEPOSQUERY = 96,
    OP_TYPEPOSUPTO = 97,
    // Class and back-reference repeats.
    OP_CRSTAR = 98,
    OP_CRPOSRANGE = 109,
    OP_CLASS = 110,
    OP_NCLASS = 111,
    OP_XCLASS = 112,
    OP_REF = 113,
    OP_REFI = 114,
    OP_DNREF = 115,
    OP_DNREFI = 116,
    OP_RECURSE = 117,
    OP_CALLOUT = 118,
    OP_ALT = 119,
    OP_KET = 120,
    OP_KETRMAX = 121,
    OP_KETRMIN = 122,
    OP_KETRPOS = 123,
    OP_REVERSE = 124,
    OP_ASSERT = 125,
    OP_ASSERT_NOT = 126,
    OP_ASSERTBACK = 127,
    OP_ASSERTBACK_NOT = 128,
    OP_ONCE = 129,
    OP_ONCE_NC = 130,
    OP_BRA = 131,
    OP_BRAPOS = 132,
    OP_CBRA = 133,
    OP_CBRAPOS = 134,
    OP_COND = 135,
    OP_SBRA = 136,
    OP_SBRAPOS = 137,
    OP_SCBRA = 138,
    OP_SCBRAPOS = 139,
    OP_SCOND = 140,
    OP_CREF = 141,
    OP_DNCREF = 142,
    OP_RREF = 143,
    OP_DNRREF = 144,
    OP_DEF = 145,
    OP_BRAZERO = 146,
    OP_BRAMINZERO = 147,
    OP_BRAPOSZERO = 148,
    OP_MARK = 149,
    OP_PRUNE = 150,
    OP_PRUNE_ARG = 151,
    OP_SKIP = 152,
    OP_SKIP_ARG = 153,
    OP_THEN = 154,
    OP_THEN_ARG = 155,
    OP_COMMIT = 156,
    OP_FAIL = 157,
    OP_ACCEPT = 158,
    OP_ASSERT_ACCEPT = 159,
    OP_CLOSE = 160,
    OP_SKIPZERO = 161,
    OP_TABLE_LENGTH = 162,
};

// Widths of a link (offset to another item) and of a two-byte immediate.
constexpr uint32_t kLinkSize = 2;
constexpr uint32_t kImm2Size = 2;

// The fixed (for character items: minimum) length of each item, by opcode. OP_XCLASS is 0:
// its length is in its link field.
constexpr uint8_t kOpLengths[OP_TABLE_LENGTH] = {
    1,                  // END
    1,  1,  1, 1, 1,    // SOD SOM SET_SOM NOT_WORD_BOUNDARY WORD_BOUNDARY
    1,  1,  1, 1, 1, 1, // NOT_DIGIT DIGIT NOT_WHITESPACE WHITESPACE NOT_WORDCHAR WORDCHAR
    1,  1,  1,          // ANY ALLANY ANYBYTE
    3,  3,              // NOTPROP PROP
    1,  1,  1, 1, 1,    // ANYNL NOT_HSPACE HSPACE NOT_VSPACE VSPACE
    1,                  // EXTUNI
    1,  1,  1, 1, 1, 1, // EODN EOD DOLL DOLLM CIRC CIRCM
    2,  2,  2, 2,       // CHAR CHARI NOT NOTI
    2,  2,  2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4, // STAR ... POSUPTO
    2,  2,  2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4, // STARI ... POSUPTOI
    2,  2,  2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4, // NOTSTAR ... NOTPOSUPTO
    2,  2,  2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4, // NOTSTARI ... NOTPOSUPTOI
    2,  2,  2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4, // TYPESTAR ... TYPEPOSUPTO
    1,  1,  1, 1, 1, 1, 5, 5, 1, 1, 1, 5,    // CRSTAR ... CRPOSRANGE
    33, 33, 0,                               // CLASS NCLASS XCLASS
    3,  3,  5, 5,                            // REF REFI DNREF DNREFI
    3,  6,                                   // RECURSE CALLOUT
    3,  3,  3, 3, 3,                         // ALT KET KETRMAX KETRMIN KETRPOS
    3,  3,  3, 3, 3,                         // REVERSE ASSERT ASSERT_NOT ASSERTBACK ASSERTBACK_NOT
    3,  3,  3, 3, 5, 5, 3,                   // ONCE ONCE_NC BRA BRAPOS CBRA CBRAPOS COND
    3,  3,  5, 5, 3,                         // SBRA SBRAPOS SCBRA SCBRAPOS SCOND
    3,  5,  3, 5, 1,                         // CREF DNCREF RREF DNRREF DEF
    1,  1,  1,                               // BRAZERO BRAMINZERO BRAPOSZERO
    3,  1,  3, 1, 3, 1, 3, 1, // MARK PRUNE PRUNE_ARG SKIP SKIP_ARG THEN THEN_ARG COMMIT
    1,  1,  1,                // FAIL ACCEPT ASSERT_ACCEPT
    3,  1,                    // CLOSE SKIPZERO
};

// The block pcre_compile makes: this header, then the name table, then the code.
struct real_pcre_header {
    uint32_t magic_number;
    uint32_t size; // the whole block
    uint32_t options;
    uint32_t flags;
    uint32_t limit_match;
    uint32_t limit_recursion;
    uint16_t first_char;
    uint16_t req_char;
    uint16_t max_lookbehind;
    uint16_t top_bracket;
    uint16_t top_backref;
    uint16_t name_table_offset;
    uint16_t name_entry_size;
    uint16_t name_count;
    uint16_t ref_count;
    uint16_t dummy[3];
    uint64_t tables;  // a pointer: NULL for the built-in tables
    uint64_t nullpad; // a pointer: always NULL
};
static_assert(sizeof(real_pcre_header) == 64, "8.39's compiled block header is 64 bytes");
static_assert(offsetof(real_pcre_header, name_table_offset) == 34);
static_assert(offsetof(real_pcre_header, tables) == 48);

constexpr uint32_t kMagicNumber = 0x50435245; // "PCRE"
// Private flags: the code unit width (only the 8-bit one is ours).
constexpr uint32_t kMode8 = 0x1;
constexpr uint32_t kModeMask = 0x7;

// The study block pcre_study appends to the extra block.
struct pcre_study_block {
    uint32_t size;
    uint32_t flags;
    uint8_t start_bits[32];
    uint32_t minlength;
};
static_assert(sizeof(pcre_study_block) == 44, "8.39's study data is 44 bytes");
constexpr uint32_t kStudyMapped = 0x1;
constexpr uint32_t kStudyMinlen = 0x2;

// Property types of OP_PROP/OP_NOTPROP and of extended-class items; 11 to 13 are the
// POSIX classes under UCP.
constexpr uint8_t PT_GC = 2;
constexpr uint8_t PT_PC = 3;
constexpr uint8_t PT_SC = 4;
constexpr uint8_t PT_CLIST = 9;
constexpr uint8_t kPropTypeCount = 14;
// Value ranges of the tables 8.39 was built with.
constexpr uint8_t kGeneralCategories = 7;     // ucp_C .. ucp_Z
constexpr uint8_t kParticularCategories = 30; // ucp_Cc .. ucp_Zs
constexpr uint8_t kScripts = 125;             // ucp_Arabic .. ucp_Warang_Citi
// Where each caseless set begins in the caseless-set table (PT_CLIST values).
constexpr uint8_t kCaselessSetStarts[] = {1,  5,  9,  13, 17, 21, 26, 30, 34, 38,
                                          43, 47, 51, 55, 59, 63, 67, 71, 75};

// Extended-class layout: a flags byte, an optional 32-byte map, then items up to XCL_END.
constexpr uint8_t XCL_MAP = 0x02;
constexpr uint8_t XCL_END = 0;
constexpr uint8_t XCL_SINGLE = 1;
constexpr uint8_t XCL_RANGE = 2;
constexpr uint8_t XCL_PROP = 3;
constexpr uint8_t XCL_NOTPROP = 4;

// The extra block's study-data bit.
constexpr unsigned long kExtraStudyData = 0x0001;

} // namespace zk_pcre

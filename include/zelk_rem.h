/* The REM regular-expression parser (zelk_rem_*): a table-driven lexer and an
 * operator-precedence loop that hand every operator to the caller's evaluator, so that one
 * parser builds automata, literal candidates or rewritten text. */
#ifndef ZELK_REM_H
#define ZELK_REM_H

#include <stdint.h>

#include "zelk_export.h"
#include "zelk_pm.h"
#include "zelk_stack.h"

ZELK_BEGIN_DECLS

/* Token classes, the index into every class array. */
enum {
    ZELK_REM_CLASS_OPERAND = 0,
    ZELK_REM_CLASS_CHAR_OPERAND = 1,
    ZELK_REM_CLASS_RANGE_OPERAND = 2, /* data1: a zelk_pmglob_range */
    ZELK_REM_CLASS_OPEN_PAREN = 3,    /* data1: offset of the '(' in the text */
    ZELK_REM_CLASS_CLOSE_PAREN = 4,
    ZELK_REM_CLASS_ALTERNATE = 5,
    ZELK_REM_CLASS_CONCAT = 6,
    ZELK_REM_CLASS_KLEENE = 7,
    ZELK_REM_CLASS_HYPHEN = 8,
    ZELK_REM_CLASS_CLOSE_BRACKET = 9,
    ZELK_REM_CLASS_UNARY_QUANTIFIER = 10,  /* {n}: data1 n */
    ZELK_REM_CLASS_BINARY_QUANTIFIER = 11, /* {n,m}, '?': data1 n, data2 m */
    ZELK_REM_CLASS_MIN_QUANTIFIER = 12,    /* {n,}, '+': data1 n */
    ZELK_REM_CLASS_COUNT = 13
};

/* Position kinds of a class, which decide the implicit tokens. */
enum {
    ZELK_REM_POS_OPENER = 0,
    ZELK_REM_POS_INFIX = 1,
    ZELK_REM_POS_CLOSER = 2,
    ZELK_REM_POS_OPERAND = 3
};

/* Destroying the token leaves data1 alone (an evaluator took the payload over). */
#define ZELK_REM_TOKEN_KEEP_DATA 0x1u

/* UTF-8 mode of the parser's flags. */
#define ZELK_REM_FLAG_UTF8 0x8000000u

typedef struct zelk_rem_parser zelk_rem_parser;
typedef struct zelk_rem_token zelk_rem_token;
typedef struct zelk_rem_token_class zelk_rem_token_class;

typedef void (*zelk_rem_destroy_fn)(void *data1);
/* What the parse loop does with a token: 0, or -1 (the caller destroys the token). */
typedef int (*zelk_rem_syntax_fn)(zelk_rem_parser *parser, zelk_rem_token *token);
/* Returns a new OPERAND token (zelk_rem_token_create) or NULL; right is NULL for the
 * one-operand classes. The parser destroys the operand and operator tokens afterwards: mark
 * an operand whose payload the result took over with zelk_rem_token_dont_free_extra_data. */
typedef zelk_rem_token *(*zelk_rem_eval_fn)(zelk_rem_token *op, zelk_rem_parser *parser,
                                            zelk_rem_token *left, zelk_rem_token *right);
/* The implicit empty operand, as an OPERAND token, or NULL. */
typedef zelk_rem_token *(*zelk_rem_create_empty_fn)(zelk_rem_parser *parser);
/* Turns a RANGE OPERAND token into an OPERAND token (or NULL); consumes the range token
 * either way. */
typedef zelk_rem_token *(*zelk_rem_range_to_operand_fn)(zelk_rem_token *range_token,
                                                        zelk_rem_parser *parser);
typedef zelk_rem_token *(*zelk_rem_tokenizer_fn)(zelk_rem_parser *parser);

struct zelk_rem_token {
    uint32_t flags; /* ZELK_REM_TOKEN_KEEP_DATA */
    zelk_rem_token_class *token_class;
    uintptr_t data1; /* the operand payload, or the first repetition number */
    uintptr_t data2; /* the second number of {n,m}, else 0 */
};

struct zelk_rem_token_class {
    int32_t id;
    const char *name;
    int32_t precedence; /* -1: never compared */
    uint32_t position;  /* ZELK_REM_POS_* */
    zelk_rem_syntax_fn syntax;
    zelk_rem_eval_fn eval;
    uint32_t operands;
    zelk_rem_destroy_fn destroy; /* of data1; the evaluator's for OPERAND */
};

/* One row of an evaluator's table, for classes 5, 6, 7, 10, 11 and 12. */
typedef struct zelk_rem_operator_conf {
    uint32_t class_id;
    zelk_rem_eval_fn eval;
    uint32_t operands;
} zelk_rem_operator_conf;

/* 256 tokenizers indexed by the first byte of the current character. */
typedef struct zelk_rem_lexer_array {
    zelk_rem_tokenizer_fn entries[256];
} zelk_rem_lexer_array;

/* One parse at a time; private to the thread that made it. */
struct zelk_rem_parser {
    uint32_t flags; /* DOTALL, the newline forms, ZELK_REM_FLAG_UTF8; the rest for the evaluator */
    void *context;  /* the evaluator's */
    zelk_stack *operands;
    zelk_stack *operators;
    zelk_rem_lexer_array *lexer;
    zelk_rem_token_class *classes;
    zelk_rem_token_class *last_class;
    const char *newline;
    zelk_rem_create_empty_fn create_empty;
    zelk_rem_range_to_operand_fn range_to_operand;
    char *cursor;
    int32_t remaining;
    zelk_pm_error *error;
    /* Internal: the text's start and length, and a fenced span (start -1: none). */
    char *text;
    int32_t length;
    int32_t fence_start;
    int32_t fence_length;
};

/* Builds the lexer arrays the first time; counts the calls. Always 0. */
ZELK_API int zelk_rem_parser_init(void);
ZELK_API void zelk_rem_parser_fini(void);

/* Fills an evaluator's 13 classes from the template (NULL: the parser's own) and six
 * operator rows. 0 or -1. */
ZELK_API int zelk_rem_build_token_array(const zelk_rem_token_class *template_classes,
                                        const zelk_rem_operator_conf *operator_conf,
                                        zelk_rem_destroy_fn operand_destructor,
                                        zelk_rem_token_class *out_classes);
/* lexer NULL (or any array) selects the default array; classes stay the caller's. */
ZELK_API zelk_rem_parser *zelk_rem_parser_create(zelk_rem_lexer_array *lexer,
                                                 zelk_rem_token_class *classes, void *context,
                                                 uint32_t flags,
                                                 zelk_rem_create_empty_fn create_empty,
                                                 zelk_rem_range_to_operand_fn range_to_operand);
/* The final operand's payload (the caller's from then on), or NULL with the reason in error.
 * length bytes are read; no NUL is needed. error->index becomes the bytes consumed. */
ZELK_API void *zelk_rem_parse(zelk_rem_parser *parser, char *text, int32_t length,
                              zelk_pm_error *error);
ZELK_API void zelk_rem_parser_destroy(zelk_rem_parser *parser); /* accepts NULL */
ZELK_API void zelk_rem_parser_set_lexer_array(zelk_rem_parser *parser, zelk_rem_lexer_array *lexer);

/* NULL on allocation failure ("REM parser failed to allocate memory", type 1). */
ZELK_API zelk_rem_token *zelk_rem_token_create(zelk_rem_parser *parser, uint32_t class_id,
                                               uintptr_t data1);
ZELK_API zelk_rem_token *zelk_rem_token_create_2_extra_datas(zelk_rem_parser *parser,
                                                             uint32_t class_id, uintptr_t data1,
                                                             uintptr_t data2);
/* Runs the class destructor on data1 unless ZELK_REM_TOKEN_KEEP_DATA; accepts NULL. */
ZELK_API void zelk_rem_token_destroy(zelk_rem_token *token, const char *caller_name);
/* For tokens left on a stack: the payload goes too, flag or no flag. */
ZELK_API void zelk_rem_token_destroy_in_stack(void *token);
ZELK_API void zelk_rem_token_dont_free_extra_data(zelk_rem_token *token);

/* ---- the REM engine: expression -> NFA -> minimised DFA (row 0 "REM") ---- */

struct zelk_nfa_env;
struct zelk_dfa;
struct zelk_pm_set;
struct zelk_tier2_compile_params;
struct zelk_deserialize_reader;

/* The parser's NFA evaluator; zelk_rem_pattern2nfa_fini is the parser users' shared fini. */
ZELK_API int zelk_rem_pattern2nfa_init(void);
ZELK_API void zelk_rem_pattern2nfa_fini(void);
/* The text wrapped so that the automaton starts at the beginning of the data: prefix, "(",
 * the text without its leading '^' and final '$', ")", suffix (none after a final '$': under
 * multiline the automaton's anchored finals accept before a line break). flags: the compile flags
 * (multiline, newline form); the pattern's own flags give ZELK_PM_PATT_BOUND. A new buffer
 * of *length_out bytes, no NUL (free: zelk_pmglob_memory_kfree_ex_ with that length), or
 * NULL for an empty or missing pattern. */
ZELK_API char *zelk_rem_get_anchored_buf(const zelk_pmglob_string *pattern, uint32_t *length_out,
                                         uint32_t flags, int *dollar_out, int *start_anchored_out,
                                         uint32_t *pattern_offset_out);
/* A finalized NFA environment of the expression (the caller destroys it), or NULL with the
 * reason in error; flags: compile flags and ZELK_PM_PATT_CASELESS. */
ZELK_API struct zelk_nfa_env *zelk_rem_pattern2nfa(const zelk_pmglob_string *pattern,
                                                   uint32_t flags, zelk_pm_error *error);

/* Fills second-tier row 0 and brings up the states table: 0, or -1 (also when already
 * initialised; the row is copied all the same). */
ZELK_API int zelk_rem_init(void);
ZELK_API void zelk_rem_fini(void);

/* The row's slots; the handle is a struct zelk_dfa. */
ZELK_API void *zelk_rem_compile(struct zelk_tier2_compile_params *params);
ZELK_API int zelk_rem_is_start_anchored(void *h);
ZELK_API int zelk_rem_match_start_find(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                                       uint32_t flags, zelk_pmglob_match_data *match,
                                       uint32_t back_offset, uint32_t pattern_flags);
ZELK_API void *zelk_rem_duplicate(struct zelk_pm_set *set, void *h, void *shmem);
ZELK_API int zelk_rem_get_serialized_size(void *h);
ZELK_API int zelk_rem_serialize(void *h, uint8_t **cursor, uint32_t *left);
ZELK_API void *zelk_rem_deserialize(struct zelk_pm_set *set,
                                    struct zelk_deserialize_reader *reader);
ZELK_API int zelk_rem_is_valid(void *h);
ZELK_API void zelk_rem_destroy(void *h, void *shmem);
/* 0 XML, 1 CSV; 2 (wiki) and other formats: -1. */
ZELK_API int zelk_rem_dump(void *h, int format);

ZELK_END_DECLS

#endif

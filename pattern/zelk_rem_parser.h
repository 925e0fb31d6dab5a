// The REM parser's evaluator interface and the helpers its users share.
#pragma once

#include "zelk_rem.h"

// An evaluator: what an operand is and what each operator makes of its operands. Every
// user of the parser (the NFA builder, the LSS finder's two passes, the user-LSS
// normaliser, the UTF-8 rewriting) fills one static record.
struct zelk_rem_evaluator {
    const char *name; // for debug output
    // Destroys an operand payload (an OPERAND token's data1). Never NULL.
    zelk_rem_destroy_fn operand_destroy;
    // The six operators: each returns a new OPERAND token or NULL, and marks with
    // zelk_rem_token_dont_free_extra_data the operands whose payload it took over. Never NULL.
    zelk_rem_eval_fn alternate;       // left | right
    zelk_rem_eval_fn concat;          // left right
    zelk_rem_eval_fn kleene;          // operand *
    zelk_rem_eval_fn quantify_unary;  // operand {n}: op->data1 n
    zelk_rem_eval_fn quantify_binary; // operand {n,m}, '?': op->data1 n, op->data2 m > n
    zelk_rem_eval_fn quantify_min;    // operand {n,}, '+': op->data1 n
    // The implicit empty operand ("()", "(|a)"). Never NULL.
    zelk_rem_create_empty_fn create_empty;
    // A character set (RANGE OPERAND token, consumed) as an operand. Never NULL.
    zelk_rem_range_to_operand_fn range_to_operand;
};

// Builds the 13 classes of an evaluator; 0 or -1.
int zelk_rem_evaluator_build_classes(const zelk_rem_evaluator *evaluator,
                                     zelk_rem_token_class *out_classes);

// One parse with a fresh parser: the payload, or NULL. *status is 0 on success, -1 when the
// parse failed and -2 when no parser could be made (the error record then says so).
void *zelk_rem_parse_with(const zelk_rem_evaluator *evaluator, zelk_rem_token_class *classes,
                          void *context, uint32_t flags, const char *text, int32_t length,
                          zelk_pm_error *error, int *status);

// A trailing span of the text (bytes start..start+length) that a caller wrapped in its own
// parentheses: a ')' inside it may not close a '(' read before it. start -1 clears it.
void zelk_rem_parser_set_fence(zelk_rem_parser *parser, int32_t start, int32_t length);

// The default lexer array (valid after zelk_rem_parser_init).
zelk_rem_lexer_array *zelk_rem_default_lexer_array(void);

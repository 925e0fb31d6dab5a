// The thin NFA's outside walk of a finished handle, shared by the validity check and the
// dumps: one descriptor per BNFA state, the breadth-first tree scan that checks every edge,
// descriptor names and byte escaping.
#pragma once

#include <cstdint>

#include "pm/zelk_thin_nfa.h"

struct thin_nfa_validation;

enum : uint32_t {
    THIN_NFA_DESC_PARTIAL = 0,
    THIN_NFA_DESC_MATCH = 1, // a match word
    THIN_NFA_DESC_FULL = 2,
};
enum : uint32_t {
    THIN_NFA_DESC_JUMP = 0x1,     // a partial header standing for a full state
    THIN_NFA_DESC_ANCHORED = 0x2, // in the anchored root's branch
    THIN_NFA_DESC_ALIAS = 0x4,    // a match word or jump: its successor is the same state
};

struct thin_nfa_state_desc {
    int32_t offset;
    int32_t level;             // -1 until visited
    thin_nfa_state_desc *next; // the scan's queue
    thin_nfa_state_desc *parent;
    uint8_t label; // the byte that first reached it, translated
    uint32_t type; // THIN_NFA_DESC_*
    uint32_t desc_flags;
    thin_nfa_validation *v;
};

struct thin_nfa_validation {
    const zelk_thin_nfa *nfa;
    thin_nfa_state_desc *descs; // in offset order: the offset look-up is a binary search
    thin_nfa_state_desc *root_desc;
    thin_nfa_state_desc *anchored_root_desc;
    uint32_t num_descs;
    thin_nfa_state_desc *queue_head;
    thin_nfa_state_desc *queue_tail;
};

// Walks the BNFA into v: states counted and bounded, descriptors filled, roots found. 0, or
// -1 with the reason printed and nothing left allocated.
int thin_nfa_validation_init(thin_nfa_validation *v, const zelk_thin_nfa *nfa);
void thin_nfa_validation_free(thin_nfa_validation *v);
// Visits every state from the roots, checking each edge; true when every check passed. The
// scan goes on after a failure, so that a dump still sees as much as can be reached.
bool thin_nfa_validation_scan_tree(thin_nfa_validation *v);
// The descriptor at a BNFA offset, or NULL.
thin_nfa_state_desc *thin_nfa_validation_find(const thin_nfa_validation *v, int64_t offset);
// The state a descriptor leads to without consuming a byte (a partial's failure or jump
// target, the word after a match word); false for a full state.
bool thin_nfa_validation_successor(const thin_nfa_state_desc *d, int64_t *target);

// The descriptor's name from the labels on its path (one of three rotating per-thread
// buffers: valid until the third next call).
const char *thin_nfa_validation_state_name(const thin_nfa_state_desc *d);
// A byte as the current dump shows it (a per-thread buffer, valid until the next call).
const char *thin_nfa_dump_char(uint8_t c);
// Set by the graph and CSV dumps around their output (per thread).
void thin_nfa_dump_set_modes(bool graph, bool csv);

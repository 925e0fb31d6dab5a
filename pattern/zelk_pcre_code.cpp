// Walks PCRE 8.39 compiled code item by item, with the build's own length rules. The
// construct scan uses it on what pcre_compile made; the blob check uses its strict form on
// bytes read from an image, before PCRE ever sees them.
#include <cstring>
#include <new>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "pattern/zelk_pcre.h"
#include "pattern/zelk_pcre_opcodes.h"

using namespace zk_pcre;

namespace {

uint32_t get_link(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

bool is_char_op(uint8_t op) {
    return (op >= OP_CHAR && op <= OP_NOTPOSUPTOI);
}

bool is_type_repeat(uint8_t op) {
    return op >= OP_TYPESTAR && op <= OP_TYPEPOSUPTO;
}

// Where the type byte of a type repeat sits: after the count for the counted ones.
uint32_t type_offset(uint8_t op) {
    return (op == OP_TYPEUPTO || op == OP_TYPEMINUPTO || op == OP_TYPEEXACT || op == OP_TYPEPOSUPTO)
               ? 1 + kImm2Size
               : 1;
}

bool is_bracket(uint8_t op) {
    return op >= OP_ASSERT && op <= OP_SCOND;
}

bool is_ket(uint8_t op) {
    return op >= OP_KET && op <= OP_KETRPOS;
}

// The constructs that pcre_dfa_exec cannot run, or that the engine keeps off it: recursion,
// assertions, atomic and conditional groups, back references, \K, the verbs but (*FAIL),
// and a single byte under UTF-8.
bool dfa_unrunnable(uint8_t op, bool utf) {
    switch (op) {
    case OP_RECURSE:
    case OP_ASSERT:
    case OP_ASSERT_NOT:
    case OP_ASSERTBACK:
    case OP_ASSERTBACK_NOT:
    case OP_ONCE:
    case OP_ONCE_NC:
    case OP_COND:
    case OP_SCOND:
    case OP_REF:
    case OP_REFI:
    case OP_DNREF:
    case OP_DNREFI:
    case OP_SET_SOM:
    case OP_MARK:
    case OP_PRUNE:
    case OP_PRUNE_ARG:
    case OP_SKIP:
    case OP_SKIP_ARG:
    case OP_THEN:
    case OP_THEN_ARG:
    case OP_COMMIT:
    case OP_ACCEPT:
    case OP_ASSERT_ACCEPT:
        return true;
    case OP_ANYBYTE:
        return utf;
    default:
        return false;
    }
}

// A UTF-8 character at p (at most avail bytes): its extra bytes, or -1 when it is not a
// well-formed character up to U+10FFFF.
int utf8_extra(const uint8_t *p, uint32_t avail) {
    uint8_t c = p[0];
    if (c < 0x80)
        return 0;
    int extra;
    uint32_t value;
    if (c >= 0xc2 && c <= 0xdf) {
        extra = 1;
        value = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        extra = 2;
        value = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        extra = 3;
        value = c & 0x07;
    } else {
        return -1;
    }
    if (static_cast<uint32_t>(extra) >= avail)
        return -1;
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return -1;
        value = (value << 6) | (p[i] & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (value < kMin[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return -1;
    return extra;
}

// The lenient form PCRE's own walkers use: the lead byte alone says how many follow.
int utf8_extra_lenient(uint8_t c) {
    if (c < 0xc0)
        return 0;
    static const uint8_t kTable4[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                        2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                        3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    return kTable4[c & 0x3f];
}

bool property_ok(uint8_t type, uint8_t value) {
    if (type >= kPropTypeCount)
        return false;
    switch (type) {
    case PT_GC:
        return value < kGeneralCategories;
    case PT_PC:
        return value < kParticularCategories;
    case PT_SC:
        return value < kScripts;
    case PT_CLIST:
        for (uint8_t s : kCaselessSetStarts)
            if (s == value)
                return true;
        return false;
    default:
        return true;
    }
}

struct walker {
    const uint8_t *code;
    uint32_t len;
    bool utf;
    bool strict;
    uint32_t name_count;

    // One character operand at p inside [.., end): its bytes, or 0 when malformed.
    uint32_t char_at(uint32_t p, uint32_t end) const {
        if (p >= end)
            return 0;
        if (!utf)
            return 1;
        int extra = utf8_extra(code + p, end - p);
        return extra < 0 ? 0 : static_cast<uint32_t>(extra) + 1;
    }

    // The contents of an extended class of l bytes at pos.
    const char *check_xclass(uint32_t pos, uint32_t l) const {
        uint32_t end = pos + l;
        uint32_t p = pos + 1 + kLinkSize;
        if (p >= end)
            return "extended class cut short";
        uint8_t flags = code[p++];
        if (flags & XCL_MAP)
            p += 32;
        for (;;) {
            if (p >= end)
                return "extended class without its end";
            uint8_t t = code[p++];
            if (t == XCL_END)
                return p == end ? nullptr : "extended class length";
            if (t == XCL_SINGLE || t == XCL_RANGE) {
                for (int i = 0; i < (t == XCL_RANGE ? 2 : 1); ++i) {
                    uint32_t n = char_at(p, end);
                    if (!n)
                        return "invalid character in an extended class";
                    p += n;
                }
            } else if (t == XCL_PROP || t == XCL_NOTPROP) {
                if (p + 2 > end)
                    return "extended class cut short";
                if (!property_ok(code[p], code[p + 1]))
                    return "property out of the tables";
                p += 2;
            } else {
                return "unknown extended class item";
            }
        }
    }

    // The length of the item at pos (0 with *error set when it is malformed); flags what the
    // DFA setting refuses.
    uint32_t step(uint32_t pos, const char **error, bool *unrunnable) const {
        uint8_t op = code[pos];
        if (op >= OP_TABLE_LENGTH) {
            *error = "unknown opcode";
            return 0;
        }
        if (dfa_unrunnable(op, utf))
            *unrunnable = true;
        uint32_t left = len - pos;
        uint32_t l;
        if (op == OP_XCLASS) {
            if (left < 1 + kLinkSize) {
                *error = "item runs past the code";
                return 0;
            }
            l = get_link(code + pos + 1);
            if (l < 1 + kLinkSize + 2 || l > left) {
                *error = "extended class length";
                return 0;
            }
            if (strict && (*error = check_xclass(pos, l)))
                return 0;
            return l;
        }
        l = kOpLengths[op];
        if (l > left) {
            *error = "item runs past the code";
            return 0;
        }
        if (is_type_repeat(op)) {
            uint32_t t = pos + type_offset(op);
            uint8_t type = code[t];
            if (strict && (type < OP_NOT_DIGIT || type > OP_EXTUNI)) {
                *error = "unknown character type";
                return 0;
            }
            if (type == OP_ANYBYTE && utf)
                *unrunnable = true;
            if (type == OP_PROP || type == OP_NOTPROP) {
                l += 2;
                if (l > left) {
                    *error = "item runs past the code";
                    return 0;
                }
                if (strict && !property_ok(code[t + 1], code[t + 2])) {
                    *error = "property out of the tables";
                    return 0;
                }
            }
        } else if (op == OP_PROP || op == OP_NOTPROP) {
            if (strict && !property_ok(code[pos + 1], code[pos + 2])) {
                *error = "property out of the tables";
                return 0;
            }
        } else if (op == OP_MARK || op == OP_PRUNE_ARG || op == OP_SKIP_ARG || op == OP_THEN_ARG) {
            l += code[pos + 1];
            if (l > left || (strict && code[pos + l - 1] != 0)) {
                *error = "verb name runs past the code";
                return 0;
            }
        } else if (utf && is_char_op(op)) {
            uint32_t c = pos + l - 1;
            int extra = strict ? utf8_extra(code + c, len - c) : utf8_extra_lenient(code[c]);
            if (extra < 0) {
                *error = "invalid UTF-8 character";
                return 0;
            }
            l += static_cast<uint32_t>(extra);
            if (l > left) {
                *error = "item runs past the code";
                return 0;
            }
        } else if (strict &&
                   (op == OP_DNREF || op == OP_DNREFI || op == OP_DNCREF || op == OP_DNRREF)) {
            uint32_t first = get_link(code + pos + 1), count = get_link(code + pos + 3);
            if (first + count > name_count) {
                *error = "name reference out of the name table";
                return 0;
            }
        }
        return l;
    }

    // A link from the item at pos, checked against the item starts.
    const char *check_links(uint32_t pos,
                            const std::vector<uint8_t, zk::pm_allocator<uint8_t>> &starts) const {
        uint8_t op = code[pos];
        auto starts_at = [&](uint64_t p) { return p < len && (starts[p >> 3] >> (p & 7)) & 1; };
        if (is_bracket(op) || op == OP_ALT) {
            uint64_t target = pos + static_cast<uint64_t>(get_link(code + pos + 1));
            if (target == pos || !starts_at(target) ||
                !(code[target] == OP_ALT || is_ket(code[target])))
                return "link out of the code";
        } else if (is_ket(op)) {
            uint32_t back = get_link(code + pos + 1);
            if (back == 0 || back > pos || !starts_at(pos - back) || !is_bracket(code[pos - back]))
                return "link out of the code";
        } else if (op == OP_RECURSE) {
            uint32_t target = get_link(code + pos + 1);
            if (!starts_at(target) || !is_bracket(code[target]))
                return "link out of the code";
        }
        return nullptr;
    }

    // What the item at pos needs after it: both matchers read the item behind a zero repeat
    // as a group (taking its link), and the one after a conditional group's opening as its
    // condition (a reference test, DEFINE or an assertion, callouts before it).
    const char *check_next(uint32_t pos) const {
        uint8_t op = code[pos];
        if (op == OP_BRAZERO || op == OP_BRAMINZERO || op == OP_BRAPOSZERO || op == OP_SKIPZERO)
            return is_bracket(code[pos + 1]) ? nullptr : "zero repeat not before a group";
        if (op != OP_COND && op != OP_SCOND)
            return nullptr;
        uint32_t p = pos + 1 + kLinkSize;
        while (code[p] == OP_CALLOUT)
            p += kOpLengths[OP_CALLOUT];
        uint8_t c = code[p];
        if (c == OP_CREF || c == OP_DNCREF || c == OP_RREF || c == OP_DNRREF || c == OP_DEF ||
            (c >= OP_ASSERT && c <= OP_ASSERTBACK_NOT))
            return nullptr;
        return "conditional group without its condition";
    }
};

} // namespace

zelk_pcre_code_facts zelk_pcre_examine_code(const uint8_t *re, uint32_t n, bool strict, int utf) {
    zelk_pcre_code_facts facts{nullptr, false};
    if (!re || n < sizeof(real_pcre_header)) {
        facts.error = "block shorter than its header";
        return facts;
    }
    real_pcre_header h;
    std::memcpy(&h, re, sizeof h);
    uint64_t code_start =
        h.name_table_offset + static_cast<uint64_t>(h.name_count) * h.name_entry_size;
    if (h.name_table_offset < sizeof(real_pcre_header) || code_start >= n) {
        facts.error = "name table outside the block";
        return facts;
    }
    walker w{re + code_start, static_cast<uint32_t>(n - code_start), (h.options & PCRE_UTF8) != 0,
             strict, h.name_count};
    std::vector<uint8_t, zk::pm_allocator<uint8_t>> starts;
    try {
        if (strict)
            starts.assign((w.len + 7) / 8, 0);
    } catch (const std::bad_alloc &) {
        facts.error = "out of memory";
        return facts;
    }
    uint32_t pos = 0;
    for (;;) {
        if (pos >= w.len) {
            facts.error = "OP_END not reached";
            return facts;
        }
        if (strict)
            starts[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
        if (w.code[pos] == OP_END)
            break;
        uint32_t l = w.step(pos, &facts.error, &facts.dfa_unrunnable);
        if (!l)
            return facts;
        pos += l;
    }
    if (!strict)
        return facts;
    // Every item is known and inside; now each link must land on the right kind of item, and
    // each item that reads the next one must have the right kind behind it.
    for (uint32_t p = 0; w.code[p] != OP_END;) {
        const char *bad = w.check_links(p, starts);
        if (!bad)
            bad = w.check_next(p);
        if (bad) {
            facts.error = bad;
            return facts;
        }
        const char *unused = nullptr;
        bool flag = false;
        p += w.step(p, &unused, &flag);
    }
    // The code is one group and then OP_END, as pcre_compile makes it: both matchers take the
    // first item's link as the way to the end of the pattern's alternatives.
    if (!is_bracket(w.code[0])) {
        facts.error = "code is not one group";
        return facts;
    }
    uint32_t at = 0;
    do
        at += get_link(w.code + at + 1);
    while (w.code[at] == OP_ALT);
    if (at + kOpLengths[w.code[at]] != pos)
        facts.error = "code is not one group";
    return facts;
}

int zelk_pcre_find_recursion_ops(const pcre *re, unsigned long options) {
    size_t size = 0;
    if (!re || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 || size > UINT32_MAX)
        return -1;
    (void)options; // the block's own options say whether the code is UTF-8
    zelk_pcre_code_facts f = zelk_pcre_examine_code(reinterpret_cast<const uint8_t *>(re),
                                                    static_cast<uint32_t>(size), false);
    if (f.error)
        return -1;
    return f.dfa_unrunnable ? 1 : 0;
}

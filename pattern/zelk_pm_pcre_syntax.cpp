// PCRE text read with REM rules. The LSS finder and the UTF-8 rewriting parse with REM rules;
// PCRE-only syntax would otherwise yield literals no match contains ("(?i)abc" gives "iabc")
// or fail the compile on text PCRE accepts ("[\w.-]", "x{,3}"). What REM cannot say becomes
// "()*", which has no candidate, breaks every join and is refused by the multi pass.
#include "pattern/zelk_pm_pcre_syntax.h"

#include <cstring>
#include <new>
#include <vector>

#include "zelk_pm.h"

namespace {

// REM text put in place of whatever cannot be carried over. It stands as an ordinary operand, so
// the text on either side of it can still be emitted.
const char kNever[] = "()*";

bool is_dec(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One left-to-right pass over the text. i is the shared read cursor: body() looks at the byte
// under it and hands over to escape(), klass(), group() or brace(), each of which appends its
// reading to out and leaves i just past what it consumed. group() calls body() again for its
// contents, so nesting in the text becomes recursion here. Scans may step past the end on
// unterminated input, which is why several methods clamp i back to n before returning.
struct Rewriter {
    const char *t;
    uint32_t n;
    bool extended, keep_edges, utf8;
    zelk_pm_string &out;
    uint32_t i = 0;

    // Reading past the end gives NUL, so lookahead such as at(i + 2) needs no bounds check. A real
    // NUL byte in the text looks the same, so where the difference matters the caller compares the
    // index with n as well.
    char at(uint32_t k) const { return k < n ? t[k] : '\0'; }

    // Bytes of the character starting at k: a UTF-8 lead and its continuation bytes in UTF-8
    // mode, else one.
    uint32_t char_len(uint32_t k) const {
        // The length stops at four bytes, at the end of the text, or at the first byte that is not
        // a continuation. A stray continuation byte (0x80 to 0xBF) counts as one character by
        // itself.
        uint32_t len = 1;
        if (utf8 && uint8_t(t[k]) >= 0xC0)
            while (k + len < n && (uint8_t(t[k + len]) & 0xC0) == 0x80 && len < 4)
                len++;
        return len;
    }

    // A byte written this way can no longer act as an operator: '.' is 0x2e, its high nibble gives
    // '2' and its low nibble 'e', so "\x2e" is appended.
    void hex_byte(zelk_pm_string &to, uint8_t b) {
        static const char digits[] = "0123456789abcdef";
        to += "\\x";
        to += digits[b >> 4];
        to += digits[b & 15];
    }

    // "\Q...\E" from i (just past "\Q"): each byte as an escape, or, in UTF-8 mode, a
    // non-ASCII character as itself (the parser reads "\xHH" there as a code point).
    void quoted(zelk_pm_string &to) {
        // "\Qa.b\E" becomes "\x61\x2e\x62". Other backslashes inside the quote are plain bytes,
        // since only "\E" ends it.
        while (i < n && !(t[i] == '\\' && at(i + 1) == 'E')) {
            if (utf8 && uint8_t(t[i]) >= 0x80)
                to += t[i];
            else
                hex_byte(to, uint8_t(t[i]));
            i++;
        }
        // Without a closing "\E" the quote runs to the end of the text and there is nothing more
        // to step over.
        if (i < n)
            i += 2;
    }

    // Index of the ']' that closes the class opening at k, or n.
    uint32_t class_end(uint32_t k) const {
        // A ']' directly after '[' or "[^" is a member and not the end, so it is stepped over
        // before the search starts. klass() relies on the same reading.
        uint32_t j = k + 1;
        if (at(j) == '^')
            j++;
        if (at(j) == ']')
            j++;
        while (j < n) {
            if (t[j] == '\\') {
                // A ']' between "\Q" and "\E" is quoted and must not close the class. If "\E" is
                // missing, j passes n and the result is n.
                if (at(j + 1) == 'Q') {
                    j += 2;
                    while (j < n && !(t[j] == '\\' && at(j + 1) == 'E'))
                        j++;
                    j += 2;
                    continue;
                }
                j += 2;
                continue;
            }
            // The ']' inside "[:alpha:]" belongs to the named item, so the scan jumps behind the
            // matching ":]". When no such end exists, the '[' is treated as an ordinary member.
            if (t[j] == '[' && (at(j + 1) == ':' || at(j + 1) == '.' || at(j + 1) == '=')) {
                char kind = t[j + 1];
                uint32_t e = j + 2;
                while (e + 1 < n && !(t[e] == kind && t[e + 1] == ']'))
                    e++;
                if (e + 1 < n) {
                    j = e + 2;
                    continue;
                }
            }
            if (t[j] == ']')
                return j;
            j++;
        }
        return n;
    }

    // Skips the group opening at i, nested groups, escapes and classes included.
    void skip_group() {
        int depth = 0;
        // Parentheses count only where they are syntax. Escapes, quoted runs and classes are
        // jumped over whole, so "(a\)[)]b)" ends at its last ')' and not at either of the earlier
        // ones.
        while (i < n) {
            char c = t[i];
            if (c == '\\') {
                if (at(i + 1) == 'Q') {
                    i += 2;
                    while (i < n && !(t[i] == '\\' && at(i + 1) == 'E'))
                        i++;
                }
                i += 2;
            } else if (c == '[') {
                i = class_end(i) + 1;
            } else if (c == '(' && at(i + 1) == '?' && at(i + 2) == '#') {
                while (i < n && t[i] != ')')
                    i++;
                i++;
            } else if (c == '(') {
                depth++;
                i++;
            } else if (c == ')') {
                i++;
                if (--depth == 0)
                    return;
            } else {
                i++;
            }
        }
        // An unterminated group, class or escape can push i beyond n, and callers expect it to be
        // at most n.
        if (i > n)
            i = n;
    }

    // After "(?i)" or "(?x)": each top-level branch of the rest of the group reads as "()*".
    void rest_as_never() {
        // The branch in which the option stands is already partly written, so its remainder
        // becomes one "()*" and each later '|' starts another: "a(?i)b|c" gives "a()*|()*". The
        // literal "a" before the option is kept.
        out += kNever;
        while (i < n) {
            char c = t[i];
            // The ')' is left unread, because the body() that is running for the enclosing group
            // has to see it to close that group.
            if (c == ')')
                return;
            if (c == '|') {
                out += '|';
                out += kNever;
                i++;
            } else if (c == '(') {
                skip_group();
            } else if (c == '[') {
                i = class_end(i) + 1;
            } else if (c == '\\') {
                if (at(i + 1) == 'Q') {
                    i += 2;
                    while (i < n && !(t[i] == '\\' && at(i + 1) == 'E'))
                        i++;
                }
                i += 2;
            } else {
                i++;
            }
        }
        if (i > n)
            i = n;
    }

    // Reads the group at i. Plain, non-capturing, branch-reset, named and atomic groups keep their
    // contents as "(...)". Comments vanish, and option settings are either dropped or spoil what
    // they govern. Everything else that starts with "(?" or "(*", such as lookarounds, recursion
    // and verbs, is skipped whole and replaced by "()*".
    void group(int depth) {
        bool atomic = false;
        if (at(i + 1) == '*') {
            skip_group();
            out += kNever;
            return;
        }
        if (at(i + 1) == '?') {
            uint32_t j = i + 2;
            char c = at(j);
            auto find = [&](uint32_t from, char close) {
                while (from < n && t[from] != close)
                    from++;
                return from;
            };
            if (c == ':' || c == '|') {
                i = j + 1;
            } else if (c == '>') {
                atomic = true;
                i = j + 1;
            } else if (c == '#') {
                i = find(j, ')') + 1;
                if (i > n)
                    i = n;
                // Nothing is written for a comment, so the text before and after it becomes
                // adjacent: "ab(?#note)cd" reads as "abcd".
                return;
            } else if ((c == '<' && at(j + 1) != '=' && at(j + 1) != '!') || c == '\'' ||
                       (c == 'P' && at(j + 1) == '<')) {
                // The name starts one byte after '<' or the quote, and two after 'P' in
                // "(?P<name>". For lookbehind the condition above has already excluded "(?<=" and
                // "(?<!", which would otherwise be taken for names.
                uint32_t name = c == 'P' ? j + 2 : j + 1;
                uint32_t close = find(name, c == '\'' ? '\'' : '>');
                if (close >= n) {
                    skip_group();
                    out += kNever;
                    return;
                }
                i = close + 1;
            } else {
                // Option letters, then ':' (a group) or ')' (for the rest of this group).
                uint32_t k = j;
                bool on = true, case_or_extended = false;
                // strchr also finds the terminating NUL of its list, so the last test keeps a NUL
                // byte in the text from passing as an option letter.
                while (k < n && (std::strchr("imsxJUX", t[k]) || t[k] == '-') && t[k]) {
                    if (t[k] == '-')
                        on = false;
                    else if (on && (t[k] == 'i' || t[k] == 'x'))
                        case_or_extended = true;
                    k++;
                }
                char end = at(k);
                // k == j means that no option letter was found, which is how lookaheads,
                // lookbehinds and "(?P=name)" end up here. "(?i:abc)" is refused as well, since
                // its letters would be read with the wrong case rule, while "(?-i:abc)" goes on as
                // "(abc)".
                if (k == j || (end != ')' && end != ':') || (end == ':' && case_or_extended)) {
                    skip_group();
                    out += kNever;
                    return;
                }
                i = k + 1;
                if (end == ')') {
                    if (case_or_extended)
                        rest_as_never();
                    return;
                }
            }
        } else {
            i++;
        }
        out += '(';
        body(depth + 1);
        if (i < n && t[i] == ')') {
            i++;
            // An atomic group keeps its text but may match less than a plain one, so "()*" follows
            // it: "(?>ab)c" becomes "(ab)()*c". The group is then not joined to what comes next.
            out += atomic ? ")()*" : ")";
        }
    }

    // Reads one escape outside a class. Escapes that name something other than a character, such
    // as references and properties, turn into "()*" together with their argument, so that the
    // argument is not left behind as literal text. The remaining ones are copied unchanged.
    void escape() {
        char d = at(i + 1);
        if (i + 1 >= n) {
            // A lone backslash at the end is passed on as it is, leaving the verdict to the REM
            // parser.
            out += t[i++];
            return;
        }
        switch (d) {
        case 'Q':
            i += 2;
            quoted(out);
            return;
        case 'E':
            i += 2;
            return;
        case 'X':
        case 'R':
            i += 2;
            out += kNever;
            return;
        case 'g':
        case 'k':
        case 'p':
        case 'P':
        case 'o': {
            i += 2;
            char open = at(i);
            // close stays 0 when the argument has no bracket. Then "\g-1" takes a sign and digits,
            // and "\pL" takes one more byte. With a bracket, as in "\p{Lu}" or "\k<name>",
            // everything through the closing one is consumed.
            char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : 0;
            if (close) {
                while (i < n && t[i] != close)
                    i++;
                i++;
            } else if (d == 'g') {
                if (at(i) == '-' || at(i) == '+')
                    i++;
                while (i < n && is_dec(t[i]))
                    i++;
            } else if ((d == 'p' || d == 'P') && i < n) {
                i++;
            }
            if (i > n)
                i = n;
            out += kNever;
            return;
        }
        case 'x': {
            out.append(t + i, 2);
            i += 2;
            if (at(i) == '{') {
                while (i < n && t[i] != '}')
                    out += t[i++];
                if (i < n)
                    out += t[i++];
            } else {
                // At most two digits belong to the escape, so in "\x412" the "2" is left for
                // body() as a separate character.
                for (int k = 0; k < 2 && i < n && is_hex(t[i]); k++)
                    out += t[i++];
            }
            return;
        }
        case 'c': {
            // The byte after "\c" is part of the escape even if it is an operator. Copying it here
            // keeps "\c[" from opening a class.
            uint32_t len = i + 2 < n ? 2 + char_len(i + 2) : 2;
            out.append(t + i, len);
            i += len;
            return;
        }
        default:
            break;
        }
        if (d >= '1' && d <= '9') {
            // A back reference: what it matches is not known here.
            i += 2;
            // All the digits are swallowed, so "\12" leaves no stray "2" that would look like a
            // literal.
            while (i < n && is_dec(t[i]))
                i++;
            out += kNever;
            return;
        }
        // The whole UTF-8 character after the backslash is taken, so a multi-byte one is never
        // split.
        uint32_t len = 1 + char_len(i + 1);
        out.append(t + i, len);
        i += len;
    }

    // A '{' that starts {n}, {n,} or {n,m} is copied with it; any other is a literal.
    void brace() {
        uint32_t k = i + 1;
        // At least one digit must follow the '{'. "x{2,5}" is copied whole, while "x{,3}" becomes
        // "x\{,3}", where the rest is ordinary text for body().
        bool ok = is_dec(at(k));
        while (k < n && is_dec(t[k]))
            k++;
        if (ok && at(k) == ',') {
            k++;
            while (k < n && is_dec(t[k]))
                k++;
        }
        if (ok && at(k) == '}') {
            out.append(t + i, k + 1 - i);
            i = k + 1;
        } else {
            out += "\\{";
            i++;
        }
    }

    enum class Kind { single, set, hyphen };
    // One member of a class. The text is ready for output and is empty for a hyphen, whose meaning
    // is known only once its neighbours have been read.
    struct Atom {
        Kind kind;
        zelk_pm_string text;
    };

    // A class: PCRE's hyphen rules are spelled out, and what REM has no word for makes the
    // whole class "()*".
    void klass() {
        // The class is first split into atoms and then written out. Splitting has to come first
        // because a '-' depends on the kind of atom on both sides of it.
        uint32_t end = class_end(i);
        if (end >= n) {
            // An unclosed class is copied to the end of the text untouched, so the REM parser gets
            // to judge it.
            out.append(t + i, n - i);
            i = n;
            return;
        }
        uint32_t j = i + 1;
        bool negated = at(j) == '^';
        if (negated)
            j++;
        // "[]abc]" and "[^]abc]" have ']' as their first member. They are not spelled out but
        // given up as "()*".
        bool never = at(j) == ']';
        std::vector<Atom, zk::pm_allocator<Atom>> atoms;
        while (!never && j < end) {
            char c = t[j];
            if (c == '\\') {
                char d = at(j + 1);
                if (d == 'Q') {
                    // Here i serves as the cursor through the quoted run. That is harmless, since
                    // it is set again from end once the loop is over.
                    i = j + 2;
                    while (i < end && !(t[i] == '\\' && at(i + 1) == 'E')) {
                        Atom a{Kind::single, {}};
                        uint32_t len = char_len(i);
                        if (utf8 && uint8_t(t[i]) >= 0x80)
                            a.text.append(t + i, len);
                        else
                            hex_byte(a.text, uint8_t(t[i]));
                        // Each quoted character is a single of its own, so a quoted '-' is never a
                        // range operator, and "[\Qa\E-z]" still gives the range "\x61-z".
                        atoms.push_back(std::move(a));
                        i += len;
                    }
                    j = i < end ? i + 2 : end;
                    continue;
                }
                if (d == 'E') {
                    j += 2;
                    continue;
                }
                uint32_t start = j;
                j += 2;
                Kind kind = Kind::single;
                zelk_pm_string text;
                if (std::strchr("dDwWsS", d)) {
                    kind = Kind::set;
                } else if (d == 'b') {
                    // In a class "\b" means backspace, not a word boundary, so it is written as
                    // the byte it stands for.
                    text = "\\x08";
                } else if (d == 'x') {
                    if (at(j) == '{') {
                        while (j < end && t[j] != '}')
                            j++;
                        j++;
                    } else {
                        for (int k = 0; k < 2 && j < end && is_hex(t[j]); k++)
                            j++;
                    }
                } else if (d >= '0' && d <= '7') {
                    for (int k = 0; k < 2 && j < end && t[j] >= '0' && t[j] <= '7'; k++)
                        j++;
                } else if (d == 'c') {
                    j += j < end ? char_len(j) : 0;
                } else if (d == '8' || d == '9') {
                    text.assign(1, d);
                } else if (is_alnum(d) && !std::strchr("aefnrt", d)) {
                    never = true; // \p, \h, \v, \N, ...
                    break;
                } else {
                    j = start + 1 + char_len(start + 1);
                }
                // Escapes that have not been given a replacement text are copied exactly as they
                // stand in the source.
                if (text.empty())
                    text.assign(t + start, j - start);
                atoms.push_back(Atom{kind, std::move(text)});
                continue;
            }
            if (c == '[' && (at(j + 1) == ':' || at(j + 1) == '.' || at(j + 1) == '=')) {
                never = true;
                break;
            }
            if (c == '-') {
                atoms.push_back(Atom{Kind::hyphen, {}});
                j++;
                continue;
            }
            uint32_t len = char_len(j);
            atoms.push_back(Atom{Kind::single, zelk_pm_string(t + j, len)});
            j += len;
        }
        // i moves behind the ']' before the result is chosen, so a class that was given up is
        // consumed too and its members do not leak out as literals.
        i = end + 1;
        if (never) {
            out += kNever;
            return;
        }
        out += '[';
        if (negated)
            out += '^';
        // A hyphen forms a range only between two single characters, the first not already
        // the end of a range; anywhere else PCRE reads it as itself.
        bool free_single = false;
        for (size_t k = 0; k < atoms.size(); k++) {
            const Atom &a = atoms[k];
            if (a.kind != Kind::hyphen) {
                out += a.text;
                free_single = a.kind == Kind::single;
                continue;
            }
            // "[a-c-e]" shows the rule: "a-c" uses up 'c' as a range end, so the second hyphen is
            // written as "\-" and the result is "[a-c\-e]". In "[\w.-]" no atom follows the
            // hyphen, which gives "[\w.\-]".
            if (free_single && k + 1 < atoms.size() && atoms[k + 1].kind == Kind::single) {
                out += '-';
                out += atoms[++k].text;
                free_single = false;
            } else {
                out += "\\-";
                free_single = true;
            }
        }
        out += ']';
    }

    // Main loop, run once for the whole expression with depth 0 and again for each group that is
    // kept. Inside a group it stops in front of the ')', which group() consumes. At depth 0 a ')'
    // has no partner and is copied, so the text stays as unbalanced as it was.
    void body(int depth) {
        while (i < n) {
            char c = t[i];
            if (c == ')') {
                if (depth > 0)
                    return;
                out += c;
                i++;
            } else if (c == '\\') {
                escape();
            } else if (c == '[') {
                klass();
            } else if (c == '(') {
                group(depth);
            } else if (c == '{') {
                brace();
            } else if (c == '^' || c == '$') {
                // The test is on the position in the whole text and not in the branch: in "^a|^b"
                // the first '^' may be kept, but the second becomes "()*".
                bool edge = c == '^' ? i == 0 : i == n - 1;
                if (keep_edges && edge)
                    out += c;
                else
                    out += kNever;
                i++;
            } else if (extended && is_blank(c)) {
                i++;
            } else if (extended && c == '#') {
                while (i < n && t[i] != '\n')
                    i++;
                // This steps over the newline that ends the comment. If the comment ran to the end
                // of the text, i is now n + 1 and is clamped below.
                i++;
            } else {
                out += c;
                i++;
            }
        }
        if (i > n)
            i = n;
    }
};

} // namespace

int zelk_pm_pcre_to_rem(const char *text, uint32_t length, uint32_t flags, bool keep_edge_anchors,
                        bool utf8, zelk_pm_string *out) {
    try {
        out->clear();
        // Only a starting size. The result can be longer than the input, as a quoted byte grows
        // from one character to four.
        out->reserve(length + 8);
        Rewriter r{text, length, (flags & ZELK_PM_COMP_EXTENDED) != 0, keep_edge_anchors,
                   utf8, *out};
        r.body(0);
        return 0;
    } catch (const std::bad_alloc &) {
        // The rewriting may have stopped halfway, so the partial text is dropped and its memory
        // given back before failure is reported.
        out->clear();
        out->shrink_to_fit();
        return -1;
    }
}

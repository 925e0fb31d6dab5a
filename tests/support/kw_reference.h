// An exhaustive reference for rules of data/content keywords over one part: each keyword is a
// literal looked for in the window the keyword manager gives it (start at 0 or at the part's
// offset, plus the offset, at most depth bytes, exactly the pattern under caret); every
// occurrence of a floating keyword is tried in turn, earliest first, and the first path that
// passes every keyword is the match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KwRefKeyword {
    std::string pattern;
    bool nocase = false;
    bool negated = false;     // matches when the window holds no occurrence; keeps the offset
    bool relative = false;    // the window starts at the part's offset
    bool caret = false;       // only at the window's start
    bool keep_offset = false; // an occurrence suffices; the offset stays
    bool fast = false;        // content names it the rule's LSS (fast_pattern); no effect here
    uint32_t offset = 0;
    uint32_t depth = 0; // 0: to the end of the data
};

struct KwRefResult {
    bool matched = false;
    uint32_t offset = 0; // the last byte of the last match (0 when the offset is 0)
};

KwRefResult kw_reference_run(const std::vector<KwRefKeyword> &rule, const std::string &data);
// The rule as text (patterns of any bytes): keyword i is content when bit i of content_mask
// is set and content can say it, else data.
std::string kw_reference_text(const std::vector<KwRefKeyword> &rule, uint32_t content_mask);

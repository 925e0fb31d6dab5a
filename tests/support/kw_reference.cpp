// The exhaustive keyword reference: a depth-first search over every keyword's occurrences.
#include "support/kw_reference.h"

#include "keywords/zelk_kw_data.h"
#include "zelk_pmglob.h"

namespace {

// Decides by brute force whether a rule of literal keywords matches, and writes the same rule as
// text. solve settles keyword k and calls itself for k + 1 with the part offset that choice
// leaves; a false answer sends the caller on to its next occurrence. The final offset is written
// only when every keyword has passed, and kw_reference_run turns it from an end into the index of
// the last byte.
char fold(char c, bool nocase) {
    return nocase && c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool occurs_at(const std::string &data, uint64_t p, const KwRefKeyword &kw) {
    for (size_t j = 0; j < kw.pattern.size(); ++j)
        if (fold(data[p + j], kw.nocase) != fold(kw.pattern[j], kw.nocase))
            return false;
    return true;
}

bool solve(const std::vector<KwRefKeyword> &rule, size_t k, uint64_t part_offset,
           const std::string &data, uint64_t *final_offset) {
    if (k == rule.size()) {
        *final_offset = part_offset;
        return true;
    }
    const KwRefKeyword &kw = rule[k];
    const uint64_t m = kw.pattern.size();
    uint64_t start = kw.relative ? part_offset : 0;
    // Cannot wrap: part_offset is 0 or the end of an occurrence inside data.
    uint64_t size = data.size() - start;
    // An offset beyond the window fails the keyword even when it is negated.
    if (kw.offset > size)
        return false;
    start += kw.offset;
    size -= kw.offset;
    const uint64_t depth = kw.caret ? m : kw.depth;
    if (depth && depth < size)
        size = depth;
    std::vector<uint64_t> found;
    // Adding m to p, not subtracting it from size, keeps a pattern longer than the window from
    // wrapping; the loop then finds nothing.
    for (uint64_t p = start; p + m <= start + size; ++p)
        if (occurs_at(data, p, kw))
            found.push_back(p);
    if (kw.negated)
        return found.empty() && solve(rule, k + 1, part_offset, data, final_offset);
    if (kw.keep_offset)
        return !found.empty() && solve(rule, k + 1, part_offset, data, final_offset);
    // For "ab" then a relative caret "y" on "abxaby", the occurrence at 0 leaves offset 2 and
    // fails on "x"; the one at 3 leaves 5, passes, and ends at 6.
    for (uint64_t p : found)
        if (solve(rule, k + 1, p + m, data, final_offset))
            return true;
    return false;
}

} // namespace

KwRefResult kw_reference_run(const std::vector<KwRefKeyword> &rule, const std::string &data) {
    KwRefResult r;
    uint64_t end = 0;
    r.matched = solve(rule, 0, 0, data, &end);
    r.offset = r.matched && end > 0 ? uint32_t(end - 1) : 0;
    return r;
}

std::string kw_reference_text(const std::vector<KwRefKeyword> &rule, uint32_t content_mask) {
    std::string text;
    for (size_t i = 0; i < rule.size(); ++i) {
        const KwRefKeyword &kw = rule[i];
        // content has no keep_offset, and says relative only through distance and within.
        const bool content = ((content_mask >> i) & 1) && !kw.keep_offset;
        char *pattern = nullptr;
        uint32_t size = 0;
        if (zelk_kw_data_construct_data_pattern(
                reinterpret_cast<const uint8_t *>(kw.pattern.data()), uint32_t(kw.pattern.size()),
                &pattern, &size) != 0)
            return "";
        text += content ? "content:" : "data:";
        text += (kw.negated ? "!\"" : "\"") + std::string(pattern) + "\"";
        zelk_pmglob_memory_kfree_ex_(pattern, size, "kw_reference_text", __FILE__, __LINE__);
        if (kw.nocase)
            text += ",nocase";
        // The distance is written even when 0, as it alone marks the content as relative: offset 0
        // and depth 5 give ",distance 0,within 5".
        if (content && kw.relative) {
            text += ",distance " + std::to_string(kw.offset);
            if (kw.depth)
                text += ",within " + std::to_string(kw.depth);
        } else {
            if (kw.relative)
                text += ",relative";
            if (kw.offset)
                text += ",offset " + std::to_string(kw.offset);
            if (kw.depth)
                text += ",depth " + std::to_string(kw.depth);
        }
        if (kw.caret)
            text += ",caret";
        if (kw.keep_offset)
            text += ",keep_offset";
        if (kw.fast && content)
            text += ",fast_pattern";
        text += "; ";
    }
    return text;
}

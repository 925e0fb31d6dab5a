// What the keyword tests share: part dictionaries, a rule compiled by the keyword manager's
// compile slot alone, and one run of its program over given buffers.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_hash.h"
#include "keywords/zelk_kw_data.h"
#include "keywords/zelk_kw_mgr.h"
#include "support/pm_started.h"

// Part name -> index, the names static texts.
class PartDict {
  public:
    PartDict(std::initializer_list<std::pair<const char *, uint32_t>> parts)
        : h_(zelk_hash_create(16, zelk_hash_strvalue, zelk_hash_strcmp, 0)) {
        for (const auto &[name, index] : parts)
            EXPECT_NE(zelk_hash_insert(h_, reinterpret_cast<uintptr_t>(name), index), 0u);
    }
    ~PartDict() { zelk_hash_destroy(h_); }
    PartDict(const PartDict &) = delete;
    PartDict &operator=(const PartDict &) = delete;
    zelk_hash *get() const { return h_; }

  private:
    zelk_hash *h_;
};

// One rule through zelk_pm_compile_keywords (against set and global_params when given, with
// the pattern's extra word); mgr is NULL when it does not compile.
struct Rule {
    zelk_kw_mgr *mgr = nullptr;
    zelk_pm_error err{};
    bool has_lss = false;
    std::string lss;
    uint32_t lss_part = 0;

    explicit Rule(const std::string &text, uint32_t comp_flags = 0, zelk_hash *dict = nullptr,
                  bool user_lss = false, zelk_pm_set *set = nullptr, void *global_params = nullptr,
                  uint32_t patt_extra = 0) {
        zelk_pm_error_init(&err);
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(text.data(), static_cast<uint32_t>(text.size()), 1, 0);
        zelk_tier2_compile_params p{};
        p.pm_set = set;
        p.global_params = global_params;
        p.patt_extra = patt_extra;
        p.pattern = s;
        p.comp_flags = comp_flags;
        p.has_user_lss = user_lss ? 1 : 0;
        p.part_dict = dict;
        p.lss_len = user_lss ? 1 : 0;
        p.user_id = 1;
        p.err = &err;
        mgr = static_cast<zelk_kw_mgr *>(zelk_pm_compile_keywords(&p));
        zelk_pmglob_string_destroy(s);
        if (p.lss) {
            has_lss = true;
            lss.assign(p.lss, p.lss_len);
            lss_part = p.lss_part;
            zelk_pmglob_memory_kfree_ex_(p.lss, p.lss_len + 1, "test", __FILE__, __LINE__);
        }
    }
    ~Rule() { zelk_kw_mgr_destroy(mgr, nullptr); }
    Rule(const Rule &) = delete;
    Rule &operator=(const Rule &) = delete;

    uint32_t count() const { return mgr ? mgr->count : 0; }
    zelk_kw_abs *kw(uint32_t i) const { return mgr->keywords[i]; }
    const zelk_kw_data *data(uint32_t i) const {
        return reinterpret_cast<const zelk_kw_data *>(mgr->keywords[i]);
    }
    std::string pattern(uint32_t i) const {
        return std::string(reinterpret_cast<const char *>(data(i)->pattern), data(i)->pattern_len);
    }
    std::string message() const { return err.message ? err.message : ""; }
};

// One run of a program over buffers (buffer i is part i).
struct KwRun {
    int rc = 0;
    int matched = 0;
    uint32_t offset = 0;
    int match_start = -2;
};

inline zelk_pm_exec_opq empty_context() {
    zelk_pm_exec_opq ctx{};
    ctx.match_start = -2;
    ctx.cont = 1;
    return ctx;
}

inline KwRun run_rule(const zelk_kw_mgr *mgr, const std::vector<std::string> &buffers,
                      zelk_pm_exec_opq *ctx = nullptr) {
    std::vector<const uint8_t *> bufs;
    std::vector<uint32_t> lens;
    for (const std::string &b : buffers) {
        bufs.push_back(reinterpret_cast<const uint8_t *>(b.data()));
        lens.push_back(static_cast<uint32_t>(b.size()));
    }
    zelk_pm_exec_opq local = empty_context();
    zelk_pm_exec_opq *c = ctx ? ctx : &local;
    KwRun r;
    r.rc = zelk_kw_mgr_exec(mgr, bufs.data(), lens.data(), static_cast<uint32_t>(bufs.size()),
                            &r.matched, &r.offset, c);
    r.match_start = c->match_start;
    return r;
}

// The rule text a keyword's construct slot writes (size pass, then the text into exactly that
// room); "<refused>" when the size pass refuses.
inline std::string kw_written(const zelk_kw_abs *kw, const char *part_name = nullptr) {
    const zelk_kw_vtable *ops = zelk_kw_ops(kw);
    int32_t total = 0;
    if (ops->construct(kw, nullptr, nullptr, &total, nullptr, part_name) != 0)
        return "<refused>";
    std::vector<char> text(size_t(total) + 1, '\0');
    int32_t remaining = total + 1;
    EXPECT_EQ(ops->construct(kw, text.data(), &remaining, nullptr, nullptr, part_name), 0);
    EXPECT_EQ(remaining, 1);
    return text.data();
}

// A rule compiled with a user LSS (so that rules without a literal compile), against a part
// dictionary and a PM set when given.
struct UserRule : Rule {
    explicit UserRule(const std::string &text, zelk_hash *dict = nullptr,
                      zelk_pm_set *set = nullptr)
        : Rule(text, 0, dict, true, set) {}
};

// The write-back of keyword i of r: its text is want, and that text compiles (with dict and
// set) into one keyword that is written back as the same text. The rule it compiled into.
inline std::unique_ptr<UserRule>
expect_written_back(const Rule &r, uint32_t i, const std::string &want, zelk_hash *dict = nullptr,
                    zelk_pm_set *set = nullptr, const char *part = nullptr) {
    const std::string text2 = kw_written(r.kw(i), part);
    EXPECT_EQ(text2, want);
    auto again = std::make_unique<UserRule>(text2, dict, set);
    EXPECT_NE(again->mgr, nullptr) << text2 << ": " << again->message();
    if (again->mgr) {
        EXPECT_EQ(kw_written(again->kw(0), part), text2);
    }
    return again;
}

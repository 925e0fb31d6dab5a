// Pattern lists: the metadata prefix and every add function, then the compile's copy and
// bounded rewrite of each entry, as pre-processing does them.
// Input: records of u8 add function, u32 flags, u16 user id, a piece of text, a piece of LSS.
#include "fuzz/fuzz_engines.h"

#include "platform/plat_list.h"
#include "pm/zelk_pm_one_pattern.h"

ZELK_FUZZ_SEEDS(out) {
    // Each op picks the switch case of the same number in the target. These seeds cover 0 to 5, so
    // cases 6 to 8 are reached only by inputs whose op byte differs.
    struct Add {
        uint8_t op;
        const char *text, *lss;
    } adds[] = {{0, "{caseless}:abc", ""},
                {1, "{literal;bound}:a.b", ""},
                {1, "{LSS(xyz)}:.*xyz+", ""},
                {2, "{case;shortlss}:ab+c", "ab"},
                {3, "word", ""},
                {4, "{caseless}:example.com", ""},
                {5, "data:x;", "abc"},
                {1, "{bound}:^(a|b)c$", ""},
                {1, "{caseless;LSS(ab|cd)}:x", ""},
                {0, "{:abc", ""}};
    int n = 0;
    for (const Add &a : adds) {
        FuzzSeed seed;
        // The order and widths must match the target's reads (u8, u32, u16, two pieces), or the
        // later fields decode from the wrong bytes.
        seed.u8(a.op).u32(a.op == 1 ? ZELK_PM_PATT_USE_REM : 0).u16(7).piece(a.text).piece(a.lss);
        out.add("add" + std::to_string(n++), seed);
    }
    // All ten records in one input, within the target's limit of 16. They share user id 1, so one
    // list receives the same id repeatedly.
    FuzzSeed all;
    for (const Add &a : adds)
        all.u8(a.op).u32(0).u16(1).piece(a.text).piece(a.lss);
    out.add("all", all);
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    zelk_pm_patterns *list = zelk_pm_patterns_create();
    if (!list)
        return 0;
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        const uint8_t op = in.u8();
        const uint32_t flags = in.u32() & kFuzzPattFlags;
        const uint16_t id = in.u16();
        // Both pieces are read whatever the op, even where the LSS goes unused, so a record has
        // the same layout in every case and a changed op byte doesn't shift the records after it.
        const std::string text = in.piece();
        const std::string lss = in.piece();
        const uint32_t len = static_cast<uint32_t>(text.size());
        const uint32_t lss_len = static_cast<uint32_t>(lss.size());
        // The remainder maps every byte to a case: 0 to 6 add to the list, 7 and 8 only read
        // metadata. For example, op 16 gives 7 and op 17 gives 8.
        switch (op % 9) {
        case 0:
            zelk_pm_patterns_add_simple_pattern(list, text.data(), len, id, flags);
            break;
        case 1:
            zelk_pm_patterns_add_pattern(list, text.data(), len, id, flags);
            break;
        case 2:
            zelk_pm_patterns_add_pattern_with_LSS(list, lss.data(), lss_len, text.data(), len, id,
                                                  flags);
            break;
        case 3:
            zelk_pm_patterns_add_word(list, text.data(), len, id, flags);
            break;
        case 4:
            zelk_pm_patterns_add_domain_pattern(list, text.data(), len, id, flags);
            break;
        case 5:
            // The rule is NUL-terminated: its length ends at the first NUL.
            zelk_pm_patterns_add_pattern_kw(list, lss.empty() ? nullptr : lss.data(), lss_len,
                                            text.c_str(), id, flags);
            break;
        case 6:
            // The cast keeps only the low 16 bits of the flags.
            zelk_pm_patterns_add_pattern_kw_nohistory(list, lss.data(), lss_len, text.c_str(), id,
                                                      static_cast<uint16_t>(flags), 0);
            break;
        case 7: {
            int has = 0;
            zelk_pm_pattern_has_metadata(text.data(), len, &has);
            break;
        }
        default: {
            // The parser gets the addresses of locals, so whatever it changes there leaves the
            // record's own values alone. The lowest bit of the id doubles as its last argument.
            const char *l = nullptr, *t = text.data();
            uint32_t ll = 0, tl = len, f = flags;
            zelk_pm_patterns_parse_metadata(&l, &ll, &t, &tl, &f, id & 1);
            break;
        }
        }
    }
    void *e = nullptr;
    // Results of the adds are ignored, so this walks whatever entries the list ended up with.
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e)) {
        auto *entry = static_cast<zelk_pm_one_pattern *>(e);
        zelk_pm_one_pattern_get_lss_str(entry);
        zelk_pm_one_pattern_get_re_str(entry);
        zelk_pm_one_pattern *copy = nullptr;
        if (zelk_pm_copy_users_curr_patt(entry, &copy) == 0 && copy) {
            // The rewrite is applied to the copy, never to the list's entry, and depends on the
            // copy's flags rather than those read from the input.
            if (copy->flags & ZELK_PM_PATT_BOUND)
                zelk_pm_create_bounded_patt(copy);
            // The copy belongs to this loop and is released on each pass; the entry stays with the
            // list until the walk is over.
            zelk_pm_patterns_one_pattern_destroy(copy);
        }
    }
    zelk_pm_patterns_destroy(list);
    return 0;
}

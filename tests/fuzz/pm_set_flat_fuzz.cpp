// PM sets from outside: the flat form, the caller-memory descriptors made from it, and PM
// data added back to a set derived from nothing. Input: u8 mode, the form to the end.
#include "fuzz/fuzz_ruledb.h"
#include "fuzz/fuzz_target.h"
#include "support/pm_set_descriptors.h"

namespace {

std::vector<uint8_t> flat_of(zelk_pm_set *set) {
    uint32_t len = 0;
    if (zelk_pm_set_get_flat_serialized_len(set, &len) != 0)
        return {};
    std::vector<uint8_t> b(len);
    return zelk_pm_set_flat_serialize_to_user(set, b.data(), len) == 0 ? b : std::vector<uint8_t>{};
}

// What a matcher of the set reads from it.
void read_all(zelk_pm_set *set) {
    const char **keys = nullptr;
    uint32_t n = 0;
    if (zelk_pm_set_get_state_keys_map(set, &keys, &n) == 0)
        zelk_pm_set_state_keys_map_destructor(keys, n);
    zelk_inspect_func_map_entry *funcs = nullptr;
    if (zelk_pm_set_get_inspect_func_map(set, &funcs, &n) == 0)
        zelk_pm_set_inspect_func_map_destructor(funcs, n);
    uint16_t *unused = nullptr;
    if (zelk_pm_set_get_unused_persistance_states(set, &unused, &n) == 0)
        zelk_pm_set_unused_states_destructor(unused, n);
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    const FuzzSetForms &f = fuzz_sample_set_forms();
    out.add("flat", FuzzSeed().u8(0).bytes(f.set));
    out.add("user", FuzzSeed().u8(1).bytes(f.set));
    out.add("pm_data", FuzzSeed().u8(2).bytes(f.set_pm_data));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t mode = in.u8() % 3;
    const std::string rest = in.rest();
    const std::vector<uint8_t> form(rest.begin(), rest.end());
    zelk_pm_set *set = nullptr;
    if (mode == 0) {
        zelk_pm_set_flat_deserialize(form.data(), static_cast<uint32_t>(form.size()), &set);
    } else if (mode == 1) {
        UserDescriptors desc = UserDescriptors::from_pm_set(form);
        if (desc.ok())
            zelk_pm_set_copy_from_user(desc.pm_set(), &set);
    } else if (zelk_pm_set_new(&set, nullptr) == 0) {
        zelk_pm_set_add_pm_data(set, form.data(), static_cast<uint32_t>(form.size()));
        zelk_pm_set_compile(set);
    }
    if (!set)
        return 0;
    read_all(set);
    const std::vector<uint8_t> again = flat_of(set);
    zelk_pm_set_destroy(set);
    zelk_pm_set *back = nullptr;
    // A database read from caller memory has no name-to-id hashes, so two ids of one name
    // pass there (as they should) and are refused by the flat reader: the round trip holds
    // for the other two ways in.
    if (mode != 1 && !again.empty() &&
        zelk_pm_set_flat_deserialize(again.data(), static_cast<uint32_t>(again.size()), &back) !=
            0) {
        std::fprintf(stderr, "fuzz: a PM set's own flat form does not load\n");
        std::abort();
    }
    zelk_pm_set_destroy(back);
    return 0;
}

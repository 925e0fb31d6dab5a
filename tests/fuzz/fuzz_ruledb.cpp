// The sample PM set of the ruledb fuzz targets, and listed sets.
#include "fuzz/fuzz_ruledb.h"

#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "support/pm_set_descriptors.h"
#include "ruledb/zelk_kw_inspect_data.h"
#include "ruledb/zelk_kw_states_data.h"

namespace {

// Builds one sample PM set and keeps its serialised forms for the seeds, and makes fresh listed
// sets for targets that need one. The same names go into a base set and into a set derived from
// it, which gets a few more; form() then turns each pair of length and write calls into a byte
// vector. The PM data forms are taken before the derived set is compiled, the flat forms after.
// The sample path starts the library itself, while fuzz_listed_set leaves that to its caller.
void name(zelk_pm_set *set, bool more) {
    zelk_kw_states_data *states = nullptr;
    zelk_kw_inspect_data *inspect = nullptr;
    zelk_pm_set_get_states_data(set, &states);
    zelk_pm_set_get_inspect_data(set, &inspect);
    uint16_t id = 0;
    for (const char *s : {"a", "b", "c"})
        zelk_kw_states_data_add_state(states, s, &id);
    // The number is a state's id, so this relies on a, b and c having been added first, in that
    // order: 1 and 2 put a and b in g1, 3 puts c in g2.
    zelk_kw_states_data_add_group(states, "g1", 1, &id);
    zelk_kw_states_data_add_group(states, "g1", 2, &id);
    zelk_kw_states_data_add_group(states, "g2", 3, &id);
    zelk_kw_states_data_add_key(states, "k", &id);
    zelk_kw_states_data_add_key(states, "l", &id);
    uint32_t f = 0;
    zelk_kw_inspect_data_add_func(inspect, "f", 2, &f, 0);
    zelk_kw_inspect_data_add_func(inspect, "f", 2, &f, 1);
    zelk_kw_inspect_data_add_func(inspect, "h", 1, &f, 0);
    if (more) {
        zelk_kw_states_data_add_state(states, "d", &id);
        zelk_kw_states_data_add_key(states, "m", &id);
        zelk_kw_inspect_data_add_func(inspect, "i", 3, &f, 1);
    }
}

// Asks for the length, then has a buffer of exactly that size filled. Both callables must return 0
// for success. A failed call or a zero length gives an empty vector rather than an abort, so a
// seed made from it holds only what its target writes in front, such as a mode byte.
template <class Len, class Write>
std::vector<uint8_t> form(Len len_of, Write write) {
    uint32_t len = 0;
    if (len_of(&len) != 0 || len == 0)
        return {};
    std::vector<uint8_t> b(len);
    return write(b.data(), len) == 0 ? b : std::vector<uint8_t>{};
}

FuzzSetForms make() {
    fuzz_start();
    FuzzSetForms f;
    zelk_pm_set *prev = nullptr, *set = nullptr;
    zelk_pm_set_new(&prev, nullptr);
    name(prev, false);
    zelk_pm_set_compile(prev);
    zelk_pm_set_new(&set, prev); // takes over the reference to prev
    zelk_pm_set_reset_pm_data(set);
    // Repeats the names of the base set before adding d, m and i.
    name(set, true);
    zelk_kw_states_data *states = nullptr;
    zelk_kw_inspect_data *inspect = nullptr;
    zelk_pm_set_get_states_data(set, &states);
    zelk_pm_set_get_inspect_data(set, &inspect);
    uint32_t written = 0;
    f.set_pm_data =
        form([&](uint32_t *l) { return zelk_pm_set_get_pm_data_serialized_len(set, l); },
             [&](uint8_t *b, uint32_t l) { return zelk_pm_set_get_pm_data_serialize(set, b, l); });
    // form() takes 0 as success but the database calls report 1, hence the - 1 here and in the
    // other database forms: 1 becomes 0, and any other result stays nonzero and gives an empty
    // form.
    f.states_pm_data = form(
        [&](uint32_t *l) { return zelk_kw_states_data_get_pm_data_serialized_len(states, l) - 1; },
        [&](uint8_t *b, uint32_t l) {
            return zelk_kw_states_data_pm_data_serialize(states, b, l, &written) - 1;
        });
    f.inspect_pm_data = form(
        [&](uint32_t *l) {
            return zelk_kw_inspect_data_get_pm_data_serialized_len(inspect, l) - 1;
        },
        [&](uint8_t *b, uint32_t l) {
            return zelk_kw_inspect_data_pm_data_serialize(inspect, b, l, &written) - 1;
        });
    zelk_pm_set_compile(set);
    f.set =
        form([&](uint32_t *l) { return zelk_pm_set_get_flat_serialized_len(set, l); },
             [&](uint8_t *b, uint32_t l) { return zelk_pm_set_flat_serialize_to_user(set, b, l); });
    f.states = form(
        [&](uint32_t *l) { return zelk_kw_states_data_get_flat_serialized_len(states, l) - 1; },
        [&](uint8_t *b, uint32_t l) {
            return zelk_kw_states_data_flat_serialize_to_user(states, b, l, &written) - 1;
        });
    f.inspect = form(
        [&](uint32_t *l) { return zelk_kw_inspect_data_get_flat_serialized_len(inspect, l) - 1; },
        [&](uint8_t *b, uint32_t l) {
            return zelk_kw_inspect_data_flat_serialize_to_user(inspect, b, l, &written) - 1;
        });
    // The set has to live until here because states and inspect were fetched from it; the forms
    // are copies and outlive it.
    zelk_pm_set_destroy(set);
    return f;
}

} // namespace

const FuzzSetForms &fuzz_sample_set_forms() {
    static const FuzzSetForms forms = make();
    return forms;
}

// Flattens an empty compiled set and copies it back in through caller-memory descriptors; the copy
// is what the caller gets, and the first set is only a source of bytes.
zelk_pm_set *fuzz_listed_set(const zelk_pmglob_uuid *uuid) {
    zelk_pm_set *fresh = nullptr;
    if (zelk_pm_set_new(&fresh, nullptr) != 0 || zelk_pm_set_compile(fresh) != 0)
        std::abort();
    uint32_t len = 0;
    if (zelk_pm_set_get_flat_serialized_len(fresh, &len) != 0)
        std::abort();
    std::vector<uint8_t> flat(len);
    if (zelk_pm_set_flat_serialize_to_user(fresh, flat.data(), len) != 0)
        std::abort();
    zelk_pm_set_destroy(fresh);
    // Has to happen before the descriptors are made from flat. Without a uuid the bytes keep the
    // one the fresh set was given.
    if (uuid) // the flat form opens with the set's uuid
        std::memcpy(flat.data(), uuid, sizeof *uuid);
    UserDescriptors user = UserDescriptors::from_pm_set(flat);
    zelk_pm_set *listed = nullptr;
    if (!user.ok() || zelk_pm_set_copy_from_user(user.pm_set(), &listed) != 0)
        std::abort();
    return listed;
}

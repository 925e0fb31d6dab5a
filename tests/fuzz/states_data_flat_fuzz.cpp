// The states database from outside: its flat form, the caller-memory descriptors made from
// it, and PM data named again in a new database. Input: u8 mode, the form to the end.
#include "fuzz/fuzz_ruledb.h"
#include "fuzz/fuzz_target.h"
#include "ruledb/zelk_kw_states_data.h"
#include "support/pm_set_descriptors.h"

ZELK_FUZZ_SEEDS(out) {
    const FuzzSetForms &f = fuzz_sample_set_forms();
    out.add("flat", FuzzSeed().u8(0).bytes(f.states));
    out.add("user", FuzzSeed().u8(1).bytes(f.states));
    out.add("pm_data", FuzzSeed().u8(2).bytes(f.states_pm_data));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t mode = in.u8() % 3;
    const std::string rest = in.rest();
    const std::vector<uint8_t> form(rest.begin(), rest.end());
    const uint32_t len = static_cast<uint32_t>(form.size());
    zelk_kw_states_data *db = nullptr;
    uint32_t consumed = 0;
    if (mode == 0) {
        zelk_kw_states_data_flat_deserialize(form.data(), len, &db, &consumed);
    } else if (mode == 1) {
        UserDescriptors desc = UserDescriptors::from_states(form);
        if (desc.ok())
            zelk_kw_states_data_deserialize_from_user(desc.states(), &db);
    } else if (zelk_kw_states_data_new(&db, nullptr, 1, 1) == ZELK_RDB_OK) {
        zelk_kw_states_data_add_serialized_pm_data(db, form.data(), len, &consumed);
        zelk_kw_states_data_serialize(db);
    }
    if (!db)
        return 0;
    // What keywords and printers read.
    const zelk_state_group_s *group = nullptr;
    for (uint32_t id = 0; id <= 40; ++id) {
        zelk_kw_states_data_get_state_name(db, static_cast<uint16_t>(id));
        zelk_kw_states_data_get_key_name(db, static_cast<uint16_t>(id));
        zelk_kw_states_data_get_group_name(db, static_cast<uint16_t>(id));
        zelk_kw_states_data_get_group(db, static_cast<uint16_t>(id), &group);
    }
    const char **keys = nullptr;
    uint32_t n = 0;
    if (zelk_kw_states_data_get_keys_map(db, &keys, &n) == 0 && keys)
        zelk_pm_set_state_keys_map_destructor(keys, n);
    uint32_t flat_len = 0;
    std::vector<uint8_t> again;
    if (zelk_kw_states_data_get_flat_serialized_len(db, &flat_len) == ZELK_RDB_OK) {
        again.resize(flat_len);
        uint32_t written = 0;
        if (zelk_kw_states_data_flat_serialize_to_user(db, again.data(), flat_len, &written) !=
            ZELK_RDB_OK)
            again.clear();
    }
    zelk_kw_states_data_destroy(db);
    zelk_kw_states_data *back = nullptr;
    // A database read from caller memory has no name-to-id hashes, so two ids of one name
    // pass there (as they should) and are refused by the flat reader: the round trip holds
    // for the other two ways in.
    if (mode != 1 && !again.empty() &&
        zelk_kw_states_data_flat_deserialize(again.data(), static_cast<uint32_t>(again.size()),
                                             &back, &consumed) != ZELK_RDB_OK) {
        std::fprintf(stderr, "fuzz: a states database's own flat form does not load\n");
        std::abort();
    }
    zelk_kw_states_data_destroy(back);
    return 0;
}

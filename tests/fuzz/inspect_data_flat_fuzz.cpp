// The inspection-function database from outside: its flat form, the caller-memory
// descriptors made from it, and PM data named again in a new database. Input: u8 mode, the
// form to the end.
#include "fuzz/fuzz_ruledb.h"
#include "fuzz/fuzz_target.h"
#include "ruledb/zelk_kw_inspect_data.h"
#include "support/pm_set_descriptors.h"

ZELK_FUZZ_SEEDS(out) {
    const FuzzSetForms &f = fuzz_sample_set_forms();
    out.add("flat", FuzzSeed().u8(0).bytes(f.inspect));
    out.add("user", FuzzSeed().u8(1).bytes(f.inspect));
    out.add("pm_data", FuzzSeed().u8(2).bytes(f.inspect_pm_data));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t mode = in.u8() % 3;
    const std::string rest = in.rest();
    const std::vector<uint8_t> form(rest.begin(), rest.end());
    const uint32_t len = static_cast<uint32_t>(form.size());
    zelk_kw_inspect_data *db = nullptr;
    uint32_t consumed = 0;
    if (mode == 0) {
        zelk_kw_inspect_data_flat_deserialize(form.data(), len, &db, &consumed);
    } else if (mode == 1) {
        UserDescriptors desc = UserDescriptors::from_inspect(form);
        if (desc.ok())
            zelk_kw_inspect_data_deserialize_from_user(desc.inspect(), &db);
    } else if (zelk_kw_inspect_data_new(&db, nullptr) == ZELK_RDB_OK) {
        zelk_kw_inspect_data_add_serialized_pm_data(db, form.data(), len, &consumed);
        zelk_kw_inspect_data_serialize(db);
    }
    if (!db)
        return 0;
    zelk_inspect_func_map_entry *map = nullptr;
    uint32_t n = 0;
    if (zelk_kw_inspect_data_get_func_map(db, &map, &n) == 0 && map)
        zelk_pm_set_inspect_func_map_destructor(map, n);
    uint32_t flat_len = 0;
    std::vector<uint8_t> again;
    if (zelk_kw_inspect_data_get_flat_serialized_len(db, &flat_len) == ZELK_RDB_OK) {
        again.resize(flat_len);
        uint32_t written = 0;
        if (zelk_kw_inspect_data_flat_serialize_to_user(db, again.data(), flat_len, &written) !=
            ZELK_RDB_OK)
            again.clear();
    }
    zelk_kw_inspect_data_destroy(db);
    zelk_kw_inspect_data *back = nullptr;
    // A database read from caller memory has no name-to-id hashes, so two ids of one name
    // pass there (as they should) and are refused by the flat reader: the round trip holds
    // for the other two ways in.
    if (mode != 1 && !again.empty() &&
        zelk_kw_inspect_data_flat_deserialize(again.data(), static_cast<uint32_t>(again.size()),
                                              &back, &consumed) != ZELK_RDB_OK) {
        std::fprintf(stderr, "fuzz: an inspection database's own flat form does not load\n");
        std::abort();
    }
    zelk_kw_inspect_data_destroy(back);
    return 0;
}

// Caller descriptors made from flat forms, as a host lays them out: the flat form of a PM set
// (or of one database) turned into zelk_user_pm_set, zelk_user_states_data and
// zelk_user_inspect_data records with one zelk_umem_block per database block, all pointing
// into a copy of the form that the record keeps alive.
#pragma once

#include <cstdint>
#include <vector>

#include "zelk_pm_set.h"

class UserDescriptors {
  public:
    // A PM set's flat form: uuid, states form, inspection form. ok() is false when the form
    // does not parse.
    static UserDescriptors from_pm_set(const std::vector<uint8_t> &flat);
    // One database's flat form.
    static UserDescriptors from_states(const std::vector<uint8_t> &flat);
    static UserDescriptors from_inspect(const std::vector<uint8_t> &flat);

    bool ok() const { return ok_; }
    const zelk_user_pm_set *pm_set() const { return &pm_set_; }
    const zelk_user_states_data *states() const { return &states_; }
    const zelk_user_inspect_data *inspect() const { return &inspect_; }
    // The caller blocks (states, groups, keys, group states, functions), to edit in tests.
    zelk_umem_block *block(int i) { return &blocks_[i]; }
    zelk_umem_block_set *block_set(int i) { return &sets_[i]; }

    // The records point at each other: a move points them again.
    UserDescriptors(UserDescriptors &&other) noexcept;
    UserDescriptors(const UserDescriptors &) = delete;
    UserDescriptors &operator=(const UserDescriptors &) = delete;

  private:
    UserDescriptors() = default;
    bool parse_states(size_t at, size_t *len);
    bool parse_inspect(size_t at, size_t *len);
    void point();

    std::vector<uint8_t> bytes_;
    size_t offsets_[5] = {};
    uint32_t lengths_[5] = {};
    zelk_umem_block blocks_[5] = {};
    zelk_umem_block_set sets_[5] = {};
    zelk_user_states_data states_{};
    zelk_user_inspect_data inspect_{};
    zelk_user_pm_set pm_set_{};
    bool ok_ = false;
};

// Caller descriptors made from flat forms.
#include "support/pm_set_descriptors.h"

#include <cstring>
#include <utility>

namespace {

// Builds caller descriptors over a private copy of a flat form. The parse functions check the form
// and note each block's offset and length, and point then turns these into the integer addresses
// that the records hold. Keeping offsets lets point run again after a move. It also runs after a
// failed parse, so ok() must be checked before the records are used.
bool get32(const std::vector<uint8_t> &b, size_t at, uint32_t *v) {
    if (at + 4 > b.size())
        return false;
    std::memcpy(v, b.data() + at, 4);
    return true;
}

// Copies bytes because at need not be aligned; the value is read in the machine's byte order.
bool get16(const std::vector<uint8_t> &b, size_t at, uint16_t *v) {
    if (at + 2 > b.size())
        return false;
    std::memcpy(v, b.data() + at, 2);
    return true;
}

} // namespace

bool UserDescriptors::parse_states(size_t at, size_t *len) {
    uint32_t total = 0;
    if (!get32(bytes_, at, &total) || !get32(bytes_, at + 4, &states_.version) ||
        !get16(bytes_, at + 8, &states_.last_state) ||
        !get16(bytes_, at + 10, &states_.last_group) || !get16(bytes_, at + 12, &states_.last_key))
        return false;
    // Blocks in form order: states, groups, keys, group states.
    size_t p = at + 14;
    // Each block is a length word and its bytes: with p at 14 and a length of 10, the data starts
    // at 18 and the next block at 28.
    for (int i = 0; i < 4; ++i) {
        if (!get32(bytes_, p, &lengths_[i]) || p + 4 + lengths_[i] > bytes_.size())
            return false;
        offsets_[i] = p + 4;
        p += 4 + lengths_[i];
    }
    *len = total;
    return true;
}

// Fills slot 4, after the four slots of parse_states.
bool UserDescriptors::parse_inspect(size_t at, size_t *len) {
    uint32_t total = 0;
    if (!get32(bytes_, at, &total) || !get32(bytes_, at + 4, &inspect_.last_func_id) ||
        !get32(bytes_, at + 8, &lengths_[4]) || at + 12 + lengths_[4] > bytes_.size())
        return false;
    offsets_[4] = at + 12;
    *len = total;
    return true;
}

// Links each block to its own one-entry set, and the sets to the records.
void UserDescriptors::point() {
    for (int i = 0; i < 5; ++i) {
        blocks_[i] = {uintptr_t(bytes_.data() + offsets_[i]), lengths_[i], lengths_[i]};
        sets_[i] = {uintptr_t(&blocks_[i]), 1, 0};
    }
    states_.states_block = uintptr_t(&sets_[0]);
    states_.groups_block = uintptr_t(&sets_[1]);
    states_.keys_block = uintptr_t(&sets_[2]);
    states_.group_states_block = uintptr_t(&sets_[3]);
    inspect_.func_block = uintptr_t(&sets_[4]);
    pm_set_.states_data = uintptr_t(&states_);
    pm_set_.inspect_data = uintptr_t(&inspect_);
}

// blocks_ and sets_ are not copied, since point rebuilds them; the copied records would otherwise
// still refer to other.
UserDescriptors::UserDescriptors(UserDescriptors &&other) noexcept
    : bytes_(std::move(other.bytes_)), states_(other.states_), inspect_(other.inspect_),
      pm_set_(other.pm_set_), ok_(other.ok_) {
    std::memcpy(offsets_, other.offsets_, sizeof(offsets_));
    std::memcpy(lengths_, other.lengths_, sizeof(lengths_));
    point();
}

UserDescriptors UserDescriptors::from_pm_set(const std::vector<uint8_t> &flat) {
    UserDescriptors d;
    d.bytes_ = flat;
    size_t states_len = 0, inspect_len = 0;
    if (flat.size() < 16)
        return d;
    std::memcpy(&d.pm_set_.uuid, flat.data(), 16);
    // The inspection form starts where the states form's stated total ends, so the states must
    // parse first: a total of 60 puts it at 76.
    d.ok_ = d.parse_states(16, &states_len) && d.parse_inspect(16 + states_len, &inspect_len);
    d.point();
    return d;
}

UserDescriptors UserDescriptors::from_states(const std::vector<uint8_t> &flat) {
    UserDescriptors d;
    d.bytes_ = flat;
    size_t len = 0;
    d.ok_ = d.parse_states(0, &len);
    d.point();
    return d;
}

UserDescriptors UserDescriptors::from_inspect(const std::vector<uint8_t> &flat) {
    UserDescriptors d;
    d.bytes_ = flat;
    size_t len = 0;
    d.ok_ = d.parse_inspect(0, &len);
    d.point();
    return d;
}

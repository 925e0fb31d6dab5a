// The test host: a callback table implementing all fifteen slots. Every call is recorded
// (slot, handle, a copy of the request and its data, target, context, instance); answers
// are programmed per slot.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zelk_apps.h"

struct HostCall {
    int slot = -1;
    void *handle = nullptr;
    zelk_ioctl_request *req_ptr = nullptr; // the pointer the library passed
    zelk_ioctl_request req{};              // a copy of the request
    std::vector<uint8_t> data;             // a copy of req.data[0..data_len)
    // target also carries slot 7's count argument.
    int target = 0, context = 0, instance = 0;
};

class TestHost {
  public:
    TestHost();  // becomes the current host; clears the record
    ~TestHost(); // stops being current
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    // The table to hand to zelk_apps_init / zelk_apps_init_multik.
    const zelk_apps_callbacks *table() const { return &table_; }

    std::vector<HostCall> calls;

    // Programmed answers. ioctl handles the ioctl-shaped slots (0, 3, 9, 10, 11, 12) and may
    // fill req->data; by default they return 0.
    std::function<int(const HostCall &, zelk_ioctl_request *)> ioctl;
    void *handle = reinterpret_cast<void *>(0x1234);           // slots 1 and 2
    int vs_usermode = 0, current_ctx = 0;                      // slots 5 and 6
    std::vector<int> vs_info;                                  // slot 7: the ints written
    int vs_info_result = 0;
    int usermode_instances = 1, usermode_instances_result = 0; // slot 8
    int range_first = 0, range_last = 0;                       // slots 4 and 13
    int tsid_first = 0, tsid_last = 0;                         // slot 14

    static TestHost *current();

  private:
    zelk_apps_callbacks table_{};
};

// Shared fixture of the keyed hash table tests: a fresh registry per test, callbacks that
// record what the library tells them, and short forms of the entry operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_htab_internal.h"
#include "platform/plat_os.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"

namespace htab_test {

using Words = std::vector<uint32_t>;

struct Freed {
    Words keys, vals;
    int cause;
    std::string caller;
};

// Handed to a table as its opaque word.
struct Recorder {
    std::vector<Freed> freed;
    std::function<void(const Freed &)> on_free;
    // Expire callback: the result, and what it does to the timeout word.
    std::function<int(uint32_t *tmo)> on_expire;
    int expire_calls = 0;
    uintptr_t word() { return reinterpret_cast<uintptr_t>(this); }
};

inline void record_free(const uint32_t *k, int nk, uint32_t *v, int nv, int cause,
                        const char *caller, uintptr_t opaque) {
    auto *r = reinterpret_cast<Recorder *>(opaque);
    Freed f{Words(k, k + nk), Words(v, v + nv), cause, caller ? caller : "(null)"};
    r->freed.push_back(f);
    if (r->on_free)
        r->on_free(r->freed.back());
}

inline int record_expire(const uint32_t *, int, uint32_t *, int, uint32_t *tmo, uintptr_t opaque) {
    auto *r = reinterpret_cast<Recorder *>(opaque);
    r->expire_calls++;
    return r->on_expire ? r->on_expire(tmo) : 0;
}

// A traversal callback that runs a closure; the user word points at it.
using Visit = std::function<int(const Words &keys, const Words &vals, uint32_t tmo, uint32_t ttl)>;
inline int visit_cb(const uint32_t *k, int nk, uint32_t *v, int nv, uint32_t tmo, uint32_t ttl,
                    uintptr_t user) {
    return (*reinterpret_cast<Visit *>(user))(Words(k, k + nk), Words(v, v + nv), tmo, ttl);
}
inline uintptr_t visit_word(Visit &v) {
    return reinterpret_cast<uintptr_t>(&v);
}

// The set's result code (1, 0, -1 .. -4); the return value must agree with it.
inline int hset(int id, const Words &k, const Words &v, uint32_t tmo = 0) {
    int r = 99;
    int rc = zelk_htab_set(id, k.data(), (int)k.size(), v.data(), (int)v.size(), tmo, &r);
    EXPECT_EQ(rc == 0, r >= 0) << "set returned " << rc << " with result " << r;
    return r;
}

inline std::optional<Words> hget(int id, const Words &k, int flags = 0) {
    uint32_t buf[64];
    int n = 64, reason = 99;
    if (zelk_htab_get_ex(id, k.data(), (int)k.size(), buf, &n, flags, &reason) != 0)
        return std::nullopt;
    return Words(buf, buf + n);
}

inline bool hin(int id, const Words &k) {
    int found = -1;
    EXPECT_EQ(zelk_htab_in(id, k.data(), (int)k.size(), &found, 0), 0);
    return found == 1;
}

// {timeout, time to live}, or {-1, -1} when absent.
inline std::pair<int64_t, int64_t> hwto(int id, const Words &k) {
    uint32_t tmo = 0, ttl = 0;
    if (zelk_htab_get_wto_ttl(id, k.data(), (int)k.size(), &tmo, &ttl) != 0)
        return {-1, -1};
    return {tmo, ttl};
}

inline int hlink(int id, const Words &link, const Words &target, uint32_t val) {
    int reason = 99;
    int rc = zelk_htab_slink(id, link.data(), (int)link.size(), target.data(), (int)target.size(),
                             val, &reason);
    EXPECT_EQ(rc == 0, reason == 0);
    return reason;
}

inline int hdel(int id, const Words &k, const char *caller = "test") {
    return zelk_htab_del(id, k.data(), (int)k.size(), caller);
}

inline zelk_htab *table_of(int id) {
    return zelk_htab_db.slots[id].table.load();
}

class HtabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat_td_reset();
        ASSERT_EQ(zelk_htab_ini(), 0);
    }
    void TearDown() override {
        zelk_htab_test_set_use_hook(nullptr, nullptr);
        rec.on_free = nullptr; // they may refer to the test's own locals
        rec.on_expire = nullptr;
        int id = -1;
        for (int first = 0; zelk_htab_find_next_htab(first, &id, nullptr, 0) == 0; first = id + 1)
            zelk_htab_destroy(id);
        zelk_htab_fini();
        plat_td_reset();
    }

    // A table whose callbacks report to rec; -1 when the create failed.
    int make(const char *name, uint32_t size, uint32_t flags = 0, uint32_t exp_size = 0,
             vqlock *lock = nullptr) {
        int id = -1;
        if (zelk_htab_create_ex(name, size, flags, record_free, nullptr, record_expire, nullptr,
                                lock, &id, rec.word(), 0, exp_size) != 0)
            return -1;
        return id;
    }

    Recorder rec;
};

} // namespace htab_test

// Internal allocation helpers: call-site macros over the tagged wrappers, sized RAII guards,
// the owner and scope guard of the failure paths, and the test tally of bytes outstanding
// through the zt wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "zelk_pmglob.h"
#include "zt_kmem.h"

// The tag of a call site is, as a rule, the allocating function's name. A call site's
// identity for fail injection is the (tag pointer, file pointer, line) triple.
#define ZT_KMALLOC(size, tag) zt_kmalloc_ex_((size), (tag), 0, __FILE__, __LINE__)
#define ZT_KREALLOC(p, old_size, new_size, tag)                                                    \
    zt_krealloc_ex_((p), (old_size), (new_size), (tag), 0, __FILE__, __LINE__)
#define ZT_KFREE(p, size, tag) zt_kfree_((p), (size), (tag), __FILE__, __LINE__)

#define PM_KMALLOC(size, tag) zelk_pmglob_memory_kmalloc_ex_((size), (tag), 0, __FILE__, __LINE__)
#define PM_KREALLOC(p, old_size, new_size, tag)                                                    \
    zelk_pmglob_memory_krealloc_ex_((p), (old_size), (new_size), (tag), 0, __FILE__, __LINE__)
#define PM_KFREE(p, size, tag) zelk_pmglob_memory_kfree_ex_((p), (size), (tag), __FILE__, __LINE__)

namespace zk {

// Frees a block of a known size through the matcher allocator on scope exit.
struct pm_sized_free {
    size_t size = 0;
    const char *tag = "zk::pm_sized_free";
    void operator()(void *p) const {
        if (p)
            zelk_pmglob_memory_kfree_ex_(p, size, tag, __FILE__, __LINE__);
    }
};
template <class T>
using pm_unique = std::unique_ptr<T, pm_sized_free>;

// Same for the zt wrappers.
struct zt_sized_free {
    size_t size = 0;
    const char *tag = "zk::zt_sized_free";
    void operator()(void *p) const {
        if (p)
            zt_kfree_(p, size, tag, __FILE__, __LINE__);
    }
};
template <class T>
using zt_unique = std::unique_ptr<T, zt_sized_free>;

// The owning pointer of a record that has a destroy function: owner<zelk_pm_lss,
// zelk_pm_lss_destroy> frees with zelk_pm_lss_destroy(p) on scope exit (never with NULL).
template <auto Destroy>
struct destroy_with {
    template <class T>
    void operator()(T *p) const {
        Destroy(p);
    }
};
template <class T, auto Destroy>
using owner = std::unique_ptr<T, destroy_with<Destroy>>;

// Runs a cleanup on scope exit unless dismissed: for what an owner cannot hold (a pointer
// that others fill through its address, or a block freed with a size known only later).
template <class F>
class scope_guard {
  public:
    explicit scope_guard(F cleanup) : cleanup_(std::move(cleanup)) {}
    ~scope_guard() {
        if (armed_)
            cleanup_();
    }
    scope_guard(const scope_guard &) = delete;
    scope_guard &operator=(const scope_guard &) = delete;
    void dismiss() { armed_ = false; }

  private:
    F cleanup_;
    bool armed_ = true;
};

// Standard-library allocator over the matcher allocator, for compile-side containers whose
// memory the matcher counts. Allocation failure throws std::bad_alloc: catch it at the
// C boundary and return the failure code.
template <class T>
struct pm_allocator {
    using value_type = T;
    pm_allocator() = default;
    template <class U>
    pm_allocator(const pm_allocator<U> &) {}
    T *allocate(size_t n) {
        void *p = zelk_pmglob_memory_kmalloc_ex_(n * sizeof(T), "zk::pm_allocator", 0, __FILE__,
                                                 __LINE__);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) {
        zelk_pmglob_memory_kfree_ex_(p, n * sizeof(T), "zk::pm_allocator", __FILE__, __LINE__);
    }
    template <class U>
    bool operator==(const pm_allocator<U> &) const {
        return true;
    }
};

} // namespace zk

// ---- seams for tests (hidden) ----
// Bytes outstanding through zt_kmalloc_ex_/zt_krealloc_ex_/zt_kfree_, as their sizes say.
int64_t zt_tally_bytes(void);
// The largest size asked of zt_kmalloc_ex_/zt_krealloc_ex_ since the last reset.
size_t zt_test_largest_request(void);
void zt_test_reset_largest_request(void);

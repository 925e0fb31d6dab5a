// Random bytes from the kernel, and the library's own rand(): seeding it never disturbs the
// host's C runtime generator.
#include "platform/plat_os.h"

#include <atomic>
#include <cerrno>
#include <sys/random.h>

int ztrand_gen(void *buffer, int length) {
    if (length < 0 || (buffer == nullptr && length > 0))
        return -1;
    auto *p = static_cast<unsigned char *>(buffer);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        ssize_t n = getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {
// SplitMix64: one atomic add per draw keeps it lock-free and, on one thread, a fixed
// sequence for a given seed.
std::atomic<uint64_t> g_state{0x853c49e6748fea9bULL};
constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
} // namespace

void plat_srand(unsigned seed) {
    g_state.store(seed, std::memory_order_relaxed);
}

int plat_rand(void) {
    uint64_t z = g_state.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<int>(z >> 33); // 0 .. 2^31-1, like RAND_MAX
}

// Fuzz targets. Each tests/fuzz/<name>_fuzz.cpp drives one entry point of the library: its
// ZELK_FUZZ_TARGET body runs one input, its ZELK_FUZZ_SEEDS body writes the seed inputs, in
// the encoding FuzzInput reads and FuzzSeed writes. Built for libFuzzer the body is
// LLVMFuzzerTestOneInput; in the test builds both bodies register under the target's name,
// for the replay tests (seeds and committed regressions) and the seed tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/kernel_sim.h"
#include "support/test_host.h"

// Reads an input front to back. A read past the end gives zeros (or fewer bytes), so every
// input decodes to something.
class FuzzInput {
  public:
    FuzzInput(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    bool empty() const { return p_ == end_; }
    uint8_t u8();
    uint16_t u16(); // little-endian, like every image
    uint32_t u32();
    bool flag() { return u8() & 1; }
    // n bytes, or what is left.
    std::string bytes(size_t n);
    // A piece: a u16 length and that many bytes.
    std::string piece();
    std::string rest() { return bytes(left()); }
    const uint8_t *cursor() const { return p_; }

  private:
    const uint8_t *p_, *end_;
};

// The writer twin of FuzzInput, for seeds.
class FuzzSeed {
  public:
    FuzzSeed &u8(uint8_t v);
    FuzzSeed &u16(uint16_t v);
    FuzzSeed &u32(uint32_t v);
    FuzzSeed &bytes(const std::string &s);
    FuzzSeed &bytes(const std::vector<uint8_t> &b);
    FuzzSeed &piece(const std::string &s);
    std::vector<uint8_t> data;
};

// The seeds of one target, by file name.
struct FuzzSeeds {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    void add(const std::string &name, const FuzzSeed &seed) { files.push_back({name, seed.data}); }
    void add(const std::string &name, const std::vector<uint8_t> &bytes) {
        files.push_back({name, bytes});
    }
};

// ---- what every target shares ----

// Starts the library once per process, with the fuzz host's table, and discards everything
// the library prints (the refusals of bad inputs would otherwise cost more than the work)
// unless ZELK_FUZZ_VERBOSE is 1.
void fuzz_start();
// The host and kernel simulator the library was started with. fuzz_host_reset() forgets
// the calls recorded and the kernel's tables, so that one input never sees another's.
TestHost &fuzz_host();
KernelSim &fuzz_kernel();
void fuzz_host_reset();

// Checks, on scope exit, that an input gave back every byte it took from the matcher
// allocator and the tagged allocator; aborts (a finding) when it did not.
class FuzzBalance {
  public:
    FuzzBalance();
    ~FuzzBalance();
    FuzzBalance(const FuzzBalance &) = delete;
    FuzzBalance &operator=(const FuzzBalance &) = delete;

  private:
    int pm_start_;
    int64_t zt_start_;
};

// Splits bytes into a scatter buffer of chunks of chunk bytes (the last may be shorter),
// or returns NULL for chunk 0 (a flat read); the chunks point into bytes. The loaders reach
// both reader paths through it.
struct zelk_vbuf;
zelk_vbuf *fuzz_scatter(const std::vector<uint8_t> &bytes, uint8_t chunk);

// ---- registration ----
struct FuzzTargetEntry {
    const char *name;
    int (*one)(const uint8_t *data, size_t size);
    void (*seeds)(FuzzSeeds &out);
};
std::vector<FuzzTargetEntry> &fuzz_targets();
struct FuzzRegister {
    FuzzRegister(const char *name, int (*one)(const uint8_t *, size_t),
                 void (*seeds)(FuzzSeeds &)) {
        fuzz_targets().push_back({name, one, seeds});
    }
};

#define ZELK_FUZZ_SEEDS(out) [[maybe_unused]] static void zelk_fuzz_seeds(FuzzSeeds &out)
#ifdef ZELK_FUZZ_LIBFUZZER
#define ZELK_FUZZ_TARGET(data, size)                                                               \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#else
#define ZELK_FUZZ_TARGET(data, size)                                                               \
    static int zelk_fuzz_one(const uint8_t *, size_t);                                             \
    static void zelk_fuzz_seeds(FuzzSeeds &);                                                      \
    static FuzzRegister zelk_fuzz_register(ZELK_FUZZ_NAME, zelk_fuzz_one, zelk_fuzz_seeds);        \
    static int zelk_fuzz_one(const uint8_t *data, size_t size)
#endif

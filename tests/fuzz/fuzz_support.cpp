// What the fuzz targets share: input reading, seed writing, the library's start-up with a
// simulated host, the allocation balance and the scatter-buffer split.
#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "zelk_apps.h"
#include "zelk_pmglob.h"
#include "zelk_vbuf.h"

// Decodes fuzz inputs, encodes seeds in the same layout, and holds the process-wide state the
// targets run against. The reads all come down to u8() and bytes(), which stop at the end of the
// input, and the writes append to one vector. The host, the kernel simulator and the started
// library live in a single FuzzWorld, made by whichever accessor is called first.
uint8_t FuzzInput::u8() {
    return p_ < end_ ? *p_++ : 0;
}

uint16_t FuzzInput::u16() {
    // The low byte is read in a statement of its own, which fixes the order: 34 12 gives 0x1234,
    // and a lone 34 gives 0x0034.
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
}

uint32_t FuzzInput::u32() {
    uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
}

std::string FuzzInput::bytes(size_t n) {
    // Without this limit p_ could pass end_, and left() would wrap to a huge size. A piece() that
    // claims 5 bytes with 3 left returns those 3.
    n = std::min(n, left());
    std::string s(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return s;
}

std::string FuzzInput::piece() {
    return bytes(u16());
}

FuzzSeed &FuzzSeed::u8(uint8_t v) {
    data.push_back(v);
    return *this;
}

FuzzSeed &FuzzSeed::u16(uint16_t v) {
    return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
}

FuzzSeed &FuzzSeed::u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
}

FuzzSeed &FuzzSeed::bytes(const std::string &s) {
    data.insert(data.end(), s.begin(), s.end());
    return *this;
}

FuzzSeed &FuzzSeed::bytes(const std::vector<uint8_t> &b) {
    data.insert(data.end(), b.begin(), b.end());
    return *this;
}

FuzzSeed &FuzzSeed::piece(const std::string &s) {
    return u16(static_cast<uint16_t>(s.size())).bytes(s.substr(0, 0xFFFF));
}

namespace {

void discard(int, const char *, void *) {}

struct FuzzWorld {
    TestHost host;
    // Declared after host because it is built from it, and held by pointer so that
    // fuzz_host_reset() can replace it alone.
    std::unique_ptr<KernelSim> kernel = std::make_unique<KernelSim>(host);
    FuzzWorld() {
        // ZELK_FUZZ_VERBOSE=1 keeps the library's messages, to read a finding's story.
        const char *verbose = std::getenv("ZELK_FUZZ_VERBOSE");
        // Set before the library starts, so start-up messages are dropped too; the failure below
        // goes straight to stderr.
        if (!verbose || std::strcmp(verbose, "1") != 0)
            plat_set_output_sink(&discard, nullptr);
        if (zelk_apps_init_multik(host.table(), 0) != 0) {
            std::fprintf(stderr, "fuzz: the library did not start\n");
            std::abort();
        }
    }
};

FuzzWorld &world() {
    // Never destroyed: the library stays up until the process ends, as a host's would.
    static FuzzWorld *w = new FuzzWorld;
    return *w;
}

} // namespace

void fuzz_start() {
    world();
}

TestHost &fuzz_host() {
    return world().host;
}

KernelSim &fuzz_kernel() {
    return *world().kernel;
}

// Replaces the simulator, so hooks and parameters set on the old one go with it and a reference
// from an earlier fuzz_kernel() dangles. Fetch the simulator after this call. The library itself
// is not restarted.
void fuzz_host_reset() {
    FuzzWorld &w = world();
    w.kernel.reset();
    w.host.calls.clear();
    w.kernel = std::make_unique<KernelSim>(w.host);
}

// Create it after fuzz_start(), or what start-up allocates counts against the input, and before
// the objects whose destructors must free memory first.
FuzzBalance::FuzzBalance()
    : pm_start_(zelk_pmglob_memory_get_alloc_total()), zt_start_(zt_tally_bytes()) {}

FuzzBalance::~FuzzBalance() {
    const int pm = zelk_pmglob_memory_get_alloc_total();
    const int64_t zt = zt_tally_bytes();
    // The two totals are compared separately, so a gain in one cannot hide a loss in the other; a
    // total below its start aborts as well.
    if (pm == pm_start_ && zt == zt_start_)
        return;
    std::fprintf(stderr, "fuzz: bytes not given back: matcher %d -> %d, tagged %lld -> %lld\n",
                 pm_start_, pm, static_cast<long long>(zt_start_), static_cast<long long>(zt));
    std::abort();
}

zelk_vbuf *fuzz_scatter(const std::vector<uint8_t> &bytes, uint8_t chunk) {
    if (chunk == 0 || bytes.empty())
        return nullptr;
    zelk_vbuf *vbuf = zelk_vbuf_create(static_cast<uint32_t>(bytes.size()), 0);
    if (!vbuf)
        return nullptr;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // With 10 bytes and a chunk of 4 the pieces are 4, 4 and 2.
        const size_t n = std::min<size_t>(chunk, bytes.size() - at);
        if (zelk_vbuf_add_buffer_ex(vbuf, bytes.data() + at, static_cast<uint32_t>(n), nullptr,
                                    0) != 0) {
            zelk_vbuf_destroy(vbuf);
            return nullptr;
        }
    }
    return vbuf;
}

std::vector<FuzzTargetEntry> &fuzz_targets() {
    // A local static exists by the first call, so FuzzRegister objects in other source files can
    // add to it during static initialisation, in whatever order those run.
    static std::vector<FuzzTargetEntry> targets;
    return targets;
}

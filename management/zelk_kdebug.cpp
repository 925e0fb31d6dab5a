// The kernel debug reader, "ctl kdebug": reads the debug buffers of the kernel, the selected
// virtual systems and the acceleration devices (or a saved file) into double-buffered arrays,
// merges their records in time order and prints them, writes them raw, or stores them in
// cyclic files and the devices' logs; with -f until a signal stops it. Every buffer length the
// kernel answers is checked against what the library offered before anything is read.
#include "zelk_debug.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "management/zelk_debug_internal.h"
#include "management/zelk_ioctl_internal.h"
#include "management/zelk_kdebug_internal.h"
#include "platform/plat_config.h"
#include "platform/plat_cyclic.h"
#include "platform/plat_getopt.h"
#include "platform/plat_os.h"
#include "platform/plat_process.h"
#include "platform/plat_product.h"

namespace {

const char kFn[] = "zelk_kdebug_command";
// A colon after a letter marks an option that takes a word, as in getopt; parse() needs a case for
// each letter listed here.
const char kOptions[] = "dDftTi:o:kv:b:p:m:s:z";
// Bytes of one buffer in one of the two arrays; the same as giving -b 8192, since 8192 * 512 =
// 4194304.
constexpr size_t kDefaultHalf = 4 * 1024 * 1024;
// The largest value gives 4194303 * 512 = 2147483136 bytes, which allocate() can cast to uint32_t
// without loss.
constexpr long kMaxBufferKb = 4194303; // a half of KB * 512 bytes stays below 2 GiB
constexpr long kMaxCyclicFiles = 999;
constexpr long kMaxCyclicKb = 2097150;
constexpr uint64_t kDefaultCyclicKb = 16384;
// The merge output for one device. Its two arrays can hold 2 * 64 * 64 KiB = 8 MiB, more than
// these 6.25 MiB, so a full device is merged in more than one piece.
constexpr size_t kAccelBytes = 6400 * 1024;
constexpr uint32_t kDeviceBuffers = 64, kDeviceBufferSize = 64 * 1024;
constexpr size_t kFollowQuiet = 8192; // a -f cycle that brought less sleeps a second
constexpr size_t kRecSize = sizeof(zelk_kdebug_buf_rec);

// Both structs are handed to the ioctl as they lie in memory, and request() computes the data
// length from kRecSize, so a change of layout has to stop the build.
static_assert(sizeof(zelk_kdebug_buf_rec) == 24 && sizeof(zelk_kdebug_buf_desc) == 16);

// The signal that ended the run, or 0. A volatile sig_atomic_t is what a handler may write while
// ordinary code reads it.
volatile sig_atomic_t g_signal = 0;

// Sets flags and nothing else, because printing or freeing is not allowed in a signal handler.
// loop() polls zelk_kdebug_stop between cycles, and run() prints the messages afterwards from
// g_signal.
extern "C" void on_stop_signal(int sig) {
    zelk_kdebug_stop = 1;
    g_signal = sig;
}

// The dispositions a run changes, put back whichever way it returns.
class SignalScope {
  public:
    // The three stop signals get the handler and SIGPIPE is ignored, so writing to a closed pipe
    // returns an error instead of killing the process. sa_flags stays 0, without SA_RESTART, so a
    // blocking call may return early when a signal comes in. saved_ records which changes
    // succeeded.
    void install() {
        struct sigaction stop {
        }, ignore{};
        stop.sa_handler = on_stop_signal;
        sigemptyset(&stop.sa_mask);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (int i = 0; i < kCount; i++)
            saved_[i] =
                sigaction(kSignals[i], kSignals[i] == SIGPIPE ? &ignore : &stop, &old_[i]) == 0;
    }
    // Restores just the dispositions that install() managed to change; when a run fails before
    // install(), nothing is marked and nothing is touched.
    ~SignalScope() {
        for (int i = 0; i < kCount; i++)
            if (saved_[i])
                sigaction(kSignals[i], &old_[i], nullptr);
    }

  private:
    static constexpr int kCount = 4;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    struct sigaction old_[kCount] {};
    bool saved_[kCount]{};
};

// A decimal number that is the whole word, or false.
bool whole_number(const char *word, long *value) {
    if (word == nullptr || *word == '\0')
        return false;
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    const long v = strtol(word, &end, 10);
    if (errno != 0 || end == word || *end != '\0')
        return false;
    *value = v;
    return true;
}

// Bytes of whole records at the start of buf[0..n).
size_t whole_records(const uint8_t *buf, size_t n) {
    size_t pos = 0;
    while (n - pos >= ZELK_KDEBUG_HDR_SIZE) {
        zelk_kdebug_rec_hdr h;
        // Records follow one another without regard to alignment, so the header is copied out
        // rather than read through a cast pointer.
        memcpy(&h, buf + pos, sizeof h);
        // Subtracting from what is left keeps pos at or below n, so the unsigned differences here
        // cannot wrap.
        if (h.len > n - pos - ZELK_KDEBUG_HDR_SIZE)
            break;
        pos += ZELK_KDEBUG_HDR_SIZE + h.len;
    }
    return pos;
}

// With filled at 0 the merge skips the buffer, because it takes a buffer only while used is below
// filled.
void empty_buffers(zelk_debug_vs_arr *arr, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < from + n; i++)
        arr->filled[i] = 0;
}

// One command-1 request for buffers [from, from + n): to a context, or (ctx < 0) the kernel.
// The lengths are read from the library's own descriptors; one above the capacity empties
// its buffer, and a failed request empties all of them.
bool request(zelk_debug_vs_arr *arr, uint32_t from, uint32_t n, int ctx) {
    // An empty slice asks nothing and does not count as an answer.
    if (n == 0)
        return false;
    // The slice is passed as a pointer into recs; each record there points to its own descriptor,
    // and so to its own buffer.
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_DEBUG_READ, arr->recs + from,
                                             static_cast<uint32_t>(n * kRecSize));
    const int rc = ctx < 0 ? zelk_ioctl_to_kernel(&req, -1) : zelk_ioctl_to_ctx(&req, -1, ctx);
    if (rc < 0) {
        empty_buffers(arr, from, n);
        return false;
    }
    for (uint32_t i = from; i < from + n; i++) {
        // The same field carried the capacity into the call and carries the number of bytes filled
        // out of it.
        const uint32_t length = arr->descs[i]->length;
        arr->filled[i] = length <= arr->size ? length : 0;
    }
    return true;
}

// The merge's candidates, one per buffer that still holds records, in scan order: the keys
// the scan compares side by side, and where each buffer stands.
struct Heads {
    std::vector<uint32_t> rank;  // 0 for a record flagged first, else 1
    std::vector<uint32_t> order; // its order word
    std::vector<uint32_t> size;  // header and payload
    std::vector<uint32_t> left;  // bytes from `at` to the buffer's end
    std::vector<const uint8_t *> at, base; // the record, and its buffer's start
    std::vector<uint32_t *> used;          // the buffer's merged bytes, set by settle()
    size_t n = 0;

    // The caller passes the largest possible number of heads, since add() does not grow the
    // arrays. winner takes its length from rank, so it has to stay declared after it.
    explicit Heads(size_t most)
        : rank(most), order(most), size(most), left(most), at(most), base(most), used(most) {}

    // While merging, progress lives only in at[k]. It must be written back before a head is erased
    // or the merge returns, or the next call would start from the old position and give the same
    // records again.
    void settle(size_t k) const { *used[k] = static_cast<uint32_t>(at[k] - base[k]); }
    void settle_all() const {
        for (size_t k = 0; k < n; k++)
            settle(k);
    }

    // Shifts the later heads down one place instead of moving the last one into the gap, which
    // would change the scan order and so the outcome of ties. winner is not shifted: its entries
    // before k still hold, those from k on must be rebuilt by rescan(k).
    void erase(size_t k) {
        for (size_t i = k; i + 1 < n; i++) {
            rank[i] = rank[i + 1];
            order[i] = order[i + 1];
            size[i] = size[i + 1];
            left[i] = left[i + 1];
            at[i] = at[i + 1];
            base[i] = base[i + 1];
            used[i] = used[i + 1];
        }
        n--;
    }
    // Reads the record at head k's place: false, with the messages, when it does not fit in
    // what is left of its buffer.
    bool load(size_t k, int device) {
        // Starting from the bare header size lets one check below catch both a remainder too short
        // for a header and a payload that runs past the end.
        uint32_t length = static_cast<uint32_t>(ZELK_KDEBUG_HDR_SIZE);
        uint16_t len = 0, flags = 0;
        if (left[k] >= ZELK_KDEBUG_HDR_SIZE) {
            // Fields are copied one by one from their offsets because the record may lie at an
            // unaligned address.
            memcpy(&len, at[k] + offsetof(zelk_kdebug_rec_hdr, len), sizeof len);
            memcpy(&flags, at[k] + offsetof(zelk_kdebug_rec_hdr, flags), sizeof flags);
            memcpy(&order[k], at[k] + offsetof(zelk_kdebug_rec_hdr, order), sizeof order[k]);
            length += len;
        }
        if (length > left[k]) {
            plat_error(0, 0,
                       "merge_all_vss: message len (%d) is bigger than all messages buffer len "
                       "(%d), buffer might be corrupted\n",
                       static_cast<int>(length), static_cast<int>(left[k]));
            if (device < 0)
                plat_error(0, 0, "ZT debug messages merge error\n");
            else
                plat_error(0, 0, "NVU debug messages merge error in ac=%d\n", device);
            return false;
        }
        // The scan prefers the smaller rank, so flagged records get 0.
        rank[k] = (flags & ZELK_KDEBUG_REC_FIRST) != 0 ? 0 : 1;
        size[k] = length;
        return true;
    }
    // Starts at arr->used[i], not at the buffer's start, which is how a merge that stopped on a
    // full output goes on where it left off. The caller must have checked that used is below
    // filled, or left would wrap.
    bool add(zelk_debug_vs_arr *arr, uint32_t i, int device) {
        const size_t k = n++;
        base[k] = arr->bufs[i];
        at[k] = arr->bufs[i] + arr->used[i];
        left[k] = arr->filled[i] - arr->used[i];
        used[k] = &arr->used[i];
        return load(k, device);
    }
    // The scan for the head that comes first: flagged before unflagged, then the earlier
    // order word by signed difference, the first scanned winning ties. Each head is compared,
    // in scan order, with the winner so far (the rank difference above the order difference
    // in one signed word is negative exactly when the head comes before it); winner[i] keeps
    // the winner among heads 0..i, so when one head changes the scan resumes there.
    std::vector<uint32_t> winner = std::vector<uint32_t>(rank.size());

    // The winner of all heads, rescanned from head `from` on (n > 0).
    size_t rescan(size_t from) {
        // Heads before `from` have not changed, so their stored winner is taken over. With eight
        // heads and head 5 advanced, the scan starts from winner[4] and compares just heads 5, 6
        // and 7.
        size_t best = from == 0 ? 0 : winner[from - 1];
        if (from == 0)
            winner[0] = 0;
        const uint32_t *rk = rank.data(), *od = order.data();
        uint32_t br = rk[best], bo = od[best];
        for (size_t k = from == 0 ? 1 : from; k < n; k++) {
            const uint32_t r = rk[k], o = od[k];
            // For a flagged head against an unflagged one, r - br is 0xFFFFFFFF, which shifted
            // gives -2^32, and no 32-bit order difference can turn that positive. With equal ranks
            // the order difference decides, even across a wrap: 5 against 0xFFFFFFF0 gives 21, so
            // 5 is later. A tie gives 0 and the earlier head stays.
            const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(r - br) << 32) +
                              static_cast<int32_t>(o - bo);
            // All ones when head k comes first: selected by mask, since which head wins is
            // as good as random and a branch on it would mostly mispredict.
            const uint64_t m = static_cast<uint64_t>(d >> 63);
            const uint32_t m32 = static_cast<uint32_t>(m);
            best = (k & m) | (best & ~m);
            br = (r & m32) | (br & ~m32);
            bo = (o & m32) | (bo & ~m32);
            winner[k] = static_cast<uint32_t>(best);
        }
        return best;
    }
};

// ---- one run ----

const char kUsage[] =
    "Usage: %s ctl kdebug [-i <file> | [-f] -o <file>] [-b <buffer size>] [-k] [-v (\"<vs "
    "ids>\"|all)] [-t|-T] [-p fld1[,fld2..] [-m num [-s size]]\n";

// Holds the options, buffers and files of one command run. Members start null, zero or empty and
// are filled step by step, so the destructor can clean up after a failure at any step.
struct KdebugRun {
    int tool = 1;
    const char *program = "zt";
    // The array belongs to the run; the strings in it are the caller's.
    char **words = nullptr;
    int num_words = 0;

    bool follow = false, kernel = false, no_devices = false, opt_t = false, opt_T = false;
    // Bytes of one buffer in one array; each source buffer exists twice, once in each array of the
    // runtime.
    size_t half = kDefaultHalf;
    const char *input_path = nullptr, *output_path = nullptr;
    uint32_t fields = ZELK_KDEBUG_FIELDS_DEFAULT;
    long cyclic_files = 0, cyclic_kb = 0;
    int time_mode = ZELK_KDEBUG_TIME_FIELD;
    zelk_debug_addressing addr{};

    zelk_kdebug_source src{};
    // One buffer per processor for the kernel, plus one per instance of each selected entry.
    uint32_t num_buffers = 0;
    zelk_kdebug_input *input = nullptr;
    FILE *raw = nullptr;
    PlatCyclicFile *cyclic = nullptr;
    uint8_t *merged = nullptr;
    size_t merged_size = 0;
    uint8_t *accel = nullptr;
    zelk_debug_vs_runtime rt{};
    // Set after a successful init; a failed one has already released its own arrays.
    bool rt_ready = false;
    std::vector<zelk_debug_vs_runtime> devices;
    // As a member it is destroyed after the destructor's body has run, so SIGPIPE is still ignored
    // while the files are being closed.
    SignalScope signals;
    // Read at construction, before -d can change dodebugprt, and put back by the destructor.
    const int saved_debug = dodebugprt;

    // The library's cyclic file and device log are unset first, so that it holds no pointer to a
    // file closed further down.
    ~KdebugRun() {
        zelk_kdebug_set_cyclic(nullptr);
        zelk_kdebug_set_device_log(nullptr);
        zelk_kdebug_output_release();
        for (zelk_debug_vs_runtime &d : devices)
            zelk_debug_vs_runtime_free(&d);
        if (rt_ready)
            zelk_debug_vs_runtime_free(&rt);
        free(accel);
        free(merged);
        CyclicFileClose(cyclic);
        if (raw != nullptr)
            fclose(raw);
        zelk_kdebug_input_close(input);
        free(words);
        dodebugprt = saved_debug;
    }

    // exit() does not destroy the automatic KdebugRun, so its destructor does not run. That is why
    // the text is flushed here, and why usage() belongs to parsing, when no file is open and no
    // signal handler is in place.
    [[noreturn]] void usage() const {
        plat_print(PLAT_CHANNEL_USAGE, kUsage, program);
        plat_print(PLAT_CHANNEL_USAGE,
                   "       -t/-T  to print the time field (seconds/microseconds)\n");
        plat_print(PLAT_CHANNEL_USAGE,
                   "       -p  to print specific fields "
                   "all|proc|pid|date|mid|type|freq|topic|time|ticks|tid|text|errno|host|vsid|"
                   "cpu\n");
        plat_print(PLAT_CHANNEL_USAGE, "\t\t-m - number of cyclic files, -s - size of each\n");
        plat_print_flush();
        exit(1);
    }
    // zelk_debug_select_vs() takes a plain function and a context pointer; parse() passes `this`
    // as the context.
    static void usage_of(void *self) { static_cast<const KdebugRun *>(self)->usage(); }

    // Step 1: what the run needs from the platform. 0, or -1.
    int start(int argc, char **argv, int *cpus) {
        zelk_debug_num_devices();
        // A failure here is reported but does not end the run.
        if (plat_is_user_mode() && zelk_debug_fill_vs_list() != 0)
            plat_error(0, 0, "Failed to get user space (RZX or UM ZT) information\n");
        if (VqGetProcessorCount(cpus) != 1 || *cpus <= 0) {
            plat_error(0, 0, "Failed to get number of cpus\n");
            return -1;
        }
        // Set before parse() so that -p starts from this default and can replace it.
        if (plat_is_user_mode())
            fields = ZELK_KDEBUG_FIELDS_USER;
        // argv does not contain the program name, so one more word goes in front. With argc 3
        // there are 4 words in 5 zeroed slots, and the last slot stays NULL as the end mark.
        num_words = (argc > 0 && argv != nullptr ? argc : 0) + 1;
        words = static_cast<char **>(calloc(static_cast<size_t>(num_words) + 1, sizeof(char *)));
        if (words == nullptr) {
            plat_error(0, 0, "%s: malloc operation failed\n", kFn);
            return -1;
        }
        words[0] = const_cast<char *>(program);
        for (int i = 1; i < num_words; i++) {
            // A NULL before argc is reached shortens the list, so the option reader sees no gap.
            if (argv[i - 1] == nullptr) {
                num_words = i;
                break;
            }
            words[i] = argv[i - 1];
        }
        return 0;
    }

    // Step 2. 0, or -1 for a value the options refuse; the usage ends the process.
    int parse() {
        char *optarg = nullptr;
        int optind = 1;
        bool size_given = false;
        int c;
        while ((c = vqgetopt(num_words, words, kOptions, 1, &optarg, &optind)) != -1) {
            long v = 0;
            switch (c) {
            case 'd':
            case 'D':
                dodebugprt = 1;
                break;
            case 'f':
                follow = true;
                break;
            case 't':
                opt_t = true;
                break;
            case 'T':
                opt_T = true;
                break;
            case 'i':
                input_path = optarg;
                break;
            case 'o':
                output_path = optarg;
                break;
            case 'k':
                kernel = true;
                break;
            case 'v':
                // The selection is made in a single call, so a second -v gets the usage instead of
                // being added to the first.
                if (addr.v_given)
                    usage();
                if (zelk_debug_select_vs(optarg, &addr,
                                         "the vs you are trying to debug is not valid\n", usage_of,
                                         this) != 0)
                    return -1;
                break;
            case 'b':
                if (!whole_number(optarg, &v) || v <= 0 || v > kMaxBufferKb) {
                    plat_error(1, 0, "Illegal buffer size");
                    return -1;
                }
                // -b counts both halves together: -b 1024 gives 1024 * 512 = 524288 bytes for a
                // buffer in each of the two arrays.
                half = static_cast<size_t>(v) * 512;
                break;
            case 'p':
                if (zelk_kdebug_parse_fields(optarg, &fields) != 0)
                    usage();
                break;
            case 'm':
                if (!whole_number(optarg, &v) || v < 1 || v > kMaxCyclicFiles) {
                    plat_error(1, 0, "cyc_file_num must be in range 1..999, not %s", optarg);
                    return -1;
                }
                cyclic_files = v;
                break;
            case 's':
                if (!whole_number(optarg, &v) || v < 1 || v > kMaxCyclicKb) {
                    plat_error(1, 0, "cyc_file_num must be in range 1..%d(kb), not %s",
                               static_cast<int>(kMaxCyclicKb + 1), optarg);
                    return -1;
                }
                cyclic_kb = v;
                size_given = true;
                break;
            case 'z':
                no_devices = true;
                break;
            default:
                usage();
            }
        }
        // Combinations are checked after the loop because the options may come in any order.
        if (opt_t && opt_T) {
            plat_error(0, 0, "Options -t and -T are mutually exclusive");
            usage();
        }
        // Words left over after the options are refused too. Reading a saved file excludes writing
        // one and following, which prepare() and loop() rely on.
        if (optind < num_words || (input_path != nullptr && (output_path != nullptr || follow)))
            usage();
        if (size_given && cyclic_files == 0) {
            plat_error(0, 0, "-s option requires -m");
            usage();
        }
        if (cyclic_files > 0 && output_path == nullptr) {
            plat_error(0, 0, "-m option requires -o");
            usage();
        }
        if (cyclic_files > 0 && !size_given)
            cyclic_kb = kDefaultCyclicKb;
        time_mode = opt_T   ? ZELK_KDEBUG_TIME_MICRO
                    : opt_t ? ZELK_KDEBUG_TIME_SECONDS
                            : ZELK_KDEBUG_TIME_FIELD;
        return 0;
    }

    // Step 3: the buffers of the selected entries and the kernel, and the files. 0 or -1.
    int prepare(int cpus) {
        zelk_debug_address(&addr, kernel);
        // A negative device marks a source that reads the kernel and the virtual systems;
        // zelk_debug_get_vs_data() takes 0 and up as a device.
        src.device = -1;
        // With 8 processors and two entries of 2 and 3 instances this ends at 13 buffers. Entries
        // come first and the kernel's buffers last, the order in which zelk_debug_get_vs_data()
        // hands out the slices.
        num_buffers = static_cast<uint32_t>(cpus);
        for (int k = 0; addr.vs && k < addr.num_selected; k++) {
            const zelk_debug_vs_entry &e = zelk_debug_vs.entries[addr.selected[k]];
            src.entries[src.num_entries++] = {e.id, e.num_instances, false};
            num_buffers += e.num_instances;
        }
        src.kernel_buffers = static_cast<uint32_t>(cpus);
        size_t size = 0;
        // The output is as large as both arrays together, so kernel records fit in one piece. The
        // multiplication is checked first, since a wrapped size would give a buffer smaller than
        // the merge is told. For 13 buffers of 4 MiB it is 104 MiB.
        if (__builtin_mul_overflow(half, static_cast<size_t>(num_buffers) * 2, &size) ||
            (merged = static_cast<uint8_t *>(malloc(size))) == nullptr) {
            const size_t kb = size / 1024;
            plat_error(1, 0, "ztkdebug: buffer allocation failed (%dKB)",
                       kb > INT_MAX || size == 0 ? INT_MAX : static_cast<int>(kb));
            return -1;
        }
        merged_size = size;
        accel = static_cast<uint8_t *>(malloc(kAccelBytes));
        if (accel == nullptr) {
            plat_error(1, 0, "ztkdebug: AC buffer allocation failed (%dKB)",
                       static_cast<int>(kAccelBytes / 1024));
            return -1;
        }
        if (input_path != nullptr) {
            input = zelk_kdebug_input_open(input_path);
            if (input == nullptr) {
                plat_error(1, -1, "Error opening input file %s", input_path);
                return -1;
            }
            src.input = input;
        } else if (cyclic_files > 0) {
            // Widened before multiplying; the default of 16384 KB becomes 16 MiB for each file.
            cyclic = CyclicFileOpen(output_path, static_cast<uint64_t>(cyclic_kb) * 1024,
                                    static_cast<int>(cyclic_files));
            if (cyclic == nullptr) {
                plat_error(1, -1, "Error opening cyclic output file %s", output_path);
                return -1;
            }
        } else if (output_path != nullptr) {
            raw = fopen(output_path, "wb");
            if (raw == nullptr) {
                plat_error(1, -1, "Error opening output file %s", output_path);
                return -1;
            }
        }
        return 0;
    }

    // Step 5: the listing and the runtimes. 0 or -1.
    int allocate() {
        // With -m, raw stays null, so kernel_cycle() prints its records and the printer sends them
        // to these files; without -m this sets null.
        zelk_kdebug_set_cyclic(cyclic);
        const bool to_vs = addr.vs && addr.num_selected > 0 && !addr.kernel_only;
        const bool with_devices = !no_devices && !plat_is_virtual_system();
        // The listing names the first selected virtual system, or the kernel when none is
        // selected.
        zelk_debug_stat(
            1, nullptr, zelk_kdebug_output, to_vs ? zelk_debug_vs.entries[addr.selected[0]].id : -1,
            (to_vs ? 0 : ZELK_DEBUG_STAT_KERNEL) | (with_devices ? ZELK_DEBUG_STAT_DEVICES : 0));
        if (zelk_debug_vs_runtime_init(&rt, num_buffers, static_cast<uint32_t>(half)) != 0) {
            plat_error(0, 0, "%s: memory allocation failed, aborting.\n", kFn);
            return -1;
        }
        rt_ready = true;
        // A saved file holds the kernel's and the virtual systems' records only.
        const int count = no_devices || input != nullptr ? 0 : zelk_debug_num_devices();
        for (int k = 0; k < count; k++) {
            zelk_debug_vs_runtime d{};
            // A runtime that fails to start is not added and has freed itself; those already in
            // the vector are released by the destructor.
            if (zelk_debug_vs_runtime_init(&d, kDeviceBuffers, kDeviceBufferSize) != 0) {
                plat_error(0, 0, "%s: memory allocation for failed, aborting.\n", kFn);
                return -1;
            }
            // This copies the pointers, not the buffers, so from here the vector's element owns
            // them and d must not be freed.
            devices.push_back(d);
        }
        return 0;
    }

    // One cycle's filling of a runtime: both arrays the first time, then the older one, which
    // becomes the newer. 0 when something answered, -1 when nothing did.
    static int fill(zelk_debug_vs_runtime *r, zelk_kdebug_source *s, size_t *bytes) {
        *bytes = 0;
        size_t n = 0;
        // The two arrays are read one after the other, so arrs[0] is the older and arrs[1] the
        // newer.
        if (r->first_cycle) {
            r->first_cycle = false;
            r->newer = 1;
            const int a = zelk_debug_get_vs_data(&r->arrs[0], s, &n);
            *bytes += n;
            const int b = zelk_debug_get_vs_data(&r->arrs[1], s, &n);
            *bytes += n;
            // One array that answered is enough; the other simply adds no records.
            return a == 0 || b == 0 ? 0 : -1;
        }
        // newer goes 1, 0, 1, 0. The array refilled here was drained by the previous merge, which
        // goes on until both arrays are empty, so no waiting record is overwritten.
        r->newer = 1 - r->newer;
        const int a = zelk_debug_get_vs_data(&r->arrs[r->newer], s, &n);
        *bytes = n;
        return a;
    }

    // Merges a runtime into out (in as many pieces as out needs) and hands each piece to use.
    // The bytes merged, or -1.
    template <class Use>
    static int64_t merge(zelk_debug_vs_runtime *r, uint8_t *out, size_t size, int device, Use use) {
        // Calls merge_all_vss() until it reports 0. A result of 1 means out was full: use() takes
        // the piece, and the next call goes on from the arrays' used marks. If use() returns false
        // the whole merge fails.
        int64_t total = 0;
        for (;;) {
            size_t length = 0;
            const int m = merge_all_vss(&r->arrs[1 - r->newer], &r->arrs[r->newer], out, size,
                                        &length, device);
            if (m < 0)
                return -1;
            if (length > 0 && !use(length))
                return -1;
            total += static_cast<int64_t>(length);
            if (m == 0)
                return total;
        }
    }

    int kernel_cycle(bool first) {
        const int64_t total = merge(&rt, merged, merged_size, -1, [&](size_t length) {
            if (raw == nullptr) {
                zelk_debug_report(merged, length, time_mode, fields, tool, 0, -1);
                return true;
            }
            // Flushing each piece shows a write error in this cycle rather than at closing, and
            // lets a reader of the file follow along.
            if (fwrite(merged, 1, length, raw) != length || fflush(raw) != 0) {
                plat_error(0, -1, "Error writing output file %s", output_path);
                return false;
            }
            return true;
        });
        if (total < 0)
            return -1;
        // With -f an empty cycle is normal and stays quiet. With a saved file the message makes
        // sense just in the first cycle, since later ones may be empty because the file has ended.
        if (total == 0 && !follow && (input == nullptr || first))
            zelk_kdebug_output("%s: kernel debugging buffer is empty\n", "kdebug");
        return 0;
    }

    // Records go to the device's own log. A device that does not answer is reported and the run
    // goes on with the next one; a merge error returns -1 and ends the loop.
    int device_cycle(int k, size_t *bytes) {
        zelk_kdebug_source s{};
        s.device = k;
        if (fill(&devices[static_cast<size_t>(k)], &s, bytes) != 0) {
            plat_error(0, 0, "%s:get_and_sort nvu messages failed\n", kFn);
            return 0;
        }
        FILE *log = nullptr;
        bool open_failed = false;
        const int64_t total =
            merge(&devices[static_cast<size_t>(k)], accel, kAccelBytes, k, [&](size_t length) {
                // Opened at the first piece, so a device without records gets no log file.
                // open_failed limits the attempt and its message to one per cycle; the next cycle
                // tries again.
                if (log == nullptr && !open_failed) {
                    char path[4096];
                    const int n =
                        snprintf(path, sizeof path, "%s/nvu_%d_debug.log", plat_log_root(), k);
                    // Refuses a path that snprintf cut short, which would name a different file.
                    if (n > 0 && static_cast<size_t>(n) < sizeof path)
                        log = fopen(path, "a");
                    if (log == nullptr) {
                        open_failed = true;
                        plat_error(0, 0, "%s:nvu_log_file %d open failed , messages lost\n", kFn,
                                   k);
                    }
                }
                if (log != nullptr) {
                    // Set just around the report, so kernel records do not end up in the device's
                    // log and the library keeps no pointer to it once it is closed.
                    zelk_kdebug_set_device_log(log);
                    zelk_debug_report(accel, length, time_mode, fields, tool, 1, k);
                    zelk_kdebug_set_device_log(nullptr);
                }
                // Goes on even without a log, so that the buffers are drained and the other
                // devices still get their turn.
                return true;
            });
        if (log != nullptr)
            fclose(log);
        if (total < 0)
            return -1;
        if (total == 0 && !follow)
            zelk_kdebug_output("%s: NVU-%d kernel debugging buffer is empty\n", "kdebug", k);
        return 0;
    }

    // Step 6. 0, or -1.
    int loop() {
        int rc = 0;
        // The stop flag is looked at between cycles, so a cycle under way still merges and writes
        // what it has read.
        for (bool first = true; zelk_kdebug_stop == 0; first = false) {
            size_t bytes = 0;
            if (fill(&rt, &src, &bytes) != 0) {
                plat_error(0, 0,
                           src.num_entries > 0 ? "kdebug: no debugging buffers"
                                               : "kdebug: no kernel debugging buffer");
                rc = -1;
                break;
            }
            // The first cycle is let through even when empty, so that kernel_cycle() can say so.
            if (input != nullptr && bytes == 0 && !first)
                break;
            if (kernel_cycle(first) != 0) {
                rc = -1;
                break;
            }
            for (size_t k = 0; k < devices.size() && rc == 0; k++) {
                size_t device_bytes = 0;
                if (device_cycle(static_cast<int>(k), &device_bytes) != 0)
                    rc = -1;
                bytes += device_bytes;
            }
            if (rc != 0)
                break;
            // A saved file is read cycle after cycle without waiting, with or without records left
            // for the next buffer, until its end.
            if (input != nullptr) {
                if (zelk_kdebug_input_done(input))
                    break;
                continue;
            }
            if (!follow)
                break;
            plat_print_flush();
            // A cycle that brought 8192 bytes or more is followed by the next at once, since more
            // may be waiting. The stop flag is checked to spare a last sleep.
            if (bytes < kFollowQuiet && zelk_kdebug_stop == 0)
                plat_sleep(1);
        }
        // Just after a clean end of the file; a merge error or a signal leaves the rest unprinted.
        if (input != nullptr && rc == 0 && zelk_kdebug_stop == 0) {
            // A file that ends inside a record: the printer tells what is missing.
            size_t length = 0;
            const uint8_t *tail = zelk_kdebug_input_tail(input, &length);
            if (length > 0)
                zelk_debug_report(tail, length, time_mode, fields, tool, 0, -1);
        }
        return rc;
    }

    int run(int argc, char **argv) {
        // Both flags are globals and would keep their values from an earlier run in the same
        // process.
        zelk_kdebug_stop = 0;
        g_signal = 0;
        int cpus = 0;
        // The order matters: start() builds the words that parse() reads, and parse() sets the
        // buffer size and the selection from which prepare() computes its allocations.
        if (start(argc, argv, &cpus) != 0 || parse() != 0 || prepare(cpus) != 0)
            return -1;
        // Until here a signal has its previous effect. From here on it just sets a flag, which
        // loop() checks before its first cycle.
        signals.install();
        if (allocate() != 0)
            return -1;
        const int rc = loop();
        plat_print_flush();
        // Printed here rather than in the handler. A stop by signal does not change rc, so a run
        // that went well until then still returns 0.
        if (g_signal != 0) {
            if (plat_debug_printing_on())
                herror_func(0, 0, "kdbg_exit: going to die on sig %d", static_cast<int>(g_signal));
            plat_error(0, 0, "\n Next time perform for exit: \"zt ctl debug 0\"\n");
        }
        return rc;
    }
};

} // namespace

// ---- arrays ----

int zelk_debug_init_all_vs_arr(zelk_debug_vs_arr *arr, uint32_t count, uint32_t size) {
    // On success the caller owns the arrays; on failure they are released and *arr is zeroed. The
    // old contents of *arr are overwritten without being freed, so it must not own anything on
    // entry.
    if (arr == nullptr)
        return -ENOMEM;
    *arr = {};
    // calloc may return NULL for zero elements, which would look like a failure; the malloc of at
    // least one byte below has the same reason.
    const size_t n = count > 0 ? count : 1;
    arr->recs = static_cast<zelk_kdebug_buf_rec *>(calloc(n, sizeof(zelk_kdebug_buf_rec)));
    arr->descs = static_cast<zelk_kdebug_buf_desc **>(calloc(n, sizeof(zelk_kdebug_buf_desc *)));
    arr->bufs = static_cast<uint8_t **>(calloc(n, sizeof(uint8_t *)));
    arr->filled = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    arr->used = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    arr->size = size;
    if (arr->recs == nullptr || arr->descs == nullptr || arr->bufs == nullptr ||
        arr->filled == nullptr || arr->used == nullptr) {
        plat_error(0, 0, "zelk_debug_init_all_vs_arr: failed to allocate vs_data\n");
        zelk_debug_free_vs_arr(arr);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < count; i++) {
        arr->count = i + 1; // what the free below must release
        arr->bufs[i] = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
        if (arr->bufs[i] == nullptr) {
            plat_error(0, 0, "zelk_debug_init_all_vs_arr: buffer allocation failed (%dKB)",
                       static_cast<int>(size / 1024));
            zelk_debug_free_vs_arr(arr);
            return -ENOMEM;
        }
        arr->descs[i] =
            static_cast<zelk_kdebug_buf_desc *>(calloc(1, sizeof(zelk_kdebug_buf_desc)));
        if (arr->descs[i] == nullptr) {
            plat_error(0, 0, "zelk_debug_init_all_vs_arr: failed to allocate vs_data\n");
            zelk_debug_free_vs_arr(arr);
            return -ENOMEM;
        }
    }
    arr->count = count;
    return 0;
}

// Works on a half-built structure too: the pointer arrays come zeroed from calloc, and free()
// ignores NULL. Zeroing *arr at the end leaves a second call nothing to free.
void zelk_debug_free_vs_arr(zelk_debug_vs_arr *arr) {
    if (arr == nullptr)
        return;
    for (uint32_t i = 0; i < arr->count; i++) {
        if (arr->bufs != nullptr)
            free(arr->bufs[i]);
        if (arr->descs != nullptr)
            free(arr->descs[i]);
    }
    free(arr->recs);
    free(arr->descs);
    free(arr->bufs);
    free(arr->filled);
    free(arr->used);
    *arr = {};
}

// Returns 0 or -1. first_cycle makes the first fill read both arrays, and after a failure the
// runtime holds no memory.
int zelk_debug_vs_runtime_init(zelk_debug_vs_runtime *rt, uint32_t count, uint32_t size) {
    if (rt == nullptr)
        return -1;
    *rt = {};
    rt->first_cycle = true;
    rt->newer = 1;
    if (zelk_debug_init_all_vs_arr(&rt->arrs[0], count, size) != 0) {
        plat_error(0, 0, "zelk_debug_vs_runtime_init: failed to allocate first_arr\n");
        return -1;
    }
    if (zelk_debug_init_all_vs_arr(&rt->arrs[1], count, size) != 0) {
        plat_error(0, 0, "zelk_debug_vs_runtime_init: vs arrays allocation failed\n");
        // The first array was complete, so it has to be released here; the second has cleaned up
        // after itself.
        zelk_debug_free_vs_arr(&rt->arrs[0]);
        return -1;
    }
    return 0;
}

void zelk_debug_vs_runtime_free(zelk_debug_vs_runtime *rt) {
    if (rt == nullptr)
        return;
    zelk_debug_free_vs_arr(&rt->arrs[0]);
    zelk_debug_free_vs_arr(&rt->arrs[1]);
}

// ---- saved files ----

struct zelk_kdebug_input {
    FILE *file = nullptr;
    std::vector<uint8_t> carry; // the start of a record the last read cut
    // Set by a read that came back short, which covers a read error as well as the end of the
    // file.
    bool eof = false;

    // One read into buf: whole records only, the cut one kept for the next read. A buffer that
    // cannot hold the first record at all is handed on whole, for the merge to refuse.
    size_t read(uint8_t *buf, size_t size) {
        // Bytes kept from the last read go in first. With size 100 and 30 bytes kept, 70 are read
        // from the file; if the last whole record ends at 90, then 90 is returned and the other 10
        // are kept.
        size_t n = carry.size() < size ? carry.size() : size;
        if (n > 0) {
            memcpy(buf, carry.data(), n);
            carry.erase(carry.begin(), carry.begin() + static_cast<ptrdiff_t>(n));
        }
        if (n < size && !eof) {
            const size_t r = fread(buf + n, 1, size - n, file);
            if (r < size - n)
                eof = true;
            n += r;
        }
        size_t whole = whole_records(buf, n);
        if (whole == 0 && n == size)
            whole = n;
        // Put in front, because bytes still in carry come later in the file.
        carry.insert(carry.begin(), buf + whole, buf + n);
        return whole;
    }
};

// Returns NULL with errno set by fopen or by hand; otherwise the caller owns the reader and closes
// it with zelk_kdebug_input_close().
zelk_kdebug_input *zelk_kdebug_input_open(const char *path) {
    if (path == nullptr)
        return nullptr;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    auto *in = new (std::nothrow) zelk_kdebug_input;
    if (in == nullptr) {
        fclose(f);
        // Set after fclose(), which may change errno itself.
        errno = ENOMEM;
        return nullptr;
    }
    in->file = f;
    return in;
}

void zelk_kdebug_input_close(zelk_kdebug_input *in) {
    if (in == nullptr)
        return;
    fclose(in->file);
    delete in;
}

// True once the file has ended and what is kept holds no whole record; a cut record may remain,
// and zelk_kdebug_input_tail() gives it.
bool zelk_kdebug_input_done(const zelk_kdebug_input *in) {
    return in == nullptr || (in->eof && whole_records(in->carry.data(), in->carry.size()) == 0);
}

// The pointer leads into the reader's own storage, so it holds until the next read or the close.
const uint8_t *zelk_kdebug_input_tail(const zelk_kdebug_input *in, size_t *length) {
    *length = in != nullptr ? in->carry.size() : 0;
    return *length > 0 ? in->carry.data() : nullptr;
}

// ---- filling and merging ----

int zelk_debug_get_vs_data(zelk_debug_vs_arr *arr, zelk_kdebug_source *src, size_t *bytes) {
    // Refills each buffer of arr from the one source that src names and returns 0 when something
    // answered, else -1. Records not yet merged are dropped, so arr must have been drained before.
    if (bytes != nullptr)
        *bytes = 0;
    if (arr == nullptr || src == nullptr)
        return -1;
    for (uint32_t i = 0; i < arr->count; i++) {
        zelk_kdebug_buf_desc *d = arr->descs[i];
        *d = {};
        d->data = arr->bufs[i];
        // Set anew each time because the last answer replaced the capacity with its own length,
        // and a later read would otherwise offer just that much room.
        d->length = arr->size;
        arr->recs[i] = {};
        arr->recs[i].desc = d;
        arr->recs[i].accel_mode = src->device >= 0 ? 1 : 0;
        arr->recs[i].device = src->device >= 0 ? src->device : -1;
        arr->filled[i] = 0;
        arr->used[i] = 0;
    }
    bool answered = false;
    if (src->input != nullptr) {
        // The buffers take consecutive stretches of the file in index order; those after its end
        // get 0 bytes.
        for (uint32_t i = 0; i < arr->count; i++)
            arr->filled[i] = static_cast<uint32_t>(src->input->read(arr->bufs[i], arr->size));
        // A file counts as answering even at its end; loop() stops on the byte count or on
        // zelk_kdebug_input_done().
        answered = true;
    } else if (src->device >= 0) {
        answered = request(arr, 0, arr->count, -1);
    } else {
        // The first buffer not yet handed out. Entries of 2 and 3 buffers followed by 8 for the
        // kernel get 0..1, 2..4 and 5..12.
        uint32_t at = 0;
        for (int e = 0; e < src->num_entries; e++) {
            auto &entry = src->entries[e];
            // Cut to what is left, so `at` cannot pass count and no request reaches beyond the
            // arrays.
            const uint32_t n = entry.buffers <= arr->count - at ? entry.buffers : arr->count - at;
            if (!entry.gone && !plat_ctx_exists(entry.id)) {
                plat_print(PLAT_CHANNEL_OUT,
                           "zelk_debug_get_vs_data: the vs%d doest not exist any more, it will "
                           "not be debugged\n",
                           entry.id);
                // Kept in src across cycles, so the message appears once and the entry is not
                // asked again.
                entry.gone = true;
            }
            // request() stands left of || so that it runs even when an earlier entry has answered.
            if (!entry.gone)
                answered = request(arr, at, n, entry.id) || answered;
            // Moves on for a vanished entry as well, so later ones keep the same buffers from
            // cycle to cycle.
            at += n;
        }
        const uint32_t n =
            src->kernel_buffers <= arr->count - at ? src->kernel_buffers : arr->count - at;
        answered = request(arr, at, n, -1) || answered;
    }
    if (bytes != nullptr)
        for (uint32_t i = 0; i < arr->count; i++)
            *bytes += arr->filled[i];
    return answered ? 0 : -1;
}

int merge_all_vss(zelk_debug_vs_arr *older, zelk_debug_vs_arr *newer, uint8_t *out, size_t capacity,
                  size_t *out_len, int device) {
    *out_len = 0;
    // Scanned by row, older before newer, so on equal keys the older array's buffer of a row wins.
    // Returns 0 when both arrays are drained, 1 when out is full and another call is needed, -1 on
    // an error. Records of one buffer keep their order; just the heads of different buffers are
    // compared.
    const uint32_t rows = older->count > newer->count ? older->count : newer->count;
    Heads heads(2 * static_cast<size_t>(rows));
    for (uint32_t i = 0; i < rows; i++)
        for (zelk_debug_vs_arr *arr : {older, newer})
            if (i < arr->count && arr->used[i] < arr->filled[i] && !heads.add(arr, i, device))
                return -1;
    size_t length = 0;
    size_t k = heads.n > 0 ? heads.rescan(0) : 0;
    while (heads.n > 0) {
        const uint32_t size = heads.size[k];
        // length stays at or below capacity, so the difference cannot wrap, and a record goes out
        // whole or not at all.
        if (size > capacity - length) {
            heads.settle_all();
            *out_len = length;
            // With something merged, the caller can empty out and call again. With nothing merged,
            // this one record is larger than all of out, and another call would end the same way.
            if (length > 0)
                return 1;
            plat_error(0, 0, "%s debug messages merge error\n", device < 0 ? "ZT" : "NVU");
            return -1;
        }
        memcpy(out + length, heads.at[k], size);
        length += size;
        heads.at[k] += size;
        heads.left[k] -= size;
        if (heads.left[k] == 0) {
            // Must come before erase(), which overwrites this head's entries with the next one's.
            heads.settle(k);
            heads.erase(k);
            if (heads.n == 0)
                break;
            // Erasing head 4 of 5 leaves heads 0..3, whose winner is already in winner[3]. Erasing
            // an earlier one moves its successors down, so the scan has to start again at k.
            if (k == heads.n) // the last head went: the winners before it stand
                k = heads.winner[k - 1];
            else
                k = heads.rescan(k);
            continue;
        }
        // The damaged record is not counted as used, and *out_len covers the records copied before
        // it.
        if (!heads.load(k, device)) {
            heads.settle_all();
            *out_len = length;
            return -1;
        }
        // Just head k has a new record, so the winners among the heads before it still hold.
        k = heads.rescan(k);
    }
    *out_len = length;
    return 0;
}

int zelk_kdebug_command(int argc, char **argv, int tool) {
    // Declared before run, so it is destroyed after the run has released its files and buffers.
    PlatPrintScope flush;
    KdebugRun run;
    run.tool = tool;
    // The name appears in the usage text and as the first word given to the option reader.
    run.program = tool == 2 ? "ruk" : "zt";
    return run.run(argc, argv);
}

// Debug commands: "ctl debug" sets the kernel modules' debug options, thresholds, filters and
// the kernel debug buffer, and lists the options. Texts that end in a newline are the
// command's output (standard output; usage texts on standard error); the others are error
// reports. The acceleration tools run by argument vector, never through a shell.
#include "zelk_debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "management/zelk_debug_internal.h"
#include "management/zelk_ioctl_internal.h"
#include "management/zelk_params_internal.h"
#include "platform/plat_config.h"
#include "platform/plat_getopt.h"
#include "platform/plat_os.h"
#include "platform/plat_process.h"
#include "platform/plat_product.h"
#include "platform/plat_text.h"

// Filled by zelk_debug_fill_vs_list() with at most one entry, whose id is 0. The selected[] arrays
// hold indexes into entries, not ids.
zelk_debug_vs_list zelk_debug_vs;
// Set by DebugRun::change() when a word starting with "drop" is added or removed.
// zelk_zdebug_command() clears them before its runs and reads them afterwards to pass the same
// change to the acceleration tool.
bool zelk_debug_drop_added = false, zelk_debug_drop_removed = false;

namespace {

const char kFn[] = "zelk_debug_command";
// A colon marks a letter that takes an argument, so option() may use arg unchecked for those
// letters only; h, x, u, k and z have none.
const char kOptions[] = "hxum:t:f:v:ke:i:s:d:p:z";
// Bounds the walk over module indexes even if the other side never answers that an index is past
// the end.
constexpr int kMaxModules = 64;
constexpr int kMaxDevices = 64;

// Set only after a successful read, so a failed one is tried again on the next call;
// g_devices_known follows the same rule.
bool g_vs_read = false;
bool g_devices_known = false;
int g_devices = 0;
// Null until zelk_debug_register_callbacks() is called; DebugRun::filter() reports a failure when
// it needs one that is null.
zelk_debug_set_filter_fn g_set_filter = nullptr;
zelk_debug_unset_filter_fn g_unset_filter = nullptr;

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a function definition.
void print_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    plat_vprint(PLAT_CHANNEL_OUT, format, args);
    va_end(args);
}

void print_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_usage(const char *format, ...) {
    va_list args;
    va_start(args, format);
    plat_vprint(PLAT_CHANNEL_USAGE, format, args);
    va_end(args);
}

// 0 and the value, or -1: the read itself, apart from what a failure counts as.
int read_num_devices(int *value) {
    return zelk_params_user_read_int("num_of_pzl_devices", value, 0, vq_get_current_ctx_id());
}

// The control block a debug request carries, or NULL for another request.
kdebug_p *debug_block(zelk_ioctl_request *req) {
    // The length is checked too, so a caller may treat the result as a whole kdebug_p.
    if (req->cmd != ZELK_IOCTL_DEBUG || req->data == nullptr || req->data_len < sizeof(kdebug_p))
        return nullptr;
    return static_cast<kdebug_p *>(req->data);
}

// One listing request: false ends a walk over module indexes.
struct Lister {
    int enabled;
    zelk_debug_print_fn print;
    bool kernel;
    int vs_id;
    zelk_kdebug_option *options; // room for ZELK_KDEBUG_LIST_CAPACITY

    // The kernel flag decides the destination; vs_id is used only when it is false. The answer is
    // written back into the caller's block.
    int send(kdebug_p *b) const {
        zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_DEBUG, b, sizeof *b);
        return kernel ? zelk_ioctl_to_kernel(&req, -1) : zelk_ioctl_to_ctx(&req, -1, vs_id);
    }

    // The answer is in bytes and printed in KB, so 524288 shows as 512KB; zero means that there is
    // no buffer.
    void buffer_size() const {
        kdebug_p b{};
        b.code = ZELK_KDEBUG_BUF_SIZE;
        b.device_index = -1;
        if (send(&b) < 0)
            plat_error(0, 0, "zelk_debug_stat: ioctl failed (buf size)\n");
        else if (b.buf_size != 0)
            print("Kernel debugging buffer size: %dKB\n", static_cast<int>(b.buf_size / 1024));
        else
            print("No Kernel debugging buffer allocated\n");
    }

    // Queries one module, by name if module is given and by index otherwise, and prints what comes
    // back. False means the walk should stop, either at the end of the modules or on an error; a
    // module without a name prints nothing but lets the walk go on.
    bool one(int device, int index, const char *module) const {
        // The same array serves each query, so names left from the previous module must be cleared
        // first.
        memset(options, 0, sizeof(zelk_kdebug_option) * ZELK_KDEBUG_LIST_CAPACITY);
        kdebug_p b{};
        b.code = enabled ? ZELK_KDEBUG_LIST_ENABLED : ZELK_KDEBUG_LIST_AVAILABLE;
        // The answer field carries the index on the way out.
        b.answer = index;
        if (module != nullptr)
            memcpy(b.module, module, strnlen(module, ZELK_KDEBUG_NAME_LEN - 1));
        // -1 addresses the host; 0 and up address a device.
        b.device_index = device;
        b.devices = device >= 0 ? 1 : 0;
        // On the way out this is the room in options, on the way back the number of records filled
        // in.
        b.num_options = ZELK_KDEBUG_LIST_CAPACITY;
        b.options = options;
        if (send(&b) < 0) {
            // Walking the module indexes, "no such module" marks the end of the modules.
            if (errno == ENXIO && module != nullptr)
                print("Unknown kernel debugging module %s\n", module);
            else if (errno != ENXIO)
                plat_error(0, 0, "zelk_debug_stat: ioctl failed (1)\n");
            return false;
        }
        // A count above the room would make the loop below read past the end of options.
        if (b.num_options > ZELK_KDEBUG_LIST_CAPACITY) {
            plat_error(0, 0, "zelk_debug_stat: ioctl failed (1)\n");
            return false;
        }
        // The name may fill its field without a terminator, so it is measured and printed with an
        // explicit length, as are the option names.
        const int name_len = static_cast<int>(strnlen(b.module, ZELK_KDEBUG_NAME_LEN));
        if (name_len == 0)
            return true;
        if (device < 0)
            print("HOST:\n");
        else
            print("NVU_%d:\n", device);
        print("Module: %.*s\n%sKernel debugging options: ", name_len, b.module,
              enabled ? "Enabled " : "");
        if (b.num_options == 0) {
            print("None\n\n");
        } else {
            for (uint32_t i = 0; i < b.num_options; i++)
                print("%.*s ", static_cast<int>(strnlen(options[i].name, ZELK_KDEBUG_NAME_LEN)),
                      options[i].name);
            print("\n");
            print("Messaging threshold set to type=%s freq=%s\n\n",
                  zelk_debug_type_name(b.type_thr), zelk_debug_freq_name(b.freq_thr));
        }
        print("-----------------------------------------------------\n");
        return true;
    }
};

// ---- one run of "ctl debug" ----

const char kUsage[] =
    "Usage: %s ctl debug [-d <strings>] [-s \"<string>\"] [-v (\"<vs ids>\"|all)] [-k] [-x] [-m "
    "<module>] [-e expr |-i <filter-file|-> | -u] [+|-] <options | all | 0> [-z]\n";
const char kUsageThresholds[] =
    "Or:    %s ctl debug [-t (NONE|ERR|WRN|NOTICE|INFO)] [-f (RARE|COMMON)]\n";
const char kUsageBuffer[] = "Or:    %s ctl debug -buf [buffer size][-v (\"<vs ids>\"|all)][-k]\n";

// The result of a step that ends the command, or kContinue.
constexpr int kContinue = 1;

// State of one command, used in a fixed order: start() allocates, parse() fills in the options,
// address() picks the destinations, and then one of buffer(), all_options(), change() or the
// thresholds branch sends the block. The steps return kContinue to go on; 0 or -1 is the command's
// result. The block points into halt, fishing and records, so those buffers must live until the
// last send.
struct DebugRun {
    int tool = 1;
    const char *program = "zt";
    char **words = nullptr; // program, then the caller's words
    int num_words = 0;
    kdebug_p *block = nullptr;
    char *halt = nullptr;
    char *fishing = nullptr;
    zelk_kdebug_option *records = nullptr;
    zelk_ioctl_request req{};
    zelk_debug_addressing addr{};

    bool help = false, disable = false, unset = false, kernel = false, thresholds = false;
    const char *module = nullptr, *expression = nullptr, *filter_file = nullptr;
    bool halt_given = false, fishing_given = false;
    int filters = 0;    // -e, -i and -u seen
    int first_word = 0; // index of the first positional word, after parsing

    // Only the vector itself is freed, since its strings belong to the caller. After an early
    // failure in start() some pointers are still null, which free() accepts.
    ~DebugRun() {
        free(words);
        free(block);
        free(halt);
        free(fishing);
        free(records);
    }

    // Ends with a live query for the available options, printed on the usage channel like the
    // rest. It goes to the first listed VS if there is one and to the kernel otherwise.
    void usage(bool long_form) const {
        print_usage(kUsage, program);
        print_usage(kUsageThresholds, program);
        print_usage(kUsageBuffer, program);
        print_usage("-h - for help\n");
        if (long_form) {
            print_usage("-i - Set debug filter from filter-file (- is the standard input)\n");
            print_usage("-u - Unset debug filtering\n");
            print_usage("-z - Disable NVU Debugging\n");
        }
        print_usage("\n  Where possible options are:\n\n");
        const bool to_vs = zelk_debug_vs.num_entries > 0;
        const int flags = (to_vs ? 0 : ZELK_DEBUG_STAT_KERNEL) |
                          (block != nullptr && block->devices != 0 ? ZELK_DEBUG_STAT_DEVICES : 0);
        zelk_debug_stat(0, nullptr, print_usage, to_vs ? zelk_debug_vs.entries[0].id : -1, flags);
    }

    int start(int argc, char **argv) {
        // The result is dropped: the call is made here to fill the cached count, and a failure is
        // reported without ending the command.
        zelk_debug_num_devices();
        block = static_cast<kdebug_p *>(calloc(1, sizeof(kdebug_p)));
        if (block == nullptr) {
            plat_error(0, 0, "Failed to allocate kdebug_p buffer\n");
            return -1;
        }
        halt = static_cast<char *>(calloc(1, ZELK_KDEBUG_HALT_LEN));
        if (halt == nullptr) {
            plat_error(0, 0, "Failed to allocate halt string buffer\n");
            return -1;
        }
        fishing = static_cast<char *>(calloc(1, ZELK_KDEBUG_FISHING_LEN));
        if (fishing == nullptr) {
            plat_error(0, 0, "Failed to allocate fishing string buffer\n");
            return -1;
        }
        // Outside user mode the list is not read here. A failure is only reported, and the command
        // goes on with whatever the table holds.
        if (plat_is_user_mode() && zelk_debug_fill_vs_list() != 0)
            plat_error(0, 0, "Failed to get rzx information\n");
        // 0 is a real level (NONE, and RARE for the frequency), so -1 stands for a threshold that
        // was not given.
        block->type_thr = -1;
        block->freq_thr = -1;
        // Both families: -p 4 stores 1 and -p 6 stores 2, and 3 combines the two bits.
        block->ip_family = 3;
        block->devices = plat_is_virtual_system() ? 0 : 1;
        req = zelk_ioctl_make(ZELK_IOCTL_DEBUG, block, sizeof(kdebug_p));
        // The parser reads a vector of our own: a program word, then the caller's words.
        num_words = (argc > 0 && argv != nullptr ? argc : 0) + 1;
        // One extra slot keeps the vector null-terminated: three caller words give num_words 4 and
        // five slots.
        words = static_cast<char **>(calloc(static_cast<size_t>(num_words) + 1, sizeof(char *)));
        if (words == nullptr) {
            plat_error(0, 0, "%s: calloc(%d,%d) failed\n", kFn, num_words + 1,
                       static_cast<int>(sizeof(char *)));
            return -1;
        }
        words[0] = const_cast<char *>(program);
        for (int i = 1; i < num_words; i++) {
            if (argv[i - 1] == nullptr) { // a vector shorter than its count ends there
                num_words = i;
                break;
            }
            words[i] = argv[i - 1];
        }
        return kContinue;
    }

    // Gives zelk_debug_select_vs() a plain function pointer to call; self is the DebugRun passed
    // along as its context.
    static void short_usage(void *self) { static_cast<const DebugRun *>(self)->usage(false); }

    int select_vs(const char *list) {
        return zelk_debug_select_vs(list, &addr, "The vs you try to debug is not valid\n",
                                    short_usage, this) == 0
                   ? kContinue
                   : -1;
    }

    // The index is the code that is sent, from NONE 0 to INFO 4, ignoring case. The order must
    // match the names in zelk_debug_type_name().
    static bool level_of(const char *word, int32_t *level) {
        static const char *const names[] = {"NONE", "ERR", "WRN", "NOTICE", "INFO"};
        for (int i = 0; i < 5; i++)
            if (strcasecmp(word, names[i]) == 0) {
                *level = i;
                return true;
            }
        return false;
    }

    // Only the two ends of the scale can be set by name; they are the first and last entries of
    // zelk_debug_freq_name().
    static bool freq_of(const char *word, int32_t *freq) {
        if (strcasecmp(word, "COMMON") == 0)
            *freq = 5;
        else if (strcasecmp(word, "RARE") == 0)
            *freq = 0;
        else
            return false;
        return true;
    }

    // Longer text is cut to room - 1 characters and always terminated; room must be at least 1.
    static void copy_cut(char *to, const char *from, size_t room) {
        const size_t n = strnlen(from, room - 1);
        memcpy(to, from, n);
        to[n] = '\0';
    }

    // Parses words[from..]; buffer_only: only -k and -v act (the -buf form).
    int parse(int from, bool buffer_only) {
        // The parser takes the word before the first as the program's name.
        char **v = words + from - 1;
        // The slot before the first word is borrowed for the program name and put back afterwards.
        // For "-buf 512 -k" from is 3, so the slot holding "512" is replaced during the parse, and
        // the parser sees two words: the program and "-k".
        char *const before = v[0];
        v[0] = const_cast<char *>(program);
        const int rc = parse_words(v, num_words - from + 1, buffer_only);
        v[0] = before;
        return rc;
    }

    // Handles -k and -v itself, since both forms of the command accept them, and passes the rest
    // to option(). A wrong option prints the usage and ends with 0, while a VS list that cannot be
    // used ends with -1.
    int parse_words(char **v, int n, bool buffer_only) {
        char *optarg = nullptr;
        int optind = 1;
        int c;
        while ((c = vqgetopt(n, v, kOptions, 1, &optarg, &optind)) != -1) {
            if (c == 'k') {
                kernel = true;
                continue;
            }
            if (c == 'v') {
                // A second -v is refused, because zelk_debug_select_vs() would start the selection
                // over.
                if (addr.v_given) {
                    usage(false);
                    return 0;
                }
                if (select_vs(optarg) != kContinue)
                    return -1;
                continue;
            }
            if (c == '?' || c == ':') {
                usage(false);
                return 0;
            }
            if (buffer_only)
                continue;
            int rc = option(c, optarg);
            if (rc != kContinue)
                return rc;
        }
        // optind counts from v, which may start inside words, so the offset of v is added: with v
        // at words + 2 and optind 1 the first positional word is words[3].
        first_word = static_cast<int>(v - words) + optind;
        return kContinue;
    }

    int option(int c, const char *arg) {
        switch (c) {
        case 'h':
            help = true;
            break;
        case 'x':
            disable = true;
            break;
        case 'u':
        case 'e':
        case 'i':
            // One counter for the three letters makes -e, -i and -u exclude each other and
            // themselves. run() also reads it to tell that a filter was part of the command.
            if (filters++ > 0) {
                usage(false);
                return 0;
            }
            // -u has no argument, so the assignment below stores null and no filter is set after
            // the unset.
            unset = c == 'u';
            (c == 'e' ? expression : filter_file) = c == 'u' ? nullptr : arg;
            break;
        case 'm':
            // A name that fits here with its terminator is what lets address() and change() copy
            // it by strlen() without another length check.
            if (strlen(arg) >= ZELK_KDEBUG_NAME_LEN) {
                usage(false);
                return -1;
            }
            module = arg;
            addr.module = true;
            break;
        case 't':
            if (!level_of(arg, &block->type_thr)) {
                usage(false);
                return 0;
            }
            thresholds = true;
            break;
        case 'f':
            if (!freq_of(arg, &block->freq_thr)) {
                usage(false);
                return 0;
            }
            thresholds = true;
            break;
        case 's':
            // Only copied for now; change() attaches the text to the block if the command gets
            // that far.
            copy_cut(halt, arg, ZELK_KDEBUG_HALT_LEN);
            halt_given = true;
            break;
        case 'd':
            copy_cut(fishing, arg, ZELK_KDEBUG_FISHING_LEN);
            fishing_given = true;
            break;
        case 'p':
            if (strcmp(arg, "4") == 0) {
                block->ip_family = 1;
            } else if (strcmp(arg, "6") == 0) {
                block->ip_family = 2;
            } else {
                print_out("p option can be used with 4 or 6 as arguments only\n");
                return -1;
            }
            break;
        case 'z':
            // Also drops the devices from the listing that run() makes when there is nothing to
            // change.
            block->devices = 0;
            break;
        default:
            usage(false);
            return 0;
        }
        return kContinue;
    }

    // Needs the final -k and -v, so it runs after parsing, and only once per run: without -v,
    // zelk_debug_address() appends the entries to the selection each time it is called.
    void address() {
        zelk_debug_address(&addr, kernel);
        if (module != nullptr)
            memcpy(block->module, module, strlen(module));
    }

    int send() { return zelk_debug_all_vs_ioctl(&req, &addr); }

    // Handles the "-buf" form: an optional size in KB, then options of which only -k and -v act.
    // Without a size the request carries 0.
    int buffer() {
        block->code = ZELK_KDEBUG_ALLOC_BUF;
        int from = 2;
        uint64_t kb = 0;
        // A word starting with "-" is an option and not a size, so in "-buf -k" parsing starts at
        // "-k" and kb stays 0.
        if (num_words > 2 && words[2][0] != '-') {
            kb = vq_atoui64(words[2]);
            from = 3;
        }
        int rc = parse(from, true);
        if (rc != kContinue)
            return rc;
        // Keeps the byte count within 32 bits. The largest accepted size is 4194303 KB, or
        // 4294966272 bytes; one more would wrap to 0.
        if (kb > UINT32_MAX / 1024) {
            usage(false);
            return -1;
        }
        block->buf_size = static_cast<uint32_t>(kb * 1024);
        address();
        if (send() < 0) {
            // zelk_debug_all_vs_ioctl() restores errno after its own printing, so the cause can
            // still be told here.
            if (errno == ENOMEM)
                plat_error(0, 0, "Failed to allocate kernel debugging buffer\n");
            else
                plat_error(0, 0, "%s: ioctl failed\n", kFn);
            return -1;
        }
        print_out("Initialized kernel debugging buffer to size %dK\n", static_cast<int>(kb));
        for (int d = 0; d < zelk_debug_num_devices(); d++) {
            char path[4096];
            // A path that would be cut is skipped, because removing a shortened name could delete
            // another file.
            if (snprintf(path, sizeof path, "%s/nvu_%d_debug.log", plat_log_root(), d) >=
                static_cast<int>(sizeof path))
                continue;
            // A log that does not exist is fine. Other failures are printed but do not change the
            // result, as the buffer is already set.
            if (remove(path) != 0 && errno != ENOENT)
                print_out("debug: Failed to remove the file %s\n", path);
        }
        return 0;
    }

    // Applies -u, -e or -i through the registered callbacks before anything is sent. Success
    // returns kContinue, so the command still goes on to send its block.
    int filter() {
        if (unset) {
            if (g_unset_filter == nullptr) {
                plat_error(0, 0, "Failed to unset filter\n");
                return -1;
            }
            g_unset_filter();
        }
        if (expression == nullptr && filter_file == nullptr)
            return kContinue;
        // In user mode a filter cannot go with -k alone; with -v as well, kernel_only is false and
        // the filter is accepted.
        if (plat_is_user_mode() && addr.kernel_only) {
            plat_error(0, 0, "Unable to set filter with kernel option only.\n");
            return -1;
        }
        if (g_set_filter == nullptr) {
            plat_error(0, 0, "Failed to set filter\n");
            return -1;
        }
        // The filter goes to the first selected VS only; without a selection the callback gets 0
        // and -1.
        const bool to_vs = addr.vs && addr.num_selected > 0;
        const int id = to_vs ? zelk_debug_vs.entries[addr.selected[0]].id : -1;
        if (g_set_filter(expression, filter_file, to_vs ? 1 : 0, id) < 0) {
            plat_error(0, 0, "Unable to set filter - internal error.\n");
            return -1;
        }
        return kContinue;
    }

    // The acceleration tools; false when the program could not run or failed.
    static bool run_tool(const char *const argv[]) {
        // Success needs both a started program and exit status 0. The callers ignore the result,
        // so a failing tool leaves a printed line and the command goes on.
        int status = 0;
        if (VqSystem(argv, &status, 1) == 0 && status == 0)
            return true;
        exec_failed(argv);
        return false;
    }

    static void exec_failed(const char *const argv[]) {
        print_out("%s: faild to exec the command", kFn);
        for (int i = 0; argv[i] != nullptr; i++)
            print_out(" %s", argv[i]);
        print_out("\n");
    }

    // The first line nvuelg prints for get_debug_file_path, or false.
    static bool debug_file_path(char *path, size_t size) {
        const char *const argv[] = {"nvuelg", "get_debug_file_path", nullptr};
        VqProcess *p = nullptr;
        int status = 0;
        if (VqPopen(&p, argv, &status) != 0) {
            exec_failed(argv);
            return false;
        }
        size_t length = 0;
        const bool got = VqPgetline(p, path, size, &length) == 1 && length > 0;
        // The process is closed even when no line was read, so it is not left behind; only then
        // are both results judged.
        const bool closed = VqPclose(p, &status) == 0 && status == 0;
        if (!got || !closed) {
            plat_error(0, 0, "%s: faild to get debug file name \n", kFn);
            return false;
        }
        return true;
    }

    // Runs for -x or a first word "0". The log path is asked for first, and the tools that use it
    // run after the send, even a failed one, provided the path is known. Only the send decides the
    // result.
    int all_options() {
        block->code = disable ? ZELK_KDEBUG_DISABLE_ALL : ZELK_KDEBUG_DEFAULT_ALL;
        print_out("%s all kernel debugging options\n", disable ? "Disabling" : "Defaulting");
        char path[256];
        const bool have_path = debug_file_path(path, sizeof path);
        const char *const reset[] = {"ztaccel", "dbg", "resetall", nullptr};
        run_tool(reset);
        const int rc = send();
        if (have_path) {
            const char *const unify[] = {"nvuelg", "do_unification", path, nullptr};
            const char *const stop[] = {"nvuelg", "kill_stop_debug", nullptr};
            run_tool(unify);
            run_tool(stop);
        }
        return rc < 0 ? -1 : 0;
    }

    // Sends a change of options for one module. With no positional word it still sends the block,
    // so that the halt text, the fishing text or a filter can go out alone.
    int change() {
        const char *name = module != nullptr ? module : tool == 2 ? "ruk" : "zt";
        // Clearing the field first leaves zeros after the copied name, whatever address() put
        // there before.
        memset(block->module, 0, sizeof block->module);
        memcpy(block->module, name, strlen(name));
        int from = first_word;
        if (from >= num_words) {
            block->code = ZELK_KDEBUG_STRINGS;
        } else if (strcmp(words[from], "+") == 0) {
            // The sign is a word of its own and is skipped: "+ drop conn" adds two options.
            // Without a sign the words are sent as a set request.
            block->code = ZELK_KDEBUG_ADD;
            from++;
        } else if (strcmp(words[from], "-") == 0) {
            block->code = ZELK_KDEBUG_REMOVE;
            from++;
        } else {
            block->code = ZELK_KDEBUG_SET;
        }
        // A sign with nothing after it gives 0, and then no records are allocated or attached.
        const int count = num_words > from ? num_words - from : 0;
        if (block->code != ZELK_KDEBUG_STRINGS && count > 0) {
            records = static_cast<zelk_kdebug_option *>(calloc(count, sizeof(zelk_kdebug_option)));
            if (records == nullptr) {
                plat_error(0, 0, "%s: calloc(%d,%d) failed\n", kFn, count,
                           static_cast<int>(sizeof(zelk_kdebug_option)));
                return -1;
            }
            for (int i = 0; i < count; i++) {
                const char *word = words[from + i];
                copy_cut(records[i].name, word, ZELK_KDEBUG_NAME_LEN);
                // Only the first four characters count, so longer names starting with "drop" match
                // too. A set request without a sign raises neither flag.
                if (strncmp(word, "drop", 4) == 0) {
                    if (block->code == ZELK_KDEBUG_ADD)
                        zelk_debug_drop_added = true;
                    else if (block->code == ZELK_KDEBUG_REMOVE)
                        zelk_debug_drop_removed = true;
                }
            }
            block->options = records;
            block->num_options = static_cast<uint32_t>(count);
        }
        if (halt_given)
            block->halt = halt;
        if (fishing_given)
            block->fishing = fishing;
        if (send() < 0) {
            // ENXIO means an unknown module here, as it does for a named module in the listing.
            if (errno == ENXIO)
                print_out("Unknown kernel debugging module %s\n", name);
            else
                plat_error(0, 0, "%s: ioctl failed\n", kFn);
            return -1;
        }
        // The request itself succeeded but a name was not recognised. The answer does not say
        // which one, so all the given names are printed.
        if (block->answer == ZELK_KDEBUG_ANSWER_NO_OPTION) {
            print_out("Unknown kernel debugging option ");
            for (int i = 0; i < count; i++)
                print_out("%s%s", i > 0 ? " " : "", records[i].name);
            print_out(". No flags set for %s module\n", name);
            return -1;
        }
        if (block->code != ZELK_KDEBUG_STRINGS)
            print_out("Updated kernel's debug variable for module %s\n", name);
        return 0;
    }

    // The branches are tried in order and the first match wins: buffer, help, thresholds,
    // defaulting or disabling all, a change, and last the listing of enabled options.
    int run(int argc, char **argv) {
        int rc = start(argc, argv);
        if (rc != kContinue)
            return rc;
        // Recognised only as the first word, before the option parser sees it, because the size
        // after it is not an option argument.
        if (num_words > 1 && strcmp(words[1], "-buf") == 0)
            return buffer();
        if ((rc = parse(1, false)) != kContinue)
            return rc;
        if (help) {
            usage(true);
            return 0;
        }
        block->answer = -1;
        address();
        if ((rc = filter()) != kContinue)
            return rc;
        // Thresholds end the command, so with -t or -f given positional words are not sent. A
        // filter from the same line has already been applied above.
        if (thresholds) {
            block->code = ZELK_KDEBUG_THRESHOLDS;
            if (send() < 0)
                return -1;
            print_out("Debugging type/freq thresholds changed\n");
            return 0;
        }
        const bool words_left = first_word < num_words;
        if (disable || (words_left && strcmp(words[first_word], "0") == 0))
            return all_options();
        if (words_left || halt_given || fishing_given || filters > 0)
            return change();
        // Lists from the first selected VS unless -k stands alone or no VS is known, in which case
        // the kernel is asked.
        const bool to_vs = addr.vs && addr.num_selected > 0 && !addr.kernel_only;
        const int flags = (to_vs ? 0 : ZELK_DEBUG_STAT_KERNEL) |
                          (block->devices != 0 ? ZELK_DEBUG_STAT_DEVICES : 0);
        zelk_debug_stat(1, module, nullptr, to_vs ? zelk_debug_vs.entries[addr.selected[0]].id : -1,
                        flags);
        return 0;
    }
};

} // namespace

// The bounds check also covers -1, the value for a threshold that was not set, which gives
// "Unknown".
const char *zelk_debug_type_name(int32_t type) {
    static const char *const names[] = {"None", "Err", "Wrn", "Notice", "Info"};
    return type >= 0 && type < 5 ? names[type] : "Unknown";
}

const char *zelk_debug_freq_name(int32_t freq) {
    static const char *const names[] = {"Rare", "1", "2", "3", "4", "Common"};
    return freq >= 0 && freq < 6 ? names[freq] : "Unknown";
}

// Puts the count into a single entry with id 0, capped at 65535 to fit its 16 bits. A count of 0
// leaves no entry but is still remembered as read.
int zelk_debug_fill_vs_list(void) {
    if (g_vs_read)
        return 0;
    int count = 0;
    if (zelk_ioctl_vs_count(&count) < 0) {
        print_out("Problem in getting rzx_info\n");
        return -1;
    }
    zelk_debug_vs = {};
    zelk_debug_vs.count = count;
    if (count > 0) {
        zelk_debug_vs.entries[0] = {0,
                                    static_cast<uint16_t>(count > UINT16_MAX ? UINT16_MAX : count)};
        zelk_debug_vs.num_entries = 1;
    }
    g_vs_read = true;
    return 0;
}

// A failed read returns 0 without being remembered, so the next call tries again. A value outside
// 0 to 64 is remembered as 0.
int zelk_debug_num_devices(void) {
    if (!g_devices_known) {
        int value = 0;
        if (read_num_devices(&value) != 0) {
            plat_error(0, 0, "Ioctl Failed to get num_of_pzl_devices\n");
            return 0;
        }
        g_devices = value >= 0 && value <= kMaxDevices ? value : 0;
        g_devices_known = true;
    }
    return g_devices;
}

// Reads the parameter on each call instead of using the cached count, so it sees a later change.
int zelk_get_num_of_pzl_devices(void) {
    int value = 0;
    if (read_num_devices(&value) != 0) {
        plat_error(0, 0, "Ioctl Failed to get num_of_pzl_devices\n");
        return 0;
    }
    return value >= 0 && value <= kMaxDevices ? value : 0;
}

void zelk_debug_register_callbacks(zelk_debug_set_filter_fn set_filter,
                                   zelk_debug_unset_filter_fn unset_filter) {
    g_set_filter = set_filter;
    g_unset_filter = unset_filter;
}

// Fills addr->selected from a list of digits separated by spaces or commas, or from "all". Returns
// 0, or -1 after printing why. Since the table has no id but 0, any other number is refused.
int zelk_debug_select_vs(const char *list, zelk_debug_addressing *addr, const char *not_valid,
                         void (*usage)(void *ctx), void *ctx) {
    addr->v_given = true;
    addr->num_selected = 0;
    // Succeeds even if the table is empty, leaving nothing selected.
    if (strcmp(list, "all") == 0) {
        for (int i = 0; i < zelk_debug_vs.num_entries; i++)
            addr->selected[addr->num_selected++] = i;
        return 0;
    }
    auto fail = [&](const char *text) {
        print_out("%s", text);
        usage(ctx);
        return -1;
    };
    bool any = false;
    for (const char *p = list; *p != '\0';) {
        if (*p == ' ' || *p == ',') {
            p++;
            continue;
        }
        if (*p < '0' || *p > '9')
            return fail("Expecting a digit\n");
        // Digits are ignored once the value reaches 1000000, so a long number cannot overflow:
        // "12345678" stops at 1234567. It cannot wrap round to 0 and pass the check below.
        uint64_t id = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            id = id < 1000000 ? id * 10 + static_cast<uint64_t>(*p - '0') : id;
        any = true;
        if (id != 0)
            return fail("Illegal vs number\n");
        // With no VS known, the loop goes on to check the rest of the list; the empty selection is
        // refused at the end.
        if (zelk_debug_vs.num_entries == 0 || zelk_debug_vs.count <= 0) {
            print_out("%s", not_valid);
            continue;
        }
        // Repeats are dropped, so "0,0" selects the entry once and the request is sent to it once.
        if (addr->num_selected == 0)
            addr->selected[addr->num_selected++] = 0;
    }
    if (!any)
        return fail("No parameter for -v\n");
    if (addr->num_selected == 0) {
        print_out("all of the wanted vs's are not valid\n");
        return -1;
    }
    return 0;
}

// The kernel is always a destination. -k alone leaves out the VSs, while no option, -v alone, or
// -v with -k address both.
void zelk_debug_address(zelk_debug_addressing *addr, bool kernel_option) {
    addr->kernel = true;
    addr->kernel_only = kernel_option && !addr->v_given;
    addr->vs = addr->v_given || !kernel_option;
    // With -k alone the entries are selected as well, but vs is false and the sending loop skips
    // them.
    if (!addr->v_given)
        for (int i = 0; i < zelk_debug_vs.num_entries; i++)
            addr->selected[addr->num_selected++] = i;
}

// Sends the request to the selected VSs and then to the kernel. If the kernel is addressed its
// result is the result, apart from the module rule below; otherwise one VS that accepted is
// enough. On failure errno holds the last error seen.
int zelk_debug_all_vs_ioctl(zelk_ioctl_request *req, const zelk_debug_addressing *a) {
    kdebug_p *block = debug_block(req);
    const int target = block != nullptr && (block->code & ZELK_KDEBUG_CHANGE_BIT) != 0 ? -2 : -1;
    // Every destination gets the block as built, not the previous destination's answer.
    kdebug_p built{};
    if (block != nullptr)
        built = *block;
    int sent = 0;
    bool no_option = false;
    // Does nothing before the first send. Before each later one it notes whether the previous
    // destination reported an unknown option, then restores the block, which that answer has
    // overwritten.
    auto next_destination = [&] {
        if (block != nullptr && sent++ > 0) {
            no_option = no_option || block->answer == ZELK_KDEBUG_ANSWER_NO_OPTION;
            *block = built;
        }
    };
    bool vs_ok = false;
    // Gives errno a defined value if no destination is tried at all.
    int err = ENXIO;
    for (int i = 0; a->vs && i < a->num_selected; i++) {
        const int id = zelk_debug_vs.entries[a->selected[i]].id;
        next_destination();
        if (zelk_ioctl_to_ctx(req, target, id) >= 0) {
            vs_ok = true;
            continue;
        }
        // Saved at once, because the printing that follows may change errno.
        err = errno;
        print_out("zelk_debug_all_vs_ioctl: ioctl failed to vs %d\n", id);
    }
    int rc = vs_ok ? 0 : -1;
    if (a->kernel) {
        next_destination();
        rc = zelk_ioctl_to_kernel(req, target);
        // In user mode a kernel failure for a named module is forgiven if a VS accepted the
        // request. With -k alone there was no VS to accept it, so the user is told to try without
        // -k.
        const bool user_rule = rc < 0 && plat_is_user_mode() && a->module;
        if (rc < 0)
            err = errno;
        if (user_rule && !a->v_given && a->kernel_only)
            print_out("zelk_debug_all_vs_ioctl: ioctl failed to kernel. try debugging without "
                      "'-k' \n");
        else if (user_rule && vs_ok)
            rc = 0;
        else if (rc < 0)
            print_out("zelk_debug_all_vs_ioctl: ioctl failed to kernel\n");
    }
    // The block holds only the last destination's answer, so an unknown option reported earlier is
    // put back for change() to see. The flag is set only when block is not null.
    if (no_option)
        block->answer = ZELK_KDEBUG_ANSWER_NO_OPTION;
    if (rc < 0)
        errno = err;
    return rc;
}

// Prints the enabled or the available options for the host and, if the flag asks, for each device.
// Returns -1 only if the record array cannot be allocated; failed queries are reported by the
// lister and the walk goes on to the next device.
int zelk_debug_stat(int enabled, const char *module, zelk_debug_print_fn print, int vs_id,
                    int flags) {
    // A null print means standard output, and a negative vs_id selects the kernel even without its
    // flag.
    Lister l{enabled, print != nullptr ? print : print_out,
             (flags & ZELK_DEBUG_STAT_KERNEL) != 0 || vs_id < 0, vs_id, nullptr};
    if (enabled)
        l.buffer_size();
    l.options = static_cast<zelk_kdebug_option *>(
        calloc(ZELK_KDEBUG_LIST_CAPACITY, sizeof(zelk_kdebug_option)));
    if (l.options == nullptr) {
        plat_error(0, 0, "zelk_debug_stat: calloc(%d,%d) failed\n", ZELK_KDEBUG_LIST_CAPACITY,
                   static_cast<int>(sizeof(zelk_kdebug_option)));
        return -1;
    }
    const int devices = (flags & ZELK_DEBUG_STAT_DEVICES) != 0 ? zelk_debug_num_devices() : 0;
    // Starts at -1 for the host, so two devices give -1, 0 and 1.
    for (int device = -1; device < devices; device++) {
        if (module != nullptr) {
            l.one(device, 0, module);
            continue;
        }
        // The loop has no body because one() does the work; it stops at the first false or after
        // kMaxModules indexes.
        for (int index = 0; index < kMaxModules && l.one(device, index, nullptr); index++) {
        }
    }
    free(l.options);
    return 0;
}

int zelk_debug_command(int argc, char **argv, int tool) {
    // Declared before run, so it is destroyed after it and covers all that the run prints.
    PlatPrintScope flush;
    DebugRun run;
    run.tool = tool;
    run.program = tool == 2 ? "ruk" : "zt";
    return run.run(argc, argv);
}

// Runs a whole session: defaults the options, sets the buffer, applies the caller's options,
// passes a drop change to the acceleration tool, runs the reader, and defaults the options again
// once the reader returns. A failure in the first three steps ends the session with that result
// before the reader starts.
int zelk_zdebug_command(int argc, char **argv, int tool) {
    // The words of the three commands: the reader's "-f" with -T and -z, the buffer's -buf and
    // its size, and the rest for the options.
    char f[] = "-f", T[] = "-T", z[] = "-z", buf[] = "-buf", size[] = "1023", zero[] = "0";
    // Room for -f, one -T and one -z plus the closing null; the loop below can add no more than
    // that.
    char *kdebug_words[] = {f, nullptr, nullptr, nullptr};
    int kdebug_count = 1;
    // Used as it stands when the caller gives no -buf, which asks for 1023 KB.
    char *buffer_words[] = {buf, size, nullptr};
    int buffer_count = 2;
    bool buffer_taken = false, t_taken = false;
    int i = 0;
    const int n = argc > 0 && argv != nullptr ? argc : 0;
    // Takes the leading words meant for the reader and the buffer, and stops at the first other
    // word. From "-T -buf 2048 -m kernel + drop" the reader gets -T, the buffer gets 2048, and the
    // last four words are left for the options.
    for (; i < n && argv[i] != nullptr; i++) {
        if (strcmp(argv[i], "-T") == 0) {
            if (!t_taken)
                kdebug_words[kdebug_count++] = T;
            t_taken = true;
        } else if (strcmp(argv[i], "-buf") == 0 && !buffer_taken) {
            buffer_taken = true;
            buffer_count = 1;
            // A null or absent word after -buf leaves the count at 1, and the buffer request is
            // then sent without a size.
            if (i + 1 < n && argv[i + 1] != nullptr) {
                buffer_words[1] = argv[++i];
                buffer_count = 2;
            }
        } else {
            // -z goes to the reader and also ends the scan, so the words after it belong to the
            // options.
            if (strcmp(argv[i], "-z") == 0) {
                kdebug_words[kdebug_count++] = z;
                i++;
            }
            break;
        }
    }
    int rest = 0;
    while (i + rest < n && argv[i + rest] != nullptr)
        rest++;

    // The flags are global and may still be set from an earlier command, so they are cleared
    // before the runs that set them.
    zelk_debug_drop_added = zelk_debug_drop_removed = false;
    char *zero_words[] = {zero, nullptr};
    int rc = zelk_debug_command(1, zero_words, tool);
    if (rc == 0)
        rc = zelk_debug_command(buffer_count, buffer_words, tool);
    if (rc == 0 && rest > 0)
        rc = zelk_debug_command(rest, argv + i, tool);
    if (rc != 0) {
        zelk_debug_drop_added = zelk_debug_drop_removed = false;
        return rc;
    }
    // The option words are sent by a single run with one sign, so at most one of the flags is set
    // here.
    if (zelk_debug_drop_added || zelk_debug_drop_removed) {
        const char *const drop[] = {
            "ztaccel", "dbg", "-m", "pkt", zelk_debug_drop_added ? "+" : "-", "drop", nullptr};
        DebugRun::run_tool(drop);
    }
    zelk_debug_drop_added = zelk_debug_drop_removed = false;
    zelk_kdebug_command(kdebug_count, kdebug_words, tool);
    zelk_debug_command(1, zero_words, tool);
    return 0;
}

// Puts the cached table, the device count, the callbacks and the drop flags back to their starting
// values, so the next command reads the system again.
void zelk_debug_test_reset(void) {
    zelk_debug_vs = {};
    g_vs_read = false;
    g_devices_known = false;
    g_devices = 0;
    g_set_filter = nullptr;
    g_unset_filter = nullptr;
    zelk_debug_drop_added = zelk_debug_drop_removed = false;
}

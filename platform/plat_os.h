// Operating-system services: mutexes, the debug-topic registry and printer, error output,
// time, random bytes and the library's private rand().
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Mutexes: exclusive, not recursive. Create returns 0 on failure (the name is not used);
// lock, unlock and destroy ignore a 0 handle.
uintptr_t MtMutexCreate(const char *name);
void MtMutexLock(uintptr_t mutex);
void MtMutexUnLock(uintptr_t mutex);
void MtMutexDestroy(uintptr_t mutex);
// A mutex shared between processes by name: "/zelk_apps.<name>.lock", a shared-memory
// object private to this user (made 0600, or refused when it exists with other owners or
// group or other bits). Threads and processes exclude each other; a holder's death releases
// it. 0 on failure, or when the name holds a '/'. Lock, unlock and destroy as above.
uintptr_t MtMutexCreateShared(const char *name);
// Removes a shared mutex's object name (nothing for a process mutex); holders keep theirs.
void MtMutexRemoveShared(uintptr_t mutex);
// One process-wide critical section.
void MtBeginCS(void);
void MtEndCS(void);

// Named shared memory: the POSIX object PLAT_SHM_PREFIX + name (name without '/').
#define PLAT_SHM_PREFIX "/zelk_apps."
enum { PLAT_SHM_READER = 1, PLAT_SHM_WRITER = 2 };
// The reader maps an existing segment read-only and refuses one smaller than size; the writer
// makes it (0600) or takes over one private to this user, sizes it and maps it read-write.
// The mapped address (and *segment) or NULL.
void *IpcShmAlloc(uintptr_t *segment, const char *name, uint32_t size, int mode);
// Unmaps; the writer's free also removes the object. Accepts 0.
void IpcShmFree(uintptr_t segment);
// Non-zero for a writer's segment.
int IpcShmWritable(uintptr_t segment);
// shm_open of object; with O_CREAT in flags the object is opened read-write and must be this
// user's alone (made 0600 when missing). A descriptor or -1 with errno set.
int plat_shm_open_private(const char *object, int flags);

// Debug topics (module 5 throughout; the module is not used). A topic registered at level L
// makes its messages of level <= L printable; registering a name twice keeps the higher
// level. Names are matched exactly (case matters). Thread-safe; registration is meant for
// start-up.
void tdAddTopic(const char *name, int level, int module);
// Non-zero when a token of the text, split at the separator characters (empty tokens are
// skipped), is registered at level or above.
int tdTopicsPrintable(int level, const char *topics, int module, const char *separators);
// Non-zero when every topic is printable at level (plat_td_set_all_printable).
int tdAllPrintable(int level, int module);
// The highest level at which anything is printable (a registered topic or all-printable),
// -1 when nothing is: a message above it never prints. One relaxed atomic load, inlined so
// that a disabled message costs a load and a branch at its call site.
extern std::atomic<int> plat_td_max_level_word;
inline int plat_td_max_level(void) {
    return plat_td_max_level_word.load(std::memory_order_relaxed);
}
// A word that changes whenever a topic is registered or the all-printable level changes: a
// hot path may keep the answer of the tests above while it stays the same.
extern std::atomic<uint32_t> plat_td_generation_word;
inline uint32_t plat_td_generation(void) {
    return plat_td_generation_word.load(std::memory_order_acquire);
}
// Writes the formatted text to the debug channel as one piece, under the output lock. The
// platform's line prefix is empty, so no_prefix changes nothing and the text arrives exactly
// as formatted.
void tdFunc(int a0, int a1, int a2, int module, int a4, int a5, int a6, int no_prefix,
            const char *format, va_list args);

// Error output (channel 1): the formatted text; flag -1 adds ": " and strerror(errno) before
// the trailing newline (or at the end when there is none). The severity is not used and the
// process never ends here; errno is left as it was.
void plat_error(int severity, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void herror_func(int a0, int a1, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Callers print through herror_func only when dodebugprt is set or g_MsgTypeThr exceeds 3;
// both start at 0.
extern int dodebugprt;
extern int g_MsgTypeThr;
// Non-zero when the platform's debug printing is on (dodebugprt, or g_MsgTypeThr above 3).
int plat_debug_printing_on(void);

// Time: t[0] seconds, t[1] microseconds (gettimeofday, or the installed source).
void GetTime(int t[2]);
// Local time of day of a seconds count, "HH:MM:SS", in a per-thread buffer that the next
// call on the same thread overwrites. sleep, bcopy, bzero and bcmp are the C library's.
const char *sltime(long seconds);
// Sleeps that many seconds (through the installed hook, when a test set one).
void plat_sleep(unsigned seconds);

// Random bytes (getrandom); 0 on success, -1 on bad arguments or a failing kernel call.
int ztrand_gen(void *buffer, int length);
// The library's own rand()/srand(), apart from the host's C runtime generator: 0..2^31-1, a
// fixed sequence for a seed (on one thread); thread-safe.
int plat_rand(void);
void plat_srand(unsigned seed);

// The command-line commands' output: channel 2 is standard output, channel 3 standard error
// (usage texts). Text is kept until plat_print_flush (or until much has gathered), so that a
// command's output leaves in a few pieces; the commands flush before they return.
enum {
    PLAT_CHANNEL_DEBUG = 0,
    PLAT_CHANNEL_ERROR = 1,
    PLAT_CHANNEL_OUT = 2,
    PLAT_CHANNEL_USAGE = 3,
};
// Other channels are ignored; errno is left as it was.
void plat_print(int channel, const char *format, ...) __attribute__((format(printf, 2, 3)));
void plat_vprint(int channel, const char *format, va_list args);
// The same for text that is already formatted: length bytes, as they are.
void plat_write(int channel, const char *text, size_t length);
void plat_print_flush(void);
// Flushes the commands' channels when a command returns, whichever way it returns.
struct PlatPrintScope {
    PlatPrintScope() = default;
    PlatPrintScope(const PlatPrintScope &) = delete;
    PlatPrintScope &operator=(const PlatPrintScope &) = delete;
    ~PlatPrintScope() { plat_print_flush(); }
};

// ---- seams for tests (hidden) ----
// Where printed text goes: channel 0 debug (tdFunc), 1 error output (plat_error,
// herror_func), 2 and 3 the commands' standard output and standard error (plat_print, one
// call per channel and flush). NULL restores the standard streams. The sink runs under the
// output lock, one call per message, and must not print through this layer itself.
typedef void (*plat_output_sink)(int channel, const char *text, void *ctx);
void plat_set_output_sink(plat_output_sink sink, void *ctx);
// Replaces the clock; NULL restores the real one.
typedef void (*plat_time_source)(int t[2], void *ctx);
void plat_set_time_source(plat_time_source source, void *ctx);
// Replaces plat_sleep; NULL restores the real sleep.
typedef void (*plat_sleep_hook)(unsigned seconds, void *ctx);
void plat_set_sleep_hook(plat_sleep_hook hook, void *ctx);
// Forgets every registered topic and the all-printable level.
void plat_td_reset(void);
// Makes every topic printable up to level (-1: none).
void plat_td_set_all_printable(int level);

// Operating-system services: mutexes, the debug-topic registry and printer, error output,
// time, random bytes and the library's private rand().
#pragma once

#include <cstdarg>
#include <cstdint>

// Mutexes: exclusive, not recursive. Create returns 0 on failure.
uintptr_t MtMutexCreate(const char *name);
void MtMutexLock(uintptr_t mutex);
void MtMutexUnLock(uintptr_t mutex);
void MtMutexDestroy(uintptr_t mutex);
// One process-wide critical section.
void MtBeginCS(void);
void MtEndCS(void);

// Debug topics (module 5 throughout). Registering a name twice keeps the higher level.
void tdAddTopic(const char *name, int level, int module);
// Non-zero when a topic of the text, split at the separator characters, is registered at
// level or above.
int tdTopicsPrintable(int level, const char *topics, int module, const char *separators);
int tdAllPrintable(int level, int module);
// The highest level at which anything is printable: a message above it never prints.
int plat_td_max_level(void);
void tdFunc(int a0, int a1, int a2, int module, int a4, int a5, int a6, int no_prefix,
            const char *format, va_list args);

// Error output: flag -1 appends the errno text. Never ends the process.
void plat_error(int severity, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void herror_func(int a0, int a1, const char *format, ...) __attribute__((format(printf, 3, 4)));
extern int dodebugprt;
extern int g_MsgTypeThr;

// Time: t[0] seconds, t[1] microseconds.
void GetTime(int t[2]);

// Random bytes (getrandom); 0 on success.
int ztrand_gen(void *buffer, int length);
// The library's own rand()/srand(), apart from the host's C runtime generator.
int plat_rand(void);
void plat_srand(unsigned seed);

// ---- seams for tests (hidden) ----
// Where printed text goes: channel 0 debug (tdFunc), 1 error output. NULL restores stderr.
typedef void (*plat_output_sink)(int channel, const char *text, void *ctx);
void plat_set_output_sink(plat_output_sink sink, void *ctx);
// Replaces the clock; NULL restores the real one.
typedef void (*plat_time_source)(int t[2], void *ctx);
void plat_set_time_source(plat_time_source source, void *ctx);
// Forgets every registered topic and the all-printable level.
void plat_td_reset(void);
// Makes every topic printable up to level (-1: none).
void plat_td_set_all_printable(int level);

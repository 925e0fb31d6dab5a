// A minimal event environment over poll: descriptors whose data is read into a buffer and
// handed to a handler, and triggers raised with a payload that run on the environment's next
// turn. Whoever owns an environment pumps it with T_event_run_once; handlers run there,
// on the caller's thread, without any lock held; one thread pumps an environment, never from
// inside one of its handlers. Registration, deletion and raising are thread-safe and may be
// done from inside a handler.
#pragma once

#include <cstdint>

struct T_event_env;
struct T_trigger;

// Data read from a descriptor: at most the registration's buffer size, in a buffer aligned
// to 16 bytes that stays valid for the call.
typedef void (*T_event_read_fn)(void *opaque, void *buffer, int length);
// The descriptor ended (end of file or a hard error): it is unregistered, then this runs once.
typedef void (*T_event_end_fn)(void *opaque);
typedef void (*T_trigger_fn)(void *payload);

T_event_env *T_event_env_create(void);
// Unregisters every descriptor (no end handler runs) and drops the pending raises through
// their triggers' drop functions. Accepts NULL.
void T_event_env_destroy(T_event_env *env);
// The process's environment, made on first use (NULL only when it cannot be made).
extern T_event_env *g_env;
T_event_env *ztd_env_init(void);

// Registers fd: 0, or -1 for a bad argument (buffer size 0 or above 64 MiB, fd < 0, fd
// registered already) or a failed allocation.
int T_event_set_file_ex_e(T_event_env *env, int fd, T_event_read_fn handler, T_event_end_fn end,
                          void *opaque, int buffer_size);
// The same without an end handler, reading up to 64 KiB.
int T_event_set_file_e(T_event_env *env, int fd, T_event_read_fn handler, void *opaque);
// Unregisters fd without calling its end handler: its opaque, or NULL when fd was not
// registered.
void *T_event_del_socket_e(T_event_env *env, int fd);

// One turn: the raises pending when it starts run first, in order; then the descriptors are
// polled (timeout in ms, -1 forever; 0 once raises ran) and each readable one is read once.
// The number of handlers run (triggers, reads and ends), or -1 when poll failed.
int T_event_run_once(T_event_env *env, int timeout_ms);
// Registered descriptors and pending raises.
int T_event_num_files(T_event_env *env);
int T_event_num_pending(T_event_env *env);

// A trigger: handler runs each raise's payload; drop releases a payload that is removed
// before it ran (NULL: nothing to release). Destroy a trigger only once no environment holds
// a raise of it.
T_trigger *T_trigger_create(const char *name, T_trigger_fn handler, T_trigger_fn drop);
void T_trigger_destroy(T_trigger *trigger);
// Queues payload on env for the next turn; owner marks the raise for removal. 0 or -1.
int T_trigger_raise(T_trigger *trigger, T_event_env *env, void *payload, const void *owner);
// Removes env's pending raises of trigger marked with owner, dropping each: how many.
int T_trigger_remove_pending(T_trigger *trigger, T_event_env *env, const void *owner);

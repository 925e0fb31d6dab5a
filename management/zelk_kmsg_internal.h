// Kernel-message dispatch inside the library: the dispatcher of one registered descriptor,
// the buffer walk and the default handler, which a fuzz target can call on crafted buffers.
#pragma once

#include <cstdint>

#include "zelk_kmsg.h"

enum { ZTKMSG_DISPATCH_CONTEXT = 0x1u }; // the record handler receives the context

// One per registered descriptor (runtime allocator).
struct ztkmsg_dispatcher {
    union {
        ztkmsg_record_fn plain;
        ztkmsg_record_ctx_fn with_context;
    } handler;
    ztkmsg_end_fn end;
    T_event_env *env;
    uintptr_t zero[2];
    void *context;
    uint32_t flags;
    // A handler may unregister its own descriptor: the walk then stops after that record,
    // and the dispatcher is freed once the walk is over.
    int busy, dead;
};

// Walks one read: a buffer not 4-byte aligned, or any record whose header or payload does not
// fit or whose length is not a multiple of 4, drops the whole buffer; otherwise the record
// handler runs for each record in order, until a handler unregisters the descriptor. The
// records handled (0 for a dropped buffer).
int kmsg_handle_local(const ztkmsg_dispatcher *dispatcher, const void *buffer, uint32_t length);
// The default record handler: the trap's registration by the id at the payload's start.
void zt_handle_kmsg(const void *payload, uint32_t length, uint32_t type, void *context);

// Unregisters a device's descriptor from env (NULL: the table's) and frees its dispatcher
// without running its end handler. 0, or -1 when the descriptor was not registered there.
int zelk_kmsg_unregister(T_event_env *env, int fd);
// The environment a NULL argument stands for.
T_event_env *zelk_kmsg_env(T_event_env *env);

// ---- seams for tests (hidden) ----
// Forgets every registration and puts the default environment table back.
void zelk_kmsg_test_reset(void);

// Named shared memory of the statistics framework: a producer's category data passing
// between the server's writer and a client's reader. A segment is named "<name>.<suffix>"
// (at most 255 characters, no '/') and guarded by a shared mutex of the same name.
#pragma once

#include <cstdint>

#include "management/zelk_stat_producer.h"

enum { ZELK_STAT_SHMEM_READER = 1, ZELK_STAT_SHMEM_WRITER = 2 };

// Attaches a segment of record->size bytes in mode (1 reader, 2 writer): 0 or -1. A record
// that is attached already is left as it is.
int zelk_stat_shmem_alloc(zelk_stat_shmem *record, const char *name, const char *suffix, int mode);
// Copy length bytes at offset out of or into the segment, attaching it on first use: 0, or -1
// when it cannot be attached, the range passes its end, or a reader's segment is written.
int zelk_stat_shmem_read(zelk_stat_shmem *record, const char *name, const char *suffix, int mode,
                         void *buffer, uint32_t length, uint32_t offset);
int zelk_stat_shmem_write(zelk_stat_shmem *record, const char *name, const char *suffix, int mode,
                          const void *buffer, uint32_t length, uint32_t offset);
// Detaches (a writer's segment and lock are removed) and clears the record, keeping its size.
void zelk_stat_shmem_free(zelk_stat_shmem *record);

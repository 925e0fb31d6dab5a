// Running other programs: always by argument vector, searched on PATH, never through a shell,
// so no word of a command is ever read as shell syntax.
#pragma once

#include <cstddef>

struct VqProcess;

// Starts argv[0] with argv (NULL-terminated), its standard output on a pipe that VqPgetline
// reads; standard input and standard error are the caller's, no other descriptor is passed
// on. 0 on success; -1 when the program could not be started (missing, not executable):
// *handle NULL, *status 127 and errno the reason.
int VqPopen(VqProcess **handle, const char *const argv[], int *status);
// The next line of the program's output, without its newline, in buffer (size bytes with the
// NUL; a longer line comes in pieces of size - 1). 1 with *length set, 0 at the end of the
// output, -1 on a bad argument or a read error.
int VqPgetline(VqProcess *handle, char *buffer, size_t size, size_t *length);
// Reads what is left of the output, waits for the program and frees the handle. 0 with
// *status the exit status (128 + the signal for a program a signal ended); -1 on a bad
// handle or a failed wait.
int VqPclose(VqProcess *handle, int *status);
// Runs argv with the caller's standard streams. wait non-zero waits for it and gives its
// exit status; 0 returns once it started (*status 0), and the caller reaps it. 0 on success;
// -1 when it could not be started (*status 127) or the wait failed.
int VqSystem(const char *const argv[], int *status, int wait);

// The number of processors online: 1 with *count set, 0 when it cannot be had. A count set by
// plat_set_processor_count (tests) is answered instead.
int VqGetProcessorCount(int *count);

// Non-zero when a process of that pid exists (kill(pid, 0) succeeds or fails with EPERM: it
// is there but not ours to signal). A pid of 0 or below is never a process here. The second
// argument is not used.
int VqProcessExist(int pid, int unused);

// ---- seam for tests (hidden) ----
// Fixes the count VqGetProcessorCount answers (0: the machine's again; negative: it fails).
void plat_set_processor_count(int count);

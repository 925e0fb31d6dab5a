// Cyclic log files: a file that, when the next write would pass its size, moves to
// "<path>.1" (and "<path>.1" to "<path>.2", up to "<path>.<count-1>", the oldest dropped) while
// writing starts again in an empty "<path>".
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatCyclicFile;

// Opens path for appending (made when missing); bytes is the most each file holds (at least 1)
// and count the number of files kept (at least 1). NULL with errno set on failure.
PlatCyclicFile *CyclicFileOpen(const char *path, uint64_t bytes, int count);
// Writes length bytes, rotating first when the file holds something and the write would pass
// the size (a write longer than the size fills one file alone). 0, or -1 with errno set.
int CyclicFileWrite(PlatCyclicFile *file, const void *data, size_t length);
// Accepts NULL.
void CyclicFileClose(PlatCyclicFile *file);

// The kernel debug reader's pieces: the printed form of debug records and the writer behind it,
// the double-buffered reads of the kernel's, the virtual systems' and the acceleration devices'
// debug buffers, and their merge in time order.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "management/zelk_debug_internal.h"
#include "zelk_ioctl.h"

struct PlatCyclicFile;

// ---- the printed form of records ----

// Field flags (-p words): each word adds its bit to the default; "cpu" clears
// ZELK_KDEBUG_F_CPU, which is the processor field.
enum : uint32_t {
    ZELK_KDEBUG_F_PROC = 0x1,
    ZELK_KDEBUG_F_PID = 0x2,
    ZELK_KDEBUG_F_DATE = 0x4,
    ZELK_KDEBUG_F_MID = 0x8,
    ZELK_KDEBUG_F_TYPE = 0x10,
    ZELK_KDEBUG_F_FREQ = 0x20,
    ZELK_KDEBUG_F_TOPIC = 0x40,
    ZELK_KDEBUG_F_TIME = 0x80,
    ZELK_KDEBUG_F_TICKS = 0x100,
    ZELK_KDEBUG_F_TID = 0x200,
    ZELK_KDEBUG_F_TEXT = 0x400,
    ZELK_KDEBUG_F_ERRNO = 0x800,
    ZELK_KDEBUG_F_HOST = 0x1000,
    ZELK_KDEBUG_F_VSID = 0x2000,
    ZELK_KDEBUG_F_CPU = 0x4000,
    ZELK_KDEBUG_F_ALL = 0x7fff,
    ZELK_KDEBUG_FIELDS_DEFAULT = 0x4408,
    ZELK_KDEBUG_FIELDS_USER = 0x6408, // user mode: the default and vsid
};
// Time modes: the time of day only with its field, in seconds (-t), with microseconds (-T).
enum { ZELK_KDEBUG_TIME_FIELD = 0, ZELK_KDEBUG_TIME_SECONDS = 1, ZELK_KDEBUG_TIME_MICRO = 2 };
constexpr size_t ZELK_KDEBUG_HDR_SIZE = sizeof(zelk_kdebug_rec_hdr);

// Set by the reader's signal handlers: the printer and the reader stop at the next record.
extern volatile sig_atomic_t zelk_kdebug_stop;

// Adds the bits of the comma-separated words of text (any case) to *flags: 0, or -1 at an
// unknown word (*flags then holds the words before it).
int zelk_kdebug_parse_fields(const char *text, uint32_t *flags);

// Prints every record of buffer[0..length) to the output (below). tool 2 names the instances
// "ruk", else "zt"; device_log: the records of acceleration device `device`, into its log.
// 0, or -1 when a bad header or message ended the buffer early (the rest is discarded).
int zelk_debug_report(const uint8_t *buffer, size_t length, int time_mode, uint32_t fields,
                      int tool, int device_log, int device);

// The output: the open device log while there is one (the printer only), else the open cyclic
// file, else standard output. zelk_kdebug_output formats for the cyclic file into a
// process-wide buffer that grows from 256 bytes up to 256 KiB.
void zelk_kdebug_output(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Neither is owned here; NULL closes the road.
void zelk_kdebug_set_cyclic(PlatCyclicFile *file);
void zelk_kdebug_set_device_log(FILE *file);
// Frees the format buffer (the next output makes a new one).
void zelk_kdebug_output_release(void);

// ---- the reader's buffers ----

// One array of buffer records, each with its descriptor and a buffer of `size` bytes. The
// library's own pointers are kept beside the records, so an answer that rewrote a record or a
// descriptor is read through them, never through what the host left.
struct zelk_debug_vs_arr {
    zelk_kdebug_buf_rec *recs;
    zelk_kdebug_buf_desc **descs;
    uint8_t **bufs;
    uint32_t *filled; // bytes each buffer holds, checked against size
    uint32_t *used;   // bytes of each buffer merged so far
    uint32_t count;
    uint32_t size;
};
// Two arrays: the first cycle fills both, every later one fills the older, which becomes the
// newer.
struct zelk_debug_vs_runtime {
    zelk_debug_vs_arr arrs[2];
    bool first_cycle;
    int newer; // index of the array filled last
};
// Allocates count records and their buffers: 0, or -12 (ENOMEM) with nothing left allocated.
int zelk_debug_init_all_vs_arr(zelk_debug_vs_arr *arr, uint32_t count, uint32_t size);
void zelk_debug_free_vs_arr(zelk_debug_vs_arr *arr);
// Both arrays: 0, or -1 with nothing left allocated.
int zelk_debug_vs_runtime_init(zelk_debug_vs_runtime *rt, uint32_t count, uint32_t size);
void zelk_debug_vs_runtime_free(zelk_debug_vs_runtime *rt);

// A saved debug buffer (-i): every read hands out whole records, keeping a record cut by the
// read's end for the next one.
struct zelk_kdebug_input;
zelk_kdebug_input *zelk_kdebug_input_open(const char *path);
void zelk_kdebug_input_close(zelk_kdebug_input *in);
// True once the file is read to its end and no whole record is left.
bool zelk_kdebug_input_done(const zelk_kdebug_input *in);
// The bytes left at the end that make no whole record (NULL, 0 when none).
const uint8_t *zelk_kdebug_input_tail(const zelk_kdebug_input *in, size_t *length);

// Where one filling reads from: a saved file, or the kernel: the selected virtual-system
// entries (slots 1 and 9) and then the kernel driver (slots 1 and 10), or one acceleration
// device (slots 1 and 10, its buffers in acceleration mode). The array's buffers are laid
// out in that order: each entry's, then the kernel's.
struct zelk_kdebug_source {
    zelk_kdebug_input *input;
    int device; // -1, or the acceleration device
    int num_entries;
    struct {
        int id;
        uint32_t buffers;
        bool gone; // left the run: it no longer exists
    } entries[ZELK_DEBUG_MAX_VS];
    uint32_t kernel_buffers; // 0 when the kernel is not read
};
// One filling of arr: every buffer is emptied first, so a buffer whose request failed stays
// empty. *bytes: what came in. 0 when some request (or the file) answered, -1 when none did.
int zelk_debug_get_vs_data(zelk_debug_vs_arr *arr, zelk_kdebug_source *src, size_t *bytes);

// Merges what both arrays still hold into out, in time order: among the current records of
// every buffer (scanned buffer by buffer, the older array's before the newer's) a record
// flagged ZELK_KDEBUG_REC_FIRST comes first, then the earlier order word by signed 32-bit
// difference, the first scanned winning ties. A merged record is consumed. *out_len: bytes
// written. 0 when both arrays are consumed, 1 when out is full (call again after using it),
// -1 for a record that does not fit in what is left of its buffer (device: the acceleration
// device's index in the message, -1 for the kernel's).
int merge_all_vss(zelk_debug_vs_arr *older, zelk_debug_vs_arr *newer, uint8_t *out, size_t capacity,
                  size_t *out_len, int device);

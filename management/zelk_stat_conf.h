// The statistics configuration file, through which the statistics servers of a host announce
// their producers to clients in other processes: one element per (producer, server key) with
// the registration's timestamp, 0 once unregistered.
//
// The file is "<product root>/conf/QMV_conf.C" (or the path override): the line "QMV_CONF 1",
// then one line per element, producer TAB server TAB timestamp ("%d"). '%', TAB, CR, LF and
// the other control bytes are written as %XX; each field holds at most 31 characters. A file
// that breaks any of this is refused whole, and never rewritten from.
//
// Between processes each read-modify-write holds an exclusive flock on "QMV_conf.C.lock" in
// the same folder (reads hold it shared), and new content replaces the file by rename, so a
// reader sees the old file or the new one, never half of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct zelk_stat_conf_set;

// The caller's handle (zero it before first use); zelk_stat_destroy_conf releases what a
// read put in it.
struct zelk_stat_conf {
    zelk_stat_conf_set *set; // NULL: nothing read, a missing file or an empty one
    uint32_t count;          // elements
    uint32_t cursor;         // the next element zelk_stat_conf_read_next_producer returns
};

enum { ZELK_STAT_CONF_FIELD_MAX = 31, ZELK_STAT_CONF_PATH_MAX = 1024 };

// Reads the file into the handle (dropping what it held): 0, also for a missing or empty
// file (no set then), or -1 for a file that is not a configuration.
int zelk_stat_read_conf(zelk_stat_conf *conf);
// Replaces the file with the handle's set; a handle without a set writes nothing (0).
int zelk_stat_write_conf(zelk_stat_conf *conf);
// The element at the cursor: producer and server cut to their buffers' sizes, the timestamp
// converted; *more tells whether elements remain. At the end nothing is copied (0, *more 0).
// -1 when the handle holds no set.
int zelk_stat_conf_read_next_producer(zelk_stat_conf *conf, char *producer, size_t producer_size,
                                      char *server, size_t server_size, int *timestamp, int *more);
uint32_t zelk_stat_conf_count(const zelk_stat_conf *conf);
void zelk_stat_destroy_conf(zelk_stat_conf *conf);

// The element of (producer, server) gets the timestamp, or is appended.
int zelk_stat_add_producer_to_conf(const char *producer, const char *server, int timestamp);
// Every element of the producer (NULL: all) whose server key begins with server (NULL: any)
// gets the timestamp.
int zelk_stat_set_timestamp_in_conf(const char *producer, const char *server, int timestamp);
// Removes every element whose server key begins with the first length characters of server.
int zelk_stat_remove_server_from_conf(const char *server, size_t length);

// The configuration mutex; the server's start-up makes it.
int zelk_stat_conf_init(void);
// The path override (at most 1024 characters); NULL or "" restores the product root's file.
// -1 for a longer path.
int zelk_stat_conf_set_path(const char *path);
// The file in use now.
std::string zelk_stat_conf_path(void);

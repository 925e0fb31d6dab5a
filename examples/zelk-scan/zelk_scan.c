/* zelk-scan: scans files with a matcher compiled from a pattern file and prints every match
 * as FILE:OFFSET:ID (the offset of the match's last byte, the pattern's line number).
 *
 *   zelk-scan [--chunk-size N] PATTERNS FILE...
 *   zelk-scan --help | --version
 *
 * Pattern lines are T:TEXT with T one of s (string), w (word), e (expression) and
 * d (domain); '#' lines and blank lines are skipped. A file of words only gets the word
 * matcher; words do not mix with the other types.
 *
 * Exit status: 0 when every file was scanned, 1 for a usage or pattern error, 2 when a file
 * could not be read (the others are still scanned). */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelk_apps.h"
#include "zelk_pm.h"
#include "zelk_vbuf.h"

/* Loads a pattern file into a list, compiles one matcher from it and runs that over each file in
   pieces. scan_file carries recent, already scanned bytes into the next piece so that matches
   crossing a boundary are found: as a vbuf for ordinary patterns, as bytes in front of the piece
   for words. The callback turns piece offsets into file offsets, drops matches that end in the
   carried bytes and collects the rest. They are sorted and printed only after the whole file is
   scanned. Pattern ids are line numbers throughout. */
enum { HISTORY = 64 * 1024, DEFAULT_CHUNK = 1024 * 1024 };

/* ---- the host: there is no kernel driver behind this program ---- */

static int no_driver_ioctl(void *handle, zelk_ioctl_request *req) {
    (void)handle;
    (void)req;
    errno = ENODEV;
    return -1;
}

static void *no_driver_handle(zelk_ioctl_request *req, int target, int context) {
    (void)req;
    (void)target;
    (void)context;
    errno = ENODEV;
    return NULL;
}

/* ---- patterns ---- */

typedef struct {
    uint32_t *domain_len; /* per line: a domain's length without its metadata, else 0 */
    uint32_t lines;
    uint32_t count;
    int words_only;
} pattern_info;

/* Reads until fread returns nothing, doubling the buffer from 4096 bytes. The result is
   NUL-terminated and the caller frees it; on failure it is NULL with errno set. */
static char *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    char *data = NULL;
    size_t used = 0, room = 0;
    if (!f)
        return NULL;
    for (;;) {
        /* Growing first means fread is never asked for 0 bytes, whose 0 result would look like the
           end of the file. It also gives an empty file a buffer for its NUL. */
        if (used == room) {
            size_t grown = room ? room * 2 : 4096;
            char *p = realloc(data, grown + 1);
            if (!p) {
                free(data);
                fclose(f);
                errno = ENOMEM;
                return NULL;
            }
            data = p;
            room = grown;
        }
        size_t n = fread(data + used, 1, room - used, f);
        used += n;
        if (n == 0)
            break;
    }
    if (ferror(f)) {
        int e = errno;
        free(data);
        fclose(f);
        errno = e ? e : EIO;
        return NULL;
    }
    fclose(f);
    data[used] = '\0';
    *size = used;
    return data;
}

static int pattern_error(const char *path, uint32_t line, const char *message) {
    fprintf(stderr, "%s:%u: %s\n", path, line, message);
    return 1;
}

/* Adds every pattern line to list. 0, or 1 after reporting the bad line. */
static int load_patterns(const char *path, zelk_pm_patterns *list, pattern_info *info) {
    size_t size = 0;
    char *text = read_file(path, &size);
    if (!text) {
        fprintf(stderr, "zelk-scan: %s: %s\n", path, strerror(errno));
        return 1;
    }
    /* One more than the newlines, which covers a last line without one: a file of s:a, newline,
       s:b has 1 newline and 2 lines. */
    uint32_t lines = 1;
    for (size_t i = 0; i < size; ++i)
        lines += text[i] == '\n';
    /* Indexed by line numbers that start at 1, hence the extra entry; calloc leaves 0 for every
       line that is not a domain. */
    info->domain_len = calloc(lines + 1, sizeof(uint32_t));
    info->lines = lines;
    if (!info->domain_len) {
        free(text);
        return pattern_error(path, 0, "out of memory");
    }
    int has_words = 0, has_others = 0, rc = 0;
    uint32_t line = 0;
    char *cursor = text, *end = text + size;
    while (rc == 0 && cursor < end) {
        char *eol = memchr(cursor, '\n', (size_t)(end - cursor));
        char *stop = eol ? eol : end;
        char *next = eol ? eol + 1 : end;
        ++line;
        if (stop > cursor && stop[-1] == '\r')
            --stop;
        size_t len = (size_t)(stop - cursor);
        if (len == 0 || cursor[0] == '#') {
            cursor = next;
            continue;
        }
        if (len < 2 || cursor[1] != ':' || !strchr("swed", cursor[0])) {
            rc = pattern_error(path, line, "expected T:TEXT with T one of s, w, e, d");
            break;
        }
        const char type = cursor[0];
        const char *body = cursor + 2;
        uint32_t body_len = (uint32_t)(len - 2);
        if ((type == 'w' && has_others) || (type != 'w' && has_words)) {
            rc = pattern_error(path, line, "words cannot be mixed with other pattern types");
            break;
        }
        int added;
        switch (type) {
        case 's':
            /* The line number is the pattern's id here and in the other adds, so a match or
               compile error leads back to its line. */
            added = zelk_pm_patterns_add_simple_pattern(list, body, body_len, line, 0);
            break;
        case 'w':
            added = zelk_pm_patterns_add_word(list, body, body_len, line, 0);
            break;
        case 'e':
            added = zelk_pm_patterns_add_pattern(list, body, body_len, line, 0);
            break;
        default: {
            /* Parsing moves copies of the pointer and length; the add below still gets the whole
               body with its metadata. */
            const char *t = body;
            uint32_t t_len = body_len, flags = 0;
            /* The domain engine reports a hit's first byte: keep the length to find the
             * last one. */
            if (zelk_pm_patterns_parse_metadata(NULL, NULL, &t, &t_len, &flags, 0) != 0)
                t_len = 0;
            /* A 0 left by a failed parse makes on_match take the reported offset unchanged. */
            info->domain_len[line] = t_len;
            added = zelk_pm_patterns_add_domain_pattern(list, body, body_len, line, 0);
            break;
        }
        }
        if (added != 0) {
            rc = pattern_error(path, line, "the pattern could not be added");
            break;
        }
        has_words |= type == 'w';
        has_others |= type != 'w';
        ++info->count;
        cursor = next;
    }
    free(text);
    if (rc == 0 && info->count == 0)
        rc = pattern_error(path, line, "no patterns");
    info->words_only = has_words;
    return rc;
}

/* ---- matches ---- */

typedef struct {
    uint64_t offset;
    uint32_t id;
} match;

/* One list serves a whole file: items pile up over all its pieces, while base and skip are set
   again before each scan. */
typedef struct {
    match *items;
    size_t count, room;
    int failed;
    /* the current piece */
    uint64_t base; /* file offset of the piece's offset 0 */
    uint32_t skip; /* matches ending before this were reported already */
    const pattern_info *patterns;
} match_list;

/* Works out the offset of the match's last byte, drops the match if that lies before skip, and
   stores the rest with file offsets. Offsets from the matcher count from the start of the history
   or tail. */
static int on_match(zelk_pm_h *pm, uint32_t id, void *user_data, const uint8_t *buf0, uint32_t len0,
                    uint32_t end, struct zelk_vbuf *vbuf, int *cont) {
    (void)pm;
    (void)buf0;
    (void)len0;
    (void)vbuf;
    (void)cont;
    match_list *m = user_data;
    uint64_t last = end;
    /* A domain 11 bytes long reported at offset 20 ends at 20 + 11 - 1 = 30. */
    if (id <= m->patterns->lines && m->patterns->domain_len[id])
        last = (uint64_t)end + m->patterns->domain_len[id] - 1;
    /* With 100 carried bytes the new piece starts at offset 100: a match ending at 99 was seen
       last time, one ending at 100 is new even if it began earlier. */
    if (last < m->skip)
        return 0;
    if (m->count == m->room) {
        size_t grown = m->room ? m->room * 2 : 256;
        match *p = realloc(m->items, grown * sizeof *p);
        if (!p) {
            m->failed = 1;
            return -1;
        }
        m->items = p;
        m->room = grown;
    }
    m->items[m->count].offset = m->base + last;
    m->items[m->count].id = id;
    ++m->count;
    return 0;
}

/* Compares instead of subtracting, as a 64-bit difference would not fit the int result. The sort
   puts equal matches side by side, which the printing loop relies on to drop repeats. */
static int by_offset_then_id(const void *a, const void *b) {
    const match *x = a, *y = b;
    if (x->offset != y->offset)
        return x->offset < y->offset ? -1 : 1;
    return x->id < y->id ? -1 : x->id > y->id;
}

/* ---- scanning ---- */

static void free_chunk(void *data, uint32_t size, uint32_t flags) {
    (void)size;
    (void)flags;
    free(data);
}

/* Keeps the last bytes of a scanned piece as history. */
static int remember(zelk_vbuf *history, const uint8_t *piece, size_t len) {
    /* A copy is needed because scan_file overwrites its buffer for the next piece. Of a
       1048576-byte piece the last 65536 bytes are kept. */
    if (len > HISTORY) {
        piece += len - HISTORY;
        len = HISTORY;
    }
    if (len == 0)
        return 0;
    uint8_t *copy = malloc(len);
    if (!copy)
        return -1;
    memcpy(copy, piece, len);
    /* Once this succeeds the vbuf owns the copy and releases it through free_chunk; if the add
       fails it is still ours to free. */
    if (zelk_vbuf_add_buffer_ex(history, copy, (uint32_t)len, free_chunk, 0) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}

/* Where a piece may end: after its last blank or line break, unless that holds back more
 * than the history can carry. */
static size_t cut_point(const uint8_t *data, size_t len) {
    /* Searches back from the end. For the 10 bytes of "foo bar ba" the last blank is at index 7,
       so the result is 8 and "ba" waits for the next read. A result of 0 asks the caller to read
       more. */
    size_t i = len;
    while (i > 0) {
        uint8_t c = data[i - 1];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            break;
        --i;
    }
    /* No blank yet: wait for one, unless the history could not carry what waits. */
    if (i == 0)
        return len > HISTORY ? len : 0;
    /* Together with the test above this keeps the held bytes at HISTORY or fewer, which the size
       of scan_file's buffer depends on. */
    if (len - i > HISTORY)
        return len;
    return i;
}

typedef struct {
    zelk_pm_h *pm;
    const pattern_info *patterns;
    size_t chunk;
    uint64_t total_matches;
    uint64_t bytes;
} scanner;

/* 0 when scanned, 2 when the file could not be read or scanned. */
static int scan_file(scanner *s, const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "zelk-scan: %s: %s\n", path, strerror(errno));
        return 2;
    }
    int rc = 0;
    match_list matches = {0};
    matches.patterns = s->patterns;
    zelk_vbuf *history = s->patterns->words_only ? NULL : zelk_vbuf_create(HISTORY, 0);
    /* buf: [tail (words only)] [held bytes] [new chunk] */
    size_t room = HISTORY + HISTORY + s->chunk;
    /* Tail and held bytes each stay within HISTORY, so a full chunk always fits behind them: 65536
       + 65536 + 1048576 = 1179648 bytes by default. */
    uint8_t *buf = malloc(room);
    size_t tail = 0, held = 0;
    uint64_t file_pos = 0; /* file offset of the first held byte */
    int at_end = 0;
    if (!buf || (!s->patterns->words_only && !history)) {
        fprintf(stderr, "zelk-scan: %s: %s\n", path, strerror(ENOMEM));
        rc = 2;
        at_end = 1;
    }
    while (!at_end) {
        size_t got = fread(buf + tail + held, 1, s->chunk, f);
        /* fread fills the request unless it meets the end or an error, so a short count means one
           of the two. */
        if (got < s->chunk) {
            if (ferror(f)) {
                fprintf(stderr, "zelk-scan: %s: %s\n", path, strerror(errno ? errno : EIO));
                rc = 2;
                break;
            }
            at_end = 1;
        }
        size_t avail = held + got;
        if (avail == 0)
            break;
        /* Nothing follows at the end of the file, so the held bytes are scanned too, blank or not. */
        size_t piece = at_end ? avail : cut_point(buf + tail, avail);
        if (piece == 0) {
            held = avail;
            continue;
        }
        int exec_rc;
        if (s->patterns->words_only) {
            /* The word matcher takes no history: the tail goes in front as bytes. */
            matches.base = file_pos - tail;
            matches.skip = (uint32_t)tail;
            exec_rc = zelk_pm_exec_ex(s->pm, buf, (uint32_t)(tail + piece), NULL, NULL, &matches,
                                      ZELK_PM_EXEC_ALL_MATCHES);
        } else {
            uint32_t h = zelk_vbuf_size(history);
            /* With file_pos 1000000 and 65536 bytes of history the base is 934464, so an end of
               65540 is file offset 1000004. */
            matches.base = file_pos - h;
            matches.skip = h;
            exec_rc = zelk_pm_exec_ex(s->pm, buf + tail, (uint32_t)piece, history, NULL, &matches,
                                      ZELK_PM_EXEC_ALL_MATCHES);
        }
        if (exec_rc != 0 || matches.failed) {
            fprintf(stderr, "zelk-scan: %s: scan failed\n", path);
            rc = 2;
            break;
        }
        s->bytes += piece;
        if (s->patterns->words_only) {
            size_t keep = tail + piece < HISTORY ? tail + piece : HISTORY;
            /* One move brings the new tail and the unscanned bytes to the front together, which
               keeps them adjacent. The ranges can overlap, hence memmove. */
            memmove(buf, buf + tail + piece - keep, keep + (avail - piece));
            tail = keep;
        } else {
            if (remember(history, buf + tail, piece) != 0) {
                fprintf(stderr, "zelk-scan: %s: %s\n", path, strerror(ENOMEM));
                rc = 2;
                break;
            }
            memmove(buf + tail, buf + tail + piece, avail - piece);
        }
        held = avail - piece;
        file_pos += piece;
    }
    fclose(f);
    /* A file that failed part-way prints no matches at all, not a partial list. */
    if (rc == 0) {
        if (matches.count)
            qsort(matches.items, matches.count, sizeof(match), by_offset_then_id);
        for (size_t i = 0; i < matches.count; ++i) {
            /* A match may reach the callback once per candidate: print it once. */
            if (i && matches.items[i].offset == matches.items[i - 1].offset &&
                matches.items[i].id == matches.items[i - 1].id)
                continue;
            printf("%s:%llu:%u\n", path, (unsigned long long)matches.items[i].offset,
                   matches.items[i].id);
            ++s->total_matches;
        }
    }
    free(matches.items);
    free(buf);
    if (history)
        zelk_vbuf_destroy(history);
    return rc;
}

static const char usage_text[] = "usage: zelk-scan [--chunk-size N] PATTERNS FILE...\n"
                                 "       zelk-scan --help | --version\n";

static int usage(void) {
    fputs(usage_text, stderr);
    return 1;
}

static int help(void) {
    fputs(usage_text, stdout);
    printf("\n"
           "Scans each FILE with the patterns of PATTERNS and prints every match as\n"
           "FILE:OFFSET:ID: the offset of the match's last byte, the pattern's line number.\n"
           "Pattern lines are T:TEXT with T one of s (string), w (word), e (expression) and\n"
           "d (domain); '#' lines and blank lines are skipped. Words do not mix with the\n"
           "other types.\n"
           "\n"
           "  --chunk-size N  read the files N bytes at a time (1 to %u, default %u)\n"
           "  --help          print this help and exit\n"
           "  --version       print the library's version and exit\n"
           "  --              end of options\n"
           "\n"
           "Exit status: 0 every file scanned, 1 usage or pattern error, 2 a file could not\n"
           "be read (the other files are still scanned).\n",
           1u << 30, (unsigned)DEFAULT_CHUNK);
    return 0;
}

int main(int argc, char **argv) {
    size_t chunk = DEFAULT_CHUNK;
    int i = 1;
    /* A lone dash is not an option; it falls through as a file name. */
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char *opt = argv[i++];
        if (strcmp(opt, "--") == 0)
            break;
        if (strcmp(opt, "--help") == 0)
            return help();
        if (strcmp(opt, "--version") == 0) {
            printf("zelk-scan %s\n", __zelk_apps_version_info->version);
            return 0;
        }
        if (strcmp(opt, "--chunk-size") != 0) {
            fprintf(stderr, "zelk-scan: unknown option %s\n", opt);
            return usage();
        }
        if (i >= argc)
            return usage();
        char *end = NULL;
        unsigned long long n = strtoull(argv[i], &end, 10);
        /* Rejects trailing text such as 64k, and 0, with which nothing would be read. The upper
           limit keeps tail, held bytes and chunk together well below 2^32, as the matcher is given
           32-bit lengths. */
        if (!end || *end || n == 0 || n > (1ull << 30))
            return usage();
        chunk = (size_t)n;
        ++i;
    }
    if (argc - i < 2)
        return usage();
    const char *pattern_path = argv[i++];

    zelk_apps_callbacks host;
    memset(&host, 0, sizeof host);
    host.zelk_apps_ioctl_cb = no_driver_ioctl;
    host.zelk_apps_get_handle_cb = no_driver_handle;
    if (zelk_apps_init(&host) != 0) {
        fprintf(stderr, "zelk-scan: the library did not start\n");
        return 1;
    }
    int status = 0;
    pattern_info patterns = {0};
    zelk_pm_patterns *list = zelk_pm_patterns_create();
    zelk_pm_h *pm = NULL;
    if (!list || load_patterns(pattern_path, list, &patterns) != 0) {
        status = 1;
    } else {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        /* Both take the same callback. The choice must agree with the words_only branch in
           scan_file, which decides how earlier bytes are passed. */
        pm = patterns.words_only ? zelk_pm_compile_with_wm(list, on_match, 0, &err, "zelk-scan")
                                 : zelk_pm_compile(list, on_match, 0, &err, "zelk-scan");
        if (!pm) {
            uint32_t line = err.pattern_id >= 0 ? (uint32_t)err.pattern_id : 0;
            pattern_error(pattern_path, line, err.message ? err.message : "compile failed");
            status = 1;
        }
    }
    if (pm) {
        scanner s = {pm, &patterns, chunk, 0, 0};
        int files = 0;
        for (; i < argc; ++i, ++files)
            if (scan_file(&s, argv[i]) != 0)
                status = 2;
        /* Goes to stderr, leaving stdout with match lines alone. The byte total counts scanned
           file bytes once, without the carried ones. */
        fprintf(stderr, "zelk-scan: %u patterns, %d files, %llu bytes, %llu matches\n",
                patterns.count, files, (unsigned long long)s.bytes,
                (unsigned long long)s.total_matches);
        /* The matcher goes first, then the list, then the library. domain_len must last until the
           scans are over, as on_match reads it. */
        zelk_pm_destroy(pm);
    }
    zelk_pm_patterns_destroy(list);
    free(patterns.domain_len);
    zelk_apps_fini();
    return status;
}

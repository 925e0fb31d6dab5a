// The statistics configuration file: reading, writing and the three read-modify-write
// operations, under the configuration mutex within the process and a lock file between
// processes.
#include "management/zelk_stat_conf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "management/zelk_stat_server.h"
#include "platform/plat_os.h"
#include "platform/plat_product.h"
#include "platform/plat_text.h"
#include "zelk_stat.h"
#include "zt_kmem.h"

namespace {

// One line of the file in decoded form. Each array leaves room for the terminating NUL after the
// longest permitted field, and the timestamp stays text until a caller asks for it as a number.
struct Element {
    char producer[ZELK_STAT_CONF_FIELD_MAX + 1];
    char server[ZELK_STAT_CONF_FIELD_MAX + 1];
    char timestamp[ZELK_STAT_CONF_FIELD_MAX + 1];
};

} // namespace

// Held through the set pointer of zelk_stat_conf. A NULL set means that no file or an empty one
// was read, while a set without elements stands for a file that holds just the header, and the two
// are written differently.
struct zelk_stat_conf_set {
    std::vector<Element> elements;
};

namespace {

const char kTopic[] = "Z_STAT";
const char kHeader[] = "QMV_CONF 1";
const char kFolder[] = "conf";
const char kFileName[] = "QMV_conf.C";

#define CONF_NOTICE(...) ZELK_DPRINT_NOTICE(kTopic, __VA_ARGS__)

uintptr_t g_mutex = 0;
// Guards g_override alone, so the path can be set or asked for without waiting for a running file
// operation. A Session takes it while holding g_mutex, and path_now releases it before returning.
std::mutex g_path_lock;
std::string g_override;

// The scan stops one past the limit, so an overlong or unterminated text is not read further. With
// a limit of 31, a length of 31 passes and 32 fails.
bool field_fits(const char *text) {
    return strnlen(text, ZELK_STAT_CONF_FIELD_MAX + 1) <= ZELK_STAT_CONF_FIELD_MAX;
}

// Tab and newline separate fields and lines, so control bytes must not appear raw inside a field,
// and '%' must be escaped because it starts an escape. Bytes from 0x80 up pass unchanged.
bool needs_escape(unsigned char c) {
    return c == '%' || c < 0x20 || c == 0x7f;
}

void escape_into(std::string &out, const char *field) {
    static const char kHex[] = "0123456789ABCDEF";
    // Reading the bytes as unsigned keeps those from 0x80 up from turning negative, which would
    // make them look like control bytes and break the index into kHex. A tab (0x09) becomes %09
    // and a percent sign becomes %25.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(field); *p; ++p) {
        if (needs_escape(*p)) {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
}

// One field of a line: its escapes decoded, at most 31 characters, no raw control byte and no
// NUL.
bool unescape(const char *begin, const char *end, char *out) {
    size_t n = 0;
    for (const char *p = begin; p < end;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '%') {
            // An escape needs three bytes before the end of the field, so a cut-off "%4" is
            // refused without looking past it. "%41" gives 4 * 16 + 1 = 65, the letter A; %00 is
            // refused because it would end the string early.
            const int hi = end - p >= 3 ? plat_hex_value(p[1]) : -1;
            const int lo = end - p >= 3 ? plat_hex_value(p[2]) : -1;
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            c = static_cast<unsigned char>(hi * 16 + lo);
            p += 3;
        } else if (needs_escape(c)) {
            return false;
        } else {
            ++p;
        }
        // The limit counts decoded characters, so a field of 31 escapes takes 93 bytes in the file
        // and still fits. Testing before the store keeps the last array byte free for the NUL.
        if (n == ZELK_STAT_CONF_FIELD_MAX)
            return false;
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
    return true;
}

// The elements of a file's text, or NULL when it is not a configuration.
zelk_stat_conf_set *parse(const std::string &text) {
    size_t line_end = text.find('\n');
    // The whole first line must equal the header. When the text has no newline, line_end is npos
    // and the comparison covers all of it, so a header alone parses to an empty set.
    if (text.compare(0, line_end, kHeader) != 0)
        return nullptr;
    auto *set = new (std::nothrow) zelk_stat_conf_set;
    if (set == nullptr)
        return nullptr;
    bool good = true;
    try {
        // Here at is the newline before the next line. Requiring a byte after it means the final
        // newline does not produce an empty last line; a blank line in the middle is still parsed
        // and fails for lack of tabs.
        for (size_t at = line_end; good && at != std::string::npos && at + 1 < text.size();) {
            const size_t begin = at + 1;
            at = text.find('\n', begin);
            const size_t end = at == std::string::npos ? text.size() : at;
            const char *line = text.data() + begin;
            const char *stop = text.data() + end;
            const char *tab1 = std::find(line, stop, '\t');
            // Without a first tab the second search is skipped, since tab1 + 1 would lie past the
            // end. Both then equal stop and the line is refused.
            const char *tab2 = tab1 == stop ? stop : std::find(tab1 + 1, stop, '\t');
            Element e{};
            // Exactly two tabs are required, as in "p<tab>s<tab>5". One bad line rejects the whole
            // file, so a later write cannot silently drop the entries that did not parse.
            good = tab2 != stop && std::find(tab2 + 1, stop, '\t') == stop &&
                   unescape(line, tab1, e.producer) && unescape(tab1 + 1, tab2, e.server) &&
                   unescape(tab2 + 1, stop, e.timestamp);
            if (good)
                set->elements.push_back(e);
        }
    } catch (const std::bad_alloc &) {
        good = false;
    }
    if (!good) {
        delete set;
        return nullptr;
    }
    return set;
}

// Writes the format that parse reads: the header line, then one line per element with its fields
// escaped and separated by tabs.
std::string render(const zelk_stat_conf_set &set) {
    std::string text = kHeader;
    text += '\n';
    for (const Element &e : set.elements) {
        escape_into(text, e.producer);
        text += '\t';
        escape_into(text, e.server);
        text += '\t';
        escape_into(text, e.timestamp);
        text += '\n';
    }
    return text;
}

std::string path_now(bool *in_product_root) {
    std::lock_guard guard(g_path_lock);
    *in_product_root = g_override.empty();
    if (!g_override.empty())
        return g_override;
    return std::string(plat_product_root()) + "/" + kFolder + "/" + kFileName;
}

// The configuration mutex and the lock file, for one operation.
class Session {
  public:
    // An exclusive session that cannot take the lock says so under fn.
    Session(bool exclusive, const char *fn) {
        // The mutex comes first and the file lock second, and the destructor undoes them in
        // reverse. The path is copied once under the mutex, so a change of the override during the
        // operation does not split it over two files.
        MtMutexLock(g_mutex);
        bool in_root;
        path_ = path_now(&in_root);
        // A writer makes the default folder on first use. The result is ignored because the folder
        // usually exists already, and a real failure shows when the lock file cannot be opened.
        // The folder of an override path must already exist.
        if (exclusive && in_root)
            mkdir((std::string(plat_product_root()) + "/" + kFolder).c_str(), 0755);
        // The lock sits in a file of its own because write_locked replaces the configuration by
        // rename. A lock on the configuration itself would stay with the replaced file and not
        // hold back a process that opens the new one.
        lock_path_ = path_ + ".lock";
        fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // A reader without permission to create or write the lock file can still share an existing
        // one, since flock also works on a read-only descriptor.
        if (fd_ < 0 && !exclusive)
            fd_ = open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ >= 0)
            while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        // A reader that cannot open the lock still reads: the file is only ever replaced whole.
        locked_ = fd_ >= 0 || !exclusive;
        if (!locked_)
            CONF_NOTICE("%s: Failed to open file %s\n", fn, lock_path_.c_str());
    }
    ~Session() {
        if (fd_ >= 0)
            close(fd_); // releases the flock
        MtMutexUnLock(g_mutex);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool locked() const { return locked_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_, lock_path_;
    int fd_ = -1;
    bool locked_ = false;
};

// Appends until end of file, retrying interrupted reads. On an error the text may hold a part of
// the file, so the caller must not parse it.
bool read_whole(int fd, std::string &text) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(chunk, size_t(n));
    }
}

// A write may take fewer bytes than asked, so the loop continues from what is done until the whole
// text is out.
bool write_whole(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The caller holds a Session. The old contents of conf are released first, so conf must be zeroed
// or come from an earlier read; otherwise a stray set pointer would be deleted. On failure conf
// stays empty.
int read_locked(zelk_stat_conf *conf, const std::string &path, const char *fn) {
    zelk_stat_destroy_conf(conf);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        CONF_NOTICE("%s: File %s doesn't exist\n", fn, path.c_str());
        return 0;
    }
    std::string text;
    bool read_ok = false;
    try {
        read_ok = fd >= 0 && read_whole(fd, text);
    } catch (const std::bad_alloc &) {
    }
    if (fd >= 0)
        close(fd);
    // An empty file counts as no configuration, like a missing one: success with a NULL set.
    // Passing it to parse would fail on the header.
    if (read_ok && text.empty())
        return 0;
    zelk_stat_conf_set *set = read_ok ? parse(text) : nullptr;
    if (set == nullptr) {
        CONF_NOTICE("%s: Failed to get producers obj from %s\n", fn, path.c_str());
        return -1;
    }
    conf->set = set;
    conf->count = static_cast<uint32_t>(set->elements.size());
    conf->cursor = 0;
    return 0;
}

// A NULL set leaves the file untouched and still returns 0. A set whose last element was removed
// is not NULL, so it is written as a header line alone.
int write_locked(zelk_stat_conf *conf, const std::string &path, const char *fn) {
    if (conf->set == nullptr) {
        CONF_NOTICE("%s: conf is empty\n", fn);
        return 0;
    }
    std::string text, temp;
    try {
        text = render(*conf->set);
        // The temporary file is created next to the target so that rename stays within one file
        // system and swaps the file in one step. A reader sees either the old contents or the new.
        temp = path + ".XXXXXX";
    } catch (const std::bad_alloc &) {
        CONF_NOTICE("%s: sio_write failed for file %s\n", fn, path.c_str());
        return -1;
    }
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        CONF_NOTICE("%s: Failed to open file %s\n", fn, path.c_str());
        return -1;
    }
    // mkostemp creates the file readable by its owner alone, so the mode is widened before the
    // file takes the target's name.
    bool ok = fchmod(fd, 0644) == 0 && write_whole(fd, text);
    // close comes first in the expression so that the descriptor is closed even after a failed
    // write. Its result counts too, because a write error may be reported only then.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        CONF_NOTICE("%s: sio_write failed for file %s\n", fn, path.c_str());
        return -1;
    }
    return 0;
}

// What a change function tells modify: write the set back, succeed without touching the file, or
// give up with -1.
enum class Change { kWrite, kNothing, kFailed };

// Reads, changes and writes the file as one step against every other process.
int modify(const char *fn, const std::function<Change(zelk_stat_conf &)> &change) {
    zelk_stat_server_init();
    // The exclusive session spans the read, the change and the write. Releasing it in between
    // would let another process write meanwhile and have its entry overwritten. The change
    // function may get a NULL set, when the file is missing or empty.
    Session session(true, fn);
    if (!session.locked())
        return -1;
    zelk_stat_conf conf{};
    int rc = read_locked(&conf, session.path(), fn);
    if (rc == 0) {
        switch (change(conf)) {
        case Change::kWrite:
            rc = write_locked(&conf, session.path(), fn);
            break;
        case Change::kNothing:
            break;
        case Change::kFailed:
            rc = -1;
            break;
        }
    }
    zelk_stat_destroy_conf(&conf);
    return rc;
}

bool starts_with(const char *text, const char *prefix, size_t length) {
    return strncmp(text, prefix, length) == 0;
}

} // namespace

int zelk_stat_conf_init(void) {
    if (g_mutex == 0)
        g_mutex = MtMutexCreate("zelk_stat_conf_mutex");
    return g_mutex != 0 ? 0 : -1;
}

// NULL and the empty string both return to the default path under the product root. An overlong
// path is refused and the previous setting kept.
int zelk_stat_conf_set_path(const char *path) {
    if (path != nullptr && strnlen(path, ZELK_STAT_CONF_PATH_MAX + 1) > ZELK_STAT_CONF_PATH_MAX)
        return -1;
    std::lock_guard guard(g_path_lock);
    g_override = path != nullptr ? path : "";
    return 0;
}

std::string zelk_stat_conf_path(void) {
    bool in_root;
    return path_now(&in_root);
}

int zelk_stat_read_conf(zelk_stat_conf *conf) {
    zelk_stat_server_init();
    if (conf == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    Session session(false, __func__);
    return read_locked(conf, session.path(), __func__);
}

// Replaces the whole file with the contents of conf. No lock is held since conf was read, so
// entries that others added in between are lost; the operations built on modify avoid this.
int zelk_stat_write_conf(zelk_stat_conf *conf) {
    zelk_stat_server_init();
    if (conf == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    Session session(true, __func__);
    if (!session.locked())
        return -1;
    return write_locked(conf, session.path(), __func__);
}

int zelk_stat_conf_read_next_producer(zelk_stat_conf *conf, char *producer, size_t producer_size,
                                      char *server, size_t server_size, int *timestamp, int *more) {
    if (conf == nullptr || conf->set == nullptr) {
        CONF_NOTICE("%s: conf was not read\n", __func__);
        return -1;
    }
    // At the end of the set the call still returns 0 and leaves the outputs other than more
    // untouched. With two elements, more is 1 after the first call and 0 after the second and any
    // later one, so check zelk_stat_conf_count before the first call.
    if (more != nullptr)
        *more = 0;
    if (conf->cursor >= conf->set->elements.size())
        return 0;
    const Element &e = conf->set->elements[conf->cursor++];
    if (producer != nullptr && producer_size > 0)
        snprintf(producer, producer_size, "%s", e.producer);
    if (server != nullptr && server_size > 0)
        snprintf(server, server_size, "%s", e.server);
    if (timestamp != nullptr)
        *timestamp = atoi(e.timestamp);
    if (more != nullptr)
        *more = conf->cursor < conf->set->elements.size();
    return 0;
}

uint32_t zelk_stat_conf_count(const zelk_stat_conf *conf) {
    return conf != nullptr ? conf->count : 0;
}

// Zeroing the record after the delete makes a second call harmless and lets read_locked reuse the
// record.
void zelk_stat_destroy_conf(zelk_stat_conf *conf) {
    if (conf == nullptr)
        return;
    delete conf->set;
    *conf = zelk_stat_conf{};
}

int zelk_stat_add_producer_to_conf(const char *producer, const char *server, int timestamp) {
    if (producer == nullptr || server == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    // Both names are checked before the file is locked or read. The strcpy calls below rely on
    // this check.
    for (const char *field : {producer, server})
        if (!field_fits(field)) {
            CONF_NOTICE("%s: Field %.*s is longer than %d characters\n", __func__,
                        ZELK_STAT_CONF_FIELD_MAX, field, ZELK_STAT_CONF_FIELD_MAX);
            return -1;
        }
    // Taken outside the lambda, where __func__ would name the lambda's own call operator in the
    // messages.
    const char *fn = __func__;
    return modify(fn, [&](zelk_stat_conf &conf) {
        if (conf.set == nullptr) {
            conf.set = new (std::nothrow) zelk_stat_conf_set;
            if (conf.set == nullptr) {
                CONF_NOTICE("%s: ztobj_newlist failed for producers ztset\n", fn);
                return Change::kFailed;
            }
        }
        // Comparing the full array size makes this an exact match on both names. If the file holds
        // duplicates of the pair, the last one is updated.
        Element *found = nullptr;
        for (Element &e : conf.set->elements)
            if (strncmp(e.producer, producer, ZELK_STAT_NAME_SIZE) == 0 &&
                strncmp(e.server, server, ZELK_STAT_NAME_SIZE) == 0)
                found = &e;
        if (found == nullptr) {
            Element e{};
            strcpy(e.producer, producer);
            strcpy(e.server, server);
            try {
                conf.set->elements.push_back(e);
            } catch (const std::bad_alloc &) {
                CONF_NOTICE("%s: ztobj_new failed for producer_obj\n", fn);
                return Change::kFailed;
            }
            // The pointer is taken after push_back, which may move the elements.
            found = &conf.set->elements.back();
        }
        snprintf(found->timestamp, sizeof found->timestamp, "%d", timestamp);
        return Change::kWrite;
    });
}

int zelk_stat_set_timestamp_in_conf(const char *producer, const char *server, int timestamp) {
    const char *fn = __func__;
    return modify(fn, [&](zelk_stat_conf &conf) {
        if (conf.set == nullptr) {
            CONF_NOTICE("%s: conf is empty\n", fn);
            return Change::kNothing;
        }
        // A NULL producer or server matches every element. The producer is compared whole but the
        // server as a prefix, so "hostA" also covers "hostA,7". The file is rewritten even when
        // nothing matched.
        for (Element &e : conf.set->elements)
            if ((producer == nullptr || strncmp(e.producer, producer, ZELK_STAT_NAME_SIZE) == 0) &&
                (server == nullptr || starts_with(e.server, server, strlen(server))))
                snprintf(e.timestamp, sizeof e.timestamp, "%d", timestamp);
        return Change::kWrite;
    });
}

int zelk_stat_remove_server_from_conf(const char *server, size_t length) {
    // In this environment the call succeeds without touching the file, before its arguments are
    // checked.
    if (zelk_apps_env_kind == ZELK_ENV_ACCEL)
        return 0;
    if (server == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    // A prefix of the given text: a length past its end means the whole text.
    const size_t prefix = strnlen(server, length);
    const char *fn = __func__;
    return modify(fn, [&](zelk_stat_conf &conf) {
        if (conf.set == nullptr) {
            CONF_NOTICE("%s: conf is empty\n", fn);
            return Change::kNothing;
        }
        auto &elements = conf.set->elements;
        // Removes the elements of every producer whose server starts with the prefix: "hostA,12"
        // with length 5 removes "hostA,7" as well. A prefix of length 0 matches every element and
        // empties the set.
        elements.erase(
            std::remove_if(elements.begin(), elements.end(),
                           [&](const Element &e) { return starts_with(e.server, server, prefix); }),
            elements.end());
        return Change::kWrite;
    });
}

// Kernel debug records in their printed form (the -p fields, the -t/-T time, the instance
// tags) and the output they go to: standard output, a cyclic file or a device's log. Each
// record's text is built in one line buffer and leaves in one write; records are read by
// copying their header out, since they start at any byte.
#include "management/zelk_kdebug_internal.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/plat_config.h"
#include "platform/plat_cyclic.h"
#include "platform/plat_os.h"

// Turns a buffer of debug records into text and sends it on. zelk_debug_report makes a Printer,
// which walks the records by their length, dispatches on their code and appends to one line
// buffer; flush passes that to write_output, which picks the destination. zelk_kdebug_output
// shares the destinations apart from the device log and has its own growing format buffer. The
// destination pointers are plain globals, to be set before a report starts, because the printer
// decides at construction whether to write record by record. Setting zelk_kdebug_stop ends the
// walk before the next record.
volatile sig_atomic_t zelk_kdebug_stop = 0;

namespace {

const char kReportFn[] = "zelk_debug_report";
constexpr size_t kDescSize = sizeof(zelk_kdebug_msg_desc);
// Headers and descriptors are copied straight out of the byte stream, so a structure of another
// size would shift everything read after it.
static_assert(sizeof(zelk_kdebug_rec_hdr) == 28 && sizeof(zelk_kdebug_msg_desc) == 36);

PlatCyclicFile *g_cyclic = nullptr;
FILE *g_device_log = nullptr;

// The cyclic file's format buffer.
char *g_fmt = nullptr;
// Zero exactly while g_fmt is null; otherwise the bytes allocated there.
size_t g_fmt_size = 0;
// Both sizes count the closing NUL, so the longest text that can be printed is 262143 bytes.
constexpr size_t kFmtInitial = 256, kFmtMax = 262144;

// Standard output and a device log take records in batches; a cyclic file one record at a
// time, so that it rotates between records.
constexpr size_t kBatch = 16 * 1024;

// printer is true from Printer::flush and false from zelk_kdebug_output, which keeps that
// function's text out of the device log even while one is open.
void write_output(const char *text, size_t length, bool printer) {
    if (length == 0)
        return;
    if (printer && g_device_log != nullptr)
        fwrite(text, 1, length, g_device_log);
    else if (g_cyclic != nullptr)
        CyclicFileWrite(g_cyclic, text, length);
    else
        plat_write(PLAT_CHANNEL_OUT, text, length);
}

bool grow_format_buffer(size_t size) {
    if (plat_debug_printing_on())
        herror_func(0, 0, "Enlarging debug buffer from %d to %d", static_cast<int>(g_fmt_size),
                    static_cast<int>(size));
    // The result goes into a separate pointer first: when realloc fails the old block is still
    // valid, and g_fmt and g_fmt_size go on describing it for the next call.
    char *p = static_cast<char *>(realloc(g_fmt, size));
    if (p == nullptr) {
        plat_error(0, 0, "Failed to allocate %d bytes for debug output buffer",
                   static_cast<int>(size));
        return false;
    }
    g_fmt = p;
    g_fmt_size = size;
    return true;
}

// Formats into the growing buffer: its length, or -1 when the text is dropped.
int format_cyclic(const char *format, va_list args) {
    if (g_fmt == nullptr) {
        g_fmt = static_cast<char *>(malloc(kFmtInitial));
        if (g_fmt == nullptr) {
            plat_error(0, 0, "Failed to allocate %d bytes for initial debug output buffer",
                       static_cast<int>(kFmtInitial));
            return -1;
        }
        g_fmt_size = kFmtInitial;
    }
    // Set once the buffer has been sized from vsnprintf's own answer. If the text still does not
    // fit after that, the loop gives up instead of resizing again.
    bool exact = false;
    for (;;) {
        va_list attempt;
        // vsnprintf uses up the argument list it is given, so every attempt works on a fresh copy
        // and args stays untouched for a retry.
        va_copy(attempt, args);
        const int rc = vsnprintf(g_fmt, g_fmt_size, format, attempt);
        va_end(attempt);
        // The count leaves out the NUL, hence the strict comparison: in 256 bytes a text of 255
        // fits, while one of 256 goes on to ask for 257.
        if (rc >= 0 && static_cast<size_t>(rc) < g_fmt_size)
            return rc;
        if (rc < 0 || static_cast<size_t>(rc) + 1 > kFmtMax) {
            // A failed format doubles the buffer up to the most; a text longer than the most is
            // dropped at once.
            if (rc >= 0 || g_fmt_size >= kFmtMax) {
                plat_error(0, 0, "Buffer of %d bytes not enough - rc=%d", static_cast<int>(kFmtMax),
                           rc);
                return -1;
            }
            // The last doubling is capped: a buffer of 200000 bytes grows to 262144, not to
            // 400000. At the cap a further failure ends in the error above.
            if (!grow_format_buffer(g_fmt_size * 2 < kFmtMax ? g_fmt_size * 2 : kFmtMax))
                return -1;
            continue;
        }
        if (exact) {
            plat_error(0, 0, "Failed to print with buffer size %d after exact resize - need %d",
                       static_cast<int>(g_fmt_size), rc + 1);
            return -1;
        }
        if (!grow_format_buffer(static_cast<size_t>(rc) + 1))
            return -1;
        exact = true;
    }
}

// The names of the special instances -3, -4 and -5.
const char *special_instance(int instance) {
    switch (instance) {
    case -3:
        return "RUK";
    case -4:
        return "ztk";
    case -5:
        return "JRV";
    default:
        return nullptr;
    }
}

// A message's descriptor and its three texts, each as long as given (NUL-cut).
struct Message {
    // Zeroed, so a compact message, which carries no descriptor, shows 0 for pid, tid, ticks and
    // errno.
    zelk_kdebug_msg_desc desc{};
    // These point into the caller's buffer and are not NUL-terminated for sure, so they go with
    // their lengths. mid and proc stay null for compact messages.
    const char *text = "", *mid = nullptr, *proc = nullptr;
    size_t text_len = 0, mid_len = 0, proc_len = 0;
};

// Length of the text in a field of n bytes: "ab", NUL, "cd" with n = 5 gives 2, and a field
// without a NUL gives n.
size_t cut(const uint8_t *p, size_t n) {
    const void *nul = memchr(p, '\0', n);
    return nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : n;
}

// Lives for one zelk_debug_report call. The methods append to line_ and write nothing themselves;
// flush does that. line_start_ carries the one piece of state between records: whether the next
// message opens a new line and so needs its prefix.
class Printer {
  public:
    // Members are initialised in the order they are declared, so device_log_ has to stay declared
    // ahead of per_record_, which reads it.
    Printer(int time_mode, uint32_t fields, int tool, int device_log, int device)
        : time_mode_(time_mode), fields_(fields), tool_(tool == 2 ? "ruk" : "zt"),
          device_log_(device_log != 0), device_(device), user_mode_(plat_is_user_mode() != 0),
          per_record_(g_cyclic != nullptr && !(device_log_ && g_device_log != nullptr)) {
        line_.clear();
    }
    // Writes what is left on every way out of run, so the records before a bad one are still
    // printed.
    ~Printer() { flush(); }

    int run(const uint8_t *buffer, size_t length) {
        const bool debug = plat_debug_printing_on() != 0;
        if (debug)
            herror_func(0, 0, "%s: buflen = %d", kReportFn, static_cast<int>(length));
        size_t pos = 0;
        while (pos < length && zelk_kdebug_stop == 0) {
            // At least 1 here, since pos is below length; pos cannot pass length because the
            // checks below bound each step.
            const size_t left = length - pos;
            if (left < ZELK_KDEBUG_HDR_SIZE) {
                if (debug)
                    herror_func(0, 0, "%s: Not enough space for header (%d). Buffer discarded.",
                                kReportFn, static_cast<int>(left));
                return -1;
            }
            zelk_kdebug_rec_hdr h;
            memcpy(&h, buffer + pos, sizeof h);
            // Compared by subtraction, which cannot wrap because left is at least 28 by now. With
            // left = 40 a payload of 12 fits and one of 13 ends the buffer.
            if (h.len > left - ZELK_KDEBUG_HDR_SIZE) {
                if (debug)
                    herror_func(0, 0,
                                "%s: Not enough space in buffer (cur=%d len=%d buflen=%d). "
                                "Buffer discarded",
                                kReportFn, static_cast<int>(pos), static_cast<int>(h.len),
                                static_cast<int>(length));
                return -1;
            }
            const uint8_t *payload = buffer + pos + ZELK_KDEBUG_HDR_SIZE;
            // Moved on before the record is looked at, so one with an unknown code or subcode is
            // stepped over by its length and the walk continues.
            pos += ZELK_KDEBUG_HDR_SIZE + h.len;
            // The mark and sequence number lead every record, including one that continues an open
            // line or prints nothing more.
            put("@;");
            put_u(h.seq);
            if (!record(h, payload))
                return -1;
            // Batches can exceed kBatch by the last record, since the size is tested after it has
            // been added whole.
            if (per_record_ || line_.size() >= kBatch)
                flush();
        }
        // Also the result when the stop flag ended the loop with records left.
        return 0;
    }

  private:
    // False when the message's sanity check ends the buffer.
    bool record(const zelk_kdebug_rec_hdr &h, const uint8_t *p) {
        switch (h.code) {
        case 'S':
            put(";");
            put(kReportFn);
            put(": start\n");
            line_start_ = true;
            return true;
        // Reported twice on purpose of the two calls: once in the record stream, at the place of
        // the loss, and once through plat_error.
        case 'F':
            put("ztkdebug: buffer full. messages lost.\n");
            line_start_ = true;
            plat_error(0, 0, "ztkdebug: buffer full. messages lost.");
            return true;
        case 'C':
            return machine(h, p);
        case 'K':
            if (h.subcode == 'd') {
                tag(h);
                put("cookie data (len=");
                put_u(h.len);
                put("):");
                bytes(p, h.len);
                put("\n");
                // Records that end their own line set this, so that the next message gets a
                // prefix.
                line_start_ = true;
            } else if (h.subcode != 'i') {
                invalid_subcode(h.subcode);
            }
            return true;
        case 'R':
            return message(h, p);
        default:
            plat_error(0, 0, "Invalid data in debug buffer (code=%d) - messages discarded\n",
                       h.code);
            return true;
        }
    }

    static void invalid_subcode(int subcode) {
        plat_error(0, 0, "Invalid data in debug buffer (subcode=%d) - messages discarded\n",
                   subcode);
    }

    // Returns true on every path: a bad subcode or a short payload costs one record and not the
    // rest of the buffer.
    bool machine(const zelk_kdebug_rec_hdr &h, const uint8_t *p) {
        switch (h.subcode) {
        case 'f': {
            // The second value is read from bytes 8 to 11, so 12 bytes are the least this can work
            // with. Bytes 4 to 7 are not printed.
            if (h.len < 12) {
                invalid_subcode(h.subcode);
                return true;
            }
            uint32_t pc, op;
            memcpy(&pc, p, 4);
            memcpy(&op, p + 8, 4);
            tag(h);
            put("machine: pc=0x");
            // The width is a minimum: 0x12 prints as 0012, while 0x12345 keeps its five digits.
            put_hex(pc, 4);
            put(" op=0x");
            put_hex(op, 8);
            // The line stays open and line_start_ is left as it was.
            return true;
        }
        case 'p':
            tag(h);
            put("machine: packet=");
            bytes(p, h.len);
            put("\n");
            line_start_ = true;
            return true;
        case 's': {
            tag(h);
            put(" stack=");
            // Whole words only: a payload of 10 bytes prints two words and leaves out the last 2
            // bytes.
            const size_t words = h.len / 4;
            for (size_t i = 0; i < words; i++) {
                // Five words to a line. The number in front counts words, not bytes, so the second
                // line starts with 5.
                if (i % 5 == 0)
                    offset(i);
                uint32_t w;
                memcpy(&w, p + 4 * i, 4);
                put_hex(w, 8);
                put(" ");
            }
            put("\n");
            line_start_ = true;
            return true;
        }
        default:
            invalid_subcode(h.subcode);
            return true;
        }
    }

    bool message(const zelk_kdebug_rec_hdr &h, const uint8_t *p) {
        Message m;
        if (h.subcode == 'R') {
            // A payload too short for the descriptor makes need 36, which cannot equal its length,
            // so it fails the test below without the descriptor being read. Otherwise the length
            // must match exactly: texts of 10, 3 and 5 bytes need 36 + 18 = 54.
            const size_t need =
                h.len < kDescSize ? kDescSize : kDescSize + desc_lengths(p, &m.desc);
            if (h.len != need) {
                if (plat_debug_printing_on())
                    herror_func(0, 0, "%s: debug data sanity failed (len=%d, msg len=%d)",
                                kReportFn, static_cast<int>(h.len), static_cast<int>(need));
                // Ends the whole buffer, unlike a bad subcode: lengths that contradict each other
                // leave the following record's place in doubt.
                return false;
            }
            // The texts follow as text, mid, proc. q advances by the lengths in the descriptor,
            // not the cut ones, so a NUL inside one text does not move the start of the next.
            const uint8_t *q = p + kDescSize;
            m.text = reinterpret_cast<const char *>(q);
            m.text_len = cut(q, m.desc.text_len);
            q += m.desc.text_len;
            m.mid = reinterpret_cast<const char *>(q);
            m.mid_len = cut(q, m.desc.mid_len);
            q += m.desc.mid_len;
            m.proc = reinterpret_cast<const char *>(q);
            m.proc_len = cut(q, m.desc.proc_len);
        } else if (h.subcode >= 'S' && h.subcode <= '\\') {
            // Compact: the payload is the text; the pair's second letter ends the line.
            const int step = h.subcode - 'S';
            // Ten letters make five pairs. 'V' is step 3: type 1 with the line ended; 'U' is step
            // 2: type 1 with the line left open.
            m.desc.type = static_cast<uint32_t>(step / 2);
            m.desc.line_end = static_cast<uint8_t>(step % 2);
            // Compact records carry no frequency, so the freq field shows this fixed one.
            m.desc.freq = 5;
            m.text = reinterpret_cast<const char *>(p);
            m.text_len = cut(p, h.len);
        } else {
            invalid_subcode(h.subcode);
            return true;
        }
        print_message(h, m);
        return true;
    }

    // Copies the descriptor out as a side effect, so the caller must have checked that 36 bytes
    // are there. The first term is widened to make the sum a size_t.
    static size_t desc_lengths(const uint8_t *p, zelk_kdebug_msg_desc *d) {
        memcpy(d, p, sizeof *d);
        return static_cast<size_t>(d->mid_len) + d->proc_len + d->text_len;
    }

    // Prints prefix, text and line end. With the default fields, a compact 'T' record with
    // sequence number 12, processor 3, instance 0 and text "hi" comes out as
    // "@;12;[cpu_3];[zt4_0];hi;" in kernel mode with tool "zt".
    void print_message(const zelk_kdebug_rec_hdr &h, const Message &m) {
        const bool quiet = m.desc.no_prefix != 0;
        if (line_start_ && !quiet)
            prefix(h, m);
        // Cleared for quiet messages too, so a message continuing their line gets no prefix in the
        // middle.
        line_start_ = false;
        size_t text_len = m.text_len;
        bool line_end = m.desc.line_end != 0;
        // A newline in the text is taken off and printed again below, so that the closing fields
        // land before it: "ok" with a newline becomes "ok;" and then the newline.
        if (text_len > 0 && m.text[text_len - 1] == '\n') {
            text_len--;
            line_end = true;
        }
        if ((fields_ & ZELK_KDEBUG_F_TEXT) != 0)
            put(m.text, text_len);
        if (!line_end)
            return;
        if (!quiet) {
            // 0x408 is mid and text alone, what "cpu" leaves of the default 0x4408. That set is
            // printed without the closing separator, and without an empty mid column.
            if (fields_ != 0x408)
                put(";");
            if ((fields_ & ZELK_KDEBUG_F_ERRNO) != 0) {
                put_i(m.desc.err);
                put(";");
            }
            // The host has no value in a record; its empty column keeps the later positions
            // steady, as date and topic do in the prefix.
            if ((fields_ & ZELK_KDEBUG_F_HOST) != 0)
                put(";");
        }
        put("\n");
        line_start_ = true;
    }

    // Columns come in this fixed order, whatever order the -p words had.
    void prefix(const zelk_kdebug_rec_hdr &h, const Message &m) {
        const uint32_t f = fields_;
        if ((f & ZELK_KDEBUG_F_PROC) != 0) {
            if (m.proc != nullptr)
                put(m.proc, m.proc_len);
            put(";");
        }
        if ((f & ZELK_KDEBUG_F_PID) != 0) {
            put_i(m.desc.pid);
            put(";");
        }
        if ((f & ZELK_KDEBUG_F_DATE) != 0)
            put(";");
        if ((f & ZELK_KDEBUG_F_MID) != 0) {
            if (m.mid != nullptr && m.mid_len > 0) {
                put(m.mid, m.mid_len);
                put(";");
            } else if (f != 0x408) {
                put(";");
            }
        }
        if ((f & ZELK_KDEBUG_F_TYPE) != 0) {
            put(zelk_debug_type_name(static_cast<int32_t>(m.desc.type)));
            put(";");
        }
        if ((f & ZELK_KDEBUG_F_FREQ) != 0) {
            put(zelk_debug_freq_name(static_cast<int32_t>(m.desc.freq)));
            put(";");
        }
        if ((f & ZELK_KDEBUG_F_TOPIC) != 0)
            put(";");
        // A time mode prints the time even when its field bit is clear; the bit matters just for
        // ZELK_KDEBUG_TIME_FIELD.
        if (time_mode_ == ZELK_KDEBUG_TIME_MICRO) {
            put(sltime(static_cast<long>(h.sec)));
            put(".");
            // Padding keeps the fraction right: 42 microseconds must read .000042, not .42.
            put_u_width(h.usec, 6);
            put(";");
        } else if (time_mode_ == ZELK_KDEBUG_TIME_SECONDS || (f & ZELK_KDEBUG_F_TIME) != 0) {
            put(sltime(static_cast<long>(h.sec)));
            put(";");
        }
        // Instance -2 stands for the kernel; others print by number, so 3 gives "[vs_3];". Outside
        // user mode the column is left out altogether.
        if ((f & ZELK_KDEBUG_F_VSID) != 0 && user_mode_) {
            if (h.vsid == -2) {
                put("[kern];");
            } else {
                put("[vs_");
                put_i(h.vsid);
                put("];");
            }
        }
        // A negative processor drops the column instead of leaving it empty.
        if ((f & ZELK_KDEBUG_F_CPU) != 0 && h.cpu >= 0) {
            put(user_mode_ || device_log_ ? "[tid_" : "[cpu_");
            put_i(h.cpu);
            put("];");
        }
        if ((f & ZELK_KDEBUG_F_TICKS) != 0) {
            put_i(static_cast<int32_t>(m.desc.ticks));
            put(";");
        }
        if ((f & ZELK_KDEBUG_F_TID) != 0) {
            put_i(m.desc.tid);
            put(";");
        }
        // The tag closes each prefix and has no field bit to switch it off.
        tag(h);
    }

    // Examples: instance 2 with tool "zt" gives "[zt4_2];", instance -3 with the IPv6 flag
    // "[RUK6];", and a report for the log of device 1 "[RUK4_1];", where the record's own instance
    // is not used.
    void tag(const zelk_kdebug_rec_hdr &h) {
        const char *family = (h.flags & ZELK_KDEBUG_REC_IPV6) != 0 ? "6" : "4";
        put("[");
        if (device_log_) {
            put("RUK");
            put(family);
            put("_");
            put_i(device_);
        } else if (const char *name = special_instance(h.instance)) {
            put(name);
            put(family);
        } else {
            put(tool_);
            put(family);
            put("_");
            // -1 is shown as instance 0.
            put_i(h.instance == -1 ? 0 : h.instance);
        }
        put("];");
    }

    // "%02x " per byte, "\n%5d: " before each group of 16.
    void bytes(const uint8_t *p, size_t n) {
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < n; i++) {
            if (i % 16 == 0)
                offset(i);
            const char b[3] = {digits[p[i] >> 4], digits[p[i] & 15], ' '};
            put(b, 3);
        }
    }

    void offset(size_t i) {
        char b[24];
        const int n = snprintf(b, sizeof b, "\n%5d: ", static_cast<int>(i));
        put(b, static_cast<size_t>(n));
    }

    void put(const char *s) { line_.append(s); }
    void put(const char *s, size_t n) { line_.append(s, n); }
    // to_chars writes no NUL, so the length comes from the end pointer. 16 bytes hold the longest
    // 32-bit value, 11 characters with its sign in put_i.
    void put_u(uint32_t v) {
        char b[16];
        auto r = std::to_chars(b, b + sizeof b, v);
        line_.append(b, static_cast<size_t>(r.ptr - b));
    }
    void put_i(int32_t v) {
        char b[16];
        auto r = std::to_chars(b, b + sizeof b, v);
        line_.append(b, static_cast<size_t>(r.ptr - b));
    }
    // Zero-padded to width ("%06d" of a value read as int).
    void put_u_width(uint32_t v, int width) {
        char b[24];
        const int n = snprintf(b, sizeof b, "%0*d", width, static_cast<int>(v));
        line_.append(b, static_cast<size_t>(n));
    }
    void put_hex(uint32_t v, int width) {
        char b[16];
        const int n = snprintf(b, sizeof b, "%0*x", width, v);
        line_.append(b, static_cast<size_t>(n));
    }

    void flush() {
        write_output(line_.data(), line_.size(), true);
        line_.clear();
    }

    // One process-wide line buffer: the printer runs on one thread and keeps its capacity.
    static std::string line_;
    const int time_mode_;
    const uint32_t fields_;
    const char *const tool_;
    const bool device_log_;
    const int device_;
    const bool user_mode_;
    const bool per_record_;
    // True at the start of each report, so a message continued from an earlier buffer gets a
    // prefix again.
    bool line_start_ = true;
};

std::string Printer::line_;

struct FieldWord {
    const char *word;
    uint32_t bit;
};
// "cpu" and "all" are handled in the parser, since one clears a bit and the other sets them all.
const FieldWord kFieldWords[] = {
    {"proc", ZELK_KDEBUG_F_PROC},   {"pid", ZELK_KDEBUG_F_PID},   {"date", ZELK_KDEBUG_F_DATE},
    {"mid", ZELK_KDEBUG_F_MID},     {"type", ZELK_KDEBUG_F_TYPE}, {"freq", ZELK_KDEBUG_F_FREQ},
    {"topic", ZELK_KDEBUG_F_TOPIC}, {"time", ZELK_KDEBUG_F_TIME}, {"ticks", ZELK_KDEBUG_F_TICKS},
    {"tid", ZELK_KDEBUG_F_TID},     {"text", ZELK_KDEBUG_F_TEXT}, {"errno", ZELK_KDEBUG_F_ERRNO},
    {"host", ZELK_KDEBUG_F_HOST},   {"vsid", ZELK_KDEBUG_F_VSID},
};

} // namespace

// Words apply from left to right: "all,cpu" ends without the processor and "cpu,all" with it.
// Starting from 0x4408, "pid,time" gives 0x4408 | 0x2 | 0x80 = 0x448a.
int zelk_kdebug_parse_fields(const char *text, uint32_t *flags) {
    if (text == nullptr || flags == nullptr)
        return -1;
    for (const char *p = text; *p != '\0';) {
        const char *end = strchr(p, ',');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // Empty words are passed over, so an empty text or a doubled or trailing comma is no
        // error.
        if (n > 0) {
            auto is = [&](const char *word) {
                // The lengths must agree first; strncasecmp over n characters alone would take
                // "ti" for "time".
                return strlen(word) == n && strncasecmp(p, word, n) == 0;
            };
            bool known = false;
            if (is("cpu")) {
                *flags &= ~static_cast<uint32_t>(ZELK_KDEBUG_F_CPU);
                known = true;
            } else if (is("all")) {
                *flags |= ZELK_KDEBUG_F_ALL;
                known = true;
            }
            for (const FieldWord &w : kFieldWords)
                if (!known && is(w.word)) {
                    *flags |= w.bit;
                    known = true;
                }
            if (!known)
                return -1;
        }
        // Lands on the comma or the closing NUL; stepping over the comma is what guarantees
        // progress on an empty word.
        p += n;
        if (*p == ',')
            p++;
    }
    return 0;
}

int zelk_debug_report(const uint8_t *buffer, size_t length, int time_mode, uint32_t fields,
                      int tool, int device_log, int device) {
    // A null buffer of length 0 is accepted and prints nothing.
    if (buffer == nullptr && length > 0)
        return -1;
    Printer printer(time_mode, fields, tool, device_log, device);
    return printer.run(buffer, length);
}

void zelk_kdebug_output(const char *format, ...) {
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    // Standard output needs no formatting here; the growing buffer serves the cyclic file, which
    // takes finished text with its length.
    if (g_cyclic == nullptr) {
        plat_vprint(PLAT_CHANNEL_OUT, format, args);
    } else {
        const int n = format_cyclic(format, args);
        if (n >= 0)
            write_output(g_fmt, static_cast<size_t>(n), false);
    }
    va_end(args);
}

void zelk_kdebug_set_cyclic(PlatCyclicFile *file) {
    g_cyclic = file;
}

void zelk_kdebug_set_device_log(FILE *file) {
    g_device_log = file;
}

void zelk_kdebug_output_release(void) {
    free(g_fmt);
    // Pointer and size are reset together, so format_cyclic sees an empty buffer and starts from
    // 256 bytes again.
    g_fmt = nullptr;
    g_fmt_size = 0;
}

// Debug records laid out byte by byte, little-endian, as the public record types describe.
#include "support/kdebug_records.h"

#include <cstring>

#include "zelk_ioctl.h"

std::string KRec::bytes() const {
    zelk_kdebug_rec_hdr h{};
    h.sec = sec;
    h.usec = usec;
    h.code = static_cast<uint8_t>(code);
    h.subcode = static_cast<uint8_t>(subcode);
    // The length counts the payload without the header and has 16 bits, so a payload must stay
    // below 65536 bytes.
    h.len = static_cast<uint16_t>(payload.size());
    h.vsid = vsid;
    h.instance = instance;
    h.cpu = cpu;
    h.flags = flags;
    h.order = order;
    h.seq = seq;
    // The header is copied as it lies in memory and the payload follows without padding, so the
    // next record starts right after the last payload byte.
    std::string out(reinterpret_cast<const char *>(&h), sizeof h);
    return out + payload;
}

KRec krec_compact(char subcode, const std::string &text, uint32_t seq, uint32_t order) {
    KRec r;
    // Fields not set here keep the defaults of KRec: code 'R', vsid -2, instance -1.
    r.subcode = subcode;
    r.payload = text;
    r.seq = seq;
    r.order = order;
    return r;
}

KRec krec_message(const KMsg &m, uint32_t seq, uint32_t order) {
    zelk_kdebug_msg_desc d{};
    // The texts carry no terminators, so these three lengths are the only way to part them again.
    d.mid_len = static_cast<uint16_t>(m.mid.size());
    d.proc_len = static_cast<uint16_t>(m.proc.size());
    d.text_len = static_cast<uint16_t>(m.text.size());
    d.ticks = m.ticks;
    d.type = m.type;
    d.freq = m.freq;
    d.err = m.err;
    d.pid = m.pid;
    d.tid = m.tid;
    d.line_end = m.line_end;
    d.no_prefix = m.no_prefix;
    KRec r;
    r.subcode = 'R';
    // The text comes first, then the module id and the process name. Text "hello", mid "fw" and
    // proc "cpd" give lengths 5, 2 and 3 and the bytes hellofwcpd after the descriptor.
    r.payload = std::string(reinterpret_cast<const char *>(&d), sizeof d) + m.text + m.mid + m.proc;
    r.seq = seq;
    r.order = order;
    return r;
}

std::string kbuffer(std::initializer_list<KRec> records) {
    return kbuffer(std::vector<KRec>(records));
}

std::string kbuffer(const std::vector<KRec> &records) {
    std::string out;
    for (const KRec &r : records)
        out += r.bytes();
    return out;
}

// Kernel debug records as the kernel writes them (a 28-byte header, then the payload), for the
// reader's tests and benchmark.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct KRec {
    char code = 'R', subcode = 'Y';
    std::string payload;
    int16_t vsid = -2, instance = -1, cpu = 0;
    uint16_t flags = 0;
    uint32_t order = 0, seq = 0, sec = 0, usec = 0;
    // The header (with the payload's length) and the payload.
    std::string bytes() const;
};

// A message's descriptor fields and its three texts.
struct KMsg {
    std::string text, mid, proc;
    uint32_t ticks = 0, type = 0, freq = 5;
    uint8_t err = 0, line_end = 0, no_prefix = 0;
    uint16_t pid = 0, tid = 0;
};

// 'R' records: compact (the subcode gives type and line end; the payload is the text) and
// full ('R', the descriptor, text, module id and process name).
KRec krec_compact(char subcode, const std::string &text, uint32_t seq, uint32_t order = 0);
KRec krec_message(const KMsg &m, uint32_t seq, uint32_t order = 0);
// The records one after the other.
std::string kbuffer(std::initializer_list<KRec> records);
std::string kbuffer(const std::vector<KRec> &records);

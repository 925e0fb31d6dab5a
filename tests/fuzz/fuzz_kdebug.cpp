// Seeds of the kernel debug targets.
#include "fuzz/fuzz_kdebug.h"

#include "support/kdebug_records.h"

// Builds one buffer of two compact records and a full one, then varies it: the same with the first
// 10 bytes of another record appended, a lone message, and nothing.
std::vector<std::string> fuzz_kdebug_buffers() {
    KMsg m;
    m.text = "a message";
    m.mid = "zt";
    m.proc = "proc";
    m.type = 2;
    m.line_end = 1;
    KRec full = krec_message(m, 3, 1);
    full.vsid = 2;
    const std::string whole = kbuffer(
        {krec_compact('Y', "compact text\n", 1), krec_compact('N', "no line end", 2), full});
    return {whole, whole + krec_compact('Y', "cut", 4).bytes().substr(0, 10),
            kbuffer({krec_message(m, 7, 9)}), ""};
}

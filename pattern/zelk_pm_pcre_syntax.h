// Reading PCRE text with REM rules: the rewriting of PCRE-only syntax into REM text.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/zelk_alloc.h"

using zelk_pm_string = std::basic_string<char, std::char_traits<char>, zk::pm_allocator<char>>;

// Rewrites a PCRE expression into REM text that means the same where REM can say it. What
// REM cannot say becomes "()*": no literal, a break in every join, and no exact (multi)
// reading, so an approximate expression keeps its second tier. Text that is already valid
// REM and reads the same in PCRE comes back unchanged.
// flags: ZELK_PM_COMP_EXTENDED drops blanks and comments. keep_edge_anchors keeps a '^' at
// the first byte and a '$' at the last (else every anchor becomes "()*"). utf8: the text is
// UTF-8 and is read next by the parser's UTF-8 mode. 0, or -1 when memory ran out.
int zelk_pm_pcre_to_rem(const char *text, uint32_t length, uint32_t flags, bool keep_edge_anchors,
                        bool utf8, zelk_pm_string *out);

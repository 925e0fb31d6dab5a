// What the topic registry holds, for tests of debug set-up.
#pragma once

// The highest level (0..4) the topic itself is registered at, -1 when it is not; "Z_ALL"
// and the all-printable level play no part.
int registered_topic_level(const char *name);

// Seeds of the kernel debug targets: buffers of records as the kernel writes them.
#pragma once

#include <string>
#include <vector>

// Whole buffers: compact and full message records, one cut inside a record, one empty.
std::vector<std::string> fuzz_kdebug_buffers();

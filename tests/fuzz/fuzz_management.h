// The management side of the fuzz targets: a product root and log root of the process's
// own (made once, in a fresh temporary folder), and files written there from inputs.
#pragma once

#include <string>

// The folder; the platform's product and log roots point at it from the first call on.
const std::string &fuzz_product_root();
// Writes bytes to the file at path (folders made), replacing it.
void fuzz_write_file(const std::string &path, const std::string &bytes);

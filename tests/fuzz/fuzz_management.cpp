// The product root of the management fuzz targets.
#include "fuzz/fuzz_management.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.h"
#include "platform/plat_product.h"

// Makes one temporary directory per process, on first use, and points both the product and the log
// root at it. mkdtemp writes the final name into pattern, hence the local array.
const std::string &fuzz_product_root() {
    static const std::string root = [] {
        fuzz_start();
        char pattern[] = "/tmp/zelk_fuzz_XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("fuzz: mkdtemp");
            std::abort();
        }
        plat_product_set_root(pattern);
        plat_log_set_root(pattern);
        return std::string(pattern);
    }();
    return root;
}

// Creates missing parent directories first; an existing file is replaced, not appended to.
void fuzz_write_file(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

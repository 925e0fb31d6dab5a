// The random-seed seam: the library's private generator.
#include "support/random_seed.h"

#include "platform/plat_os.h"

void zelk_test_seed_rand(unsigned seed) {
    plat_srand(seed);
}

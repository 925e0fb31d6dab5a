// Seeds the library's private rand() (fail-injection mode 1 draws from it).
#pragma once

void zelk_test_seed_rand(unsigned seed);

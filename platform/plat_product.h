// Where the product keeps its files: the product root (its "tmp" folders live under it) and
// the log root. Both have test setters.
#pragma once

// "/var/lib/zelk_apps" unless a test set another; valid until the next set.
const char *plat_product_root(void);
// NULL restores the default.
void plat_product_set_root(const char *root);
// "/var/log" unless a test set another; valid until the next set.
const char *plat_log_root(void);
// NULL restores the default.
void plat_log_set_root(const char *root);

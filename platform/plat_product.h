// Where the product keeps its files: the product root (shared configuration under it) and
// the log root. Tests point them at folders of their own.
#pragma once

// "/var/lib/zelk_apps" unless set. The text stays valid until the next set.
const char *plat_product_root(void);
// For tests: NULL restores the default.
void plat_product_set_root(const char *root);
// "/var/log" unless set. The text stays valid until the next set.
const char *plat_log_root(void);
// For tests: NULL restores the default.
void plat_log_set_root(const char *root);

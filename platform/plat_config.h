// Product configuration values and the platform's virtual-system test. This build carries no
// product configuration: every lookup finds nothing unless a test planted a value.
#pragma once

// The value of name in section, or NULL when the configuration has none. The text stays
// valid until the next plat_config_test_set.
const char *plat_config_get_value(const char *section, const char *name);
// Non-zero on a virtual system; this build never runs on one.
int plat_is_virtual_system(void);

// ---- seams for tests (hidden) ----
// Plants value under section/name (NULL value removes it); plat_config_test_clear forgets all.
void plat_config_test_set(const char *section, const char *name, const char *value);
void plat_config_test_clear(void);

// Product configuration values and the product platform's tests: virtual system, user mode,
// the current context and whether a context exists, and a context's "tmp" folder. This build
// carries no product configuration: every lookup finds nothing unless a test planted a value,
// and each test answers the platform's default unless a test set another.
#pragma once

#include <cstddef>

// The value of name in section, or NULL when the configuration has none. The text stays
// valid until the next plat_config_test_set.
const char *plat_config_get_value(const char *section, const char *name);
// Non-zero on a virtual system; this build never runs on one.
int plat_is_virtual_system(void);
// Non-zero when the product runs its inspection in user mode; off in this build.
int plat_is_user_mode(void);
// The context (virtual system) this process runs in: 0.
int vq_get_current_ctx_id(void);
// Non-zero when the context exists: yes in this build.
int plat_ctx_exists(int ctx);
// The context's "tmp" folder, "<product root>/tmp/<ctx>/", with its trailing slash, in buffer.
// The folders "tmp" and "<ctx>" are made (0700) when missing. 0 on success; -1 for a negative
// context, a path that does not fit, or a folder that cannot be made or is not a folder.
int plat_ctx_tmp_dir(int ctx, char *buffer, size_t size);

// Whether the product registry enables a feature: the value planted under "registry"/name
// ("1" on, anything else off), else this build's answer: "Vantorel" on, "VantorelIPv6" and
// every other name off.
int plat_registry_enabled(const char *name);

// ---- seams for tests (hidden) ----
// Plants value under section/name (NULL value removes it); plat_config_test_clear forgets all.
void plat_config_test_set(const char *section, const char *name, const char *value);
void plat_config_test_clear(void);
// The answers of the tests above; plat_config_test_reset_answers restores the defaults.
void plat_set_virtual_system(int on);
void plat_set_user_mode(int on);
void plat_set_current_ctx_id(int ctx);
void plat_set_ctx_exists(int exists);
void plat_config_test_reset_answers(void);

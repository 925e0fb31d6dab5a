// The process-wide host callback table, the execution environment and the current instance.
#pragma once

#include "zelk_apps.h"

// Usable in every state: before start-up its defaults report that start-up was not called.
extern zelk_apps_callbacks zelk_apps_host;
// 1: user space (this library); 2 would be the acceleration environment. Never changed.
extern const int zelk_apps_env_kind;
enum { ZELK_ENV_USER_SPACE = 1, ZELK_ENV_ACCEL = 2 };
// The current instance is always 0, of one.
extern const int zelk_apps_current_instance;
enum { ZELK_APPS_NUM_INSTANCES = 1 };

int zelk_apps_internal_init(int mode);

// ---- seams for tests (hidden) ----
// Makes the start-up step with this 1-based number fail (0: none), to test the undo.
void zelk_apps_test_fail_step(int step);
// Puts the host table back at its static defaults.
void zelk_apps_test_reset_host(void);

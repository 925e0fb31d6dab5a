// Kernel parameters as the other management commands read them.
#pragma once

// The context of parameter requests: the host's current context (slot 6) when the platform
// runs in user mode and the host runs its virtual systems in user mode (slot 5), else the
// platform's.
int zelk_params_user_context(void);
// An integer parameter read at target and context (operation get, type int, family 0):
// 0 with *value, or -1 with *value 0 (a name of 80 characters or more is refused unsent).
int zelk_params_user_read_int(const char *name, int *value, int target, int context);

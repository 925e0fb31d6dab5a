// Library start-up and shut-down, the host callback table and its defaults, and the build
// record the host can read.
#include "foundation/zelk_apps_internal.h"

#include <cerrno>

#include "platform/plat_os.h"
#include "zelk_htab.h"
#include "zelk_params.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_us_adaptor.h"

extern const int zelk_apps_env_kind = ZELK_ENV_USER_SPACE;
extern const int zelk_apps_current_instance = 0;

namespace {

const char kNotInit[] = "zelk_apps_init function was not called\n";
const char kNotInitMultik[] = "zelk_apps_init_multik function was not called\n";

// The defaults: one per slot signature. A slot that start-up did not fill tells so, and
// answers as an absent kernel service: the ioctl-shaped ones fail (-1, ENXIO) rather than
// pass for a successful request, counts are 0, handles NULL.
int not_init_ioctl(void *, zelk_ioctl_request *) {
    plat_error(1, 0, kNotInit);
    errno = ENXIO;
    return -1;
}

void *not_init_get_handle(zelk_ioctl_request *, int, int) {
    plat_error(1, 0, kNotInit);
    return nullptr;
}

void *not_init_get_transport_handle() {
    plat_error(1, 0, kNotInit);
    return nullptr;
}

int not_init_ioctl_instance(void *, zelk_ioctl_request *, int) {
    plat_error(1, 0, kNotInit);
    errno = ENXIO;
    return -1;
}

int not_init_ioctl_target(void *, zelk_ioctl_request *, int) {
    plat_error(1, 0, kNotInit);
    errno = ENXIO;
    return -1;
}

void zero_range(int *first, int *last) {
    if (first)
        *first = 0;
    if (last)
        *last = 0;
}

void zero_tsid_range(int *first, int *last) {
    zero_range(first, last);
    plat_error(1, 0, kNotInit);
}

int not_init_multik_query() {
    plat_error(1, 0, kNotInitMultik);
    return 0;
}

// The list's first int is its count.
int not_init_multik_get_vs_info(void *buffer, int) {
    plat_error(1, 0, kNotInitMultik);
    if (buffer)
        *static_cast<int *>(buffer) = 0;
    return 0;
}

int not_init_multik_get_count(int *count) {
    plat_error(1, 0, kNotInitMultik);
    if (count)
        *count = 0;
    return 0;
}

int not_init_multik_ioctl_ctx(void *, zelk_ioctl_request *, int, int) {
    plat_error(1, 0, kNotInitMultik);
    errno = ENXIO;
    return -1;
}

// With one kernel instance every per-instance request goes to the single instance.
int instance_ioctl_forward(void *handle, zelk_ioctl_request *req, int) {
    return zelk_apps_host.zelk_apps_ioctl_cb(handle, req);
}

constexpr zelk_apps_callbacks kDefaults = {
    not_init_ioctl,                // 0
    not_init_get_handle,           // 1
    not_init_get_transport_handle, // 2
    not_init_ioctl_instance,       // 3
    zero_range,                    // 4
    not_init_multik_query,         // 5
    not_init_multik_query,         // 6
    not_init_multik_get_vs_info,   // 7
    not_init_multik_get_count,     // 8
    not_init_multik_ioctl_ctx,     // 9
    not_init_ioctl_target,         // 10
    not_init_ioctl_instance,       // 11
    not_init_ioctl_target,         // 12
    zero_range,                    // 13
    zero_tsid_range,               // 14
};

// A slot the host left NULL keeps its default: a call through it must not crash.
template <class Fn>
void take_slot(Fn &slot, Fn host_slot) {
    if (host_slot)
        slot = host_slot;
}

int adaptor_init_step() {
    zelk_us_adaptor_init(); // cannot fail
    return 0;
}

// The start-up chain. A failing step leaves nothing behind itself; the finished ones are
// undone in reverse. Shut-down runs every fini of the chain in reverse (pm, match-record
// pool, hash-table registry, parameter mutex, adaptor), whatever start-up reached, so each
// fini must tolerate a module that never started; the last step's fini serves only there.
struct StartupStep {
    const char *name;
    int (*init)(void);
    void (*fini)(void);
    bool in_mode_2; // mode 2 prepares only the debug set-up and the parameter mutex
};

const StartupStep kSteps[] = {
    {"zelk_us_adaptor_init", adaptor_init_step, zelk_us_adaptor_fini, true},
    {"zelk_params_user_mutex_init", zelk_params_user_mutex_init, zelk_params_user_mutex_fini, true},
    // Before the matcher: its start-up creates a keyed hash table.
    {"zelk_htab_ini", zelk_htab_ini, zelk_htab_fini, false},
    {"zelk_pmglob_matches_pool_init", zelk_pmglob_matches_pool_init, zelk_pmglob_matches_pool_fini,
     false},
    {"zelk_pm_init", zelk_pm_init, zelk_pm_fini, false},
};
constexpr int kNumSteps = sizeof kSteps / sizeof kSteps[0];

int g_fail_step = 0;    // test seam: 1-based step that fails, 0 none
bool g_running = false; // between a successful start-up and zelk_apps_fini

// A second start-up would reset modules that are live: refuse it before touching anything.
bool start_allowed(const zelk_apps_callbacks *host, const char *caller) {
    if (host == nullptr) {
        plat_error(0, 0, "%s: Illegal arguments\n", caller);
        return false;
    }
    if (g_running) {
        plat_error(0, 0, "%s: zelk_apps is already initialized; call zelk_apps_fini first\n",
                   caller);
        return false;
    }
    return true;
}

} // namespace

zelk_apps_callbacks zelk_apps_host = kDefaults;

int zelk_apps_internal_init(int mode) {
    for (int i = 0; i < kNumSteps; ++i) {
        const StartupStep &step = kSteps[i];
        if (mode == 2 && !step.in_mode_2)
            break;
        int rc = (g_fail_step == i + 1) ? -1 : step.init();
        if (rc != 0) {
            for (int j = i - 1; j >= 0; --j)
                if (kSteps[j].fini)
                    kSteps[j].fini();
            plat_error(0, 0, "%s: Unable to init zelk_apps module\n", "zelk_apps_internal_init");
            return -1;
        }
    }
    g_running = true;
    return 0;
}

int zelk_apps_init(const zelk_apps_callbacks *host) {
    if (!start_allowed(host, "zelk_apps_init"))
        return -1;
    zelk_apps_callbacks t = kDefaults;
    take_slot(t.zelk_apps_ioctl_cb, host->zelk_apps_ioctl_cb);
    take_slot(t.zelk_apps_get_handle_cb, host->zelk_apps_get_handle_cb);
    // Only zelk_apps_init_multik fills slot 2.
    t.zelk_apps_get_transport_handle_cb = zelk_apps_host.zelk_apps_get_transport_handle_cb;
    t.zelk_apps_ioctl_instance_cb = instance_ioctl_forward;
    t.zelk_apps_ioctl_instance6_cb = instance_ioctl_forward;
    zelk_apps_host = t;
    return zelk_apps_internal_init(0);
}

int zelk_apps_init_multik(const zelk_apps_callbacks *host, int mode) {
    if (!start_allowed(host, "zelk_apps_init_multik"))
        return -1;
    zelk_apps_callbacks t = kDefaults;
    take_slot(t.zelk_apps_ioctl_cb, host->zelk_apps_ioctl_cb);
    take_slot(t.zelk_apps_get_handle_cb, host->zelk_apps_get_handle_cb);
    take_slot(t.zelk_apps_get_transport_handle_cb, host->zelk_apps_get_transport_handle_cb);
    take_slot(t.zelk_apps_ioctl_instance_cb, host->zelk_apps_ioctl_instance_cb);
    take_slot(t.zelk_apps_get_instance_range_cb, host->zelk_apps_get_instance_range_cb);
    take_slot(t.zelk_apps_is_vs_usermode_cb, host->zelk_apps_is_vs_usermode_cb);
    take_slot(t.zelk_apps_get_current_ctx_cb, host->zelk_apps_get_current_ctx_cb);
    take_slot(t.zelk_apps_get_vs_info_cb, host->zelk_apps_get_vs_info_cb);
    take_slot(t.zelk_apps_get_usermode_instances_cb, host->zelk_apps_get_usermode_instances_cb);
    take_slot(t.zelk_apps_ioctl_ctx_cb, host->zelk_apps_ioctl_ctx_cb);
    take_slot(t.zelk_apps_ioctl_kernel_cb, host->zelk_apps_ioctl_kernel_cb);
    take_slot(t.zelk_apps_ioctl_instance6_cb, host->zelk_apps_ioctl_instance6_cb);
    take_slot(t.zelk_apps_ioctl_kernel6_cb, host->zelk_apps_ioctl_kernel6_cb);
    take_slot(t.zelk_apps_get_instance_range6_cb, host->zelk_apps_get_instance_range6_cb);
    take_slot(t.zelk_apps_get_tsid_range_cb, host->zelk_apps_get_tsid_range_cb);
    zelk_apps_host = t;
    return zelk_apps_internal_init(mode);
}

void zelk_apps_fini(void) {
    for (int i = kNumSteps - 1; i >= 0; --i)
        if (kSteps[i].fini)
            kSteps[i].fini();
    g_running = false;
}

void check_leaks_(void *context, int flag) {}

void zelk_apps_test_fail_step(int step) {
    g_fail_step = step;
}

void zelk_apps_test_reset_host(void) {
    zelk_apps_host = kDefaults;
}

namespace {
const zelk_apps_version_record kVersionRecord = {"zelk_apps", ZELK_VERSION_STRING,
                                                 __DATE__ " " __TIME__};
} // namespace

const zelk_apps_version_record *__zelk_apps_version_info = &kVersionRecord;
const zelk_apps_version_record *__zelk_apps0_version_info = &kVersionRecord;

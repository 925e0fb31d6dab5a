/* Quick start: compile three patterns into a matcher and report every match in a buffer. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zelk_apps.h"
#include "zelk_pm.h"

/* No kernel driver behind this program: the host's two callbacks refuse every request. */
static int no_ioctl(void *handle, zelk_ioctl_request *req) {
    return -1;
}

static void *no_handle(zelk_ioctl_request *req, int target, int context) {
    return NULL;
}

/* Called once per match with the pattern's id and the offset of the match's last byte.
 * Returning non-zero fails the execution; setting *cont to 0 ends it early. */
static int on_match(zelk_pm_h *pm, uint32_t id, void *user_data, const uint8_t *buf, uint32_t len,
                    uint32_t end, struct zelk_vbuf *vbuf, int *cont) {
    unsigned *matches = user_data;
    ++*matches;
    printf("pattern %u ends at offset %u\n", id, end);
    return 0;
}

static int add(zelk_pm_patterns *list, uint32_t id, const char *text, int expression) {
    uint32_t len = (uint32_t)strlen(text);
    return expression ? zelk_pm_patterns_add_pattern(list, text, len, id, 0)
                      : zelk_pm_patterns_add_simple_pattern(list, text, len, id, 0);
}

int main(void) {
    zelk_apps_callbacks host;
    memset(&host, 0, sizeof host);
    host.zelk_apps_ioctl_cb = no_ioctl;
    host.zelk_apps_get_handle_cb = no_handle;
    if (zelk_apps_init(&host) != 0)
        return 1;

    /* A string, a string whose metadata block makes it caseless, an expression. */
    int status = 1;
    zelk_pm_patterns *list = zelk_pm_patterns_create();
    if (list != NULL && add(list, 1, "needle", 0) == 0 &&
        add(list, 2, "{caseless}:haystack", 0) == 0 && add(list, 3, "colou?r", 1) == 0) {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pm_h *pm = zelk_pm_compile(list, on_match, 0, &err, "quick-start");
        if (pm == NULL) {
            fprintf(stderr, "pattern %d: %s\n", err.pattern_id,
                    err.message ? err.message : "compile failed");
        } else {
            const char text[] = "A needle in a HayStack, a grey colour and a gray color.";
            unsigned matches = 0;
            if (zelk_pm_exec_ex(pm, (const uint8_t *)text, sizeof text - 1, NULL, NULL, &matches,
                                ZELK_PM_EXEC_ALL_MATCHES) == 0) {
                printf("%u matches\n", matches);
                status = 0;
            }
            zelk_pm_destroy(pm);
        }
    }
    zelk_pm_patterns_destroy(list);
    zelk_apps_fini();
    return status;
}

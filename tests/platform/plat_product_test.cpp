// The product's folders and the debug-printing predicate of the management commands.
#include "platform/plat_product.h"

#include <gtest/gtest.h>

#include "platform/plat_os.h"

namespace {

TEST(PlatProduct, RootsDefaultAndTheSettersMoveAndRestoreThem) {
    EXPECT_STREQ(plat_product_root(), "/var/lib/zelk_apps");
    EXPECT_STREQ(plat_log_root(), "/var/log");
    // The roots are process-wide, so the test has to put them back. Passing null to a setter
    // brings its default back.
    plat_product_set_root("/tmp/p");
    plat_log_set_root("/tmp/l");
    EXPECT_STREQ(plat_product_root(), "/tmp/p");
    EXPECT_STREQ(plat_log_root(), "/tmp/l");
    plat_product_set_root(nullptr);
    plat_log_set_root(nullptr);
    EXPECT_STREQ(plat_product_root(), "/var/lib/zelk_apps");
    EXPECT_STREQ(plat_log_root(), "/var/log");
}

TEST(PlatProduct, DebugPrintingIsOnWithTheFlagOrAThresholdAboveThree) {
    struct Case {
        int flag, threshold, on;
    };
    // Either condition is enough. With the flag at 0, a threshold of 3 stays off and 4 turns
    // printing on. Any non-zero flag, such as 2, counts as set, and a negative threshold does not.
    const Case cases[] = {{0, 0, 0}, {0, 3, 0}, {0, 4, 1}, {1, 0, 1}, {2, 9, 1}, {0, -5, 0}};
    for (const Case &c : cases) {
        dodebugprt = c.flag;
        g_MsgTypeThr = c.threshold;
        EXPECT_EQ(plat_debug_printing_on() != 0, c.on != 0) << c.flag << " " << c.threshold;
    }
    // Both globals outlive the test, so they are cleared for whatever runs next.
    dodebugprt = 0;
    g_MsgTypeThr = 0;
}

} // namespace

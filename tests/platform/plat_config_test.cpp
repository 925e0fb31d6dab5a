// The product platform's tests and a context's tmp folder.
#include "platform/plat_config.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_product.h"

namespace {

// Sets platform answers and a product root, then checks what the query and folder calls give back.
// The first test moves four answers off their defaults and back again. The second builds a real
// folder tree under a fresh temporary root. Both change process-wide state, so each restores it
// before it ends.
TEST(PlatConfig, TestsAnswerTheDefaultsUntilSet) {
    EXPECT_EQ(plat_is_virtual_system(), 0);
    EXPECT_EQ(plat_is_user_mode(), 0);
    EXPECT_EQ(vq_get_current_ctx_id(), 0);
    EXPECT_NE(plat_ctx_exists(0), 0);
    plat_set_virtual_system(1);
    plat_set_user_mode(1);
    plat_set_current_ctx_id(5);
    plat_set_ctx_exists(0);
    EXPECT_EQ(plat_is_virtual_system(), 1);
    EXPECT_EQ(plat_is_user_mode(), 1);
    EXPECT_EQ(vq_get_current_ctx_id(), 5);
    EXPECT_EQ(plat_ctx_exists(0), 0);
    plat_config_test_reset_answers();
    EXPECT_EQ(plat_is_virtual_system(), 0);
    EXPECT_EQ(plat_is_user_mode(), 0);
    EXPECT_EQ(vq_get_current_ctx_id(), 0);
    EXPECT_NE(plat_ctx_exists(0), 0);
}

TEST(PlatConfig, ContextTmpFolderIsMadePrivateUnderTheProductRoot) {
    char root[] = "/tmp/zelk_root_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    plat_product_set_root(root);
    char path[256];
    ASSERT_EQ(plat_ctx_tmp_dir(3, path, sizeof path), 0);
    // The path comes back with a trailing slash, so a file name can be appended directly.
    EXPECT_EQ(std::string(path), std::string(root) + "/tmp/3/");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(plat_ctx_tmp_dir(3, path, sizeof path), 0) << "an existing folder is used";

    // Refused: a negative context, a buffer too small, a file where the folder should be.
    EXPECT_EQ(plat_ctx_tmp_dir(-1, path, sizeof path), -1);
    // The root alone is 21 characters and the whole path 28, so 8 bytes cannot hold it.
    char small[8];
    EXPECT_EQ(plat_ctx_tmp_dir(3, small, sizeof small), -1);
    const std::string file = std::string(root) + "/tmp/4";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(plat_ctx_tmp_dir(4, path, sizeof path), -1);
    // The root itself is never made.
    plat_product_set_root((std::string(root) + "/missing").c_str());
    EXPECT_EQ(plat_ctx_tmp_dir(0, path, sizeof path), -1);

    plat_product_set_root(nullptr);
    // rmdir removes only empty directories, so the file goes first, then the folders from the
    // innermost out.
    unlink(file.c_str());
    rmdir((std::string(root) + "/tmp/3").c_str());
    rmdir((std::string(root) + "/tmp").c_str());
    rmdir(root);
}

} // namespace

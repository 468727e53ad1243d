#include "client/config.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ConfigTest, FirstStartWritesBuiltInTree) {
    test::TempHome home;
    Config config;
    EXPECT_EQ(config.get("display.max_lines"), 100);
    EXPECT_TRUE(std::filesystem::exists(home.user_dir() / "config.yaml"));
}

}  // namespace
}  // namespace qm

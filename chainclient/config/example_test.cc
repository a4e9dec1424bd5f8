// The shipped example configuration must parse to exactly the defaults it
// documents.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chainclient/config/config.h"

namespace chainclient {
namespace {

TEST(ConfigExampleTest, ExampleStatesTheDefaults) {
  std::ifstream in(std::string(TROVEXACON_SOURCE_DIR) + "/conf/sdk.yaml.example");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = ParseCommConfig(text.str());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(*cfg, CommConfig{});
}

}  // namespace
}  // namespace chainclient

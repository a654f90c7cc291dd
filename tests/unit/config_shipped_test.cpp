// The configuration files the project ships decode cleanly and pass the
// checks of their applications, given a value for each variable.

#include "config/check.hpp"
#include "config/config.hpp"
#include "config/expand.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvic::config {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShippedConfig, ExampleAndProductionFilesDecodeAndPassTheChecks) {
  auto lookup = [](const std::string& name) { return "value-of-" + name; };
  for (const char* name : {"config.example.yml", "config.production.yml"}) {
    std::string text = Slurp(std::string(TARVIC_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    File file;
    auto error = Decode(ExpandEnv(text, lookup), file);
    EXPECT_FALSE(error) << name << ": " << error.value_or("");
    EXPECT_FALSE(file.Apps.empty()) << name;
    EXPECT_EQ(CheckApplications(file.Apps).value_or("OK"), "OK") << name;
  }
}

}  // namespace
}  // namespace tarvic::config

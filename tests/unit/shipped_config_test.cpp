// The configuration files the project ships decode cleanly.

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

TEST(ShippedConfig, ExampleAndProductionFilesDecode) {
  auto lookup = [](const std::string& name) { return name.ends_with("APP_ID") ? std::string("7") : "value-of-" + name; };
  for (const char* name : {"config.example.yml", "config.production.yml"}) {
    std::string text = Slurp(std::string(TARVIC_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    File file;
    auto error = Decode(ExpandEnv(text, lookup), file);
    EXPECT_FALSE(error) << name << ": " << error.value_or("");
    EXPECT_FALSE(file.Apps.empty()) << name;
  }
}

}  // namespace
}  // namespace tarvic::config

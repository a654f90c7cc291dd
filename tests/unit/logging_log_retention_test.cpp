#include "logging/log_retention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic::logging {
namespace {

const std::string kPrefix = LogFilePrefix("tarvic", "node-1.example", "svc", "INFO");

TEST(LogRetention, ThePatternIsTheWholeNameOfThisSeverity) {
  EXPECT_EQ(kPrefix, "tarvic.node-1.example.svc.log.INFO.");
  EXPECT_TRUE(IsLogFileName(kPrefix + "20270105-030644.4242", kPrefix));
  const std::vector<std::string> others = {
           "tarvic.INFO",                                        // the link to the newest
           "tarvic.node-1.example.svc.log.WARNING.20270105-030644.4242",
           "tarvic.node-2.example.svc.log.INFO.20270105-030644.4242",
           "xtarvic.node-1.example.svc.log.INFO.20270105-030644.4242",
           kPrefix + "20270105-030644.",                         // no process ID
           kPrefix + "20270105-030644.42x",
           kPrefix + "20270105-030644.4242.gz",
           kPrefix + "20270105_030644.4242",
           kPrefix + "2027010-0306444.4242",
           kPrefix + "20270105-03064.4242",
  };
  for (const std::string& name : others) {
    EXPECT_FALSE(IsLogFileName(name, kPrefix)) << name;
  }
}

TEST(LogRetention, ChoosesTheOldestBeyondTheCount) {
  const std::string a = kPrefix + "20261231-235959.77";
  const std::string b = kPrefix + "20270101-000000.99";
  const std::string c = kPrefix + "20270101-000000.100";  // same second, a later process ID as a number
  const std::string d = kPrefix + "20270102-000000.5";
  const std::vector<std::string> dir = {d, "notes.txt", c, a, "tarvic.INFO", b};
  struct Case {
    std::string current;
    unsigned kept;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {d, 0, {}},                // 0 keeps all
      {d, 4, {}},                // as many as kept
      {d, 5, {}},
      {d, 3, {a}},
      {d, 2, {a, b}},
      {d, 1, {a, b, c}},         // only the current one
      {a, 2, {b, c}},            // the current one stays even when its stamp is the oldest (the clock went back)
      {"missing", 2, {a, b, c}}, // the current one not yet listed
  };
  for (const Case& k : cases) {
    EXPECT_EQ(OldLogFiles(dir, kPrefix, k.current, k.kept), k.removed) << k.current << " kept " << k.kept;
  }
}

}  // namespace
}  // namespace tarvic::logging

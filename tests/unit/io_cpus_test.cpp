// How many CPUs the process may use: the cgroup files' texts as the kernel
// writes them.

#include <gtest/gtest.h>

#include "io/cpus.hpp"

namespace tarvic::io {
namespace {

TEST(Cpus, OwnCgroupIsTheUnifiedHierarchysLine) {
  const struct {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"0::/system.slice/tarvic.service\n", "/system.slice/tarvic.service"},
      {"0::/\n", "/"},
      // A hybrid host: the v1 controllers first, the unified line last.
      {"12:cpu,cpuacct:/user.slice\n4:memory:/x\n0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/no-line-feed", "/no-line-feed"},
      // cgroup v1 alone, and text that is not the file's.
      {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/\n", std::nullopt},
      {"", std::nullopt},
      {"10::/not-the-unified-one\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UnifiedCgroup(c.text), c.path) << c.text;
}

TEST(Cpus, QuotaIsRoundedUpToWholeCPUs) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"1000 100000", 1},
      {"400000 50000\n", 8},
      {"max 100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"1e5 100000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaCPUs(c.text), c.cpus) << c.text;
}

}  // namespace
}  // namespace tarvic::io

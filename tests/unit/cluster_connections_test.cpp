// The reports of open connections that the nodes of a cluster exchange.

#include "cluster/connections.hpp"

#include <gtest/gtest.h>

namespace tarvic::cluster {
namespace {

using Sums = std::unordered_map<std::string, std::size_t>;

TEST(ClusterConnectionsTest, ReportsAddUpPerApplication) {
  Sums sums;
  ASSERT_TRUE(AddConnectionReport(EncodeConnectionReport({{"1", 3}, {"a:b", 10}}), sums));
  ASSERT_TRUE(AddConnectionReport(EncodeConnectionReport({{"1", 4}}), sums));
  ASSERT_TRUE(AddConnectionReport("", sums));  // a node without connections
  EXPECT_EQ(sums, (Sums{{"1", 7}, {"a:b", 10}}));
}

TEST(ClusterConnectionsTest, AMalformedReportAddsNothing) {
  for (const char* report : {"1:1", "1:11:", "1:12:x3", "1:12:-1", "9:1"}) {
    SCOPED_TRACE(report);
    Sums sums;
    EXPECT_FALSE(AddConnectionReport(report, sums));
    EXPECT_TRUE(sums.empty());
  }
}

}  // namespace
}  // namespace tarvic::cluster

/*
 * Runs the subscriber table, keyed by socket ID, beside a std::map and then checks its iteration
 * order. Put adds an entry or replaces the one with the same ID, while Take removes an entry and
 * hands it out. Removal moves the last entry into the gap, so join order holds only until then.
 */
#include "core/subscribers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace tarvic::core {
namespace {

Subscription For(const std::string& socketID, std::string data = {}) {
  return NewSubscription(
      std::make_shared<Connection>(socketID, std::weak_ptr<Socket>(), nullptr, 1000), {},
      std::move(data));
}

// Joins and leaves at random, across the size at which the index comes and
// goes, checked against a plain map after every step.
TEST(Subscribers, AgreeWithAMapThroughJoinsAndLeaves) {
  Subscribers table;
  std::map<std::string, std::string> model;
  // The fixed seed repeats the same steps on every run, so a reported step number can be
  // reproduced.
  std::mt19937 random(7);
  for (int step = 0; step < 5000; ++step) {
    // With just 24 IDs, many joins hit one already present and must replace its data.
    std::string id = "1." + std::to_string(random() % 24);
    if (random() % 3 == 0) {
      Subscription out;
      bool taken = table.Take(id, out);
      ASSERT_EQ(taken, model.erase(id) == 1) << "step " << step;
      if (taken) {
        EXPECT_EQ(out.Connection->SocketID, id);
      }
    } else {
      std::string data = std::to_string(step);
      table.Put(For(id, data));
      model[id] = data;
    }
    ASSERT_EQ(table.size(), model.size());
    for (const auto& [key, data] : model) {
      const auto* found = table.Find(key);
      ASSERT_NE(found, nullptr) << key << " at step " << step;
      EXPECT_EQ(found->Data(), data);
    }
    std::size_t listed = 0;
    for (const auto& s : table) listed += model.count(s.Connection->SocketID.str());
    EXPECT_EQ(listed, model.size()) << "every entry once";
  }
}

TEST(Subscribers, KeepJoinOrderUntilSomeoneLeaves) {
  Subscribers table;
  for (int i = 0; i < 20; ++i) table.Put(For("1." + std::to_string(i)));
  int i = 0;
  for (const auto& s : table) EXPECT_EQ(s.Connection->SocketID, "1." + std::to_string(i++));
  Subscription out;
  ASSERT_TRUE(table.Take("1.3", out));
  // 1.3 stood at index 3, which 1.19 now takes from the end.
  EXPECT_EQ(table.Find("1.19"), &*(table.begin() + 3)) << "the last one fills the gap";
}

}  // namespace
}  // namespace tarvic::core

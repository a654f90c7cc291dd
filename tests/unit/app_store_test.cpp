/*
 * Adds applications with a shared ID and an empty ID to an in-memory store, then checks that
 * lookups by ID and by key return the very object added, or none.
 */
#include "app/store.hpp"
#include "app_entry.hpp"

#include <gtest/gtest.h>

namespace tarvic::app {
namespace {

std::shared_ptr<Application> App(std::string id, std::string key) {
  return NewApplication(test::AppEntry(std::move(id), std::move(key)), std::make_shared<webhooks::Client>());
}

TEST(Storage, LookupsScanInOrderAndCompareExactly) {
  auto store = NewInMemory();
  EXPECT_EQ(store->GetAppByAppID("1").error, "app not found");

  auto first = App("1", "k1");
  auto second = App("1", "k2");
  auto empty = App("", "k3");
  for (const auto& a : {first, second, empty}) EXPECT_EQ(store->AddApp(a), "");

  // Both first and second have ID 1: the earlier one is found, and second stays reachable by its
  // key.
  EXPECT_EQ(store->GetAppByAppID("1").application, first);
  EXPECT_EQ(store->GetAppByKey("k2").application, second);
  EXPECT_EQ(store->GetAppByAppID("").application, empty);

  for (const char* missing : {"K1", "k1 ", " k1", "k"}) {
    Found f = store->GetAppByKey(missing);
    EXPECT_EQ(f.application, nullptr) << missing;
    EXPECT_EQ(f.error, "app not found");
  }
  EXPECT_EQ(store->GetAppByAppID("1 ").application, nullptr);
}

}  // namespace
}  // namespace tarvic::app

#include "app/store.hpp"
#include "server/reload.hpp"
#include "server/start_lines.hpp"
#include "app_entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvic::server {
namespace {

config::Application Entry(std::string name, std::string id, std::string key) {
  auto entry = test::AppEntry(std::move(id), key, "s-" + key);
  entry.Name = std::move(name);
  return entry;
}

TEST(StartLines, EachListenerThenWhatIsServed) {
  struct Case {
    std::vector<Bound> listeners;
    std::size_t apps, workers;
    std::string want;
  };
  const Case cases[] = {
      {{{"http", "127.0.0.1:6001"}}, 1, 1,
       "Listening on http://127.0.0.1:6001\nServing 1 application with 1 worker\n"},
      {{{"http", "[::]:80"}, {"https", "0.0.0.0:443"}, {"metrics", "127.0.0.1:9100"}}, 0, 8,
       "Listening on http://[::]:80 (all interfaces)\nListening on https://0.0.0.0:443 (all interfaces)\n"
       "Metrics on http://127.0.0.1:9100/metrics\nDebug console on http://127.0.0.1:9100/console\n"
       "Serving 0 applications with 8 workers\n"},
      {{{"http", "[::1]:6001"}}, 2, 2, "Listening on http://[::1]:6001\nServing 2 applications with 2 workers\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(StartLines(c.listeners, c.apps, c.workers), c.want);
}

TEST(Reload, RestartOnlySettingsAreNamed) {
  config::File running;
  config::File loaded = running;
  loaded.Apps.push_back(Entry("a", "1", "k"));
  EXPECT_TRUE(RestartOnlyChanges(running, loaded).empty()) << "applications are reloaded";
  loaded.Workers = 4;
  loaded.Limits.MaxQueueBytes = 1 << 20;
  loaded.Cluster.KeyPrefix = "other";
  EXPECT_EQ(RestartOnlyChanges(running, loaded), (std::vector<std::string>{"workers", "limits", "cluster"}));
}

TEST(Reload, ApplicationsAreAddedRemovedAndChangedInPlace) {
  std::vector<config::Application> running{Entry("a", "1", "ka"), Entry("b", "2", "kb"), Entry("c", "3", "kc")};
  auto store = app::NewInMemory();
  auto client = std::make_shared<webhooks::Client>();
  for (const auto& e : running) store->AddApp(app::NewApplication(e, client));
  auto a = store->GetAppByAppID("1").application;
  auto c = store->GetAppByAppID("3").application;
  auto settingsOfA = a->Current();

  // b goes, and d takes its key; c gets a new key and secret; a stays.
  auto c2 = Entry("c", "3", "kc2");
  c2.Secret = "new";
  std::vector<config::Application> loaded{Entry("a", "1", "ka"), c2, Entry("d", "4", "kb")};
  AppChanges changes = ApplyApplications(running, loaded, *store, client, nullptr);
  EXPECT_EQ(changes.added, (std::vector<std::string>{"d"}));
  EXPECT_EQ(changes.removed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(changes.changed, (std::vector<std::string>{"c"}));

  EXPECT_EQ(store->GetAppByAppID("2").application, nullptr);
  EXPECT_EQ(store->GetAppByKey("kb").application->AppID, "4");
  EXPECT_EQ(store->GetAppByKey("kb").application->Current()->Destination.client, client)
      << "a new application posts through the running client";
  EXPECT_EQ(store->GetAppByKey("kc2").application, c) << "the same application, its sockets and channels kept";
  EXPECT_EQ(store->GetAppByKey("kc").application, nullptr);
  EXPECT_EQ(c->Current()->Secret, "new");
  EXPECT_EQ(a->Current(), settingsOfA) << "an unchanged entry is left alone";
  EXPECT_EQ(store->Applications().size(), 3u);
}

// Requests read an application's settings while a reload replaces them:
// each reader sees one whole entry, old or new.
TEST(ReloadConcurrency, ReadersSeeWholeSettings) {
  auto application = app::NewApplication(Entry("a", "1", "k0"), std::make_shared<webhooks::Client>());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto settings = application->Current();
        if (settings->Secret != "s-" + settings->Key) torn.fetch_add(1);
      }
    });
  }
  for (int round = 1; round <= 2000; ++round) {
    auto entry = Entry("a", "1", "k" + std::to_string(round));
    entry.Secret = "s-" + entry.Key;
    application->Reconfigure(entry);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tarvic::server

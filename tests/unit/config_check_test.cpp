// The checks of the applications as a whole, after decoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/check.hpp"

namespace tarvic::config {
namespace {

Application Enabled(std::string name, std::string appID, std::string key, std::string url = "") {
  return {.Name = std::move(name), .AppID = std::move(appID), .Key = std::move(key), .Secret = "s3cret-value",
          .Enabled = true, .WebHooks = {.Enabled = true, .URL = std::move(url)}};
}

Application Disabled(std::string name, std::string appID, std::string key) {
  Application a = Enabled(std::move(name), std::move(appID), std::move(key));
  a.Enabled = false;
  a.Secret.clear();
  return a;
}

std::string Refusal(std::initializer_list<std::string_view> lines) {
  std::string s = "config: invalid applications:";
  for (auto l : lines) {
    s += "\n  ";
    s += l;
  }
  return s;
}

TEST(CheckApplications, ServableSetsPass) {
  const std::vector<std::vector<Application>> sets = {
      {},
      {Enabled("a", "1", "k1"), Enabled("b", "2", "k2")},
      // Disabled entries may be left empty, even several of them: nothing can
      // name an empty app_id or key.
      {Disabled("", "", ""), Disabled("", "", ""), Enabled("a", "1", "k1")},
      // The same name and the same secret are no ambiguity for the store.
      {Enabled("a", "1", "k1"), Enabled("a", "2", "k2")},
      // URLs that read as written, and ones that fail at delivery as before.
      {Enabled("a", "1", "k1", "http://user:pa%2Fss@127.0.0.1:8080/hook"),
       Enabled("b", "2", "k2", "http://hooks.example/teams/@ops"),
       Enabled("c", "3", "k3", "http://user:pass@hooks.example/hook"),
       Enabled("d", "4", "k4", "http://[::1]:8080/a@b"),
       Enabled("e", "5", "k5", "http://[::1/hook"),
       Enabled("f", "6", "k6", "ftp://u:p@host/x"),
       Enabled("g", "7", "k7", "not a url @ all: really")},
  };
  for (const auto& apps : sets) EXPECT_EQ(CheckApplications(apps).value_or("OK"), "OK") << apps.size();
}

TEST(CheckApplications, EveryProblemNamesItsEntryAndKeyButNoValue) {
  auto noSecret = Enabled("shop", "1", "shop-key");
  noSecret.Secret.clear();
  Application nothing;
  nothing.Enabled = true;
  const struct {
    std::vector<Application> apps;
    std::string error;
  } cases[] = {
      {{noSecret}, Refusal({R"(application "shop" (entry 1 of apps): secret is empty)"})},
      {{Enabled("a", "1", "k1"), nothing},
       Refusal({"entry 2 of apps: app_id is empty", "entry 2 of apps: key is empty",
                "entry 2 of apps: secret is empty"})},
      // A repeated value is refused whether the entries are enabled or not:
      // the store finds the first by app_id or by key.
      {{Enabled("a", "1", "k1"), Enabled("b", "1", "k2"), Disabled("c", "3", "k1"), Disabled("", "4", "k2")},
       Refusal({R"(application "b" (entry 2 of apps): the same app_id as application "a" (entry 1 of apps))",
                R"(application "c" (entry 3 of apps): the same key as application "a" (entry 1 of apps))",
                R"(entry 4 of apps: the same key as application "b" (entry 2 of apps))"})},
      {{Disabled("old", "1", "k1"), Enabled("new", "1", "k1")},
       Refusal({R"(application "new" (entry 2 of apps): the same app_id as application "old" (entry 1 of apps))",
                R"(application "new" (entry 2 of apps): the same key as application "old" (entry 1 of apps))"})},
      // Names are quoted with escapes: a name cannot forge another line.
      {{Enabled("a\n  b", "1", "k1"), Enabled("a\"", "1", "k2")},
       Refusal({R"(application "a\"" (entry 2 of apps): the same app_id as application "a\n  b" (entry 1 of apps))"})},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckApplications(c.apps).value_or("OK"), c.error);
}

TEST(CheckApplications, UserinfoReadAsTheHostIsRefusedWithItMasked) {
  const std::string advice =
      " would be read with part of its userinfo as the host: write \"/\", \"?\" and \"#\" of a user name or "
      "password as %2F, %3F and %23, and an \"@\" after the host as %40";
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://user:pw/x@127.0.0.1:8080/hook", "http://xxxxx@127.0.0.1:8080/hook"},
      {"http://user:12/x@127.0.0.1:8080/hook", "http://xxxxx@127.0.0.1:8080/hook"},
      {"http://user:/x@127.0.0.1/hook", "http://xxxxx@127.0.0.1/hook"},
      {"https://user:p?w@hooks.example/hook", "https://xxxxx@hooks.example/hook"},
      {"https://user:p#w@hooks.example/hook", "https://xxxxx@hooks.example/hook"},
      {"http://user:p@ss/word@hooks.example/", "http://xxxxx@hooks.example/"},
      {"//user:pw/x@hooks.example/", "//xxxxx@hooks.example/"},
      // Indistinguishable from a password: the "@" after the host must be %40.
      {"http://hooks.example:8080/hook?to=ops@shop.example", "http://xxxxx@shop.example"},
  };
  for (const auto& c : cases) {
    auto app = Enabled("a", "1", "k1", c.url);
    app.Enabled = false;  // wrong wherever it is written
    app.WebHooks.Enabled = false;
    EXPECT_EQ(CheckApplications({app}).value_or("OK"),
              Refusal({R"(application "a" (entry 1 of apps): webhooks.url ")" + c.shown + "\"" + advice}))
        << c.url;
  }
}

TEST(CheckSettings, PortsPastTheLastOneAreRefusedByTheirKey) {
  const std::string range = " is out of range (1 to 65535, or 0 for any free port)";
  const struct {
    std::string host, problem;
  } cases[] = {
      {"127.0.0.1:99999", "host: port 99999" + range},
      {":65536", "host: port 65536" + range},
      {"[::1]:4294967296", "host: port 4294967296" + range},
      {"127.0.0.1:0065536", "host: port 0065536" + range},
      // Whatever the system can use, or the listener refuses by itself.
      {"127.0.0.1:65535", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:000", ""},
      {"", ""},
      {":https", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:-1", ""},
  };
  for (const auto& c : cases) {
    File file;
    file.Host = c.host;
    EXPECT_EQ(CheckSettings(file).value_or(""), c.problem.empty() ? "" : "config: invalid settings:\n  " + c.problem)
        << c.host;
  }
}

TEST(CheckSettings, EveryProblemIsListedInFileOrder) {
  File file;
  file.Host = ":70000";
  file.SSL.Host = ":80000";  // read only with ssl.enabled
  file.Metrics.Host = "127.0.0.1:65536";
  file.Cluster = {.RedisURL = "redis://:pw@redis:99999", .NodeID = "a b", .HeartbeatSeconds = 5,
                  .NodeTimeoutSeconds = 5, .KeyPrefix = ""};
  EXPECT_EQ(CheckSettings(file).value_or("OK"),
            "config: invalid settings:\n"
            "  host: port 70000 is out of range (1 to 65535, or 0 for any free port)\n"
            "  metrics.host: port 65536 is out of range (1 to 65535, or 0 for any free port)\n"
            "  cluster.redis_url is not a redis://[:password@]host:port[/db] URL\n"
            "  cluster.node_id must be 1 to 64 letters, digits, '_', '-' or '.'\n"
            "  cluster.node_timeout_seconds must be greater than cluster.heartbeat_seconds\n"
            "  cluster.key_prefix must be a word without spaces");
  file.SSL.Enabled = true;
  EXPECT_NE(CheckSettings(file).value_or("OK").find("ssl.host: port 80000"), std::string::npos);
  // Without a Redis URL the node runs alone, and the rest of the section is not read.
  File alone;
  alone.Cluster.NodeID = "a b";
  alone.Cluster.NodeTimeoutSeconds = 1;
  EXPECT_EQ(CheckSettings(alone).value_or("OK"), "OK");
}

}  // namespace
}  // namespace tarvic::config

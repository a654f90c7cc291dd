// Strict decoding of the configuration file and the YAML 1.1 resolution of plain scalars behind it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/yaml_scalar.hpp"
#include "param_names.hpp"

namespace tarvic::config {
namespace {

// The error text, or "OK".
std::string Err(std::string_view text) {
  File f;
  auto e = Decode(text, f);
  return e ? *e : std::string("OK");
}

File Ok(std::string_view text) {
  File f;
  auto e = Decode(text, f);
  EXPECT_FALSE(e.has_value()) << "text:\n" << text << "\nerror:\n" << e.value_or("");
  return f;
}

std::string Problems(std::initializer_list<std::string_view> lines) {
  std::string s = "yaml: unmarshal errors:";
  for (auto l : lines) {
    s += "\n  ";
    s += l;
  }
  return s;
}

void ExpectDefaults(const File& f) {
  EXPECT_EQ(f.Host, "");
  EXPECT_FALSE(f.SSL.Enabled);
  EXPECT_EQ(f.SSL.Host, "");
  EXPECT_EQ(f.SSL.KeyFile, "");
  EXPECT_EQ(f.SSL.CertFile, "");
  EXPECT_FALSE(f.Profiling);
  EXPECT_TRUE(f.Apps.empty());
  EXPECT_EQ(f.Workers, 0u);
  EXPECT_EQ(f.Limits.MaxMessageBytes, 1048576u);
  EXPECT_EQ(f.Limits.MaxQueueBytes, 4194304u);
  EXPECT_EQ(f.Limits.MaxBodyBytes, 1048576u);
  EXPECT_EQ(f.WebhookCAFile, "");
  EXPECT_EQ(f.ShutdownSeconds, 10u);
  EXPECT_EQ(f.WebhookMaxConnections, 64u);
  EXPECT_EQ(f.Metrics.Host, "");
}

void ExpectDefaultApp(const Application& a) {
  EXPECT_EQ(a.Name, "");
  EXPECT_EQ(a.AppID, "");
  EXPECT_EQ(a.Key, "");
  EXPECT_EQ(a.Secret, "");
  EXPECT_FALSE(a.OnlySSL);
  EXPECT_FALSE(a.Enabled);
  EXPECT_FALSE(a.UserEvents);
  EXPECT_FALSE(a.WebHooks.Enabled);
  EXPECT_EQ(a.WebHooks.URL, "");
}

// ---------------------------------------------------------------------------
// Whole files

TEST(ConfigDecode, EmptyDocumentsGiveTheDefaults) {
  for (std::string_view text : {"", "\n\n", "# only a comment\n  # and another\n", "---\n", "~\n",
                                "null", "--- # c\n...\n"}) {
    SCOPED_TRACE(std::string(text));
    ExpectDefaults(Ok(text));
  }
}

TEST(ConfigDecode, EveryKey) {
  File f = Ok(R"(host: 127.0.0.1:6001
ssl:
  enabled: true
  host: :6002
  key_file: /k.pem
  cert_file: /c.pem
profiling: no
apps:
  - name: First
    app_id: "1"
    key: key1
    secret: secret1
    only_ssl: yes
    enabled: true
    user_events: on
    webhooks:
      enabled: true
      url: http://127.0.0.1:8000/hook
  - name: Second
    app_id: 2
workers: 4
limits:
  max_message_bytes: 2048
  max_queue_bytes: 1099511627776
  max_body_bytes: 1024
webhook_ca_file: /ca.pem
shutdown_seconds: 0
webhook_max_connections: 4096
metrics:
  host: 127.0.0.1:9100
)");
  EXPECT_EQ(f.Host, "127.0.0.1:6001");
  EXPECT_TRUE(f.SSL.Enabled);
  EXPECT_EQ(f.SSL.Host, ":6002");
  EXPECT_EQ(f.SSL.KeyFile, "/k.pem");
  EXPECT_EQ(f.SSL.CertFile, "/c.pem");
  EXPECT_FALSE(f.Profiling);
  ASSERT_EQ(f.Apps.size(), 2u);
  const Application& a = f.Apps[0];
  EXPECT_EQ(a.Name, "First");
  EXPECT_EQ(a.AppID, "1");
  EXPECT_EQ(a.Key, "key1");
  EXPECT_EQ(a.Secret, "secret1");
  EXPECT_TRUE(a.OnlySSL);
  EXPECT_TRUE(a.Enabled);
  EXPECT_TRUE(a.UserEvents);
  EXPECT_TRUE(a.WebHooks.Enabled);
  EXPECT_EQ(a.WebHooks.URL, "http://127.0.0.1:8000/hook");
  EXPECT_EQ(f.Apps[1].Name, "Second");
  EXPECT_EQ(f.Apps[1].AppID, "2");
  EXPECT_EQ(f.Workers, 4u);
  EXPECT_EQ(f.Limits.MaxMessageBytes, 2048u);
  EXPECT_EQ(f.Limits.MaxQueueBytes, 1099511627776u);
  EXPECT_EQ(f.Limits.MaxBodyBytes, 1024u);
  EXPECT_EQ(f.WebhookCAFile, "/ca.pem");
  EXPECT_EQ(f.ShutdownSeconds, 0u);
  EXPECT_EQ(f.WebhookMaxConnections, 4096u);
  EXPECT_EQ(f.Metrics.Host, "127.0.0.1:9100");
}

TEST(ConfigDecode, ApplicationFeaturesAndLimits) {
  File f = Ok(R"(apps:
  - app_id: "1"
    watchlist_events: true
    subscription_count: yes
    server_pings: on
    activity_timeout_seconds: 3600
    pong_timeout_seconds: 1
    limits:
      client_events_per_second: 10
      max_connections: 4294967296
      max_presence_members: 100
      max_user_info_bytes: 1024
      authorize_connections_seconds: 86400
    webhooks:
      batch: true
      retry: true
      delay_removals: true
  - app_id: "2"
)");
  ASSERT_EQ(f.Apps.size(), 2u);
  const Application& a = f.Apps[0];
  EXPECT_TRUE(a.WatchlistEvents && a.SubscriptionCount && a.ServerPings);
  EXPECT_EQ(a.ActivityTimeoutSeconds, 3600u);
  EXPECT_EQ(a.PongTimeoutSeconds, 1u);
  EXPECT_EQ(a.Limits, (AppLimits{10, 4294967296u, 100, 1024, 86400}));
  EXPECT_TRUE(a.WebHooks.Batch && a.WebHooks.Retry && a.WebHooks.DelayRemovals);
  // Every feature is off and every limit open unless set.
  const Application& b = f.Apps[1];
  EXPECT_FALSE(b.WatchlistEvents || b.SubscriptionCount || b.ServerPings);
  EXPECT_EQ(b.ActivityTimeoutSeconds, 120u);
  EXPECT_EQ(b.PongTimeoutSeconds, 30u);
  EXPECT_EQ(b.Limits, AppLimits{});
  EXPECT_FALSE(b.WebHooks.Batch || b.WebHooks.Retry || b.WebHooks.DelayRemovals);

  EXPECT_EQ(Err("apps:\n  - limits:\n      client_events_per_second: 10001\n      max_connections: 4294967297\n"
                "      authorize_connections_seconds: 86401\n      max_users: 1\n"),
            Problems({"line 3: value 10001 out of range for apps.limits.client_events_per_second",
                      "line 4: value 4294967297 out of range for apps.limits.max_connections",
                      "line 5: value 86401 out of range for apps.limits.authorize_connections_seconds",
                      "line 6: field max_users not found in type config.AppLimits"}));
  EXPECT_EQ(Err("apps:\n  - activity_timeout_seconds: 0\n    pong_timeout_seconds: 601\n  - activity_timeout_seconds: 3601\n"),
            Problems({"line 2: value 0 out of range for apps.activity_timeout_seconds",
                      "line 3: value 601 out of range for apps.pong_timeout_seconds",
                      "line 4: value 3601 out of range for apps.activity_timeout_seconds"}));
}

TEST(ConfigDecode, FlowStyleAndCrLf) {
  File f = Ok("{host: a, ssl: {enabled: Y}, apps: [{app_id: x, enabled: TRUE}, {}]}\r\n");
  EXPECT_EQ(f.Host, "a");
  EXPECT_TRUE(f.SSL.Enabled);
  ASSERT_EQ(f.Apps.size(), 2u);
  EXPECT_TRUE(f.Apps[0].Enabled);
  ExpectDefaultApp(f.Apps[1]);

  f = Ok("host: a\r\nssl:\r\n  enabled: yes\r\n  host: \"b\"\r\n");
  EXPECT_EQ(f.Host, "a");
  EXPECT_TRUE(f.SSL.Enabled);
  EXPECT_EQ(f.SSL.Host, "b");
}

TEST(ConfigDecode, AnEntryWithoutEnabledIsDisabled) {
  File f = Ok("apps:\n  - app_id: x\n    key: k\n    secret: s\n");
  ASSERT_EQ(f.Apps.size(), 1u);
  EXPECT_EQ(f.Apps[0].AppID, "x");
  EXPECT_FALSE(f.Apps[0].Enabled);
  EXPECT_FALSE(f.Apps[0].WebHooks.Enabled);
}

TEST(ConfigDecode, AppsKeepFileOrderAndDuplicates) {
  File f = Ok("apps:\n  - {app_id: a, name: one}\n  - {app_id: a, name: two}\n  - {app_id: b}\n");
  ASSERT_EQ(f.Apps.size(), 3u);
  EXPECT_EQ(f.Apps[0].Name, "one");
  EXPECT_EQ(f.Apps[1].Name, "two");
  EXPECT_EQ(f.Apps[2].AppID, "b");
}

TEST(ConfigDecode, OnlyTheFirstDocumentIsRead) {
  EXPECT_EQ(Ok("host: a\n---\nhost: b\nunknown: 1\n").Host, "a");
  EXPECT_EQ(Ok("host: a\n---\n[unclosed\n").Host, "a");
  // yaml-cpp reads one token past "...": a fault there is not ours.
  EXPECT_EQ(Ok("host: a\n...\n]]]\n").Host, "a");
  EXPECT_EQ(Ok("--- {host: a}\n--- {host: [\n").Host, "a");
}

TEST(ConfigDecode, QuotedKeysMatch) {
  File f = Ok("\"host\": a\n'ssl': {\"enabled\": yes}\n");
  EXPECT_EQ(f.Host, "a");
  EXPECT_TRUE(f.SSL.Enabled);
}

TEST(ConfigDecode, AnchorsAndAliases) {
  File f = Ok("apps:\n  - &a {app_id: x, enabled: true}\n  - *a\nhost: &h h\nmetrics: {host: *h}\n");
  ASSERT_EQ(f.Apps.size(), 2u);
  EXPECT_EQ(f.Apps[1].AppID, "x");
  EXPECT_TRUE(f.Apps[1].Enabled);
  EXPECT_EQ(f.Metrics.Host, "h");
  // Cycles are refused by kind, without looping.
  EXPECT_EQ(Err("apps: &x [*x]\n"), Problems({"line 1: cannot unmarshal !!seq into config.Application"}));
  EXPECT_EQ(Err("ssl: &s {enabled: true, host: *s}\n"),
            Problems({"line 1: cannot unmarshal !!map into string"}));
  EXPECT_EQ(Err("apps:\n  - &e\n    webhooks: *e\n"),
            Problems({"line 3: field webhooks not found in type config.Webhooks"}));
}

TEST(ConfigDecode, OutIsUnchangedOnFailure) {
  File f;
  f.Host = "keep";
  f.Workers = 3;
  auto e = Decode("host: new\nworkers: 5\nbogus: 1\n", f);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(f.Host, "keep");
  EXPECT_EQ(f.Workers, 3u);

  e = Decode("host: new\n", f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(f.Host, "new");
  EXPECT_EQ(f.Workers, 3u);  // absent keys keep what `out` held
}

// ---------------------------------------------------------------------------
// Booleans

struct BoolCase {
  const char* word;
  bool value;
};

void PrintTo(const BoolCase& c, std::ostream* os) {
  *os << testing_names::Quoted(c.word) << " is " << (c.value ? "true" : "false");
}

class ConfigBoolWords : public ::testing::TestWithParam<BoolCase> {};

TEST_P(ConfigBoolWords, AreBooleans) {
  const BoolCase& c = GetParam();
  File f = Ok(std::string("profiling: ") + c.word + "\napps:\n  - enabled: " + c.word + "\n");
  EXPECT_EQ(f.Profiling, c.value);
  ASSERT_EQ(f.Apps.size(), 1u);
  EXPECT_EQ(f.Apps[0].Enabled, c.value);
  EXPECT_EQ(PlainBool(c.word), std::optional<bool>(c.value));
  EXPECT_EQ(ResolvePlain(c.word), ScalarKind::Bool);
}

INSTANTIATE_TEST_SUITE_P(
    All22, ConfigBoolWords,
    ::testing::Values(BoolCase{"y", true}, BoolCase{"Y", true}, BoolCase{"yes", true},
                      BoolCase{"Yes", true}, BoolCase{"YES", true}, BoolCase{"true", true},
                      BoolCase{"True", true}, BoolCase{"TRUE", true}, BoolCase{"on", true},
                      BoolCase{"On", true}, BoolCase{"ON", true}, BoolCase{"n", false},
                      BoolCase{"N", false}, BoolCase{"no", false}, BoolCase{"No", false},
                      BoolCase{"NO", false}, BoolCase{"false", false}, BoolCase{"False", false},
                      BoolCase{"FALSE", false}, BoolCase{"off", false}, BoolCase{"Off", false},
                      BoolCase{"OFF", false}),
    [](const ::testing::TestParamInfo<BoolCase>& info) { return testing_names::Spell(info.param.word); });

TEST(ConfigDecode, BooleansRefuseEverythingElse) {
  EXPECT_EQ(Err("apps:\n  - app_id: x\n    enabled: \"true\"\n"),
            Problems({"line 3: cannot unmarshal !!str `true` into bool"}));
  EXPECT_EQ(Err("profiling: 'yes'\n"), Problems({"line 1: cannot unmarshal !!str `yes` into bool"}));
  EXPECT_EQ(Err("profiling: 1\n"), Problems({"line 1: cannot unmarshal !!int `1` into bool"}));
  EXPECT_EQ(Err("profiling: 0\n"), Problems({"line 1: cannot unmarshal !!int `0` into bool"}));
  EXPECT_EQ(Err("profiling: 1.5\n"), Problems({"line 1: cannot unmarshal !!float `1.5` into bool"}));
  EXPECT_EQ(Err("profiling: .inf\n"), Problems({"line 1: cannot unmarshal !!float `.inf` into bool"}));
  EXPECT_EQ(Err("profiling: yES\n"), Problems({"line 1: cannot unmarshal !!str `yES` into bool"}));
  EXPECT_EQ(Err("profiling: enabled\n"), Problems({"line 1: cannot unmarshal !!str `enabled` into bool"}));
  EXPECT_EQ(Err("ssl:\n  enabled: [true]\n"), Problems({"line 2: cannot unmarshal !!seq into bool"}));
  EXPECT_EQ(Err("profiling:\n  a: b\n"), Problems({"line 2: cannot unmarshal !!map into bool"}));
  EXPECT_EQ(Err("profiling: |\n  true\n"), Problems({"line 1: cannot unmarshal !!str `true\n` into bool"}));
}

TEST(ConfigDecode, EnabledYesIsTrue) {
  File f = Ok("apps:\n  - enabled: yes\n");
  ASSERT_EQ(f.Apps.size(), 1u);
  EXPECT_TRUE(f.Apps[0].Enabled);
}

// ---------------------------------------------------------------------------
// Text keys

TEST(ConfigDecode, TextKeysTakeTheTextAsWritten) {
  auto app_id = [](std::string_view v) {
    File f = Ok("apps:\n  - app_id: " + std::string(v) + "\n");
    return f.Apps.empty() ? std::string("<none>") : f.Apps[0].AppID;
  };
  EXPECT_EQ(app_id("01234"), "01234");
  EXPECT_EQ(app_id("123"), "123");
  EXPECT_EQ(app_id("yes"), "yes");
  EXPECT_EQ(app_id("NO"), "NO");
  EXPECT_EQ(app_id("1.50"), "1.50");
  EXPECT_EQ(app_id("0x1F"), "0x1F");
  EXPECT_EQ(app_id("1_000"), "1_000");
  EXPECT_EQ(app_id(".inf"), ".inf");
  EXPECT_EQ(app_id("\"123\""), "123");
  EXPECT_EQ(app_id("'yes'"), "yes");
  EXPECT_EQ(app_id("\"a\\tb\\u00e9\\\"\""), "a\tb\xC3\xA9\"");
  EXPECT_EQ(app_id("'it''s'"), "it's");
  EXPECT_EQ(app_id("\"\""), "");
  EXPECT_EQ(app_id("a b  c"), "a b  c");
  EXPECT_EQ(app_id("\"~\""), "~");
  EXPECT_EQ(app_id("!!str null"), "null");
  EXPECT_EQ(app_id("!!str 5"), "5");
  EXPECT_EQ(app_id("!custom v"), "v");
  EXPECT_EQ(app_id("$x"), "$x");  // no expansion inside Decode
  EXPECT_EQ(Ok("host: \"a\\\"b\"\n").Host, "a\"b");
  EXPECT_EQ(Ok("host: >\n  folded\n  text\n").Host, "folded text\n");
}

TEST(ConfigDecode, TextKeysRefuseCollections) {
  EXPECT_EQ(Err("host: [a]\n"), Problems({"line 1: cannot unmarshal !!seq into string"}));
  EXPECT_EQ(Err("host:\n  a: b\n"), Problems({"line 2: cannot unmarshal !!map into string"}));
  EXPECT_EQ(Err("host: !!int abc\n"), Problems({"line 1: cannot unmarshal !!int `abc` into string"}));
}

// ---------------------------------------------------------------------------
// Nulls

TEST(ConfigDecode, NullsLeaveTheDefaults) {
  ExpectDefaults(Ok("host:\nssl:\nprofiling: ~\napps: null\nworkers: Null\nlimits: NULL\n"
                    "webhook_ca_file:\nshutdown_seconds: ~\nwebhook_max_connections:\nmetrics: ~\n"));
  ExpectDefaults(Ok("ssl:\n  enabled:\n  host: ~\nlimits:\n  max_queue_bytes:\nmetrics:\n  host: null\n"));
  ExpectDefaults(Ok("host: !!null ~\nssl: !!null\n"));
}

TEST(ConfigDecode, NullEntriesAreDefaultApplications) {
  File f = Ok("apps:\n  -\n  - ~\n  - {}\n  - app_id: x\n    webhooks:\n");
  ASSERT_EQ(f.Apps.size(), 4u);
  ExpectDefaultApp(f.Apps[0]);
  ExpectDefaultApp(f.Apps[1]);
  ExpectDefaultApp(f.Apps[2]);
  EXPECT_EQ(f.Apps[3].AppID, "x");
  EXPECT_FALSE(f.Apps[3].WebHooks.Enabled);
}

TEST(ConfigDecode, QuotedNullIsText) {
  EXPECT_EQ(Ok("host: \"null\"\n").Host, "null");
  EXPECT_EQ(Err("ssl: \"\"\n"), Problems({"line 1: cannot unmarshal !!str `` into config.SSL"}));
  EXPECT_EQ(Err("profiling: '~'\n"), Problems({"line 1: cannot unmarshal !!str `~` into bool"}));
}

// ---------------------------------------------------------------------------
// Keys: unknown and repeated

TEST(ConfigDecode, MisspeltKey) {
  EXPECT_EQ(Err("host: a\nprofilling: true\n"),
            Problems({"line 2: field profilling not found in type config.File"}));
}

TEST(ConfigDecode, UnknownKeysAtEveryLevel) {
  EXPECT_EQ(Err(R"(bogus: 1
ssl:
  enable: true
apps:
  - App_ID: x
    webhooks:
      URL: u
limits:
  max_bytes: 2048
metrics:
  port: 1
)"),
            Problems({"line 1: field bogus not found in type config.File",
                      "line 3: field enable not found in type config.SSL",
                      "line 5: field App_ID not found in type config.Application",
                      "line 7: field URL not found in type config.Webhooks",
                      "line 9: field max_bytes not found in type config.Limits",
                      "line 11: field port not found in type config.Metrics"}));
}

TEST(ConfigDecode, KeysAreMatchedExactly) {
  EXPECT_EQ(Err("Host: a\nHOST: b\n\"host \": c\n"),
            Problems({"line 1: field Host not found in type config.File",
                      "line 2: field HOST not found in type config.File",
                      "line 3: field host  not found in type config.File"}));
}

TEST(ConfigDecode, NonScalarAndNullKeysAreNotFound) {
  EXPECT_EQ(Err("? [a, b]\n: 1\n"), Problems({"line 1: field [a, b] not found in type config.File"}));
  EXPECT_EQ(Err("{a: b}: 1\n"), Problems({"line 1: field {a: b} not found in type config.File"}));
  EXPECT_EQ(Err("~: 1\n"), Problems({"line 1: field  not found in type config.File"}));
  EXPECT_EQ(Err("5: 1\n"), Problems({"line 1: field 5 not found in type config.File"}));
}

TEST(ConfigDecode, DuplicateHost) {
  EXPECT_EQ(Err("host: a\nssl:\n  enabled: true\nhost: b\n"),
            Problems({"line 4: field host already set in type config.File"}));
}

TEST(ConfigDecode, TheDuplicateIsNotDecoded) {
  EXPECT_EQ(Err("host: a\nhost: [1]\nhost: {x: y}\n"),
            Problems({"line 2: field host already set in type config.File",
                      "line 3: field host already set in type config.File"}));
  EXPECT_EQ(Err("apps:\n  - enabled: yes\n    enabled: maybe\n"),
            Problems({"line 3: field enabled already set in type config.Application"}));
  // The first one is decoded, and its problems are reported.
  EXPECT_EQ(Err("workers: 010\nworkers: 4\n"),
            Problems({"line 1: cannot unmarshal !!int `010` into int",
                      "line 2: field workers already set in type config.File"}));
  // An unknown key written twice is unknown twice.
  EXPECT_EQ(Err("x: 1\nx: 2\n"), Problems({"line 1: field x not found in type config.File",
                                             "line 2: field x not found in type config.File"}));
  // Duplicates are per mapping: two entries may each set app_id.
  EXPECT_EQ(Ok("apps:\n  - app_id: a\n  - app_id: a\n").Apps.size(), 2u);
}

// ---------------------------------------------------------------------------
// Kinds

TEST(ConfigDecode, KindProblems) {
  EXPECT_EQ(Err("ssl: yes\n"), Problems({"line 1: cannot unmarshal !!bool `yes` into config.SSL"}));
  EXPECT_EQ(Err("ssl: [1]\n"), Problems({"line 1: cannot unmarshal !!seq into config.SSL"}));
  EXPECT_EQ(Err("apps:\n  a: 1\n"), Problems({"line 2: cannot unmarshal !!map into []config.Application"}));
  EXPECT_EQ(Err("apps: x\n"), Problems({"line 1: cannot unmarshal !!str `x` into []config.Application"}));
  EXPECT_EQ(Err("apps:\n  - x\n  - [1]\n  - 5\n"),
            Problems({"line 2: cannot unmarshal !!str `x` into config.Application",
                      "line 3: cannot unmarshal !!seq into config.Application",
                      "line 4: cannot unmarshal !!int `5` into config.Application"}));
  EXPECT_EQ(Err("apps:\n  - webhooks: true\n"),
            Problems({"line 2: cannot unmarshal !!bool `true` into config.Webhooks"}));
  EXPECT_EQ(Err("limits: 5\n"), Problems({"line 1: cannot unmarshal !!int `5` into config.Limits"}));
  EXPECT_EQ(Err("metrics: a:1\n"), Problems({"line 1: cannot unmarshal !!str `a:1` into config.Metrics"}));
}

TEST(ConfigDecode, TopLevelMustBeAMapping) {
  EXPECT_EQ(Err("hello\n"), Problems({"line 1: cannot unmarshal !!str `hello` into config.File"}));
  EXPECT_EQ(Err("\n\n- a\n- b\n"), Problems({"line 3: cannot unmarshal !!seq into config.File"}));
  EXPECT_EQ(Err("42"), Problems({"line 1: cannot unmarshal !!int `42` into config.File"}));
  EXPECT_EQ(Err("\"\"\n"), Problems({"line 1: cannot unmarshal !!str `` into config.File"}));
}

TEST(ConfigDecode, ValueTextIsCutAfterTenBytes) {
  EXPECT_EQ(Err("profiling: \"0123456789\"\n"),
            Problems({"line 1: cannot unmarshal !!str `0123456789` into bool"}));
  EXPECT_EQ(Err("profiling: \"01234567890\"\n"),
            Problems({"line 1: cannot unmarshal !!str `0123456...` into bool"}));
  EXPECT_EQ(Err("profiling: 12345678901234567890123\n"),
            Problems({"line 1: cannot unmarshal !!float `1234567...` into bool"}));
}

TEST(ConfigDecode, TheLineOfAValueIsItsOwn) {
  EXPECT_EQ(Err("ssl:\n\n  - a\n"), Problems({"line 3: cannot unmarshal !!seq into config.SSL"}));
  EXPECT_EQ(Err("profiling:\n\n\n  maybe\n"), Problems({"line 4: cannot unmarshal !!str `maybe` into bool"}));
}

TEST(ConfigDecode, ExplicitTags) {
  EXPECT_TRUE(Ok("profiling: !!bool yes\n").Profiling);
  EXPECT_EQ(Ok("workers: !!int 7\n").Workers, 7u);
  EXPECT_EQ(Err("profiling: !!str yes\n"), Problems({"line 1: cannot unmarshal !!str `yes` into bool"}));
  EXPECT_EQ(Err("profiling: !foo yes\n"), Problems({"line 1: cannot unmarshal !foo `yes` into bool"}));
  EXPECT_EQ(Err("profiling: !!bool maybe\n"),
            Problems({"line 1: cannot unmarshal !!bool `maybe` into bool"}));
  EXPECT_EQ(Err("workers: !!str 7\n"), Problems({"line 1: cannot unmarshal !!str `7` into int"}));
}

// ---------------------------------------------------------------------------
// Our integer settings

struct IntFormCase {
  const char* text;
  const char* tag;  // the tag of the message, or nullptr when accepted
};

void PrintTo(const IntFormCase& c, std::ostream* os) {
  *os << testing_names::Quoted(c.text) << (c.tag ? std::string(" refused as ") + c.tag : std::string(" accepted"));
}

class ConfigIntForms : public ::testing::TestWithParam<IntFormCase> {};

TEST_P(ConfigIntForms, OnlyPlainDecimalDigits) {
  const IntFormCase& c = GetParam();
  const std::string text = std::string("shutdown_seconds: ") + c.text + "\n";
  if (c.tag == nullptr) {
    EXPECT_EQ(Err(text), "OK");
    return;
  }
  std::string shown = c.text;
  if (shown.size() >= 2 && (shown.front() == '"' || shown.front() == '\'')) shown = shown.substr(1, shown.size() - 2);
  EXPECT_EQ(Err(text), Problems({"line 1: cannot unmarshal " + std::string(c.tag) + " `" + shown + "` into int"}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConfigIntForms,
    ::testing::Values(IntFormCase{"0", nullptr}, IntFormCase{"5", nullptr}, IntFormCase{"3600", nullptr},
                      IntFormCase{"010", "!!int"}, IntFormCase{"00", "!!int"}, IntFormCase{"0x1F", "!!int"},
                      IntFormCase{"0o17", "!!int"}, IntFormCase{"0b101", "!!int"},
                      IntFormCase{"1_000", "!!int"}, IntFormCase{"-1", "!!int"}, IntFormCase{"+5", "!!int"},
                      IntFormCase{"1:30", "!!str"}, IntFormCase{"\"5\"", "!!str"}, IntFormCase{"'5'", "!!str"},
                      IntFormCase{"1.5", "!!float"}, IntFormCase{"1e3", "!!float"}, IntFormCase{"08", "!!float"},
                      IntFormCase{"true", "!!bool"}, IntFormCase{"five", "!!str"}, IntFormCase{"5s", "!!str"},
                      IntFormCase{"\" 5\"", "!!str"}),
    [](const ::testing::TestParamInfo<IntFormCase>& info) {
      return testing_names::Spell({info.param.text, info.param.tag ? "refused" : "accepted"});
    });

TEST(ConfigDecode, IntegerKindProblemsName) {
  EXPECT_EQ(Err("workers: [1]\n"), Problems({"line 1: cannot unmarshal !!seq into int"}));
  EXPECT_EQ(Err("limits:\n  max_body_bytes: 1_048_576\n"),
            Problems({"line 2: cannot unmarshal !!int `1_048_576` into int"}));
  EXPECT_EQ(Err("\n\nwebhook_max_connections: 0x1F\n"),
            Problems({"line 3: cannot unmarshal !!int `0x1F` into int"}));
}

struct RangeCase {
  const char* key;   // as written in the file, "limits.x" inside limits
  const char* value;
  bool ok;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.key << ": " << c.value << (c.ok ? " accepted" : " out of range");
}

class ConfigIntRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ConfigIntRanges, AreChecked) {
  const RangeCase& c = GetParam();
  std::string key = c.key;
  std::string text;
  int line = 1;
  if (key.rfind("limits.", 0) == 0) {
    text = "limits:\n  " + key.substr(7) + ": " + c.value + "\n";
    line = 2;
  } else {
    text = key + ": " + c.value + "\n";
  }
  if (c.ok) {
    File f = Ok(text);
    const std::uint64_t v = std::stoull(c.value);
    std::uint64_t got = 0;
    if (key == "workers") got = f.Workers;
    else if (key == "shutdown_seconds") got = f.ShutdownSeconds;
    else if (key == "webhook_max_connections") got = f.WebhookMaxConnections;
    else if (key == "limits.max_message_bytes") got = f.Limits.MaxMessageBytes;
    else if (key == "limits.max_queue_bytes") got = f.Limits.MaxQueueBytes;
    else if (key == "limits.max_body_bytes") got = f.Limits.MaxBodyBytes;
    else if (key == "limits.max_channel_name_bytes") got = f.Limits.MaxChannelNameBytes;
    else if (key == "limits.max_channels_per_socket") got = f.Limits.MaxChannelsPerSocket;
    EXPECT_EQ(got, v);
  } else {
    EXPECT_EQ(Err(text), Problems({"line " + std::to_string(line) + ": value " + c.value +
                                   " out of range for " + key}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ConfigIntRanges,
    ::testing::Values(
        RangeCase{"workers", "0", true}, RangeCase{"workers", "1024", true},
        RangeCase{"workers", "1025", false}, RangeCase{"workers", "4294967297", false},
        RangeCase{"shutdown_seconds", "0", true}, RangeCase{"shutdown_seconds", "3600", true},
        RangeCase{"shutdown_seconds", "3601", false},
        RangeCase{"webhook_max_connections", "0", false},
        RangeCase{"webhook_max_connections", "1", true},
        RangeCase{"webhook_max_connections", "4096", true},
        RangeCase{"webhook_max_connections", "4097", false},
        RangeCase{"limits.max_message_bytes", "1023", false},
        RangeCase{"limits.max_message_bytes", "1024", true},
        RangeCase{"limits.max_message_bytes", "1099511627776", true},
        RangeCase{"limits.max_message_bytes", "1099511627777", false},
        RangeCase{"limits.max_queue_bytes", "0", false},
        RangeCase{"limits.max_queue_bytes", "18446744073709551615", false},
        RangeCase{"limits.max_queue_bytes", "18446744073709551616", false},
        RangeCase{"limits.max_queue_bytes", "99999999999999999999999999999", false},
        RangeCase{"limits.max_body_bytes", "1024", true},
        RangeCase{"limits.max_body_bytes", "1099511627777", false},
        RangeCase{"limits.max_channel_name_bytes", "0", false},
        RangeCase{"limits.max_channel_name_bytes", "1", true},
        RangeCase{"limits.max_channel_name_bytes", "1048576", true},
        RangeCase{"limits.max_channel_name_bytes", "1048577", false},
        RangeCase{"limits.max_channels_per_socket", "0", false},
        RangeCase{"limits.max_channels_per_socket", "1", true},
        RangeCase{"limits.max_channels_per_socket", "1048576", true},
        RangeCase{"limits.max_channels_per_socket", "1048577", false}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
      return testing_names::Spell({info.param.key, info.param.value, info.param.ok ? "ok" : "out_of_range"});
    });

// ---------------------------------------------------------------------------
// Several problems

TEST(ConfigDecode, AllProblemsInDocumentOrder) {
  EXPECT_EQ(Err(R"(host: a
profilling: yes
ssl:
  enabled: "true"
  host: [x]
apps:
  - app_id: 1
    enabled: 1
    webhooks:
      enabled: yes
      url: [u]
  - x
  - App_ID: y
workers: 2000
host: b
limits:
  max_queue_bytes: 010
  max_body_bytes: 100
)"),
            Problems({"line 2: field profilling not found in type config.File",
                      "line 4: cannot unmarshal !!str `true` into bool",
                      "line 5: cannot unmarshal !!seq into string",
                      "line 8: cannot unmarshal !!int `1` into bool",
                      "line 11: cannot unmarshal !!seq into string",
                      "line 12: cannot unmarshal !!str `x` into config.Application",
                      "line 13: field App_ID not found in type config.Application",
                      "line 14: value 2000 out of range for workers",
                      "line 15: field host already set in type config.File",
                      "line 17: cannot unmarshal !!int `010` into int",
                      "line 18: value 100 out of range for limits.max_body_bytes"}));
}

// ---------------------------------------------------------------------------
// Syntax errors

TEST(ConfigDecode, SyntaxErrorsStopAtOnce) {
  EXPECT_EQ(Err("host: a\nbogus: 1\nssl: b: c\n"), "yaml: line 3: illegal map value");
  EXPECT_EQ(Err("host: a\nssl:\n  enabled: true\n host: b\n"), "yaml: line 4: end of map not found");
  EXPECT_EQ(Err("host: @x\n"), "yaml: line 1: unknown token");
  EXPECT_EQ(Err("host: \"\\q\"\n"), "yaml: line 1: unknown escape character: q");
  EXPECT_EQ(Err("host: *nothing\n"), "yaml: line 1: the referenced anchor is not defined");
  EXPECT_EQ(Err("host: \"a\n---\nssl: 1\n"), "yaml: line 2: illegal document indicator in scalar");
  // yaml-cpp's own reason for this one is "bad file".
  EXPECT_EQ(Err("host: " + std::string(3000, '[') + std::string(3000, ']') + "\n"),
            "yaml: line 1: collections nested too deeply");
  const std::string e = Err("apps: [1, 2\n");
  EXPECT_EQ(e.rfind("yaml: line ", 0), 0u) << e;
  EXPECT_NE(e.find("end of sequence flow not found"), std::string::npos) << e;
}

TEST(ConfigDecode, UnterminatedQuotedScalars) {
  // yaml-cpp throws this one itself...
  EXPECT_EQ(Err("host: \"abc"), "yaml: line 1: illegal EOF in scalar");
  // ...and accepts these silently when a line break precedes the end.
  EXPECT_EQ(Err("host: \"abc\n"), "yaml: line 1: illegal EOF in scalar");
  EXPECT_EQ(Err("host: 'abc\n"), "yaml: line 1: illegal EOF in scalar");
  EXPECT_EQ(Err("host: x\nssl:\n  host: \"abc\n  key_file: k\n\n"), "yaml: line 3: illegal EOF in scalar");
  EXPECT_EQ(Err("apps:\n  - secret: \"ab\\\"\n"), "yaml: line 2: illegal EOF in scalar");
  EXPECT_EQ(Err("host: 'it''\n"), "yaml: line 1: illegal EOF in scalar");
  EXPECT_EQ(Err("host: &a !!str \"x\n"), "yaml: line 1: illegal EOF in scalar");
  EXPECT_EQ(Err("\"host\n"), "yaml: line 1: illegal EOF in scalar");
  EXPECT_EQ(Err("\xEF\xBB\xBFhost: \"x\n"), "yaml: line 1: illegal EOF in scalar");
  // Closed ones are fine, escapes included.
  EXPECT_EQ(Ok("host: \"a\\\\\"\n").Host, "a\\");
  EXPECT_EQ(Ok("host: 'it''s'\n").Host, "it's");
  EXPECT_EQ(Ok("host: &a !!str \"x\"\n").Host, "x");
  EXPECT_EQ(Ok("\xEF\xBB\xBFhost: \"x\"\nssl: {host: 'y'}\n").SSL.Host, "y");
  EXPECT_EQ(Ok("host: \"multi\n  line\"\n").Host, "multi line");
  EXPECT_EQ(Ok("host: !!str\nssl: {host: \"y\"}\n").SSL.Host, "y");
}

// ---------------------------------------------------------------------------
// YAML 1.1 plain-scalar resolution

struct ResolveCase {
  const char* text;
  ScalarKind kind;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << testing_names::Quoted(c.text) << " is " << ShortTag(c.kind);
}

class ConfigResolvePlain : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ConfigResolvePlain, AsGoYamlV2) {
  EXPECT_EQ(ResolvePlain(GetParam().text), GetParam().kind) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigResolvePlain,
    ::testing::Values(
        ResolveCase{"", ScalarKind::Null}, ResolveCase{"~", ScalarKind::Null},
        ResolveCase{"null", ScalarKind::Null}, ResolveCase{"Null", ScalarKind::Null},
        ResolveCase{"NULL", ScalarKind::Null}, ResolveCase{"nULL", ScalarKind::Str},
        ResolveCase{"yes", ScalarKind::Bool}, ResolveCase{"OFF", ScalarKind::Bool},
        ResolveCase{"yES", ScalarKind::Str}, ResolveCase{"tRUE", ScalarKind::Str},
        ResolveCase{"1", ScalarKind::Int}, ResolveCase{"0", ScalarKind::Int},
        ResolveCase{"-1", ScalarKind::Int}, ResolveCase{"+1", ScalarKind::Int},
        ResolveCase{"0x1F", ScalarKind::Int}, ResolveCase{"0X1f", ScalarKind::Int},
        ResolveCase{"0o17", ScalarKind::Int}, ResolveCase{"017", ScalarKind::Int},
        ResolveCase{"0b101", ScalarKind::Int}, ResolveCase{"-0b101", ScalarKind::Int},
        ResolveCase{"1_000", ScalarKind::Int}, ResolveCase{"-0x_1F", ScalarKind::Int},
        ResolveCase{"9223372036854775807", ScalarKind::Int},
        ResolveCase{"9223372036854775808", ScalarKind::Int},
        ResolveCase{"18446744073709551615", ScalarKind::Int},
        ResolveCase{"-9223372036854775808", ScalarKind::Int},
        ResolveCase{"-9223372036854775809", ScalarKind::Float},
        ResolveCase{"+9223372036854775808", ScalarKind::Float},
        ResolveCase{"18446744073709551616", ScalarKind::Float},
        ResolveCase{"0x10000000000000000", ScalarKind::Str},
        ResolveCase{"08", ScalarKind::Float}, ResolveCase{"0b2", ScalarKind::Str},
        ResolveCase{"0x", ScalarKind::Str}, ResolveCase{"0xG", ScalarKind::Str},
        ResolveCase{"1.5", ScalarKind::Float}, ResolveCase{"-1.5", ScalarKind::Float},
        ResolveCase{"1.", ScalarKind::Float}, ResolveCase{"1e5", ScalarKind::Float},
        ResolveCase{"1E+5", ScalarKind::Float}, ResolveCase{"1.5e-3", ScalarKind::Float},
        ResolveCase{".5", ScalarKind::Float}, ResolveCase{".5e3", ScalarKind::Float},
        ResolveCase{"-.5", ScalarKind::Float}, ResolveCase{"1_0.5", ScalarKind::Float},
        ResolveCase{".inf", ScalarKind::Float}, ResolveCase{".Inf", ScalarKind::Float},
        ResolveCase{".INF", ScalarKind::Float}, ResolveCase{"+.inf", ScalarKind::Float},
        ResolveCase{"-.Inf", ScalarKind::Float}, ResolveCase{".nan", ScalarKind::Float},
        ResolveCase{".NaN", ScalarKind::Float}, ResolveCase{".NAN", ScalarKind::Float},
        ResolveCase{".iNf", ScalarKind::Str}, ResolveCase{"inf", ScalarKind::Str},
        ResolveCase{"1e400", ScalarKind::Str}, ResolveCase{"1e-400", ScalarKind::Float},
        ResolveCase{".5_0", ScalarKind::Str}, ResolveCase{".", ScalarKind::Str},
        ResolveCase{"1.5.5", ScalarKind::Str}, ResolveCase{"1e", ScalarKind::Str},
        ResolveCase{"1:30", ScalarKind::Str}, ResolveCase{"-", ScalarKind::Str},
        ResolveCase{"+", ScalarKind::Str}, ResolveCase{"_1", ScalarKind::Str},
        ResolveCase{"abc", ScalarKind::Str}, ResolveCase{"2001-12-14", ScalarKind::Str},
        ResolveCase{"<<", ScalarKind::Str}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) {
      return testing_names::Spell({info.param.text, std::string(ShortTag(info.param.kind)).substr(2)});
    });

TEST(ConfigScalarTags, ShortTagsAndWords) {
  EXPECT_EQ(ShortTag(ScalarKind::Null), "!!null");
  EXPECT_EQ(ShortTag(ScalarKind::Bool), "!!bool");
  EXPECT_EQ(ShortTag(ScalarKind::Int), "!!int");
  EXPECT_EQ(ShortTag(ScalarKind::Float), "!!float");
  EXPECT_EQ(ShortTag(ScalarKind::Str), "!!str");
  EXPECT_FALSE(PlainBool("maybe").has_value());
  EXPECT_FALSE(PlainBool("").has_value());
}

TEST(ConfigDecode, ClusterSection) {
  File alone = Ok("host: a\n");
  EXPECT_EQ(alone.Cluster.RedisURL, "");
  EXPECT_EQ(alone.Cluster.NodeID, "");
  EXPECT_EQ(alone.Cluster.HeartbeatSeconds, 2u);
  EXPECT_EQ(alone.Cluster.NodeTimeoutSeconds, 10u);
  EXPECT_EQ(alone.Cluster.KeyPrefix, "tarvic");

  File f = Ok("cluster:\n  redis_url: redis://:pw@10.0.0.5:6380/2\n  node_id: a-1\n  heartbeat_seconds: 1\n"
              "  node_timeout_seconds: 3\n  key_prefix: app\n");
  EXPECT_EQ(f.Cluster.RedisURL, "redis://:pw@10.0.0.5:6380/2");
  EXPECT_EQ(f.Cluster.NodeID, "a-1");
  EXPECT_EQ(f.Cluster.HeartbeatSeconds, 1u);
  EXPECT_EQ(f.Cluster.NodeTimeoutSeconds, 3u);
  EXPECT_EQ(f.Cluster.KeyPrefix, "app");

  // The URL may hold Redis's password: an error does not quote it.
  EXPECT_EQ(Err("cluster:\n  redis_url: [redis://:pw@h]\n"),
            Problems({"line 2: cannot unmarshal !!seq into string"}));
  EXPECT_EQ(Err("cluster:\n  redis_url: {a: b}\n  heartbeat_seconds: 0\n  node_timeout_seconds: 1\n  other: 1\n"),
            Problems({"line 2: cannot unmarshal !!map into string",
                      "line 3: value 0 out of range for cluster.heartbeat_seconds",
                      "line 4: value 1 out of range for cluster.node_timeout_seconds",
                      "line 5: field other not found in type config.Cluster"}));
}

}  // namespace
}  // namespace tarvic::config

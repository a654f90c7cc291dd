// The configuration records and their strict YAML decoder. Start reads the file, expands it with
// ExpandEnv (expand.hpp) and decodes it with Decode; nothing else reads the
// records once the listeners and applications are built. No yaml-cpp here:
// the decoder keeps it inside config.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/expand.hpp"

namespace tarvic::config {

// Key `ssl`: the HTTPS listener.
struct SSL {
  bool Enabled = false;   // enabled
  std::string Host;       // host: empty means port 443 on all interfaces
  std::string KeyFile;    // key_file
  std::string CertFile;   // cert_file

  bool operator==(const SSL&) const = default;
};

// Key `apps[].webhooks`.
struct Webhooks {
  bool Enabled = false;        // enabled
  std::string URL;             // url
  bool Batch = false;          // batch: several events per request
  bool Retry = false;          // retry: a failed delivery is tried again, with back-off
  bool DelayRemovals = false;  // delay_removals: channel_vacated and member_removed wait for a return

  bool operator==(const Webhooks&) const = default;
};

// Key `apps[].limits`: what one application's clients may do. 0 is no
// limit.
struct AppLimits {
  unsigned ClientEventsPerSecond = 0;       // client_events_per_second: per socket, 0 to 10000
  std::uint64_t MaxConnections = 0;         // max_connections: 0 to 2^32
  unsigned MaxPresenceMembers = 0;          // max_presence_members: distinct users per channel, 0 to 2^20
  unsigned MaxUserInfoBytes = 0;            // max_user_info_bytes: 0 to 2^20
  unsigned AuthorizeConnectionsSeconds = 0; // authorize_connections_seconds: 0 to 86400

  bool operator==(const AppLimits&) const = default;
};

// One entry of `apps`.
struct Application {
  std::string Name;      // name
  std::string AppID;     // app_id
  std::string Key;       // key
  std::string Secret;    // secret
  bool OnlySSL = false;  // only_ssl
  bool Enabled = false;  // enabled: an entry that does not set it is disabled
  bool UserEvents = false;  // user_events
  bool WatchlistEvents = false;    // watchlist_events
  bool SubscriptionCount = false;  // subscription_count
  bool ServerPings = false;        // server_pings
  unsigned ActivityTimeoutSeconds = 120;  // activity_timeout_seconds: 1 to 3600, also told to clients
  unsigned PongTimeoutSeconds = 30;       // pong_timeout_seconds: 1 to 600
  AppLimits Limits{};    // limits
  Webhooks WebHooks{};   // webhooks

  bool operator==(const Application&) const = default;
};

// Key `limits`: the byte sizes 1024 to 2^40, the channel bounds 1 to 2^20.
struct Limits {
  std::uint64_t MaxMessageBytes = 1048576;  // max_message_bytes
  std::uint64_t MaxQueueBytes = 4194304;    // max_queue_bytes
  std::uint64_t MaxBodyBytes = 1048576;     // max_body_bytes
  std::uint64_t MaxChannelNameBytes = 200;  // max_channel_name_bytes
  std::uint64_t MaxChannelsPerSocket = 1000;  // max_channels_per_socket

  bool operator==(const Limits&) const = default;
};

// Key `metrics`.
struct Metrics {
  std::string Host;  // host: empty means no metrics listener

  bool operator==(const Metrics&) const = default;
};

// Key `cluster`: the Redis that nodes share, and this node's part in it.
struct Cluster {
  std::string RedisURL;                // redis_url: redis://[:password@]host:port[/db]; empty: alone
  std::string NodeID;                  // node_id: empty means random at start
  unsigned HeartbeatSeconds = 2;       // heartbeat_seconds: 1 to 3600
  unsigned NodeTimeoutSeconds = 10;    // node_timeout_seconds: above heartbeat_seconds, to 86400
  std::string KeyPrefix = "tarvic";    // key_prefix

  bool operator==(const Cluster&) const = default;
};

// The whole file. Every member holds its value when absent.
struct File {
  std::string Host;                   // host: empty means port 80 on all interfaces
  config::SSL SSL;                    // ssl
  bool Profiling = false;             // profiling: accepted, no effect
  std::vector<Application> Apps;      // apps, in file order
  unsigned Workers = 0;               // workers: 0 to 1024, 0 = number of cores
  config::Limits Limits;              // limits
  std::string WebhookCAFile;          // webhook_ca_file: empty = system trust store only
  unsigned ShutdownSeconds = 10;      // shutdown_seconds: 0 to 3600
  unsigned WebhookMaxConnections = 64;  // webhook_max_connections: 1 to 4096
  config::Metrics Metrics;            // metrics
  config::Cluster Cluster;            // cluster
};

// Decodes the first YAML document of `text` strictly into `out`; anything
// after the end of that document is ignored. Returns std::nullopt on success.
// Otherwise returns the whole error text and leaves `out` unchanged:
//   "yaml: line N: reason" (or "yaml: reason") for a syntax error, or
//   "yaml: unmarshal errors:\n  line ...\n  line ..." with every problem of
//   the document in document order: unknown keys, keys set twice, values of
//   the wrong kind, integers out of range.
// Keys absent from the text keep the value they had in `out`.
std::optional<std::string> Decode(std::string_view text, File& out);

}  // namespace tarvic::config

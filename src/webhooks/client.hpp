#pragma once

// The HTTP(S) client that webhooks are posted with: keep-alive connections
// pooled per target (scheme, host, port) and bounded per target over every
// event loop that posts through it (webhooks/pool.hpp), TLS with the usual
// certificate checks, and one deadline over everything a post waits for.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvic::webhooks {

using WebhookClock = std::chrono::steady_clock;

class Pool;
struct ClientSettings;

// One POST: where it goes and what it carries.
struct WebhookRequest {
  std::string url;         // as configured, any userinfo masked ("http://xxxxx@host/"): for error texts
  std::string unsendable;  // why nothing can be posted to this URL (scheme, host); empty when it can
  bool tls = false;
  std::string host;        // percent-decoded, IPv6 without brackets: to resolve, for SNI and the certificate
  std::string port;        // the URL's port, else 80 or 443
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // "Basic ..." from a user (and password) in the URL, as browsers and most
  // HTTP clients send them; kept out of `headers`, which may be logged.
  std::string authorization;
};

// Fills the address members of `request` from a URL. False, with `error`,
// when the text is no URL at all, or one whose userinfo would be read as the
// host (utils::UserinfoAmbiguous). A URL that parses but cannot be posted to
// (no scheme, a scheme other than http and https, no host) is accepted with
// `unsendable` set: the post then fails at once. Neither `error` nor
// `request.url` ever holds the userinfo.
bool ParseWebhookURL(std::string_view url, WebhookRequest& request, std::string& error);

struct PostResult {
  std::string error;      // empty: the response head arrived, whatever its status
  bool timedOut = false;  // the deadline ended the post
  unsigned status = 0;    // the answer's, when one arrived
};

// Suspends the calling coroutine until `deadline`.
boost::asio::awaitable<void> WaitUntil(WebhookClock::time_point deadline);

// One client: its trust settings and its pool. Without Configure it trusts
// the system's store and keeps 64 connections per target. Posts may run on
// any number of event loops, and may outlive the client.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaces the trust settings (connections made under the old ones are
  // not reused) and the per-target bound. Returns an error text, and
  // changes nothing, when `caFile` cannot be loaded.
  std::string Configure(const std::string& caFile, unsigned maxConnections);

  // Posts on the calling coroutine's executor. Everything counts against
  // `deadline`: waiting for a pooled connection, resolving, connecting, the
  // TLS handshake, sending and the response head. The body of the response
  // is not waited for. Never throws.
  boost::asio::awaitable<PostResult> Post(const WebhookRequest& request, WebhookClock::time_point deadline);

 private:
  std::shared_ptr<const ClientSettings> Current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const ClientSettings> settings_;
  std::uint64_t generations_ = 0;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tarvic::webhooks

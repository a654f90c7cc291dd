/*
 * Answers scrapes of /metrics and checks of /ready. NewMetricsRoutes puts both handlers and the
 * console's routes on one router; on a scrape the handler joins the process families, a build line
 * made once, the applications' families from Render and the remaining parts into one response
 * body. A family is written whole, its header and then its samples, because the text format wants
 * the samples of one name together. No lock is taken here while counters are read one after
 * another, so a scrape is not a snapshot of a single instant.
 */
#include "metrics/metrics.hpp"

#include "app/app.hpp"
#include "console/routes.hpp"
#include "http/serve.hpp"
#include "metrics/process.hpp"
#include "metrics/refusals.hpp"
#include "metrics/text.hpp"
#include "webhooks/webhooks.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tarvic::metrics {

namespace {

// Holds pointers it does not own, here to string literals. The help text is written without
// escaping, so it must contain no backslash or line feed.
struct Family {
  const char* name;
  const char* type;
  const char* help;
};

// The sample is a constant 1, since the information is in the labels; both texts pass through
// Label because they stand inside quotes.
std::string RenderBuildInfo(const std::string& version, const std::string& revision) {
  return "# HELP tarvic_build_info The version and git revision of this build.\n"
         "# TYPE tarvic_build_info gauge\n"
         "tarvic_build_info{version=\"" +
         Label(version) + "\",revision=\"" + Label(revision) + "\"} 1\n";
}

void RenderWebhookDurations(std::string& out) {
  out +=
      "# HELP tarvic_webhook_duration_seconds Webhook request latency by outcome: success (2xx), failed_status "
      "(another status), error (no answer).\n"
      "# TYPE tarvic_webhook_duration_seconds histogram\n";
  // All three outcomes are rendered on every scrape, whether or not a request has ended that way.
  const std::pair<const char*, webhooks::DeliveryOutcome> outcomes[] = {
      {"success", webhooks::DeliveryOutcome::success},
      {"failed_status", webhooks::DeliveryOutcome::failedStatus},
      {"error", webhooks::DeliveryOutcome::error},
  };
  for (const auto& [name, outcome] : outcomes) {
    // The labels are passed without braces, as outcome="success", because AppendHistogram adds le
    // to them for the buckets.
    AppendHistogram(out, "tarvic_webhook_duration_seconds", std::string("outcome=\"") + name + "\"",
                    webhooks::DeliveryDurations(outcome));
  }
}

// The code label of a slot of core::CloseCounts.
std::string CodeLabel(std::size_t slot) {
  // The range test comes before the lookup: a slot at or past the end of kCodes has no code to
  // index.
  return slot < core::CloseCounts::kCodes.size() ? std::to_string(core::CloseCounts::kCodes[slot]) : "other";
}

// Writes its own header and samples because a series here also carries a code, which the
// one-number-per-application helper in Render has no place for. Zeros are written too, so a series
// exists before its first close and that close shows as a rise from 0.
void RenderCloses(std::string& out, const app::Storage& store,
                  const std::vector<std::shared_ptr<app::Application>>& applications) {
  constexpr std::string_view kName = "tarvic_connections_closed_total";
  out += fmt::format(
      "# HELP {0} Client sockets ended, by the close code they ended with (1006: without a close frame; a refusal "
      "at the opening: its error code).\n# TYPE {0} counter\n",
      kName);
  for (const auto& a : applications) {
    for (std::size_t slot = 0; slot < core::CloseCounts::kSlots; ++slot) {
      // Doubled braces are fmt's escape for a literal one. Application "a" with ID "7" and two
      // closes in a slot past kCodes gives {app="a",app_id="7",code="other"} 2 after the name.
      fmt::format_to(std::back_inserter(out), "{}{{app=\"{}\",app_id=\"{}\",code=\"{}\"}} {}\n", kName,
                     Label(a->Current()->Name), Label(a->AppID), CodeLabel(slot), a->counters.closes.Load(slot));
    }
  }
  // Refused for an unknown key: no application to label them with.
  const std::size_t unknown = core::CloseCounts::Slot(4001);
  // Belongs to the same family, so it has to follow the loop before any other header is written.
  // Prometheus treats an empty label like an absent one, which keeps this series apart from those
  // of named applications.
  fmt::format_to(std::back_inserter(out), "{}{{app=\"\",app_id=\"\",code=\"{}\"}} {}\n", kName,
                 CodeLabel(unknown), store.unknownKeyCloses.Load(unknown));
}

class MetricsHandler final : public http::Handler {
 public:
  // Copies the shared pointers, so the handler keeps what it reads alive by itself. The version
  // and revision do not change afterwards, so their line is rendered once here and not on each
  // scrape.
  explicit MetricsHandler(const Sources& sources)
      : store_(sources.store),
        requests_(sources.apiRequests),
        lag_(sources.workerLag),
        buildInfo_(RenderBuildInfo(sources.version, sources.revision)),
        more_(sources.more) {}
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    http::Response r;
    r.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // The blocks are joined with nothing between them, so each must end in a line feed.
    r.body = RenderProcess() + buildInfo_ + Render(*store_);
    if (requests_) requests_->Render(r.body);
    RenderWebhookDurations(r.body);
    if (lag_) lag_->Render(r.body);
    RenderRefusals(r.body);
    // Tested first because calling an empty std::function throws. The text goes in unchanged, so
    // it must consist of whole families whose names are not used above.
    if (more_) r.body += more_();
    co_await exchange.Respond(std::move(r));
  }

 private:
  std::shared_ptr<app::Storage> store_;
  std::shared_ptr<const RequestMeter> requests_;
  std::shared_ptr<const WorkerLag> lag_;
  std::string buildInfo_;
  std::function<std::string()> more_;
};

// Asks unready_ anew on each request, so the answer follows the node's present state. The function
// must be set: unlike more_, it is called without a test, and an empty one would throw
// std::bad_function_call.
class ReadyHandler final : public http::Handler {
 public:
  explicit ReadyHandler(std::function<std::string()> unready) : unready_(std::move(unready)) {}
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    std::string why = unready_();
    http::Response r = why.empty() ? http::TextResponse(200, "ready\n") : http::TextResponse(503, std::move(why));
    co_await exchange.Respond(std::move(r));
  }

 private:
  std::function<std::string()> unready_;
};

}  // namespace

std::string Render(const app::Storage& store) {
  // Fetched once, so every family below lists the same applications, and the shared pointers keep
  // them alive until the text is complete.
  auto applications = store.Applications();
  std::string out;
  // Calls value once per application and prints the result with std::to_string; with no
  // applications the header still appears. Three open sockets on application "a" with ID "7" give
  // tarvic_connections{app="a",app_id="7"} 3.
  auto family = [&](const Family& f, auto value) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
    for (const auto& a : applications) {
      out += std::string(f.name) + "{app=\"" + Label(a->Current()->Name) + "\",app_id=\"" + Label(a->AppID) + "\"} " +
             std::to_string(value(*a)) + "\n";
    }
  };
  auto count = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  family({"tarvic_connections", "gauge", "Open client sockets."},
         [](const app::Application& a) { return a.ConnectionCount(); });
  family({"tarvic_channels", "gauge", "Occupied channels."},
         [](const app::Application& a) { return a.Channels().size(); });
  // Summed over the channels at scrape time: two channels with 2 and 3 subscriptions give 5.
  family({"tarvic_subscriptions", "gauge", "Channel subscriptions of all sockets."}, [](const app::Application& a) {
    std::size_t n = 0;
    for (const auto& c : a.Channels()) n += c->TotalSubscriptions();
    return n;
  });
  family({"tarvic_connections_opened_total", "counter", "Client sockets registered since start."},
         [&](const app::Application& a) { return count(a.counters.connectionsOpened); });
  family({"tarvic_messages_in_total", "counter", "Messages received from client sockets."},
         [&](const app::Application& a) { return count(a.counters.messagesIn); });
  family({"tarvic_bytes_in_total", "counter", "Bytes of messages received from client sockets."},
         [&](const app::Application& a) { return count(a.counters.bytesIn); });
  // This counter and bytesOut are read through their own Load, since count accepts only a plain
  // atomic.
  family({"tarvic_messages_out_total", "counter", "Messages written to client sockets."},
         [&](const app::Application& a) { return a.counters.messagesOut.Load(); });
  family({"tarvic_bytes_out_total", "counter", "Bytes written to client sockets."},
         [&](const app::Application& a) { return a.counters.bytesOut.Load(); });
  family({"tarvic_publishes_total", "counter", "Events published to a channel (API and client events)."},
         [&](const app::Application& a) { return count(a.counters.publishes); });
  family({"tarvic_slow_consumer_closes_total", "counter", "Sockets closed for reading too slowly."},
         [&](const app::Application& a) { return count(a.counters.slowConsumerCloses); });
  RenderCloses(out, store, applications);
  out += "# HELP tarvic_webhooks_total Webhook deliveries by outcome.\n# TYPE tarvic_webhooks_total counter\n";
  for (const auto& a : applications) {
    // Pairs each label with the address of its counter; the addresses stay valid because
    // applications holds the owner. All four are printed, zeros included.
    const std::pair<const char*, const std::atomic<std::uint64_t>*> outcomes[] = {
        {"delivered", &a->counters.webhooksDelivered},
        {"failed", &a->counters.webhooksFailed},
        {"timeout", &a->counters.webhooksTimedOut},
        {"disabled", &a->counters.webhooksDisabled},
    };
    for (const auto& [outcome, counter] : outcomes) {
      out += "tarvic_webhooks_total{app=\"" + Label(a->Current()->Name) + "\",app_id=\"" + Label(a->AppID) + "\",outcome=\"" +
             outcome + "\"} " + std::to_string(count(*counter)) + "\n";
    }
  }
  family({"tarvic_webhook_retries_total", "counter", "Webhook requests made again after a failure."},
         [&](const app::Application& a) { return count(a.counters.webhookRetries); });
  family({"tarvic_webhook_events_pending", "gauge", "Webhook events held, batched or waiting for a retry."},
         [](const app::Application& a) { return a.PendingWebhooks(); });
  out += "# HELP tarvic_webhook_events_dropped_total Webhook events given up: expired (retried for 5 minutes), "
         "overflow (past the outbox's bound).\n# TYPE tarvic_webhook_events_dropped_total counter\n";
  for (const auto& a : applications) {
    const std::pair<const char*, const std::atomic<std::uint64_t>*> reasons[] = {
        {"expired", &a->counters.webhookEventsExpired},
        {"overflow", &a->counters.webhookEventsOverflowed},
    };
    for (const auto& [reason, counter] : reasons) {
      out += "tarvic_webhook_events_dropped_total{app=\"" + Label(a->Current()->Name) + "\",app_id=\"" +
             Label(a->AppID) + "\",reason=\"" + reason + "\"} " + std::to_string(count(*counter)) + "\n";
    }
  }
  return out;
}

std::unique_ptr<http::Router> NewMetricsRoutes(Sources sources) {
  auto root = std::make_unique<http::Router>();
  root->Use(http::Recovery());
  console::AddRoutes(*root, sources.store, sources.publish);
  root->Handle("GET", "/metrics", std::make_shared<MetricsHandler>(sources));
  root->Handle("GET", "/ready", std::make_shared<ReadyHandler>(std::move(sources.unready)));
  // Comes after the last route is added, so that the compiled router covers the console's routes
  // and both handlers.
  root->Compile();
  return root;
}

}  // namespace tarvic::metrics

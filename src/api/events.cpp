// POST /apps/{app_id}/events, one event to one or several channels, and
// /batch_events, several events each to its channel. A body is checked whole
// before the first event goes out; the counts that `info` asks for are taken
// once every event is out.

#include "api/handlers.hpp"

#include "api/app_handler.hpp"
#include "api/publish.hpp"

#include "feed/feed.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "protocol/events.hpp"

#include <algorithm>

namespace tarvic::api {

namespace {

// The channels as the log line shows them: "[a b c]".
std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(' ');
    out += names[i];
  }
  return out + "]";
}

// The body is the text exactly as given, with no newline added, unlike the answers of the channel
// views.
http::Response JSONAnswer(std::string text) {
  http::Response ok;
  ok.headers.Set("Content-Type", "application/json");
  ok.body = std::move(text);
  return ok;
}

// Sends one event to each of its channels; false when one publish failed.
boost::asio::awaitable<bool> Deliver(app::Application& application, Publication& publication) {
  // Logged before the first publish, so the line appears for a delivery that then fails as well.
  logging::Info(__FILE__, __LINE__, ListText(publication.channels));
  // One event for every target: only its channel changes.
  protocol::Raw event;
  // The name and data are moved out, so a Publication can be delivered only once. Its channels,
  // socketID and info are left intact, and the callers read them afterwards to build the answer.
  event.Event = std::move(publication.name);
  if (publication.data) event.Data = std::move(*publication.data);
  // Channels are served one after another in list order, each publish awaited before `event` is
  // given the next name. Repeated names are not skipped here.
  for (const auto& name : publication.channels) {
    event.Channel = name;
    auto channel = application.FindOrCreateChannelByChannelID(name);
    std::string failed = co_await application.Publish(std::move(channel), event, publication.socketID);
    // An empty string means success. The first failure ends the loop and nothing is taken back:
    // with [a b c] and a failure at b, a has had the event and c never gets it.
    if (!failed.empty()) {
      LOG(ERROR) << "error publishing event " << failed;
      co_return false;
    }
  }
  // Reached only when every channel was served, so the feed gets one note per event and not one
  // per channel. The name and data come from `event`, as the publication's own were moved away.
  if (feed::Watching())
    feed::Note({.kind = feed::Kind::apiEvent, .appID = application.AppID, .socketID = publication.socketID,
                .channels = publication.channels, .event = event.Event, .data = event.Data});
  co_return true;
}

// The shared front of the two: the application, then the answer.
class Publish : public AppHandler {
 public:
  Publish(std::shared_ptr<app::Storage> store, std::size_t maxChannelNameBytes)
      : AppHandler(std::move(store)), maxChannelNameBytes_(maxChannelNameBytes) {}

  // The body is used as it stands in the request and is not read here, so a middleware such as
  // Signed or BodyFirst must have read it first.
  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    const http::Request& request = exchange.request();
    http::Response answer;
    if (found.application) {
      answer = co_await Serve(request.body, *found.application);
    } else {
      answer = UnknownAppAnswer(400, request.vars.at("app_id"));
    }
    co_await exchange.Respond(std::move(answer));
  }

 protected:
  // Both arguments are borrowed: the body from the exchange's request, the application from
  // `found` in ServeFound's frame. They hold while ServeFound awaits this, so an override must not
  // keep them beyond its own end.
  virtual boost::asio::awaitable<http::Response> Serve(std::string_view body, app::Application& application) = 0;

  std::size_t maxChannelNameBytes_;
};

class PostEvents final : public Publish {
 public:
  using Publish::Publish;

 private:
  boost::asio::awaitable<http::Response> Serve(std::string_view body, app::Application& application) override {
    Publication publication;
    if (auto refused = ReadEvent(body, maxChannelNameBytes_, publication)) {
      co_return RefusalAnswer(refused->why, refused->status, std::move(refused->reason), application.AppID);
    }
    // A 500 does not mean that nothing was sent: channels ahead of the failing one already have
    // the event.
    if (!co_await Deliver(application, publication)) co_return ErrorAnswer(500, "Internal Server Error");
    const Attributes& info = publication.info;
    const std::vector<std::string>& channels = publication.channels;
    if (!info.asked) co_return JSONAnswer("{}");
    json::Writer w;
    w.BeginObject().Key("channels").BeginObject();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      // Skips a name already written, since a second one would repeat a key in the object: [a b a]
      // gives the keys a and b.
      if (std::find(channels.begin(), channels.begin() + i, channels[i]) != channels.begin() + i) continue;
      app::ChannelCounts counts = co_await application.Counts(channels[i]);
      WriteAttributes(w.Key(channels[i]), channels[i], info, counts);
    }
    w.EndObject().EndObject();
    co_return JSONAnswer(w.Take());
  }
};

class PostBatchEvents final : public Publish {
 public:
  using Publish::Publish;

 private:
  boost::asio::awaitable<http::Response> Serve(std::string_view body, app::Application& application) override {
    std::vector<Publication> batch;
    if (auto refused = ReadBatch(body, maxChannelNameBytes_, batch)) {
      co_return RefusalAnswer(refused->why, refused->status, std::move(refused->reason), application.AppID);
    }
    // Items go out in request order and the first failure stops the batch: if the third fails, the
    // first two stay delivered and the later ones are not tried.
    for (auto& event : batch) {
      if (!co_await Deliver(application, event)) co_return ErrorAnswer(500, "Internal Server Error");
    }
    // One item asking is enough for the full list, in which every item has an entry.
    if (std::none_of(batch.begin(), batch.end(), [](const Publication& e) { return e.info.asked; })) {
      co_return JSONAnswer("{}");
    }
    // In request order, each item's counts for its one channel.
    json::Writer w;
    w.BeginObject().Key("batch").BeginArray();
    for (const Publication& event : batch) {
      // Relies on ReadBatch leaving one channel in each item; front() on an empty list would be
      // undefined.
      const std::string& channel = event.channels.front();
      if (!event.info.asked) {
        // The empty object holds the item's place, so the answer's positions match the request's.
        // If only the first and third of three ask, the second entry is {}.
        w.BeginObject().EndObject();
        continue;
      }
      // Counted afresh for each item, so a channel named by two items appears twice, unlike in
      // PostEvents, where names are keys.
      app::ChannelCounts counts = co_await application.Counts(channel);
      WriteAttributes(w, channel, event.info, counts);
    }
    w.EndArray().EndObject();
    co_return JSONAnswer(w.Take());
  }
};

}  // namespace

http::HandlerPtr NewPostEvents(std::shared_ptr<app::Storage> store, std::size_t maxChannelNameBytes) {
  return std::make_shared<PostEvents>(std::move(store), maxChannelNameBytes);
}

http::HandlerPtr NewPostBatchEvents(std::shared_ptr<app::Storage> store, std::size_t maxChannelNameBytes) {
  return std::make_shared<PostBatchEvents>(std::move(store), maxChannelNameBytes);
}

}  // namespace tarvic::api

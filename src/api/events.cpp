// POST /apps/{app_id}/events: one event to one or several channels.

#include "api/handlers.hpp"

#include "api/app_handler.hpp"

#include "console/feed.hpp"
#include "json/decode.hpp"
#include "logging/log.hpp"
#include "protocol/events.hpp"

namespace tarvic::api {

namespace {

// The largest "data", counted on its text as written in the body.
constexpr std::size_t maxDataEventSize = 10000;

struct PostEventsBody {
  std::string Name;
  std::optional<std::string> Data;  // the raw JSON text
  std::vector<std::string> Channels;
  std::string Channel;
  std::string SocketID;
};

bool ReadText(std::string_view raw, std::string& field, std::string& error) {
  bool isNull = false;
  auto text = json::ReadString(raw, isNull, error);
  if (text) field = std::move(*text);
  return text || isNull;
}

bool ReadTexts(std::string_view raw, std::vector<std::string>& field, std::string& error) {
  auto value = json::ParseValue(raw, error);
  if (!value) return false;
  if (value->is_null()) return true;
  if (!value->is_array()) return false;
  std::vector<std::string> texts;
  for (const auto& item : value->as_array()) {
    if (item.is_null()) {
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.emplace_back(item.as_string());
    } else {
      return false;
    }
  }
  field = std::move(texts);
  return true;
}

// The body's first JSON value, by the protocol's reading rules.
bool Decode(std::string_view body, PostEventsBody& out) {
  std::vector<json::Member> members;
  std::string error;
  if (!json::ReadFirstMembers(body, members, error)) return false;
  for (const auto& m : members) {
    bool ok = true;
    if (json::NameMatches(m.name, "name")) {
      ok = ReadText(m.raw, out.Name, error);
    } else if (json::NameMatches(m.name, "data")) {
      if (m.raw != "null") out.Data = std::string(m.raw);
    } else if (json::NameMatches(m.name, "channels")) {
      ok = ReadTexts(m.raw, out.Channels, error);
    } else if (json::NameMatches(m.name, "channel")) {
      ok = ReadText(m.raw, out.Channel, error);
    } else if (json::NameMatches(m.name, "socket_id")) {
      ok = ReadText(m.raw, out.SocketID, error);
    }
    if (!ok) return false;
  }
  return true;
}

// The channels as the log line shows them: "[a b c]".
std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(' ');
    out += names[i];
  }
  return out + "]";
}

class PostEvents final : public AppHandler {
 public:
  using AppHandler::AppHandler;

  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    http::Response answer = co_await Serve(exchange.request(), std::move(found));
    co_await exchange.Respond(std::move(answer));
  }

 private:
  boost::asio::awaitable<http::Response> Serve(const http::Request& request, app::Found found) {
    if (!found.application) {
      co_return ErrorAnswer(400, "Could not found an app with app_id: " + request.vars.at("app_id"));
    }
    PostEventsBody body;
    if (!Decode(request.body, body)) co_return ErrorAnswer(400, "Bad request");
    if (body.Data && body.Data->size() > maxDataEventSize) co_return ErrorAnswer(413, "Request too large.");
    logging::Info(__FILE__, __LINE__, ListText(body.Channels));

    if (body.Channels.empty() && !body.Channel.empty()) body.Channels.push_back(std::move(body.Channel));
    // One event for every target: only its channel changes.
    protocol::Raw event;
    event.Event = std::move(body.Name);
    if (body.Data) event.Data = std::move(*body.Data);
    for (const auto& name : body.Channels) {
      event.Channel = name;
      auto channel = found.application->FindOrCreateChannelByChannelID(name);
      std::string failed = co_await found.application->Publish(std::move(channel), event, body.SocketID);
      if (!failed.empty()) {
        LOG(ERROR) << "error publishing event " << failed;
        co_return ErrorAnswer(500, "Internal Server Error");
      }
    }
    if (console::Watching())
      console::Note({.kind = console::Kind::apiEvent, .appID = found.application->AppID, .socketID = body.SocketID,
                     .channels = body.Channels, .event = event.Event, .data = event.Data});
    http::Response ok;
    ok.headers.Set("Content-Type", "application/json");
    ok.body = "{}";
    co_return ok;
  }
};

}  // namespace

http::HandlerPtr NewPostEvents(std::shared_ptr<app::Storage> store) {
  return std::make_shared<PostEvents>(std::move(store));
}

}  // namespace tarvic::api

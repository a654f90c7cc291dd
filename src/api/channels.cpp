// GET /apps/{app_id}/channels, /channels/{channel_name} and
// /channels/{channel_name}/users: read-only views of an application's
// channels. Channels exist while occupied, so a name not in the table is
// answered as an empty channel.

#include "api/handlers.hpp"

#include "api/app_handler.hpp"
#include "app/app.hpp"

#include "http/query.hpp"
#include "json/writer.hpp"
#include "utils/utils.hpp"

#include <algorithm>

namespace tarvic::api {

namespace {

// An empty text gives one empty piece rather than none, and "a,,b" gives "a", "" and "b". Pieces
// are not trimmed.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// The match is exact, case and blanks included: " user_count" does not ask for user_count.
bool Asks(const std::vector<std::string>& info, std::string_view attribute) {
  return std::find(info.begin(), info.end(), attribute) != info.end();
}

http::Response JSONAnswer(std::string text) {
  http::Response r;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

// {"data":<the event's data>,"ttl":<whole seconds left, rounded up>}, or
// null for an empty cache.
void WriteCache(json::Writer& w, const std::optional<app::CachedEvent>& cached) {
  if (!cached) {
    w.Null();
    return;
  }
  // Adding 999 before the division rounds up: 1 ms and 1000 ms both give 1, 1001 ms gives 2. An
  // event with any time left therefore never shows a ttl of 0.
  const auto ms = cached->ttl.count();
  w.BeginObject().Key("data").Raw(app::MessageData(cached->message));
  w.Key("ttl").Unsigned(static_cast<std::uint64_t>((ms + 999) / 1000)).EndObject();
}

// The shared front of the three: parameters, then the answer.
class Query : public AppHandler {
 public:
  using AppHandler::AppHandler;

  // `found` lives in this coroutine's frame until the answer is sent, which is what lets Answer
  // take it by reference across its own suspensions.
  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    http::Response answer = co_await Answer(exchange.request(), found);
    co_await exchange.Respond(std::move(answer));
  }

 protected:
  // Called even when no application was found, so each override must go through Find, or test
  // found.application, before using it. That also lets an override refuse bad parameters ahead of
  // the lookup's result.
  virtual boost::asio::awaitable<http::Response> Answer(const http::Request& request, const app::Found& found) = 0;

  // The application found, or null with `refusal` set.
  static std::shared_ptr<app::Application> Find(const http::Request& request, const app::Found& found,
                                                http::Response& refusal) {
    // UnknownAppAnswer also reports the refusal to core::Refuse, so a caller that gets null must
    // send `refusal` and not replace it with another answer.
    if (!found.application) {
      refusal = UnknownAppAnswer(400, request.vars.at("app_id"));
    }
    return found.application;
  }

  // Without an info parameter this is a list of one empty name, which matches no attribute, so
  // callers need no separate test.
  static std::vector<std::string> Info(const http::Request& request) {
    return Split(http::FirstValue(http::ParseQuery(request.rawQuery), "info").value_or(""), ',');
  }
};

class GetChannels final : public Query {
 public:
  using Query::Query;

 private:
  boost::asio::awaitable<http::Response> Answer(const http::Request& request, const app::Found& found) override {
    auto parameters = http::ParseQuery(request.rawQuery);
    std::string prefix = http::FirstValue(parameters, "filter_by_prefix").value_or("");
    bool userCount = Asks(Info(request), "user_count");
    // The prefix must be exactly "presence-": a narrower one such as "presence-room" is refused
    // too. The test runs before Find, so the application may still be null here and its id is then
    // passed as empty.
    if (userCount && prefix != "presence-") {
      co_return RefusalAnswer(core::Reason::invalidData, 400, "Attribute user_count is restricted to presence channels",
                              found.application ? std::string_view(found.application->AppID) : std::string_view());
    }
    http::Response refusal;
    auto application = Find(request, found, refusal);
    if (!application) co_return refusal;
    // `application` is this coroutine's own shared pointer and keeps the application alive while
    // the list is gathered.
    auto chosen = co_await application->ListChannels(prefix, userCount);
    json::Writer w;
    w.BeginObject().Key("channels").BeginObject();
    for (const auto& channel : chosen) {
      // A channel is an object even with nothing asked, as in {"channels":{"a":{}}}; user_count
      // goes inside it.
      w.Key(channel.name).BeginObject();
      if (userCount) w.Key("user_count").Unsigned(channel.users);
      w.EndObject();
    }
    w.EndObject().EndObject();
    co_return JSONAnswer(w.Take());
  }
};

class GetChannel final : public Query {
 public:
  using Query::Query;

 private:
  boost::asio::awaitable<http::Response> Answer(const http::Request& request, const app::Found& found) override {
    http::Response refusal;
    auto application = Find(request, found, refusal);
    if (!application) co_return refusal;
    const std::string& name = request.vars.at("channel_name");
    // Trimming serves this test only: a name of nothing but blanks is refused, while any other is
    // looked up just as it was sent.
    if (utils::TrimSpace(name).empty()) {
      co_return RefusalAnswer(core::Reason::invalidName, 400, "Empty channel name", application->AppID);
    }
    auto info = Info(request);
    bool userCount = Asks(info, "user_count"), subscriptionCount = Asks(info, "subscription_count");
    if (userCount && !utils::IsPresenceChannel(name)) {
      co_return RefusalAnswer(core::Reason::invalidData, 400, "Attribute user_count is restricted to presence channels",
                              application->AppID);
    }
    const bool cache = Asks(info, "cache");
    if (cache && !utils::IsCacheChannel(name)) {
      co_return RefusalAnswer(core::Reason::invalidData, 400, "Attribute cache is restricted to cache channels",
                              application->AppID);
    }
    app::ChannelCounts counts = co_await application->Counts(name);
    // Zero stands both for "not asked" and for a count of zero, and neither is written. A vacant
    // channel asked for subscription_count answers {"occupied":false} alone.
    std::size_t users = userCount ? counts.users : 0;
    std::size_t subscriptions = subscriptionCount ? counts.subscriptions : 0;
    json::Writer w;
    // Reads counts.subscriptions and not the local `subscriptions`, which is 0 whenever that
    // attribute was not asked for.
    w.BeginObject().Key("occupied").Bool(counts.subscriptions > 0);
    if (users) w.Key("user_count").Unsigned(users);
    if (subscriptions) w.Key("subscription_count").Unsigned(subscriptions);
    // The key and the awaited cache may be evaluated in either order; the value still follows its
    // key, because WriteCache writes it only once both are ready. The cache is read after the
    // counts, so the two can reflect slightly different moments.
    if (cache) WriteCache(w.Key("cache"), co_await application->CacheOf(name));
    w.EndObject();
    co_return JSONAnswer(w.Take());
  }
};

class GetChannelUsers final : public Query {
 public:
  using Query::Query;

 private:
  boost::asio::awaitable<http::Response> Answer(const http::Request& request, const app::Found& found) override {
    const std::string& name = request.vars.at("channel_name");
    // Decided on the name alone, before Find: a channel of another type gets this refusal even
    // when the application is unknown.
    if (!utils::IsPresenceChannel(name)) {
      co_return RefusalAnswer(core::Reason::notAllowed, 400, "This api endpoint is restricted to presence channels.",
                              found.application ? std::string_view(found.application->AppID) : std::string_view());
    }
    http::Response refusal;
    auto application = Find(request, found, refusal);
    if (!application) co_return refusal;
    std::vector<std::string> users = co_await application->Users(name);
    json::Writer w;
    w.BeginObject().Key("users").BeginArray();
    // Each user is an object with an id, as in {"users":[{"id":"7"}]}; with no users the array is
    // empty.
    for (const auto& user : users) w.BeginObject().Key("id").String(user).EndObject();
    w.EndArray().EndObject();
    co_return JSONAnswer(w.Take());
  }
};

}  // namespace

// These handlers hold nothing but the store. Anything belonging to one request must stay in the
// coroutine's locals, since the same object serves one request after another.
http::HandlerPtr NewGetChannels(std::shared_ptr<app::Storage> store) {
  return std::make_shared<GetChannels>(std::move(store));
}
http::HandlerPtr NewGetChannel(std::shared_ptr<app::Storage> store) {
  return std::make_shared<GetChannel>(std::move(store));
}
http::HandlerPtr NewGetChannelUsers(std::shared_ptr<app::Storage> store) {
  return std::make_shared<GetChannelUsers>(std::move(store));
}

}  // namespace tarvic::api

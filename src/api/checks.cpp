#include "api/handlers.hpp"

#include "api/app_handler.hpp"

#include "utils/utils.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

namespace tarvic::api {

namespace {

// How far a request's auth_timestamp may be from our clock, either way.
constexpr std::int64_t kTimestampWindow = 600;

// Reads the whole body, at most `maxBodyBytes`; false when the request has
// been answered (413, for a longer body, refused for application `appID`)
// or its connection is gone.
boost::asio::awaitable<bool> ReadBodyWithin(http::Exchange& exchange, std::size_t maxBodyBytes,
                                            std::string_view appID) {
  http::BodyStatus read = co_await exchange.ReadBody(maxBodyBytes);
  if (read == http::BodyStatus::tooLarge) {
    http::Response refusal = RefusalAnswer(core::Reason::limit, 413, "Request too large.", appID);
    refusal.close = true;
    co_await exchange.Respond(std::move(refusal));
  }
  co_return read == http::BodyStatus::ok;
}

class AppEnabled final : public AppHandler {
 public:
  AppEnabled(std::shared_ptr<app::Storage> store, http::HandlerPtr next)
      : AppHandler(std::move(store)), next_(std::move(next)) {}

  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    if (!found.application) {
      co_await exchange.Respond(UnknownAppAnswer(403, exchange.request().vars["app_id"]));
      co_return;
    }
    if (!found.application->Current()->Enabled) {
      co_await exchange.Respond(
          RefusalAnswer(core::Reason::disabled, 403, "Application disabled", found.application->AppID));
      co_return;
    }
    co_await next_.Serve(exchange, std::move(found));
  }

 private:
  NextHandler next_;
};

class Signed final : public AppHandler {
 public:
  Signed(std::shared_ptr<app::Storage> store, std::size_t maxBodyBytes, http::HandlerPtr next)
      : AppHandler(std::move(store)), maxBodyBytes_(maxBodyBytes), next_(std::move(next)) {}

  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    http::Request& request = exchange.request();
    if (!found.application) {
      co_await exchange.Respond(RefusalAnswer(core::Reason::unknownApp, 401, "Not authorized", {}, found.error));
      co_return;
    }
    const bool read = co_await ReadBodyWithin(exchange, maxBodyBytes_, found.application->AppID);
    if (!read) co_return;
    if (auto refused = Check(request, *found.application)) {
      co_await exchange.Respond(
          RefusalAnswer(refused->why, 401, refused->text, found.application->AppID, refused->text));
      co_return;
    }
    co_await next_.Serve(exchange, std::move(found));
  }

 private:
  // Why a request is not taken: the answer's text and the reason counted.
  struct Unsigned {
    std::string text;
    core::Reason why;
  };
  // The first refusal, or none when the request passes.
  static std::optional<Unsigned> Check(const http::Request& request, const app::Application& application);

  std::size_t maxBodyBytes_;
  NextHandler next_;
};

// Reads the body, then passes the request on: the signature's place, for a
// caller trusted without one.
class BodyFirst final : public AppHandler {
 public:
  BodyFirst(std::shared_ptr<app::Storage> store, std::size_t maxBodyBytes, http::HandlerPtr next)
      : AppHandler(std::move(store)), maxBodyBytes_(maxBodyBytes), next_(std::move(next)) {}

  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    // Not `if (!co_await ...) co_return;`: g++ 12 miscompiles that here, and
    // the frame is resumed at no suspension point once the body is read.
    const bool read = co_await ReadBodyWithin(
        exchange, maxBodyBytes_, found.application ? std::string_view(found.application->AppID) : std::string_view());
    if (read) co_await next_.Serve(exchange, std::move(found));
  }

 private:
  std::size_t maxBodyBytes_;
  NextHandler next_;
};

// prepareQueryString, appended to `out`: each name written once, lower-cased,
// sorted, with the value of the first pair under the lower-cased name (a
// name sent in capitals signs an empty value unless the query also has it
// in lower case). Sorting keeps it n log n in the number of pairs, so that
// an unsigned request with a huge query costs no more than reading it.
void AppendCanonicalQuery(std::string& out, const http::QueryPairs& parameters) {
  // The pairs by name, the first of each name ahead of the others.
  std::vector<const std::pair<std::string, std::string>*> byName;
  // Holds pointers into `parameters`, which must stay unchanged until the function returns.
  byName.reserve(parameters.size());
  for (const auto& pair : parameters) byName.push_back(&pair);
  // Stability keeps pairs of equal name in query order, so unique retains the first. For
  // b=1&a=2&b=3 the sort gives a=2, b=1, b=3, and b=3 is then dropped.
  std::stable_sort(byName.begin(), byName.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  byName.erase(std::unique(byName.begin(), byName.end(), [](const auto* a, const auto* b) { return a->first == b->first; }),
               byName.end());
  // Binary search, valid because byName is sorted by the names as sent. Null means that no pair
  // has exactly this name.
  auto firstValue = [&byName](const std::string& name) -> const std::string* {
    auto it = std::lower_bound(byName.begin(), byName.end(), name,
                               [](const auto* pair, const std::string& n) { return pair->first < n; });
    return it != byName.end() && (*it)->first == name ? &(*it)->second : nullptr;
  };
  std::vector<std::string> names;
  names.reserve(byName.size());
  for (const auto* pair : byName) {
    // Lower-cases a copy: changing the pair itself would break the order that firstValue relies
    // on.
    std::string& name = names.emplace_back(pair->first);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  // Sorted again because lower-casing can change the order: "B" comes before "a", but "b" comes
  // after it.
  std::sort(names.begin(), names.end());
  bool first = true;
  // For Name=x&age=3 this appends "age=3&name=": the value x belongs to "Name", which the
  // lower-case lookup does not find.
  for (const auto& name : names) {
    if (!first) out.push_back('&');
    first = false;
    out.append(name);
    out.push_back('=');
    if (const std::string* value = firstValue(name)) out.append(*value);
  }
}

std::optional<Signed::Unsigned> Signed::Check(const http::Request& request, const app::Application& application) {
  const auto settings = application.Current();
  http::QueryPairs parameters = http::ParseQuery(request.rawQuery);
  std::string signature;
  if (const std::string* sent = http::FindValue(parameters, "auth_signature")) signature = *sent;
  std::erase_if(parameters, [](const auto& p) { return p.first == "auth_signature"; });
  std::string toSign;
  toSign.reserve(request.method.size() + request.path.size() + request.rawQuery.size() + 2);
  for (unsigned char c : request.method) toSign.push_back(static_cast<char>(std::toupper(c)));
  toSign.push_back('\n');
  toSign.append(request.path);
  toSign.push_back('\n');
  AppendCanonicalQuery(toSign, parameters);
  if (!utils::ConstantTimeEquals(signature, utils::HashMAC(toSign, settings->Secret))) {
    return Unsigned{"Not authorized", core::Reason::badSignature};
  }

  // A signature alone could be replayed for ever, and with another body:
  // the key, the time and the body's hash must come with it.
  const std::string* key = http::FindValue(parameters, "auth_key");
  if ((key ? std::string_view(*key) : std::string_view()) != settings->Key) {
    return Unsigned{"Invalid auth_key", core::Reason::unknownKey};
  }
  const std::string* sentTime = http::FindValue(parameters, "auth_timestamp");
  auto timestamp = utils::ParseInt64(sentTime ? std::string_view(*sentTime) : std::string_view());
  if (!timestamp) return Unsigned{"Invalid auth_timestamp", core::Reason::badTimestamp};
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (*timestamp < now - kTimestampWindow || *timestamp > now + kTimestampWindow) {
    return Unsigned{"Timestamp expired: Given timestamp (" + std::to_string(*timestamp) +
                        ") not within 600s of server time (" + std::to_string(now) + ")",
                    core::Reason::badTimestamp};
  }
  if (!request.body.empty()) {
    const std::string* md5 = http::FindValue(parameters, "body_md5");
    if (!md5) return Unsigned{"body_md5 is required for a request with a body", core::Reason::badBody};
    if (!utils::ConstantTimeEquals(*md5, utils::MD5Hex(request.body))) {
      return Unsigned{"body_md5 does not match the request body", core::Reason::badBody};
    }
  }
  return std::nullopt;
}

}  // namespace

http::Response ErrorAnswer(unsigned status, std::string message) {
  message.push_back('\n');
  return http::TextResponse(status, std::move(message));
}

http::Response RefusalAnswer(core::Reason reason, unsigned status, std::string message, std::string_view appID,
                             std::string_view line) {
  core::Refuse({.what = core::Refused::api, .reason = reason, .appID = appID, .status = status, .line = line});
  return ErrorAnswer(status, std::move(message));
}

http::Response UnknownAppAnswer(unsigned status, std::string_view appID) {
  return RefusalAnswer(core::Reason::unknownApp, status, "Could not found an app with app_id: " + std::string(appID), {});
}

// Gives callers the same canonical text that Check signs, since both use AppendCanonicalQuery.
std::string prepareQueryString(const http::QueryPairs& parameters) {
  std::string out;
  AppendCanonicalQuery(out, parameters);
  return out;
}

// The store is copied, not moved, into each handler, so one middleware can wrap several handlers.
http::Middleware CheckAppDisabled(std::shared_ptr<app::Storage> store) {
  return [store](http::HandlerPtr next) -> http::HandlerPtr { return std::make_shared<AppEnabled>(store, std::move(next)); };
}

http::Middleware Authentication(std::shared_ptr<app::Storage> store, std::size_t maxBodyBytes) {
  return [store, maxBodyBytes](http::HandlerPtr next) -> http::HandlerPtr {
    return std::make_shared<Signed>(store, maxBodyBytes, std::move(next));
  };
}

http::HandlerPtr NewUnsignedPostEvents(std::shared_ptr<app::Storage> store, std::size_t maxBodyBytes,
                                       std::size_t maxChannelNameBytes) {
  auto publish = NewPostEvents(store, maxChannelNameBytes);
  return CheckAppDisabled(store)(std::make_shared<BodyFirst>(store, maxBodyBytes, std::move(publish)));
}

}  // namespace tarvic::api

#include "endpoint/websocket.hpp"

#include "app/app.hpp"
#include "core/connection.hpp"
#include "core/refusal.hpp"
#include "core/wake_queue.hpp"
#include "endpoint/authorize.hpp"
#include "endpoint/handlers.hpp"
#include "endpoint/liveness.hpp"
#include "endpoint/signin.hpp"
#include "endpoint/socket.hpp"
#include "feed/feed.hpp"
#include "http/query.hpp"
#include "logging/limit.hpp"
#include "logging/log.hpp"
#include "protocol/errors.hpp"
#include "protocol/events.hpp"
#include "protocol/websocket_frame.hpp"
#include "protocol/websocket_handshake.hpp"
#include "utils/utils.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>
#include <optional>
#include <unordered_map>

namespace tarvic::endpoint {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t supportedProtocolVersion = 7;

// Close code and reason for a connection that cannot keep up.
constexpr std::uint16_t kCloseOverCapacity = 4100;

// What a client's socket makes the server log as it fails: bounded, so
// that sockets dropped by the thousand do not fill the log.
logging::LineLimit readFailed{"websocket read error", google::GLOG_ERROR};
logging::LineLimit writeFailed{"websocket write error", google::GLOG_ERROR};
logging::LineLimit closeFailed{"websocket close error", google::GLOG_ERROR};

// What the socket's task needs from its upgrade request.
struct Opening {
  std::string key;
  std::string rawQuery;
  bool tls = false;
};

// Why the opening checks refuse a socket: what it is told, and the reason
// counted.
struct OpeningRefusal {
  const protocol::websocketError* told = nullptr;
  core::Reason reason = core::Reason::badProtocol;
};

// The opening checks of the protocol, before anything is registered.
std::optional<OpeningRefusal> CheckOpening(const Opening& opening, const app::Application& application) {
  auto pairs = http::ParseQuery(opening.rawQuery);
  std::string protocol = http::FirstValue(pairs, "protocol").value_or("");
  using core::Reason;
  if (utils::TrimSpace(protocol).empty()) return OpeningRefusal{&protocol::noProtocolVersionSupplied, Reason::badProtocol};
  auto version = utils::ParseInt64(protocol);
  if (!version) return OpeningRefusal{&protocol::invalidVersionStringFormat, Reason::badProtocol};
  if (*version != supportedProtocolVersion) return OpeningRefusal{&protocol::unsupportedProtocolVersion, Reason::badProtocol};
  const auto settings = application.Current();
  if (!settings->Enabled) return OpeningRefusal{&protocol::applicationDisabled, Reason::disabled};
  if (settings->OnlySSL && !opening.tls) return OpeningRefusal{&protocol::applicationOnlyAcceptsSSL, Reason::notAllowed};
  return std::nullopt;
}

std::string ErrorMessage(const protocol::websocketError& error) { return protocol::Encode(protocol::NewError(error.Code, error.Msg)); }

// How a socket that the server stopped (Socket::Shutdown) is closed: the
// close code and reason, and the pusher:error that goes right before it,
// if any.
struct StopClose {
  std::uint16_t code;
  std::string_view reason;
  std::string told;
};

StopClose CloseFor(std::uint16_t stopCode) {
  // A reload took the application away, or the socket did not authorize
  // itself in time: told as the opening check tells it, and pusher-js does
  // not come back.
  for (const protocol::websocketError* refusal : {&protocol::applicationDisabled, &protocol::applicationOnlyAcceptsSSL,
                                                 &protocol::connectionUnauthorized}) {
    if (refusal->Code == stopCode) return {static_cast<std::uint16_t>(refusal->Code), refusal->Msg, ErrorMessage(*refusal)};
  }
  switch (stopCode) {
    case core::kStopUserTerminated:
      // The application terminated the user's connections: pusher-js does
      // not come back by itself.
      return {core::kCloseUserTerminated, "Connection terminated by the application", {}};
    case kClosePongTimeout:
      // The sweep asked: silent since its ping (endpoint/liveness.hpp).
      return {kClosePongTimeout, kPongTimeoutReason, {}};
    default:
      // The server stops: clients reconnect at once, to another node if
      // there is one.
      return {core::kCloseServerShutdown, "Server shutting down", {}};
  }
}

// Before registration: nobody else writes to the socket. `closes` counts
// the refusal by its code, as the socket's end.
asio::awaitable<void> RefuseAndClose(ClientSocket& socket, const protocol::websocketError& error,
                                     core::CloseCounts& closes) {
  closes.Add(static_cast<std::uint16_t>(error.Code));
  std::string failure;
  if (!co_await socket.WriteDirect(ErrorMessage(error), failure)) TARVIC_LOG_LIMITED(writeFailed) << failure;
  std::string closing = co_await socket.Close();
  if (!closing.empty()) TARVIC_LOG_LIMITED(closeFailed) << "closing the websocket connection " << closing;
}

// What the messages of one application's registered sockets do: one for
// all of its sockets, each call told whose message it is.
class ApplicationMessages final : public MessageHandler {
 public:
  ApplicationMessages(std::shared_ptr<app::Application> application, config::Limits limits)
      : application_(std::move(application)), limits_(limits) {}

  asio::awaitable<bool> OnMessage(ClientSocket& socket, std::string message) override {
    const std::shared_ptr<core::Connection>& owner = socket.connection();
    core::Connection& connection = *owner;
    core::Counters::Add(application_->counters.messagesIn);
    core::Counters::Add(application_->counters.bytesIn, message.size());
    protocol::Envelope envelope;
    std::string error;
    if (!protocol::Decode(message, envelope, error)) {
      // Not a message at all: the client is asked to reconnect and the
      // socket ends.
      EmitError(connection, protocol::reconnectImmediately);
      co_return false;
    }
    LOG(INFO) << "websocket: Handling " << envelope.Event << " event";
    Context context{*application_, owner, limits_,
                    [&connection](const protocol::websocketError& e) { EmitError(connection, e); }};
    const std::string& event = envelope.Event;
    if (event == "pusher:ping") {
      HandlePing(connection);
    } else if (event == "pusher:subscribe") {
      if (auto request = ReadRecord<protocol::Subscribe>(envelope, connection, core::Refused::subscription))
        co_await handleSubscribe(context, *request);
    } else if (event == "pusher:unsubscribe") {
      if (auto request = ReadRecord<protocol::Unsubscribe>(envelope, connection))
        co_await handleUnsubscribe(context, *request);
    } else if (event == "pusher:signin") {
      co_await handleSignin(context, envelope);
    } else if (utils::IsClientEvent(event)) {
      if (refuseClientEvent(context)) co_return true;
      if (auto request = ReadRecord<protocol::Raw>(envelope, connection, core::Refused::clientEvent, /*logError=*/true))
        co_await handleClientEvent(context, *request);
    }
    co_return true;
  }

  // Every way a socket ends takes it out of its application.
  asio::awaitable<void> OnEnd(ClientSocket& socket, ReadResult read) override {
    std::shared_ptr<core::Connection> connection = socket.connection();
    if (read.kind != ReadResult::finished && read.kind != ReadResult::shutdown)
      TARVIC_LOG_LIMITED(readFailed) << read.error;
    switch (read.kind) {
      case ReadResult::closed:
      case ReadResult::tooBig:
      case ReadResult::finished:
        break;
      case ReadResult::shutdown: {
        const StopClose close = CloseFor(socket.StopCode());
        socket.SendClose(close.code, close.reason, close.told);
        break;
      }
      case ReadResult::slow:
        core::Counters::Add(application_->counters.slowConsumerCloses);
        socket.SendClose(kCloseOverCapacity, "Over capacity");
        break;
      default:
        EmitError(*connection, protocol::reconnectImmediately);
        break;
    }
    application_->counters.closes.Add(socket.CloseCode());
    if (feed::Watching())
      feed::Note({.kind = feed::Kind::disconnected, .appID = application_->AppID, .socketID = connection->SocketID,
                  .channels = connection->JoinedChannels(), .detail = read.error});
    co_await application_->Disconnect(connection->SocketID.str());
    std::string closing = co_await socket.Close();
    if (!closing.empty()) TARVIC_LOG_LIMITED(closeFailed) << "closing the websocket connection " << closing;
  }

 private:
  static void HandlePing(core::Connection& connection) {
    static const core::Frame pong =
        core::MakeFrame(protocol::TextFrame(protocol::Encode(protocol::NewPong())));
    connection.Publish(pong);
  }

  static void EmitError(core::Connection& connection, const protocol::websocketError& error) {
    connection.Publish(core::MakeFrame(protocol::TextFrame(ErrorMessage(error))));
  }

  // The record a handler takes, read from the message's envelope. A body
  // that does not read so is answered with a reconnect request, and the
  // socket goes on; for a subscription or a client event (`refused`) that
  // is a refusal.
  template <class Record>
  std::optional<Record> ReadRecord(const protocol::Envelope& envelope, core::Connection& connection,
                                   std::optional<core::Refused> refused = std::nullopt, bool logError = false) const {
    Record record;
    std::string error;
    if (protocol::Decode(envelope, record, error)) return record;
    if (refused) {
      core::Refuse({.what = *refused, .reason = core::Reason::invalidData, .appID = application_->AppID,
                    .socketID = connection.SocketID, .line = logError ? std::string_view(error) : std::string_view()});
    }
    EmitError(connection, protocol::reconnectImmediately);
    return std::nullopt;
  }

  std::shared_ptr<app::Application> application_;
  const config::Limits limits_;
};

// The message handler of each application, made at its first socket.
class MessagesByApplication {
 public:
  explicit MessagesByApplication(config::Limits limits) : limits_(limits) {}

  std::shared_ptr<ApplicationMessages> For(const std::shared_ptr<app::Application>& application) {
    std::lock_guard hold(lock_);
    auto& session = byApplication_[application.get()];
    if (!session) session = std::make_shared<ApplicationMessages>(application, limits_);
    return session;
  }

 private:
  const config::Limits limits_;
  std::mutex lock_;
  std::unordered_map<const app::Application*, std::shared_ptr<ApplicationMessages>> byApplication_;
};

// The socket's own task, from the 101 answer to the close.
asio::awaitable<void> ServeSocket(std::shared_ptr<ClientSocket> socket, std::string answer, Opening opening,
                                  std::shared_ptr<app::Storage> store, std::shared_ptr<MessagesByApplication> sessions,
                                  config::Limits limits) {
  {
    asio::const_buffer buffer(answer.data(), answer.size());
    boost::system::error_code ec;
    co_await socket->stream().Write(std::span<const asio::const_buffer>(&buffer, 1), ec);
    if (ec) {
      TARVIC_LOG_LIMITED(writeFailed) << ec.message();
      socket->stream().Close();
      co_return;
    }
  }
  app::Found found = store->GetAppByKey(opening.key);
  if (!found.application) {
    core::Refuse({.what = core::Refused::connection, .reason = core::Reason::unknownKey, .line = found.error});
    co_await RefuseAndClose(*socket, protocol::applicationDoesNotExists, store->unknownKeyCloses);
    co_return;
  }
  std::string socketID = utils::GenerateSessionID();
  if (auto refused = CheckOpening(opening, *found.application)) {
    core::Refuse({.what = core::Refused::connection, .reason = refused->reason, .appID = found.application->AppID});
    co_await RefuseAndClose(*socket, *refused->told, found.application->counters.closes);
    co_return;
  }

  // Registration comes before the greeting: the application knows the
  // socket ID before the client does.
  auto connection = core::NewConnection(socketID, socket, &core::WakeQueue::Of(socket->stream().Executor()),
                                    limits.MaxQueueBytes);
  socket->Attach(connection, &found.application->counters);
  if (!found.application->Connect(connection)) {
    co_await RefuseAndClose(*socket, protocol::overConnectionQuota, found.application->counters.closes);
    co_return;
  }
  WatchAuthorization(socket->stream().Executor(), found.application, connection);
  if (feed::Watching())
    feed::Note({.kind = feed::Kind::connected, .appID = found.application->AppID, .socketID = socketID});
  const auto settings = found.application->Current();
  connection->Publish(core::MakeFrame(protocol::TextFrame(
      protocol::Encode(protocol::NewConnectionEstablished(socketID, settings->ActivityTimeoutSeconds)))));
  if (settings->ServerPings) socket->WatchLiveness(settings->ActivityTimeoutSeconds, settings->PongTimeoutSeconds);
  socket->Start(sessions->For(found.application));
}

// A failure escaping a socket's task ends that socket only.
void LogEscaped(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOG(ERROR) << "websocket: " << e.what();
  } catch (...) {
    LOG(ERROR) << "websocket: unknown failure";
  }
}

class Websocket final : public http::Handler {
 public:
  Websocket(std::shared_ptr<app::Storage> store, config::Limits limits)
      : storage_(std::move(store)), limits_(limits) {}

  asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    http::Request& request = exchange.request();
    protocol::HandshakeCheck check = protocol::CheckHandshake(request.method, request.headers.Fields());
    if (!check.ok) {
      core::Refuse({.what = core::Refused::connection, .reason = core::Reason::badHandshake, .status = check.status,
                    .line = check.failure});
      http::Response refusal = http::TextResponse(check.status, std::string(protocol::RefusalReasonPhrase(check.status)) + "\n");
      refusal.headers.Set("Sec-Websocket-Version", "13");
      co_await exchange.Respond(std::move(refusal));
      co_return;
    }
    std::string leftover;
    std::unique_ptr<io::Stream> stream = exchange.TakeOver(leftover);
    if (!leftover.empty()) {
      core::Refuse({.what = core::Refused::connection, .reason = core::Reason::badHandshake,
                    .line = "websocket: client sent data before handshake is complete"});
      stream->Close();
      co_return;
    }
    Opening opening{request.vars["key"], request.rawQuery, request.tls};
    auto executor = stream->Executor();
    auto socket = std::make_shared<ClientSocket>(std::move(stream), limits_.MaxMessageBytes, request.tls);
    // The socket lives on a task of its own, so that nothing of the HTTP
    // exchange (its buffers, its request) stays behind while it is open.
    asio::co_spawn(executor,
                   ServeSocket(std::move(socket), protocol::SwitchingProtocolsAnswer(check.accept), std::move(opening),
                               storage_, sessions_, limits_),
                   LogEscaped);
  }

 private:
  std::shared_ptr<app::Storage> storage_;
  config::Limits limits_;
  std::shared_ptr<MessagesByApplication> sessions_ = std::make_shared<MessagesByApplication>(limits_);
};

}  // namespace

http::HandlerPtr NewWebsocket(std::shared_ptr<app::Storage> store, config::Limits limits) {
  return std::make_shared<Websocket>(std::move(store), limits);
}

}  // namespace tarvic::endpoint

// The broker's part in signed-in users: the counts of each node's signed-in
// sockets per user, kept by the scripts, which tell every node when a user
// comes online or goes offline; and the closing of a user's sockets on
// every node.

#include "app/app.hpp"
#include "cluster/broker.hpp"
#include "cluster/bus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvic::cluster {

namespace asio = boost::asio;
using io::RedisReply;

namespace {

// Users of a dead node taken out per script run.
constexpr int kUsersPerRun = 500;

// The user, and the number of this node's sockets signed in as it, read
// on the broker's loop right before the script is sent: the last call sent
// carries the last change, whatever order the workers made theirs in.
std::vector<std::string> CountArgs(const app::Application& application, const std::string& user) {
  std::vector<std::string> args;
  args.push_back(user);
  args.push_back(std::to_string(application.signIns.SignedInCount(user)));
  return args;
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::string>>> Broker::SignIn(const app::Application& application,
                                                                        std::string user,
                                                                        std::vector<std::string> watched) {
  using Result = std::optional<std::vector<std::string>>;
  auto work = [](Broker& self, const app::Application& application, std::string user,
                 std::vector<std::string> watched) -> asio::awaitable<Result> {
    if (!co_await self.Ready()) co_return std::nullopt;
    std::vector<std::string> args = CountArgs(application, user);
    for (auto& w : watched) args.push_back(std::move(w));
    RedisReply reply = co_await self.Eval(Script::kSignIn, application.AppID, std::move(args));
    if (reply.kind != RedisReply::Kind::kArray) co_return std::nullopt;
    std::vector<std::string> online;
    for (auto& e : reply.elements) online.push_back(std::move(e.text));
    co_return online;
  };
  co_return co_await asio::co_spawn(executor_, work(*this, application, std::move(user), std::move(watched)),
                                    asio::use_awaitable);
}

asio::awaitable<bool> Broker::SignOut(const app::Application& application, std::string user) {
  auto work = [](Broker& self, const app::Application& application, std::string user) -> asio::awaitable<bool> {
    if (!co_await self.Ready()) co_return false;
    RedisReply reply = co_await self.Eval(Script::kSignOut, application.AppID, CountArgs(application, user));
    co_return !reply.IsError();
  };
  co_return co_await asio::co_spawn(executor_, work(*this, application, std::move(user)), asio::use_awaitable);
}

asio::awaitable<bool> Broker::Terminate(const app::Application& application, std::string user) {
  auto work = [](Broker& self, std::string payload) -> asio::awaitable<bool> {
    if (self.state_.load() == State::kDown) co_return false;
    std::vector<std::string> argv;
    argv.emplace_back("PUBLISH");
    argv.push_back(self.Key("bus"));
    argv.push_back(std::move(payload));
    RedisReply reply = co_await self.Command(std::move(argv));
    co_return !reply.IsError();
  };
  co_return co_await asio::co_spawn(executor_, work(*this, EncodeTerminateMessage(application.AppID, user)),
                                    asio::use_awaitable);
}

asio::awaitable<void> Broker::SyncUsers() {
  std::vector<std::string> args;
  for (const auto& application : store_->Applications()) {
    for (auto& [user, count] : application->signIns.SignedInCounts()) {
      args.push_back(application->AppID);
      args.push_back(std::move(user));
      args.push_back(std::to_string(count));
    }
  }
  co_await Eval(Script::kSyncUsers, std::string(), std::move(args));
}

asio::awaitable<void> Broker::RemoveNodeUsers(std::string node, bool live) {
  for (;;) {
    std::vector<std::string> args;
    args.push_back(node);
    args.push_back(std::to_string(kUsersPerRun));
    args.emplace_back(live ? "1" : "0");
    RedisReply reply = co_await Eval(Script::kRemoveNodeUsers, std::string(), std::move(args));
    if (reply.kind != RedisReply::Kind::kInteger || reply.integer != 1) co_return;
  }
}

}  // namespace tarvic::cluster

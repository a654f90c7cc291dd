/*
 * Shares each node's connection counts through Redis and keeps the sum of the other nodes' counts
 * for lookups. One pass writes this node's report, lists the nodes, reads their reports and
 * replaces the whole sum in elsewhere_. Lookups read that map under connectionsLock_, so they see
 * either the old sum or the new one.
 */
#include "cluster/connections.hpp"

#include "app/app.hpp"
#include "cluster/broker.hpp"
#include "cluster/bus.hpp"
#include "utils/utils.hpp"

#include <mutex>

namespace tarvic::cluster {

// An application "app" with 12 connections is written as "3:app2:12".
std::string EncodeConnectionReport(const std::vector<std::pair<std::string, std::size_t>>& counts) {
  std::string out;
  for (const auto& [app, count] : counts) {
    AppendField(out, app);
    AppendField(out, std::to_string(count));
  }
  return out;
}

bool AddConnectionReport(std::string_view report, std::unordered_map<std::string, std::size_t>& sums) {
  // Counts are gathered here first, so that a bad field late in the report leaves `sums`
  // untouched.
  std::vector<std::pair<std::string_view, std::size_t>> read;
  while (!report.empty()) {
    std::string_view app, count;
    if (!TakeField(report, app) || !TakeField(report, count)) return false;
    auto n = utils::ParseInt64(count);
    if (!n || *n < 0) return false;
    read.emplace_back(app, static_cast<std::size_t>(*n));
  }
  for (const auto& [app, n] : read) sums[std::string(app)] += n;
  return true;
}

std::size_t Broker::Connections(const app::Application& application) const {
  // While the broker is not up the last sums are not used, and the other nodes count as 0.
  if (!Up()) return 0;
  std::lock_guard hold(connectionsLock_);
  auto it = elsewhere_.find(application.AppID);
  return it == elsewhere_.end() ? 0 : it->second;
}

boost::asio::awaitable<void> Broker::ShareConnections() {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& application : store_->Applications()) {
    if (std::size_t n = application->ConnectionCount()) counts.emplace_back(application->AppID, n);
  }
  const std::string own = Key("connections:" + settings_.nodeID);
  // (No braced lists in this coroutine: they trip GCC 12.)
  std::vector<std::string> write;
  if (counts.empty()) {
    // With nothing to report the key is deleted, or the others would go on reading the previous
    // counts until it expired.
    write.push_back("DEL");
    write.push_back(own);
  } else {
    write.push_back("SET");
    write.push_back(own);
    write.push_back(EncodeConnectionReport(counts));
    write.push_back("PX");
    write.push_back(std::to_string(std::chrono::milliseconds(settings_.nodeTimeout).count()));
  }
  co_await Command(std::move(write));
  std::vector<std::string> nodes;
  nodes.push_back("SMEMBERS");
  nodes.push_back(Key("nodes"));
  io::RedisReply members = co_await Command(std::move(nodes));
  if (members.kind != io::RedisReply::Kind::kArray) co_return;
  std::vector<std::string> read;
  read.push_back("MGET");
  for (const auto& node : members.elements) {
    // This node's own key is left out, so its sockets are not in the sum.
    if (node.text != settings_.nodeID) read.push_back(Key("connections:" + node.text));
  }
  std::unordered_map<std::string, std::size_t> sums;
  // MGET without a key is an error in Redis, so a lone node skips it and stores an empty sum.
  if (read.size() > 1) {
    io::RedisReply reports = co_await Command(std::move(read));
    // Leaves early without touching elsewhere_, so the sums of the last full pass stay in use.
    if (reports.kind != io::RedisReply::Kind::kArray) co_return;
    for (const auto& report : reports.elements) {
      // MGET answers nil for a key that has expired, which is skipped; a malformed report adds
      // nothing and the rest still count.
      if (report.kind == io::RedisReply::Kind::kString) AddConnectionReport(report.text, sums);
    }
  }
  // Locked only after the last co_await, so the mutex is never held across a suspension. The old
  // map, now in `sums`, is freed after the lock is released.
  std::lock_guard hold(connectionsLock_);
  elsewhere_.swap(sums);
}

}  // namespace tarvic::cluster

#pragma once

// Subscription counting in a cluster: what the scripts take and give for
// it (cluster/scripts.hpp: tell_count, kCount). The rules are those of
// core/subscription_count.hpp, decided inside Redis so that the counts go
// on the bus in the cluster's one order and a big channel's gate holds for
// every node.

#include "app/cluster.hpp"
#include "io/redis.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace tarvic::app {
class Application;
}

namespace tarvic::cluster {

// The count message cut around its count, for the scripts; both empty when
// the application does not count or the channel is a presence one.
std::pair<std::string, std::string> CountParts(const app::Application& application, std::string_view channel);

// Reads {told, count, ms to check again} from `at` on in a script's reply
// (nothing told when the reply is shorter); the wait goes to `wait`.
app::ClusterCount ReadCount(const io::RedisReply& reply, std::size_t at, std::chrono::milliseconds& wait);

}  // namespace tarvic::cluster

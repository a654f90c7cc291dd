#pragma once

// The publisher of the channel concurrency tests: numbered events published
// from the test's own thread while each worker runs on a thread of its own,
// and the numbers read back from what a socket got, so that a test states
// only its sockets, its joins and the order it expects.

#include "protocol/events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarvic::test {

using Workers = std::vector<std::unique_ptr<boost::asio::io_context>>;

inline Workers NewWorkers(int count) {
  Workers workers;
  for (int w = 0; w < count; ++w) workers.push_back(std::make_unique<boost::asio::io_context>(1));
  return workers;
}

// The event `name` on `channel` whose data is {"i":<i>}.
inline protocol::Raw NumberedEvent(const std::string& channel, int i, const std::string& name = "e") {
  protocol::Raw event;
  event.Event = name;
  event.Channel = channel;
  event.Data = "{\"i\":" + std::to_string(i) + "}";
  return event;
}

// Runs `publish` to its end on this thread while every worker runs on its
// own; `onWorker(w)`, if given, runs first on worker w's thread (to join
// sockets while the events go out). Returns once every worker is idle.
inline void PublishWhileWorkersRun(Workers& workers, std::function<boost::asio::awaitable<void>()> publish,
                                   std::function<void(int)> onWorker = {}) {
  std::atomic<bool> published{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < static_cast<int>(workers.size()); ++w) {
    threads.emplace_back([&, w] {
      auto& worker = *workers[w];
      auto guard = boost::asio::make_work_guard(worker);
      if (onWorker) onWorker(w);
      while (!published.load()) worker.run_for(std::chrono::milliseconds(5));
      guard.reset();
      worker.restart();
      worker.run();
    });
  }
  boost::asio::io_context publisher;
  boost::asio::co_spawn(publisher, std::move(publish), boost::asio::detached);
  publisher.run();
  published = true;
  for (auto& t : threads) t.join();
}

// The numbers of the numbered events among `messages`, from `from` on;
// `others` counts the messages that are not one.
inline std::vector<int> EventNumbers(const std::vector<std::string>& messages, std::size_t from = 0,
                                     std::size_t* others = nullptr) {
  static const std::regex number(R"re(i\\?":(\d+))re");
  std::vector<int> numbers;
  for (std::size_t k = from; k < messages.size(); ++k) {
    std::smatch found;
    if (std::regex_search(messages[k], found, number)) {
      numbers.push_back(std::stoi(found[1]));
    } else if (others) {
      ++*others;
    }
  }
  return numbers;
}

}  // namespace tarvic::test

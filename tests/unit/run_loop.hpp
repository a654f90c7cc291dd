#pragma once

// Drives a test's own event loop until what the test waits for has
// happened, within test::kPatience: every wait of the unit tests that run
// Redis or sockets on one io_context goes through these two.

#include "redis_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace tarvic::test {

// Runs `context` until `done()` holds or kPatience has passed; says which.
template <typename Done>
bool RunUntil(boost::asio::io_context& context, Done done) {
  context.restart();
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       !done() && std::chrono::steady_clock::now() < deadline;)
    context.run_one_for(std::chrono::milliseconds(50));
  return done();
}

// Runs `task` on `context` until it ends and returns its result (a failed
// expectation and T{} when it does not end in time).
template <typename T>
T RunTask(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  RunUntil(context, [&] { return result.has_value(); });
  EXPECT_TRUE(result.has_value()) << "the task did not end in time";
  return result ? std::move(*result) : T{};
}

}  // namespace tarvic::test

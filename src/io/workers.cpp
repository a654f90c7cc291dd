#include "io/workers.hpp"

#include "io/cpus.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace tarvic::io {

struct Workers::Loop {
  explicit Loop(boost::asio::io_context& context) : guard(context.get_executor()) {
    // The event loop's own descriptors (epoll, its wake-up and timer) are
    // made at its first socket or timer: made here, at start, a loop never
    // needs one when the process is out of descriptors, and the accept loop
    // never meets that failure when it hands a connection to a fresh worker.
    boost::asio::steady_timer opens(context);
  }
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Workers::Workers(unsigned count) {
  if (count == 0) count = UsableCPUs();
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    loops_.push_back(std::make_unique<Loop>(*contexts_.back()));
  }
  accepting_ = std::make_unique<boost::asio::io_context>(1);
  acceptingLoop_ = std::make_unique<Loop>(*accepting_);
}

Workers::~Workers() = default;

boost::asio::io_context& Workers::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Workers::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  threads.emplace_back([context = accepting_.get()] { context->run(); });
  contexts_[0]->run();
  for (auto& t : threads) t.join();
}

void Workers::Stop() {
  for (auto& loop : loops_) loop->guard.reset();
  for (auto& context : contexts_) context->stop();
  acceptingLoop_->guard.reset();
  accepting_->stop();
}

}  // namespace tarvic::io

/*
 * Collects sockets under a lock and wakes them together on their io_context. Add posts Run only
 * when none is already posted; Run takes the whole list at once and calls OnWake with the lock
 * released.
 */
#include "websockets/wake_queue.hpp"

#include "websockets/socket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace tarvic::websockets {

namespace asio = boost::asio;

asio::execution_context::id WakeQueue::id;

WakeQueue::WakeQueue(asio::io_context& context) : asio::execution_context::service(context), context_(context) {}

WakeQueue& WakeQueue::Of(const asio::any_io_executor& executor) {
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return asio::use_service<WakeQueue>(context);
}

void WakeQueue::Add(std::shared_ptr<WebSocket> socket) {
  bool post = false;
  {
    std::lock_guard hold(lock_);
    pending_.push_back(std::move(socket));
    post = !posted_;
    posted_ = true;
  }
  if (post) asio::post(context_, [this] { Run(); });
}

void WakeQueue::Run() {
  {
    std::lock_guard hold(lock_);
    running_.swap(pending_);
    // Reset under the same lock as the swap, so an Add that comes later posts a new Run and its
    // socket is not left waiting.
    posted_ = false;
  }
  for (auto& socket : running_) socket->OnWake();
  running_.clear();
}

void WakeQueue::shutdown() {
  std::lock_guard hold(lock_);
  pending_.clear();
  running_.clear();
}

}  // namespace tarvic::websockets

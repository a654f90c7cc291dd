#include "core/wake_queue.hpp"

#include "core/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace tarvic::core {

namespace asio = boost::asio;

asio::execution_context::id WakeQueue::id;

WakeQueue::WakeQueue(asio::io_context& context) : asio::execution_context::service(context), context_(context) {}

WakeQueue& WakeQueue::Of(const asio::any_io_executor& executor) {
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return asio::use_service<WakeQueue>(context);
}

void WakeQueue::Add(std::shared_ptr<Socket> socket) {
  bool post = false;
  {
    std::lock_guard hold(lock_);
    pending_.push_back(std::move(socket));
    post = ClaimRunLocked();
  }
  if (post) PostRun();
}

void WakeQueue::Deliver(Delivery delivery) {
  bool post = false;
  {
    std::lock_guard hold(lock_);
    deliveries_.push_back(std::move(delivery));
    post = ClaimRunLocked();
  }
  if (post) PostRun();
}

void WakeQueue::Add(std::vector<std::shared_ptr<Socket>>& sockets) {
  bool post = false;
  {
    std::lock_guard hold(lock_);
    if (pending_.empty()) {
      pending_.swap(sockets);
    } else {
      pending_.insert(pending_.end(), std::make_move_iterator(sockets.begin()), std::make_move_iterator(sockets.end()));
    }
    post = ClaimRunLocked();
  }
  sockets.clear();
  if (post) PostRun();
}

bool WakeQueue::ClaimRunLocked() {
  bool post = !posted_;
  posted_ = true;
  return post;
}

void WakeQueue::PostRun() {
  asio::post(context_, [this] { Run(); });
}

void WakeQueue::Run() {
  std::unique_lock hold(lock_);
  if (!deliveries_.empty()) {
    delivering_.swap(deliveries_);
    hold.unlock();
    {
      // The sockets these wake join pending_ (no new run is posted while
      // this one is marked): they are written below, in this same round.
      WakeBatch batch;
      for (const auto& d : delivering_) d.recipients->DeliverOn(*this, d.frame, d.except);
    }
    delivering_.clear();
    hold.lock();
  }
  running_.swap(pending_);
  // Deliveries handed over meanwhile run in a round of their own.
  posted_ = !deliveries_.empty();
  bool again = posted_;
  hold.unlock();
  if (again) PostRun();
  for (auto& socket : running_) socket->OnWake();
  running_.clear();
}

void WakeQueue::shutdown() {
  std::lock_guard hold(lock_);
  pending_.clear();
  running_.clear();
  deliveries_.clear();
  delivering_.clear();
}

namespace {

struct Group {
  WakeQueue* queue;
  std::vector<std::shared_ptr<Socket>> sockets;
};

// This thread's open batches (how deep) and what they gathered, one group
// per worker; the groups keep their storage from one batch to the next.
struct Gathered {
  int depth = 0;
  std::vector<Group> groups;
};

thread_local Gathered gathered;

}  // namespace

WakeBatch::WakeBatch() { ++gathered.depth; }

WakeBatch::~WakeBatch() {
  if (--gathered.depth > 0) return;
  for (auto& group : gathered.groups) {
    if (!group.sockets.empty()) group.queue->Add(group.sockets);
  }
}

void WakeBatch::Wake(WakeQueue& queue, std::shared_ptr<Socket> socket) {
  if (gathered.depth == 0) {
    queue.Add(std::move(socket));
    return;
  }
  for (auto& group : gathered.groups) {
    if (group.queue == &queue) {
      group.sockets.push_back(std::move(socket));
      return;
    }
  }
  gathered.groups.push_back(Group{&queue, {}});
  gathered.groups.back().sockets.push_back(std::move(socket));
}

}  // namespace tarvic::core

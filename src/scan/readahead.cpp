#include "scan/readahead.h"

#include <algorithm>
#include <utility>

namespace zantor {

ReadAhead::ReadAhead(Processors& platform, unsigned helpers, size_t bound)
    : bound_(bound), workers_(platform) {
  workers_.reserve(helpers);
  unsigned started = 0;
  for (unsigned i = 1; i <= helpers; ++i, ++started)
    if (!workers_.start([this, i] { help(i); })) break;
  std::lock_guard<std::mutex> lock(mutex_);
  helpers_ = started;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    more_.notify_all();
  }
  workers_.request_stop();
  // workers_, destroyed first, joins the helpers; the nodes left in stack_ go after.
}

void ReadAhead::begin(Listing& listing) {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_ = &listing;
  held_.store(0, std::memory_order_relaxed);
}

void ReadAhead::end() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  // From here on nothing is taken, and what the listings under way offer is dropped.
  listing_ = nullptr;
  stack_.clear();
  awaited_ = nullptr;
  listed_.wait(lock, [this] { return busy_ == 0; });
  held_.store(0, std::memory_order_relaxed);
}

void ReadAhead::take(Node& node) {
  // Most often a helper has listed it already: nothing to wait for, no mutex to take.
  if (node.state.load(std::memory_order_acquire) != Node::State::kListed) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (node.state.load(std::memory_order_relaxed) == Node::State::kPending) {
      node.state.store(Node::State::kTaken, std::memory_order_relaxed);
      Listing& listing = *listing_;
      lock.unlock();
      size_t held = 0;
      std::exception_ptr exception;
      try {
        held = listing.list(node, 0);
      } catch (...) {
        exception = std::current_exception();
      }
      lock.lock();
      node.state.store(Node::State::kListed, std::memory_order_relaxed);
      node.held = held;
      peak_ = std::max(peak_, held_.fetch_add(held, std::memory_order_relaxed) + held);
      if (exception) std::rethrow_exception(exception);
      return;
    }
    // A helper is listing it: it wakes this thread when done, and only then.
    awaited_ = &node;
    listed_.wait(lock, [&node] {
      return node.state.load(std::memory_order_relaxed) == Node::State::kListed;
    });
  }
  if (node.exception) std::rethrow_exception(std::exchange(node.exception, nullptr));
}

void ReadAhead::release(Node& node) {
  const size_t held = std::exchange(node.held, 0);
  if (held == 0) return;
  size_t before = held_.load(std::memory_order_relaxed);
  while (!held_.compare_exchange_weak(before, before - std::min(before, held),
                                      std::memory_order_relaxed)) {
  }
  if (before < bound_ || before - std::min(before, held) >= bound_) return;
  // Room again: the helpers asleep for want of it are woken. Taking the mutex makes sure
  // that none of them is between finding no room and falling asleep.
  size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stack_.empty()) wake = idle_;
  }
  wake_helpers(wake);
}

size_t ReadAhead::peak_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

void ReadAhead::wake_helpers(size_t count) {
  if (count >= helpers_) {
    more_.notify_all();
  } else {
    for (size_t i = 0; i < count; ++i) more_.notify_one();
  }
}

void ReadAhead::help(unsigned lister) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool wake_walker = false;  // set under the mutex, acted on once it is let go
  for (;;) {
    if (!stopped_ && !work_ready()) {
      // The mutex is let go at once by the wait: the walker does not wait for it long.
      if (std::exchange(wake_walker, false)) listed_.notify_one();
      ++idle_;
      more_.wait(lock, [this] { return stopped_ || work_ready(); });
      --idle_;
    }
    if (stopped_) {
      if (wake_walker) listed_.notify_one();
      return;
    }
    std::shared_ptr<Node> node = std::move(stack_.back());
    stack_.pop_back();
    if (node->state.load(std::memory_order_relaxed) != Node::State::kPending)
      continue;  // the walker took it
    node->state.store(Node::State::kTaken, std::memory_order_relaxed);
    ++busy_;
    Listing& listing = *listing_;
    lock.unlock();
    if (std::exchange(wake_walker, false)) listed_.notify_one();
    size_t held = 0;
    std::exception_ptr exception;
    try {
      held = listing.list(*node, lister);
    } catch (...) {
      exception = std::current_exception();
    }
    lock.lock();
    node->held = held;
    node->exception = std::move(exception);
    peak_ = std::max(peak_, held_.fetch_add(held, std::memory_order_relaxed) + held);
    node->state.store(Node::State::kListed, std::memory_order_release);
    --busy_;
    if (awaited_ == node.get()) {
      awaited_ = nullptr;
      wake_walker = true;
    } else if (listing_ == nullptr && busy_ == 0) {
      wake_walker = true;  // end() waits for the last helper
    }
    // The node is dropped here, under the lock, unless the tree still holds it: a node
    // offered is always held by its parent until the walker is done with it.
    node.reset();
  }
}

}  // namespace zantor

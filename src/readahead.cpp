#include "readahead.h"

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
  held_ = 0;
}

void ReadAhead::end() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  stack_.clear();
  listed_.wait(lock, [this] { return busy_ == 0; });
  listing_ = nullptr;
  held_ = 0;
}

void ReadAhead::take(Node& node) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (node.state == Node::State::kPending) {
    node.state = Node::State::kTaken;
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
    node.state = Node::State::kListed;
    node.held = held;
    held_ += held;
    peak_ = std::max(peak_, held_);
    if (exception) std::rethrow_exception(exception);
    return;
  }
  listed_.wait(lock, [&node] { return node.state == Node::State::kListed; });
  if (node.exception) std::rethrow_exception(std::exchange(node.exception, nullptr));
}

void ReadAhead::release(Node& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_full = held_ >= bound_;
  held_ -= std::min(held_, node.held);
  node.held = 0;
  if (was_full && held_ < bound_) more_.notify_all();
}

size_t ReadAhead::peak_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

void ReadAhead::help(unsigned lister) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    more_.wait(lock, [this] { return stopped_ || (!stack_.empty() && held_ < bound_); });
    if (stopped_) return;
    std::shared_ptr<Node> node = std::move(stack_.back());
    stack_.pop_back();
    if (node->state != Node::State::kPending) continue;  // the walker took it
    node->state = Node::State::kTaken;
    ++busy_;
    Listing& listing = *listing_;
    lock.unlock();
    size_t held = 0;
    std::exception_ptr exception;
    try {
      held = listing.list(*node, lister);
    } catch (...) {
      exception = std::current_exception();
    }
    lock.lock();
    node->state = Node::State::kListed;
    node->held = held;
    node->exception = std::move(exception);
    held_ += held;
    peak_ = std::max(peak_, held_);
    --busy_;
    listed_.notify_all();
    // The node is dropped here, under the lock, unless the tree still holds it: a node
    // offered is always held by its parent until the walker is done with it.
    node.reset();
  }
}

}  // namespace zantor

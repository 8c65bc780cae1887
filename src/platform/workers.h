// The threads of one job: started through the platform, stopped by one flag, joined by
// the owner, and the first exception that escapes one of them thrown again on the
// thread that joins them. The directory walk's helpers, the checksum readers and the
// image loader all run on Workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zantor {

class Workers {
 public:
  explicit Workers(Processors& platform) : platform_(platform) {}
  // Sets the stop flag and joins every thread; an exception not yet thrown again is
  // dropped. Allocates nothing and throws nothing.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Room for `count` threads, so that start() then allocates only what the platform
  // does. Throws std::bad_alloc.
  void reserve(size_t count) { threads_.reserve(count); }

  // Starts a thread that runs `body`. Returns false when the platform has no thread to
  // give (the job then goes on with the threads it has, or none). An exception that
  // escapes `body` is kept (the first one only), and sets the stop flag. Throws
  // std::bad_alloc.
  [[nodiscard]] bool start(std::function<void()> body);

  // The threads started and not yet joined.
  size_t size() const { return threads_.size(); }

  // The stop flag: once set, stays set; setting it again does nothing. A body looks at
  // it where it can stop; waking a body that waits on a condition of its own is the
  // owner's business.
  void request_stop() noexcept { stop_.store(true, std::memory_order_release); }
  bool stop_requested() const noexcept { return stop_.load(std::memory_order_acquire); }

  // Sets the stop flag and waits for every thread to end; an exception not yet thrown
  // again is dropped. Allocates nothing and throws nothing; again, does nothing.
  void stop() noexcept;

  // Waits for every thread to end, then throws the exception one of them let escape,
  // if any (once: a second join() does not throw it again).
  void join();

 private:
  void join_all() noexcept;

  Processors& platform_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;              // guards exception_
  std::exception_ptr exception_;  // the first that escaped a body
};

}  // namespace zantor

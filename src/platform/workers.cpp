/*
 * Carries a failure from a worker thread to its owner: start() wraps each body to store what
 * escapes and raise the stop flag, and join() throws it again.
 */
#include "platform/workers.h"

#include <system_error>
#include <utility>

namespace zantor {

Workers::~Workers() {
  stop();
}

void Workers::stop() noexcept {
  request_stop();
  join_all();
}

bool Workers::start(std::function<void()> body) {
  auto run = [this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!exception_) exception_ = std::current_exception();
      }
      request_stop();
    }
  };
  // Room first: a push_back() that failed to allocate would destroy a joinable std::thread, which
  // ends the program.
  threads_.reserve(threads_.size() + 1);
  try {
    threads_.push_back(platform_.start_thread(std::move(run)));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Workers::join_all() noexcept {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Workers::join() {
  // Joined first, so that no body can still store an exception after the look.
  join_all();
  std::exception_ptr exception;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exception = std::exchange(exception_, nullptr);
  }
  if (exception) std::rethrow_exception(exception);
}

}  // namespace zantor

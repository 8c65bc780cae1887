// Ordered read-ahead over a tree of directories: helper threads list the directories
// that come next while one thread, the walker, takes the listings in its own order
// (depth first, as a walk on one thread makes them). The walk's rules (what a listing
// records, what is done with it) are the owner's, in a ReadAhead::Listing; this class
// knows only the states of the nodes, the helpers, the bound and the shutdown.
//
// A node is pending until a thread takes it, then taken while it is listed, then
// listed. The walker takes each node in its order with take(): at once when it is
// listed, after waiting for the helper listing it, or by listing it itself when no
// helper has taken it yet, so the walker never waits for a directory nobody lists.
// Helpers take the most recently offered node first.
//
// The bound: the listings the walker has not reached yet hold at most about `bound`
// entries. Each listing says how many entries it holds (its files and subdirectories);
// a helper takes a new node only while the listings listed and not yet released
// (release()) hold fewer than `bound` entries, and otherwise waits for the walker. A
// listing under way is finished, so the most held at once is `bound` plus one directory
// per listing thread. The walker never waits for room: it lists what it needs itself,
// so the walk always goes on. What is not counted is what a walk on one thread holds
// too: the subdirectories still to be walked of the directories on the walker's path.
//
// Waking costs more than listing a small directory, so each thread is woken only for
// what it waits for: the walker when the node it waits for is listed (or, in end(), when
// the last helper is done), a helper when a node is offered for it to take or room
// comes back. A helper goes from one node to the next without sleeping while there is
// work, and the walker takes a node already listed without the mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/workers.h"

namespace zantor {

class ReadAhead {
 public:
  // One directory; the owner's node type derives from it. Its state is the read-ahead's.
  class Node {
   private:
    friend class ReadAhead;
    enum class State : unsigned char { kPending, kTaken, kListed };
    // Changed under the read-ahead's mutex. The walker also looks at it without: once it
    // reads kListed, what the listing wrote (here and in the owner's node) is there.
    std::atomic<State> state{State::kPending};
    size_t held = 0;               // entries its listing holds until it is released
    std::exception_ptr exception;  // what its listing threw, for the walker
  };

  // Lists one node, on whichever thread takes it: `lister` is 0 on the walker and
  // 1..helpers() on the helpers, so that each thread can keep state of its own. Returns
  // the number of entries the listing holds until the walker releases it. What it
  // throws is thrown again by take() on the walker.
  class Listing {
   public:
    virtual size_t list(Node& node, unsigned lister) = 0;

   protected:
    ~Listing() = default;
  };

  // Starts up to `helpers` helper threads through `platform` (fewer when the platform
  // has no more to give; none is fine). They live until the read-ahead is destroyed and
  // serve one tree after another. Throws std::bad_alloc.
  ReadAhead(Processors& platform, unsigned helpers, size_t bound);
  // Stops the helpers (each finishes the listing it is in) and joins them. Allocates
  // nothing.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The helpers running: offer() is of use only with some.
  unsigned helpers() const { return helpers_; }

  // A tree begins: its nodes are listed by `listing` until end(). Helpers are idle in
  // between.
  void begin(Listing& listing);
  // The tree ends: nodes offered and not taken are dropped, as are those offered from
  // now on by the listings still under way, and this waits until no helper is listing
  // one of its nodes, so that the tree and its listing can go. Allocates nothing.
  void end() noexcept;

  // Offers the nodes [first, last) to the helpers, to be taken in that order (the last
  // offered is taken first; null ones are left out). `get` gives a node's shared
  // pointer from an element. Throws std::bad_alloc.
  template <typename It, typename Get>
  void offer(It first, It last, Get get) {
    if (helpers_ == 0) return;
    size_t wake = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_ || listing_ == nullptr) return;
      const size_t before = stack_.size();
      while (last != first) {
        --last;
        if (auto node = get(*last)) stack_.push_back(std::move(node));
      }
      // One sleeping helper for each node, none while there is no room for them.
      if (held_.load(std::memory_order_relaxed) < bound_)
        wake = std::min<size_t>(idle_, stack_.size() - before);
    }
    wake_helpers(wake);
  }

  // On the walker: returns once `node` is listed, listing it here when no helper has
  // taken it. Throws again what its listing threw.
  void take(Node& node);
  // On the walker: what the listing of `node` held is let go (no longer counted).
  void release(Node& node);

  // The most entries held at once by listings not yet released, so far.
  size_t peak_held();

 private:
  void help(unsigned lister);
  // Under the mutex: a helper has something to do.
  bool work_ready() const {
    return listing_ != nullptr && !stack_.empty() &&
           held_.load(std::memory_order_relaxed) < bound_;
  }
  // Wakes `count` sleeping helpers; called without the mutex, so that they do not wake
  // only to wait for it.
  void wake_helpers(size_t count);

  const size_t bound_;
  std::mutex mutex_;
  std::condition_variable more_;    // helpers: a node to take with room for it, or stopped
  std::condition_variable listed_;  // walker: `awaited_` listed, or in end() no helper busy
  std::vector<std::shared_ptr<Node>> stack_;  // offered, the next on top
  Listing* listing_ = nullptr;  // null between trees and from the start of end()
  // Added to under the mutex; the walker's release() takes from it without.
  std::atomic<size_t> held_{0};
  size_t peak_ = 0;
  Node* awaited_ = nullptr;  // the node the walker waits for, taken by a helper
  unsigned busy_ = 0;        // helpers listing a node
  unsigned idle_ = 0;        // helpers asleep on more_
  bool stopped_ = false;
  unsigned helpers_ = 0;
  Workers workers_;  // last: its threads use the members above until they are joined
};

}  // namespace zantor

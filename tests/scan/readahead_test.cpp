#include "scan/readahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

// A made-up tree: each node has `width` children down to `depth`, and holds `files`
// entries besides its children. Nodes come into being as their parent is listed.
struct TestNode : ReadAhead::Node {
  std::string name;
  int depth = 0;
  unsigned listed_by = 0;  // the lister, set by the thread that listed it
  size_t held = 0;
  std::vector<std::shared_ptr<TestNode>> children;
};

class TestTree final : public ReadAhead::Listing {
 public:
  TestTree(ReadAhead& ahead, int depth, size_t width, size_t files)
      : ahead_(ahead), depth_(depth), width_(width), files_(files) {
    ahead_.begin(*this);
  }
  ~TestTree() {
    if (!abandoned) ahead_.end();
  }

  size_t list(ReadAhead::Node& base, unsigned lister) override {
    auto& node = static_cast<TestNode&>(base);
    if (on_list) on_list(node);
    if (node.name == throw_at) throw std::runtime_error("cannot list " + node.name);
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    node.listed_by = lister;
    if (node.depth < depth_) {
      for (size_t i = 0; i < width_; ++i) {
        auto child = std::make_shared<TestNode>();
        child->name = node.name + "/" + std::to_string(i);
        child->depth = node.depth + 1;
        node.children.push_back(std::move(child));
      }
    }
    node.held = files_ + node.children.size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++listings;
      listed_names.push_back(node.name);
      if (lister != 0) {
        ++helper_listings;
        helper_held += node.held;
        peak_helper_held = std::max(peak_helper_held, helper_held);
      }
    }
    ahead_.offer(node.children.begin(), node.children.end(),
                 [](const std::shared_ptr<TestNode>& child) { return child; });
    return node.held;
  }

  // The walker's part: `node` and all below it, depth first; `before` runs before each
  // node is taken.
  void walk(TestNode& node, std::vector<std::string>& order,
            const std::function<void(TestNode&)>& before = {}) {
    if (before) before(node);
    ahead_.take(node);
    order.push_back(node.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (node.listed_by != 0) helper_held -= node.held;
    }
    ahead_.release(node);
    for (auto& child : node.children) {
      walk(*child, order, before);
      child.reset();
    }
  }

  size_t helper_entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return helper_held;
  }

  std::function<void(TestNode&)> on_list;  // runs first in each listing, on its thread
  std::string throw_at;    // the node whose listing throws
  bool abandoned = false;  // the read-ahead is destroyed without end()
  std::atomic<bool> slow{false};  // each listing takes a millisecond
  std::mutex mutex_;
  size_t listings = 0;
  size_t helper_listings = 0;  // of them, by the helpers
  std::vector<std::string> listed_names;  // in the order listed
  size_t helper_held = 0;  // entries held by helpers' listings not yet released
  size_t peak_helper_held = 0;

 private:
  ReadAhead& ahead_;
  int depth_;
  size_t width_, files_;
};

std::vector<std::string> depth_first(const std::string& name, int depth, int max, size_t width) {
  std::vector<std::string> all{name};
  if (depth < max)
    for (size_t i = 0; i < width; ++i) {
      auto below = depth_first(name + "/" + std::to_string(i), depth + 1, max, width);
      all.insert(all.end(), below.begin(), below.end());
    }
  return all;
}

TEST(ReadAheadTest, TheWalkerTakesEveryNodeOnceInDepthFirstOrderWithAnyNumberOfHelpers) {
  const auto want = depth_first("t", 0, 4, 4);
  for (unsigned helpers : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(helpers);
    FakePlatform fake;
    ReadAhead ahead(fake, helpers, 1000);
    EXPECT_EQ(helpers, ahead.helpers());
    EXPECT_EQ(static_cast<int>(helpers), fake.threads_started);
    for (int round = 0; round < 3; ++round) {  // the same helpers serve tree after tree
      auto top = std::make_shared<TestNode>();
      top->name = "t";
      TestTree tree(ahead, 4, 4, 2);
      std::vector<std::string> order;
      tree.walk(*top, order);
      EXPECT_EQ(want, order);
      EXPECT_EQ(want.size(), tree.listings);
    }
    EXPECT_EQ(static_cast<int>(helpers), fake.threads_started);
  }
}

TEST(ReadAheadTest, HelpersThatCannotBeStartedLeaveTheWorkToTheOthers) {
  FakePlatform fake;
  fake.threads_left = 1;
  ReadAhead ahead(fake, 4, 1000);
  EXPECT_EQ(1u, ahead.helpers());
  auto top = std::make_shared<TestNode>();
  top->name = "t";
  TestTree tree(ahead, 3, 3, 1);
  std::vector<std::string> order;
  tree.walk(*top, order);
  EXPECT_EQ(depth_first("t", 0, 3, 3), order);
}

// A wide tree and a walker that holds still: the helpers list up to the bound, then wait
// for the walker, which finds the rest and walks on.
TEST(ReadAheadTest, HelpersWaitAtTheBoundAndTheWalkGoesOn) {
  constexpr size_t kBound = 40, kFiles = 10, kHelpers = 3;
  FakePlatform fake;
  ReadAhead ahead(fake, kHelpers, kBound);
  auto top = std::make_shared<TestNode>();
  top->name = "t";
  TestTree tree(ahead, 1, 500, kFiles);  // 500 leaves of 10 entries each
  std::vector<std::string> order;
  bool held_still = false;
  tree.walk(*top, order, [&](TestNode& node) {
    if (node.name != "t/0" || held_still) return;
    held_still = true;
    // Wait for the helpers to reach the bound, then give them time to go past it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tree.helper_entries() < kBound && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(tree.helper_entries(), kBound);
  });
  EXPECT_EQ(depth_first("t", 0, 1, 500), order);
  // A helper takes a node only below the bound, and finishes the listing it has begun.
  EXPECT_LE(tree.peak_helper_held, kBound + kHelpers * kFiles);
  EXPECT_LE(ahead.peak_held(), kBound + 500 + (kHelpers + 1) * kFiles);
}

// Waits up to 20 seconds for `done`.
void wait_for(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The walker reaches a node while a helper is still listing it, other helpers listing
// other nodes meanwhile: it is woken when that node is listed, or its listing throws.
TEST(ReadAheadTest, TheWalkerWaitingForANodeAHelperListsIsWokenWhenItIsListed) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    FakePlatform fake;
    ReadAhead ahead(fake, 3, 1000);
    auto top = std::make_shared<TestNode>();
    top->name = "t";
    TestTree tree(ahead, 2, 3, 1);
    if (throws) tree.throw_at = "t/0";
    std::atomic<bool> started{false};
    tree.on_list = [&](TestNode& node) {
      if (node.name != "t/0") return;
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    std::vector<std::string> order;
    std::shared_ptr<TestNode> waited;  // t/0
    try {
      tree.walk(*top, order, [&](TestNode& node) {
        if (node.name != "t/0") return;
        waited = top->children[0];
        wait_for([&] { return started.load(); });  // a helper has taken it
      });
      EXPECT_FALSE(throws);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(throws);
      EXPECT_STREQ("cannot list t/0", e.what());
    }
    if (throws) {
      EXPECT_EQ(std::vector<std::string>{"t"}, order);
    } else {
      EXPECT_EQ(depth_first("t", 0, 2, 3), order);
      EXPECT_NE(0u, waited->listed_by);
    }
  }
}

// Helpers asleep at the bound are woken when the walker makes room, and list again
// (without them the walker would list every other node itself).
TEST(ReadAheadTest, HelpersAtTheBoundAreWokenWhenThereIsRoomAgain) {
  constexpr size_t kBound = 40, kFiles = 10;
  FakePlatform fake;
  ReadAhead ahead(fake, 3, kBound);
  auto top = std::make_shared<TestNode>();
  top->name = "t";
  TestTree tree(ahead, 1, 200, kFiles);
  std::vector<std::string> order;
  size_t before_room = 0;  // the helpers' listings while the walker held still
  tree.walk(*top, order, [&](TestNode& node) {
    if (node.name != "t/0") return;
    wait_for([&] { return tree.helper_entries() >= kBound; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all asleep by now
    std::lock_guard<std::mutex> lock(tree.mutex_);
    before_room = tree.helper_listings;
    tree.slow = true;  // from here on, time enough for the helpers to wake
  });
  EXPECT_EQ(depth_first("t", 0, 1, 200), order);
  std::lock_guard<std::mutex> lock(tree.mutex_);
  EXPECT_GT(tree.helper_listings, before_room);
}

// A helper still listing as the tree ends offers what it found: that is dropped too,
// and the next tree's listing is given nothing of the old tree.
TEST(ReadAheadTest, WhatIsOfferedAsTheTreeEndsIsDropped) {
  FakePlatform fake;
  ReadAhead ahead(fake, 1, 5);
  std::shared_ptr<TestNode> first;  // t/0, kept past its tree to look at its children
  {
    std::atomic<bool> started{false}, ending{false};
    auto top = std::make_shared<TestNode>();
    top->name = "t";
    TestTree tree(ahead, 2, 3, 10);  // each listing alone fills the bound
    tree.on_list = [&](TestNode& node) {
      if (node.name != "t/0") return;
      started = true;
      wait_for([&] { return ending.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // end() has begun
    };
    ahead.take(*top);
    ahead.release(*top);  // room for the helper, which takes t/0
    wait_for([&] { return started.load(); });
    first = top->children[0];
    ending = true;
  }  // end(), while the helper lists t/0 and offers its children
  ASSERT_EQ(3u, first->children.size());
  std::vector<std::weak_ptr<TestNode>> late(first->children.begin(), first->children.end());
  first.reset();
  for (const auto& node : late) EXPECT_TRUE(node.expired());

  auto top = std::make_shared<TestNode>();
  top->name = "u";
  TestTree tree(ahead, 1, 3, 0);
  tree.slow = true;
  std::vector<std::string> order;
  tree.walk(*top, order);
  EXPECT_EQ(depth_first("u", 0, 1, 3), order);
  for (const std::string& name : tree.listed_names) EXPECT_EQ('u', name[0]) << name;
}

// The walk given up part-way (a failure ends it): what was offered is dropped, the
// helpers finish what they are listing, and both end() and the destructor return.
TEST(ReadAheadTest, AWalkEndedPartWayLeavesNothingBehind) {
  FakePlatform fake;
  std::weak_ptr<TestNode> watched;
  {
    ReadAhead ahead(fake, 3, 100000);
    {
      auto top = std::make_shared<TestNode>();
      top->name = "t";
      watched = top;
      TestTree tree(ahead, 3, 20, 1);
      ahead.take(*top);
      ahead.take(*top->children[0]);
      // The helpers are at work on the rest as the tree ends.
    }
    EXPECT_TRUE(watched.expired());
    // The helpers serve the next tree.
    auto top = std::make_shared<TestNode>();
    top->name = "u";
    TestTree tree(ahead, 2, 3, 1);
    std::vector<std::string> order;
    tree.walk(*top, order);
    EXPECT_EQ(depth_first("u", 0, 2, 3), order);
  }
  // A read-ahead destroyed while its helpers have work to do stops them.
  auto next = std::make_shared<TestNode>();
  next->name = "v";
  {
    auto ahead = std::make_unique<ReadAhead>(fake, 3, 100000);
    TestTree unfinished(*ahead, 3, 20, 1);
    unfinished.abandoned = true;
    unfinished.slow = true;
    ahead->take(*next);
    ahead.reset();  // the helpers finish the listing they are in, and no other
    EXPECT_LT(unfinished.listings, 1u + 20 + 400 + 8000);
  }
  EXPECT_EQ(6, fake.threads_started);
}

// What a listing throws reaches the walker when it takes that node, whichever thread
// listed it; the nodes before it are taken as usual.
TEST(ReadAheadTest, AnExceptionInAListingIsThrownOnTheWalker) {
  for (unsigned helpers : {0u, 3u}) {
    SCOPED_TRACE(helpers);
    FakePlatform fake;
    ReadAhead ahead(fake, helpers, 1000);
    auto top = std::make_shared<TestNode>();
    top->name = "t";
    TestTree tree(ahead, 3, 3, 1);
    tree.throw_at = "t/1/2";
    std::vector<std::string> order;
    try {
      tree.walk(*top, order);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("cannot list t/1/2", e.what());
    }
    const auto all = depth_first("t", 0, 3, 3);
    const auto at = std::find(all.begin(), all.end(), "t/1/2");
    EXPECT_EQ(std::vector<std::string>(all.begin(), at), order);
  }
}

}  // namespace
}  // namespace zantor

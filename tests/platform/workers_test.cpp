#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

TEST(WorkersTest, ThreadsComeFromThePlatformAsLongAsItHasThem) {
  FakePlatform fake;
  fake.threads_left = 2;
  std::atomic<int> ran{0};
  Workers workers(fake);
  EXPECT_TRUE(workers.start([&ran] { ++ran; }));
  EXPECT_TRUE(workers.start([&ran] { ++ran; }));
  EXPECT_FALSE(workers.start([&ran] { ++ran; }));
  EXPECT_EQ(2u, workers.size());
  workers.join();
  EXPECT_EQ(0u, workers.size());
  EXPECT_EQ(2, ran.load());
  EXPECT_EQ(2, fake.threads_started);
}

TEST(WorkersTest, TheStopFlagEndsBodiesThatLookAtIt) {
  FakePlatform fake;
  Workers workers(fake);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(workers.start([&] {
      while (!workers.stop_requested()) std::this_thread::yield();
      ++ended;
    }));
  EXPECT_FALSE(workers.stop_requested());
  workers.stop();
  EXPECT_TRUE(workers.stop_requested());
  EXPECT_EQ(3, ended.load());
  workers.stop();  // again: nothing
  workers.request_stop();
  EXPECT_TRUE(workers.stop_requested());
}

// The first exception that escapes a body sets the stop flag (the others end) and is
// thrown by join(), once.
TEST(WorkersTest, AnExceptionEscapingABodyIsThrownByJoinOnce) {
  FakePlatform fake;
  Workers workers(fake);
  std::atomic<bool> stopped_seen{false};
  ASSERT_TRUE(workers.start([&] {
    while (!workers.stop_requested()) std::this_thread::yield();
    stopped_seen = true;
  }));
  ASSERT_TRUE(workers.start([] { throw std::runtime_error("lost"); }));
  try {
    workers.join();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("lost", e.what());
  }
  EXPECT_TRUE(stopped_seen.load());
  EXPECT_NO_THROW(workers.join());
}

// The destructor sets the stop flag and waits for every body; what one let escape and
// join() never threw goes with the workers, neither thrown nor kept.
TEST(WorkersTest, TheDestructorDropsAnExceptionNotThrownYet) {
  // An exception that counts its copies alive.
  struct Dropped {
    explicit Dropped(std::atomic<int>& alive) : count(alive) { ++count; }
    Dropped(const Dropped& other) : count(other.count) { ++count; }
    ~Dropped() { --count; }
    std::atomic<int>& count;
  };
  FakePlatform fake;
  std::atomic<bool> stop_seen{false};
  std::atomic<int> alive{0};
  {
    Workers workers(fake);
    ASSERT_TRUE(workers.start([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!workers.stop_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      stop_seen = workers.stop_requested();
      throw Dropped(alive);
    }));
  }
  EXPECT_TRUE(stop_seen.load());
  EXPECT_EQ(0, alive.load());
}

}  // namespace
}  // namespace zantor

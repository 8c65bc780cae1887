// The follower's logic against the fake: which changes the walk's rules keep, moves with
// one end outside the trees, repeats within the window, the exact events, one full check
// for the changes lost, and failures.
#include "follow/follower.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake/fake_platform.h"
#include "text/patmat.h"

namespace zantor {
namespace {

using testing::FakePlatform;

RunSettings settings_of(std::string pattern, bool walk_all = false) {
  RunSettings s;
  s.includeList.push_back({"/t/", std::move(pattern)});
  s.excludeList = {upper_ascii("*.tmp"), upper_ascii("*/cache/*")};
  s.walkAll = walk_all;
  return s;
}

TEST(FollowKeeps, TheWalksRules) {
  struct Case {
    std::string pattern;
    bool walk_all;
    std::string path;
    bool directory;
    bool kept;
  } cases[] = {
      {"*.*", false, "/t/a.txt", false, true},
      {"*.txt", false, "/t/A.TXT", false, true},  // the SCAN pattern's letters in either case
      {"*.txt", false, "/t/a.log", false, false},
      {"*.txt", false, "/t/sub/deep/a.txt", false, true},
      {"*.txt", false, "/t/d", true, true},  // a directory the walk enters, whatever its name
      {"*.*", false, "/t/.hid/a.txt", false, false},
      {"*.*", true, "/t/.hid/a.txt", false, true},
      {"*.*", false, "/t/.hid", true, false},
      {"*.*", true, "/t/.hid", true, true},
      {"*.*", false, "/t/.a.txt", false, true},  // a dot-file is the walk's
      {"*.*", false, "/t/x.tmp", false, false},   // EXCLUDE
      {"*.*", false, "/t/cache", true, false},    // EXCLUDE, a directory's with its separator
      {"*.*", false, "/t/cache/f", false, false},
      {"*.*", false, "/other/a.txt", false, false},
      {"*.*", false, "/t/", true, false},
      {"*.*", false, "/t//a.txt", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.kept, follow_keeps(settings_of(c.pattern, c.walk_all), c.path, c.directory))
        << c.pattern << " " << c.walk_all << " " << c.path;
}

TEST(KeepChange, AMoveWithOneEndOutsideIsACreationOrADeletion) {
  const RunSettings s = settings_of("*.*");
  Change in{ChangeKind::kMoved, false, "/t/a.txt", "/elsewhere/a.txt", {}};
  ASSERT_TRUE(keep_change(s, in));
  EXPECT_EQ(ChangeKind::kCreated, in.kind);
  EXPECT_EQ("/t/a.txt", in.path);
  EXPECT_EQ("", in.from);
  Change out{ChangeKind::kMoved, false, "/t/.hid/a.txt", "/t/a.txt", {}};
  ASSERT_TRUE(keep_change(s, out));
  EXPECT_EQ(ChangeKind::kDeleted, out.kind);
  EXPECT_EQ("/t/a.txt", out.path);
  Change both{ChangeKind::kMoved, false, "/t/b.txt", "/t/a.txt", {}};
  ASSERT_TRUE(keep_change(s, both));
  EXPECT_EQ(ChangeKind::kMoved, both.kind);
  Change neither{ChangeKind::kMoved, false, "/x/b", "/t/a.tmp", {}};
  EXPECT_FALSE(keep_change(s, neither));
}

TEST(Coalescer, RepeatsWithinTheWindowAreOneAndItsMemoryIsBounded) {
  Coalescer c(200, 3);
  EXPECT_FALSE(c.repeat(ChangeKind::kModified, "/t/a", 1000));
  EXPECT_TRUE(c.repeat(ChangeKind::kModified, "/t/a", 1199));
  EXPECT_FALSE(c.repeat(ChangeKind::kAttributes, "/t/a", 1199));  // another kind
  EXPECT_FALSE(c.repeat(ChangeKind::kModified, "/t/a", 1200));    // the window has passed
  EXPECT_TRUE(c.repeat(ChangeKind::kModified, "/t/a", 1300));     // from the new first
  EXPECT_FALSE(c.repeat(ChangeKind::kModified, "/t/b", 1300));
  // Full of recent paths: all forgotten rather than grown.
  EXPECT_FALSE(c.repeat(ChangeKind::kModified, "/t/c", 1300));
  EXPECT_LE(c.size(), 3u);
  EXPECT_FALSE(c.repeat(ChangeKind::kModified, "/t/d", 1300));
  EXPECT_LE(c.size(), 3u);
}

// Takes every event as it is delivered; refuses the `fail_at`-th (from 1) with EIO.
class Capture final : public EventDestination {
 public:
  Capture(std::vector<std::string>& lines, size_t fail_at) : lines_(lines), fail_at_(fail_at) {}
  Status deliver(std::string_view event, EventKind) override {
    if (lines_.size() + 1 == fail_at_) return error(EIO, "on event log writing x");
    lines_.emplace_back(event);
    return Status::ok();
  }

 private:
  std::vector<std::string>& lines_;
  size_t fail_at_;
};

struct Followed {
  Status status;
  std::vector<std::string> lines;
  int checks = 0;
};

Followed follow_with(FakePlatform& fake, const RunSettings& settings, size_t fail_at = 0) {
  Followed f;
  FollowWorld world{fake, fake, fake, fake,
                    [&] {
                      std::vector<std::unique_ptr<EventDestination>> d;
                      d.push_back(std::make_unique<Capture>(f.lines, fail_at));
                      return d;
                    },
                    [&] {
                      ++f.checks;
                      fake.out("(the full check)\n");
                      return 3;
                    }};
  RunPaths paths;
  paths.imagePath = "/var/lib/zantor/zantor.idx";
  f.status = follow(world, settings, paths, false);
  return f;
}

const std::string kHead =
    "\"run\":\"0123456789abcdef0123456789abcdef\",\"host\":\"testhost\",\"event_time\":"
    "\"2024-12-02T13:30:16Z\",\"image\":\"/var/lib/zantor/zantor.idx\"";

TEST(Follow, EventsOfTheKeptChangesRepeatsOnceAndOneFullCheckForLostChanges) {
  FakePlatform fake;
  const RunSettings settings = settings_of("*.*");
  ChangeProcess writer{ChangeProcess::Known::kRunning, 77, 1000, "ann", "/usr/bin/vi", "vi"};
  ChangeProcess gone{ChangeProcess::Known::kExited, 78, -1, {}, {}, {}};
  fake.followed = {{"/t/", FollowWay::kDirectoryWatches, "its file system takes no mark", 5, 2}};
  fake.change_batches = {
      {{ChangeKind::kModified, false, "/t/a.txt", {}, writer},
       {ChangeKind::kModified, false, "/t/a.txt", {}, writer},  // a repeat
       {ChangeKind::kCreated, false, "/t/x.tmp", {}, writer},   // excluded
       {ChangeKind::kMoved, true, "/t/n", "/t/o", gone}},
      {{ChangeKind::kOverflow, false, {}, {}, {}},
       {ChangeKind::kLost, true, "/t/", {}, {}},  // one check for both
       {ChangeKind::kDeleted, false, "/t/a.txt", {}, {}}},
  };
  const Followed f = follow_with(fake, settings);
  ASSERT_FALSE(f.status.failed()) << f.status.text();
  EXPECT_EQ(1, f.checks);
  const std::vector<std::string> expected = {
      "{\"event\":\"follow\"," + kHead +
          ",\"tree\":\"/t/\",\"way\":\"directories\",\"reason\":\"its file system takes no "
          "mark\",\"watched\":5,\"unwatched\":2}",
      "{\"event\":\"modified\"," + kHead +
          ",\"path\":\"/t/a.txt\",\"directory\":false,\"pid\":77,\"uid\":1000,\"user\":\"ann\","
          "\"exe\":\"/usr/bin/vi\",\"comm\":\"vi\"}",
      "{\"event\":\"moved\"," + kHead +
          ",\"path\":\"/t/n\",\"from\":\"/t/o\",\"directory\":true,\"pid\":78,\"exited\":true}",
      "{\"event\":\"overflow\"," + kHead +
          ",\"tree\":null,\"reason\":\"the queue of changes overflowed\"}",
      "{\"event\":\"deleted\"," + kHead + ",\"path\":\"/t/a.txt\",\"directory\":false}",
  };
  EXPECT_EQ(expected, f.lines);
  EXPECT_EQ(
      "Following /t/ by 5 directory watches: its file system takes no mark; no process is "
      "named. 2 directories are not watched: the limit of watches is reached.\n"
      "Changes were lost (the queue of changes overflowed); a full check run follows.\n"
      "(the full check)\n"
      "\nThe full check run ended with status 3.\n"
      "Following ended.\n",
      fake.output);
}

TEST(Follow, AnEventNotDeliveredOrAStreamNotStartedEndsIt) {
  FakePlatform fake;
  fake.change_batches = {{{ChangeKind::kCreated, false, "/t/a.txt", {}, {}}}};
  const Followed refused = follow_with(fake, settings_of("*.*"), 2);
  EXPECT_EQ("\nError #5 (Input/output error) on event log writing x", refused.status.text());
  EXPECT_EQ(0, refused.checks);

  FakePlatform none;
  none.follow_error = EACCES;
  const Followed f = follow_with(none, settings_of("*.*"));
  EXPECT_EQ("\nError #13 (Permission denied) on following /t/", f.status.text());
}

}  // namespace
}  // namespace zantor

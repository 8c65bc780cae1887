// The atomic file: a temporary file renamed onto its target only by commit(), removed
// otherwise, whichever way the owner goes.
#include "image/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

const std::string kDir = "/var/z/";
const std::string kTarget = "/var/z/out.dat";
const std::string kTemp = "/var/z/.out.dat.zantor-tmp-000001";

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.add_dir("/var/z"); }
  // Makes the temporary file and writes `bytes` into it.
  void make(AtomicFile& file, const std::string& bytes = "new",
            NewFilePermissions permissions = kOwnerOnly) {
    ASSERT_EQ(0, file.create(permissions));
    ASSERT_EQ(0, file.writer().write(bytes));
  }
  std::vector<std::string> renamed_to_target() const { return {kTemp + " -> " + kTarget}; }

  FakePlatform fake;
};

TEST_F(AtomicFileTest, CommitRenamesTheFinishedFileOntoItsTarget) {
  fake.add_file(kTarget, "old");
  {
    AtomicFile file(fake, kDir, "out.dat");
    EXPECT_EQ("", file.temp_path());
    make(file, "new", 0640u);
    EXPECT_EQ(kTemp, file.temp_path());
    EXPECT_EQ(0640u, fake.nodes.at(kTemp).mode);
    EXPECT_EQ("old", fake.bytes_of(kTarget));  // nothing in place before the commit
    ASSERT_EQ(0, file.finish());
    int err = -1;
    EXPECT_EQ(CommitOutcome::kDone, file.commit(CommitKind::kReplace, err));
    EXPECT_EQ(0, err);
    EXPECT_EQ("", file.temp_path());
  }
  EXPECT_EQ("new", fake.bytes_of(kTarget));
  EXPECT_EQ(renamed_to_target(), fake.renames);
  EXPECT_TRUE(fake.removed.empty());  // the destructor leaves a committed file alone
}

TEST_F(AtomicFileTest, TheDirectoryIsFlushedBeforeAndAfterTheRename) {
  // Before: a directory that cannot be flushed fails the commit while the target is still
  // the old file. After: the rename lasts once the directory is on the disk.
  fake.add_file(kTarget, "old");
  AtomicFile file(fake, kDir, "out.dat");
  make(file);
  int err = -1;
  const size_t from = fake.operations.size();
  EXPECT_EQ(CommitOutcome::kDone, file.commit(CommitKind::kReplace, err));
  const std::vector<std::string> ops(fake.operations.begin() + static_cast<ptrdiff_t>(from),
                                     fake.operations.end());
  EXPECT_EQ((std::vector<std::string>{"sync " + kTemp, "close " + kTemp, "sync_directory " + kDir,
                                      "rename_file " + kTarget, "sync_directory " + kDir}),
            ops);
}

TEST_F(AtomicFileTest, DestroyingAnUncommittedFileRemovesIt) {
  fake.add_file(kTarget, "old");
  {
    AtomicFile file(fake, kDir, "out.dat");
    make(file);
    ASSERT_EQ(0, file.finish());
  }
  EXPECT_FALSE(fake.has(kTemp));
  EXPECT_EQ(std::vector<std::string>{kTemp}, fake.removed);
  EXPECT_TRUE(fake.renames.empty());
  EXPECT_EQ("old", fake.bytes_of(kTarget));
}

TEST_F(AtomicFileTest, RollbackIsIdempotentAndLeavesNothingToCommit) {
  AtomicFile file(fake, kDir, "out.dat");
  file.rollback();  // never made: nothing to do
  EXPECT_TRUE(fake.removed.empty());
  make(file);  // not finished: rolled back open
  file.rollback();
  file.rollback();
  EXPECT_EQ(std::vector<std::string>{kTemp}, fake.removed);
  EXPECT_EQ("", file.temp_path());
  int err = 0;
  EXPECT_EQ(CommitOutcome::kFailed, file.commit(CommitKind::kReplace, err));
  EXPECT_EQ(ENOENT, err);
  EXPECT_TRUE(fake.renames.empty());
  EXPECT_FALSE(fake.has(kTarget));
}

TEST_F(AtomicFileTest, EachCommitKindRenamesOnlyWhatItMay) {
  const FileId other{7, 7};
  struct Case {
    const char* what;
    CommitKind kind;
    std::function<void(FakePlatform&)> arrange;
    bool same_file;  // expect the target's own identity (else `other`)
    CommitOutcome outcome;
    int err;
    AtomicStep step;  // when it failed
  } cases[] = {
      {"replace, nothing there", CommitKind::kReplace, [](FakePlatform&) {}, false,
       CommitOutcome::kDone, 0, AtomicStep::kCreate},
      {"replace over a file", CommitKind::kReplace,
       [](FakePlatform& f) { f.add_file(kTarget, "old"); }, false, CommitOutcome::kDone, 0,
       AtomicStep::kCreate},
      {"replace, rename refused", CommitKind::kReplace,
       [](FakePlatform& f) { f.fail_rename[kTarget] = EXDEV; }, false, CommitOutcome::kFailed,
       EXDEV, AtomicStep::kRename},
      {"same file, still it", CommitKind::kReplaceSameFile,
       [](FakePlatform& f) { f.add_file(kTarget, "old"); }, true, CommitOutcome::kDone, 0,
       AtomicStep::kCreate},
      {"same file, another one there", CommitKind::kReplaceSameFile,
       [](FakePlatform& f) { f.add_file(kTarget, "old"); }, false, CommitOutcome::kTargetChanged, 0,
       AtomicStep::kCreate},
      {"same file, gone", CommitKind::kReplaceSameFile, [](FakePlatform&) {}, false,
       CommitOutcome::kTargetChanged, 0, AtomicStep::kCreate},
      {"same file, cannot look", CommitKind::kReplaceSameFile,
       [](FakePlatform& f) {
         f.add_file(kTarget, "old");
         f.fail_lstat[kTarget] = EACCES;
       },
       true, CommitOutcome::kFailed, EACCES, AtomicStep::kLook},
      {"same file, rename refused", CommitKind::kReplaceSameFile,
       [](FakePlatform& f) {
         f.add_file(kTarget, "old");
         f.fail_rename[kTarget] = EROFS;
       },
       true, CommitOutcome::kFailed, EROFS, AtomicStep::kRename},
      {"no replace, nothing there", CommitKind::kNoReplace, [](FakePlatform&) {}, false,
       CommitOutcome::kDone, 0, AtomicStep::kCreate},
      {"no replace, something there", CommitKind::kNoReplace,
       [](FakePlatform& f) { f.add_file(kTarget, "old"); }, false, CommitOutcome::kTargetChanged, 0,
       AtomicStep::kCreate},
      {"the directory cannot be flushed", CommitKind::kReplace,
       [](FakePlatform& f) {
         f.add_file(kTarget, "old");
         f.fail_dir_sync[kDir] = EIO;
       },
       false, CommitOutcome::kFailed, EIO, AtomicStep::kDirectorySync},
      {"the directory cannot be flushed after the rename", CommitKind::kReplaceSameFile,
       [](FakePlatform& f) {
         f.add_file(kTarget, "old");
         f.on_file_op = [&f](const std::string& op, const std::string&) {
           if (op == "rename_file") f.fail_dir_sync[kDir] = ENOSPC;
         };
       },
       true, CommitOutcome::kNotDurable, ENOSPC, AtomicStep::kDirectorySync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform f;
    f.add_dir("/var/z");
    c.arrange(f);
    const bool had_target = f.has(kTarget);
    const FileId expected = c.same_file ? FileId{1, f.nodes.at(kTarget).inode} : other;
    const bool renamed =
        c.outcome == CommitOutcome::kDone || c.outcome == CommitOutcome::kNotDurable;
    {
      AtomicFile file(f, kDir, "out.dat");
      ASSERT_EQ(0, file.create(kOwnerOnly));
      ASSERT_EQ(0, file.writer().write("new"));
      // Not finished by hand: the commit finishes it first.
      int err = -1;
      EXPECT_EQ(c.outcome, file.commit(c.kind, err, expected));
      EXPECT_EQ(c.err, err);
      if (c.outcome == CommitOutcome::kFailed || c.outcome == CommitOutcome::kNotDurable) {
        EXPECT_EQ(c.step, file.failed_step());
      }
      // A commit that did not happen leaves the file for the rollback.
      EXPECT_EQ(renamed ? "" : kTemp, file.temp_path());
    }
    if (renamed) {
      EXPECT_EQ("new", f.bytes_of(kTarget));
      EXPECT_TRUE(f.removed.empty());
    } else {
      EXPECT_EQ(had_target, f.has(kTarget));
      if (had_target) {
        EXPECT_EQ("old", f.bytes_of(kTarget));
      }
      EXPECT_EQ(std::vector<std::string>{kTemp}, f.removed);
    }
    EXPECT_FALSE(f.has(kTemp));
  }
}

TEST_F(AtomicFileTest, AFailedStepRemovesTheFileAndSaysWhichItWas) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    int create_err, write_err, finish_err;
    AtomicStep step;
  } cases[] = {
      {"create", [](FakePlatform& f) { f.fail_open[kDir] = EACCES; }, EACCES, 0, 0,
       AtomicStep::kCreate},
      {"write", [](FakePlatform& f) { f.fail_write_after = 1; }, 0, ENOSPC, 0, AtomicStep::kCreate},
      {"sync", [](FakePlatform& f) { f.fail_sync = EIO; }, 0, 0, EIO, AtomicStep::kSync},
      {"close", [](FakePlatform& f) { f.fail_close = EDQUOT; }, 0, 0, EDQUOT, AtomicStep::kClose},
      {"sync and close: the sync's error",
       [](FakePlatform& f) {
         f.fail_sync = EIO;
         f.fail_close = EDQUOT;
       },
       0, 0, EIO, AtomicStep::kSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform f;
    f.add_file(kTarget, "old");
    c.arrange(f);
    AtomicFile file(f, kDir, "out.dat");
    ASSERT_EQ(c.create_err, file.create(kOwnerOnly));
    if (c.create_err == 0) {
      ASSERT_EQ(c.write_err, file.writer().write("new"));
      if (c.write_err != 0) {
        file.rollback();  // the writer's error is the caller's; so is the rollback
      } else {
        ASSERT_EQ(c.finish_err, file.finish());
        // Removed at once, not when the object goes.
        EXPECT_EQ(std::vector<std::string>{kTemp}, f.removed);
      }
    }
    EXPECT_EQ(c.step, file.failed_step());
    EXPECT_EQ("", file.temp_path());
    EXPECT_FALSE(f.has(kTemp));
    EXPECT_EQ(c.create_err == 0 ? std::vector<std::string>{kTemp} : std::vector<std::string>{},
              f.removed);
    EXPECT_TRUE(f.renames.empty());
    EXPECT_EQ("old", f.bytes_of(kTarget));
  }
}

}  // namespace
}  // namespace zantor

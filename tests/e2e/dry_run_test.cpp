// zantor --dry-run on real trees: the whole sandbox (the trees, the image, its lock, every
// output, the seal's state file, the temporary files a killed run left, the directories
// themselves) is byte for byte and time for time as it was, and the run says what the run
// after it says, with the same exit status.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

// Everything of each name below `root` (and of `root` itself) that a run could change:
// the kind, the mode, the owner, the size, the modification time to the nanosecond, the
// bytes of a file and the target of a link.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> seen;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      seen[at] = "gone";
      continue;
    }
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                       "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) what += " " + read_bytes(at);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
      what += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISDIR(st.st_mode))
      for (const std::string& name : list_dir(at)) pending.push_back(at + "/" + name);
    seen[at] = what;
  }
  return seen;
}

// The output of a run as a dry run of it says it.
std::string as_dry_run(std::string out) {
  const std::string old = " from wrong version -- deleted.\n";
  if (size_t at = out.find(old); at != std::string::npos)
    out.replace(at, old.size(), " from wrong version -- a run deletes it (dry run).\n");
  const std::string created = "New image created.\n";
  if (size_t at = out.find(created); at != std::string::npos)
    out.replace(at, created.size(), "New image not created (dry run).\n");
  const size_t exit = out.rfind("Exit OK - Errorlevel ");
  if (exit != std::string::npos) out.insert(exit, "Dry run: no file was written.\n");
  return out;
}

class DryRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("t/sub"));
    make_dirs(path("db"));
    make_dirs(path("out"));
    write_bytes(path("t/a.txt"), "alpha");
    write_bytes(path("t/sub/b.txt"), "beta");
    write_bytes(path("t/sub/dup.txt"), "same");
    write_bytes(path("t/dup.txt"), "same");
  }

  // A dry run that must leave the sandbox as it is, then the run it stands for: the same
  // listing and exit status.
  void dry_run_then_run(const std::string& at_config) {
    const auto before = snapshot(dir_);
    const RunResult dry = run_zantor({"--dry-run", at_config}, dir_);
    const auto after = snapshot(dir_);
    for (const auto& [name, what] : before) {
      const auto it = after.find(name);
      EXPECT_TRUE(it != after.end() && it->second == what) << name << " changed";
    }
    for (const auto& [name, what] : after)
      EXPECT_TRUE(before.count(name) == 1) << name << " made";
    EXPECT_EQ("", dry.err);
    const RunResult real = run_zantor({at_config}, dir_);
    EXPECT_EQ(real.status, dry.status);
    EXPECT_EQ(as_dry_run(real.out), dry.out);
    EXPECT_NE(before, snapshot(dir_)) << "the real run changed nothing";
  }
};

TEST_F(DryRunTest, AFirstRunAndARunWithChangesWriteNothingAndSayWhatTheRunSays) {
  const std::string cfg =
      config("SCAN " + path("t") + "/*\nDBNAME " + path("db/z.idx") + "\nCHANGESTATUS 3\n");
  {
    SCOPED_TRACE("first run: no image, no lock file");
    dry_run_then_run(cfg);
  }
  ASSERT_TRUE(file_exists(path("db/z.idx.lock")));
  write_bytes(path("t/new.txt"), "new");
  write_bytes(path("t/a.txt"), "alpha, longer");
  ASSERT_EQ(0, ::unlink(path("t/sub/b.txt").c_str()));
  {
    SCOPED_TRACE("a run that lists changes: CHANGESTATUS's status");
    dry_run_then_run(cfg);
  }
}

TEST_F(DryRunTest, AnImageOfAnotherVersionStaysWhereTheRunWouldReplaceIt) {
  std::string old = testing::image_header(-1);
  old[11] = '8';  // "0.9.8"
  write_bytes(path("db/z.idx"), old);
  dry_run_then_run(config("SCAN " + path("t") + "/*\nDBNAME " + path("db/z.idx") + "\n"));
}

TEST_F(DryRunTest, EveryOutputConfiguredAndWhatKilledRunsLeftStayAsTheyAre) {
  // A sealed image first, so that the seal's state file is there too.
  const std::string key = path("k/key");
  make_dirs(path("k"));
  write_bytes(key, "the administrator's secret key\n");
  ASSERT_EQ(0, ::chmod(key.c_str(), 0600));
  const std::string text =
      "SCAN " + path("t") + "/*\nDBNAME " + path("db/z.idx") + "\nCRCSCAN *.*\nDUPESCAN\n" +
      "WATCH owner mode size mtime\nHASH sha256\nSEAL " + key + "\nCHANGESTATUS 4\nREPORT " +
      path("out/report.txt") + "\nJSONREPORT " + path("out/report.json") + "\nEVENTLOG " +
      path("out/events.jsonl") + "\nMETRICS " + path("out/zantor.prom") + "\n";
  const std::string cfg = config(text);
  ASSERT_EQ(0, run_zantor({"--reseal", cfg}, dir_).status);
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  for (const char* output :
       {"out/report.txt", "out/report.json", "out/events.jsonl", "out/zantor.prom",
        "diffdata.znt"})
    ASSERT_TRUE(file_exists(path(output))) << output;
  // What runs killed before their end leave: a temporary file of the image, of the change
  // data file, of the JSON report and of the metrics file, which a run sweeps.
  for (const char* left : {"db/.z.idx.zantor-tmp-Ab12Cd", ".diffdata.znt.zantor-tmp-Ef34Gh",
                           "out/.report.json.zantor-tmp-Ij56Kl",
                           "out/.zantor.prom.zantor-tmp-Mn78Op"})
    write_bytes(path(left), "left by a killed run");
  write_bytes(path("t/a.txt"), "alpha changed");
  write_bytes(path("t/c.txt"), "gamma");
  dry_run_then_run(cfg);
  EXPECT_FALSE(file_exists(path("db/.z.idx.zantor-tmp-Ab12Cd")));  // the real run swept it
}

TEST_F(DryRunTest, AFailingRunFailsAsDryRunWithTheSameMessageAndNothingWritten) {
  // A SCAN directory that is not there ends a run after its walk, with status 1.
  const std::string cfg = config("SCAN " + path("t") + "/*\nSCAN " + path("none") +
                                 "/*\nDBNAME " + path("db/z.idx") + "\nMETRICS " +
                                 path("out/zantor.prom") + "\n");
  const auto before = snapshot(dir_);
  const RunResult dry = run_zantor({"--dry-run", cfg}, dir_);
  EXPECT_EQ(before, snapshot(dir_));
  const RunResult real = run_zantor({cfg}, dir_);
  EXPECT_EQ(1, real.status);
  EXPECT_EQ(real.status, dry.status);
  EXPECT_EQ(real.out, dry.out);
  EXPECT_TRUE(file_exists(path("out/zantor.prom")));  // the real run's metrics
}

}  // namespace
}  // namespace zantor::e2e

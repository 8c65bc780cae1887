// A run as one transaction over its image: one run at a time per image, the new image
// put in place only when everything else succeeded, standard output checked, and none
// of the program's own files reachable through a name someone else can swap.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "e2e_util.h"
#include "image/store.h"

namespace zantor::e2e {
namespace {

class TransactionTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("db"));
    make_dirs(path("t"));
    image = path("db/zantor.idx");
    write_bytes(path("t/first"), "1");
  }
  std::string cfg(const std::string& extra = "") {
    return config("DBNAME " + image + "\nSCAN " + path("t") + "/*\n" + extra);
  }
  // Temporary files of the image's, waiting for their run's commit or left by a run that
  // died.
  std::vector<std::string> temporaries() {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(path("db")))
      if (name != "zantor.idx" && name != "zantor.idx.lock") found.push_back(name);
    return found;
  }

  // Starts a run that takes the lock and then stops in the middle of its listing: it
  // lists more added files than a pipe holds, and nobody reads the pipe yet. Returns
  // once its new image is written (so the lock is held); `pipe_read` is the pipe's end.
  pid_t start_stalled_run(int& pipe_read) {
    for (int i = 0; i < 3000; ++i)
      write_bytes(path("t/added-file-number-" + std::to_string(i)), "");
    int fds[2];
    EXPECT_EQ(0, ::pipe(fds));
    int null_fd = ::open("/dev/null", O_WRONLY);
    pid_t pid = spawn_program(ZANTOR_BINARY, {cfg()}, dir_, fds[1], null_fd);
    ::close(null_fd);
    ::close(fds[1]);
    pipe_read = fds[0];
    for (int i = 0; i < 3000 && temporaries().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1u, temporaries().size());
    return pid;
  }

  // Reads the pipe to its end and waits for the run; its exit status.
  static int finish(pid_t pid, int pipe_read, std::string& out) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipe_read, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    ::close(pipe_read);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  std::string image;
};

TEST_F(TransactionTest, OfTwoRunsAtOnceOneProceedsAndTheOtherChangesNothing) {
  ASSERT_EQ(0, run_zantor({cfg()}, dir_).status);
  int pipe_read = -1;
  pid_t first = start_stalled_run(pipe_read);

  const std::string image_before = read_bytes(image);
  const std::string diffdata_before = read_bytes(path("diffdata.znt"));
  const std::vector<std::string> db_before = list_dir(path("db"));
  RunResult second = run_zantor({cfg()}, dir_);
  EXPECT_EQ(1, second.status);
  EXPECT_TRUE(
      second.out.ends_with("zantor.cfg...\n" + image + " is in use by another zantor run.\n"))
      << second.out;
  EXPECT_EQ("", second.err);
  // Not even the first run's temporary file was touched.
  EXPECT_EQ(image_before, read_bytes(image));
  EXPECT_EQ(diffdata_before, read_bytes(path("diffdata.znt")));
  EXPECT_EQ(db_before, list_dir(path("db")));

  std::string out;
  EXPECT_EQ(0, finish(first, pipe_read, out));
  EXPECT_EQ(3000u, count_of(out, "  Added: "));
  EXPECT_TRUE(out.ends_with("Exit OK - Errorlevel 0"));
  EXPECT_TRUE(temporaries().empty());

  RunResult third = run_zantor({cfg()}, dir_);
  EXPECT_EQ(0, third.status);
  EXPECT_EQ(0u, count_of(third.out, "  Added: ")) << third.out;
}

TEST_F(TransactionTest, ARunKilledWhileHoldingTheLockDoesNotBlockTheNext) {
  ASSERT_EQ(0, run_zantor({cfg()}, dir_).status);
  const std::string image_before = read_bytes(image);
  int pipe_read = -1;
  pid_t first = start_stalled_run(pipe_read);
  ::kill(first, SIGKILL);
  std::string out;
  finish(first, pipe_read, out);
  EXPECT_EQ(image_before, read_bytes(image));

  // The next run finds the lock free, removes what the killed run left, and lists the
  // changes the killed run had found.
  RunResult next = run_zantor({cfg()}, dir_);
  EXPECT_EQ(0, next.status) << next.out;
  EXPECT_EQ(3000u, count_of(next.out, "  Added: "));
  EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
}

TEST_F(TransactionTest, LockHeldByAnyProcessRefusesTheRun) {
  int fd = ::open((image + ".lock").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  RunResult r = run_zantor({cfg()}, dir_);
  ::close(fd);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with(image + " is in use by another zantor run.\n")) << r.out;
  EXPECT_FALSE(file_exists(image));
  EXPECT_FALSE(file_exists(path("diffdata.znt")));

  // Made by the program when absent, private.
  ::unlink((image + ".lock").c_str());
  ASSERT_EQ(0, run_zantor({cfg()}, dir_).status);
  struct stat st;
  ASSERT_EQ(0, ::stat((image + ".lock").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0077);
  EXPECT_EQ(0, st.st_size);
}

TEST_F(TransactionTest, AFailedRunNeverReplacesTheImageAndTheNextListsTheSameChanges) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* what;
    std::string extra_config;
    std::function<void()> arrange, tidy;
    bool stdout_full;
    std::string tail;
  } cases[] = {
      {"change data file cannot be replaced", "",
       [this] {
         ::unlink(path("diffdata.znt").c_str());
         make_dirs(path("diffdata.znt"));
       },
       [this] { ::rmdir(path("diffdata.znt").c_str()); }, false,
       "\nError #21 (Is a directory) on change data file renaming"},
      {"report file on a full disk", "REPORT /dev/full\n", [] {}, [] {}, false,
       "\nError #28 (No space left on device) on report file writing"},
      {"JSON report on a full disk", "JSONREPORT /dev/full\n", [] {}, [] {}, false,
       "\nError #28 (No space left on device) on JSON report writing /dev/full"},
      {"JSON report in a directory that is not there", "JSONREPORT " + path("none/r.json") + "\n",
       [] {}, [] {}, false,
       "\nError #2 (No such file or directory) on JSON report writing " + path("none/r.json")},
      {"standard output on a full disk", "", [] {}, [] {}, true, ""},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, run_zantor({cfg()}, dir_).status);
    const std::string at = cfg(c.extra_config);
    const std::string added = path("t/new" + std::to_string(k++));
    write_bytes(added, "new");
    const std::string image_before = read_bytes(image);

    c.arrange();
    RunResult failed;
    if (c.stdout_full) {
      int full = ::open("/dev/full", O_WRONLY);
      failed = run_zantor({at}, dir_, full);
      ::close(full);
      EXPECT_EQ("zantor: standard output: No space left on device\n", failed.err);
    } else {
      failed = run_zantor({at}, dir_);
      EXPECT_NE(std::string::npos, failed.out.find("  Added: " + added)) << failed.out;
      // The changes were listed, but the image stays: the run says so last.
      EXPECT_TRUE(failed.out.ends_with(
          c.tail + "\nThe image was not replaced; the next run lists these changes again."))
          << failed.out;
      EXPECT_EQ("", failed.err);
    }
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ(image_before, read_bytes(image));
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
    c.tidy();

    RunResult next = run_zantor({cfg()}, dir_);
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_NE(std::string::npos, next.out.find("  Added: " + added)) << next.out;
  }
}

TEST_F(TransactionTest, ClosedStandardDescriptorsNeverBecomeTheProgramsFiles) {
  // Started with descriptors 0, 1 and 2 closed, the first files the program opens would
  // get them, and its output would land in its own files.
  const std::string at = cfg();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::close(0);
    ::close(1);
    ::close(2);
    ::execl(ZANTOR_BINARY, ZANTOR_BINARY, at.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int wstatus = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(0, WEXITSTATUS(wstatus));
  EXPECT_EQ("", read_bytes(image + ".lock"));
  Image stored;
  const std::string bytes = read_bytes(image);
  EXPECT_EQ(DecodeResult::kOk, decode_image(bytes, stored));
  EXPECT_EQ(encode_image(stored.entries), bytes);
  EXPECT_EQ(94u, read_bytes(path("diffdata.znt")).size());
}

TEST_F(TransactionTest, ChangeDataFileTemporaryNameSwappedForALinkChangesNoOtherFile) {
  // Someone who may write the current directory watches for the change data file's
  // temporary name and replaces it by a link to a private file, as fast as they can.
  write_bytes(path("victim"), "private");
  ASSERT_EQ(0, ::chmod(path("victim").c_str(), 0600));
  const std::string at = cfg();
  std::atomic<bool> stop{false};
  int swaps = 0;
  std::thread racer([&] {
    std::set<std::string> swapped;
    while (!stop) {
      DIR* d = ::opendir(dir_.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!name.starts_with(".diffdata.znt.") || swapped.count(name) != 0) continue;
        const std::string full = path(name);
        if (::unlink(full.c_str()) == 0 && ::symlink(path("victim").c_str(), full.c_str()) == 0)
          swapped.insert(name);
      }
      ::closedir(d);
    }
    swaps = static_cast<int>(swapped.size());
  });
  for (int i = 0; i < 40; ++i) run_zantor({at}, dir_);
  stop = true;
  racer.join();
  struct stat st;
  ASSERT_EQ(0, ::stat(path("victim").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("private", read_bytes(path("victim")));
  std::printf("40 runs, the temporary name swapped for a link in %d\n", swaps);
}

}  // namespace
}  // namespace zantor::e2e

// A run killed at any moment leaves a complete image at the image path, the old one or
// the new one, and the next run goes on from it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "image/store.h"

namespace zantor::e2e {
namespace {

// True when `bytes` are an image file exactly as the program writes one: it decodes,
// and encoding what it holds gives every byte back (nothing missing, nothing extra).
bool complete_image(const std::string& bytes) {
  Image image;
  return decode_image(bytes, image) == DecodeResult::kOk && encode_image(image.entries) == bytes;
}

bool holds(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The names in `dir` that are temporary files of a run.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> names = list_dir(dir);
  std::erase_if(names, [](const std::string& n) { return !holds(n, ".zantor-tmp-"); });
  return names;
}

class KillTest : public TempDirTest {};

TEST_F(KillTest, ImageIsAlwaysWholeWhateverMomentTheRunIsKilled) {
  // Kills spread over the whole run, then kills around the moment the image is replaced.
  constexpr int kDirs = 30, kFilesPerDir = 100, kSpread = 24, kKills = 40;
  for (int d = 0; d < kDirs; ++d) {
    make_dirs(path("t/d" + std::to_string(d)));
    for (int f = 0; f < kFilesPerDir; ++f)
      write_bytes(path("t/d" + std::to_string(d) + "/f" + std::to_string(f)),
                  std::string(2000 + 37 * f, static_cast<char>('a' + d % 26)));
  }
  make_dirs(path("db"));
  const std::string image = path("db/zantor.idx");
  const std::string cfg =
      config("DBNAME " + image + "\nSCAN " + path("t") + "/*\nCRCSCAN *\n");
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  const std::vector<std::string> top = list_dir(dir_);  // the tree, db, diffdata.znt, zantor.cfg

  // How long a whole run takes, so that the kills can be spread over all of it.
  std::vector<double> seconds;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double run_time = seconds[1];

  int kills = 0, kept_old = 0, got_new = 0, between = 0;
  // Starts a run, kills it `delay` seconds later (unless it has ended by then), checks
  // what it left and runs the program again. True when the kill found the new image.
  auto kill_after = [&](double delay) {
    const int k = kills++;
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " s");
    // Each run has a file of its own, so its image differs from the one before.
    const std::string marker = path("t/marker" + std::to_string(k));
    write_bytes(marker, "new");
    const std::string old = read_bytes(image);

    char out_name[] = "/tmp/zantor-e2e-out-XXXXXX";
    const int out_fd = ::mkstemp(out_name);
    ::unlink(out_name);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn_program(ZANTOR_BINARY, {cfg}, dir_, out_fd, null_fd);
    ::close(null_fd);
    if (pid <= 0) {
      ADD_FAILURE() << "no process started";
      ::close(out_fd);
      return false;
    }
    // Sleeps in short steps, so that a run that ends sooner is not waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::lseek(out_fd, 0, SEEK_SET);
    std::string killed_out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;)
      killed_out.append(buffer, static_cast<size_t>(n));
    ::close(out_fd);

    // The image is the old one or the new one, whole, never anything else.
    const std::string now = read_bytes(image);
    const bool is_new = now != old;
    // A kill after the temporary file was made and before it took the image's place
    // leaves it behind; the image itself is still the old one. The next run removes it.
    const std::vector<std::string> left = temporaries(path("db"));
    for (const std::string& name : left)
      EXPECT_TRUE(name.starts_with(".zantor.idx.zantor-tmp-")) << name;
    if (!left.empty()) ++between;
    if (ended) {
      EXPECT_TRUE(is_new) << "a run that ended by itself left the old image";
    }
    if (is_new) {
      ++got_new;
      EXPECT_TRUE(complete_image(now)) << now.size() << " bytes";
      EXPECT_TRUE(holds(now, marker));
      EXPECT_TRUE(left.empty()) << left[0];  // the rename took the temporary file
      // The image is replaced last: the run had listed its change before.
      EXPECT_TRUE(holds(killed_out, marker)) << killed_out;
    } else {
      ++kept_old;
    }

    // The killed run's lock went with it.
    RunResult next = run_zantor({cfg}, dir_);
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_TRUE(holds(next.out, "Loading previous image...\n")) << next.out;
    const std::string after = read_bytes(image);
    EXPECT_TRUE(complete_image(after));
    EXPECT_TRUE(holds(after, marker));
    if (is_new) {
      // Byte for byte what a run that was not killed writes of the same tree, and the
      // change is not listed twice.
      EXPECT_EQ(now, after);
      EXPECT_FALSE(holds(next.out, marker)) << next.out;
    } else {
      // The change the killed run did not commit is listed now.
      EXPECT_TRUE(holds(next.out, marker)) << next.out;
    }
    // No temporary file is left, beside the image or beside the change data file.
    EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
    EXPECT_EQ(top, list_dir(dir_));
    return is_new;
  };

  double last_old = 0, first_new = run_time * 1.1;
  for (int k = 0; k < kKills; ++k) {
    const double delay =
        k < kSpread ? run_time * 1.1 * (k + 0.5) / kSpread
                    : last_old + (first_new - last_old) * (k - kSpread + 0.5) / (kKills - kSpread);
    const bool is_new = kill_after(delay);
    if (k < kSpread) {
      if (is_new)
        first_new = std::min(first_new, delay);
      else
        last_old = std::max(last_old, delay);
    }
  }
  // The kills must have reached both ends of the run: before the image was replaced and
  // after. A loaded machine can make the killed runs slower (or faster) than the timed
  // ones; then kills further out (or sooner) are made until the end is reached. A run
  // that ends before its kill is not waited for, and a kill at once keeps the old image.
  for (double delay = run_time * 2.2; got_new == 0 && delay < run_time * 3000; delay *= 2)
    kill_after(delay);
  for (double delay : {run_time / 64, run_time / 1024, 0.0})
    if (kept_old == 0) kill_after(delay);
  EXPECT_GT(got_new, 0);
  EXPECT_GT(kept_old, 0);
  std::printf(
      "run %.0f ms; %d kills: %d kept the old image (%d of them with the new one written and "
      "left for the next run to remove), %d found the new one\n",
      run_time * 1000, kills, kept_old, between, got_new);
}

}  // namespace
}  // namespace zantor::e2e

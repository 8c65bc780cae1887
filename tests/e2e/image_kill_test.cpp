// A run killed at any moment leaves a complete image at the image path, the old one or
// the new one, and the next run goes on from it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "e2e_util.h"
#include "image.h"

namespace zantor::e2e {
namespace {

// Starts the program with its output thrown away; returns its process id.
pid_t start_zantor(const std::vector<std::string>& args, const std::string& cwd) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn_program(ZANTOR_BINARY, args, cwd, null_fd, null_fd);
  ::close(null_fd);
  return pid;
}

// True when `bytes` are an image file exactly as the program writes one: it decodes,
// and encoding what it holds gives every byte back (nothing missing, nothing extra).
bool complete_image(const std::string& bytes) {
  Image image;
  return decode_image(bytes, image) == DecodeResult::kOk && encode_image(image.entries) == bytes;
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

  // How long a whole run takes, so that the kills can be spread over all of it.
  std::vector<double> seconds;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double run_time = seconds[1];

  int kept_old = 0, got_new = 0, between = 0;
  double last_old = 0, first_new = run_time * 1.1;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // Each run has a file of its own, so its image differs from the one before.
    const std::string marker = "marker" + std::to_string(k);
    write_bytes(path("t/" + marker), "new");
    const std::string old = read_bytes(image);

    pid_t pid = start_zantor({cfg}, dir_);
    ASSERT_GT(pid, 0);
    const double delay =
        k < kSpread ? run_time * 1.1 * (k + 0.5) / kSpread
                    : last_old + (first_new - last_old) * (k - kSpread + 0.5) / (kKills - kSpread);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // A kill after the temporary file was made and before it took the image's place
    // leaves it behind; the image itself is still the old one. The next run removes it.
    for (const std::string& name : list_dir(path("db")))
      if (name != "zantor.idx" && name != "zantor.idx.lock") ++between;
    const std::string now = read_bytes(image);
    if (now == old) {
      ++kept_old;
      if (k < kSpread) last_old = std::max(last_old, delay);
    } else {
      ++got_new;
      if (k < kSpread) first_new = std::min(first_new, delay);
      EXPECT_TRUE(complete_image(now)) << now.size() << " bytes";
      EXPECT_NE(std::string::npos, now.find(path("t/" + marker)));
    }
    // The killed run's lock went with it.
    RunResult next = run_zantor({cfg}, dir_);
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_NE(std::string::npos, next.out.find("Loading previous image...\n")) << next.out;
    EXPECT_TRUE(complete_image(read_bytes(image)));
    EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
  }
  std::printf(
      "run %.0f ms; %d kills kept the old image (%d of them with the new one written and "
      "left for the next run to remove), "
      "%d found the new one\n",
      run_time * 1000, kept_old, between, got_new);
}

}  // namespace
}  // namespace zantor::e2e

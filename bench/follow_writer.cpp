// The writers of bench/follow.sh.
//   follow_writer burst DIR N          creates and writes N small files in DIR; prints the
//                                      seconds it took
//   follow_writer latency DIR N LOG    N times: writes one file in DIR and waits for its line
//                                      in the event log LOG; prints p50, p99 and the largest
//                                      latency in milliseconds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool write_file(const std::string& path, const char* bytes, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1], dir = argv[2];
  const long n = std::atol(argv[3]);
  static const char kBytes[100] = "a small file of a hundred bytes";
  if (mode == "burst") {
    const double t0 = now_s();
    for (long i = 0; i < n; ++i)
      if (!write_file(dir + "/f" + std::to_string(i) + ".txt", kBytes, sizeof kBytes)) return 1;
    std::printf("%.3f\n", now_s() - t0);
    return 0;
  }
  if (mode != "latency" || argc < 5) return 2;
  const int log = ::open(argv[4], O_RDONLY);
  if (log < 0) return 1;
  ::lseek(log, 0, SEEK_END);
  std::vector<double> ms;
  std::string seen;
  std::vector<char> buf(1 << 16);
  for (long i = 0; i < n; ++i) {
    const std::string name = "/l" + std::to_string(i) + ".txt\"";
    const double t0 = now_s();
    if (!write_file(dir + "/l" + std::to_string(i) + ".txt", kBytes, sizeof kBytes)) return 1;
    for (;;) {
      const ssize_t got = ::read(log, buf.data(), buf.size());
      if (got > 0) seen.append(buf.data(), static_cast<size_t>(got));
      if (seen.find(name) != std::string::npos) break;
      if (now_s() - t0 > 10) {
        std::fprintf(stderr, "no line for %s within 10 s\n", name.c_str());
        return 1;
      }
      if (got <= 0) ::usleep(50);
    }
    ms.push_back((now_s() - t0) * 1000);
    // Only what may still hold a later name is kept.
    const size_t last = seen.rfind('\n');
    if (last != std::string::npos) seen.erase(0, last + 1);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("p50 %.3f ms, p99 %.3f ms, max %.3f ms over %zu changes\n", ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back(), ms.size());
  return 0;
}

// Loading a dpkg database for PACKAGES: judge_paths() over paths of this machine's own
// database (every STEP-th path its file lists name, and as many no package owns), as
// deletions, so that only the database is read and no file's digest. Prints the median
// time of ROUNDS loads and the paths found owned.
//
// Usage: packages_load [ROOT] [STEP] [ROUNDS]   (defaults: "", 150, 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/settings.h"
#include "packages/judge.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace zantor;
  const std::string root = argc > 1 ? argv[1] : "";
  const size_t step = argc > 2 ? std::stoul(argv[2]) : 150;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 15;
  auto platform = make_posix_platform();
  // The paths asked: taken from the status file's packages' lists, read once, untimed.
  std::vector<std::string> paths;
  {
    std::string names;
    if (platform->read_file(root + "/var/lib/dpkg/status", names) != 0) return 1;
    size_t at = 0, seen = 0;
    while ((at = names.find("\nPackage: ", at)) != std::string::npos) {
      at += 10;
      const std::string name = names.substr(at, names.find('\n', at) - at);
      std::string list;
      if (platform->read_file(root + "/var/lib/dpkg/info/" + name + ".list", list) != 0 &&
          platform->read_file(root + "/var/lib/dpkg/info/" + name + ":amd64.list", list) != 0)
        continue;
      for (size_t b = 0, e; b < list.size(); b = e + 1) {
        e = list.find('\n', b);
        if (e == std::string::npos) e = list.size();
        if (seen++ % step == 0) paths.push_back(root + list.substr(b, e - b));
      }
    }
    const size_t owned = paths.size();
    for (size_t i = 0; i < owned; ++i) paths.push_back(root + "/nowhere/" + std::to_string(i));
  }
  std::vector<JudgedPath> items;
  for (const std::string& p : paths) items.push_back({p, true, nullptr});
  RunSettings settings;
  settings.packageManager = PackageManager::kDpkg;
  settings.packageRoot = root;
  PackageSources sources{*platform, *platform, *platform, *platform};
  std::vector<double> ms;
  size_t judged = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<ChangeVerdict> verdicts;
    std::vector<std::string> problems;
    const auto t0 = std::chrono::steady_clock::now();
    const Status s = judge_paths(sources, settings, items, verdicts, problems);
    const auto t1 = std::chrono::steady_clock::now();
    if (s.failed()) {
      std::printf("%s\n", s.text().c_str());
      return 1;
    }
    judged = static_cast<size_t>(std::count_if(verdicts.begin(), verdicts.end(), [](auto& v) {
      return v.package != PackageVerdict::kNone;
    }));
    for (const std::string& p : problems) std::printf("problem: %s\n", p.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("paths asked: %zu, found listed: %zu\n", items.size(), judged);
  std::printf("load: median %.1f ms, min %.1f ms, max %.1f ms over %d rounds\n",
              ms[ms.size() / 2], ms.front(), ms.back(), rounds);
  return 0;
}

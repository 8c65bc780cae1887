// Wildcard matcher speed on the worst inputs: patterns of many stars whose keys occur
// at every position of a 255-byte path, so that the match fails only at its end.
// Times the program's matcher, and the plain recursive form it replaced, which tries
// every position of every star.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/patmat.h"

namespace {

using Clock = std::chrono::steady_clock;

long long recursive_calls = 0;

// The matcher as it was: every position of every star is tried.
int recursive_patmat(const char* s, const char* p) {
  ++recursive_calls;
  for (;;) {
    if (*p == '\0') return *s == '\0' ? 1 : 0;
    if (*p == '*') {
      const char key = p[1];
      if (key == '\0') return 1;
      for (const char* at = s; *at != '\0'; ++at)
        if ((key == '?' || *at == key) && recursive_patmat(at + 1, p + 2)) return 1;
      return 0;
    }
    if (*s == '\0') return 0;
    if (*p != '?' && *p != *s) return 0;
    ++p;
    ++s;
  }
}

// "*A" `stars` - 1 times, then "*B": `stars` stars.
std::string pattern_of(int stars) {
  std::string p;
  for (int i = 1; i < stars; ++i) p += "*A";
  return p + "*B";
}

// Calls the recursive form makes for `pattern_of(stars)` against `length` times 'A':
// calls(j, m) = 1 + the sum of calls(j - 1, r) for r < m, with calls(0, m) = 1, where j
// counts the "*A" pairs left and m the characters left.
double recursive_calls_for(int stars, int length) {
  std::vector<double> row(static_cast<size_t>(length) + 1, 1.0);  // j = 0
  for (int j = 1; j < stars; ++j) {
    std::vector<double> next(row.size());
    double sum = 0;
    for (size_t m = 0; m < row.size(); ++m) {
      next[m] = 1 + sum;
      sum += row[m];
    }
    row = next;
  }
  return row.back();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double old_limit = argc > 1 ? std::atof(argv[1]) : 20.0;  // seconds per old run
  const std::string path(255, 'A');
  const std::string matching = std::string(254, 'A') + "B";

  std::printf("Path: 255 bytes, all 'A' (no match) or ending in 'B' (match).\n\n");
  std::printf("Program's matcher (average of repeated calls):\n");
  // The last pattern makes every try of its last star compare 200 characters before it
  // fails: the most work a pattern of one configuration line can ask for.
  struct Case {
    const char* what;
    std::string pattern;
    bool ten_or_fewer;
  } cases[] = {
      {"1 star", pattern_of(1), true},
      {"2 stars", pattern_of(2), true},
      {"5 stars", pattern_of(5), true},
      {"10 stars", pattern_of(10), true},
      {"10 stars, then 200 x A and B", pattern_of(10).substr(0, 19) + std::string(200, 'A') + "B",
       true},
      {"20 stars", pattern_of(20), false},
      {"127 stars", pattern_of(127), false},
  };
  double worst = 0;
  for (const Case& c : cases) {
    for (const std::string* s : {&path, &matching}) {
      const int rounds = 2000;
      int found = 0;
      auto start = Clock::now();
      for (int i = 0; i < rounds; ++i) found += zantor::patmat(s->c_str(), c.pattern.c_str());
      const double each = seconds_since(start) / rounds;
      if (c.ten_or_fewer) worst = std::max(worst, each);
      std::printf("  %-30s %-8s %9.2f us per call\n", c.what, found == 0 ? "no match" : "match",
                  each * 1e6);
    }
  }
  std::printf("  10 stars or fewer, slowest: %.2f us: target under 1 ms: %s\n\n", worst * 1e6,
              worst < 1e-3 ? "met" : "NOT met");

  std::printf("Recursive form it replaced (one call each, stopped after %.0f s):\n", old_limit);
  double ns_per_call = 0;
  for (int stars = 1; stars <= 10; ++stars) {
    const std::string pattern = pattern_of(stars);
    const double calls = recursive_calls_for(stars, 255);
    if (ns_per_call > 0 && calls * ns_per_call * 1e-9 > old_limit) {
      const double estimate = calls * ns_per_call * 1e-9;
      std::printf("  %3d stars: not run; %.3g calls, about %.3g s (%.3g years)\n", stars, calls,
                  estimate, estimate / (365.25 * 86400));
      continue;
    }
    recursive_calls = 0;
    auto start = Clock::now();
    const int found = recursive_patmat(path.c_str(), pattern.c_str());
    const double took = seconds_since(start);
    if (recursive_calls > 1000) ns_per_call = took * 1e9 / static_cast<double>(recursive_calls);
    std::printf("  %3d stars: %12.6f s, %lld calls, %s\n", stars, took, recursive_calls,
                found ? "match" : "no match");
  }
  return 0;
}

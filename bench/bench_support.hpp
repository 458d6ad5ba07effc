// Timing and checks shared by the in-process benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace sellbox::bench {

// Stops the benchmark when a step it times did not do its work: a figure of
// a failed step would mean nothing.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

// The middle of `samples`; of an even count, the upper of the two.
inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The wall time of one call of `f`, in seconds.
template <class F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `rounds` rounds of the two sides, the first side going first in the even
// rounds and second in the odd ones: the side that goes first pays for the
// machine's catching up (page cache, device), and so both pay alike.
template <class A, class B>
void alternate(int rounds, A&& first, B&& second) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      first();
      second();
    } else {
      second();
      first();
    }
  }
}

// The median wall time of `runs` calls of `f`, in milliseconds.
template <class F>
double medianMillis(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(millis(std::chrono::steady_clock::now() - start));
  }
  return median(std::move(ms));
}

}  // namespace sellbox::bench

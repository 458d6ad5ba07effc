// Runs a batch of independent tasks on the calling thread and a few helpers:
// for reading or decoding many small files side by side, where results are
// gathered by index and judged afterwards in their own order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace sellbox::ctx {

// Runs task(0) .. task(count - 1), each once, in no set order, and returns
// when all have run. One helper thread joins for every `perThread` tasks
// beyond the first, up to `maxThreads` threads in all and no more than the
// machine has cores: a thread costs more to start than a few small tasks
// take. A helper that cannot be started only means slower. The task must
// not throw, as a helper has no one to throw to.
template <class Task>
void RunEach(std::size_t count, std::size_t maxThreads, std::size_t perThread, const Task& task) {
  std::size_t threads = std::min(std::max<std::size_t>(maxThreads, 1), 1 + count / std::max<std::size_t>(perThread, 1));
  if (const unsigned cores = std::thread::hardware_concurrency(); cores != 0) {
    threads = std::min<std::size_t>(threads, cores);
  }
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  } catch (const std::exception&) {
    // Fewer helpers: this thread and those started take the rest.
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace sellbox::ctx

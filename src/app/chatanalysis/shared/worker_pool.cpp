#include "app/chatanalysis/shared/worker_pool.hpp"

#include <system_error>

namespace sellbox::app::chatanalysis {

std::vector<std::jthread> startWorkers(std::size_t workers, const std::function<void()>& work) {
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the started ones take the rest
    }
  }
  return pool;
}

void runOnWorkers(std::size_t workers, const std::function<void()>& work) {
  const std::vector<std::jthread> pool = startWorkers(workers, work);
  if (pool.empty()) work();
}

}  // namespace sellbox::app::chatanalysis

// Threads that run one work loop side by side: the fetches and the reply
// context calls take their next item from a shared source in `work`.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace sellbox::app::chatanalysis {

// Up to `workers` threads, each running `work`: as many as the system
// gives (none when it gives none). They are joined when the vector goes.
[[nodiscard]] std::vector<std::jthread> startWorkers(std::size_t workers, const std::function<void()>& work);

// Runs `work` on up to `workers` threads and returns when all are done;
// with no thread to be had (or none asked for) it runs here.
void runOnWorkers(std::size_t workers, const std::function<void()>& work);

}  // namespace sellbox::app::chatanalysis

// Test-only fixture of the plan and checkpoint tests: a durable store on a
// fresh temporary root that counts its renames and can slow them down.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime::jobtest {

// Counts completed renames so a test can tell whether a file was written;
// `delayMs` slows each rename down to widen races.
class CountingStore {
  strutil::ScopedTempDir tempDir_;

 public:
  explicit CountingStore(std::string_view prefix) : tempDir_(prefix), root(tempDir_.str()), objects(open()) {}
  ~CountingStore() {
    if (objects) (void)objects->Close();
  }
  CountingStore(const CountingStore&) = delete;
  CountingStore& operator=(const CountingStore&) = delete;

  // Another handle on the same root, as a second process would open it.
  [[nodiscard]] std::shared_ptr<objectstore::DurableObjectStore> open() {
    auto made = objectstore::newDurableObjectStore(
        root, {},
        [this](std::string_view phase, std::string_view) {
          if (phase == objectstore::kPhaseBeforeRename && delayMs.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
          }
          if (phase == objectstore::kPhaseAfterRename) renames.fetch_add(1);
          return errors::Error{};
        },
        objectstore::openDurableObjectRoot, true);
    if (!made) throw std::runtime_error(made.error().Text());
    return *made;
  }

  [[nodiscard]] std::string readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& path, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::atomic<int> renames{0};
  std::atomic<int> delayMs{0};
  const std::string root;
  std::shared_ptr<objectstore::DurableObjectStore> objects;
};

}  // namespace sellbox::jobruntime::jobtest

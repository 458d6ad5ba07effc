// Test-only fixture: a runtime store of one test's own, on a fresh
// temporary root; not part of the library.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "objectstore/storage.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::objectstore::storage_testing {

// A runtime store opened on "<temporary folder>/store", closed when it goes.
// Tests that check the close itself call `storage().Close()` first.
class TempRuntimeStorage {
 public:
  explicit TempRuntimeStorage(const char* prefix) : tmp_(prefix), root_(tmp_.str() + "/store") {
    auto opened = OpenRuntimeStorage(root_, {});
    if (!opened) throw std::runtime_error("open the test store: " + opened.error().Text());
    storage_ = std::move(*opened);
  }
  ~TempRuntimeStorage() { (void)storage_.Close(); }
  TempRuntimeStorage(const TempRuntimeStorage&) = delete;
  TempRuntimeStorage& operator=(const TempRuntimeStorage&) = delete;

  // The temporary folder, and the store's root below it.
  [[nodiscard]] std::string dir() const { return tmp_.str(); }
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const RuntimeStorage& storage() const { return storage_; }
  // A path below the store's root.
  [[nodiscard]] std::string path(std::string_view rel) const {
    return storage_.Control.Root() + "/" + std::string(rel);
  }

 private:
  strutil::ScopedTempDir tmp_;
  std::string root_;
  RuntimeStorage storage_;
};

}  // namespace sellbox::objectstore::storage_testing

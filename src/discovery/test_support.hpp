// Fixtures shared by the discovery tests.
#pragma once

#include <string>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::discovery::testing {

inline constexpr const char* kRegistryURL = "https://registry.example.com/servers";

// A private directory, removed with everything in it.
class TempDir {
 public:
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  strutil::ScopedTempDir tmp_{"discovery-test"};
  std::string path_ = tmp_.str();
};

}  // namespace sellbox::discovery::testing

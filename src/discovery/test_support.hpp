// Fixtures shared by the discovery tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace sellbox::discovery::testing {

inline constexpr const char* kRegistryURL = "https://registry.example.com/servers";

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "discovery-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sellbox::discovery::testing

// The flows keep their write claims under the configuration folder: a test
// run never writes into the real one. Tests that name a folder of their own
// set SELLBOX_CONFIG_DIR themselves and restore this one after.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

class ConfigDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* set = std::getenv("SELLBOX_CONFIG_DIR"); set != nullptr && *set != '\0') return;
    std::string pattern = (std::filesystem::temp_directory_path() / "sellbox-execpipeline-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_FAIL() << "no temporary configuration folder";
    dir_ = pattern;
    ::setenv("SELLBOX_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    ::unsetenv("SELLBOX_CONFIG_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kConfigDir =
    ::testing::AddGlobalTestEnvironment(new ConfigDirEnvironment);

}  // namespace

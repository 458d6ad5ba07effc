// Fixtures shared by the tests of the program's root package.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::apptest {

// Points the configuration directory (log, cache, recovery snapshots) at a
// private directory for each test; the old value comes back afterwards.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override { configDir_.emplace("SELLBOX_CONFIG_DIR", dir_.c_str()); }
  void TearDown() override { configDir_.reset(); }

 private:
  strutil::ScopedTempDir tempDir_{"sellbox-app-test"};

 protected:
  const std::string dir_ = tempDir_.str();

 private:
  std::optional<strutil::ScopedEnv> configDir_;
};

}  // namespace sellbox::app::apptest

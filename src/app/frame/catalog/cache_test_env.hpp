// Test support for the catalog cache tests: a private configuration
// directory and a scrubbed environment, both restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::cachetest {

// Variables that pick the backend, the login or the gateway address.
inline const char* const kScrubbed[] = {
    "SELLBOX_CONFIG_DIR", "SELLBOX_BACKEND",         "SELLBOX_AUTH_PROVIDER",
    "SELLBOX_TARVO_ID",   "TARVO_LOCAL_GATEWAY_URL", "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL",
    "GATEWAY_PORT",       "SELLBOX_AGENT_MODE"};

class CacheEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scrubbed_.emplace(kScrubbed);
    tmp_ = tempDir_.path();
    setEnv("SELLBOX_CONFIG_DIR", (tmp_ / "config").string());
    // Full envelopes; the agent-mode minimisation has tests of its own.
    setEnv("SELLBOX_AGENT_MODE", "off");
  }
  void TearDown() override { scrubbed_.reset(); }

  static void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  [[nodiscard]] std::filesystem::path cacheRoot() const { return tmp_ / "config" / "cache"; }
  [[nodiscard]] std::filesystem::path partitionDir(const std::string& dirName) const {
    return cacheRoot() / "partitions" / dirName;
  }

  std::filesystem::path tmp_;

 private:
  strutil::ScopedTempDir tempDir_{"sellbox-cache-test"};
  std::optional<strutil::ScopedEnvClear> scrubbed_;
};

}  // namespace sellbox::app::cachetest

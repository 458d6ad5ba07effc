// Test support for the catalog cache tests: a private configuration
// directory and a scrubbed environment, both restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sellbox::app::cachetest {

// Variables that pick the backend, the login or the gateway address.
inline const char* const kScrubbed[] = {
    "SELLBOX_CONFIG_DIR", "SELLBOX_BACKEND",         "SELLBOX_AUTH_PROVIDER",
    "SELLBOX_TARVO_ID",   "TARVO_LOCAL_GATEWAY_URL", "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL",
    "GATEWAY_PORT",       "SELLBOX_AGENT_MODE"};

class CacheEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kScrubbed) {
      const char* value = ::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "sellbox-cache-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    setEnv("SELLBOX_CONFIG_DIR", (tmp_ / "config").string());
    // Full envelopes; the agent-mode minimisation has tests of its own.
    setEnv("SELLBOX_AGENT_MODE", "off");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  static void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  [[nodiscard]] std::filesystem::path cacheRoot() const { return tmp_ / "config" / "cache"; }
  [[nodiscard]] std::filesystem::path partitionDir(const std::string& dirName) const {
    return cacheRoot() / "partitions" / dirName;
  }

  std::filesystem::path tmp_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace sellbox::app::cachetest

// Shared fixtures of the kestrel tests; not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::backend::kestrel::testing {

// The gateway's first and second loopback addresses.
inline constexpr const char* kFirst = "http://127.0.0.1:4097";
inline constexpr const char* kSecond = "http://127.0.0.1:4098";

// A private, empty HOME and no account or trace variables, so nothing of
// the host's desktop app reaches a test; all put back afterwards.
class HomeDirTest : public ::testing::Test {
  strutil::ScopedTempDir homeDir_{"kestrel-home"};

 protected:
  const std::filesystem::path home_ = homeDir_.path();

 private:
  strutil::ScopedEnv homeEnv_{"HOME", home_.c_str()};
  strutil::ScopedEnvClear cleared_{"SELLBOX_TARVO_ID", "SELLBOX_METADATA", "TARVO_TRACE_CONTEXT"};
};

}  // namespace sellbox::backend::kestrel::testing

#include "strutil/scoped_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace sellbox::strutil {
namespace {

std::optional<std::string> sevGet(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Set, empty and unset variables are all cleared for the scope and come back
// exactly, whatever the scope set or unset meanwhile; a name listed twice
// still ends as it began.
TEST(ScopedEnvClear, ClearsForTheScopeAndRestoresEachAsItWas) {
  ::setenv("SELLBOX_SEV_SET", "kept", 1);
  ::setenv("SELLBOX_SEV_EMPTY", "", 1);
  ::unsetenv("SELLBOX_SEV_UNSET");
  {
    const ScopedEnvClear clear{"SELLBOX_SEV_SET", "SELLBOX_SEV_EMPTY", "SELLBOX_SEV_UNSET", "SELLBOX_SEV_SET"};
    EXPECT_EQ(sevGet("SELLBOX_SEV_SET"), std::nullopt);
    EXPECT_EQ(sevGet("SELLBOX_SEV_EMPTY"), std::nullopt);
    EXPECT_EQ(sevGet("SELLBOX_SEV_UNSET"), std::nullopt);
    ::setenv("SELLBOX_SEV_UNSET", "stray", 1);
    ::setenv("SELLBOX_SEV_EMPTY", "changed", 1);
  }
  EXPECT_EQ(sevGet("SELLBOX_SEV_SET"), "kept");
  EXPECT_EQ(sevGet("SELLBOX_SEV_EMPTY"), "");
  EXPECT_EQ(sevGet("SELLBOX_SEV_UNSET"), std::nullopt);

  static const char* const kNames[] = {"SELLBOX_SEV_SET"};
  {
    const ScopedEnvClear clear(kNames);
    EXPECT_EQ(sevGet("SELLBOX_SEV_SET"), std::nullopt);
  }
  EXPECT_EQ(sevGet("SELLBOX_SEV_SET"), "kept");
  ::unsetenv("SELLBOX_SEV_SET");
  ::unsetenv("SELLBOX_SEV_EMPTY");
}

}  // namespace
}  // namespace sellbox::strutil

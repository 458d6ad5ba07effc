// A test fixture whose files live in a folder made for each test and removed
// after it: the test's suite names the folder, so a leftover points at its
// maker.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::strutil {

// `dir_` is the folder, as a path or as text (`Dir`); `tempDir_` owns it.
template <class Dir = std::filesystem::path>
class TempDirTest : public ::testing::Test {
 protected:
  ScopedTempDir tempDir_{suiteName()};
  Dir dir_{tempDir_.str()};

 private:
  static std::string suiteName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? test->test_suite_name() : "sellbox-test";
    std::replace(name.begin(), name.end(), '/', '-');  // a parameterised suite's prefix
    return name;
  }
};

}  // namespace sellbox::strutil

/*
 * Checks that an absent libzip gives an environment error with an install hint, while the
 * installed one loads.
 */
#include "ziplib/ziplib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sellbox::ziplib {
namespace {

TEST(ZipLib, AMissingLibraryIsAnEnvironmentError) {
  // Loading directly leaves the table shared through ziplib() untouched, so the last check still
  // sees the installed library.
  const ZipLib missing = loadZipLib("libzip-not-here.so.0");
  EXPECT_FALSE(missing.loaded);
  const errors::Error err = zipUnavailable(missing);
  const errors::Error inner = err.FindError();
  ASSERT_NE(inner.Self(), nullptr);
  EXPECT_EQ(inner.Self()->Reason, "environment_not_ready");
  EXPECT_NE(inner.Self()->Hint.find("libzip4"), std::string::npos);
  EXPECT_TRUE(ziplib().loaded) << ziplib().error;
}

}  // namespace
}  // namespace sellbox::ziplib

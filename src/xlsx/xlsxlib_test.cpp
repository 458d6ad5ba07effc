/*
 * Checks both outcomes of loading the xlsxwriter library at run time: the installed one loads
 * through xlsxlib, and an absent one leaves an error that unavailable turns into a structured one.
 */
#include "xlsx/xlsxlib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sellbox::xlsx {
namespace {

using ::testing::HasSubstr;

TEST(XlsxLibTest, InstalledLibraryProvidesEveryFunction) {
  const Lib& lib = xlsxlib();
  EXPECT_TRUE(lib.loaded) << lib.error;
  EXPECT_EQ(&xlsxlib(), &lib);  // loaded once
}

TEST(XlsxLibTest, MissingLibraryIsAnEnvironmentErrorNamingThePackage) {
  const Lib lib = loadXlsxLib("libsellbox-absent-xlsxwriter.so.4");
  EXPECT_FALSE(lib.loaded);
  // After a failed load this pointer is null, so a caller has to check loaded before calling
  // through the table.
  EXPECT_EQ(lib.workbook_new, nullptr);
  const errors::Error err = unavailable(lib);
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "environment_not_ready");
  EXPECT_EQ(errors::ExitCode(err), 50);
  EXPECT_THAT(s->Message, HasSubstr("libsellbox-absent-xlsxwriter.so.4"));
  EXPECT_THAT(s->Hint, HasSubstr("Debian package libxlsxwriter4"));
}

}  // namespace
}  // namespace sellbox::xlsx

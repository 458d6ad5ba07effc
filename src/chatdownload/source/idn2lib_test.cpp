/*
 * Exercises both outcomes of loading libidn2: the default name must load completely and be shared,
 * and an absent name must give an unloaded Idn2Lib, from which idn2Unavailable builds an error
 * that isIdn2Unavailable recognises.
 */
#include "chatdownload/source/internal/idn2lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objectcontract/errorkind.hpp"

namespace sellbox::chatdownload_internal {
namespace {

using ::testing::HasSubstr;

TEST(Idn2LibTest, InstalledLibraryProvidesEveryFunction) {
  const Idn2Lib& lib = idn2lib();
  EXPECT_TRUE(lib.loaded) << lib.error;
  EXPECT_EQ(&idn2lib(), &lib);  // loaded once
}

TEST(Idn2LibTest, MissingLibraryIsAnEnvironmentErrorNamingThePackage) {
  const Idn2Lib lib = loadIdn2Lib("libsellbox-absent-idn2.so.0");
  EXPECT_FALSE(lib.loaded);
  EXPECT_EQ(lib.idn2_lookup_u8, nullptr);
  const errors::Error err = idn2Unavailable(lib);
  const errors::Structured* s = err.Find();
  // ASSERT rather than EXPECT, because the lines below dereference `s` and a null would crash the
  // test instead of failing it.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "environment_not_ready");
  EXPECT_EQ(errors::ExitCode(err), 50);
  EXPECT_THAT(s->Message, HasSubstr("libsellbox-absent-idn2.so.0"));
  EXPECT_THAT(s->Hint, HasSubstr("Debian package libidn2-0"));
  EXPECT_TRUE(isIdn2Unavailable(err));
  // A refused link stays a refusal of the link.
  EXPECT_FALSE(isIdn2Unavailable(objectcontract::ContractError("URL host is not valid IDNA")));
}

}  // namespace
}  // namespace sellbox::chatdownload_internal

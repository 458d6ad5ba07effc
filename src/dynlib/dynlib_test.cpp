/*
 * Exercises the loader against the real libm.so.6 and against library and symbol names expected
 * not to exist, then checks the error text built for users.
 */
#include "dynlib/dynlib.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sellbox::dynlib {
namespace {

struct MathLib {
  double (*cos)(double) = nullptr;
  double (*nothing_here)(double) = nullptr;
};

TEST(DynLib, LoadsSymbolsAndNamesWhatIsMissing) {
  MathLib lib;
  const Symbol found[] = {Bind("cos", lib.cos)};
  EXPECT_EQ(Load("libm.so.6", found), "");
  // Must be fatal, because the next line calls through the pointer.
  ASSERT_NE(lib.cos, nullptr);
  EXPECT_DOUBLE_EQ(lib.cos(0.0), 1.0);

  // The first symbol resolves and the second does not, so the error has to name the second.
  const Symbol missing[] = {Bind("cos", lib.cos), Bind("sellbox_no_such_function", lib.nothing_here)};
  EXPECT_EQ(Load("libm.so.6", missing, Binding::Lazy), "libm.so.6 lacks sellbox_no_such_function");
  EXPECT_EQ(lib.nothing_here, nullptr);

  // The loader words this message itself, so only the library name in it is checked.
  EXPECT_NE(Load("libsellbox-not-here.so.0", found).find("libsellbox-not-here.so.0"), std::string::npos);
}

TEST(DynLib, OptionalSymbolsAndFallbackNames) {
  MathLib lib;
  const Symbol symbols[] = {Bind("cos", lib.cos), BindOptional("sellbox_no_such_function", lib.nothing_here)};
  // The first name fails and the second opens, so the earlier error is dropped and the result is
  // empty.
  EXPECT_EQ(Load({"libsellbox-not-here.so.0", "libm.so.6"}, symbols), "");
  ASSERT_NE(lib.cos, nullptr);
  EXPECT_EQ(lib.nothing_here, nullptr);
  // With both names failing, the text must come from the first one, ending in .0.
  const std::string none = Load({"libsellbox-not-here.so.0", "libsellbox-not-here.so.1"}, symbols);
  EXPECT_NE(none.find("libsellbox-not-here.so.0"), std::string::npos) << none;
}

TEST(DynLib, UnavailableNamesThePackageToInstall) {
  const errors::Error err = Unavailable("widget support", "libw.so.1 lacks w_open", "libw1", "libw.so.1");
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "environment_not_ready");
  EXPECT_NE(err.Text().find("widget support is unavailable: libw.so.1 lacks w_open"), std::string::npos);
  EXPECT_NE(s->Hint.find("Install the Debian package libw1 (it provides libw.so.1)"), std::string::npos);
}

}  // namespace
}  // namespace sellbox::dynlib

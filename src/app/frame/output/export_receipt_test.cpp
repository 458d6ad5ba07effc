/*
 * Registers the flags on a bare command that is never run, then checks how they are declared and
 * what setting them stores, accepts or refuses.
 */
#include "app/frame/output/export_receipt.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "cobracmd/command.hpp"
#include "errors/test_support.hpp"

namespace sellbox::app {
namespace {

// --output is the workbook's own (the receipt and a failure stay off it);
// --format is the checked flag every command has.
TEST(ExportReceipt, FlagsNameTheWorkbookAndCheckTheFormat) {
  cobracmd::Command cmd;
  ExportFlagValues values;
  registerExportOutputFlags(cmd, values);
  for (auto [flag, shorthand] : {std::pair{"output", ""}, std::pair{"format", "f"}}) {
    const cobracmd::Flag* f = cmd.Flags().Lookup(flag);
    // Stops here on a missing flag, since the next line dereferences it.
    ASSERT_NE(f, nullptr) << flag;
    EXPECT_EQ(f->Shorthand, shorthand) << flag;
  }
  EXPECT_EQ(cmd.Flags().Lookup("format")->Usage, "Output format: json/table/raw/markdown");
  EXPECT_EQ(cmd.Annotations.at("sellbox.artifact_output"), "true");
  EXPECT_EQ(cmd.Annotations.at("sellbox.preserve_successful_output"), "true");
  ASSERT_TRUE(cmd.Flags().Set("output", "book.xlsx"));
  EXPECT_EQ(values.Output, "book.xlsx");
  // The padded upper-case form passes too, so case and outer spaces don't count.
  for (const char* format : {"json", " JSON ", "table", "markdown"}) EXPECT_TRUE(cmd.Flags().Set("format", format)) << format;
  auto bogus = cmd.Flags().Set("format", "bogus");
  // Must be fatal: reading error() from a result that holds a value is undefined behaviour.
  ASSERT_FALSE(bogus.has_value());
  EXPECT_EQ(errors::ReasonOf(bogus.error()), "invalid_parameter_value");
  EXPECT_EQ(errors::ExitCode(bogus.error()), 30);
}

}  // namespace
}  // namespace sellbox::app

/*
 * Checks that an emptied slot gives an error and that a replacement receives both the result and
 * the directory.
 */
#include "app/analysisbrief/collect/fetch_all.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sellbox::app::analysisbrief {
namespace {

TEST(FetchAllFormatter, IsReplaceable) {
  FormatBriefFunc saved = formatBriefSlot();
  formatBriefSlot() = nullptr;
  EXPECT_FALSE(formatAnalysisBriefBrief(jsonstrict::Value::object()).has_value());
  std::string seenDir;
  formatBriefSlot() = [&](const jsonstrict::Value& result, const std::string& dir) {
    seenDir = dir;
    return std::expected<jsonstrict::Value, errors::Error>(jsonstrict::Value{{"markdown", "x"}, {"status", result["status"]}});
  };
  auto got = formatAnalysisBriefBrief(jsonstrict::Value{{"status", "success"}}, "/tmp/bundle");
  // Restored before ASSERT_TRUE, which leaves the function on failure: the process-wide slot would
  // otherwise keep a lambda with a reference to the dead seenDir.
  formatBriefSlot() = saved;
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], "success");
  EXPECT_EQ(seenDir, "/tmp/bundle");
}

}  // namespace
}  // namespace sellbox::app::analysisbrief

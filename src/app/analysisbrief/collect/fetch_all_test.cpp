#include "app/analysisbrief/collect/fetch_all.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sellbox::app::analysisbrief {
namespace {

TEST(FetchAllFormatter, IsReplaceable) {
  AnalysisBriefFormatBriefFunc saved = analysisBriefFormatBrief();
  analysisBriefFormatBrief() = nullptr;
  EXPECT_FALSE(formatAnalysisBriefBrief(jsonstrict::Value::object()).has_value());
  std::string seenDir;
  analysisBriefFormatBrief() = [&](const jsonstrict::Value& result, const std::string& dir) {
    seenDir = dir;
    return std::expected<jsonstrict::Value, errors::Error>(jsonstrict::Value{{"markdown", "x"}, {"status", result["status"]}});
  };
  auto got = formatAnalysisBriefBrief(jsonstrict::Value{{"status", "success"}}, "/tmp/bundle");
  analysisBriefFormatBrief() = saved;
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], "success");
  EXPECT_EQ(seenDir, "/tmp/bundle");
}

}  // namespace
}  // namespace sellbox::app::analysisbrief

/*
 * Checks the exact Chinese wording: first the translation of single and combined gap reasons, then
 * whole answers for manifests of different status, with and without a body. The expected strings
 * spell out every blank line and line end, so a change of layout in the builder has to be repeated
 * here.
 */
#include "app/hotproduct/direct_answer.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::hotproduct {
namespace {

// Leaving out the third argument gives a run without a gap, which is what lets the self-check note
// appear in the later cases.
ManifestRun run(std::string platform, std::string status, std::string missing = {}) {
  ManifestRun r;
  r.Platform = std::move(platform);
  r.Status = std::move(status);
  r.CoverageMissing = std::move(missing);
  return r;
}

TEST(HotProductDirectAnswer, GapTexts) {
  EXPECT_EQ(userFacingCoverageMissing(
                "web_search is public search evidence, not native sales-rank data; platform run has not reached a "
                "terminal status"),
            "该平台本次仅取到公开搜索热度参考，非平台原生销量数据；该平台采集未到达可交付终态");
  EXPECT_EQ(userFacingCoverageMissing("平台限流"), "平台限流");
  // The text holds Chinese, yet "path" counts as internal wording, so the general sentence
  // replaces it.
  EXPECT_EQ(userFacingCoverageMissing("路径 path 错误"), "该平台本次仅形成部分覆盖");
  EXPECT_EQ(userFacingCoverageMissing("rate limited"), "该平台本次仅形成部分覆盖");
  // Three parts give two sentences: both spellings of 24h meet after lowering and are merged, and
  // "manifest." selects the self-check sentence.
  EXPECT_EQ(userFacingCoverageMissing("24h window; 24H again; manifest.facts"),
            "该平台暂不支持精确 24h/实时销量窗口，本次按可获得数据降级参考；交付物自检未完全通过");
  EXPECT_EQ(userFacingCoverageMissing(" ; "), "该平台本次仅形成部分覆盖");
}

TEST(HotProductDirectAnswer, OpeningsDeliverablesCoverageAndNote) {
  Manifest m;
  m.Status = "partial";
  m.Facts = {"category: 台灯"};
  m.Artifacts = {{"/d/t.xlsx", "raw_export", "user", ""}, {"/d/r.html", "report", "user", ""},
                 {"/d/manifest.json", "delivery_index", "internal", ""}};
  // The three runs cover a status in mixed case, an unknown status, and a block whose Chinese
  // reason is shown word for word.
  m.PlatformRuns = {run("amazon", "Completed"), run("tiktok", "cancelled"), run("droply", "blocked", "平台限流")};
  EXPECT_EQ(buildHotProductDirectAnswer({}, "", m),
            "已生成台灯热销品洞察的部分结果，以下内容按实际覆盖范围交付。\n\n交付物：\n- 数据表：file:///d/t.xlsx\n"
            "- 报告：file:///d/r.html\n\n平台覆盖：\n- Amazon：已完成\n- TikTok：待确认\n- 卓运通：已阻断（平台限流）\n\n"
            "如需继续补齐未覆盖平台，可以让我继续补充缺口。");

  Manifest done;
  done.Status = "completed";
  done.PlatformRuns = {run("amazon", "completed")};
  // The issue "x" leaves no trace, because a completed manifest with a body returns the trimmed
  // body plus a newline.
  EXPECT_EQ(buildHotProductDirectAnswer({"x"}, "  正文 ", done), "正文\n");
  done.Status = "partial";
  EXPECT_EQ(buildHotProductDirectAnswer({"issue"}, "正文", done),
            "以下为该品类热销品洞察的部分结果，已按实际可验证内容交付。\n\n平台覆盖：\n- Amazon：已完成\n"
            "说明：交付物自检未完全通过，已按实际可验证内容交付\n\n正文\n");
  // The same completed run under a failed manifest with no body gives the failure opening, and the
  // note still follows the coverage list.
  done.Status = "failed";
  EXPECT_EQ(buildHotProductDirectAnswer({"issue"}, "", done),
            "本次该品类热销品洞察未能完成，未形成可验证的完整报告。\n\n平台覆盖：\n- Amazon：已完成\n"
            "说明：交付物自检未完全通过，已按实际可验证内容交付\n\n如需继续补齐未覆盖平台，可以让我继续补充缺口。");
}

}  // namespace
}  // namespace sellbox::app::hotproduct

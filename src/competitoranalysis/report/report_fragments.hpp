// The report fragments of a collect snapshot: one small Markdown file per
// fact table, one homepage deep-dive per competitor store, the follow-up
// questions and the writing outline, with their index; and the two Markdown
// escapes the outline uses.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kFollowUpFragment =
    "## 后续可选分析\n\n- 是否需要补充 Wexo 与 Made-in-China（MIC）的跨平台对标分析？\n- "
    "是否需要开启竞品定时监控？默认每周采集一次，并基于最近 7 次本地快照输出趋势监控面板。\n";

// One file of a snapshot's manifest, as the fragment index reads it.
struct ReportFragmentManifestEntry {
  std::string Path;  // relative to the snapshot directory
  std::int64_t Bytes = 0;
  std::string SHA256;
};

// Writes every fragment into <staging>/report_fragments; the facts are the
// result's own (built without summaries when it carries none).
[[nodiscard]] std::expected<void, errors::Error> writeReportFragmentsContext(const ctx::Context& context,
                                                                           const std::string& staging_dir,
                                                                           const AnalysisResult& result);
[[nodiscard]] std::map<std::string, std::string> reportFragmentPaths(const std::string& snapshot_dir,
                                                                     const ReportFacts& facts);
[[nodiscard]] std::expected<std::vector<ReportFragmentDescriptor>, errors::Error> reportFragmentDescriptors(
    const std::string& snapshot_dir, const std::map<std::string, std::string>& paths,
    const std::vector<ReportFragmentManifestEntry>& manifest);
[[nodiscard]] std::vector<std::string> reportFragmentContains(std::string_view id);
[[nodiscard]] std::string reportOutlineMarkdown(const AnalysisResult& result);
// Homepage fragment ids by store position, the own store left out.
[[nodiscard]] std::vector<std::pair<std::size_t, std::string>> reportHomepageFragmentIDs(const ReportFacts& facts);

[[nodiscard]] std::string markdownInlineText(std::string_view text);
[[nodiscard]] std::string markdownLinkText(std::string_view text);

}  // namespace sellbox::competitoranalysis

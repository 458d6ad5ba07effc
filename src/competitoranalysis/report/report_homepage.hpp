// The store homepage as the report shows it: the fragment of each store,
// its heading and fact rows, and the decoration facts as cell text.
#pragma once

#include <string>
#include <vector>

#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/records.hpp"

namespace sellbox::competitoranalysis {

[[nodiscard]] std::string homepageFragmentID(int position, const ReportStoreFacts& store);
[[nodiscard]] std::string homepageStoreHeading(const ReportStoreFacts& store);
[[nodiscard]] std::string homepageStoreMarkdown(const ReportStoreFacts& store);
[[nodiscard]] std::string homepageFactList(const std::vector<std::string>& items, int limit);
[[nodiscard]] std::vector<std::vector<std::string>> homepageBoundedRows(std::vector<std::vector<std::string>> rows);
[[nodiscard]] std::string homepageDecorationText(const std::string& text);
[[nodiscard]] std::string homepageDecorationLink(const std::string& text, const std::string& url);
[[nodiscard]] std::string homepageDecorationVisuals(const HomepageDecorationFacts& decoration);
[[nodiscard]] std::string homepageDecorationLinks(const HomepageDecorationFacts& decoration);
// The note on where a store's homepage facts came from; empty without
// decoration facts.
[[nodiscard]] std::string homepageDecorationNote(const HomepageDecorationFacts* decoration);
[[nodiscard]] std::vector<std::vector<std::string>> competitorWorkflowHomepageRows(const std::string& quality,
                                                                                   const HomepageDeepDive& homepage);

}  // namespace sellbox::competitoranalysis

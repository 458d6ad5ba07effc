// The five fact tables as the authored report must carry them: declared
// with their headings and aliases, checked against the facts' stores, and
// injected between program-owned markers (replacing an earlier copy, an
// anchor, or the author's own table with the canonical headers); and the
// upgrade of facts stored by older builds.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "competitoranalysis/report/report_facts.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct CanonicalReportTableSpec {
  std::string id;
  std::string heading;
  std::vector<std::string> aliases;
  std::vector<std::string> headers;
};
[[nodiscard]] const std::vector<CanonicalReportTableSpec>& canonicalReportTableSpecs();

[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> EnsureCanonicalReportFactsTablesContext(
    const ctx::Context& context, const std::string& path, const ReportFacts& facts);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> EnsureCanonicalReportTablesContext(
    const ctx::Context& context, const std::string& path, const std::map<std::string, ReportTableFacts>& tables);
[[nodiscard]] std::expected<void, errors::Error> validateCanonicalReportTableCoverage(const ReportFacts& facts);
[[nodiscard]] std::expected<void, errors::Error> validateCanonicalReportTable(const CanonicalReportTableSpec& spec,
                                                                             const ReportTableFacts& table);
[[nodiscard]] std::expected<std::string, errors::Error> synchronizeCanonicalTable(const std::string& text,
                                                                                  const CanonicalReportTableSpec& spec,
                                                                                  const ReportTableFacts& table);
[[nodiscard]] bool sameMarkdownHeaders(const std::vector<std::string>& a, const std::vector<std::string>& b);

[[nodiscard]] ReportFacts EnsureCurrentReportFacts(const Value& buyer_behavior_summary,
                                                   const Value& customer_profile_summary,
                                                   const AnalysisResult& result);
[[nodiscard]] bool reportFactsTablesUseCurrentSchema(const std::map<std::string, ReportTableFacts>& tables);

}  // namespace sellbox::competitoranalysis

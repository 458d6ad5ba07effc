/*
 * Refuses a competitor report whose collected data or title does not fit the requested scope, and
 * gathers the warnings and counts that go with a delivery. The safety check reads the data, then
 * tests the coverage receipt, the collected objects and the Markdown title in that order, and the
 * first failure ends it. It does not look at the partial and failed counters; those come up in the
 * delivery warnings instead. No state is kept between calls: each function works from the analysis
 * result or the path it is handed.
 */
#include "app/competitor/report/delivery_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "app/competitor/collect/collect_run.hpp"
#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/report/report_file_patterns.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

std::string trimmedLower(std::string_view s) { return strutil::Lower(strutil::TrimSpace(s)); }

// The key that makes two product URLs the same product: lower-cased host
// (port dropped) and escaped path without one trailing "/"; empty to skip.
std::string productKey(std::string_view raw) {
  const std::string_view text = strutil::TrimSpace(raw);
  if (text.empty()) return {};
  auto url = strutil::ParseURL(text);
  if (!url || (url->Scheme != "http" && url->Scheme != "https")) return {};
  const std::string host = strutil::Lower(url->Hostname());
  if (host.empty()) return {};
  // The raw path is preferred because it keeps the escapes as written; the decoded one stands in
  // when there is no raw form.
  std::string path = url->RawPath.empty() ? url->Path : url->RawPath;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return {};
  return host + path;
}

// A metrics object alone is not enough: its compacted report form must have a value too. The null
// test has to come first, since the second operand dereferences the pointer.
bool storeHasMetrics(const ca::StoreBenchmark& s) {
  return s.Candidate.DataCompassMetrics != nullptr &&
         ca::compactReportBusinessMetrics(*s.Candidate.DataCompassMetrics).has_value();
}

// The labels of the report's key-metrics rows, sorted, when every metric
// cell of every row reads "not obtained"; none when a row holds anything.
std::vector<std::string> keyMetricsNotObtained(const ca::AnalysisResult& result) {
  // An empty list has several meanings here: no store facts, no such table or no rows in it, or at
  // least one cell with something else in it. The caller can only take a non-empty list as proof
  // that nothing was obtained.
  const ca::ReportFacts facts = ca::reportFactsOf(result);
  if (facts.Stores.empty()) return {};
  const auto tables = ca::buildReportTables(facts.Stores, {}, {});
  const auto raw = tables.find("key_metrics_raw");
  if (raw == tables.end() || raw->second.Rows.empty()) return {};
  std::vector<std::string> labels;
  for (const ca::ReportRow& row : raw->second.Rows) {
    // Cell 0 is the row's label, so the test starts at 1. A single cell that is not the "not
    // obtained" string, a number for instance, ends the search for the whole table.
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (!row[i].is_string() || row[i].get<std::string>() != ca::kNotObtained) return {};
    }
    labels.push_back(row.empty() || !row[0].is_string() ? std::string() : row[0].get<std::string>());
  }
  // Sorting makes the warning text independent of the order of the stores.
  std::ranges::sort(labels);
  return labels;
}

}  // namespace

// True only when every store was named by URL. One ranked store among them makes it false, and a
// benchmark report then needs its TopN title again.
bool analysisUsesExplicitStoreSelection(const ca::AnalysisResult& result) {
  // all_of is true on an empty range, so without this line a result with no stores would pass as
  // an explicit selection.
  if (result.Stores.empty()) return false;
  return std::ranges::all_of(result.Stores, [](const ca::StoreBenchmark& s) {
    return strutil::EqualFold(strutil::TrimSpace(s.Candidate.Source), "explicit_url");
  });
}

// Counts the objects themselves and does not rely on the receipt's numbers. The count must be
// equal, so a surplus fails just as a shortage does.
std::expected<void, errors::Error> validateCompetitorAnalysisCollectedObjects(int required,
                                                                              const ca::AnalysisResult& result) {
  if (strutil::EqualFold(strutil::TrimSpace(result.Metadata.Mode), "product")) {
    std::set<std::string> keys;
    for (const ca::Product& p : result.Products) {
      // A URL without a key is left out, not reported as invalid. It shows only as a lower unique
      // count.
      if (std::string key = productKey(p.ProductURL); !key.empty()) keys.insert(std::move(key));
    }
    if (static_cast<int>(keys.size()) == required) return {};
    return std::unexpected(analysisValidationError(
        fmt::format("competitor product objects do not match required coverage: required={} unique_products={}",
                    required, keys.size()),
        reasons::kScopeMismatch,
        "Use a collection containing exactly the user-requested number of unique competitor products; the coverage "
        "receipt alone is not sufficient."));
  }
  std::set<std::string> valid;
  int invalidDomains = 0;
  // The set merges repeated domains while the store count does not. Stores a, a, c against a
  // required 3 give stores=3 but two valid domains, and a, a, b, c give three domains but
  // stores=4; both fail.
  for (const ca::StoreBenchmark& s : result.Stores) {
    std::string domain = analysisStoreDomain(s);
    if (isCompetitorAnalysisVeltrixStoreDomain(domain)) {
      valid.insert(std::move(domain));
    } else {
      ++invalidDomains;
    }
  }
  const int stores = static_cast<int>(result.Stores.size());
  if (invalidDomains == 0 && static_cast<int>(valid.size()) == required && stores == required) return {};
  return std::unexpected(analysisValidationError(
      fmt::format("competitor store objects do not match required coverage: required={} stores={} "
                  "unique_valid_domains={} invalid_domains={}",
                  required, stores, valid.size(), invalidDomains),
      reasons::kScopeMismatch,
      "Use exactly the user-requested number of unique valid Veltrix competitor store domains; duplicate or invalid "
      "stores cannot occupy Top N slots."));
}

std::expected<void, errors::Error> validateCompetitorAnalysisDeliverySafety(const ctx::Context& context,
                                                                            const std::string& markdownPath,
                                                                            const std::string& dataPath) {
  // Any failure to read the data becomes "no_data" with the data path attached, whatever the cause
  // was.
  auto result = readCompetitorAnalysisResultWithFacts(context, dataPath, "");
  if (!result) {
    return std::unexpected(
        analysisValidationError("competitor analysis data is missing or empty", "no_data", dataPath));
  }
  return validateCompetitorAnalysisDeliverySafetyFor(*result, markdownPath);
}

std::expected<void, errors::Error> validateCompetitorAnalysisDeliverySafetyFor(const ca::AnalysisResult& result,
                                                                               const std::string& markdownPath) {
  const ca::CoverageReceipt& c = result.Coverage;
  // This comes first because the later checks compare against Required. A zero there would let an
  // empty collection match its scope.
  if (c.Required == 0 || c.Status.empty()) {
    return std::unexpected(analysisValidationError(
        "competitor analysis data is missing its coverage receipt", "coverage_missing",
        "Run collection again with a sellbox version that emits coverage and pass "
        "--required-count for the user-requested scope."));
  }
  // Attempted is what counts here, not Complete. With required=3, attempted=3, complete=2 and
  // partial=1 the report may still be written, and the shortfall becomes a delivery warning.
  if (c.Attempted < c.Required || c.Missing > 0) {
    return std::unexpected(analysisValidationError(
        "competitor analysis candidate scope is incomplete", reasons::kScopeMismatch,
        fmt::format("required={} attempted={} missing={}; lock the full requested candidate set before reporting",
                    c.Required, c.Attempted, c.Missing)));
  }
  if (auto objects = validateCompetitorAnalysisCollectedObjects(c.Required, result); !objects) return objects;

  // The file is read only after the data checks, so a scope error is reported ahead of an
  // unreadable report.
  auto read = pathutils::ReadInputFile(markdownPath, {.bound = pathutils::kTextInput});
  if (!read) {
    return std::unexpected(analysisValidationError("report Markdown could not be read",
                                                             reasons::kInvalidParameterValue, markdownPath));
  }
  const std::string text = std::move(*read);
  std::string topText;
  const bool matched = re2::RE2::PartialMatch(text, reportTopHeadingPattern(), &topText);
  const std::string mode = trimmedLower(result.Metadata.Mode);
  // Only a benchmark over ranked stores must claim a TopN. Other modes, an empty mode and
  // explicitly chosen stores go on to the opposite rule further down.
  if (mode == "benchmark" && !analysisUsesExplicitStoreSelection(result)) {
    if (!matched) {
      return std::unexpected(analysisValidationError(
          fmt::format("benchmark report H1 title must include Top{} to prove the requested delivery scope", c.Required),
          reasons::kScopeMismatch,
          fmt::format("Use the final benchmark title with Top{} before writing the report Markdown.", c.Required)));
    }
    // The comparison is between numbers, so a title with "top 03" satisfies a required 3. The text
    // was captured, since the branch above has already returned when nothing matched.
    const int top = std::stoi(topText);
    if (top != c.Required) {
      return std::unexpected(analysisValidationError(
          fmt::format("report title Top{} does not match required coverage {}", top, c.Required), reasons::kScopeMismatch,
          "Use the user-requested --required-count and regenerate the report from a collection that completes that "
          "scope."));
    }
    return {};
  }
  // The number does not matter here: a single-store report titled "Top1" is refused even though
  // its coverage is 1.
  if (matched) {
    return std::unexpected(analysisValidationError(
        fmt::format("{} report H1 must describe the specified object and must not claim a TopN ranking",
                    mode.empty() ? "specified-object" : mode),
        reasons::kReportMarkdownInvalid,
        "Use the actual store or product name in the final report title; required-count is coverage, not an "
        "industry rank."));
  }
  return {};
}

// The order is fixed: coverage, missing products, missing metrics, then the validation's warnings
// and last the incoming ones.
std::vector<std::string> analysisDeliveryWarnings(const std::vector<std::string>& incoming,
                                                            const ca::AnalysisResult& result,
                                                            const ca::ShopProductEvidenceValidation& validation) {
  std::vector<std::string> all;
  const ca::CoverageReceipt& c = result.Coverage;
  // Both halves are needed: a status of "complete" with fewer complete objects than required still
  // gives the warning.
  if (!(c.Status == "complete" && c.Complete >= c.Required)) {
    all.push_back(fmt::format("collection_coverage_{}: complete={} partial={} failed={} missing={} required={}",
                              c.Status, c.Complete, c.Partial, c.Failed, c.Missing, c.Required));
  }
  std::vector<std::string> empty;
  for (const ca::StoreBenchmark& s : result.Stores) {
    if (!s.Products.empty()) continue;
    std::string name = analysisStoreDomain(s);
    // The supplier name stands in for a store without a usable domain, so that the store still
    // appears in the list.
    empty.push_back(name.empty() ? s.Candidate.SupplierName : std::move(name));
  }
  if (!empty.empty()) {
    std::ranges::sort(empty);
    all.push_back("representative_products_unavailable:" + fmt::format("{}", fmt::join(empty, ",")));
  }
  // The key-metrics section as the report prints it: when no row holds a
  // single figure, every cell of it reads "not obtained", which the
  // delivery must not pass over.
  if (std::vector<std::string> rows = keyMetricsNotObtained(result); !rows.empty()) {
    all.push_back(fmt::format("{}{}: no store's business metrics were obtained, so the 关键经营指标 section "
                              "(key_metrics_raw, key_metrics_derived) reads 本次未取得 for every store",
                              kBusinessMetricsUnavailableWarning, fmt::join(rows, ",")));
  }
  all.insert(all.end(), validation.warnings.begin(), validation.warnings.end());
  all.insert(all.end(), incoming.begin(), incoming.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& w : all) {
    // insert copies the text into the set before the move empties it, so the order of these two
    // steps matters. The first occurrence keeps its place and later repeats are dropped.
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

// Counts from the stores themselves, not from the coverage receipt, so the two can differ. A store
// whose pages failed is still made if it has a product or metrics.
std::optional<agentcontract::OutcomeCounts> analysisStoreOutcomeCounts(const ca::AnalysisResult& result) {
  if (strutil::EqualFold(strutil::TrimSpace(result.Metadata.Mode), "product")) return std::nullopt;
  agentcontract::OutcomeCounts counts;
  counts.total = static_cast<std::int64_t>(result.Stores.size());
  for (const ca::StoreBenchmark& s : result.Stores) {
    const bool pages = s.Status.Status == "ok" || s.Status.Status == "partial";
    if (pages || storeHasMetrics(s) || !s.Products.empty()) ++counts.made;
  }
  // Taken as the remainder, so made and failed add up to the total.
  counts.failed = counts.total - counts.made;
  counts.reason = "no_store_data_obtained";
  return counts;
}

std::vector<std::string> analysisCustomerProfileWarnings(const std::string& outputDir) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; the path as given is then used.
  const std::filesystem::path dir = std::filesystem::absolute(outputDir, ec);
  std::ifstream in(ec ? std::filesystem::path(outputDir) / "customer_profile_summary.json"
                      : dir / "customer_profile_summary.json",
                   std::ios::binary);
  if (!in) return {};
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json value = jsonstrict::DecodeOrDiscarded<nlohmann::json>(bytes);
  if (value.is_discarded()) return {};
  auto summary = ca::DecodeCustomerProfileSummary(value);
  // The match is exact, so a summary marked "customer_profile_summary/v0" gives no warnings even
  // if it decodes.
  if (!summary || summary->schema_version != "customer_profile_summary/v1") return {};
  return summary->warnings;
}

}  // namespace sellbox::app::competitor

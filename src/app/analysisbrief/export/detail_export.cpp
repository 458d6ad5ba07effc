// Paged detail export with completeness proof. Rows are delivered only when
// one of the complete stop reasons holds; any other end is an error that
// names why, and the rows so far stay in memory only.
#include "app/analysisbrief/export/detail_export.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/analysisbrief/reasons.hpp"
#include "ctx/time_limit.hpp"
#include "app/analysisbrief/export/detail_output.hpp"
#include "storedata/executor.hpp"
#include "storedata/source_contract.hpp"
#include "storedata/values.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbdexJSON = jsonstrict::Value;

// Maps a type to the key paths under which its rows may lie, outermost key first. The comparison
// is exact, so the caller passes an already trimmed type. Trade and unknown types get the empty
// list, which makes extractAnalysisBriefDetailPage fail with its "no allowlisted business array"
// error.
const std::vector<std::vector<std::string_view>>& abdexPaths(std::string_view type) {
  static const std::vector<std::vector<std::string_view>> product = {
      {"data", "data"}, {"returnValue"}, {"data", "returnValue"}};
  static const std::vector<std::vector<std::string_view>> visitor = {
      {"data", "data", "data"}, {"data", "data"}, {"returnValue"}, {"data", "returnValue"}, {"dataList"}, {"items"}};
  static const std::vector<std::vector<std::string_view>> account = {{"returnValue"}, {"data", "returnValue"}};
  static const std::vector<std::vector<std::string_view>> none;
  if (type == "product") return product;
  if (type == "visitor") return visitor;
  if (type == "account") return account;
  return none;
}

// Sorting the keys makes two objects with the same members in a different order encode alike. The
// array comparison and the digests below depend on that; the order of array elements still counts.
std::string abdexCanonical(const AbdexJSON& value) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  return jsonstrict::Encode(value, options);
}

}  // namespace

std::string detailDigest(const jsonstrict::Value& value) {
  return strutil::SHA256Hex(abdexCanonical(value));
}

// Only the parameters the type uses are filled in: product takes the end date alone, visitor the
// whole range, and trade reads no date at all.
DetailCall detailSourceCall(const DetailExportOptions& options,
                                                      std::int64_t page) {
  const std::string type(strutil::TrimSpace(options.Type));
  DetailCall call;
  call.known = true;
  if (type == "product") {
    call.path = "ulvo.advisor.data-compass-shop-product";
    call.params = AbdexJSON{{"statisticsType", "day"}, {"statDate", options.EndDate}, {"orderBy", "views"},
                            {"orderModel", "DESC"}, {"pageNo", page}, {"pageSize", options.PageSize}};
  } else if (type == "visitor") {
    call.path = "ulvo.advisor.data-compass-visitor-detail";
    // The page key is spelled pageNO here but pageNo for products, and the sort direction is in
    // lower case. Both calls must keep their own spelling.
    call.params = AbdexJSON{{"startDate", options.StartDate}, {"endDate", options.EndDate}, {"orderBy", "visitPv"},
                            {"orderModel", "desc"}, {"pageNO", page}, {"pageSize", options.PageSize}};
  } else if (type == "account") {
    call.path = "ulvo.advisor.data-compass-account-summary";
    // This call carries no page number, so asking for page 2 would repeat the same request. That
    // is why the export loop settles an account export on its first page.
    call.params = AbdexJSON{
        {"startDate", options.StartDate},
        {"endDate", options.EndDate},
        {"statisticsType", storedata::analysisBriefAccountStatisticsType(options.StartDate, options.EndDate)}};
  } else if (type == "trade") {
    call.path = "ulvo.trade.list-trade-list-mcp";
    // Trade takes a row offset instead of a page number: page 3 with a page size of 20 starts at
    // 20 * (3 - 1) = 40.
    call.params = AbdexJSON{{"start", options.PageSize * (page - 1)}, {"limit", options.PageSize}};
  } else {
    call.known = false;
  }
  return call;
}

// The loose reading is left to analysisBriefInt, and this adds the sign check: 0 passes, -1 gives
// nullopt.
std::optional<std::int64_t> nonNegativeInt(const jsonstrict::Value* value) {
  auto n = storedata::analysisBriefInt(value);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Tries each path of the type and takes the rows from the first one that ends in an array. Further
// arrays are accepted only as exact copies, and the totals found along the way must agree, so a
// reply that can be read in two ways is an error and not a guess.
std::expected<DetailPage, errors::Error> extractAnalysisBriefDetailPage(std::string_view type,
                                                                                     const jsonstrict::Value& reply) {
  DetailPage page;
  std::optional<std::string> firstEncoding;
  std::set<std::int64_t> totals;
  for (const auto& path : abdexPaths(type)) {
    // Collects the objects passed on the way to the array, since a total may sit at any of those
    // levels. For data.data these are the reply itself and its "data" member.
    std::vector<const AbdexJSON*> metadata{&reply};
    const AbdexJSON* current = &reply;
    bool walked = true;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (!current->is_object()) {
        walked = false;
        break;
      }
      const AbdexJSON* next = jsonstrict::Member(*current, path[i]);
      if (next == nullptr) {
        walked = false;
        break;
      }
      current = next;
      if (i + 1 < path.size()) metadata.push_back(current);
    }
    // A path that breaks off or ends in something other than an array is skipped without error. A
    // visitor reply with rows at data.data.data also matches data.data, but finds an object there
    // and moves on.
    if (!walked || !current->is_array()) continue;
    std::string encoding = abdexCanonical(*current);
    // The optional, not the row count, records that an array was found, because an empty array is
    // a valid answer and must not end in the "no array" error below.
    if (firstEncoding) {
      if (*firstEncoding != encoding) {
        return std::unexpected(errors::New("multiple allowlisted business arrays disagree"));
      }
    } else {
      firstEncoding = std::move(encoding);
      page.rows.assign(current->begin(), current->end());
    }
    for (const AbdexJSON* meta : metadata) {
      if (!meta->is_object()) continue;
      for (std::string_view key : {"recordCount", "total"}) {
        const AbdexJSON* v = jsonstrict::Member(*meta, key);
        if (v == nullptr) continue;
        // A key that is present must hold a usable number, so "total": null fails here, while a
        // missing key is simply passed over.
        auto n = nonNegativeInt(v);
        if (!n) return std::unexpected(errors::New(fmt::format("invalid {} metadata", key)));
        totals.insert(*n);
      }
    }
  }
  if (!firstEncoding) {
    return std::unexpected(errors::New(fmt::format("no allowlisted business array found for {}", type)));
  }
  // The set holds parsed numbers, so "25" and 25 count as one total, while recordCount 25 beside
  // total 30 leaves two entries and fails.
  if (totals.size() > 1) return std::unexpected(errors::New("conflicting recordCount/total values"));
  if (totals.size() == 1) page.total = *totals.begin();
  return page;
}

// Only the structure conflict is rewritten: it becomes the subreason under the invalid-response
// reason. Other reasons pass through unchanged with an empty subreason.
errors::Error detailCompletenessError(std::string reason, std::string message) {
  // Pages the program cannot use (no rows it knows, totals that disagree)
  // are the service's answer at fault, not the caller's input.
  std::string subreason;
  if (reason == reasons::kResponseStructureConflict) {
    subreason = std::move(reason);
    reason = reasons::kMcpInvalidResponse;
  }
  return errors::NewAPI(
      std::move(message),
      {errors::WithReason(std::move(reason)), errors::WithSubreason(std::move(subreason)), errors::WithRetryable(false),
       errors::WithHint("No deliverable was written. Report the compact completeness error and stop without changing "
                        "dates, type, or data source.")});
}

DetailExportResult exportAnalysisBriefDetail(const DetailExportOptions& options,
                                                         const storedata::AnalysisBriefExecutor& exec) {
  DetailExportResult result;
  const std::string type(strutil::TrimSpace(options.Type));
  std::set<std::string> rowDigests;
  std::set<std::string> pageDigests;
  std::optional<std::int64_t> knownTotal;

  // The runtime budget bounds every call; a spent budget is an incomplete
  // export, never a smaller file.
  const ctx::Context parent = exec.ctx ? *exec.ctx : (exec.cmd != nullptr ? cli::CommandContext() : ctx::Context());
  ctx::TimeLimit budget(parent, options.MaxDuration);
  // The budget goes into a copy of the executor, so the caller's own context is left as it was.
  storedata::AnalysisBriefExecutor bounded = exec;
  bounded.ctx = budget.context();

  // Ends a run with the rows gathered so far and `complete` still false. It does not touch
  // pagesFetched, so that has to be set before the call.
  auto fail = [&](std::string stop, std::string reason, std::string message) {
    result.stopReason = std::move(stop);
    result.err = detailCompletenessError(std::move(reason), std::move(message));
    return result;
  };
  auto overBudget = [&] {
    return fail("max_duration", reasons::kPaginationIncomplete,
                "detail export exceeded the total runtime budget before completeness was proven");
  };

  for (std::int64_t p = 1; p <= options.MaxPages; ++p) {
    if (budget.expired()) {
      result.pagesFetched = p - 1;
      return overBudget();
    }
    const DetailCall call = detailSourceCall(options, p);
    auto reply = bounded.call(call.path, call.params);
    if (!reply) {
      // A failed call does not count as a fetched page: a failure on page 4 reports 3. The budget
      // is tested before the error is passed on, so a call that failed once time had run out is
      // reported as max_duration and not as an upstream error.
      result.pagesFetched = p - 1;
      if (budget.expired()) return overBudget();
      result.stopReason = "upstream_error";
      result.err = reply.error();
      return result;
    }
    result.pagesFetched = p;
    auto page = extractAnalysisBriefDetailPage(type, *reply);
    if (!page) return fail(reasons::kResponseStructureConflict, reasons::kResponseStructureConflict, page.error().Text());
    if (page->total) {
      // Checked before the page's rows are added, so a total of 45 followed by 46 leaves just the
      // 20 rows of page 1 in the result. A page without a total keeps the one learned earlier.
      if (knownTotal && *knownTotal != *page->total) {
        return fail("total_count_conflict", reasons::kResponseStructureConflict,
                    "detail response total count changed between pages");
      }
      knownTotal = page->total;
    }
    // The digest must be taken before the loop below moves the rows out of the page. It covers the
    // rows in order, without the total.
    const std::string pageDigest = detailDigest(AbdexJSON(page->rows));
    if (!pageDigests.insert(pageDigest).second) {
      return fail("repeated_page", reasons::kPaginationIncomplete,
                  "detail source repeated a page before completeness was proven");
    }
    for (auto& row : page->rows) {
      // The digest is computed in the condition, before the row is moved. Moving empties the row
      // values but not the vector, so page->rows.size() and empty() still describe the fetched
      // page further down.
      if (rowDigests.insert(detailDigest(row)).second) result.rows.push_back(std::move(row));
    }
    const auto delivered = static_cast<std::int64_t>(result.rows.size());
    if (type == "account") {
      // Without a total the single reply is taken as complete; with one, the number of distinct
      // rows must equal it.
      if (!knownTotal || delivered == *knownTotal) {
        result.stopReason = "single_page";
        result.complete = true;
        return result;
      }
      return fail("total_count_mismatch", reasons::kPaginationIncomplete, "account detail row count does not match total");
    }
    // Once a total is known, it alone decides. With 45 rows and pages of 20 the count goes 20, 40,
    // 45 and stops. Repeated rows do not add to the count, and the `continue` skips the short-page
    // rule, so a short page proves nothing here.
    if (knownTotal) {
      if (delivered > *knownTotal) {
        return fail("row_count_exceeds_total", reasons::kResponseStructureConflict, "detail rows exceed source total");
      }
      if (delivered == *knownTotal) {
        result.stopReason = "total_reached";
        result.complete = true;
        return result;
      }
      if (page->rows.empty()) {
        return fail("ended_before_total", reasons::kPaginationIncomplete, "detail pagination ended before total was reached");
      }
      continue;
    }
    // No total is known from here on. An empty first page means an empty source, but an empty page
    // after a full one is not accepted as the end.
    if (page->rows.empty()) {
      if (p == 1) {
        result.stopReason = "empty_first_page";
        result.complete = true;
        return result;
      }
      return fail("unexpected_empty_page", reasons::kPaginationIncomplete,
                  "detail source returned an empty page after a full page");
    }
    // Compares the rows as fetched, not the distinct ones, so a full page holding a repeated row
    // does not pass for the last page.
    if (static_cast<std::int64_t>(page->rows.size()) < options.PageSize) {
      result.stopReason = "short_page";
      result.complete = true;
      return result;
    }
  }
  result.pagesFetched = options.MaxPages;
  return fail("max_pages", reasons::kPaginationIncomplete, "detail export reached max-pages before completeness was proven");
}

// Stores the context as one JSON string under a fixed annotation key, with source_complete set to
// false whatever the stop reason. A null command is ignored.
void setAnalysisBriefDetailErrorContext(cobracmd::Command* cmd, std::size_t rowCount, std::int64_t pagesFetched,
                                        std::string_view stopReason) {
  if (cmd == nullptr) return;
  AbdexJSON context = AbdexJSON::object();
  context["source_complete"] = false;
  context["row_count"] = rowCount;
  context["pages_fetched"] = pagesFetched;
  context["stop_reason"] = std::string(stopReason);
  cmd->Annotations["analysis_brief_detail_error_context"] = jsonstrict::Encode(context);
}

}  // namespace sellbox::app::analysisbrief

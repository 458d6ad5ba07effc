// Compiles a business-data query request (a profile, windows, filters, a limit) into the exact local query call
// the host runs, bound to a frozen plan's coverage request. Requests are decoded strictly; every dataset the
// profile needs must be in the coverage request, and the row cap is the host's, never a LIMIT in the SQL. The
// SQL text helpers here are the only way values enter a statement: as quoted literals.
#include "app/businessdata/query_compiler.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/businessdata/capabilities.hpp"
#include "app/businessdata/query_profiles.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::businessdata {

namespace bdqc_detail {

using BdqcStrings = std::vector<std::string>;

// Refusals raised in this file after decoding go through here and pair a readable message with a
// subreason code. One code can cover several messages: query_period_invalid stands for a bad date
// range, a preset in a compiled period, and a comparison asked for in two ways. RequestDialect
// below builds its faults with errors::New instead, so decoding errors carry no subreason from
// this helper.
errors::Error invalid(std::string message, std::string subreason) {
  return storeengine::invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}


// --- strict request decoding ---------------------------------------------------

// Unknown keys and wrong types refused, null read as absent; a fault names
// the key ("query request key \"limit\" must be an integer").
struct RequestDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules = jsonstrict::fields::kStrict;
  // Turns a decoder mismatch into one sentence naming the key. A range fault reads the same as a
  // plain integer fault, and a bad item inside a list is reported against the whole list as "a
  // list of strings". For objects the member name is used, and an empty member means the request
  // itself was not an object.
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    switch (m.expected) {
      case f::Expect::Object:
        if (m.member.empty()) return errors::New("query request must be a JSON object");
        return want(m.member, "an object");
      case f::Expect::Bool: return want(m.field, "a boolean");
      case f::Expect::Integer:
      case f::Expect::IntegerRange: return want(m.field, "an integer");
      case f::Expect::List:
      case f::Expect::TextItem: return want(m.field, "a list of strings");
      default: return want(m.field, "a string");
    }
  }
  static Error want(std::string_view key, std::string_view what) {
    return errors::New(fmt::format("query request key \"{}\" must be {}", key, what));
  }
  static Error Missing(std::string_view key) { return want(key, "present"); }
  static Error Unknown(std::string_view record, std::string_view key) { return UnknownIn(record, {}, key); }
  // The record name is ignored and the member decides the wording: member "filters" with key
  // "color" gives: unknown key "color" in filters. Unknown passes an empty member, so the same
  // text then ends in "query request".
  static Error UnknownIn(std::string_view /*record*/, std::string_view member, std::string_view key) {
    return errors::New(fmt::format("unknown key \"{}\" in {}", key, member.empty() ? "query request" : member));
  }
};

// The segments are kept as the compact text of the list they were given as.
struct SegmentsCodec {
  // Text that does not decode counts as empty, which keeps it away from Write. The text "[]" does
  // decode, so a list given with no items is not treated as absent.
  static bool Empty(const std::string& text) { return text.empty() || !jsonstrict::Decode(text); }
  static bool Same(const std::string& a, const std::string& b) { return a == b; }
  // Dereferences the decoded value unchecked, so it may be handed only text for which Empty is
  // false.
  static jsonstrict::Value Write(const std::string& text) { return *jsonstrict::Decode(text); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::Value& v, std::string_view key, std::string& out) {
    // Only the outer type is checked here; the items inside the list are kept whatever they are.
    if (!v.is_array()) return std::unexpected(RequestDialect::want(key, "a list"));
    out = jsonstrict::Encode(v);
    return {};
  }
};

// The filter lists in their fixed order, with their JSON keys.
template <typename F>
  requires std::is_same_v<std::remove_const_t<F>, QueryFilters>
auto filterLists(F& f) {
  using BdqcList = std::conditional_t<std::is_const_v<F>, const BdqcStrings, BdqcStrings>;
  // The pairs hold pointers into the caller's filters object, so that object must outlive the
  // returned vector; a const argument yields pointers to const lists.
  // validateBusinessDataQueryFilters walks exactly this table, so a new filter list has to be
  // added here as well as to the QueryFilters field table, or it would be decoded without its
  // count and contents being checked there.
  return std::vector<std::pair<std::string_view, BdqcList*>>{
      {"channel_types", &f.ChannelTypes},       {"regions", &f.Regions},
      {"order_statuses", &f.OrderStatuses},     {"campaign_types", &f.CampaignTypes},
      {"indicator_scopes", &f.IndicatorScopes}, {"logistics_statuses", &f.LogisticsStatuses},
      {"modules", &f.Modules},                  {"product_ids", &f.ProductIDs},
      {"source_types", &f.SourceTypes},         {"profile_types", &f.ProfileTypes},
      {"visitor_countries", &f.VisitorCountries}, {"account_keys", &f.AccountKeys},
  };
}

}  // namespace bdqc_detail

// --- the request file ------------------------------------------------------------

const auto& FieldsOf(std::type_identity<QueryPeriod>) {
  namespace f = jsonstrict::fields;
  using P = QueryPeriod;
  // Built once on the first call and then shared; being static, it can be returned by reference.
  static const auto table = f::Record<P>(
      "period", f::Bytes::Frozen, f::Member("preset", &P::Preset, f::Emit::OmitEmpty),
      f::Member("days", &P::Days, f::Emit::OmitEmpty), f::Member("start", &P::Start, f::Emit::OmitEmpty),
      f::Member("end_exclusive", &P::EndExclusive, f::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<QueryFilters>) {
  namespace f = jsonstrict::fields;
  using F = QueryFilters;
  constexpr auto omit = f::Emit::OmitEmpty;
  // The keys here must match those in filterLists, which names them again for error messages.
  static const auto table = f::Record<F>(
      "filters", f::Bytes::Frozen, f::Member("channel_types", &F::ChannelTypes, omit),
      f::Member("regions", &F::Regions, omit), f::Member("order_statuses", &F::OrderStatuses, omit),
      f::Member("campaign_types", &F::CampaignTypes, omit), f::Member("indicator_scopes", &F::IndicatorScopes, omit),
      f::Member("logistics_statuses", &F::LogisticsStatuses, omit), f::Member("modules", &F::Modules, omit),
      f::Member("product_ids", &F::ProductIDs, omit), f::Member("source_types", &F::SourceTypes, omit),
      f::Member("profile_types", &F::ProfileTypes, omit), f::Member("visitor_countries", &F::VisitorCountries, omit),
      f::Member("account_keys", &F::AccountKeys, omit));
  return table;
}

// The return type is deduced, so the compiler needs this body before any use. That is why the
// field tables stand ahead of the decode and encode functions, and why the tables for the nested
// period and filters come before this one. Schema, profile, period and filters are registered
// without OmitEmpty, unlike the remaining members.
const auto& FieldsOf(std::type_identity<QueryRequest>) {
  namespace f = jsonstrict::fields;
  using R = QueryRequest;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<R>(
      "query request", f::Bytes::Frozen, f::Member("schema", &R::Schema), f::Member("profile", &R::Profile),
      f::Member("period", &R::Period), f::Member("comparison", &R::Comparison, omit),
      f::Member("include_comparison", &R::IncludeComparison, omit), f::Member("filters", &R::Filters),
      f::Member("required_metrics", &R::RequiredMetrics, omit),
      f::Member("required_dimensions", &R::RequiredDimensions, omit), f::Member("limit", &R::Limit, omit),
      f::Member("question", &R::Question, omit), f::Member("limitations", &R::Limitations, omit),
      f::MemberWith<bdqc_detail::SegmentsCodec>("ad_region_segments", &R::AdRegionSegmentsJSON, omit));
  return table;
}

// Fills a local request and hands it out only on success, so a caller never sees one that is
// partly decoded. Only shape and types are settled here; schema name, profile, dates, filter
// values and limit are checked later in compileBusinessDataQueryWithPlan.
std::expected<QueryRequest, errors::Error> decodeBusinessDataQueryRequest(const jsonstrict::Value& value) {
  QueryRequest request;
  if (auto ok = jsonstrict::fields::Decode<bdqc_detail::RequestDialect>(value, request); !ok) {
    return std::unexpected(ok.error());
  }
  return request;
}

// Uses the same field table as decoding, so keys cannot drift apart between reading and writing.
jsonstrict::Value queryRequestJSON(const QueryRequest& request) {
  return jsonstrict::fields::Encode(request);
}

// --- windows and filters -----------------------------------------------------------

std::expected<QueryWindow, errors::Error> explicitBusinessDataQueryWindow(
    std::string_view label, std::string_view preset, std::int64_t days, std::string_view start,
    std::string_view endExclusive) {
  using namespace bdqc_detail;
  // A preset or a day count is relative and would need a reference date to resolve. Only fixed
  // dates are accepted, so a request that still carries either one is refused even when its start
  // and end are valid.
  if (!strutil::TrimSpace(preset).empty() || days != 0) {
    return std::unexpected(
        invalid("compiled query periods must use explicit start and end_exclusive from the frozen plan",
                "query_period_invalid"));
  }
  const auto from = strutil::ParseISODate(strutil::TrimSpace(start));
  const auto to = strutil::ParseISODate(strutil::TrimSpace(endExclusive));
  // The end day is not part of the window, so equal dates describe nothing and are refused:
  // 2024-03-01 to 2024-03-01 fails, while 2024-03-01 to 2024-03-02 is a single day. The null
  // checks must come first, because the comparison dereferences both dates.
  if (!from || !to || std::chrono::sys_days(*from) >= std::chrono::sys_days(*to)) {
    return std::unexpected(
        invalid("query period must be a non-empty half-open YYYY-MM-DD range", "query_period_invalid"));
  }
  // The dates are written back from their parsed form rather than copied, so blanks around the
  // input do not reach the SQL or the output.
  return QueryWindow{std::string(label), storeengine::formatLocalStoreAnalyticsDate(*from),
                                 storeengine::formatLocalStoreAnalyticsDate(*to)};
}

// Finds the one window that all the given datasets share for a purpose. The first match sets it,
// and every later match must have the same start and end. If orders is planned for 2024-03-01 to
// 2024-04-01 and ads for 2024-03-08 to 2024-04-01, the result is query_plan_window_ambiguous,
// since one statement could not cover both truthfully.
std::expected<PlannedWindow, errors::Error> planWindow(
    const std::vector<std::string>& datasets, std::string_view purpose,
    const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  using namespace bdqc_detail;
  std::optional<PlannedWindow> selected;
  for (const auto& dataset : datasets) {
    bool matched = false;
    for (const auto& planned : plan.Datasets) {
      if (planned.Catalog.ID != dataset) continue;
      matched = true;
      bool hasPurpose = false;
      for (const auto& window : planned.Windows) {
        if (window.Purpose != purpose) continue;
        hasPurpose = true;
        if (!selected) {
          selected = PlannedWindow{window.Start, window.EndExclusive, window.Purpose};
        } else if (selected->Start != window.Start || selected->EndExclusive != window.EndExclusive) {
          return std::unexpected(
              invalid("query profile datasets do not share one planned window", "query_plan_window_ambiguous"));
        }
      }
      // Checked for each matching plan entry, so a dataset without this window fails even when
      // another dataset has already supplied one.
      if (!hasPurpose) {
        return std::unexpected(invalid(fmt::format("frozen plan has no {} window for dataset {}", purpose, dataset),
                                       "query_plan_window_missing"));
      }
    }
    if (!matched) {
      return std::unexpected(
          invalid(fmt::format("frozen plan is missing dataset {}", dataset), "query_dataset_not_planned"));
    }
  }
  // Reached only when the dataset list is empty, since any listed dataset has by now set a window
  // or returned an error.
  if (!selected) return std::unexpected(invalid("query profile has no planned window", "query_plan_window_missing"));
  return *selected;
}

// Returns the current window first and the comparison window, if there is one, second. Callers
// rely on that order: compileBusinessDataQueryWithPlan takes the front window for its default
// question. Success means at least one window.
std::expected<std::vector<QueryWindow>, errors::Error> queryWindows(
    const std::vector<std::string>& profileDatasets, const storeengine::LocalStoreAnalyticsDataPlan* plan,
    const QueryRequest& request) {
  using namespace bdqc_detail;
  QueryPeriod period = request.Period;
  // The plan steps in only when both dates are blank. With just one date given the request is kept
  // as it stands and fails the range check, rather than being completed with a date from the plan.
  if (strutil::TrimSpace(period.Start).empty() && strutil::TrimSpace(period.EndExclusive).empty()) {
    if (plan == nullptr) {
      return std::unexpected(invalid("query period is required without a frozen plan", "query_period_invalid"));
    }
    auto primary = planWindow(profileDatasets, "primary", *plan);
    if (!primary) return std::unexpected(primary.error());
    // Planned dates are put into a plain period so that they pass the same check and formatting as
    // dates written in the request.
    period = {"", 0, primary->Start, primary->EndExclusive};
  }
  auto current = explicitBusinessDataQueryWindow("current", period.Preset, period.Days, period.Start,
                                                 period.EndExclusive);
  if (!current) return std::unexpected(current.error());
  std::vector<QueryWindow> windows{std::move(*current)};

  std::optional<QueryPeriod> comparison = request.Comparison;
  if (request.IncludeComparison) {
    // With both forms present there would be two candidate ranges and no rule for choosing, so the
    // request is refused even if they happen to agree.
    if (comparison) {
      return std::unexpected(
          invalid("use include_comparison or explicit comparison, not both", "query_period_invalid"));
    }
    if (plan == nullptr) {
      return std::unexpected(invalid("include_comparison requires a frozen plan", "query_period_invalid"));
    }
    auto planned = planWindow(profileDatasets, "comparison", *plan);
    if (!planned) return std::unexpected(planned.error());
    comparison = QueryPeriod{"", 0, planned->Start, planned->EndExclusive};
  }
  // An explicit comparison arrives here straight from the request. It has no fallback to the plan,
  // so it must carry both of its dates; planned dates are used only through include_comparison.
  if (comparison) {
    auto window = explicitBusinessDataQueryWindow("comparison", comparison->Preset, comparison->Days,
                                                  comparison->Start, comparison->EndExclusive);
    if (!window) return std::unexpected(window.error());
    windows.push_back(std::move(*window));
  }
  return windows;
}

// Stops at the first fault, going through the lists in filterLists order. An empty list passes and
// means no restriction, because sqlIn adds nothing for it. Whether a value is known or supported
// is not decided here.
std::expected<void, errors::Error> validateBusinessDataQueryFilters(const QueryFilters& filters) {
  using namespace bdqc_detail;
  for (const auto& [key, list] : filterLists(filters)) {
    if (list->size() > businessDataMaxFilterValues) {
      return std::unexpected(invalid("each query filter accepts at most 30 values", "query_filter_invalid"));
    }
    for (const auto& value : *list) {
      // The length bound is on the value as written, blanks included.
      if (strutil::TrimSpace(value).empty() || value.size() > businessDataMaxFilterValueBytes) {
        return std::unexpected(
            invalid("query filter values must be non-empty and at most 100 characters", "query_filter_invalid"));
      }
      // Filter values end up inside SQL literals: control bytes (NUL above
      // all) have no business there and are refused rather than quoted.
      if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return std::unexpected(
            invalid(fmt::format("query filter {} values must not contain control characters", key),
                    "query_filter_invalid"));
      }
    }
  }
  return {};
}

// --- compilation -----------------------------------------------------------------------

std::expected<LocalQueryCall, errors::Error> localQueryArguments(
    const storeengine::LocalStoreAnalyticsCoverageRequest& coverage, std::string_view requestPath,
    const std::vector<std::string>& datasets, std::string_view sql, std::string_view question,
    std::int64_t maxRows) {
  using namespace bdqc_detail;
  if (strutil::TrimSpace(coverage.Namespace).empty()) {
    return std::unexpected(invalid("local query namespace is empty", "query_coverage_request_invalid"));
  }
  BdqcStrings sorted;
  for (const auto& d : datasets) sorted.push_back(std::string(strutil::TrimSpace(d)));
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal names side by side, so comparing neighbours finds every duplicate: b, a, b
  // becomes a, b, b and fails at index 2. An empty list passes through this loop and is caught by
  // the size check after it.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].empty() || (i > 0 && sorted[i] == sorted[i - 1])) {
      return std::unexpected(
          invalid("local query datasets must be unique and non-empty", "query_dataset_not_planned"));
    }
  }
  if (sorted.empty() || sorted.size() > 24) {
    return std::unexpected(
        invalid("local query must contain between 1 and 24 datasets", "query_dataset_not_planned"));
  }
  std::set<std::string, std::less<>> named;
  for (const auto& requirement : coverage.Requirements) {
    const auto dataset = std::string(strutil::TrimSpace(requirement.Dataset));
    // The binary search depends on the sort above. Requirements for other datasets are skipped, so
    // the coverage may be wider than the query, and a repeat among those skipped entries is not an
    // error.
    if (!std::binary_search(sorted.begin(), sorted.end(), dataset)) continue;
    if (!named.insert(dataset).second) {
      return std::unexpected(
          invalid("local query coverage contains duplicate datasets", "query_coverage_request_invalid"));
    }
  }
  // The loop above only collects matches; this one proves the other direction, that no queried
  // dataset lacks a requirement.
  for (const auto& dataset : sorted) {
    if (!named.contains(dataset)) {
      return std::unexpected(
          invalid(fmt::format("local query coverage is missing dataset {}", dataset), "query_dataset_not_planned"));
    }
  }
  const auto path = std::string(strutil::TrimSpace(requestPath));
  if (path.empty()) {
    return std::unexpected(invalid("local query coverage request path is empty", "query_coverage_request_invalid"));
  }
  return LocalQueryCall{path, std::string(strutil::TrimSpace(sql)), std::string(strutil::TrimSpace(question)), maxRows};
}

std::expected<QueryCompilation, errors::Error> compileBusinessDataQueryWithPlan(
    const storeengine::LocalStoreAnalyticsCoverageRequest& coverage, std::string_view coverageRequestPath,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const QueryRequest& request) {
  using namespace bdqc_detail;
  if (request.Schema != businessDataQueryRequestSchema) {
    return std::unexpected(invalid("query schema must be business-data-query/v1", "query_schema_invalid"));
  }
  const auto profileID = std::string(strutil::TrimSpace(request.Profile));
  // The map is held in a local variable because profile below is a reference into it and is used
  // until the datasets are copied near the end.
  auto profiles = queryProfiles();
  const auto found = profiles.find(profileID);
  if (found == profiles.end()) return std::unexpected(invalid("query profile is unsupported", "query_profile_invalid"));
  const auto& profile = found->second;

  if (coverage.Schema != storeengine::localStoreAnalyticsCoverageRequestSchema ||
      strutil::TrimSpace(coverage.Namespace).empty() || strutil::TrimSpace(coverageRequestPath).empty()) {
    return std::unexpected(
        invalid("coverage request is not a valid local business data request", "query_coverage_request_invalid"));
  }
  std::set<std::string, std::less<>> covered;
  // Repeated datasets collapse in this set without an error. localQueryArguments looks at the
  // requirements again and refuses a repeat of any dataset the query uses.
  for (const auto& requirement : coverage.Requirements) covered.insert(requirement.Dataset);
  for (const auto& dataset : profile.Datasets) {
    if (!covered.contains(dataset)) {
      return std::unexpected(invalid(
          fmt::format("query profile {} requires dataset {}, which is absent from the frozen coverage request",
                      profileID, dataset),
          "query_dataset_not_planned"));
    }
  }

  // The plan is always passed here, so a request with blank dates takes its primary window and
  // include_comparison is available.
  auto windows = queryWindows(profile.Datasets, &plan, request);
  if (!windows) return std::unexpected(windows.error());
  // This has to run before profile.Compile, which is handed the request with these filter values
  // in it.
  if (auto ok = validateBusinessDataQueryFilters(request.Filters); !ok) return std::unexpected(ok.error());
  if (auto ok = validateBusinessDataQueryCapabilityRequest(request); !ok) return std::unexpected(ok.error());

  // Zero stands for "not given" and takes the default. A negative limit is not replaced and fails
  // the range check below, as does one above the maximum.
  const std::int64_t maxRows = request.Limit == 0 ? businessDataDefaultQueryRows : request.Limit;
  if (maxRows < 1 || maxRows > businessDataMaxQueryRows) {
    return std::unexpected(invalid("query limit must be between 1 and 200", "query_limit_invalid"));
  }

  // The row cap is not passed along; it travels beside the statement in the call and in max_rows.
  auto sql = profile.Compile(request, *windows);
  if (!sql) return std::unexpected(sql.error());

  std::string question = std::string(strutil::TrimSpace(request.Question));
  // Reads the windows, so it must stay ahead of the move into out.Windows below.
  if (question.empty()) {
    question = fmt::format("Business data profile {} for {} to {}", profileID, windows->front().Start,
                           windows->front().EndExclusive);
  }
  auto datasets = profile.Datasets;
  // Gives the compilation a dataset order that does not depend on how the profile lists them.
  // localQueryArguments sorts a copy of its own, so it does not rely on this step.
  std::sort(datasets.begin(), datasets.end());

  auto call = localQueryArguments(coverage, coverageRequestPath, datasets, *sql, question, maxRows);
  if (!call) return std::unexpected(call.error());

  QueryCompilation out;
  out.Schema = std::string(businessDataQueryCompilationSchema);
  out.Profile = request.Profile;
  out.Windows = std::move(*windows);
  out.MaxRows = maxRows;
  out.Datasets = std::move(datasets);
  // Taken from the call rather than from the compiled text, so the recorded statement is the
  // trimmed one that the call carries.
  out.SQL = call->SQL;
  out.Next = localQueryAction(*call);
  return out;
}

// Writes the windows, the two contracts and the next action. Datasets and SQL get no keys of their
// own here, so a reader of this JSON is pointed to "next" for what to run.
jsonstrict::Value queryCompilationJSON(const QueryCompilation& compilation) {
  jsonstrict::Value windows = jsonstrict::Value::array();
  for (const auto& w : compilation.Windows) {
    jsonstrict::Value window = jsonstrict::Value::object();
    window["label"] = w.Label;
    window["start"] = w.Start;
    window["end_exclusive"] = w.EndExclusive;
    windows.push_back(std::move(window));
  }
  jsonstrict::Value result = jsonstrict::Value::object();
  result["mode"] = kQueryModeJSON;
  result["max_rows"] = compilation.MaxRows;
  // Tells the reader that max_rows is not part of the statement, so the SQL alone does not bound
  // the result. The flag below asks for a complete result, not one cut off at the cap.
  result["sql_limit_applied"] = false;
  result["require_untruncated"] = true;
  jsonstrict::Value execution = jsonstrict::Value::object();
  execution["argument_mode"] = "request_path_only";
  execution["use_next_arguments_exactly"] = true;
  // Three plain strings in braces become a JSON array; nlohmann json would make an object only if
  // each element were itself a pair starting with a string.
  execution["forbidden_keys"] = {"namespace", "datasets", "requirements"};
  execution["retry_policy"] = "never_reconstruct_or_retry";

  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = compilation.Schema;
  out["profile"] = compilation.Profile;
  out["windows"] = std::move(windows);
  out["result_contract"] = std::move(result);
  out["execution_contract"] = std::move(execution);
  out["next"] = nextActionJSON(compilation.Next);
  return out;
}

// --- SQL text ---------------------------------------------------------------------------

std::string sqlString(std::string_view value) {
  const auto text = strutil::TrimSpace(value);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Values US and CA on column region give " AND region IN ('US', 'CA')". The leading AND means it
// must follow an existing condition. No values give an empty string, because IN () is not valid
// standard SQL and an empty filter should not restrict anything. The column is inserted unquoted,
// so it has to be a name fixed in code, never text from a request.
std::string sqlIn(std::string_view column, const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::string out = fmt::format(" AND {} IN (", column);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += sqlString(values[i]);
  }
  out += ")";
  return out;
}

// Start is included and end is not, so adjoining windows never count a row twice: a row dated
// 2024-04-01 falls outside a window ending on that date and inside one starting there. The result
// is a bare AND expression and needs parentheses if it is combined with OR.
std::string windowPredicate(std::string_view column, const QueryWindow& window) {
  return fmt::format("{0} >= {1} AND {0} < {2}", column, sqlString(window.Start),
                     sqlString(window.EndExclusive));
}

// For rows that already describe a whole period. Both bounds must equal the window, so a row for
// one week inside a monthly window does not match. The end column has to hold an exclusive end,
// like the window, or nothing lines up.
std::string exactPeriodPredicate(std::string_view startColumn, std::string_view endColumn,
                                             const QueryWindow& window) {
  return fmt::format("{} = {} AND {} = {}", startColumn, sqlString(window.Start), endColumn,
                     sqlString(window.EndExclusive));
}

// Calls the builder once per window and joins the parts in the order given. UNION ALL keeps
// identical rows from different windows, where plain UNION would merge them. The final ORDER BY
// applies to the whole union, so a builder should not end with one of its own, and its parts must
// agree in their columns. With a single window the result is just that part and the ordering.
std::string unionWindows(const std::vector<QueryWindow>& windows,
                                     const std::function<std::string(const QueryWindow&)>& builder,
                                     std::string_view orderBy) {
  std::string out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i > 0) out += "\nUNION ALL\n";
    out += builder(windows[i]);
  }
  out += "\nORDER BY ";
  out += orderBy;
  return out;
}

}  // namespace sellbox::app::businessdata

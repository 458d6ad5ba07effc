// Plans one data requirement against the catalog and an as-of date into the frozen data plan (exact datasets,
// half-open windows, coverage requirements), its strict reader, and the summary and coverage request derived from it.
// The plan is bound by a SHA-256 over its own content with plan_hash blank and catalog records in the catalog's
// declared key order, so a plan read back from a key-sorted file hashes as made and an edited one is refused.
#include "storeengine/plans/data_plan.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/plans/plan_codecs.hpp"
#include "biztime/zone.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

namespace {

using std::chrono::year_month_day;
using Window = LocalStoreAnalyticsHalfOpenWindow;

// Refusals of a requirement and refusals of a plan file share this one kind of error; the
// subreason tells them apart.
errors::Error saplanPlanFail(std::string_view message, std::string_view subreason) {
  return invalidLocalStoreAnalyticsRequirement(std::string(message), std::string(subreason));
}

// Options for the bytes that get hashed. HTML escaping is part of that form: without it a plan
// holding <, > or & would hash differently, and files already written with such text would be
// refused.
jsonstrict::EncodeOptions saplanPlanCompact() {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return options;
}

// The listed keys first in their order, any others after them in byte order.
template <typename Keys>
jsonstrict::Value saplanOrdered(const jsonstrict::Value& v, const Keys& keys) {
  // Anything but an object goes through unchanged, so callers need not test a field's type first.
  if (!v.is_object()) return v;
  jsonstrict::Value out = jsonstrict::Value::object();
  // A listed key the record lacks is skipped, not added as null. With the keys kind and
  // requires_terminal, {"x":1,"kind":"a"} becomes {"kind":"a","x":1}. This relies on the value
  // keeping its insertion order.
  for (auto key : keys) {
    if (const auto* m = jsonstrict::Member(v, key)) out[std::string(key)] = *m;
  }
  // Keys outside the list are kept, so they still count in the hash. Their values are sorted at
  // every depth, because no declared order exists for them.
  for (const auto& key : jsonstrict::SortedKeys(v)) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) out[key] = jsonstrict::SortedDeep(v.at(key));
  }
  return out;
}

// Serves twice: as the order in which a record is hashed and as the set of keys a plan file may
// use in one. Moving an entry changes plan hashes, and a new catalog field must be added here or
// plans carrying it are refused on reading.
constexpr std::array<std::string_view, 19> saplanCatalogKeys = {
    "id",           "view",          "source_dataset",       "description",          "date_semantics",
    "limitations",  "schema_version", "columns",             "partition_field",      "time_grain",
    "business_keys", "freshness_delay_days", "mutable_overlap_days", "max_span_days", "apply_mode",
    "source_adapters", "completeness", "availability",       "dependencies"};

// A catalog record in the catalog's declared key order whatever order it was
// read in, so a plan read back from a key-sorted file hashes as it was made.
// Free-form column semantics are written with sorted keys.
jsonstrict::Value saplanCatalogForHash(const jsonstrict::Value& record) {
  // Orders the top level only. Values of listed keys are copied as they were read, so columns and
  // completeness need their own pass below.
  jsonstrict::Value out = saplanOrdered(record, saplanCatalogKeys);
  if (!out.is_object()) return out;
  if (auto it = out.find("columns"); it != out.end() && it->is_array()) {
    for (auto& column : *it) {
      column = saplanOrdered(column, std::array<std::string_view, 4>{"name", "type", "description", "semantic"});
      if (column.is_object() && column.contains("semantic")) {
        column["semantic"] = jsonstrict::SortedDeep(column["semantic"]);
      }
    }
  }
  if (auto it = out.find("completeness"); it != out.end()) {
    *it = saplanOrdered(*it, std::array<std::string_view, 3>{"kind", "requires_terminal", "requires_exhausted"});
  }
  return out;
}

// A plan's catalog record is checked for its keys only: the reader matches it
// against the current catalog and takes the catalog's own record.
struct SaplanCatalogCodec {
  // No record counts as empty, so none can be dropped by an omit-when-empty rule.
  static bool Empty(const LocalStoreAnalyticsCatalogDataset&) { return false; }
  static bool Same(const LocalStoreAnalyticsCatalogDataset& a, const LocalStoreAnalyticsCatalogDataset& b) {
    return a == b;
  }
  static jsonstrict::Value Write(const LocalStoreAnalyticsCatalogDataset& d) {
    return localStoreAnalyticsCatalogDatasetJSON(d);
  }
  // Leaves the target record at its defaults. A known key with a value of the wrong type passes
  // here and is caught later, when decodeLocalStoreAnalyticsDataPlan compares the whole raw record
  // with the catalog's.
  template <class D>
  static std::expected<void, std::string> Read(const jsonstrict::Value& v, std::string_view key,
                                               LocalStoreAnalyticsCatalogDataset&) {
    if (!v.is_object()) {
      return std::unexpected(
          "json: cannot unmarshal " + std::string(jsonstrict::fields::TypeWord(v)) + " into field " + std::string(key) +
          " of type object");
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(saplanCatalogKeys.begin(), saplanCatalogKeys.end(), it.key()) == saplanCatalogKeys.end()) {
        return std::unexpected(D::Unknown("catalog", it.key()));
      }
    }
    return {};
  }
};

}  // namespace

// --- the tables -------------------------------------------------------------------
// Keys in the plan file's order.

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsDateResolution>) {
  namespace f = jsonstrict::fields;
  using R = LocalStoreAnalyticsDateResolution;
  // Built once on first use and then shared. The order of the members is the order in which they
  // are written, and so part of the plan hash; the same holds for the other tables that make up a
  // plan.
  static const auto table = f::Record<R>(
      "date_resolution", f::Bytes::Frozen, f::Member("policy", &R::Policy),
      f::Member("requested_as_of", &R::RequestedAsOf),
      f::Member("latest_complete_end_exclusive", &R::LatestCompleteEndExclusive),
      f::Member("fallback_applied", &R::FallbackApplied));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsHalfOpenWindow>) {
  namespace f = jsonstrict::fields;
  using W = LocalStoreAnalyticsHalfOpenWindow;
  static const auto table =
      f::Record<W>("window", f::Bytes::Frozen, f::Member("start", &W::Start),
                   f::Member("end_exclusive", &W::EndExclusive), f::Member("purpose", &W::Purpose));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCoverageRequirement>) {
  namespace f = jsonstrict::fields;
  using C = LocalStoreAnalyticsCoverageRequirement;
  // The three fresh_ keys are left out when empty, so a requirement without a mutable part neither
  // shows them nor hashes them.
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<C>(
      "coverage_requirement", f::Bytes::Frozen, f::Member("dataset", &C::Dataset), f::Member("start", &C::Start),
      f::Member("end_exclusive", &C::EndExclusive), f::Member("fresh_after", &C::FreshAfter, omit),
      f::Member("fresh_start", &C::FreshStart, omit), f::Member("fresh_end_exclusive", &C::FreshEndExclusive, omit));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPlannedDataset>) {
  namespace f = jsonstrict::fields;
  using D = LocalStoreAnalyticsPlannedDataset;
  // An empty requested_windows is left out when writing, but the reader refuses a plan without it
  // through localStoreAnalyticsHalfOpenWindowBounds.
  static const auto table = f::Record<D>(
      "datasets", f::Bytes::Frozen, f::MemberWith<SaplanCatalogCodec>("catalog", &D::Catalog),
      f::Member("requested_windows", &D::RequestedWindows, f::Emit::OmitEmpty), f::Member("windows", &D::Windows),
      f::Member("coverage_requirement", &D::CoverageRequirement));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsDataPlan>) {
  namespace f = jsonstrict::fields;
  using P = LocalStoreAnalyticsDataPlan;
  // A plan not yet bound to a namespace has no namespace key at all. Binding adds the key, which
  // changes the hashed text and makes a new hash necessary.
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<P>(
      "plan", f::Bytes::Frozen, f::Member("schema", &P::Schema), f::Member("plan_hash", &P::PlanHash),
      f::Member("namespace", &P::Namespace, omit), f::Member("catalog_schema", &P::CatalogSchema),
      f::Member("requirement_hash", &P::RequirementHash), f::Member("timezone", &P::Timezone),
      f::Member("as_of", &P::AsOf), f::Member("date_resolution", &P::DateResolution),
      f::Member("source_datasets", &P::SourceDatasets), f::Member("datasets", &P::Datasets),
      f::Member("original_question", &P::OriginalQuestion, omit),
      f::Member("analysis_limitations", &P::AnalysisLimitations, omit), f::Member("report_kind", &P::ReportKind, omit));
  return table;
}

// Printed only.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsDataPlanSummary>) {
  namespace f = jsonstrict::fields;
  using S = LocalStoreAnalyticsDataPlanSummary;
  static const auto table = f::Record<S>(
      "plan summary", f::Bytes::Frozen, f::Member("schema", &S::Schema), f::Member("plan_hash", &S::PlanHash),
      f::Member("timezone", &S::Timezone), f::Member("as_of", &S::AsOf),
      f::Member("date_resolution", &S::DateResolution), f::Member("plan_path", &S::PlanPath),
      f::Member("datasets", &S::Datasets), f::Member("next_action", &S::NextAction));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCoverageRequest>) {
  namespace f = jsonstrict::fields;
  using R = LocalStoreAnalyticsCoverageRequest;
  static const auto table = f::Record<R>(
      "coverage request", f::Bytes::Frozen, f::Member("schema", &R::Schema), f::Member("namespace", &R::Namespace),
      f::Member("request_id", &R::RequestID), f::Member("output_path", &R::OutputPath),
      f::Member("requirements", &R::Requirements));
  return table;
}

namespace {

// The plan as JSON; for its hash the plan_hash is blank and each catalog
// record is the one `catalogs` holds (as read from the file) when given,
// in the catalog's declared key order.
jsonstrict::Value saplanPlanValue(const LocalStoreAnalyticsDataPlan& plan, const std::vector<jsonstrict::Value>* catalogs,
                                  bool forHash) {
  jsonstrict::Value out = jsonstrict::fields::Encode(plan);
  if (!forHash) return out;
  // The hash cannot cover itself. The key stays with an empty value, and maker and reader must
  // both hash it that way.
  out["plan_hash"] = std::string();
  auto& datasets = out["datasets"];
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    // While a plan file is being read, the typed plan still holds default catalog records, so
    // hashing must use the raw ones. Planning has full records in the plan itself and passes null.
    auto& record = datasets[i]["catalog"];
    record = saplanCatalogForHash(catalogs != nullptr && i < catalogs->size() ? (*catalogs)[i] : record);
  }
  return out;
}

// The one place where a plan hash is made, for planning, binding and reading alike, so the three
// cannot drift apart.
std::string saplanHashValue(const LocalStoreAnalyticsDataPlan& plan, const std::vector<jsonstrict::Value>* catalogs) {
  return strutil::SHA256Hex(jsonstrict::Encode(saplanPlanValue(plan, catalogs, true), saplanPlanCompact()));
}

// Writes seconds since 1970 as an RFC 3339 text: 90061 becomes 1970-01-02T01:01:01Z. Rounding down
// to the day, not towards zero, keeps earlier times right: -1 is 1969-12-31T23:59:59Z.
std::string saplanUTCText(std::int64_t unixSeconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unixSeconds)};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const year_month_day date{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02dZ", formatLocalStoreAnalyticsDate(date).c_str(),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Compares by position and ignores the purpose. That is enough because the planner fills both
// lists in the same order, primary first and then comparison.
bool saplanWindowDatesDiffer(const std::vector<Window>& a, const std::vector<Window>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Start != b[i].Start || a[i].EndExclusive != b[i].EndExclusive) return true;
  }
  return false;
}

Window saplanAsWindow(const LocalStoreAnalyticsRequirementPeriod& p, std::string_view purpose) {
  return Window{p.Start, p.EndExclusive, std::string(purpose)};
}

}  // namespace

// --- strict decoding of a plan file ---------------------------------------------

namespace {

// The two lists run in parallel: catalogs[i] is the raw record of plan.Datasets[i]. Both the hash
// and the catalog match rely on that.
struct SaplanReadPlan {
  LocalStoreAnalyticsDataPlan plan;
  std::vector<jsonstrict::Value> catalogs;  // each planned dataset's record as read
};

std::expected<SaplanReadPlan, std::string> saplanDecodePlan(const jsonstrict::Value& v) {
  SaplanReadPlan out;
  // Runs first, so the field shapes are already checked when the raw records are collected below.
  if (auto r = jsonstrict::fields::Decode<LocalStoreAnalyticsPlanFileDialect>(v, out.plan); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (const auto* datasets = jsonstrict::Member(v, "datasets"); datasets != nullptr && datasets->is_array()) {
    for (const auto& item : *datasets) {
      const auto* record = jsonstrict::Member(item, "catalog");
      // A missing or null record still takes a place as an empty object. Skipping it would shift
      // the later records onto the wrong datasets; the empty one has no id and fails the catalog
      // match.
      out.catalogs.push_back(record != nullptr && !record->is_null() ? *record : jsonstrict::Value::object());
    }
  }
  return out;
}

}  // namespace

// --- JSON forms -------------------------------------------------------------------

jsonstrict::Value localStoreAnalyticsHalfOpenWindowJSON(const LocalStoreAnalyticsHalfOpenWindow& w) {
  return jsonstrict::fields::Encode(w);
}

jsonstrict::Value localStoreAnalyticsCoverageRequirementJSON(const LocalStoreAnalyticsCoverageRequirement& c) {
  return jsonstrict::fields::Encode(c);
}

jsonstrict::Value localStoreAnalyticsDataPlanJSON(const LocalStoreAnalyticsDataPlan& plan) {
  // Keeps the stored plan_hash and does not reorder the catalog records, unlike the form that is
  // hashed.
  return saplanPlanValue(plan, nullptr, false);
}

jsonstrict::Value localStoreAnalyticsDataPlanSummaryJSON(const LocalStoreAnalyticsDataPlanSummary& s) {
  return jsonstrict::fields::Encode(s);
}

jsonstrict::Value localStoreAnalyticsCoverageRequestJSON(const LocalStoreAnalyticsCoverageRequest& r) {
  return jsonstrict::fields::Encode(r);
}

// --- planning -------------------------------------------------------------------------

std::expected<LocalStoreAnalyticsDataPlan, errors::Error> planLocalStoreAnalyticsRequirement(
    const LocalStoreAnalyticsDataRequirement& requirement, std::string_view asOfText) {
  // Planning checks and normalises the input, expands the needs into datasets, derives the last
  // complete day, resolves the windows of each need, merges them per dataset and hashes the
  // result. The first failure ends it, and no partial plan is returned.
  if (requirement.Schema != localStoreAnalyticsRequirementSchema) {
    return std::unexpected(saplanPlanFail("unsupported requirement schema", "requirement_schema_invalid"));
  }
  if (requirement.Needs.empty() || requirement.Needs.size() > 32) {
    return std::unexpected(saplanPlanFail("needs must contain 1-32 entries", "requirement_needs_invalid"));
  }
  std::string zoneName = strutil::Trim(requirement.Timezone);
  // From here on the resolved name is used: it goes into the plan and into the requirement hash,
  // not the text the caller gave.
  if (zoneName.empty()) zoneName = std::string(localStoreAnalyticsDefaultTimezone);
  auto zone = biztime::LoadZone(zoneName);
  if (!zone) return std::unexpected(saplanPlanFail("timezone is invalid", "requirement_timezone_invalid"));
  auto asOf = strutil::ParseISODate(strutil::TrimView(asOfText));
  if (!asOf) return std::unexpected(saplanPlanFail("as-of must use YYYY-MM-DD", "requirement_as_of_invalid"));
  // Case and outer blanks do not matter, so " Latest_Complete " is accepted, and a blank policy
  // means strict.
  std::string policy = strutil::Lower(strutil::TrimView(requirement.DatePolicy));
  if (policy.empty()) policy = "strict";
  if (policy != "strict" && policy != "latest_complete") {
    return std::unexpected(
        saplanPlanFail("date_policy must be strict or latest_complete", "requirement_date_policy_invalid"));
  }

  // Kept in a local for the whole function, because byID holds pointers into its datasets.
  const auto catalog = localStoreAnalyticsCatalog();
  std::map<std::string, const LocalStoreAnalyticsCatalogDataset*, std::less<>> byID;
  for (const auto& d : catalog.Datasets) byID.emplace(d.ID, &d);

  // Runs parallel to requirement.Needs: expanded[i] lists the dataset ids of need i, dependencies
  // included.
  std::vector<std::vector<std::string>> expanded;
  // Starts at one day, so the as-of day itself is never counted as complete, even if the catalog
  // gives a delay of zero.
  std::int64_t delay = 1;
  for (const auto& need : requirement.Needs) {
    auto names = localStoreAnalyticsRequirementDatasetIDs(strutil::TrimView(need.Dataset));
    if (!names.Known) {
      return std::unexpected(
          saplanPlanFail("unknown dataset " + strutil::Quote(need.Dataset), "requirement_dataset_unknown"));
    }
    std::vector<std::string> ids;
    for (const auto& id : names.IDs) {
      auto it = byID.find(id);
      if (it == byID.end()) return std::unexpected(saplanPlanFail("catalog entry is missing", "catalog_entry_missing"));
      ids.push_back(id);
      // Dependencies are taken one level deep; those of a dependency are not followed.
      for (const auto& dep : it->second->Dependencies) ids.push_back(dep);
    }
    ids = uniqueLocalStoreAnalyticsStrings(ids);
    // Looks each id up again because the dependencies have not been checked yet. The later
    // byID.at(id) relies on this.
    for (const auto& id : ids) {
      auto it = byID.find(id);
      if (it == byID.end()) {
        return std::unexpected(saplanPlanFail("catalog dependency is missing", "catalog_entry_missing"));
      }
      // The slowest dataset of all needs sets the delay for the whole plan, so under
      // latest_complete every need is measured against the same end.
      delay = std::max(delay, it->second->FreshnessDelayDays);
    }
    expanded.push_back(std::move(ids));
  }
  // The end is exclusive. With as-of 2025-03-31 a delay of 1 gives 2025-03-31, so the last
  // complete day is the 30th; a delay of 3 gives 2025-03-29, so it is the 28th.
  const auto latestEnd = addLocalStoreAnalyticsDays(*asOf, 1 - delay);
  const bool latest = policy == "latest_complete";

  bool fallback = false;
  // The map is sorted by id, which also fixes the order of plan.Datasets whatever the order of the
  // needs.
  std::map<std::string, std::pair<std::vector<Window>, std::vector<Window>>> perDataset;  // requested, effective
  for (std::size_t i = 0; i < requirement.Needs.size(); ++i) {
    const auto& need = requirement.Needs[i];
    auto requested = resolveLocalStoreAnalyticsRequirementPeriod(need.Period, *asOf, *zone, nullptr);
    if (!requested) return std::unexpected(requested.error());
    // Under strict the effective period is a copy of the requested one, so the two window lists
    // agree and no fallback is recorded.
    auto effective = latest ? resolveLatestCompleteLocalStoreAnalyticsPeriod(need.Period, *requested, *zone, latestEnd)
                            : requested;
    if (!effective) return std::unexpected(effective.error());
    std::vector<Window> requestedWindows{saplanAsWindow(*requested, "primary")};
    std::vector<Window> effectiveWindows{saplanAsWindow(*effective, "primary")};
    if (need.Comparison) {
      const auto& cmp = *need.Comparison;
      // A comparison may be defined relative to the primary period, so it is resolved with that
      // period at hand.
      auto requestedCmp = resolveLocalStoreAnalyticsRequirementPeriod(cmp, *asOf, *zone, &*requested);
      if (!requestedCmp) return std::unexpected(requestedCmp.error());
      std::expected<LocalStoreAnalyticsRequirementPeriod, errors::Error> effectiveCmp = requestedCmp;
      if (latest) {
        // previous_period is resolved afresh from the effective primary period. Moving the
        // requested comparison on its own could detach it from the primary period really planned.
        // Other comparisons do not lean on the primary here and are pulled back by themselves.
        if (strutil::Lower(strutil::TrimView(cmp.Preset)) == "previous_period") {
          effectiveCmp = resolveLocalStoreAnalyticsRequirementPeriod(cmp, latestEnd, *zone, &*effective);
        } else {
          effectiveCmp = resolveLatestCompleteLocalStoreAnalyticsPeriod(cmp, *requestedCmp, *zone, latestEnd);
        }
      }
      if (!effectiveCmp) return std::unexpected(effectiveCmp.error());
      requestedWindows.push_back(saplanAsWindow(*requestedCmp, "comparison"));
      effectiveWindows.push_back(saplanAsWindow(*effectiveCmp, "comparison"));
    }
    // One differing window in any need marks the whole plan.
    if (saplanWindowDatesDiffer(requestedWindows, effectiveWindows)) fallback = true;
    // The windows of a need go to every dataset it expands to. A dataset named by two needs
    // gathers the windows of both, and they are normalised together below.
    for (const auto& id : expanded[i]) {
      auto& slot = perDataset[id];
      slot.first.insert(slot.first.end(), requestedWindows.begin(), requestedWindows.end());
      slot.second.insert(slot.second.end(), effectiveWindows.begin(), effectiveWindows.end());
    }
  }

  LocalStoreAnalyticsDataPlan plan;
  std::vector<std::string> sources;
  for (const auto& [id, lists] : perDataset) {
    const auto& entry = *byID.at(id);
    LocalStoreAnalyticsPlannedDataset planned;
    planned.Catalog = entry;
    planned.RequestedWindows = normalizeLocalStoreAnalyticsRequirementWindows(lists.first);
    planned.Windows = normalizeLocalStoreAnalyticsRequirementWindows(lists.second);
    // front() needs at least one window, and each slot received a primary one above.
    std::string start = planned.Windows.front().Start;
    std::string end = planned.Windows.front().EndExclusive;
    // Takes the envelope of all windows; text comparison works because YYYY-MM-DD sorts by date.
    // January and March alone give 2025-01-01 to 2025-04-01, so the February between them is part
    // of the checked and required range.
    for (const auto& w : planned.Windows) {
      start = std::min(start, w.Start);
      end = std::max(end, w.EndExclusive);
    }
    if (auto ok = validateLocalStoreAnalyticsCatalogWindow(start, end, *asOf, *zone, entry); !ok) {
      return std::unexpected(ok.error());
    }
    auto& cov = planned.CoverageRequirement;
    cov.Dataset = id;
    cov.Start = start;
    cov.EndExclusive = end;
    const auto endDate = strutil::ParseISODate(end);
    if (!endDate) return std::unexpected(saplanPlanFail("snapshot anchor is invalid", "requirement_period_invalid"));
    // A snapshot or point dataset needs only its last day: an exclusive end of 2025-04-01 moves
    // the coverage start to 2025-03-31. The planned windows keep their full range.
    if (entry.ApplyMode == "replace_snapshot" || entry.TimeGrain == "point") {
      cov.Start = formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*endDate, -1));
    }
    // Days from the cutoff on may still change. With as-of 2025-03-31 and an overlap of 7 the
    // cutoff is 2025-03-24. A window ending exactly there contains no such day, because its end is
    // exclusive, so the test is strictly greater.
    const auto cutoff = addLocalStoreAnalyticsDays(*asOf, -entry.MutableOverlapDays);
    if (std::chrono::sys_days(*endDate) > std::chrono::sys_days(cutoff)) {
      // Midnight of the as-of day in the plan's zone, written in UTC: eight hours ahead of UTC,
      // 2025-03-31 becomes 2025-03-30T16:00:00Z.
      cov.FreshAfter = saplanUTCText(localStoreAnalyticsMidnightUTC(*asOf, *zone));
      // The fresh range must not begin before the coverage does. This needs cov.Start in its final
      // form, so it has to follow the snapshot adjustment: cutoff 2025-03-24 and a snapshot start
      // of 2025-03-31 give 2025-03-31.
      cov.FreshStart = std::max(formatLocalStoreAnalyticsDate(cutoff), cov.Start);
      cov.FreshEndExclusive = cov.EndExclusive;
    }
    sources.push_back(entry.SourceDataset);
    // `cov` refers into `planned`, so it must not be used after this move.
    plan.Datasets.push_back(std::move(planned));
  }

  // Several datasets can come from the same source, which is then listed once.
  sources = uniqueLocalStoreAnalyticsStrings(sources);
  const auto& order = localStoreAnalyticsDatasetOrder();
  // A source outside the known order gets -1 and sorts before all known ones; the stable sort
  // keeps such sources in their earlier order.
  auto position = [&](const std::string& name) -> std::ptrdiff_t {
    auto it = std::find(order.begin(), order.end(), name);
    return it == order.end() ? -1 : it - order.begin();
  };
  std::stable_sort(sources.begin(), sources.end(),
                   [&](const std::string& a, const std::string& b) { return position(a) < position(b); });

  auto requirementHash = hashLocalStoreAnalyticsRequirement(requirement, zoneName);
  if (!requirementHash) return std::unexpected(requirementHash.error());

  plan.Schema = std::string(localStoreAnalyticsDataPlanSchema);
  plan.CatalogSchema = std::string(localStoreAnalyticsCatalogSchema);
  plan.RequirementHash = std::move(*requirementHash);
  plan.Timezone = zoneName;
  plan.AsOf = formatLocalStoreAnalyticsDate(*asOf);
  // Filled by position, so the order must match the struct's members. The latest complete end is
  // recorded under strict too, where it moved nothing, and the reader requires it to be a valid
  // date.
  plan.DateResolution = {policy, plan.AsOf, formatLocalStoreAnalyticsDate(latestEnd), fallback};
  plan.SourceDatasets = std::move(sources);
  // Has to come last: the hash covers every field set above, and a later change would make the
  // reader refuse the plan.
  plan.PlanHash = saplanHashValue(plan, nullptr);
  return plan;
}

// The stored PlanHash is blanked before hashing, so the result can be compared with it. The plan's
// catalog records must be filled in, as they are after planning or decoding.
std::expected<std::string, errors::Error> hashLocalStoreAnalyticsDataPlan(const LocalStoreAnalyticsDataPlan& plan) {
  return saplanHashValue(plan, nullptr);
}

std::expected<LocalStoreAnalyticsDataPlan, errors::Error> bindLocalStoreAnalyticsPlanNamespace(
    const LocalStoreAnalyticsDataPlan& plan, std::string_view nameSpace) {
  std::string trimmed = strutil::Trim(nameSpace);
  if (trimmed.empty()) return std::unexpected(saplanPlanFail("plan namespace is empty", "plan_namespace_invalid"));
  // Works on a copy, so the caller's plan keeps its own namespace and hash. The namespace is
  // hashed, so the same plan bound to two namespaces has two different hashes.
  LocalStoreAnalyticsDataPlan out = plan;
  out.Namespace = std::move(trimmed);
  out.PlanHash = saplanHashValue(out, nullptr);
  return out;
}

// --- reading ----------------------------------------------------------------------------

std::expected<LocalStoreAnalyticsWindowBounds, errors::Error> localStoreAnalyticsHalfOpenWindowBounds(
    const std::vector<LocalStoreAnalyticsHalfOpenWindow>& windows) {
  // Returns the earliest start and latest end of the windows, and refuses the whole list when one
  // window is malformed.
  if (windows.empty()) return std::unexpected(saplanPlanFail("planned requested windows are missing", "prepare_plan_invalid"));
  LocalStoreAnalyticsWindowBounds out;
  for (const auto& w : windows) {
    if (!strutil::ParseISODate(w.Start)) {
      return std::unexpected(saplanPlanFail("planned requested window start is invalid", "prepare_plan_invalid"));
    }
    // Both texts are known to be dates before they are compared, so text order is date order.
    // Equal dates would be an empty window and are refused.
    if (!strutil::ParseISODate(w.EndExclusive) || w.EndExclusive <= w.Start) {
      return std::unexpected(saplanPlanFail("planned requested window end is invalid", "prepare_plan_invalid"));
    }
    // An empty start means no window has been taken yet. The end needs no such test, since an
    // empty text is smaller than any date.
    if (out.Start.empty() || w.Start < out.Start) out.Start = w.Start;
    if (w.EndExclusive > out.EndExclusive) out.EndExclusive = w.EndExclusive;
  }
  return out;
}

// Checks run from the outside in: JSON syntax, command envelope, field shapes, schema, hash, and
// then the meaning of the fields and datasets. An edited date is therefore reported as a hash
// mismatch, not as an invalid date.
std::expected<LocalStoreAnalyticsDataPlan, errors::Error> decodeLocalStoreAnalyticsDataPlan(std::string_view bytes) {
  auto invalid = [](std::string_view why) { return saplanPlanFail(fmt::format("plan file is invalid: {}", why), "prepare_plan_invalid"); };
  auto value = jsonstrict::Decode(bytes);
  if (!value) {
    const auto kind = value.error().kind;
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(saplanPlanFail("plan file contains trailing JSON", "prepare_plan_invalid"));
    }
    return std::unexpected(invalid(value.error().message));
  }
  // Points into `value`, which must stay alive until the plan has been decoded.
  const jsonstrict::Value* planValue = &*value;
  if (value->is_object()) {
    const auto* success = jsonstrict::Member(*value, "success");
    const auto* data = jsonstrict::Member(*value, "data");
    // Saved command output is accepted as well as a bare plan: for {"success":true,"data":{...}}
    // the plan is what data holds. Only the boolean true counts, and a null data is not unwrapped.
    const bool succeeded = success != nullptr && success->is_boolean() && success->get<bool>();
    if (succeeded && data != nullptr && !data->is_null()) {
      planValue = data;
    } else if (value->contains("error")) {
      // Without this case a failed command's output would be refused for its unknown fields, which
      // hides the real cause.
      return std::unexpected(saplanPlanFail(
          "plan file contains a failed command envelope; rerun plan into a clean round output path",
          "prepare_plan_failed_output"));
    }
  }
  auto decoded = saplanDecodePlan(*planValue);
  if (!decoded) return std::unexpected(invalid(decoded.error()));
  auto& plan = decoded->plan;
  // Tested before the hash, so a plan of another schema is told so and not called edited.
  if (plan.Schema != localStoreAnalyticsDataPlanSchema || plan.CatalogSchema != localStoreAnalyticsCatalogSchema) {
    return std::unexpected(saplanPlanFail("plan schema is unsupported", "prepare_plan_schema_invalid"));
  }
  // Uses the records as they stand in the file, since the typed ones are still at their defaults.
  const std::string expected = saplanHashValue(plan, &decoded->catalogs);
  // A SHA-256 is 64 hex digits; upper and lower case are both accepted.
  if (plan.PlanHash.size() != 64 || !strutil::EqualFold(plan.PlanHash, expected)) {
    return std::unexpected(saplanPlanFail("plan hash does not match its content", "prepare_plan_hash_mismatch"));
  }
  if (!strutil::ParseISODate(plan.AsOf)) {
    return std::unexpected(saplanPlanFail("plan as_of is invalid", "prepare_plan_invalid"));
  }
  const auto& dr = plan.DateResolution;
  if (dr.Policy != "strict" && dr.Policy != "latest_complete") {
    return std::unexpected(saplanPlanFail("plan date resolution policy is invalid", "prepare_plan_invalid"));
  }
  // The same date is stored in two places, and the plan is valid only if they agree.
  if (dr.RequestedAsOf != plan.AsOf) {
    return std::unexpected(saplanPlanFail("plan requested as-of does not match as_of", "prepare_plan_invalid"));
  }
  if (!strutil::ParseISODate(dr.LatestCompleteEndExclusive)) {
    return std::unexpected(saplanPlanFail("plan latest complete boundary is invalid", "prepare_plan_invalid"));
  }
  const auto catalog = localStoreAnalyticsCatalog();
  std::map<std::string, const LocalStoreAnalyticsCatalogDataset*, std::less<>> byID;
  for (const auto& d : catalog.Datasets) byID.emplace(d.ID, &d);
  const jsonstrict::EncodeOptions sorted{.sort_keys = true};
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < plan.Datasets.size(); ++i) {
    auto& planned = plan.Datasets[i];
    // The index is in range because saplanDecodePlan stores one record for each dataset, even for
    // a missing one.
    const auto& record = decoded->catalogs[i];
    const auto* idValue = jsonstrict::Member(record, "id");
    // A missing id or one that is not text becomes "", finds no entry and is refused as a
    // mismatch.
    const std::string id = idValue != nullptr && idValue->is_string() ? idValue->get<std::string>() : std::string();
    auto it = byID.find(id);
    // Both sides are encoded with sorted keys, so only content counts. A correctly hashed plan is
    // still refused once the catalog entry has changed, for instance in its freshness delay.
    if (it == byID.end() ||
        jsonstrict::Encode(record, sorted) != jsonstrict::Encode(localStoreAnalyticsCatalogDatasetJSON(*it->second), sorted)) {
      return std::unexpected(saplanPlanFail("plan catalog entry does not match the current catalog",
                                            "prepare_plan_catalog_mismatch"));
    }
    // Each dataset may appear once, and its coverage requirement must name that same dataset.
    if (std::find(seen.begin(), seen.end(), id) != seen.end() || planned.CoverageRequirement.Dataset != id) {
      return std::unexpected(saplanPlanFail("plan datasets are invalid", "prepare_plan_dataset_invalid"));
    }
    seen.push_back(id);
    // Called only to validate both window lists; the bounds themselves are dropped.
    if (auto ok = localStoreAnalyticsHalfOpenWindowBounds(planned.RequestedWindows); !ok) return std::unexpected(ok.error());
    if (auto ok = localStoreAnalyticsHalfOpenWindowBounds(planned.Windows); !ok) return std::unexpected(ok.error());
    // Fills the record that SaplanCatalogCodec left at its defaults. Without it the decoded plan
    // would carry no dataset ids, which the summary needs.
    planned.Catalog = *it->second;
  }
  // The loop above accepts an empty list silently, so it is refused here.
  if (plan.Datasets.empty()) {
    return std::unexpected(saplanPlanFail("plan contains no datasets", "prepare_plan_dataset_invalid"));
  }
  // `plan` is a reference into `decoded`, so without the explicit move the whole plan would be
  // copied.
  return std::move(plan);
}

std::expected<LocalStoreAnalyticsDataPlan, errors::Error> readLocalStoreAnalyticsDataPlan(const std::string& path) {
  auto bytes = pathutils::ReadFile(path);
  // A read failure is passed on as it is, which keeps it apart from a plan file with invalid
  // content.
  if (!bytes) return std::unexpected(bytes.error());
  return decodeLocalStoreAnalyticsDataPlan(*bytes);
}

LocalStoreAnalyticsDataPlanSummary summarizeLocalStoreAnalyticsDataPlan(std::string_view planPath,
                                                                        const LocalStoreAnalyticsDataPlan& plan) {
  LocalStoreAnalyticsDataPlanSummary out;
  out.Schema = plan.Schema;
  out.PlanHash = plan.PlanHash;
  out.Timezone = plan.Timezone;
  out.AsOf = plan.AsOf;
  out.DateResolution = plan.DateResolution;
  out.PlanPath = strutil::Trim(planPath);
  // Lists dataset ids only; windows and coverage stay in the plan file that PlanPath names.
  for (const auto& d : plan.Datasets) out.Datasets.push_back(d.Catalog.ID);
  out.NextAction = std::string(localStoreAnalyticsPlanNextAction);
  return out;
}

LocalStoreAnalyticsCoverageRequest buildLocalStoreAnalyticsCoverageRequestWithOutputPath(
    std::string_view outputPath, const LocalStoreAnalyticsDataPlan& plan) {
  LocalStoreAnalyticsCoverageRequest out;
  out.Schema = std::string(localStoreAnalyticsCoverageRequestSchema);
  out.Namespace = strutil::Trim(plan.Namespace);
  // A plan never bound to a namespace is asked about under the default one; the plan itself is not
  // changed.
  if (out.Namespace.empty()) out.Namespace = std::string(localStoreAnalyticsDefaultNamespace);
  // Ties the request to the exact plan: the same plan gives the same id, and binding it to another
  // namespace gives a new one.
  out.RequestID = plan.PlanHash;
  out.OutputPath = strutil::Trim(outputPath);
  for (const auto& d : plan.Datasets) out.Requirements.push_back(d.CoverageRequirement);
  return out;
}

}  // namespace sellbox::storeengine

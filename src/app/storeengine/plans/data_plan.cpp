/*
 * Turns a data requirement into a hashed plan of datasets and date windows, reads such plans back,
 * and derives a summary and a coverage request from them. Planning expands each need to catalog
 * datasets, resolves its periods, merges the windows per dataset and hashes the result last.
 * Binding a namespace alters the hashed content, so it hashes again. Reading checks the shape,
 * then the schema, the hash, the dates and finally each catalog record against the current
 * catalog. Writer and hash share one JSON builder, so a change to its keys or their order changes
 * plan hashes and makes earlier plan files fail the check. Dates travel as ISO text and are often
 * compared as strings.
 */
#include "app/storeengine/plans/data_plan.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/storeengine/catalog/capabilities.hpp"
#include "biztime/zone.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeengine {

namespace {

using std::chrono::year_month_day;
using Window = localStoreAnalyticsHalfOpenWindow;

// Planning and plan reading both report their own failures through this one error kind, so callers
// have to tell the cases apart by the subreason.
errors::Error saplanPlanFail(std::string_view message, std::string_view subreason) {
  return invalidLocalStoreAnalyticsRequirement(std::string(message), std::string(subreason));
}

// These options shape the bytes that get hashed. Changing them alters the hash of plans whose text
// is encoded differently as a result, and stored plan files then no longer match.
jsonstrict::EncodeOptions saplanPlanCompact() {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return options;
}

jsonstrict::Value saplanStringList(const std::vector<std::string>& values) {
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// A value with every object's keys in ascending order, at any depth.
jsonstrict::Value saplanSortedDeep(const jsonstrict::Value& v) {
  // Arrays keep their order, since position carries meaning there. Only the objects inside them
  // are sorted.
  if (v.is_array()) {
    jsonstrict::Value out = jsonstrict::Value::array();
    for (const auto& item : v) out.push_back(saplanSortedDeep(item));
    return out;
  }
  if (!v.is_object()) return v;
  jsonstrict::Value out = jsonstrict::Value::object();
  for (const auto& key : jsonstrict::SortedKeys(v)) out[key] = saplanSortedDeep(v.at(key));
  return out;
}

// The listed keys first in their order, any others after them in byte order.
template <typename Keys>
jsonstrict::Value saplanOrdered(const jsonstrict::Value& v, const Keys& keys) {
  // A value that is not an object is returned as it is, so an odd record still takes part in the
  // hash instead of failing here.
  if (!v.is_object()) return v;
  jsonstrict::Value out = jsonstrict::Value::object();
  for (auto key : keys) {
    // Listed keys that are absent are skipped, not filled in, and their values are copied
    // unsorted. With keys name, type and an input ordered type, z, name, a, the result is ordered
    // name, type, a, z.
    if (const auto* m = jsonstrict::Member(v, key)) out[std::string(key)] = *m;
  }
  for (const auto& key : jsonstrict::SortedKeys(v)) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) out[key] = saplanSortedDeep(v.at(key));
  }
  return out;
}

// The list has two jobs: it fixes the key order of catalog records for hashing, and it is the set
// of keys saplanDecodePlan accepts in a record. Reordering it changes plan hashes, and a new
// catalog field missing from it makes freshly written plans unreadable. The array size has to grow
// with it.
constexpr std::array<std::string_view, 19> saplanCatalogKeys = {
    "id",           "view",          "source_dataset",       "description",          "date_semantics",
    "limitations",  "schema_version", "columns",             "partition_field",      "time_grain",
    "business_keys", "freshness_delay_days", "mutable_overlap_days", "max_span_days", "apply_mode",
    "source_adapters", "completeness", "availability",       "dependencies"};

// A catalog record in the catalog's declared key order whatever order it was
// read in, so a plan read back from a key-sorted file hashes as it was made.
// Free-form column semantics are written with sorted keys.
jsonstrict::Value saplanCatalogForHash(const jsonstrict::Value& record) {
  jsonstrict::Value out = saplanOrdered(record, saplanCatalogKeys);
  if (!out.is_object()) return out;
  // Columns are rewritten in place through references into out. Each gets its own fixed key order,
  // because saplanOrdered does not reach inside the values of listed keys.
  if (auto it = out.find("columns"); it != out.end() && it->is_array()) {
    for (auto& column : *it) {
      column = saplanOrdered(column, std::array<std::string_view, 4>{"name", "type", "description", "semantic"});
      if (column.is_object() && column.contains("semantic")) column["semantic"] = saplanSortedDeep(column["semantic"]);
    }
  }
  if (auto it = out.find("completeness"); it != out.end()) {
    *it = saplanOrdered(*it, std::array<std::string_view, 3>{"kind", "requires_terminal", "requires_exhausted"});
  }
  return out;
}

jsonstrict::Value saplanDateResolutionJSON(const localStoreAnalyticsDateResolution& r) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["policy"] = r.Policy;
  out["requested_as_of"] = r.RequestedAsOf;
  out["latest_complete_end_exclusive"] = r.LatestCompleteEndExclusive;
  out["fallback_applied"] = r.FallbackApplied;
  return out;
}

// Keeps the order and any repeats of the list, so the caller must settle both before hashing.
jsonstrict::Value saplanWindowsJSON(const std::vector<Window>& windows) {
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& w : windows) out.push_back(localStoreAnalyticsHalfOpenWindowJSON(w));
  return out;
}

// The plan as JSON; `catalogs`, when given, replaces each planned dataset's
// catalog record (the reader hashes the records as the file holds them).
jsonstrict::Value saplanPlanValue(const localStoreAnalyticsDataPlan& plan, const std::vector<jsonstrict::Value>* catalogs,
                                  bool forHash) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = plan.Schema;
  // A hash cannot cover itself, so the key stays but its text is blanked for hashing. The maker
  // and the reader blank it the same way and thus hash equal content.
  out["plan_hash"] = forHash ? std::string() : plan.PlanHash;
  // The key is left out while no namespace is bound. Binding one therefore adds a key to the
  // hashed content, which is why the hash has to be made again.
  if (!plan.Namespace.empty()) out["namespace"] = plan.Namespace;
  out["catalog_schema"] = plan.CatalogSchema;
  out["requirement_hash"] = plan.RequirementHash;
  out["timezone"] = plan.Timezone;
  out["as_of"] = plan.AsOf;
  out["date_resolution"] = saplanDateResolutionJSON(plan.DateResolution);
  out["source_datasets"] = saplanStringList(plan.SourceDatasets);
  jsonstrict::Value datasets = jsonstrict::Value::array();
  for (std::size_t i = 0; i < plan.Datasets.size(); ++i) {
    const auto& d = plan.Datasets[i];
    jsonstrict::Value item = jsonstrict::Value::object();
    // The index check falls back to the typed record when the list of raw ones is shorter than the
    // datasets. The two lists are matched by position.
    jsonstrict::Value record = catalogs != nullptr && i < catalogs->size()
                                   ? (*catalogs)[i]
                                   : localStoreAnalyticsCatalogDatasetJSON(d.Catalog);
    // The record is put in canonical order for hashing only. The written plan keeps the order the
    // record came in.
    item["catalog"] = forHash ? saplanCatalogForHash(record) : std::move(record);
    if (!d.RequestedWindows.empty()) item["requested_windows"] = saplanWindowsJSON(d.RequestedWindows);
    item["windows"] = saplanWindowsJSON(d.Windows);
    item["coverage_requirement"] = localStoreAnalyticsCoverageRequirementJSON(d.CoverageRequirement);
    datasets.push_back(std::move(item));
  }
  out["datasets"] = std::move(datasets);
  // These optional parts are omitted when empty and hashed when set. Code that fills one of them
  // after planning must recompute the hash, or the reader will reject the plan.
  if (!plan.OriginalQuestion.empty()) out["original_question"] = plan.OriginalQuestion;
  if (!plan.AnalysisLimitations.empty()) out["analysis_limitations"] = saplanStringList(plan.AnalysisLimitations);
  if (!plan.ReportKind.empty()) out["report_kind"] = plan.ReportKind;
  return out;
}

// The planner, the namespace binding and the reader all hash through here. The reader passes the
// raw catalog records, the others a null pointer to use the typed ones.
std::string saplanHashValue(const localStoreAnalyticsDataPlan& plan, const std::vector<jsonstrict::Value>* catalogs) {
  return strutil::SHA256Hex(jsonstrict::Encode(saplanPlanValue(plan, catalogs, true), saplanPlanCompact()));
}

std::string saplanUTCText(std::int64_t unixSeconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unixSeconds)};
  // Flooring, unlike plain division, also works before the epoch: -1 second falls on the day
  // before it, leaving a time of day of 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const year_month_day date{day};
  const std::chrono::hh_mm_ss hms{t - day};
  // A date with a four digit year takes 10 characters and the time part another 10, so 20 plus the
  // terminator fit.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02dZ", formatLocalStoreAnalyticsDate(date).c_str(),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Compares position by position and ignores the purpose. That suffices because the planner builds
// both lists in step, the primary window first and then the comparison.
bool saplanWindowDatesDiffer(const std::vector<Window>& a, const std::vector<Window>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Start != b[i].Start || a[i].EndExclusive != b[i].EndExclusive) return true;
  }
  return false;
}

Window saplanAsWindow(const localStoreAnalyticsRequirementPeriod& p, std::string_view purpose) {
  return Window{p.Start, p.EndExclusive, std::string(purpose)};
}

// --- strict decoding of a plan file ---------------------------------------------

struct saplanPlanDecodeFailure {
  // Plain text without a reason code. The decode helpers hand it upward, and
  // decodeLocalStoreAnalyticsDataPlan turns it into a proper error with a prefix and subreason.
  std::string text;
};
template <typename T>
using saplanDecoded = std::expected<T, saplanPlanDecodeFailure>;

// The words serve error messages only. After the tests above, what is left of the ordinary JSON
// kinds is a number, whole or fractional.
std::string saplanPlanKind(const jsonstrict::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "number";
}

// A number found in as_of gives "json: cannot unmarshal number into field as_of of type string".
saplanPlanDecodeFailure saplanTypeFailure(const jsonstrict::Value& v, std::string_view field, std::string_view type) {
  return {fmt::format("json: cannot unmarshal {} into field {} of type {}", saplanPlanKind(v), field, type)};
}

// Turns down unknown keys but not missing ones, which the later reading steps leave at their
// defaults. Matching is exact, so a key in another letter case counts as unknown.
template <typename Keys>
saplanDecoded<void> saplanKeys(const jsonstrict::Value& v, const Keys& keys, std::string_view field) {
  if (!v.is_object()) return std::unexpected(saplanTypeFailure(v, field, "object"));
  for (const auto& [key, _] : v.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return std::unexpected(saplanPlanDecodeFailure{"json: unknown field " + strutil::Quote(key)});
    }
  }
  return {};
}

// A braced list cannot be deduced as a template argument, so this overload gives it a type. The
// explicit template argument in the call is what selects the general version; without it this
// overload would call itself without end.
saplanDecoded<void> saplanKeys(const jsonstrict::Value& v, std::initializer_list<std::string_view> keys,
                               std::string_view field) {
  return saplanKeys<std::initializer_list<std::string_view>>(v, keys, field);
}

// Null reads as empty text, so after decoding a null member cannot be told from an empty one.
saplanDecoded<std::string> saplanText(const jsonstrict::Value& v, std::string_view field) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected(saplanTypeFailure(v, field, "string"));
  return v.get<std::string>();
}

// A null list reads as empty, and a null entry becomes an empty text that keeps its place: a list
// of null and "a" gives two items.
saplanDecoded<std::vector<std::string>> saplanTexts(const jsonstrict::Value& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(saplanTypeFailure(v, field, "list"));
  for (const auto& item : v) {
    auto t = saplanText(item, field);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Reads the text members named in `fields` into the matching strings.
saplanDecoded<void> saplanTextMembers(const jsonstrict::Value& v,
                                      std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // A member that is absent leaves its target untouched. On error the targets already filled keep
  // their new values, so the caller must drop the record.
  for (const auto& [name, target] : fields) {
    if (const auto* m = jsonstrict::Member(v, name)) {
      auto t = saplanText(*m, name);
      if (!t) return std::unexpected(t.error());
      *target = std::move(*t);
    }
  }
  return {};
}

// Checks shape only; the dates are validated later by localStoreAnalyticsHalfOpenWindowBounds. The
// list itself may be null, but a null entry is not an object and fails.
saplanDecoded<std::vector<Window>> saplanWindows(const jsonstrict::Value& v, std::string_view field) {
  std::vector<Window> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(saplanTypeFailure(v, field, "list"));
  for (const auto& item : v) {
    if (auto ok = saplanKeys(item, {"start", "end_exclusive", "purpose"}, field); !ok) return std::unexpected(ok.error());
    Window w;
    if (auto ok = saplanTextMembers(item, {{"start", &w.Start}, {"end_exclusive", &w.EndExclusive}, {"purpose", &w.Purpose}});
        !ok) {
      return std::unexpected(ok.error());
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The two lists run in parallel: entry i of catalogs belongs to entry i of plan.Datasets. The
// decoder leaves the typed Catalog of each dataset at its default, and it is filled once the raw
// record has matched the current catalog.
struct saplanReadPlan {
  localStoreAnalyticsDataPlan plan;
  std::vector<jsonstrict::Value> catalogs;  // each planned dataset's record as read
};

// Rejects unknown keys at each level it maps, then copies the members over. It judges neither the
// hash nor the dates nor the catalog content, so its result must not be used before
// decodeLocalStoreAnalyticsDataPlan has checked it.
saplanDecoded<saplanReadPlan> saplanDecodePlan(const jsonstrict::Value& v) {
  saplanReadPlan out;
  auto& plan = out.plan;
  // These keys must cover what saplanPlanValue can write. A key added there but not here makes the
  // program turn down its own plans.
  if (auto ok = saplanKeys(v,
                           {"schema", "plan_hash", "namespace", "catalog_schema", "requirement_hash", "timezone", "as_of",
                            "date_resolution", "source_datasets", "datasets", "original_question",
                            "analysis_limitations", "report_kind"},
                           "plan");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = saplanTextMembers(v, {{"schema", &plan.Schema},
                                      {"plan_hash", &plan.PlanHash},
                                      {"namespace", &plan.Namespace},
                                      {"catalog_schema", &plan.CatalogSchema},
                                      {"requirement_hash", &plan.RequirementHash},
                                      {"timezone", &plan.Timezone},
                                      {"as_of", &plan.AsOf},
                                      {"original_question", &plan.OriginalQuestion},
                                      {"report_kind", &plan.ReportKind}});
      !ok) {
    return std::unexpected(ok.error());
  }
  for (auto [name, target] : {std::pair<std::string_view, std::vector<std::string>*>{"source_datasets", &plan.SourceDatasets},
                              {"analysis_limitations", &plan.AnalysisLimitations}}) {
    if (const auto* m = jsonstrict::Member(v, name)) {
      auto list = saplanTexts(*m, name);
      if (!list) return std::unexpected(list.error());
      *target = std::move(*list);
    }
  }
  // A missing or null block leaves the default values in place instead of failing at this point.
  // The policy check in the caller judges them afterwards.
  if (const auto* r = jsonstrict::Member(v, "date_resolution"); r != nullptr && !r->is_null()) {
    if (auto ok = saplanKeys(*r, {"policy", "requested_as_of", "latest_complete_end_exclusive", "fallback_applied"},
                             "date_resolution");
        !ok) {
      return std::unexpected(ok.error());
    }
    auto& dr = plan.DateResolution;
    if (auto ok = saplanTextMembers(*r, {{"policy", &dr.Policy},
                                         {"requested_as_of", &dr.RequestedAsOf},
                                         {"latest_complete_end_exclusive", &dr.LatestCompleteEndExclusive}});
        !ok) {
      return std::unexpected(ok.error());
    }
    if (const auto* f = jsonstrict::Member(*r, "fallback_applied"); f != nullptr && !f->is_null()) {
      if (!f->is_boolean()) return std::unexpected(saplanTypeFailure(*f, "fallback_applied", "bool"));
      dr.FallbackApplied = f->get<bool>();
    }
  }
  if (const auto* ds = jsonstrict::Member(v, "datasets"); ds != nullptr && !ds->is_null()) {
    if (!ds->is_array()) return std::unexpected(saplanTypeFailure(*ds, "datasets", "list"));
    for (const auto& item : *ds) {
      if (auto ok = saplanKeys(item, {"catalog", "requested_windows", "windows", "coverage_requirement"}, "datasets");
          !ok) {
        return std::unexpected(ok.error());
      }
      localStoreAnalyticsPlannedDataset planned;
      // A missing or null record becomes an empty object, so that the raw list still gets one
      // entry per dataset and the positions stay aligned.
      jsonstrict::Value record = jsonstrict::Value::object();
      if (const auto* c = jsonstrict::Member(item, "catalog"); c != nullptr && !c->is_null()) {
        // Only the top level keys are checked. What lies inside columns and the like is covered by
        // the later comparison with the full catalog record.
        if (auto ok = saplanKeys(*c, saplanCatalogKeys, "catalog"); !ok) return std::unexpected(ok.error());
        record = *c;
      }
      for (auto [name, target] : {std::pair<std::string_view, std::vector<Window>*>{"requested_windows", &planned.RequestedWindows},
                                  {"windows", &planned.Windows}}) {
        if (const auto* m = jsonstrict::Member(item, name)) {
          auto list = saplanWindows(*m, name);
          if (!list) return std::unexpected(list.error());
          *target = std::move(*list);
        }
      }
      // Without this block the requirement names no dataset, and the caller then compares that
      // name with the catalog id.
      if (const auto* c = jsonstrict::Member(item, "coverage_requirement"); c != nullptr && !c->is_null()) {
        if (auto ok = saplanKeys(*c, {"dataset", "start", "end_exclusive", "fresh_after", "fresh_start", "fresh_end_exclusive"},
                                 "coverage_requirement");
            !ok) {
          return std::unexpected(ok.error());
        }
        auto& cov = planned.CoverageRequirement;
        if (auto ok = saplanTextMembers(*c, {{"dataset", &cov.Dataset},
                                             {"start", &cov.Start},
                                             {"end_exclusive", &cov.EndExclusive},
                                             {"fresh_after", &cov.FreshAfter},
                                             {"fresh_start", &cov.FreshStart},
                                             {"fresh_end_exclusive", &cov.FreshEndExclusive}});
            !ok) {
          return std::unexpected(ok.error());
        }
      }
      // The two pushes belong together, because the hash and the catalog check both use one index
      // for the two lists.
      plan.Datasets.push_back(std::move(planned));
      out.catalogs.push_back(std::move(record));
    }
  }
  return out;
}

}  // namespace

// --- JSON forms -------------------------------------------------------------------

jsonstrict::Value localStoreAnalyticsHalfOpenWindowJSON(const localStoreAnalyticsHalfOpenWindow& w) {
  // The start day belongs to the window and the end day does not: from the 1st to the 8th is seven
  // days.
  jsonstrict::Value out = jsonstrict::Value::object();
  out["start"] = w.Start;
  out["end_exclusive"] = w.EndExclusive;
  out["purpose"] = w.Purpose;
  return out;
}

// The three freshness keys appear only when set. This form is part of the hashed plan, so writing
// them as empty texts instead would change the hash.
jsonstrict::Value localStoreAnalyticsCoverageRequirementJSON(const localStoreAnalyticsCoverageRequirement& c) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["dataset"] = c.Dataset;
  out["start"] = c.Start;
  out["end_exclusive"] = c.EndExclusive;
  if (!c.FreshAfter.empty()) out["fresh_after"] = c.FreshAfter;
  if (!c.FreshStart.empty()) out["fresh_start"] = c.FreshStart;
  if (!c.FreshEndExclusive.empty()) out["fresh_end_exclusive"] = c.FreshEndExclusive;
  return out;
}

// Writes the stored hash without recomputing it. After changing a plan, hash it again before
// calling this.
jsonstrict::Value localStoreAnalyticsDataPlanJSON(const localStoreAnalyticsDataPlan& plan) {
  return saplanPlanValue(plan, nullptr, false);
}

// Lists datasets by id alone. Windows and coverage stay in the plan file that plan_path points to.
jsonstrict::Value localStoreAnalyticsDataPlanSummaryJSON(const localStoreAnalyticsDataPlanSummary& s) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = s.Schema;
  out["plan_hash"] = s.PlanHash;
  out["timezone"] = s.Timezone;
  out["as_of"] = s.AsOf;
  out["date_resolution"] = saplanDateResolutionJSON(s.DateResolution);
  out["plan_path"] = s.PlanPath;
  out["datasets"] = saplanStringList(s.Datasets);
  out["next_action"] = s.NextAction;
  return out;
}

jsonstrict::Value localStoreAnalyticsCoverageRequestJSON(const localStoreAnalyticsCoverageRequest& r) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = r.Schema;
  out["namespace"] = r.Namespace;
  out["request_id"] = r.RequestID;
  out["output_path"] = r.OutputPath;
  jsonstrict::Value reqs = jsonstrict::Value::array();
  for (const auto& c : r.Requirements) reqs.push_back(localStoreAnalyticsCoverageRequirementJSON(c));
  out["requirements"] = std::move(reqs);
  return out;
}

// --- planning -------------------------------------------------------------------------

std::expected<localStoreAnalyticsDataPlan, errors::Error> planLocalStoreAnalyticsRequirement(
    const localStoreAnalyticsDataRequirement& requirement, std::string_view asOfText) {
  if (requirement.Schema != localStoreAnalyticsRequirementSchema) {
    return std::unexpected(saplanPlanFail("unsupported requirement schema", "requirement_schema_invalid"));
  }
  // The limit applies to needs, not datasets. One need can expand to several datasets, so the plan
  // may hold more than 32.
  if (requirement.Needs.empty() || requirement.Needs.size() > 32) {
    return std::unexpected(saplanPlanFail("needs must contain 1-32 entries", "requirement_needs_invalid"));
  }
  std::string zoneName = strutil::Trim(requirement.Timezone);
  // From here on the resolved name is used for the plan and the requirement hash, not the raw
  // field, so a blank time zone shows up as the default one.
  if (zoneName.empty()) zoneName = std::string(localStoreAnalyticsDefaultTimezone);
  auto zone = biztime::LoadZone(zoneName);
  if (!zone) return std::unexpected(saplanPlanFail("timezone is invalid", "requirement_timezone_invalid"));
  auto asOf = strutil::ParseISODate(strutil::TrimView(asOfText));
  if (!asOf) return std::unexpected(saplanPlanFail("as-of must use YYYY-MM-DD", "requirement_as_of_invalid"));
  // Case and outer spaces are forgiven and an empty policy means strict. The plan records this
  // cleaned form, which the reader later compares exactly.
  std::string policy = strutil::Lower(strutil::TrimView(requirement.DatePolicy));
  if (policy.empty()) policy = "strict";
  if (policy != "strict" && policy != "latest_complete") {
    return std::unexpected(
        saplanPlanFail("date_policy must be strict or latest_complete", "requirement_date_policy_invalid"));
  }

  const auto catalog = localStoreAnalyticsCatalog();
  // The map holds pointers into the local catalog copy, so that copy must stay alive and unchanged
  // until the function returns.
  std::map<std::string, const localStoreAnalyticsCatalogDataset*, std::less<>> byID;
  for (const auto& d : catalog.Datasets) byID.emplace(d.ID, &d);

  // Entry i holds the dataset ids for need i, and the window loop below relies on that pairing.
  std::vector<std::vector<std::string>> expanded;
  // Starting at one keeps the latest complete end from passing the as-of day, even if the catalog
  // entries have a delay of zero.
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
      // Dependencies are followed one level deep. An entry has to list all that it needs, because
      // the dependencies of a dependency are not added.
      for (const auto& dep : it->second->Dependencies) ids.push_back(dep);
    }
    // Several ids of one need can share a dependency. Without this step that dataset would receive
    // the need's windows more than once.
    ids = uniqueLocalStoreAnalyticsStrings(ids);
    for (const auto& id : ids) {
      auto it = byID.find(id);
      if (it == byID.end()) {
        return std::unexpected(saplanPlanFail("catalog dependency is missing", "catalog_entry_missing"));
      }
      // The largest delay over all needs and their dependencies applies to the whole plan, so one
      // slow dataset pulls back the boundary for the others too. This gives the plan a single
      // boundary.
      delay = std::max(delay, it->second->FreshnessDelayDays);
    }
    expanded.push_back(std::move(ids));
  }
  // A delay of 1 gives the as-of day itself as the exclusive end, so the day before is the last
  // complete one. With a delay of 3 and as-of on the 10th the end is the 8th, and the last
  // complete day is the 7th.
  const auto latestEnd = addLocalStoreAnalyticsDays(*asOf, 1 - delay);
  const bool latest = policy == "latest_complete";

  bool fallback = false;
  // Needs that touch the same dataset collect their windows in one slot. The map is sorted by id,
  // so the planned datasets come out in id order whatever the order of the needs.
  std::map<std::string, std::pair<std::vector<Window>, std::vector<Window>>> perDataset;  // requested, effective
  for (std::size_t i = 0; i < requirement.Needs.size(); ++i) {
    const auto& need = requirement.Needs[i];
    auto requested = resolveLocalStoreAnalyticsRequirementPeriod(need.Period, *asOf, *zone, nullptr);
    if (!requested) return std::unexpected(requested.error());
    // Under the strict policy the effective period is the requested one, so the fallback flag
    // cannot be set there.
    auto effective = latest ? resolveLatestCompleteLocalStoreAnalyticsPeriod(need.Period, *requested, *zone, latestEnd)
                            : requested;
    if (!effective) return std::unexpected(effective.error());
    std::vector<Window> requestedWindows{saplanAsWindow(*requested, "primary")};
    std::vector<Window> effectiveWindows{saplanAsWindow(*effective, "primary")};
    if (need.Comparison) {
      const auto& cmp = *need.Comparison;
      // The requested main period is passed along because a comparison can be defined relative to
      // it.
      auto requestedCmp = resolveLocalStoreAnalyticsRequirementPeriod(cmp, *asOf, *zone, &*requested);
      if (!requestedCmp) return std::unexpected(requestedCmp.error());
      std::expected<localStoreAnalyticsRequirementPeriod, errors::Error> effectiveCmp = requestedCmp;
      if (latest) {
        // A previous period hangs on the main one, so it is resolved afresh from the effective
        // period and moves back along with it. Shortening it by itself would leave it next to the
        // requested period. Other comparisons are limited on their own.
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
    // The flag covers the whole plan: one moved window in one need is enough to set it.
    if (saplanWindowDatesDiffer(requestedWindows, effectiveWindows)) fallback = true;
    // Dependencies get the same windows as the dataset that asked for them, comparison included.
    for (const auto& id : expanded[i]) {
      auto& slot = perDataset[id];
      slot.first.insert(slot.first.end(), requestedWindows.begin(), requestedWindows.end());
      slot.second.insert(slot.second.end(), effectiveWindows.begin(), effectiveWindows.end());
    }
  }

  localStoreAnalyticsDataPlan plan;
  std::vector<std::string> sources;
  for (const auto& [id, lists] : perDataset) {
    const auto& entry = *byID.at(id);
    localStoreAnalyticsPlannedDataset planned;
    planned.Catalog = entry;
    // The calls to front() below need a non-empty result. Each slot holds at least a primary
    // window, because the loop above creates a slot only while adding windows to it.
    planned.RequestedWindows = normalizeLocalStoreAnalyticsRequirementWindows(lists.first);
    planned.Windows = normalizeLocalStoreAnalyticsRequirementWindows(lists.second);
    std::string start = planned.Windows.front().Start;
    std::string end = planned.Windows.front().EndExclusive;
    for (const auto& w : planned.Windows) {
      // ISO dates of equal width sort as text the way they sort in time. The span also takes in
      // any gap: windows from the 1st to the 5th and from the 8th to the 15th give the 1st to the
      // 15th.
      start = std::min(start, w.Start);
      end = std::max(end, w.EndExclusive);
    }
    // The covering span is validated, not each window, so a comparison far back counts with the
    // gap before the main window.
    if (auto ok = validateLocalStoreAnalyticsCatalogWindow(start, end, *asOf, *zone, entry); !ok) {
      return std::unexpected(ok.error());
    }
    auto& cov = planned.CoverageRequirement;
    cov.Dataset = id;
    cov.Start = start;
    cov.EndExclusive = end;
    const auto endDate = strutil::ParseISODate(end);
    if (!endDate) return std::unexpected(saplanPlanFail("snapshot anchor is invalid", "requirement_period_invalid"));
    // For a snapshot or point dataset just the last day of the span has to be covered. An end on
    // the 15th moves the start to the 14th.
    if (entry.ApplyMode == "replace_snapshot" || entry.TimeGrain == "point") {
      cov.Start = formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*endDate, -1));
    }
    // Data from the cutoff onward may still change and so needs a recent fetch. With as-of on the
    // 20th and an overlap of 7 the cutoff is the 13th: a span ending on the 15th must be fresh
    // from the 13th to the 15th, and one ending on the 13th or before has no freshness demand.
    const auto cutoff = addLocalStoreAnalyticsDays(*asOf, -entry.MutableOverlapDays);
    if (std::chrono::sys_days(*endDate) > std::chrono::sys_days(cutoff)) {
      // The fetch must be later than the start of the as-of day in the plan's time zone, expressed
      // in UTC.
      cov.FreshAfter = saplanUTCText(localStoreAnalyticsMidnightUTC(*asOf, *zone));
      // The later of cutoff and start is used, so the fresh part does not begin before the covered
      // part. This must follow the snapshot adjustment above, which may have moved the start.
      cov.FreshStart = std::max(formatLocalStoreAnalyticsDate(cutoff), cov.Start);
      cov.FreshEndExclusive = cov.EndExclusive;
    }
    sources.push_back(entry.SourceDataset);
    plan.Datasets.push_back(std::move(planned));
  }

  sources = uniqueLocalStoreAnalyticsStrings(sources);
  const auto& order = localStoreAnalyticsDatasetOrder();
  // A name missing from the fixed order gets -1 and sorts ahead of the known ones. The stable sort
  // keeps several such names in their prior order, which keeps the hash repeatable.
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
  // The values follow the member order of the struct. The latest complete end is recorded under
  // the strict policy too, where it did not limit any window.
  plan.DateResolution = {policy, plan.AsOf, formatLocalStoreAnalyticsDate(latestEnd), fallback};
  plan.SourceDatasets = std::move(sources);
  // This has to come last, since a field set afterwards would not be covered. No namespace is
  // bound yet, so the hash changes when one is.
  plan.PlanHash = saplanHashValue(plan, nullptr);
  return plan;
}

// Ignores the hash stored in the plan and computes a new one from the typed catalog records, so
// those must be filled in.
std::expected<std::string, errors::Error> hashLocalStoreAnalyticsDataPlan(const localStoreAnalyticsDataPlan& plan) {
  return saplanHashValue(plan, nullptr);
}

// Works on a copy and leaves the given plan and its hash alone. The coverage request uses the plan
// hash as its id, so the id follows the namespace as well.
std::expected<localStoreAnalyticsDataPlan, errors::Error> bindLocalStoreAnalyticsPlanNamespace(
    const localStoreAnalyticsDataPlan& plan, std::string_view nameSpace) {
  std::string trimmed = strutil::Trim(nameSpace);
  if (trimmed.empty()) return std::unexpected(saplanPlanFail("plan namespace is empty", "plan_namespace_invalid"));
  localStoreAnalyticsDataPlan out = plan;
  out.Namespace = std::move(trimmed);
  out.PlanHash = saplanHashValue(out, nullptr);
  return out;
}

// --- reading ----------------------------------------------------------------------------

std::expected<localStoreAnalyticsWindowBounds, errors::Error> localStoreAnalyticsHalfOpenWindowBounds(
    const std::vector<localStoreAnalyticsHalfOpenWindow>& windows) {
  if (windows.empty()) return std::unexpected(saplanPlanFail("planned requested windows are missing", "prepare_plan_invalid"));
  localStoreAnalyticsWindowBounds out;
  for (const auto& w : windows) {
    if (!strutil::ParseISODate(w.Start)) {
      return std::unexpected(saplanPlanFail("planned requested window start is invalid", "prepare_plan_invalid"));
    }
    // The text comparison is reached only when both sides have parsed as dates. An end equal to
    // the start is refused, so a window covers at least one day.
    if (!strutil::ParseISODate(w.EndExclusive) || w.EndExclusive <= w.Start) {
      return std::unexpected(saplanPlanFail("planned requested window end is invalid", "prepare_plan_invalid"));
    }
    // Gives the outer limits of all windows whatever their order, gaps included. The plan reader
    // calls this for its checks alone and drops the limits.
    if (out.Start.empty() || w.Start < out.Start) out.Start = w.Start;
    if (w.EndExclusive > out.EndExclusive) out.EndExclusive = w.EndExclusive;
  }
  return out;
}

std::expected<localStoreAnalyticsDataPlan, errors::Error> decodeLocalStoreAnalyticsDataPlan(std::string_view bytes) {
  auto invalid = [](std::string_view why) { return saplanPlanFail(fmt::format("plan file is invalid: {}", why), "prepare_plan_invalid"); };
  auto value = jsonstrict::Decode(bytes);
  if (!value) {
    const auto kind = value.error().kind;
    // A complete value followed by more text gets its own message, so it is not mistaken for
    // broken JSON.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(saplanPlanFail("plan file contains trailing JSON", "prepare_plan_invalid"));
    }
    return std::unexpected(invalid(value.error().message));
  }
  // The file may hold a bare plan or a success envelope with the plan under data. The pointer
  // refers into value, which must therefore outlive the decoding.
  const jsonstrict::Value* planValue = &*value;
  if (value->is_object()) {
    const auto* success = jsonstrict::Member(*value, "success");
    const auto* data = jsonstrict::Member(*value, "data");
    const bool succeeded = success != nullptr && success->is_boolean() && success->get<bool>();
    if (succeeded && data != nullptr && !data->is_null()) {
      planValue = data;
    } else if (value->contains("error")) {
      return std::unexpected(saplanPlanFail(
          "plan file contains a failed command envelope; rerun plan into a clean round output path",
          "prepare_plan_failed_output"));
    }
  }
  auto decoded = saplanDecodePlan(*planValue);
  if (!decoded) return std::unexpected(invalid(decoded.error().text));
  auto& plan = decoded->plan;
  // The schema is compared before the hash, so a plan of another format is reported as such and
  // not as altered content.
  if (plan.Schema != localStoreAnalyticsDataPlanSchema || plan.CatalogSchema != localStoreAnalyticsCatalogSchema) {
    return std::unexpected(saplanPlanFail("plan schema is unsupported", "prepare_plan_schema_invalid"));
  }
  // The raw records are passed because the typed Catalog of each dataset is still empty here.
  // Hashing the typed ones would not give the hash the planner made.
  const std::string expected = saplanHashValue(plan, &decoded->catalogs);
  // The stored hash may use either letter case but must have the full 64 digits.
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
  // The planner writes the as-of date in both places, so a difference means the plan was not made
  // by it in this form.
  if (dr.RequestedAsOf != plan.AsOf) {
    return std::unexpected(saplanPlanFail("plan requested as-of does not match as_of", "prepare_plan_invalid"));
  }
  if (!strutil::ParseISODate(dr.LatestCompleteEndExclusive)) {
    return std::unexpected(saplanPlanFail("plan latest complete boundary is invalid", "prepare_plan_invalid"));
  }
  const auto catalog = localStoreAnalyticsCatalog();
  std::map<std::string, const localStoreAnalyticsCatalogDataset*, std::less<>> byID;
  for (const auto& d : catalog.Datasets) byID.emplace(d.ID, &d);
  // Both sides are encoded with sorted keys, so key order in the file does not matter. Any
  // difference in content does, which means a catalog change calls for a new plan.
  const jsonstrict::EncodeOptions sorted{.sort_keys = true};
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < plan.Datasets.size(); ++i) {
    auto& planned = plan.Datasets[i];
    const auto& record = decoded->catalogs[i];
    const auto* idValue = jsonstrict::Member(record, "id");
    const std::string id = idValue != nullptr && idValue->is_string() ? idValue->get<std::string>() : std::string();
    auto it = byID.find(id);
    if (it == byID.end() ||
        jsonstrict::Encode(record, sorted) != jsonstrict::Encode(localStoreAnalyticsCatalogDatasetJSON(*it->second), sorted)) {
      return std::unexpected(saplanPlanFail("plan catalog entry does not match the current catalog",
                                            "prepare_plan_catalog_mismatch"));
    }
    // Each dataset may appear once, and its coverage has to name that same dataset, because the
    // coverage request passes these entries on without the catalog id beside them.
    if (std::find(seen.begin(), seen.end(), id) != seen.end() || planned.CoverageRequirement.Dataset != id) {
      return std::unexpected(saplanPlanFail("plan datasets are invalid", "prepare_plan_dataset_invalid"));
    }
    seen.push_back(id);
    // Both lists must hold at least one valid window. The shape decoder lets a missing list
    // through, so this is where it is caught.
    if (auto ok = localStoreAnalyticsHalfOpenWindowBounds(planned.RequestedWindows); !ok) return std::unexpected(ok.error());
    if (auto ok = localStoreAnalyticsHalfOpenWindowBounds(planned.Windows); !ok) return std::unexpected(ok.error());
    // From here on the typed record is filled, so the returned plan can be written, summarized and
    // hashed like one fresh from the planner.
    planned.Catalog = *it->second;
  }
  if (plan.Datasets.empty()) {
    return std::unexpected(saplanPlanFail("plan contains no datasets", "prepare_plan_dataset_invalid"));
  }
  // Here plan is a reference into decoded, so returning it by name alone would copy it. The
  // explicit move avoids that.
  return std::move(plan);
}

// A read failure is returned as it came, without the plan file prefix or a subreason of this
// module.
std::expected<localStoreAnalyticsDataPlan, errors::Error> readLocalStoreAnalyticsDataPlan(const std::string& path) {
  auto bytes = pathutils::ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeLocalStoreAnalyticsDataPlan(*bytes);
}

// The path is only trimmed and recorded; nothing is read or written here.
localStoreAnalyticsDataPlanSummary summarizeLocalStoreAnalyticsDataPlan(std::string_view planPath,
                                                                        const localStoreAnalyticsDataPlan& plan) {
  localStoreAnalyticsDataPlanSummary out;
  out.Schema = plan.Schema;
  out.PlanHash = plan.PlanHash;
  out.Timezone = plan.Timezone;
  out.AsOf = plan.AsOf;
  out.DateResolution = plan.DateResolution;
  out.PlanPath = strutil::Trim(planPath);
  // Takes the ids from the typed catalog records, so the plan must come from the planner or from
  // the full reader.
  for (const auto& d : plan.Datasets) out.Datasets.push_back(d.Catalog.ID);
  out.NextAction = std::string(localStoreAnalyticsPlanNextAction);
  return out;
}

// The plan hash serves as request id, so asking again for an unchanged plan gives the same id. The
// default namespace is filled into the request alone; the plan and its hash stay as they were.
localStoreAnalyticsCoverageRequest buildLocalStoreAnalyticsCoverageRequestWithOutputPath(
    std::string_view outputPath, const localStoreAnalyticsDataPlan& plan) {
  localStoreAnalyticsCoverageRequest out;
  out.Schema = std::string(localStoreAnalyticsCoverageRequestSchema);
  out.Namespace = strutil::Trim(plan.Namespace);
  if (out.Namespace.empty()) out.Namespace = std::string(localStoreAnalyticsDefaultNamespace);
  out.RequestID = plan.PlanHash;
  out.OutputPath = strutil::Trim(outputPath);
  for (const auto& d : plan.Datasets) out.Requirements.push_back(d.CoverageRequirement);
  return out;
}

}  // namespace sellbox::app::storeengine

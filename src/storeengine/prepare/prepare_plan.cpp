// The start of a prepare run: the frozen data plan and the host's coverage result (or a full refresh without one)
// become jobs, one per shard of each source's missing ranges, forced datasets included. A coverage result must be
// bound to this plan's hash and namespace; ranges are half-open and merged when they touch, sources fetched whole
// are never cut, and a plan with no gaps ends "covered" without calling any source.
#include "storeengine/prepare/prepare.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <type_traits>
#include <utility>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/prepare/prepare_codecs.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/prepare/prepare_state.hpp"
#include "storeengine/shared/record_fields.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

// The coverage result is read only; its keys are the tool's.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCoverageRange>) {
  namespace f = jsonstrict::fields;
  using R = LocalStoreAnalyticsCoverageRange;
  // The table is built on the first call and shared afterwards. The strings are the JSON keys, and
  // the type_identity parameter carries no data: it just lets the overloads be chosen by record
  // type.
  static const auto table = f::Record<R>("range", f::Bytes::Free, f::Member("start", &R::Start),
                                         f::Member("end_exclusive", &R::EndExclusive));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCoverageDatasetResult>) {
  namespace f = jsonstrict::fields;
  using D = LocalStoreAnalyticsCoverageDatasetResult;
  // Under the strict dialect a key not listed here is refused, so a new key in the host's result
  // must be added to this table before such a file can be read.
  static const auto table = f::Record<D>(
      "datasets", f::Bytes::Free, f::Member("dataset", &D::Dataset), f::Member("ready", &D::Ready),
      f::Member("snapshot_id", &D::SnapshotID), f::Member("covered", &D::Covered), f::Member("missing", &D::Missing),
      f::Member("stale", &D::Stale), f::Member("incomplete", &D::Incomplete));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCoverageCheckResult>) {
  namespace f = jsonstrict::fields;
  using C = LocalStoreAnalyticsCoverageCheckResult;
  // The top-level ready flag is read independently of the flags on the datasets, and the job
  // builder later checks that they agree.
  static const auto table = f::Record<C>(
      "coverage result", f::Bytes::Free, f::Member("schema", &C::Schema), f::Member("request_id", &C::RequestID),
      f::Member("namespace", &C::Namespace), f::Member("ready", &C::Ready), f::Member("datasets", &C::Datasets));
  return table;
}

namespace {

using SapplPlanRange = LocalStoreAnalyticsCoverageRange;

// Used in both directions: a coverage file must carry exactly this text, and the coverage made up
// for a full refresh is stamped with it.
constexpr std::string_view kSapplCoverageSchema = "local-data-coverage-check/v1";

// Sources whose windows are fetched whole: their tools answer one period, not
// a day series, so cutting them would change what they report.
constexpr std::array<std::string_view, 6> kSapplUnsharded = {
    "product_performance",  "service_diagnostics",  "traffic_to_products",
    "store_period_summary", "traffic_flow_profile", "communication_summary"};

// Both parameters are strings, the message first and the subreason second, so swapped arguments
// would still compile.
errors::Error sapplFail(std::string message, std::string subreason) {
  return invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}

// Jobs are cut before sapplCheckOptions fills in the default, and the sharding functions can also
// be called directly, so the fallback to 7 is needed here as well. There is no upper limit at this
// point.
std::int64_t sapplShardDays(std::int64_t shardDays) { return shardDays < 1 ? 7 : shardDays; }

// The full-refresh coverage and the run options both take their namespace from here, so a coverage
// file is compared with the trimmed name, or with the default when the plan's name is blank.
std::string sapplNamespace(const LocalStoreAnalyticsDataPlan& plan) {
  std::string ns = strutil::Trim(plan.Namespace);
  return ns.empty() ? std::string(localStoreAnalyticsDefaultNamespace) : ns;
}

// The host's tool envelope {"success": true, "data": ...} or the document.
const jsonstrict::Value& sapplUnwrapEnvelope(const jsonstrict::Value& whole) {
  // Only a literal true together with a data key is unwrapped. An envelope with success false is
  // handed on as the document itself and is then refused, because success is not a known key. The
  // returned reference points into the argument, which must outlive it.
  const jsonstrict::Value* success = jsonstrict::Member(whole, "success");
  const jsonstrict::Value* data = jsonstrict::Member(whole, "data");
  if (success != nullptr && success->is_boolean() && success->get<bool>() && data != nullptr) return *data;
  return whole;
}

// --- jobs ---

std::size_t sapplSourceRank(const std::string& source) {
  // Listed sources rank from 1 in list order, which leaves 0 for the unlisted ones.
  const auto& order = localStoreAnalyticsDatasetOrder();
  auto it = std::find(order.begin(), order.end(), source);
  // Unknown sources sort before every listed one.
  return it == order.end() ? 0 : static_cast<std::size_t>(it - order.begin()) + 1;
}

std::vector<std::string> sapplSorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// This changes its argument as well as checking it: a shard length of 0 becomes 7 in place, and
// the resume check and the run then see that value.
std::expected<void, errors::Error> sapplCheckOptions(LocalStoreAnalyticsPrepareOptions& options) {
  if (options.MaxParallel < 1 || options.MaxParallel > 5) {
    return std::unexpected(sapplFail("max-parallel must be in 1-5", "prepare_max_parallel_invalid"));
  }
  // The default must be set before the range check, which would otherwise refuse 0.
  if (options.ShardDays == 0) options.ShardDays = 7;
  if (options.ShardDays < 1 || options.ShardDays > 31) {
    return std::unexpected(sapplFail("shard-days must be in 1-31", "prepare_shard_days_invalid"));
  }
  // Zero is allowed and means a single attempt, since retries are counted after the first one.
  if (options.JobRetries < 0 || options.JobRetries > 5) {
    return std::unexpected(sapplFail("prepare-retries must be in 0-5", "prepare_retries_invalid"));
  }
  // Zero is allowed and means no time limit, not an immediate stop.
  if (options.TimeBudgetSeconds < 0 || options.TimeBudgetSeconds > 3600) {
    return std::unexpected(sapplFail("time-budget-seconds must be in 0-3600", "prepare_time_budget_invalid"));
  }
  return {};
}

}  // namespace

std::expected<LocalStoreAnalyticsResolvedPath, errors::Error> resolveLocalStoreAnalyticsCoverageResultPath(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view path) {
  // The first pass accepts a path with no file behind it, so that a missing file gets past this
  // point and receives its own error below.
  auto resolved = workspace.resolveRelative(path, "--coverage-result", PathPresence::Optional);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat info {};
  // errno is read only when stat has failed and must be read before another call can change it.
  // Any cause other than a missing file falls through to the required check.
  if (::stat(resolved->Absolute.c_str(), &info) == 0 || errno != ENOENT) {
    // There, or unreadable for another cause: the ordinary check names it.
    return workspace.resolveRelative(path, "--coverage-result", PathPresence::Required);
  }
  return std::unexpected(errors::NewValidation(
      fmt::format("--coverage-result {} is not there: the host's coverage check has not run (no sellbox command "
                  "writes this file)",
                  strutil::Quote(resolved->Relative)),
      {errors::WithReason(reasons::kMissingRequiredFile), errors::WithSubreason("coverage_result_missing"),
       errors::WithHint(fmt::format(
           "Run the host step first: call the agent host's own tool local_data_check_coverage with the next.arguments "
           "the plan step printed (its request_path is the coverage request beside this file); it writes {}. Then "
           "run this command again unchanged. Nothing was sent to the service.",
           resolved->Relative))}));
}

// A failure to read the file is passed on as it is, while faults in its content become requirement
// refusals with a subreason of their own. Whether the result belongs to the current plan is left
// to the caller.
std::expected<LocalStoreAnalyticsCoverageCheckResult, errors::Error> readLocalStoreAnalyticsCoverageResult(
    const std::string& absolutePath) {
  auto bytes = pathutils::ReadFile(absolutePath);
  if (!bytes) return std::unexpected(bytes.error());
  auto whole = jsonstrict::Decode(*bytes);
  if (!whole) {
    // A second value and stray characters after the first value are different decoder faults but
    // get the same message.
    const auto kind = whole.error().kind;
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(sapplFail("coverage result contains trailing JSON", "prepare_coverage_invalid"));
    }
    return std::unexpected(sapplFail("coverage result is invalid: " + whole.error().message, "prepare_coverage_invalid"));
  }
  // null is a result with nothing in it.
  const jsonstrict::Value& document = sapplUnwrapEnvelope(*whole);
  // For a null document this record stays at its defaults, and the blank schema then makes the
  // check below refuse it as unsupported.
  LocalStoreAnalyticsCoverageCheckResult coverage;
  if (!document.is_null()) {
    if (auto r = jsonstrict::fields::Decode<LocalStoreAnalyticsPrepareFileDialect>(document, coverage); !r) {
      return std::unexpected(sapplFail("coverage result is invalid: " + r.error().Text(), "prepare_coverage_invalid"));
    }
  }
  if (coverage.Schema != kSapplCoverageSchema) {
    return std::unexpected(sapplFail("coverage result schema is unsupported", "prepare_coverage_schema_invalid"));
  }
  // Only the length is checked here. Equality with the plan's hash is tested by
  // prepareLocalStoreAnalyticsRequirement, under the same subreason.
  if (coverage.RequestID.size() != 64) {
    return std::unexpected(sapplFail("coverage request_id is invalid", "prepare_coverage_plan_mismatch"));
  }
  return coverage;
}

// Stands in for a coverage file by declaring the whole planned window of each dataset missing. It
// has to meet the same consistency checks in the job builder as a real file.
LocalStoreAnalyticsCoverageCheckResult localStoreAnalyticsFullRefreshCoverageFromPlan(
    const LocalStoreAnalyticsDataPlan& plan) {
  LocalStoreAnalyticsCoverageCheckResult c;
  c.Schema = std::string(kSapplCoverageSchema);
  c.RequestID = plan.PlanHash;
  c.Namespace = sapplNamespace(plan);
  // The entries below keep their default of not ready, so the top level may be ready only when the
  // plan has no datasets. Otherwise the readiness check in the job builder would refuse it.
  c.Ready = plan.Datasets.empty();
  for (const auto& d : plan.Datasets) {
    LocalStoreAnalyticsCoverageDatasetResult entry;
    entry.Dataset = d.Catalog.ID;
    entry.Missing.push_back({d.CoverageRequirement.Start, d.CoverageRequirement.EndExclusive});
    c.Datasets.push_back(std::move(entry));
  }
  return c;
}

// Checks the coverage against the plan dataset by dataset, gathers the ranges to fetch under their
// source, then merges and cuts them. If two datasets of one source lack 06-01 up to 06-05 and
// 06-04 up to 06-12, they merge into 06-01 up to 06-12, and with 7-day shards that gives two jobs:
// 06-01 up to 06-08 and 06-08 up to 06-12.
std::expected<LocalStoreAnalyticsPrepareJobList, errors::Error> localStoreAnalyticsPrepareJobsWithForce(
    const LocalStoreAnalyticsCoverageCheckResult& coverage, const std::set<std::string>& forced, std::int64_t shardDays,
    const LocalStoreAnalyticsDataPlan& plan) {
  shardDays = sapplShardDays(shardDays);
  // The map holds pointers into the coverage argument, which is not changed while the map is in
  // use.
  std::map<std::string, const LocalStoreAnalyticsCoverageDatasetResult*, std::less<>> byID;
  for (const auto& entry : coverage.Datasets) {
    if (!byID.emplace(entry.Dataset, &entry).second) {
      return std::unexpected(sapplFail("coverage contains duplicate datasets", "prepare_coverage_duplicate"));
    }
  }
  // The size check catches surplus datasets, and the lookup in the loop catches replaced ones.
  // With a and b planned but a and c reported, the sizes agree and the lookup of b fails.
  if (byID.size() != plan.Datasets.size()) {
    return std::unexpected(
        sapplFail("coverage dataset set does not match the plan", "prepare_coverage_dataset_mismatch"));
  }

  LocalStoreAnalyticsPrepareJobList out;
  std::map<std::string, std::vector<SapplPlanRange>> bySource;
  bool anyGaps = false;
  for (const auto& planned : plan.Datasets) {
    const std::string& id = planned.Catalog.ID;
    const LocalStoreAnalyticsHalfOpenWindow window{planned.CoverageRequirement.Start,
                                                   planned.CoverageRequirement.EndExclusive, ""};
    auto found = byID.find(id);
    if (found == byID.end()) {
      return std::unexpected(sapplFail(fmt::format("coverage result is missing dataset {}", strutil::Quote(id)),
                                        "prepare_coverage_dataset_missing"));
    }
    const auto& entry = *found->second;
    // Missing, stale and incomplete ranges are fetched in the same way, so from here on they form
    // one list.
    std::vector<SapplPlanRange> gaps = entry.Missing;
    gaps.insert(gaps.end(), entry.Stale.begin(), entry.Stale.end());
    gaps.insert(gaps.end(), entry.Incomplete.begin(), entry.Incomplete.end());
    // True in both contradictory cases: ready with gaps, and not ready without gaps.
    if (entry.Ready == !gaps.empty()) {
      return std::unexpected(
          sapplFail(fmt::format("coverage readiness contradicts ranges for dataset {}", strutil::Quote(id)),
                     "prepare_coverage_readiness_invalid"));
    }
    // Covered ranges are not fetched, but they must be valid dates within the window before the
    // merge below can compare them as text.
    for (const auto& r : entry.Covered) {
      if (auto ok = validateLocalStoreAnalyticsCoverageRange(r.Start, r.EndExclusive, window); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (entry.Ready) {
      // A copy is needed because the merge sorts the vector it is given. Ranges 06-01 up to 06-05
      // and 06-05 up to 06-12 merge into one and pass for that window, while a hole of one day
      // leaves two ranges and is refused.
      std::vector<SapplPlanRange> covered = entry.Covered;
      const auto merged = mergeLocalStoreAnalyticsCoverageRanges(covered);
      if (merged.size() != 1 || merged.front().Start != window.Start ||
          merged.front().EndExclusive != window.EndExclusive) {
        return std::unexpected(sapplFail(
            fmt::format("ready coverage does not span the planned requirement for dataset {}", strutil::Quote(id)),
            "prepare_coverage_readiness_invalid"));
      }
    }
    // Forcing replaces the gaps with the whole planned window, even for a dataset that is ready.
    const std::vector<SapplPlanRange> fetch =
        forced.contains(id) ? std::vector<SapplPlanRange>{{window.Start, window.EndExclusive}} : gaps;
    if (!fetch.empty()) out.SelectedIDs.push_back(id);
    // The lookup creates an entry for the source even when there is nothing to fetch, which is why
    // empty lists are filtered out further down.
    auto& list = bySource[planned.Catalog.SourceDataset];
    for (const auto& r : fetch) {
      if (auto ok = validateLocalStoreAnalyticsCoverageRange(r.Start, r.EndExclusive, window); !ok) {
        return std::unexpected(ok.error());
      }
      list.push_back(r);
    }
    // This looks at the reported gaps and not at what will be fetched. Forcing a ready dataset
    // must not make a truthful top-level flag look wrong.
    if (!gaps.empty()) anyGaps = true;
  }
  if (coverage.Ready == anyGaps) {
    return std::unexpected(sapplFail("coverage top-level readiness contradicts dataset results",
                                      "prepare_coverage_readiness_invalid"));
  }

  std::vector<std::string> sources;
  for (const auto& [source, ranges] : bySource) {
    if (!ranges.empty()) sources.push_back(source);
  }
  // The map yields sources in alphabetical order and the stable sort keeps that order among
  // unlisted sources, which share rank 0. The same input therefore gives the same job order.
  std::stable_sort(sources.begin(), sources.end(), [](const std::string& a, const std::string& b) {
    return sapplSourceRank(a) < sapplSourceRank(b);
  });
  for (const auto& source : sources) {
    // Merging across the datasets of a source keeps a day that several of them need from being
    // fetched more than once.
    for (const auto& merged : mergeLocalStoreAnalyticsCoverageRanges(bySource[source])) {
      for (const auto& shard : localStoreAnalyticsPrepareShardsForSource(source, merged.Start, merged.EndExclusive,
                                                                         shardDays)) {
        // The index is the list size before the insertion, so indexes run from 0 without holes.
        // The pool's result slots and the carried-over shards are addressed by this number.
        out.Jobs.push_back({source, shard.Start, shard.EndExclusive, static_cast<std::int64_t>(out.Jobs.size())});
      }
    }
  }
  out.SelectedIDs = sapplSorted(std::move(out.SelectedIDs));
  return out;
}

std::vector<LocalStoreAnalyticsCoverageRange> localStoreAnalyticsPrepareShardsForSource(std::string_view sourceDataset,
                                                                                      const std::string& start,
                                                                                      const std::string& endExclusive,
                                                                                      std::int64_t shardDays) {
  // What stays uncut is the merged gap, not the planned window, so two separate gaps still give
  // two jobs. The shard length has no effect for these sources.
  if (std::find(kSapplUnsharded.begin(), kSapplUnsharded.end(), sourceDataset) != kSapplUnsharded.end()) {
    return {{start, endExclusive}};
  }
  return shardLocalStoreAnalyticsCoverageRange(start, endExclusive, shardDays);
}

// Cuts a range into touching half-open pieces, the last one possibly shorter. With 7 days, 06-01
// up to 06-16 becomes 06-01 to 06-08, 06-08 to 06-15 and 06-15 to 06-16.
std::vector<LocalStoreAnalyticsCoverageRange> shardLocalStoreAnalyticsCoverageRange(const std::string& start,
                                                                                  const std::string& endExclusive,
                                                                                  std::int64_t shardDays) {
  // A length of at least one day is what makes the loop below move forward and end.
  shardDays = sapplShardDays(shardDays);
  const auto first = strutil::ParseISODate(start);
  const auto end = strutil::ParseISODate(endExclusive);
  // A range that does not parse, or is empty or reversed, comes back unchanged as one piece
  // instead of as an error. The job builder has already refused such ranges before it gets here.
  if (!first || !end || !(std::chrono::sys_days(*first) < std::chrono::sys_days(*end))) {
    return {{start, endExclusive}};
  }
  std::vector<LocalStoreAnalyticsCoverageRange> out;
  auto current = *first;
  while (std::chrono::sys_days(current) < std::chrono::sys_days(*end)) {
    auto next = addLocalStoreAnalyticsDays(current, shardDays);
    if (std::chrono::sys_days(next) > std::chrono::sys_days(*end)) next = *end;
    out.push_back({formatLocalStoreAnalyticsDate(current), formatLocalStoreAnalyticsDate(next)});
    current = next;
  }
  return out;
}

// A range must be non-empty and lie within the requirement, and it may share both its ends. For a
// window 06-01 up to 06-12, a range starting on 06-12 is refused because that day is already
// outside.
std::expected<void, errors::Error> validateLocalStoreAnalyticsCoverageRange(
    const std::string& start, const std::string& endExclusive, const LocalStoreAnalyticsHalfOpenWindow& requirement) {
  // Valid YYYY-MM-DD texts order as their dates.
  if (!strutil::ParseISODate(start) || !strutil::ParseISODate(endExclusive) || start >= endExclusive ||
      start < requirement.Start || endExclusive > requirement.EndExclusive) {
    return std::unexpected(sapplFail("coverage gap is outside the planned requirement", "prepare_coverage_range_invalid"));
  }
  return {};
}

// Expects valid date texts, as it compares them as strings. The result is sorted, and at least one
// uncovered day separates neighbouring ranges.
std::vector<LocalStoreAnalyticsCoverageRange> mergeLocalStoreAnalyticsCoverageRanges(
    std::vector<LocalStoreAnalyticsCoverageRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const SapplPlanRange& a, const SapplPlanRange& b) { return a.Start < b.Start; });
  std::vector<LocalStoreAnalyticsCoverageRange> out;
  for (const auto& r : ranges) {
    // Ends are exclusive, so a range starting at the last end touches it.
    if (out.empty() || r.Start > out.back().EndExclusive) {
      out.push_back(r);
    } else if (r.EndExclusive > out.back().EndExclusive) {
      // The end moves only forward: after 06-01 up to 06-10, the inner range 06-03 up to 06-05
      // must not shorten it.
      out.back().EndExclusive = r.EndExclusive;
    }
  }
  return out;
}

// Filters and sorts without removing repeats, so an ID given twice comes back twice.
std::vector<std::string> localStoreAnalyticsWantedDatasetIDs(const std::vector<std::string>& ids,
                                                             const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (wanted.contains(id)) out.push_back(id);
  }
  return sapplSorted(std::move(out));
}

// Once the job builder has accepted the coverage, this list and its SelectedIDs split the plan
// between them: a dataset that is forced or has gaps is selected, and the rest are returned here.
std::vector<std::string> localStoreAnalyticsReadyCoverageDatasetIDs(const LocalStoreAnalyticsCoverageCheckResult& coverage,
                                                                    const std::set<std::string>& forced,
                                                                    const LocalStoreAnalyticsDataPlan& plan) {
  std::set<std::string> ready;
  for (const auto& entry : coverage.Datasets) {
    if (entry.Ready) ready.insert(entry.Dataset);
  }
  std::vector<std::string> out;
  for (const auto& planned : plan.Datasets) {
    const std::string& id = planned.Catalog.ID;
    if (ready.contains(id) && !forced.contains(id)) out.push_back(id);
  }
  return sapplSorted(std::move(out));
}

// The set makes the union both sorted and free of repeats, so an ID present in several lists
// appears once.
std::vector<std::string> localStoreAnalyticsMergeDatasetIDs(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> all;
  for (const auto& list : lists) all.insert(list.begin(), list.end());
  return {all.begin(), all.end()};
}

// Leads from a source back to the datasets it serves. Several datasets can share one source, so a
// single job may count towards more than one ID.
std::vector<std::string> localStoreAnalyticsLogicalDatasetIDsForSource(std::string_view sourceDataset,
                                                                      const std::vector<std::string>& selectedIDs,
                                                                      const LocalStoreAnalyticsDataPlan& plan) {
  const std::set<std::string> selected(selectedIDs.begin(), selectedIDs.end());
  std::vector<std::string> out;
  for (const auto& planned : plan.Datasets) {
    if (planned.Catalog.SourceDataset == sourceDataset && selected.contains(planned.Catalog.ID)) {
      out.push_back(planned.Catalog.ID);
    }
  }
  return sapplSorted(std::move(out));
}

std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> prepareLocalStoreAnalyticsRequirement(
    const ctx::Context& context, const LocalStoreAnalyticsPrepareOptions& given,
    const LocalStoreAnalyticsPlannerDeps& deps) {
  // Works on a copy because the namespace and the default shard length are filled in along the
  // way, and the caller's options stay as given.
  LocalStoreAnalyticsPrepareOptions options = given;
  auto workspace = resolveLocalStoreAnalyticsWorkspace(options.WorkspaceRoot);
  if (!workspace) return std::unexpected(workspace.error());
  auto planPath = workspace->resolveRelative(options.PlanPath, "--plan", PathPresence::Required);
  if (!planPath) return std::unexpected(planPath.error());
  auto plan = readLocalStoreAnalyticsDataPlan(planPath->Absolute);
  if (!plan) return std::unexpected(plan.error());
  // The plan decides the namespace, replacing whatever the caller's options held.
  options.Namespace = sapplNamespace(*plan);

  std::set<std::string> forced;
  // Blank entries are dropped and repeats collapse in the set. An ID that is not in the plan has
  // no effect, because the job builder looks up planned IDs only.
  for (const auto& id : options.ForceDatasets) {
    std::string trimmed = strutil::Trim(id);
    if (!trimmed.empty()) forced.insert(std::move(trimmed));
  }

  // A full refresh is the starting point and stays in force when the coverage path is blank.
  // Coverage read from a file replaces it only after the binding check below.
  LocalStoreAnalyticsCoverageCheckResult coverage = localStoreAnalyticsFullRefreshCoverageFromPlan(*plan);
  if (!strutil::Blank(options.CoverageResultPath)) {
    auto coveragePath = resolveLocalStoreAnalyticsCoverageResultPath(*workspace, options.CoverageResultPath);
    if (!coveragePath) return std::unexpected(coveragePath.error());
    auto read = readLocalStoreAnalyticsCoverageResult(coveragePath->Absolute);
    if (!read) return std::unexpected(read.error());
    // A result made for another plan or namespace could describe other windows or other stored
    // data, so both values must match exactly.
    if (read->RequestID != plan->PlanHash || read->Namespace != options.Namespace) {
      return std::unexpected(
          sapplFail("coverage result is not bound to this plan and namespace", "prepare_coverage_plan_mismatch"));
    }
    coverage = std::move(*read);
  }

  auto jobs = localStoreAnalyticsPrepareJobsWithForce(coverage, forced, options.ShardDays, *plan);
  if (!jobs) return std::unexpected(jobs.error());
  // This return comes before the source, option and resume checks, so a plan without gaps succeeds
  // even when no source runtime is configured.
  if (jobs->Jobs.empty()) {
    LocalStoreAnalyticsPrepareResult covered;
    covered.Status = "covered";
    for (const auto& planned : plan->Datasets) covered.Datasets.push_back(planned.Catalog.ID);
    return covered;
  }

  LocalStoreAnalyticsPrepareRunInputs inputs;
  inputs.ReadyIDs = localStoreAnalyticsReadyCoverageDatasetIDs(coverage, forced, *plan);
  if (!deps.SourceInvoker) {
    return std::unexpected(localStoreAnalyticsSourceUnavailable("local store analytics source runtime is not configured"));
  }
  // Must run before the resume check and the run, since it also fills in the default shard length
  // that both of them receive.
  if (auto ok = sapplCheckOptions(options); !ok) return std::unexpected(ok.error());

  if (!strutil::Blank(options.ResumeStatePath)) {
    auto statePath = workspace->resolveRelative(options.ResumeStatePath, "--resume", PathPresence::Required);
    if (!statePath) return std::unexpected(statePath.error());
    auto state = readLocalStoreAnalyticsPrepareState(statePath->Absolute);
    if (!state) return std::unexpected(state.error());
    // The saved state is checked against these options and this plan before its shards are matched
    // with the current jobs.
    if (auto ok = validateLocalStoreAnalyticsPrepareResumeState(*state, options, *plan); !ok) {
      return std::unexpected(ok.error());
    }
    // Job indexes are counted afresh in each run, so saved shards have to be matched with the
    // current list. If the first gap has been filled since, what was job 1 can now be job 0.
    inputs.CarriedOver = localStoreAnalyticsResumeCompletedShardsByJobIndex(*workspace, jobs->Jobs, *state);
    inputs.FailedBefore = localStoreAnalyticsResumeFailedShardIdentities(*state);
  }
  return runLocalStoreAnalyticsPrepareJobs(context, *workspace, options, deps, *plan, *jobs, inputs);
}

}  // namespace sellbox::storeengine

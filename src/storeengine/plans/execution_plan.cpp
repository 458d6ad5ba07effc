// The execution plan of a collect run (local-store-analytics-execution-plan/v2): its records, JSON form, strict
// reader and plan hash, and the checks a persisted plan must pass before it is trusted. A stored plan is parsed from
// the very bytes that matched its reference, then held to every rule a fresh plan obeys, to a still-pinned base and
// to a manifest whose datasets, files and source paths match it; only what the file says counts.
#include "storeengine/plans/execution_plan.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "storeengine/atomic_files.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/shared/record_codecs.hpp"
#include "storeengine/plans/requirement.hpp"
#include "cobracmd/flags.hpp"
#include "output/files.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;
using Fail = std::unexpected<errors::Error>;


// Both the plan hash and the equality test encode with these options. Sorted keys make the text
// independent of the order in which members were added. HTML escaping alters the bytes of a string
// that holds <, > or &. Changing either option gives a different hash for plans already stored,
// and they would then fail with plan_hash_mismatch.
jsonstrict::EncodeOptions saexpCompact() {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  return options;
}

// Values are normalised and redacted before they are encoded, so hashes and comparisons work on
// the redacted form, never on the raw one. A value that cannot be normalised yields an error and
// no text.
std::expected<std::string, errors::Error> saexpCanonical(const Value& value) {
  auto canonical = normalizeAndRedactLocalStoreAnalyticsValue(value);
  if (!canonical) return Fail(canonical.error());
  return jsonstrict::Encode(*canonical, saexpCompact());
}

// An absent watermark becomes JSON null, so two absent ones compare equal through the same path as
// two present ones.
Value saexpOptionalWatermark(const std::optional<LocalStoreAnalyticsWatermark>& w) {
  return w ? localStoreAnalyticsWatermarkJSON(*w) : Value(nullptr);
}

Value saexpOptionalBase(const std::optional<LocalStoreAnalyticsBaseReference>& b) {
  return b ? localStoreAnalyticsBaseReferenceJSON(*b) : Value(nullptr);
}

// Shorthand for the checks below: reason and exit code are the same for each of them, and only the
// subreason tells a caller which rule was broken.
errors::Error saexpPersisted(std::string message, std::string_view subreason) {
  return invalidLocalStoreAnalyticsPersistedPlan(std::move(message), std::string(subreason));
}

// service_diagnostics is refreshed as a seven-day snapshot in every mode.
bool saexpSnapshotDataset(const LocalStoreAnalyticsPlanDataset& d) {
  return d.Dataset == "service_diagnostics" || d.DataShape == "snapshot";
}

// Ties the fetch mode, overlap, watermark and effective window of one dataset together in three
// cases: full plan, snapshot in an incremental plan, and delta in an incremental plan. Any mode
// other than "full" is taken as incremental, so the plan's own mode fields and the order of the
// window's dates must be checked before this is called.
std::expected<void, errors::Error> saexpFetchSemantics(const LocalStoreAnalyticsExecutionPlan& plan,
                                                       const LocalStoreAnalyticsPlanDataset& d) {
  const std::string quoted = strutil::Quote(d.Dataset);
  const std::string& planEnd = plan.RequestedWindow.EndDate;
  const bool service = d.Dataset == "service_diagnostics";
  const auto& effective = d.EffectiveFetchWindow;
  constexpr std::string_view sub = "plan_fetch_semantics_invalid";
  if (plan.SyncMode == "full") {
    const std::string mode = saexpSnapshotDataset(d) ? "snapshot_refresh" : "full_window";
    // In a full plan the service dataset keeps its seven days ending at the plan end. Every other
    // dataset, snapshots included, must fetch exactly its requested window, which the caller has
    // already compared with the plan's.
    const bool window = service ? validLocalStoreAnalyticsServiceWindow(effective.StartDate, effective.EndDate, planEnd)
                                : localStoreAnalyticsJSONEqual(localStoreAnalyticsRequestedWindowJSON(effective),
                                                               localStoreAnalyticsRequestedWindowJSON(d.RequestedWindow));
    // A full fetch continues from nothing, so an overlap or a watermark on it contradicts the
    // mode.
    if (d.FetchMode != mode || d.OverlapDays != 0 || d.WatermarkBefore || !window) {
      return Fail(saexpPersisted("full dataset " + quoted + " fetch semantics are invalid", sub));
    }
    return {};
  }
  if (saexpSnapshotDataset(d)) {
    // Outside the service dataset, an incremental snapshot covers one day: with a plan end of
    // 2024-05-10 both dates must be 2024-05-10. A missing start compares unequal to the plan end
    // and is refused.
    const bool window = service ? validLocalStoreAnalyticsServiceWindow(effective.StartDate, effective.EndDate, planEnd)
                                : effective.StartDate == planEnd && effective.EndDate == planEnd;
    // The overlap must repeat the plan's value even though no snapshot window is derived from it,
    // and a watermark must be absent.
    if (d.FetchMode != "snapshot_refresh" || d.OverlapDays != plan.OverlapDays || d.WatermarkBefore || !window) {
      return Fail(saexpPersisted("incremental snapshot dataset " + quoted + " fetch semantics are invalid", sub));
    }
    return {};
  }
  // The test for a missing watermark stands before the two that read through it; moving it behind
  // them would dereference an empty optional.
  if (d.FetchMode != "delta_window" || d.OverlapDays != plan.OverlapDays || !d.WatermarkBefore ||
      d.WatermarkBefore->Kind.empty() || strutil::Blank(d.WatermarkBefore->Value)) {
    return Fail(saexpPersisted("incremental dataset " + quoted + " fetch semantics are invalid", sub));
  }
  auto watermark = parseLocalStoreAnalyticsWatermarkDate(d.WatermarkBefore->Value);
  if (!watermark) return Fail(saexpPersisted("incremental dataset " + quoted + " watermark is invalid", sub));
  // The overlap counts the watermark's own day, hence 1 minus the overlap. A watermark of
  // 2024-05-10 with an overlap of 3 moves back 2 days to 2024-05-08, so the 8th, 9th and 10th are
  // fetched again; an overlap of 1 starts on the watermark day itself.
  const std::string start = formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(watermark->Date, 1 - plan.OverlapDays));
  // Start and end are compared here but not with each other. With a plan end of 2024-05-10 and an
  // overlap of 3, a watermark of 2024-05-13 derives a start of 2024-05-11, and it is the caller's
  // earlier window check that refuses such a range.
  if (effective.StartDate != start || effective.EndDate != planEnd) {
    return Fail(saexpPersisted(
        "incremental dataset " + quoted + " effective window is not derived from its watermark", sub));
  }
  return {};
}

}  // namespace

// The one identity adapter a plan may carry. Plans store their own copy and are compared with this
// value when validated, so changing a field here makes earlier plans fail with
// plan_adapter_mismatch.
LocalStoreAnalyticsSourceAdapter localStoreAnalyticsFixedIdentityAdapter() {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = "member_identity";
  adapter.Role = "identity";
  adapter.CandidatePaths = {"ulvo.member.list"};
  return adapter;
}

namespace {

namespace f = jsonstrict::fields;

// The window, watermark, binding and base records have their tables in the
// manifest's codec, the adapters theirs in the capabilities.
using SaexpWindowCodec = LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsRequestedWindow,
                                                      localStoreAnalyticsRequestedWindowJSON,
                                                      localStoreAnalyticsRequestedWindowFromJSON>;
using SaexpWatermarkCodec =
    LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsWatermark, localStoreAnalyticsWatermarkJSON,
                                 localStoreAnalyticsWatermarkFromJSON>;
using SaexpBindingCodec = LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsWorkspaceBinding,
                                                       localStoreAnalyticsWorkspaceBindingJSON,
                                                       localStoreAnalyticsWorkspaceBindingFromJSON>;
using SaexpBaseCodec =
    LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsBaseReference, localStoreAnalyticsBaseReferenceJSON,
                                 localStoreAnalyticsBaseReferenceFromJSON>;
// A struct instead of an alias like the others, because it adds a name to what the shared codec
// provides.
struct SaexpAdapterCodec
    : LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsSourceAdapter, localStoreAnalyticsSourceAdapterJSON,
                                   localStoreAnalyticsSourceAdapterFromJSON> {
  static constexpr std::string_view kName = "source adapter";
};

}  // namespace

// Keys in the stored plan's order.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPlanDataset>) {
  using D = LocalStoreAnalyticsPlanDataset;
  // This table shapes both the stored JSON and the dataset part of the plan hash. Adding, renaming
  // or dropping a member therefore changes the hash of existing plans, while reordering members
  // changes only the stored text, since the hash sorts its keys. A dataset without a watermark has
  // no watermark_before key.
  static const auto table = f::Record<D>(
      "datasets", f::Bytes::Frozen, f::Member("dataset", &D::Dataset), f::Member("data_shape", &D::DataShape),
      f::Member("fetch_mode", &D::FetchMode), f::Member("apply_mode", &D::ApplyMode),
      f::Member("business_keys", &D::BusinessKeys),
      f::MemberWith<SaexpWindowCodec>("requested_window", &D::RequestedWindow),
      f::MemberWith<SaexpWindowCodec>("effective_fetch_window", &D::EffectiveFetchWindow),
      f::Member("overlap_days", &D::OverlapDays),
      f::MemberWith<f::OptionalWith<SaexpWatermarkCodec>>("watermark_before", &D::WatermarkBefore, f::Emit::OmitEmpty),
      f::MemberWith<f::ListWith<SaexpAdapterCodec>>("source_adapters", &D::SourceAdapters),
      f::Member("status", &D::Status));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsExecutionPlan>) {
  using P = LocalStoreAnalyticsExecutionPlan;
  // Governs the stored form only. The hash picks its top-level fields by hand, so a field added
  // here is not covered by the plan hash until hashLocalStoreAnalyticsPlan includes it too.
  static const auto table = f::Record<P>(
      "execution plan", f::Bytes::Frozen, f::Member("schema", &P::Schema), f::Member("plan_hash", &P::PlanHash),
      f::Member("run_id", &P::RunID), f::MemberWith<LocalStoreAnalyticsInstantCodec>("created_at", &P::CreatedAt),
      f::Member("sync_mode", &P::SyncMode), f::Member("datasets", &P::Datasets),
      f::MemberWith<SaexpWindowCodec>("requested_window", &P::RequestedWindow),
      f::Member("overlap_days", &P::OverlapDays), f::Member("completion_policy", &P::CompletionPolicy),
      f::Member("wait_timeout", &P::WaitTimeout), f::Member("max_parallel", &P::MaxParallel),
      f::MemberWith<SaexpBindingCodec>("workspace_binding", &P::WorkspaceBinding),
      f::MemberWith<f::OptionalWith<SaexpBaseCodec>>("base", &P::Base, f::Emit::OmitEmpty),
      f::MemberWith<SaexpAdapterCodec>("identity_adapter", &P::IdentityAdapter))
      // Only what the file says counts: a plan without max_parallel is no
      // one-at-a-time plan.
      .StartingFrom([](P& p) { p.MaxParallel = 0; });
  return table;
}

Value localStoreAnalyticsPlanDatasetJSON(const LocalStoreAnalyticsPlanDataset& d) { return f::Encode(d); }

Value localStoreAnalyticsExecutionPlanJSON(const LocalStoreAnalyticsExecutionPlan& plan) { return f::Encode(plan); }

// Turns JSON into a record and applies none of the plan rules. A decoded plan may still hold an
// unknown mode or a wrong hash until validateLocalStoreAnalyticsPlan has accepted it.
std::expected<LocalStoreAnalyticsExecutionPlan, errors::Error> localStoreAnalyticsExecutionPlanFromJSON(
    const Value& value) {
  LocalStoreAnalyticsExecutionPlan plan;
  if (auto r = f::Decode<LocalStoreAnalyticsLenientDialect>(value, plan); !r) return Fail(std::move(r.error()));
  return plan;
}

// Works on bytes already in memory, so a caller that has checked their hash can parse those same
// bytes without opening the file a second time.
std::expected<LocalStoreAnalyticsExecutionPlan, errors::Error> decodeLocalStoreAnalyticsPlan(std::string_view bytes) {
  return decodeLocalStoreAnalyticsStrictRecord(bytes, "execution plan", localStoreAnalyticsExecutionPlanFromJSON);
}

std::expected<LocalStoreAnalyticsExecutionPlan, errors::Error> readLocalStoreAnalyticsPlan(
    const std::string& absolutePath) {
  return readLocalStoreAnalyticsStrictRecord(absolutePath, "execution plan", localStoreAnalyticsExecutionPlanFromJSON);
}

// Covers what the plan will do, not which run it belongs to. The plan hash cannot contain itself,
// and run_id and created_at are left out, so two runs planned alike get the same hash. Of the
// workspace binding only the root fingerprint counts. The order of the assignments does not
// matter, because the keys are sorted when encoded.
std::expected<std::string, errors::Error> hashLocalStoreAnalyticsPlan(const LocalStoreAnalyticsExecutionPlan& plan) {
  Value view = Value::object();
  view["schema"] = plan.Schema;
  view["sync_mode"] = plan.SyncMode;
  Value datasets = Value::array();
  for (const auto& d : plan.Datasets) datasets.push_back(localStoreAnalyticsPlanDatasetJSON(d));
  view["datasets"] = std::move(datasets);
  view["requested_window"] = localStoreAnalyticsRequestedWindowJSON(plan.RequestedWindow);
  view["overlap_days"] = plan.OverlapDays;
  view["completion_policy"] = plan.CompletionPolicy;
  view["wait_timeout"] = plan.WaitTimeout;
  view["max_parallel"] = plan.MaxParallel;
  view["workspace_root_fingerprint"] = plan.WorkspaceBinding.RootFingerprint;
  // A plan without a base adds no key at all, not a null one, which agrees with how the stored
  // form omits it.
  if (plan.Base) view["base"] = localStoreAnalyticsBaseReferenceJSON(*plan.Base);
  view["identity_adapter"] = localStoreAnalyticsSourceAdapterJSON(plan.IdentityAdapter);
  auto bytes = saexpCanonical(view);
  if (!bytes) return Fail(bytes.error());
  return strutil::SHA256Hex(*bytes);
}

// Compares canonical text, so the order of object members is irrelevant. If either side cannot be
// normalised the answer is false, even for two identical values; the checks in this namespace all
// take false as a mismatch and refuse.
bool localStoreAnalyticsJSONEqual(const Value& a, const Value& b) {
  auto left = saexpCanonical(a);
  auto right = saexpCanonical(b);
  return left && right && *left == *right;
}

// Gives every broken plan rule the same validation reason and exit code 30, with the subreason as
// the part that varies.
errors::Error invalidLocalStoreAnalyticsPersistedPlan(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kResumeManifestInvalid),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithExitCode(30)});
}

// Tries a plain date, then RFC 3339, then a date and time separated by a space. The result carries
// both the instant and the calendar day as written; window arithmetic uses the day. A plain date
// stands for midnight UTC of that day.
std::expected<LocalStoreAnalyticsWatermarkTime, errors::Error> parseLocalStoreAnalyticsWatermarkDate(
    std::string_view text) {
  using namespace std::chrono;
  text = strutil::TrimView(text);
  if (auto date = strutil::ParseISODate(text)) {
    return LocalStoreAnalyticsWatermarkTime{sys_days{*date}, *date};
  }
  if (auto instant = strutil::ParseRFC3339(text)) {
    const sys_time<nanoseconds> at{seconds{instant->UnixSeconds} + nanoseconds{instant->Nanos}};
    // The day as written, in the offset it was written with.
    const auto local = floor<days>(at + seconds{instant->OffsetSeconds});
    // For example, 2024-05-10T23:30:00-05:00 is the instant 04:30 UTC on 2024-05-11. Adding the
    // offset of -18000 seconds gives 23:30 on the 10th, and the floor to days keeps 2024-05-10.
    // Taking the day from the UTC instant would move the next fetch window by one day.
    return LocalStoreAnalyticsWatermarkTime{at, year_month_day{local}};
  }
  // The length is tested first, which keeps the fixed positions used below inside the text.
  // "2024-05-10 08:30:00" has 19 characters with its separators at 10, 13 and 16; the date parser
  // judges the first ten. Fractions of a second do not fit this form.
  if (text.size() == 19 && text[10] == ' ' && text[13] == ':' && text[16] == ':') {
    auto date = strutil::ParseISODate(text.substr(0, 10));
    // Reads exactly two digits and gives -1 for anything else, so signs and spaces fall to the
    // range test below. The highest position read is 18, the last character.
    auto field = [&](std::size_t at) -> int {
      char a = text[at];
      char b = text[at + 1];
      if (!strutil::IsASCIIDigit(a) || !strutil::IsASCIIDigit(b)) return -1;
      return (a - '0') * 10 + (b - '0');
    };
    const int h = field(11);
    const int m = field(14);
    const int s = field(17);
    // Hour 24 and second 60 are refused. The form carries no offset, so the time is taken as UTC.
    if (date && h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60) {
      const sys_time<nanoseconds> at{sys_days{*date} + hours{h} + minutes{m} + seconds{s}};
      return LocalStoreAnalyticsWatermarkTime{at, *date};
    }
  }
  return Fail(errors::New("expected YYYY-MM-DD, RFC3339, or YYYY-MM-DD HH:MM:SS"));
}

// An absent start is allowed and only the end is then checked, which suits the open-ended window
// of an incremental plan. A start equal to the end is a valid one-day window.
std::expected<void, errors::Error> validateLocalStoreAnalyticsWindow(const std::optional<std::string>& start,
                                                                     std::string_view end, std::string_view label) {
  auto endDate = strutil::ParseISODate(end);
  if (!endDate) return Fail(saexpPersisted(std::string(label) + " has an invalid end date", "plan_window_invalid"));
  if (start) {
    auto startDate = strutil::ParseISODate(*start);
    if (!startDate || *startDate > *endDate) {
      return Fail(saexpPersisted(std::string(label) + " has an invalid date range", "plan_window_invalid"));
    }
  }
  return {};
}

// Both ends count, so seven days means the start plus 6 equals the end: a plan end of 2024-05-10
// needs a start of 2024-05-04. The end must match the plan's end as text, and a missing start or
// unreadable date gives false.
bool validLocalStoreAnalyticsServiceWindow(const std::optional<std::string>& start, std::string_view end,
                                           std::string_view planEnd) {
  if (!start || end != planEnd) return false;
  auto startDate = strutil::ParseISODate(*start);
  auto endDate = strutil::ParseISODate(end);
  return startDate && endDate && addLocalStoreAnalyticsDays(*startDate, 6) == *endDate;
}

// Holds the plan to its rules without needing the workspace or the manifest. Plan-wide fields come
// first because the dataset loop builds on them: the fetch check relies on a known mode and on an
// overlap that fits it.
std::expected<void, errors::Error> validateLocalStoreAnalyticsFrozenPlan(const LocalStoreAnalyticsExecutionPlan& plan) {
  if (plan.SyncMode != "full" && plan.SyncMode != "incremental") {
    return Fail(saexpPersisted("plan sync_mode is invalid", "plan_sync_mode_invalid"));
  }
  if (plan.CompletionPolicy != "wait" && plan.CompletionPolicy != "detach") {
    return Fail(saexpPersisted("plan completion_policy is invalid", "plan_completion_policy_invalid"));
  }
  // A stored plan that lacks max_parallel decodes to 0 and is refused here.
  if (plan.MaxParallel != 1) return Fail(saexpPersisted("plan max_parallel is invalid", "plan_parallel_invalid"));
  // The timeout must parse and be above zero under either completion policy, so a detached plan
  // needs one as well.
  auto timeout = cobracmd::ParseDuration(plan.WaitTimeout);
  if (!timeout || timeout->count() <= 0) {
    return Fail(saexpPersisted("plan wait_timeout is invalid", "plan_wait_timeout_invalid"));
  }
  // The two modes are mirror images. A full plan has a start date, no base and an overlap of 0. An
  // incremental plan has a base, an overlap of at least 1 and no start date, since each delta
  // dataset derives its start from its own watermark.
  if (plan.SyncMode == "full") {
    if (plan.Base || plan.OverlapDays != 0 || !plan.RequestedWindow.StartDate) {
      return Fail(saexpPersisted("full plan mode fields are inconsistent", "plan_mode_fields_invalid"));
    }
  } else if (!plan.Base || plan.OverlapDays < 1 || plan.RequestedWindow.StartDate) {
    return Fail(saexpPersisted("incremental plan mode fields are inconsistent", "plan_mode_fields_invalid"));
  }
  if (auto window = validateLocalStoreAnalyticsWindow(plan.RequestedWindow.StartDate, plan.RequestedWindow.EndDate,
                                                      "plan requested window");
      !window) {
    return window;
  }
  if (!localStoreAnalyticsJSONEqual(localStoreAnalyticsSourceAdapterJSON(plan.IdentityAdapter),
                                    localStoreAnalyticsSourceAdapterJSON(localStoreAnalyticsFixedIdentityAdapter()))) {
    return Fail(saexpPersisted("plan identity adapter is not frozen", "plan_adapter_mismatch"));
  }
  if (plan.Datasets.empty()) return Fail(saexpPersisted("plan must contain at least one dataset", "plan_datasets_empty"));

  const auto& order = localStoreAnalyticsDatasetOrder();
  // Starting at -1 lets the first dataset sit at any position, including 0. After that positions
  // must rise strictly, so one test catches three cases: an unknown name is -1, a duplicate gives
  // 2 after 2, and a swap gives 1 after 3. Leaving datasets out is allowed.
  std::ptrdiff_t previous = -1;
  const Value planWindow = localStoreAnalyticsRequestedWindowJSON(plan.RequestedWindow);
  for (const auto& d : plan.Datasets) {
    const auto it = std::find(order.begin(), order.end(), d.Dataset);
    const std::ptrdiff_t position = it == order.end() ? -1 : it - order.begin();
    if (position < 0 || position <= previous) {
      return Fail(saexpPersisted("plan datasets are unknown, duplicated, or out of canonical order",
                                 "plan_dataset_order_invalid"));
    }
    previous = position;
    const std::string quoted = strutil::Quote(d.Dataset);
    auto [capability, known] = localStoreAnalyticsCapability(d.Dataset);
    // The stored plan is compared with the capabilities this program has now. Changing a dataset's
    // shape, apply mode, business keys or adapters therefore invalidates plans stored before the
    // change.
    if (!known || d.DataShape != capability.DataShape || d.ApplyMode != capability.ApplyMode ||
        !localStoreAnalyticsJSONEqual(localStoreAnalyticsTextList(d.BusinessKeys), localStoreAnalyticsTextList(capability.BusinessKeys)) ||
        !localStoreAnalyticsJSONEqual(localStoreAnalyticsSourceAdaptersJSON(d.SourceAdapters),
                                      localStoreAnalyticsSourceAdaptersJSON(capability.Adapters))) {
      return Fail(saexpPersisted("plan dataset " + quoted + " does not use its frozen capability",
                                 "plan_adapter_mismatch"));
    }
    // The dataset's requested window must repeat the plan's. The fetch check depends on this, as
    // it compares a full dataset's effective window with the dataset's own copy.
    if (d.Status != "planned" ||
        !localStoreAnalyticsJSONEqual(localStoreAnalyticsRequestedWindowJSON(d.RequestedWindow), planWindow)) {
      return Fail(saexpPersisted("plan dataset " + quoted + " status or requested window is invalid",
                                 "plan_dataset_fields_invalid"));
    }
    // Has to run before the fetch check, which derives the expected dates but does not test that
    // the start is on or before the end.
    if (auto window = validateLocalStoreAnalyticsWindow(d.EffectiveFetchWindow.StartDate, d.EffectiveFetchWindow.EndDate,
                                                        "dataset effective fetch window");
        !window) {
      return window;
    }
    if (auto semantics = saexpFetchSemantics(plan, d); !semantics) return semantics;
  }
  return {};
}

// Shows that the base manifest is still the one the plan was built on. A plan without a base
// passes at once; whether its mode permits that is decided by
// validateLocalStoreAnalyticsFrozenPlan, which runs first.
std::expected<void, errors::Error> validateLocalStoreAnalyticsFrozenBase(const LocalStoreAnalyticsWorkspace& workspace,
                                                                         const LocalStoreAnalyticsExecutionPlan& plan) {
  if (!plan.Base) return {};
  const auto& base = *plan.Base;
  if (strutil::Blank(base.RunID) || !isLocalStoreAnalyticsSHA256(base.ManifestSHA256)) {
    return Fail(saexpPersisted("plan base reference is incomplete", "plan_base_invalid"));
  }
  auto resolved = workspace.resolveRelative(base.ManifestPath, "plan.base.manifest_path", PathPresence::Required);
  if (!resolved) return Fail(resolved.error());
  // Hash and parse the same bytes, so the manifest read is the one pinned.
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, "plan.base.manifest_path");
  if (!bytes) return Fail(bytes.error());
  // Letter case and surrounding spaces in the stored hash do not matter. The comparison comes
  // before parsing, so an altered manifest is reported as changed and not as malformed.
  if (!strutil::EqualFold(strutil::SHA256Hex(*bytes), strutil::TrimView(base.ManifestSHA256))) {
    return Fail(saexpPersisted("incremental base manifest changed after planning", "base_manifest_hash_mismatch"));
  }
  auto manifest = decodeLocalStoreAnalyticsManifest(*bytes);
  if (!manifest) return Fail(manifest.error());
  // The reference states the run ID separately from the hash, so matching bytes do not prove that
  // the ID is right. Only a base with status "ready" is accepted.
  if (manifest->RunID != base.RunID || manifest->Status != "ready") {
    return Fail(saexpPersisted("incremental base identity or status changed", "plan_base_invalid"));
  }
  if (auto identity = validateLocalStoreAnalyticsSourceIdentity(workspace, *manifest); !identity) {
    return Fail(identity.error());
  }
  return {};
}

// Works in two steps for each dataset: its planning fields must equal the plan's, then its files
// must pass verification in the workspace and its source paths must be among those files.
std::expected<void, errors::Error> validateLocalStoreAnalyticsManifestMatchesPlan(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest,
    const LocalStoreAnalyticsExecutionPlan& plan) {
  // Equal dataset counts are required here because the loop below indexes both lists with one
  // counter.
  if (manifest.SyncMode != plan.SyncMode ||
      !localStoreAnalyticsJSONEqual(saexpOptionalBase(manifest.Base), saexpOptionalBase(plan.Base)) ||
      !localStoreAnalyticsJSONEqual(localStoreAnalyticsRequestedWindowJSON(manifest.RequestedWindow),
                                    localStoreAnalyticsRequestedWindowJSON(plan.RequestedWindow)) ||
      manifest.Datasets.size() != plan.Datasets.size()) {
    return Fail(saexpPersisted("manifest planning fields do not match execution plan", "manifest_plan_mismatch"));
  }
  // Datasets are paired by position, not looked up by name, so the manifest must list them in the
  // plan's order.
  for (std::size_t i = 0; i < plan.Datasets.size(); ++i) {
    const auto& m = manifest.Datasets[i];
    const auto& p = plan.Datasets[i];
    if (m.Dataset != p.Dataset || m.DataShape != p.DataShape || m.FetchMode != p.FetchMode ||
        m.ApplyMode != p.ApplyMode || m.OverlapDays != p.OverlapDays ||
        !localStoreAnalyticsJSONEqual(localStoreAnalyticsTextList(m.BusinessKeys), localStoreAnalyticsTextList(p.BusinessKeys)) ||
        !localStoreAnalyticsJSONEqual(localStoreAnalyticsRequestedWindowJSON(m.RequestedWindow),
                                      localStoreAnalyticsRequestedWindowJSON(p.RequestedWindow)) ||
        !localStoreAnalyticsJSONEqual(localStoreAnalyticsRequestedWindowJSON(m.EffectiveFetchWindow),
                                      localStoreAnalyticsRequestedWindowJSON(p.EffectiveFetchWindow)) ||
        !localStoreAnalyticsJSONEqual(saexpOptionalWatermark(m.WatermarkBefore),
                                      saexpOptionalWatermark(p.WatermarkBefore))) {
      return Fail(saexpPersisted("manifest dataset " + strutil::Quote(m.Dataset) + " does not match execution plan",
                                 "manifest_plan_mismatch"));
    }
    // Begins empty for each dataset, so a source path is covered only by a verified file of the
    // same dataset, not by one listed under another.
    std::set<std::string, std::less<>> verified;
    for (std::size_t f = 0; f < m.Files.size(); ++f) {
      const std::string label = "manifest.datasets[" + m.Dataset + "].files[" + std::to_string(f) + "]";
      auto path = verifyLocalStoreAnalyticsFileReference(workspace, m.Files[f], label);
      if (!path) return Fail(path.error());
      verified.insert(path->Relative);
    }
    for (const auto& sourcePath : m.SourcePaths) {
      auto resolved = workspace.resolveRelative(sourcePath, "manifest.source_path", PathPresence::Required);
      if (!resolved) return Fail(resolved.error());
      // Both sides are compared as resolved relative paths, not as the manifest spells them. The
      // test runs one way: every source path needs a verified file, but a file may appear without
      // a source path.
      if (!verified.contains(resolved->Relative)) {
        return Fail(saexpPersisted("manifest source path " + strutil::Quote(sourcePath) + " has no matching file hash",
                                   "source_path_unverified"));
      }
    }
  }
  return {};
}

// Goes from identity and binding, through the recomputed hash and the plan's own rules, to the
// base, the manifest's files and finally the checkpoints. The first failure ends the run, so later
// steps can count on what earlier ones established.
std::expected<void, errors::Error> validateLocalStoreAnalyticsPlan(const LocalStoreAnalyticsWorkspace& workspace,
                                                                   const LocalStoreAnalyticsExecutionPlan& plan,
                                                                   const LocalStoreAnalyticsManifest& manifest,
                                                                   const LocalStoreAnalyticsCheckpointValidator& checkpoints) {
  // The run ID is not part of the plan hash, so this comparison is what ties the plan to its
  // manifest's run.
  if (plan.Schema != localStoreAnalyticsExecutionPlanSchema || manifest.RunID != plan.RunID ||
      manifest.PlanHash != plan.PlanHash) {
    return Fail(saexpPersisted("execution plan identity does not match its manifest", "plan_identity_mismatch"));
  }
  // The manifest must agree with the plan on the whole binding, while the open workspace is
  // compared by root fingerprint alone. The hash also covers just that fingerprint, so the
  // binding's other fields are held only by this comparison.
  if (manifest.WorkspaceBinding != plan.WorkspaceBinding ||
      plan.WorkspaceBinding.RootFingerprint != workspace.Fingerprint) {
    return Fail(saexpPersisted("execution plan workspace binding does not match its manifest",
                               "plan_workspace_mismatch"));
  }
  // Plan and manifest agreeing on a hash says nothing about the content, so it is computed again
  // from the decoded fields. An edited overlap, for instance, gives another digest even though
  // both stored copies still match.
  auto hash = hashLocalStoreAnalyticsPlan(plan);
  if (!hash) return Fail(hash.error());
  if (!strutil::EqualFold(*hash, plan.PlanHash)) {
    return Fail(saexpPersisted("execution plan hash does not match its deterministic content", "plan_hash_mismatch"));
  }
  if (auto frozen = validateLocalStoreAnalyticsFrozenPlan(plan); !frozen) return frozen;
  if (auto base = validateLocalStoreAnalyticsFrozenBase(workspace, plan); !base) return base;
  if (auto matches = validateLocalStoreAnalyticsManifestMatchesPlan(workspace, manifest, plan); !matches) {
    return matches;
  }
  // A caller that supplies no validator gets an internal error, so a plan is never accepted with
  // its checkpoints unchecked. Because this comes late, a faulty plan still reports its own fault
  // first.
  if (!checkpoints) {
    return Fail(errors::NewInternal("execution plan validation has no checkpoint validator"));
  }
  return checkpoints(workspace, manifest, plan);
}

// Starts from the manifest's reference to its plan: the file is read and verified, decoded, then
// put through the full validation. Only success or an error comes back; the decoded plan itself is
// not handed to the caller.
std::expected<void, errors::Error> validateLocalStoreAnalyticsStoredPlan(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest,
    const LocalStoreAnalyticsCheckpointValidator& checkpoints) {
  // The plan parsed is the very bytes that matched the reference.
  auto file = readVerifiedLocalStoreAnalyticsFile(workspace, manifest.ExecutionPlan, "base.execution_plan");
  if (!file) return Fail(file.error());
  auto plan = decodeLocalStoreAnalyticsPlan(file->Bytes);
  if (!plan) return Fail(plan.error());
  return validateLocalStoreAnalyticsPlan(workspace, *plan, manifest, checkpoints);
}

}  // namespace sellbox::storeengine

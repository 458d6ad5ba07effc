// Freezes a collect run before it touches any source (datasets, windows, fetch modes, adapters and policy) into
// execution-plan.json with its plan hash and the skeleton manifest.partial.json, or reopens an unfinished run whose
// persisted plan still validates. Every manifest a plan pins is read once through the workspace-checked descriptor,
// so the checksum pinned is that of the very bytes validated; a damaged working manifest cannot be resumed.
#include "storeengine/collect/run_preparation.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storeengine/atomic_files.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/collect/resume_validation.hpp"
#include "storeengine/collect/run_ledger.hpp"
#include "cobracmd/flags.hpp"
#include "output/files.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Fail = std::unexpected<errors::Error>;

constexpr std::string_view kPlanFile = "execution-plan.json";
constexpr std::string_view kPartialManifestFile = "manifest.partial.json";

// Shared shape of the refusals raised here: a validation error with a reason, a subreason and exit
// code 30. The hint option is added only when the text is not empty, so callers that leave out the
// last argument produce an error without a hint.
errors::Error saprepRefusal(std::string reason, std::string message, std::string subreason, std::string hint = {}) {
  errors::Options options{errors::WithReason(std::move(reason)), errors::WithSubreason(std::move(subreason)),
                          errors::WithExitCode(30)};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

// Reads a manifest named by a flag through the workspace-checked descriptor
// and keeps the bytes, so the checksum a plan pins is the checksum of the
// very bytes that were validated.
struct SaprepManifestFile {
  // Both forms are used: Absolute opens the file, while Relative is what a base reference records.
  LocalStoreAnalyticsResolvedPath Path;
  // Hashed for the base reference, or handed to the ledger fold on a resume.
  std::string Bytes;
  LocalStoreAnalyticsManifest Manifest;
};

// `undecodable`, when given, turns a manifest that is there but does not
// decode into the caller's own refusal.
std::expected<SaprepManifestFile, errors::Error> saprepReadManifest(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view path, std::string_view label,
    errors::Error (*undecodable)(const errors::Error&) = nullptr) {
  // The file must already exist, so a missing manifest is refused at this step, under the name of
  // the flag that gave it.
  auto resolved = workspace.resolveRelative(path, label, PathPresence::Required);
  if (!resolved) return Fail(resolved.error());
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, label);
  if (!bytes) {
    // A structured error already carries its own reason and goes out unchanged. Other errors get a
    // prefix that says what was being read.
    if (bytes.error().IsStructured()) return Fail(bytes.error());
    return Fail(errors::Wrapf("read local store analytics manifest", bytes.error()));
  }
  auto manifest = decodeLocalStoreAnalyticsManifest(*bytes);
  // The resume path passes a handler here and so reports damage in its own words. The base
  // manifest path passes none and returns the decoder's error as it is.
  if (!manifest) return Fail(undecodable != nullptr ? undecodable(manifest.error()) : manifest.error());
  return SaprepManifestFile{std::move(*resolved), std::move(*bytes), std::move(*manifest)};
}

// A working manifest cut short by a crash or edited by hand: nothing in it
// can be trusted, so the run cannot continue from it.
errors::Error saprepDamagedResumeManifest(const errors::Error& cause) {
  return saprepRefusal(reasons::kResumeManifestInvalid, "resume manifest cannot be decoded: " + cause.Text(),
                       "resume_manifest_damaged",
                       "The manifest is truncated or was edited and cannot be resumed. Start a new collect run "
                       "without --resume-manifest; it collects the datasets again in a new run directory.");
}

// Looks up a dataset by id and returns the first match. The pointer refers into `base`, so it is
// valid only while that manifest lives and its list is unchanged. A null base and an unlisted
// dataset both give null, which the delta window turns into the same refusal.
const LocalStoreAnalyticsDatasetManifest* saprepBaseDataset(const LocalStoreAnalyticsManifest* base,
                                                            std::string_view id) {
  if (base == nullptr) return nullptr;
  for (const auto& d : base->Datasets) {
    if (d.Dataset == id) return &d;
  }
  return nullptr;
}

// The delta window of one dataset: from the base watermark's own calendar
// day moved back by the overlap, to the end date.
std::expected<void, errors::Error> saprepDeltaWindow(LocalStoreAnalyticsPlanDataset& d, const std::string& endDate,
                                                     std::int64_t overlapDays,
                                                     const LocalStoreAnalyticsManifest* base) {
  const std::string quoted = strutil::Quote(d.Dataset);
  const auto* previous = saprepBaseDataset(base, d.Dataset);
  // Three cases end in one refusal: the dataset is not in the base, it has no watermark, or the
  // watermark text is blank. The order matters, because each test guards the dereference in the
  // next.
  if (previous == nullptr || !previous->WatermarkAfter || strutil::Blank(previous->WatermarkAfter->Value)) {
    return Fail(saprepRefusal(reasons::kBaseManifestInvalid, "base dataset " + quoted + " has no usable watermark",
                              "base_watermark_missing"));
  }
  auto watermark = parseLocalStoreAnalyticsWatermarkDate(previous->WatermarkAfter->Value);
  if (!watermark) {
    return Fail(saprepRefusal(reasons::kBaseManifestInvalid,
                              "base dataset " + quoted + " watermark is invalid: " + watermark.error().Text(),
                              "base_watermark_invalid"));
  }
  // The overlap counts the watermark's own day, hence 1 - overlapDays. With watermark 2026-06-07,
  // an overlap of 2 moves back one day to 2026-06-06, an overlap of 1 starts on 2026-06-07 itself,
  // and an overlap of 0 starts on 2026-06-08.
  const std::string start = formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(watermark->Date, 1 - overlapDays));
  // Comparing text gives date order because both sides are zero-padded YYYY-MM-DD. Equal dates
  // pass and give a window of one day.
  if (start > endDate) {
    return Fail(saprepRefusal(reasons::kInvalidParameterValue,
                              "incremental end date precedes the effective watermark for dataset " + quoted,
                              "incremental_window_before_watermark"));
  }
  // The dataset is changed only after every check has passed. The base's WatermarkAfter becomes
  // this run's WatermarkBefore, which chains one run to the next.
  d.FetchMode = "delta_window";
  d.EffectiveFetchWindow = {start, endDate};
  d.WatermarkBefore = *previous->WatermarkAfter;
  return {};
}

}  // namespace

LocalStoreAnalyticsDatasetManifest newLocalStoreAnalyticsDatasetManifest(const LocalStoreAnalyticsPlanDataset& d) {
  LocalStoreAnalyticsDatasetManifest m;
  m.Dataset = d.Dataset;
  m.DataShape = d.DataShape;
  m.FetchMode = d.FetchMode;
  m.ApplyMode = d.ApplyMode;
  m.BusinessKeys = d.BusinessKeys;
  m.RequestedWindow = d.RequestedWindow;
  m.EffectiveFetchWindow = d.EffectiveFetchWindow;
  m.OverlapDays = d.OverlapDays;
  m.WatermarkBefore = d.WatermarkBefore;
  // Status and stop reason start as a pair that says no work has been done. Fields not set here,
  // such as the file list and the completion flags, keep their defaults.
  m.Status = "planned";
  m.StopReason = "collection_not_started";
  m.Error = nullptr;
  return m;
}

// Either hands over to a resume or builds a new run. For a new run the base, the datasets and the
// hash are all settled before the first write, so a refusal in those steps leaves no run directory
// behind. The plan is then written first and the manifest second.
std::expected<LocalStoreAnalyticsPreparedRun, errors::Error> prepareLocalStoreAnalyticsRun(
    const LocalStoreAnalyticsPlannerDeps& deps, const LocalStoreAnalyticsCollectOptions& options) {
  auto workspace = resolveLocalStoreAnalyticsWorkspace(options.WorkspaceRoot);
  if (!workspace) return Fail(workspace.error());

  // Resuming is decided before the clock, the random source or the output directory is used, so no
  // new run id is made. Of the other options only WorkspaceRoot and CompletionPolicy still count.
  if (!strutil::Blank(options.ResumeManifest)) {
    auto resumed = resumeLocalStoreAnalyticsRun(*workspace, options.ResumeManifest);
    if (!resumed) return Fail(resumed.error());
    // Only this invocation waits differently; the plan keeps its policy.
    if (!options.CompletionPolicy.empty()) resumed->CompletionPolicy = options.CompletionPolicy;
    return resumed;
  }

  // Empty dependencies fall back to the system clock and the cryptographic random source.
  // Supplying both makes run ids repeatable.
  std::function<std::chrono::system_clock::time_point()> now = deps.Now;
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  LocalStoreAnalyticsRandomSource random = deps.Random;
  if (!random) random = localStoreAnalyticsCryptoRandom;

  // The directory may not exist yet, so its presence is optional, but the path still has to
  // resolve within the workspace rules.
  auto outputDir = workspace->resolveRelative(options.OutputDir, "--output-dir", PathPresence::Optional);
  if (!outputDir) return Fail(outputDir.error());

  // The clock is read once, so the run id, the plan and both manifest timestamps agree on the same
  // instant.
  const LocalStoreAnalyticsInstant createdAt = now();
  auto runID = newLocalStoreAnalyticsRunID(createdAt, random);
  if (!runID) return Fail(runID.error());

  // The joined path is resolved again, so the run directory itself passes the workspace check and
  // not just its parent.
  auto runDir = workspace->resolveRelative(outputDir->Relative + "/" + *runID, "run directory", PathPresence::Optional);
  if (!runDir) return Fail(runDir.error());

  const bool full = options.SyncMode == "full";
  std::optional<std::string> startDate;
  // In an incremental run the start stays unset, and the requested window is stored without one.
  // Each dataset gets its own start later, from its watermark or its fetch mode.
  if (full) startDate = options.StartDate;

  std::optional<SaprepManifestFile> base;
  std::optional<LocalStoreAnalyticsBaseReference> baseReference;
  if (!full) {
    auto read = saprepReadManifest(*workspace, options.BaseManifest, "--base-manifest");
    if (!read) return Fail(read.error());
    // The base has to pass two checks before it is pinned: it must be ready for the datasets asked
    // for, and its own stored plan must still validate.
    if (auto ready = validateLocalStoreAnalyticsReadyBase(*workspace, options.Datasets, read->Manifest); !ready) {
      return Fail(ready.error());
    }
    if (auto stored = validateLocalStoreAnalyticsStoredPlan(*workspace, read->Manifest,
                                                            validateLocalStoreAnalyticsCheckpointBindings);
        !stored) {
      return Fail(stored.error());
    }
    // The digest is taken from the bytes already in memory, not from a second read that could see
    // a changed file. This has to come before the move below, which empties `read`.
    baseReference = LocalStoreAnalyticsBaseReference{read->Manifest.RunID, read->Path.Relative,
                                                     strutil::SHA256Hex(read->Bytes)};
    base = std::move(*read);
  }

  // A null base goes with a full run; in an incremental run the pointer refers to the manifest
  // kept in `base` above.
  auto datasets = buildLocalStoreAnalyticsPlanDatasets(startDate, options.EndDate, options,
                                                       base ? &base->Manifest : nullptr);
  if (!datasets) return Fail(datasets.error());

  LocalStoreAnalyticsExecutionPlan plan;
  plan.Schema = std::string(localStoreAnalyticsExecutionPlanSchema);
  plan.RunID = *runID;
  plan.CreatedAt = createdAt;
  plan.SyncMode = options.SyncMode;
  plan.Datasets = std::move(*datasets);
  plan.RequestedWindow = {startDate, options.EndDate};
  plan.OverlapDays = options.OverlapDays;
  plan.CompletionPolicy = options.CompletionPolicy;
  plan.WaitTimeout = formatLocalStoreAnalyticsDuration(options.WaitTimeout);
  plan.MaxParallel = 1;
  // The run directory is stored relative to the workspace, and the fingerprint says which
  // workspace that is.
  plan.WorkspaceBinding = {workspace->Fingerprint, runDir->Relative};
  plan.Base = baseReference;
  plan.IdentityAdapter = localStoreAnalyticsFixedIdentityAdapter();
  // Hashing comes after the other fields are filled in. Run id, creation time, run directory and
  // PlanHash itself do not affect the result: equal options a second apart give the same hash, and
  // rehashing the finished plan gives it again.
  auto hash = hashLocalStoreAnalyticsPlan(plan);
  if (!hash) return Fail(hash.error());
  plan.PlanHash = std::move(*hash);

  // The plan must be on disk before the manifest, because the manifest holds a reference to the
  // written plan file. If the process stops between the two writes, the directory has a plan but
  // no manifest to resume from.
  auto planPath = workspace->resolveRelative(runDir->Relative + "/" + std::string(kPlanFile), "execution plan", PathPresence::Optional);
  if (!planPath) return Fail(planPath.error());
  auto planRef = writeLocalStoreAnalyticsJSONAtomic(planPath->Absolute, localStoreAnalyticsExecutionPlanJSON(plan));
  if (!planRef) return Fail(planRef.error());
  // The file was written under its absolute path, but the reference goes into the manifest and so
  // has to be relative to the workspace.
  planRef->Path = planPath->Relative;

  LocalStoreAnalyticsManifest manifest;
  manifest.Schema = std::string(localStoreAnalyticsManifestSchema);
  manifest.RunID = plan.RunID;
  manifest.SyncMode = plan.SyncMode;
  manifest.CreatedAt = createdAt;
  manifest.UpdatedAt = createdAt;
  manifest.Status = "planned";
  manifest.PlanHash = plan.PlanHash;
  manifest.Base = plan.Base;
  manifest.RequestedWindow = plan.RequestedWindow;
  manifest.WorkspaceBinding = plan.WorkspaceBinding;
  manifest.ExecutionPlan = std::move(*planRef);
  // Entries follow the plan's order, so position i in the manifest describes the same dataset as
  // position i in the plan.
  for (const auto& d : plan.Datasets) manifest.Datasets.push_back(newLocalStoreAnalyticsDatasetManifest(d));

  auto manifestPath = workspace->resolveRelative(runDir->Relative + "/" + std::string(kPartialManifestFile),
                                                 "partial manifest", PathPresence::Optional);
  if (!manifestPath) return Fail(manifestPath.error());
  if (auto written = writeLocalStoreAnalyticsJSONAtomic(manifestPath->Absolute, localStoreAnalyticsManifestJSON(manifest));
      !written) {
    return Fail(written.error());
  }

  LocalStoreAnalyticsPreparedRun run;
  // The workspace is moved out only now, since path resolution above still needed it. Resumed is
  // left at its default, which tells a new run from a reopened one.
  run.Workspace = std::move(*workspace);
  run.Plan = std::move(plan);
  run.Manifest = std::move(manifest);
  run.PlanPath = planPath->Absolute;
  run.PlanRelativePath = planPath->Relative;
  run.ManifestPath = manifestPath->Absolute;
  run.ManifestRelativePath = manifestPath->Relative;
  return run;
}

// Works from the manifest outwards: read it, fold in its ledger, check header, identity and
// status, then load the plan it references and check the two against each other. The first failure
// ends the resume.
std::expected<LocalStoreAnalyticsPreparedRun, errors::Error> resumeLocalStoreAnalyticsRun(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view resumeManifestPath) {
  auto read = saprepReadManifest(workspace, resumeManifestPath, "--resume-manifest", &saprepDamagedResumeManifest);
  if (!read) return Fail(read.error());
  // The pages since the manifest was last rewritten are in its ledger.
  auto current = foldLocalStoreAnalyticsRunLedger(workspace, read->Path.Absolute, read->Bytes, std::move(read->Manifest));
  if (!current) return Fail(current.error());
  read->Manifest = std::move(*current);
  // This alias is bound after the fold result is stored, so every check below sees the current
  // state of the run and not the one last written to the manifest file.
  const LocalStoreAnalyticsManifest& manifest = read->Manifest;
  if (auto header = validateLocalStoreAnalyticsManifestHeader(workspace, manifest); !header) {
    return Fail(header.error());
  }
  // A planned run without an identity file has not called any source yet.
  if (manifest.SourceIdentityFile || manifest.Status != "planned") {
    // A planned run with an identity file is checked, a planned run without one is skipped, and a
    // pending or partial run is checked even when the file is absent.
    if (auto identity = validateLocalStoreAnalyticsSourceIdentity(workspace, manifest); !identity) {
      return Fail(identity.error());
    }
  }
  // A list of accepted values: any other status text, not just "ready", is refused with exit code
  // 30.
  if (manifest.Status != "planned" && manifest.Status != "pending" && manifest.Status != "partial") {
    return Fail(saprepRefusal(reasons::kResumeManifestInvalid,
                              "manifest status " + strutil::Quote(manifest.Status) + " cannot be resumed",
                              "resume_status_terminal",
                              "Use a planned, pending, or partial manifest; ready manifests are incremental bases."));
  }
  // The plan parsed is the very bytes that matched the reference.
  auto planFile = readVerifiedLocalStoreAnalyticsFile(workspace, manifest.ExecutionPlan, "resume.execution_plan");
  if (!planFile) return Fail(planFile.error());
  auto plan = decodeLocalStoreAnalyticsPlan(planFile->Bytes);
  if (!plan) return Fail(plan.error());
  // Checks the plan against the folded manifest, with the same checkpoint callback that is used
  // for a base's stored plan.
  if (auto valid = validateLocalStoreAnalyticsPlan(workspace, *plan, manifest,
                                                   validateLocalStoreAnalyticsCheckpointBindings);
      !valid) {
    return Fail(valid.error());
  }

  LocalStoreAnalyticsPreparedRun run;
  run.Workspace = workspace;
  run.Plan = std::move(*plan);
  // After this move `manifest` refers to an emptied object and must not be read again.
  run.Manifest = std::move(read->Manifest);
  run.PlanPath = std::move(planFile->Path.Absolute);
  run.PlanRelativePath = std::move(planFile->Path.Relative);
  run.ManifestPath = std::move(read->Path.Absolute);
  run.ManifestRelativePath = std::move(read->Path.Relative);
  // Temporary files are removed below only once every check has passed, so a refused resume does
  // not reach that step.
  run.Resumed = true;
  // The resumed run owns its directory: what a killed writer left goes.
  removeLocalStoreAnalyticsTemporaries(std::filesystem::path(run.ManifestPath).parent_path().string());
  return run;
}

// Makes one entry per requested id, in the order given, and a repeated id gives a repeated entry.
// The first dataset that fails ends the call, so no partial list is returned.
std::expected<std::vector<LocalStoreAnalyticsPlanDataset>, errors::Error> buildLocalStoreAnalyticsPlanDatasets(
    const std::optional<std::string>& startDate, const std::string& endDate,
    const LocalStoreAnalyticsCollectOptions& options, const LocalStoreAnalyticsManifest* base) {
  const bool full = options.SyncMode == "full";
  const LocalStoreAnalyticsRequestedWindow requested{startDate, endDate};
  std::vector<LocalStoreAnalyticsPlanDataset> out;
  out.reserve(options.Datasets.size());
  for (const auto& id : options.Datasets) {
    auto [capability, known] = localStoreAnalyticsCapability(id);
    // This is a plain error without reason or subreason, unlike the refusals for bad input.
    if (!known) return Fail(errors::New("missing frozen capability for dataset " + strutil::Quote(id)));
    LocalStoreAnalyticsPlanDataset d;
    d.Dataset = id;
    d.DataShape = capability.DataShape;
    d.ApplyMode = capability.ApplyMode;
    d.BusinessKeys = capability.BusinessKeys;
    d.SourceAdapters = cloneLocalStoreAnalyticsAdapters(capability.Adapters);
    // Records what was asked for. What will really be fetched is chosen below and can differ for
    // each dataset.
    d.RequestedWindow = requested;
    d.OverlapDays = options.OverlapDays;
    d.Status = "planned";
    const bool snapshot = capability.DataShape == "snapshot";
    // This test has to stay ahead of the mode checks, or a full run would give the dataset the
    // whole requested window.
    if (id == "service_diagnostics") {
      // The source answers for whole weeks only: the seven days ending on
      // the end date, whatever the mode.
      auto end = strutil::ParseISODate(endDate);
      // Parsing is strict: an end date such as 2026-6-14, without zero padding, is refused here.
      if (!end) {
        return Fail(invalidLocalStoreAnalyticsPersistedPlan("service diagnostics end date is invalid",
                                                            "plan_window_invalid"));
      }
      d.FetchMode = "snapshot_refresh";
      // Both ends count, so going back 6 days gives seven: an end of 2026-06-30 starts on
      // 2026-06-24.
      d.EffectiveFetchWindow = {formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*end, -6)), endDate};
    } else if (full) {
      // Both shapes fetch the requested window unchanged in a full run; only the mode name
      // differs.
      d.FetchMode = snapshot ? "snapshot_refresh" : "full_window";
      d.EffectiveFetchWindow = requested;
    } else if (snapshot) {
      // A snapshot is fetched for the end date alone and needs no watermark, so the base is not
      // consulted.
      d.FetchMode = "snapshot_refresh";
      d.EffectiveFetchWindow = {endDate, endDate};
    } else if (auto delta = saprepDeltaWindow(d, endDate, options.OverlapDays, base); !delta) {
      return Fail(delta.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::string, errors::Error> newLocalStoreAnalyticsRunID(std::chrono::system_clock::time_point at,
                                                                     const LocalStoreAnalyticsRandomSource& random) {
  using namespace std::chrono;
  std::array<std::byte, 4> bytes{};
  // Calling an empty std::function would throw, so a missing source is reported as an error
  // instead.
  if (!random) return Fail(errors::New("generate local store analytics run id: no random source"));
  if (auto filled = random(std::span<std::byte>(bytes)); !filled) {
    return Fail(errors::Wrapf("generate local store analytics run id", filled.error()));
  }
  // Rounds down to whole seconds, so 08:15:30.999 becomes 08:15:30. Since floor goes towards the
  // past even before 1970, the time of day computed below is never negative.
  const auto secs = floor<seconds>(at);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{secs - day};
  // The casts turn chrono types and bytes into plain integers, which the zero-padded formats need.
  // Bytes 0a 1b 2c 3d become "0a1b2c3d", each keeping its leading zero.
  return fmt::format("lsa_{:04}{:02}{:02}T{:02}{:02}{:02}Z_{:02x}{:02x}{:02x}{:02x}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), std::to_integer<unsigned>(bytes[0]),
                     std::to_integer<unsigned>(bytes[1]), std::to_integer<unsigned>(bytes[2]),
                     std::to_integer<unsigned>(bytes[3]));
}

std::string formatLocalStoreAnalyticsDuration(std::chrono::nanoseconds duration) {
  std::string text = cobracmd::FormatDuration(duration);
  // Plain ASCII in the plan file; both duration readers take "us".
  constexpr std::string_view kMicro = "\xC2\xB5s";
  // The suffix is three bytes long: the two-byte UTF-8 micro sign and "s". Only a trailing match
  // is replaced, so 2 microseconds becomes "2us" while "1.5ms" stays as it is.
  if (text.ends_with(kMicro)) text.replace(text.size() - kMicro.size(), kMicro.size(), "us");
  return text;
}

}  // namespace sellbox::storeengine

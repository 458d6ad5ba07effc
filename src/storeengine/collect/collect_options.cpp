/*
 * Turns raw collect options into a checked, normalised copy, or into one validation error that
 * carries a reason and a subreason. Text is trimmed first, since the later checks compare it
 * exactly. A resume manifest then takes a short path that looks only at which flags the user set
 * and at the completion policy. Other runs have their dataset list normalised, then the limits,
 * the rules of the sync mode and the dates checked. The first failing check returns, so the order
 * of the checks decides which error is reported.
 */
#include "storeengine/collect/collect_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "storeengine/catalog/capabilities.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

namespace {

namespace chr = std::chrono;

// China time, a fixed zone without daylight saving.
constexpr chr::hours kSacoChinaOffset{8};

errors::Error sacoInvalid(std::string message, std::string subreason, errors::Options extra = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason))};
  for (auto& option : extra) options.push_back(std::move(option));
  return errors::newError(errors::Category::Validation, std::move(message), options);
}

// A flag the command doesn't define counts as not set. `Changed` is asked rather than the value,
// so a flag given with its default value still counts as set.
bool sacoUserSet(cobracmd::Command& cmd, std::string_view name) {
  const cobracmd::Flag* flag = cmd.LookupFlag(name);
  return flag != nullptr && flag->Changed;
}

// A valid calendar date written exactly YYYY-MM-DD.
std::optional<chr::sys_days> sacoParseDate(std::string_view text) {
  auto date = strutil::ParseISODate(text);
  if (!date) return std::nullopt;
  return chr::sys_days{*date};
}

// Midnight of a China-time calendar date as a point in time.
chr::system_clock::time_point sacoChinaMidnight(chr::sys_days date) {
  // Midnight in China falls at 16:00 UTC the day before: 2026-03-08 becomes 2026-03-07 16:00 UTC.
  return chr::time_point_cast<chr::system_clock::duration>(date - kSacoChinaOffset);
}

}  // namespace

// Has a reason of its own, unlike the conflict error below, which shares kInvalidParameterValue
// with other refusals and differs from them by subreason.
errors::Error missingLocalStoreAnalyticsParameter(std::string message) {
  return errors::newError(errors::Category::Validation, std::move(message),
                          {errors::WithReason(reasons::kMissingRequiredParameter),
                           errors::WithSubreason("sync_mode_parameter_missing")});
}

errors::Error conflictLocalStoreAnalyticsParameter(std::string message) {
  return errors::newError(
      errors::Category::Validation, std::move(message),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("sync_mode_parameter_conflict")});
}

errors::Error invalidLocalStoreAnalyticsDate(std::string_view flagName) {
  return sacoInvalid(fmt::format("{} must use YYYY-MM-DD", flagName), "date_invalid");
}

chr::system_clock::time_point latestLocalStoreAnalyticsServiceDiagnosticsDate(chr::system_clock::time_point now) {
  // The offset is added before rounding down to a day. At 2026-03-09 17:00 UTC it is already 01:00
  // on 2026-03-10 in China, so the result is midnight of 2026-03-08; rounding the UTC time would
  // give a day too early.
  auto chinaDay = chr::floor<chr::days>(now + kSacoChinaOffset);
  return sacoChinaMidnight(chinaDay - chr::days{2});
}

std::expected<std::vector<std::string>, errors::Error> normalizeLocalStoreAnalyticsDatasets(
    const std::vector<std::string>& values) {
  // A set drops duplicates, whether they come from one value or several.
  std::set<std::string, std::less<>> wanted;
  for (const auto& value : values) {
    for (const auto& piece : strutil::Split(value, ",")) {
      auto id = strutil::Lower(strutil::Trim(piece));
      // Empty pieces are skipped, so a stray comma does no harm, but input such as ",, ," leaves
      // the set empty and is refused below.
      if (!id.empty()) wanted.insert(std::move(id));
    }
  }
  if (wanted.empty()) return std::unexpected(sacoInvalid("--datasets must contain at least one dataset", "datasets_empty"));
  const auto& order = localStoreAnalyticsDatasetOrder();
  if (wanted.contains("all")) {
    // The size is counted after duplicates are gone, so "all,ALL" still passes as plain "all".
    if (wanted.size() == 1) return order;
    return std::unexpected(sacoInvalid("all cannot be combined with explicit datasets", "datasets_all_conflict"));
  }
  std::vector<std::string> unknown;  // the set keeps them in byte order
  for (const auto& id : wanted) {
    if (std::find(order.begin(), order.end(), id) == order.end()) unknown.push_back(id);
  }
  if (!unknown.empty()) {
    return std::unexpected(sacoInvalid(fmt::format("unknown datasets: {}", strutil::Join(unknown, ", ")),
                                       "dataset_unknown",
                                       {errors::WithHint("Use all or one or more of: " + strutil::Join(order, ", ") + ".")}));
  }
  std::vector<std::string> out;
  // Walking the canonical order instead of the set gives the same list however the user ordered
  // the ids.
  for (const auto& id : order) {
    if (wanted.contains(id)) out.push_back(id);
  }
  return out;
}

std::expected<LocalStoreAnalyticsCollectOptions, errors::Error> validateLocalStoreAnalyticsCollectOptions(
    cobracmd::Command& cmd, LocalStoreAnalyticsCollectOptions options, chr::system_clock::time_point now) {
  // Keywords are lower-cased too; the dates and paths further down are only trimmed, as paths can
  // be case-sensitive.
  options.SyncMode = strutil::Lower(strutil::Trim(options.SyncMode));
  options.CompletionPolicy = strutil::Lower(strutil::Trim(options.CompletionPolicy));
  for (std::string* text : {&options.StartDate, &options.EndDate, &options.BaseManifest, &options.ResumeManifest,
                            &options.WorkspaceRoot, &options.OutputDir}) {
    *text = strutil::Trim(*text);
  }
  const auto policyValid = [&] { return options.CompletionPolicy == "wait" || options.CompletionPolicy == "detach"; };
  const auto policyError = [] {
    return sacoInvalid("--completion-policy must be wait or detach", "completion_policy_invalid");
  };

  if (!options.ResumeManifest.empty()) {
    // The first listed flag that was set is the one named in the error: with both --datasets and
    // --end-date given, it is --datasets.
    for (std::string_view flag : {"sync-mode", "datasets", "start-date", "end-date", "base-manifest", "overlap-days",
                                  "wait-timeout", "output-dir", "max-parallel"}) {
      if (sacoUserSet(cmd, flag)) {
        return std::unexpected(sacoInvalid(
            fmt::format("--resume-manifest cannot be combined with --{}", flag), "resume_parameter_conflict",
            {errors::WithHint("Resume reuses the persisted execution plan; only workspace/output formatting and "
                              "--require-complete may be changed.")}));
      }
    }
    // The persisted execution plan's policy applies.
    if (!sacoUserSet(cmd, "completion-policy")) {
      // An empty policy marks that the user chose none; a value left here would look like a
      // choice.
      options.CompletionPolicy.clear();
      return options;
    }
    if (!policyValid()) return std::unexpected(policyError());
    return options;
  }

  const bool full = options.SyncMode == "full";
  if (!full && options.SyncMode != "incremental") {
    return std::unexpected(sacoInvalid("--sync-mode must be full or incremental", "sync_mode_invalid"));
  }
  auto datasets = normalizeLocalStoreAnalyticsDatasets(options.Datasets);
  if (!datasets) return std::unexpected(datasets.error());
  options.Datasets = std::move(*datasets);
  if (!policyValid()) return std::unexpected(policyError());
  if (options.WaitTimeout <= chr::nanoseconds::zero()) {
    return std::unexpected(sacoInvalid("--wait-timeout must be greater than zero", "wait_timeout_invalid"));
  }
  if (options.MaxParallel != 1) {
    return std::unexpected(sacoInvalid(
        "--max-parallel is frozen at 1 until dataset-safe parallel checkpointing is implemented",
        "max_parallel_invalid"));
  }
  if (options.OutputDir.empty()) {
    return std::unexpected(sacoInvalid("--output-dir must not be empty", "output_dir_empty"));
  }
  if (full) {
    if (options.StartDate.empty() || options.EndDate.empty()) {
      return std::unexpected(missingLocalStoreAnalyticsParameter("full requires --start-date and --end-date"));
    }
    if (!options.BaseManifest.empty()) {
      return std::unexpected(conflictLocalStoreAnalyticsParameter("--base-manifest is only valid for incremental mode"));
    }
    // The value counts here, not the flag, so an explicit --overlap-days 0 passes.
    if (options.OverlapDays != 0) {
      return std::unexpected(conflictLocalStoreAnalyticsParameter("--overlap-days must be 0 for full mode"));
    }
  } else {
    if (!options.StartDate.empty()) {
      return std::unexpected(
          conflictLocalStoreAnalyticsParameter("--start-date is derived from the base watermark in incremental mode"));
    }
    if (options.EndDate.empty() || options.BaseManifest.empty()) {
      return std::unexpected(missingLocalStoreAnalyticsParameter("incremental requires --end-date and --base-manifest"));
    }
    // Fills in 2 only when the flag is absent, overwriting whatever the field held. An explicit 0
    // is kept and refused by the next check.
    if (!sacoUserSet(cmd, "overlap-days")) options.OverlapDays = 2;
    if (options.OverlapDays < 1) {
      return std::unexpected(
          sacoInvalid("--overlap-days must be at least 1 for incremental mode", "overlap_days_invalid"));
    }
  }

  // Stays empty in incremental mode, which skips the range check below.
  std::optional<chr::sys_days> start;
  if (!options.StartDate.empty()) {
    start = sacoParseDate(options.StartDate);
    if (!start) return std::unexpected(invalidLocalStoreAnalyticsDate("--start-date"));
  }
  auto end = sacoParseDate(options.EndDate);
  if (!end) return std::unexpected(invalidLocalStoreAnalyticsDate("--end-date"));
  if (start && *start > *end) {
    return std::unexpected(sacoInvalid("--start-date must not be after --end-date", "date_range_invalid"));
  }

  // Needs the normalised list, where "all" has already been replaced by the ids. The latest day
  // itself is allowed: on 2026-03-10 in China, an end date of 2026-03-08 passes and 2026-03-09
  // does not.
  if (std::find(options.Datasets.begin(), options.Datasets.end(), "service_diagnostics") != options.Datasets.end() &&
      sacoChinaMidnight(*end) > latestLocalStoreAnalyticsServiceDiagnosticsDate(now)) {
    return std::unexpected(
        sacoInvalid("service_diagnostics is T+2; --end-date is too recent", "service_diagnostics_end_too_recent"));
  }
  return options;
}

}  // namespace sellbox::storeengine

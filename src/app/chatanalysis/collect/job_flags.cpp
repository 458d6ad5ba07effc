#include "app/chatanalysis/collect/job_flags.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/args_annotations.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

std::unexpected<errors::Error> jfFail(std::string message, std::string reason, std::string hint = {}) {
  errors::Options opts{errors::WithReason(std::move(reason))};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return std::unexpected(errors::NewValidation(std::move(message), opts));
}

void jfCollectChanged(cobracmd::FlagSet& set, std::set<std::string>& names) {
  for (const cobracmd::Flag* flag : set.All()) {
    if (flag->Changed) names.insert(flag->Name);
  }
}

}  // namespace

std::vector<std::string> changedFlagNames(cobracmd::Command* cmd) {
  if (!cmd) return {};
  std::set<std::string> names;
  jfCollectChanged(cmd->Flags(), names);
  jfCollectChanged(cmd->PersistentFlags(), names);
  for (const cobracmd::Flag* flag : cmd->InheritedFlags()) {
    if (flag->Changed) names.insert(flag->Name);
  }
  return {names.begin(), names.end()};
}

bool commandArgsContainToken(cobracmd::Command* cmd) {
  if (!cmd) return false;
  for (const std::string& arg : requestedArgsFromCommand(cmd)) {
    if (arg == "--token" || arg.starts_with("--token=")) return true;
  }
  const cobracmd::Flag* token = cmd->Root().PersistentFlags().Lookup("token");
  return token && token->Changed;
}

std::expected<void, errors::Error> validateChatAnalysisReadableFile(std::string_view flagName,
                                                                   std::string_view path) {
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    return jfFail(fmt::format("{} is not readable: {}", flagName, p),
                  errno == ENOENT ? "file_not_found" : reasons::kFileNotReadable,
                  "Check the file path and retry the same command.");
  }
  if (S_ISDIR(st.st_mode)) {
    return jfFail(fmt::format("{} must be a file: {}", flagName, p), reasons::kInvalidParameterValue,
                  "Pass a JSON file path, not a directory.");
  }
  return {};
}

std::expected<void, errors::Error> validateChatAnalysisAllPendingSource(const JobFlagValues& values) {
  const std::string input = strutil::Trim(values.InputFile);
  const std::string manifest = strutil::Trim(values.ResumeManifest);
  if (input.empty() && manifest.empty()) {
    return jfFail("--all-pending requires --input-file or --resume-manifest", reasons::kMissingRequiredParameter,
                  "Use --input-file conversations_*.json for a fresh run, or --resume-manifest manifest.json to "
                  "continue an existing split.");
  }
  if (!input.empty() && !manifest.empty()) {
    return jfFail("--all-pending accepts either --input-file or --resume-manifest, not both",
                  reasons::kInvalidFlagCombination,
                  "Use --input-file for a fresh run, or --resume-manifest for an existing manifest.");
  }
  return input.empty() ? validateChatAnalysisReadableFile("--resume-manifest", manifest)
                       : validateChatAnalysisReadableFile("--input-file", input);
}

std::expected<void, errors::Error> validateChatAnalysisFetchMessagesJobFlags(cobracmd::Command* cmd,
                                                                            const JobFlagValues& v) {
  if (!strutil::Trim(v.JobStatus).empty()) {
    static const std::set<std::string, std::less<>> kOutputFlags = {"format", "output", "compact-output",
                                                                    "jq",     "fields", "job-status"};
    for (const std::string& name : changedFlagNames(cmd)) {
      if (!kOutputFlags.contains(name)) {
        return jfFail("--job-status cannot be combined with collection flags", reasons::kInvalidFlagCombination,
                      "Run only `sellbox workflow chat-analysis fetch-messages --job-status <job.json> --format "
                      "json`.");
      }
    }
    return {};
  }
  if (v.Background && v.BackgroundWorker) {
    return jfFail("--background and --background-worker cannot be combined", reasons::kInvalidFlagCombination);
  }
  if (v.Background && !v.AllPending) return jfFail("--background requires --all-pending", reasons::kInvalidFlagCombination);
  if (v.AllPending && v.Part > 0) {
    return jfFail("--all-pending cannot be combined with --part", reasons::kInvalidFlagCombination);
  }
  if (v.AllPending && !v.RenderCompact) {
    return jfFail("--all-pending requires --render-compact=true", reasons::kInvalidFlagCombination,
                  "All-pending mode produces analysis-ready output and therefore always needs the compact Markdown "
                  "sidecar.");
  }
  if (v.Background && commandArgsContainToken(cmd)) {
    return jfFail("--background cannot be used with explicit --token", reasons::kInvalidFlagCombination,
                  "Use the local login state or environment-based gateway auth so tokens are not stored in job files "
                  "or process lists.");
  }
  if (v.AllPending) {
    if (auto ok = validateChatAnalysisAllPendingSource(v); !ok) return ok;
  }
  if (v.BackgroundWorker && (strutil::Trim(v.JobFile).empty() || strutil::Trim(v.JobResultFile).empty())) {
    return jfFail("--background-worker requires --job-file and --job-result-file", reasons::kMissingRequiredParameter);
  }
  return {};
}

}  // namespace sellbox::app::chatanalysis

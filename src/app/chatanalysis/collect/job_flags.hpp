// Guards of the job-related flag combinations of `fetch-messages`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// The values the guards read; the fetch-messages command fills it from its
// own options.
struct JobFlagValues {
  std::string JobStatus;
  bool Background = false;
  bool BackgroundWorker = false;
  bool AllPending = false;
  std::int64_t Part = 0;
  bool RenderCompact = true;
  std::string JobFile;
  std::string JobResultFile;
  std::string InputFile;
  std::string ResumeManifest;
};

// The first failing combination as a validation error; nothing when valid.
[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisFetchMessagesJobFlags(
    cobracmd::Command* cmd, const JobFlagValues& values);

// Sorted, unique names (no dashes) of every flag set on the command line:
// local, inherited and persistent. Empty for a null command.
[[nodiscard]] std::vector<std::string> changedFlagNames(cobracmd::Command* cmd);

[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisAllPendingSource(
    const JobFlagValues& values);

// The path must exist, be readable metadata-wise and not be a directory.
[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisReadableFile(std::string_view flagName,
                                                                                std::string_view path);

// Whether "--token"/"--token=..." was typed, or the root's persistent
// `token` flag was set.
[[nodiscard]] bool commandArgsContainToken(cobracmd::Command* cmd);

}  // namespace sellbox::app::chatanalysis

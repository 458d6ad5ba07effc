// The worker specification file that a launcher writes for the detached
// internal worker (`__internal-worker --spec <path>`), its reader and
// validator, the runtime settings a launcher copies from its command, and the
// launch record both launchers write into the child's log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kWorkerSpecSchema = "chat_analysis_worker_spec_v1";
inline constexpr std::string_view kWorkerKindDownload = "chat_analysis_download";
inline constexpr std::string_view kWorkerKindFetchMessages = "chat_analysis_fetch_messages";
inline constexpr std::size_t kWorkerSpecMaxBytes = 262144;
// The whole seconds a signed 64-bit nanosecond duration holds.
inline constexpr std::int64_t kWorkerMaxTimeoutSeconds = 9223372036;

// The global options the child recreates.
struct WorkerRuntimeV1 {
  std::string Backend;
  std::int64_t TimeoutSeconds = 0;
  bool Debug = false;
};

struct DownloadWorkerRequestV1 {
  std::string AnalysisRequestID;
  std::string LaunchID;
  std::string RuntimeRequestRef;
  std::string StoreRoot;
  std::string StorageScope;
  double MaxRunSeconds = 0;
};

struct MessageWorkerRequestV1 {
  std::string InputFile;
  std::string OutputDir;
  bool OutputDirChanged = false;
  std::int64_t MaxParallel = 0;
  double MaxRunSeconds = 0;
  std::string ResumeManifest;
  std::int64_t ChunkSize = 0;
  bool RenderCompact = false;
  std::string ConversationOut;
  std::string BuyerFilterID;
  bool GenerateSidecars = false;
  bool AllPending = false;
};

struct WorkerSpecV1 {
  std::string Schema;
  std::string Kind;
  WorkerRuntimeV1 Runtime;
  std::optional<DownloadWorkerRequestV1> Download;
  std::optional<MessageWorkerRequestV1> FetchMessages;
  std::string JobFile;
  std::string ResultFile;
};

// First failing rule wins; plain errors, except the structured run-limit error.
[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisWorkerSpecV1(const WorkerSpecV1& spec);
// A blank optional path passes; a required one is refused.
enum class WorkerPathNeed { Required, Optional };
[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisWorkerAbsolutePath(std::string_view key,
                                                                                        std::string_view value,
                                                                                        WorkerPathNeed need);

// Validates, then creates the file exclusively (0600); never overwrites and
// never leaves a partial file.
[[nodiscard]] std::expected<void, errors::Error> writeWorkerSpecV1(
    std::string_view path, std::string_view schema, std::string_view kind, std::string_view backend,
    std::int64_t timeoutSeconds, bool debug, const DownloadWorkerRequestV1* download,
    const MessageWorkerRequestV1* fetchMessages, std::string_view jobFile, std::string_view resultFile);
[[nodiscard]] std::expected<WorkerSpecV1, errors::Error> readChatAnalysisWorkerSpecV1(std::string_view path);

// backend, timeout (30 when missing or not positive) and debug of the
// command's flags in force; defaults without a command.
[[nodiscard]] WorkerRuntimeV1 workerRuntimeFromCommand(cobracmd::Command* cmd);
// The flag's current value as text; nullopt when no flag set defines it.
[[nodiscard]] std::optional<std::string> workerCommandFlagValue(cobracmd::Command& cmd,
                                                                            std::string_view name);
// "" for a blank path, else the trimmed path made absolute and cleaned.
[[nodiscard]] std::expected<std::string, errors::Error> workerAbsoluteOptionalPath(std::string_view path);

// One JSON line on `fd` (nothing for fd < 0). `startErr` only matters for
// phase "finished".
void logWorkerLaunch(int fd, std::string_view kind, std::string_view protocol, std::string_view phase,
                                 int pid, const errors::Error* startErr);

}  // namespace sellbox::app::chatanalysis

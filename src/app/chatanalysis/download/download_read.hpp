// The reading side of the chat-analysis download store: the Ready hand-over
// (read-ready), its acquisition statistics, the status payload, the request
// a retry recovers from the job context, and the object clean-up's store
// selection.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/chatanalysis/download/download.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "objectstore/fwd.hpp"
namespace sellbox::jobruntime {
struct ReadySnapshot;
}  // namespace sellbox::jobruntime
namespace sellbox::chatdownload {
struct DownloadStatusResult;
struct StageStatus;
}  // namespace sellbox::chatdownload

namespace sellbox::app::chatanalysis {

// --- read-ready -------------------------------------------------------------

struct DownloadReadReadyOptions {
  std::string OutputDir = "data";
  std::string DownloadNamespace;
  std::string StoreRoot;
  std::string ReadyManifestRef;
  std::string ReadyToken;
};

// An extra check of a loaded snapshot (read-ready passes the Ready contract).
using ReadySnapshotCheck =
    std::function<std::expected<void, errors::Error>(const jobruntime::ReadySnapshot&)>;

// Checks the ref and the token, resolves the store root, then reads the
// committed Ready there (readDownloadReadyFromStore).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readDownloadReady(
    std::string_view outputDir, std::string_view downloadNamespace, std::string_view storeRoot,
    std::string_view readyManifestRef, std::string_view readyToken, const ReadySnapshotCheck& check);

// The steps after the store root is known: opens the existing store, loads
// and verifies the snapshot, checks the pair and builds the payload.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readDownloadReadyFromStore(
    const std::string& storeRoot, std::string_view readyManifestRef, std::string_view readyToken,
    const ReadySnapshotCheck& check);

// Adds acquisitionStatsAvailable, acquisitionStats and
// acquisitionStatsUnavailableReason for exactly this snapshot; never fails.
void appendChatAnalysisAcquisitionStats(jsonstrict::Value& payload, const objectstore::Storage* control,
                                        const jobruntime::ReadySnapshot& snapshot,
                                        std::string_view readyManifestRef);

// The reduced payload an agent sees in projected output.
[[nodiscard]] jsonstrict::Value publicReadReadyPayload(const jsonstrict::Value& payload);

// --- read-acquisition-stats -------------------------------------------------

// The nine-key payload for a resolved store root.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readChatAnalysisAcquisitionStatsPayload(
    std::string_view analysisRequestID, const std::string& storeRoot);

// --- status and retry -------------------------------------------------------

[[nodiscard]] jsonstrict::Value downloadStageEntry(const chatdownload::StageStatus& stage);

// The status payload (projection without maxRunSeconds and warnings, plus
// stages and storeRoot).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> downloadStatusPayload(
    const chatdownload::DownloadStatusResult& status, std::string_view storeRoot);

// The request of a sealed download and the account binding of its job, from
// the first stage job context holding a request.
[[nodiscard]] std::expected<std::pair<DownloadRequest, std::optional<DownloadAccountBinding>>, errors::Error>
recoverChatAnalysisRequestFromJobContext(std::string_view storeRoot, std::string_view analysisRequestID);

// The run a retry hands its recovered input to; empty (the default) is
// runChatAnalysisDownload. Tests replace it.
using RetryRunFunc =
    std::function<std::expected<jsonstrict::Value, errors::Error>(const DownloadRunInput& input)>;
[[nodiscard]] RetryRunFunc& retryRunOverride();

[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> retryChatAnalysisDownloadRequest(
    cobracmd::Command& cmd, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, std::string_view analysisRequestID, std::string_view outputDir,
    std::string_view downloadNamespace, std::string_view storeRoot, double maxRunSeconds);

// --- object-gc ----------------------------------------------------------------

[[nodiscard]] std::expected<std::string, errors::Error> resolveObjectGCStorePath(
    const ctx::Context& context, std::string_view storageScope, std::string_view outputDir,
    std::string_view downloadNamespace, bool outputDirChanged, bool storageScopeChanged);

}  // namespace sellbox::app::chatanalysis

// Internals of the blocking download run: the catalog gateway the pipeline
// calls the messenger tools through, its reply checks and copies, the Ready
// ref check of the result projection, and the seams that let tests replace
// the pipeline, the catalog load and the two run modes.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "chatdownload/run.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::executor {
struct CatalogCommandMatch;
}  // namespace sellbox::executor

namespace sellbox::app::chatanalysis {

// A projection with what the runtime result fixes: status, request and run
// ids, Ready manifest ref and token, runtime mode and error.
[[nodiscard]] DownloadResultProjection downloadProjectionOf(
    const jobruntime::DownloadResult& result);

// --- errors -------------------------------------------------------------------

// A fresh validation error with only the message, reason, subreason, hint
// and retryable flag of `err`'s first structured record (trimmed; an empty
// reason falls back to the validation default).
[[nodiscard]] errors::Error copyChatAnalysisDownloadValidationError(const errors::Error& err);

// --- commands -----------------------------------------------------------------

// The exit codes that the contracts of `run` and `retry` declare.
[[nodiscard]] const std::vector<StaticExitCode>& downloadExitCodes();

// The result fields that `run` and `retry` share, then `modeFields` (what
// only one of them returns), then the terminal error.
[[nodiscard]] std::vector<StaticOutputField> downloadRunOutputFields(
    std::vector<StaticOutputField> modeFields);

// --- projection ---------------------------------------------------------------

// `ref` is a canonical store-relative path below "ready/<analysisRequestId>/".
[[nodiscard]] std::expected<void, errors::Error> validateDownloadReadyRef(std::string_view analysisRequestID,
                                                                          std::string_view ref);

// --- catalog gateway ----------------------------------------------------------

// Deep copies: the returned values share nothing with the given ones.
[[nodiscard]] jsonstrict::Value cloneDownloadCatalogValue(const jsonstrict::Value& value);
// An absent (null) map stays absent.
[[nodiscard]] jsonstrict::Value cloneDownloadCatalogParams(const jsonstrict::Value& params);
// No value at all, or JSON null.
[[nodiscard]] bool isNilDownloadCatalogValue(const jsonstrict::Value* value);

// The business payload of a tool's envelope: an object with success=true
// and a non-null data member, moved out of the envelope (a page is not held
// twice); else a source-contract error.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> downloadCatalogBusinessPayload(ir::JSONValue envelope);

// Immutable after construction, so concurrent calls share nothing mutable.
class DownloadCatalogGateway final : public chatdownload::CatalogCaller {
 public:
  DownloadCatalogGateway(ir::Catalog catalog, std::shared_ptr<executor::Runner> runner);
  [[nodiscard]] chatdownload::SourceResult Call(const ctx::Context* context, std::string_view tool,
                                                           const jsonstrict::Value& parameters) const override;
  // Resolves the tool's command ahead; a failure is left to the first call.
  void Ready(std::string_view tool) const override;

 private:
  // The command of a tool path, resolved on its first call: a resolution
  // copies the product and its tools, and every call of a download names
  // one of the same few tools.
  [[nodiscard]] std::expected<std::shared_ptr<const executor::CatalogCommandMatch>, errors::Error> resolve(
      std::string_view path) const;

  const ir::Catalog catalog_;
  const std::shared_ptr<executor::Runner> runner_;
  mutable std::mutex resolvedMu_;
  mutable std::map<std::string, std::shared_ptr<const executor::CatalogCommandMatch>, std::less<>> resolved_;
};

using DownloadCatalogLoadFunc = std::function<std::expected<LoadedCatalog, errors::Error>(const ctx::Context&)>;

// newDownloadCatalogGateway with the catalog load replaced.
[[nodiscard]] std::expected<chatdownload::CatalogCallerPtr, errors::Error>
newDownloadCatalogGatewayWithLoader(const ctx::Context& context, const std::shared_ptr<executor::Runner>& runner,
                                    const DownloadCatalogLoadFunc& load);

// --- blocking run -------------------------------------------------------------

using DownloadPipelineFunc = std::function<std::expected<chatdownload::RunResult, errors::Error>(
    const ctx::Context*, chatdownload::SourceClientPtr, const DownloadRequest&,
    chatdownload::RunOptions)>;
using DownloadGatewayFactory =
    std::function<std::expected<chatdownload::CatalogCallerPtr, errors::Error>(const ctx::Context&)>;

// runChatAnalysisDownload with the pipeline and the gateway construction
// replaced.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownloadWith(
    const ctx::Context& context, const DownloadRunInput& input, errors::Error* runtimeCause,
    const DownloadPipelineFunc& pipeline, const DownloadGatewayFactory& gateway);

// --- run command --------------------------------------------------------------

using DownloadModeFunc = std::function<std::expected<jsonstrict::Value, errors::Error>(
    cobracmd::Command&, const DownloadRunOptions&)>;
struct DownloadRunModes {
  DownloadModeFunc Async;
  DownloadModeFunc Blocking;
};

// The `run` command with both modes replaced.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRunCommandWithModes(
    DownloadRunModes modes);

}  // namespace sellbox::app::chatanalysis

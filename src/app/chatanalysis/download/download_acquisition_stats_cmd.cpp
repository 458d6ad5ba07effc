// `sellbox workflow chat-analysis read-acquisition-stats`: the acquisition
// statistics receipt of the latest completed attempt of a request, or the
// statement that none was recorded.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_read.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "objectcontract/errorkind.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/shared/request.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlasCA = chatdownload;
using DlasJSON = jsonstrict::Value;

struct DlasOptions {
  std::string AnalysisRequestID;
  std::string OutputDir = "data";
  std::string DownloadNamespace;
  std::string StoreRoot;
};

std::expected<DlasJSON, errors::Error> dlasRun(const DlasOptions& options) {
  const std::string id(strutil::TrimSpace(options.AnalysisRequestID));
  if (id.empty()) {
    return std::unexpected(errors::NewValidation("--analysis-request-id is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (auto valid = dlasCA::ValidateAnalysisRequestID(id); !valid) return std::unexpected(valid.error());
  auto location = resolveStoreRoot(options.StoreRoot, options.OutputDir, options.DownloadNamespace);
  if (!location) return std::unexpected(location.error());
  return readChatAnalysisAcquisitionStatsPayload(id, location->StoreRoot);
}

}  // namespace

std::expected<jsonstrict::Value, errors::Error> readChatAnalysisAcquisitionStatsPayload(
    std::string_view analysisRequestID, const std::string& storeRoot) {
  DlasJSON payload = DlasJSON::object();
  auto receipt = dlasCA::ReadAcquisitionStatsReceipt(storeRoot, analysisRequestID);
  if (!receipt) {
    if (!objectcontract::HasErrorKind(receipt.error(), dlasCA::ErrAcquisitionStatsReceiptNotFound())) {
      return std::unexpected(receipt.error());
    }
    payload["schemaVersion"] = std::string(dlasCA::kAcquisitionStatsReceiptSchema);
    payload["analysisRequestId"] = std::string(analysisRequestID);
    payload["status"] = nullptr;
    payload["readyManifestRef"] = nullptr;
    payload["readyToken"] = nullptr;
    payload["available"] = false;
    payload["acquisitionStats"] = nullptr;
    payload["unavailableReason"] = "not_recorded";
    payload["storeRoot"] = storeRoot;
    return payload;
  }
  payload["schemaVersion"] = receipt->SchemaVersion;
  payload["analysisRequestId"] = receipt->AnalysisRequestID;
  payload["status"] = receipt->Status;
  payload["readyManifestRef"] = receipt->ReadyManifestRef;
  payload["readyToken"] = receipt->ReadyToken;
  payload["available"] = receipt->Available;
  payload["acquisitionStats"] = receipt->Stats ? dlasCA::AcquisitionStatsToJSON(*receipt->Stats) : DlasJSON(nullptr);
  payload["unavailableReason"] = receipt->Available ? DlasJSON(nullptr) : DlasJSON("incomplete_evidence");
  payload["storeRoot"] = storeRoot;
  return payload;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadReadAcquisitionStatsCommand() {
  auto cmd = newNoArgsCommand(
      "read-acquisition-stats",
      "Read downloaded and reused data counts for the latest completed chat-analysis attempt");
  auto values = std::make_shared<DlasOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->AnalysisRequestID, flagnames::kFlagAnalysisRequestId, "", "",
              "Analysis request id whose latest acquisition diagnostics should be read");
  addChatAnalysisStoreRootFlags(f, &values->OutputDir, &values->DownloadNamespace, &values->StoreRoot);
  registerOutputFlagsWithDefault(*cmd, "json");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.RequiredFlags = {{"analysis-request-id", true}};
    contract.OutputFields = {
        {"schemaVersion", "string", "Acquisition diagnostics receipt schema"},
        {"analysisRequestId", "string", "Analysis request id"},
        {"status", "string|null",
         "Ready status produced by the recorded attempt, or null when diagnostics were not recorded"},
        {"readyManifestRef", "string|null",
         "Ready manifest reference produced by the recorded attempt, or null when diagnostics were not recorded"},
        {"readyToken", "string|null",
         "Ready token produced by the recorded attempt, or null when diagnostics were not recorded"},
        {"available", "boolean", "Whether complete acquisition statistics were recorded"},
        {"acquisitionStats", "object|null",
         "Downloaded/reused conversation, message, and compact canonical message JSON byte counts for the latest "
         "completed attempt"},
        {"unavailableReason", "string|null",
         "not_recorded or incomplete_evidence when acquisition statistics are unavailable"},
        {"storeRoot", "string", "Resolved runtime store root"},
    };
    return contract;
  });

  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto payload = dlasRun(*values);
    if (!payload) return std::unexpected(payload.error());
    return writeChatAnalysisWorkflowResult(c, *payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

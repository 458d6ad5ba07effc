// `sellbox workflow chat-analysis read-ready`: the hand-over of a committed,
// verified Ready dataset to its consumers, with its provenance and the
// acquisition statistics of exactly this Ready.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <utility>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_read.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlrrDR = jobruntime;
namespace dlrrCA = chatdownload;
using DlrrJSON = jsonstrict::Value;

// Used for a malformed ref or token and also for a pair that does not match the stored manifest,
// so callers see one reason for both.
errors::Error dlrrInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

// Shares its reason with dlrrInvalid; the subreason is what lets a caller tell "not committed yet"
// from a bad flag. The original error stays attached as the cause.
errors::Error dlrrManifestNotFound(const errors::Error& cause) {
  return errors::NewValidation("ready manifest not found; this analysisRequestId has no committed Ready yet",
                               {errors::WithReason(reasons::kInvalidParameterValue),
                                errors::WithSubreason("ready_manifest_not_found"),
                                errors::WithHint("Wait until status reports ready, then read-ready with the "
                                                 "ref/token returned by run/status."),
                                errors::WithCause(cause)});
}

// The store root joined with a "/"-separated store ref.
std::string dlrrStoreFile(const std::string& storeRoot, std::string_view ref) {
  // With root /s, the ref ready/r1/dataset_manifest.json gives /s/ready/r1/dataset_manifest.json,
  // with separators in the platform's form. The ref must be relative, because joining an absolute
  // path would discard the root.
  return (std::filesystem::path(storeRoot) / std::filesystem::path(std::string(ref)).make_preferred()).string();
}

// Closes the store and folds a close failure into the outcome.
std::expected<DlrrJSON, errors::Error> dlrrCloseInto(const dlrrDR::RuntimeStorage& storage,
                                                     std::expected<DlrrJSON, errors::Error> result) {
  // The result is already computed when this runs, so the store is closed after both successful
  // and failed reads. If only the close fails, the payload is dropped and the close error
  // returned; if both fail, the two are joined with the read error first.
  auto closed = storage.Close();
  if (closed) return result;
  if (result) return std::unexpected(closed.error());
  return std::unexpected(errors::Join({result.error(), closed.error()}));
}

// The dataset's own status: the download's terminal status, unless its data
// files say every unit it was to make failed, which no reader can use.
std::expected<std::string, errors::Error> dlrrDatasetStatus(const dlrrDR::Storage* control,
                                                            const dlrrDR::ReadySnapshot& snapshot,
                                                            std::string terminal) {
  // Failing to read the conversations file is an error, but content that does not decode, or is
  // not an object, leaves the terminal status as it was. Only a status equal to
  // RuntimeStatusFailed overrides it.
  auto bytes = dlrrDR::ReadReadyArtifact(control, snapshot, dlrrCA::kConversationsReadyFileName);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto doc = jsonstrict::Decode(*bytes); doc && doc->is_object() &&
                                             storedata::chatAnalysisString(jsonstrict::Member(*doc, "status")) ==
                                                 dlrrDR::RuntimeStatusFailed) {
    return std::string(dlrrDR::RuntimeStatusFailed);
  }
  return terminal;
}

// Runs in a fixed order: load the snapshot, match the ref and token, apply the extra check, and
// only then build the payload, so nothing from the dataset is returned for a wrong token. The
// storage is borrowed; readDownloadReadyFromStore closes it through dlrrCloseInto on each outcome.
std::expected<DlrrJSON, errors::Error> dlrrReadOpened(const dlrrDR::RuntimeStorage& storage,
                                                      const std::string& storeRoot, std::string_view ref,
                                                      std::string_view token,
                                                      const ReadySnapshotCheck& check) {
  const dlrrDR::Storage* control = &storage.Control;
  auto snapshot = dlrrDR::LoadReady(control, ref);
  if (!snapshot) {
    // Only a missing manifest becomes the "no committed Ready yet" answer with its hint to wait.
    // Other load failures pass through unchanged, as waiting would not be the right advice for
    // them.
    if (errors::Is(snapshot.error(), errors::Condition::NotExist)) {
      return std::unexpected(dlrrManifestNotFound(snapshot.error()));
    }
    return std::unexpected(snapshot.error());
  }
  // The detail of the access error is replaced by one fixed message, which does not say whether
  // the ref or the token was wrong.
  if (auto access = dlrrDR::ValidateReadyAccess(*snapshot, ref, token); !access) {
    return std::unexpected(dlrrInvalid("--ready-manifest-ref and --ready-token do not match the stored DatasetManifest"));
  }
  // The check is optional; calling an empty std::function would throw.
  if (check) {
    if (auto checked = check(*snapshot); !checked) return std::unexpected(checked.error());
  }

  const std::string manifestFile = dlrrStoreFile(storeRoot, ref);
  DlrrJSON artifacts = DlrrJSON::object();
  DlrrJSON artifactFiles = DlrrJSON::object();
  // Each artifact is given twice under the same name: as the store-relative ref in artifacts and
  // as a joined file path in artifactFiles.
  for (const auto& [name, artifactRef] : snapshot->ArtifactRefs) {
    artifacts[name] = artifactRef;
    artifactFiles[name] = dlrrStoreFile(storeRoot, artifactRef);
  }

  DlrrJSON payload = DlrrJSON::object();
  // A provisional value: both routes below overwrite it with the result of dlrrDatasetStatus
  // before the payload is returned.
  payload["status"] = "ready";
  payload["analysisRequestId"] = snapshot->Manifest.AnalysisRequestID;
  payload["readyManifestRef"] = std::string(ref);
  payload["readyToken"] = snapshot->ReadyToken;
  payload["artifacts"] = std::move(artifacts);
  payload["storeRoot"] = storeRoot;
  payload["readyManifestFile"] = manifestFile;
  payload["readyDir"] = std::filesystem::path(manifestFile).parent_path().string();
  payload["artifactFiles"] = std::move(artifactFiles);

  const std::string provenanceName(dlrrCA::kProvenanceReadyFileName);
  // A snapshot that lists no provenance file is still readable. The same keys are filled with
  // neutral values so that consumers need no second payload shape: partial is null because neither
  // true nor false is known, and the lists are empty. With no recorded terminal status, the
  // dataset status starts from RuntimeStatusReady.
  if (!snapshot->ArtifactRefs.contains(provenanceName)) {
    payload["provenanceStatus"] = "legacy_missing";
    payload["terminalStatus"] = "unknown";
    payload["partial"] = nullptr;
    payload["warnings"] = DlrrJSON::array();
    payload["failures"] = DlrrJSON::array();
    payload["request"] = nullptr;
    auto status = dlrrDatasetStatus(control, *snapshot, std::string(dlrrDR::RuntimeStatusReady));
    if (!status) return std::unexpected(status.error());
    payload["status"] = std::move(*status);
    appendChatAnalysisAcquisitionStats(payload, control, *snapshot, ref);
    return payload;
  }

  // Once the snapshot lists a provenance file, a failure to read or decode it fails the whole
  // command; there is no fallback to the legacy_missing form.
  auto bytes = dlrrDR::ReadReadyArtifact(control, *snapshot, provenanceName);
  if (!bytes) return std::unexpected(bytes.error());
  auto provenance = dlrrCA::DecodeReadyProvenance(*bytes);
  if (!provenance) return std::unexpected(provenance.error());
  payload["provenanceStatus"] = "verified";
  payload["terminalStatus"] = provenance->TerminalStatus;
  payload["partial"] = provenance->Partial;
  payload["warnings"] = provenance->Warnings;
  payload["failures"] = provenance->Failures;
  payload["request"] = downloadRequestJSON(provenance->Request);
  // status and terminalStatus can differ. If provenance says partial_ready but the conversations
  // file says failed, status becomes failed while terminalStatus, set above, still reports
  // partial_ready.
  auto status = dlrrDatasetStatus(control, *snapshot, provenance->TerminalStatus);
  if (!status) return std::unexpected(status.error());
  payload["status"] = std::move(*status);
  appendChatAnalysisAcquisitionStats(payload, control, *snapshot, ref);
  return payload;
}

DlrrJSON dlrrPublicPayload(const DlrrJSON& payload) { return publicReadReadyPayload(payload); }

}  // namespace

// Opens a store that must already exist and does not check the form of the ref or token, which
// readDownloadReady does beforehand. A caller that comes here directly still gets the match
// against the stored manifest in dlrrReadOpened.
std::expected<jsonstrict::Value, errors::Error> readDownloadReadyFromStore(const std::string& storeRoot,
                                                                          std::string_view readyManifestRef,
                                                                          std::string_view readyToken,
                                                                          const ReadySnapshotCheck& check) {
  auto opened = dlrrDR::OpenExistingRuntimeStorage(storeRoot, objectcontract::DefaultResourceLimits());
  if (!opened) return std::unexpected(opened.error());
  // The read is an argument of dlrrCloseInto, so it finishes before the body of that function
  // closes the store.
  return dlrrCloseInto(*opened, dlrrReadOpened(*opened, storeRoot, readyManifestRef, readyToken, check));
}

// Refuses bad flags before any path is resolved or the disk is touched, so a malformed ref is
// reported as such even when the store is absent as well.
std::expected<jsonstrict::Value, errors::Error> readDownloadReady(std::string_view outputDir,
                                                                 std::string_view downloadNamespace,
                                                                 std::string_view storeRoot,
                                                                 std::string_view readyManifestRef,
                                                                 std::string_view readyToken,
                                                                 const ReadySnapshotCheck& check) {
  // Trimming serves only to detect a blank ref; the untrimmed text goes on to the form check and
  // the lookup.
  if (strutil::TrimSpace(readyManifestRef).empty()) {
    return std::unexpected(errors::NewValidation("--ready-manifest-ref is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (!dlrrDR::ValidateReadyManifestRef(readyManifestRef)) {
    return std::unexpected(dlrrInvalid("--ready-manifest-ref must match ready/<analysisRequestId>/dataset_manifest.json"));
  }
  // Surrounding white space is refused rather than removed: " abc" differs from its trimmed form
  // "abc" and fails here, instead of later as a mismatch with the stored token.
  if (readyToken.empty() || strutil::TrimSpace(readyToken) != readyToken) {
    return std::unexpected(dlrrInvalid("--ready-token must be canonical and non-empty"));
  }
  auto location = resolveStoreRoot(storeRoot, outputDir, downloadNamespace);
  if (!location) return std::unexpected(location.error());
  // No store there is a location that holds no download, not a fault of the
  // program: say where it looked and where run's store is.
  std::error_code probe;
  // The error_code overload does not throw, so a path that cannot be examined counts as no
  // directory and gets the same not-found answer. Testing here also keeps a missing store apart
  // from a failure to open an existing one.
  if (!std::filesystem::is_directory(location->StoreRoot, probe)) {
    return std::unexpected(errors::NewValidation(
        "no download store at " + location->StoreRoot,
        {errors::WithReason(reasons::kNotFound), errors::WithSubreason("download_store_not_found"),
         errors::WithHint("Give --store-root the storeRoot run printed (a run without --output-dir uses the Tarvo "
                          "session store), or the --output-dir and --download-namespace the run was given.")}));
  }
  return readDownloadReadyFromStore(location->StoreRoot, readyManifestRef, readyToken, check);
}

// Statistics are optional, so each problem becomes a reason in the payload instead of an error.
// The tests run from the outside in: receipt present, receipt readable, same Ready, complete,
// current schema. The first one that fails decides the reason reported.
void appendChatAnalysisAcquisitionStats(jsonstrict::Value& payload, const jobruntime::Storage* control,
                                        const jobruntime::ReadySnapshot& snapshot,
                                        std::string_view readyManifestRef) {
  // The unavailable form is written first, so each early return below leaves all three keys set
  // and needs to change the reason at most.
  payload["acquisitionStatsAvailable"] = false;
  payload["acquisitionStats"] = nullptr;
  payload["acquisitionStatsUnavailableReason"] = "not_recorded";
  auto receipt = dlrrCA::ReadAcquisitionStatsReceiptFromStorage(control, snapshot.Manifest.AnalysisRequestID);
  if (!receipt) {
    // A receipt that was not found keeps not_recorded; one that exists but cannot be read or
    // accepted is reported as invalid_receipt.
    if (!objectcontract::HasErrorKind(receipt.error(), dlrrCA::ErrAcquisitionStatsReceiptNotFound())) {
      payload["acquisitionStatsUnavailableReason"] = "invalid_receipt";
    }
    return;
  }
  // The receipt is looked up by analysis request ID alone, so it may describe another Ready of the
  // same request. For example, an equal ID and ref with a different token yields
  // ready_identity_mismatch, and its numbers are not shown.
  if (receipt->AnalysisRequestID != snapshot.Manifest.AnalysisRequestID ||
      receipt->ReadyManifestRef != readyManifestRef || receipt->ReadyToken != snapshot.ReadyToken) {
    payload["acquisitionStatsUnavailableReason"] = "ready_identity_mismatch";
    return;
  }
  // Also guards the dereferences of Stats below, so it must stay ahead of the schema test.
  if (!receipt->Available || !receipt->Stats) {
    payload["acquisitionStatsUnavailableReason"] = "incomplete_evidence";
    return;
  }
  if (receipt->Stats->SchemaVersion != dlrrCA::kAcquisitionStatsSchemaV3) {
    payload["acquisitionStatsUnavailableReason"] = "legacy_stats_schema";
    return;
  }
  payload["acquisitionStatsAvailable"] = true;
  payload["acquisitionStats"] = dlrrCA::AcquisitionStatsToJSON(*receipt->Stats);
  payload["acquisitionStatsUnavailableReason"] = nullptr;
}

// Copies a fixed list of keys and skips those the payload lacks. Warnings and failures are reduced
// to their counts, so two warnings appear as warningCount 2 without their text. A key added to the
// full payload stays out of this form until it is listed here.
jsonstrict::Value publicReadReadyPayload(const jsonstrict::Value& payload) {
  DlrrJSON out = DlrrJSON::object();
  for (const char* key : {"status", "readyToken", "readyManifestFile", "artifactFiles", "provenanceStatus",
                          "terminalStatus", "partial"}) {
    if (const DlrrJSON* value = jsonstrict::Member(payload, key)) out[key] = *value;
  }
  out["warningCount"] = storedata::chatAnalysisStringSlice(jsonstrict::Member(payload, "warnings")).size();
  out["failureCount"] = storedata::chatAnalysisStringSlice(jsonstrict::Member(payload, "failures")).size();
  return out;
}

// Builds the command in one place: the public payload form, the flags, the static contract and the
// run function. The name registered for the public form is the same as the command's name.
std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadReadReadyCommand() {
  registerChatAnalysisPublicPayload("read-ready", &dlrrPublicPayload);

  auto cmd = newNoArgsCommand("read-ready", "Validate and read a chat-analysis ready manifest");
  // The flags write into these fields through raw pointers, and the Run lambda holds a copy of the
  // shared pointer, which keeps the fields alive after this function returns.
  auto values = std::make_shared<DownloadReadReadyOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  addChatAnalysisStoreRootFlags(f, &values->OutputDir, &values->DownloadNamespace, &values->StoreRoot);
  // The empty default lets an omitted flag reach readDownloadReady, which reports it as a missing
  // required parameter.
  f.StringVar(&values->ReadyManifestRef, "ready-manifest-ref", "", "",
              "Download-root-relative reference to dataset_manifest.json");
  f.StringVar(&values->ReadyToken, flagnames::kFlagReadyToken, "", "", "Ready token returned by run");
  registerOutputFlagsWithDefault(*cmd, "json");
  // The reference, token and store root are run's answer: a Ready dataset in
  // the Tarvo session store is found only through the storeRoot run printed.
  cmd->Example = std::string(kReadReadyExample) + "\n" + std::string(kReadReadyExample) +
                 " --format json";
  notePrintedIdFlags(*cmd, {"ready-manifest-ref", flagnames::kFlagReadyToken, flagnames::kFlagStoreRoot});

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    const std::string run(kBlockingRunExample);
    contract.InputFiles = {
        printedIdInput("ready-manifest-ref", "The readyManifestRef run printed", run, "readyManifestRef"),
        printedIdInput(flagnames::kFlagReadyToken, "The readyToken run printed", run, "readyToken"),
        printedIdInput(flagnames::kFlagStoreRoot,
                       "The absolute storeRoot run printed; without it the command reads the development store "
                       "under --output-dir",
                       run, "storeRoot"),
    };
    contract.RequiredFlags = {{"ready-manifest-ref", true}, {"ready-token", true}};
    // Describes the case of an absent store directory. A store that exists but has no committed
    // manifest is reported with kInvalidParameterValue instead.
    contract.ExitCodes = {{30, "not_found",
                           "No download store at the store root: the message names the folder looked in, the hint "
                           "where run's store is"}};
    // These names repeat the keys written by dlrrReadOpened and appendChatAnalysisAcquisitionStats
    // as plain text, so a key renamed there has to be renamed here too.
    contract.OutputFields = {
        {"status", "string",
         "The dataset's own status: ready, partial_ready (some work items failed, listed in failures) or failed "
         "(every message day failed: nothing to read; retry the download)"},
        {"analysisRequestId", "string", "Analysis request bound to the Ready manifest"},
        {"readyManifestRef", "string", "Download-root-relative Ready manifest reference"},
        {"readyToken", "string", "Ready token"},
        {"storeRoot", "string", "Absolute runtime store root"},
        {"readyManifestFile", "string", "Exact absolute DatasetManifest path for Ready consumers"},
        {"readyDir", "string", "Absolute Ready dataset directory"},
        {"artifactFiles", "object", "Exact absolute Ready artifact paths"},
        {"provenanceStatus", "string", "verified or legacy_missing"},
        {"terminalStatus", "string", "Original blocking terminal status, or unknown for legacy Ready"},
        {"partial", "boolean|null", "Original partial state, or null for legacy Ready"},
        {"warnings", "array", "Manifest-bound blocking warnings"},
        {"failures", "array", "Manifest-bound failed logical keys"},
        {"acquisitionStatsAvailable", "boolean",
         "Whether download/reuse diagnostics for this exact Ready are available"},
        {"acquisitionStats", "object|null",
         "Downloaded/reused conversation, message, and compact canonical message JSON byte counts"},
        {"acquisitionStatsUnavailableReason", "string|null", "Why optional acquisition diagnostics are unavailable"},
    };
    return contract;
  });

  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The Ready contract is passed in as the extra check, so it runs on the loaded snapshot after
    // the token has matched and before any payload is built.
    auto payload = readDownloadReady(values->OutputDir, values->DownloadNamespace, values->StoreRoot,
                                     values->ReadyManifestRef, values->ReadyToken,
                                     [](const dlrrDR::ReadySnapshot& s) { return dlrrCA::ValidateReadyContract(s); });
    if (!payload) {
      // An error that readyIntegrityError recognises is returned in its translated form; when it
      // gives an empty error, the original one is returned as it is.
      if (errors::Error integrity = readyIntegrityError(payload.error())) {
        return std::unexpected(integrity);
      }
      return std::unexpected(payload.error());
    }
    return writeChatAnalysisWorkflowResult(c, *payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

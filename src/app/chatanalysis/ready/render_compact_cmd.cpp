/*
 * Renders chat JSON to compact Markdown files and reports their paths in a JSON result. The run
 * handler first asks the loader for a Ready dataset: when it gets one, renderCompactReady takes
 * over, otherwise renderCompactLegacy does, and the handler writes out the payload that comes
 * back. Both paths check their flags before they write a file. Flag values live in one shared
 * struct that the flag set fills and the handler reads at run time. The loader is process-wide
 * state that a setter can replace.
 */
#include "app/chatanalysis/ready/render_compact_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "app/chatanalysis/ready/render_compact_ready.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Raw flag text for both input modes. A blank value counts as not given, so the checks below test
// for blank rather than asking whether a flag was set.
struct RenderCompactFlagValues {
  std::string inputFile, readyManifestFile, readyToken, artifact, outputFile, outputDir, conversationFile;
};

// The real loader unless a test put another in place.
ChatReadyDatasetLoader& renderCompactLoader() {
  // Initialised on first use, so the setter can run at any point of start-up. Returned by
  // reference because the setter assigns through it.
  static ChatReadyDatasetLoader loader = &loadReadyDatasetFromManifestWithOptions;
  return loader;
}

// One Markdown output on its way to disk. It starts with an empty path and keeps the text in
// memory, so that the paths of all selected artifacts are accepted before the first file is
// written.
struct RenderCompactArtifact {
  std::string name;
  std::string schemaVersion;
  std::string fileName;
  std::int64_t count = 0;
  std::string markdown;
  std::string path;
};

// Starting from an explicit object makes an empty map come out as {} rather than null.
jsonstrict::Value renderCompactStringMap(const std::map<std::string, std::string>& values) {
  jsonstrict::Value out = jsonstrict::Value::object();
  for (const auto& [k, v] : values) out[k] = v;
  return out;
}

// Works in the order check, render, resolve paths, build payload, write. Keep the directory
// creation last: a refused flag or path must leave nothing on disk.
std::expected<jsonstrict::Value, errors::Error> renderCompactReady(const RenderCompactFlagValues& flags,
                                                                   const ReadyDataset& dataset) {
  // Refused even when --output-dir is missing too, because Ready output goes to fixed file names
  // under that root.
  if (!strutil::Blank(flags.outputFile)) return std::unexpected(newMutuallyExclusiveFlagsError("--output-file", "--output-dir"));
  if (!strutil::Blank(flags.conversationFile)) {
    return std::unexpected(newMutuallyExclusiveFlagsError("--conversation-file", "Ready input"));
  }
  // Case and outer spaces don't matter: " ALL " becomes "all". A blank value matches none of the
  // three names, so there is no default selection.
  const std::string selector = strutil::Lower(strutil::Trim(flags.artifact));
  if (selector != "conversations" && selector != "messages" && selector != "all") {
    return std::unexpected(errors::NewValidation(
        "--artifact must be conversations, messages, or all with Ready input",
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("ready_artifact_selector_invalid")}));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string root, readyOutputDir(flags.outputDir));
  // A dataset without messages can still serve "conversations"; "messages" and "all" need this
  // guard before anything is rendered.
  if (selector != "conversations") SELLBOX_TRY(requireReadyMessageCollection(dataset));

  std::vector<RenderCompactArtifact> artifacts;
  // Both conditions exclude the other name, so "all" passes both and gives conversations first,
  // then messages.
  if (selector != "messages") {
    artifacts.push_back({"conversations", "chat_analysis_conversations_ready_v1", "conversations_ready.compact.md",
                         dataset.ConversationCount, renderConversations(dataset.Conversations), ""});
  }
  if (selector != "conversations") {
    // Headers come from the dataset's own conversations, which is why --conversation-file is
    // refused above.
    artifacts.push_back({"messages", "chat_analysis_messages_ready_v1", "messages_ready.compact.md",
                         dataset.MessageCount,
                         renderMessagesWithConversationData(dataset.Messages, dataset.Conversations), ""});
  }
  // The request id gets its own directory: root "out" and id "req1" give
  // out/req1/messages_ready.compact.md. Rendering the same request again targets the same names.
  const std::filesystem::path dir = std::filesystem::path(root) / dataset.AnalysisRequestID;
  // Resolved in a separate pass, so a path refused for the second artifact stops the run before
  // the first is written. The returned path is the one both reported and written.
  for (RenderCompactArtifact& a : artifacts) {
    SELLBOX_ASSIGN_OR_RETURN(a.path, validate::SafeOutputPathForFlag((dir / a.fileName).string(), "--output-dir"));
  }

  jsonstrict::Value payload = jsonstrict::Value::object();
  jsonstrict::Value files = jsonstrict::Value::object(), described = jsonstrict::Value::object(),
                    versions = jsonstrict::Value::object(), counts = jsonstrict::Value::object();
  for (const RenderCompactArtifact& a : artifacts) {
    files[a.name] = a.path;
    // Size and hash are taken from the string in memory that is written below, so the Markdown
    // must not change after this point.
    described[a.name] = {{"path", a.path},
                         {"bytes", static_cast<std::int64_t>(a.markdown.size())},
                         {"sha256", strutil::SHA256Hex(a.markdown)}};
    versions[a.name] = a.schemaVersion;
    counts[a.name] = a.count;
  }
  payload["compact_files"] = std::move(files);
  payload["compact_artifacts"] = std::move(described);
  payload["artifact"] = selector;
  // These are the checksums of the source artifacts, unlike the hashes above, which describe the
  // Markdown.
  payload["artifactChecksums"] = renderCompactStringMap(dataset.Artifacts);
  payload["source_schema_versions"] = std::move(versions);
  payload["counts"] = std::move(counts);
  // Set for every selection, so a conversations-only run still reports the dataset's message
  // total.
  payload["totalMessages"] = dataset.MessageCount;
  // The singular keys would be ambiguous with two artifacts, so "all" leaves them out and callers
  // read the keyed objects instead.
  if (artifacts.size() == 1) {
    payload["compact_file"] = artifacts.front().path;
    payload["source_schema_version"] = artifacts.front().schemaVersion;
    payload["count"] = artifacts.front().count;
  }
  addReadyDatasetRefs(payload, dataset);
  addReadyProvenanceStatus(payload, dataset);

  // With an error_code the call reports failure without throwing, and a directory that already
  // exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(errors::FromErrno("mkdir", dir.string(), ec.value()));
  // Mode 0600 gives access to the owner alone. The first failed write ends the loop, and files
  // written before it stay.
  for (const RenderCompactArtifact& a : artifacts) SELLBOX_TRY(output::WriteFile(a.path, a.markdown, 0600));
  return payload;
}

// Ready-only flags are refused before the input is looked for, so --artifact without a manifest is
// reported as such even when --input-file is missing as well.
std::expected<jsonstrict::Value, errors::Error> renderCompactLegacy(const RenderCompactFlagValues& flags) {
  if (!strutil::Blank(flags.artifact)) {
    return std::unexpected(errors::NewValidation("--artifact requires Ready input",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (!strutil::Blank(flags.outputDir)) {
    return std::unexpected(errors::NewValidation("--output-dir is only supported with --ready-manifest-file",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  if (strutil::Blank(flags.inputFile)) {
    return std::unexpected(
        errors::NewValidation("--input-file is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  // Left empty, it makes writeCompactFile name the output after the input:
  // messages_2025-01-01.json gives messages_2025-01-01.compact.md in the same directory.
  std::string outputFile;
  // An explicit target is a user-named path and gets the output path rules.
  if (!strutil::Blank(flags.outputFile)) {
    SELLBOX_ASSIGN_OR_RETURN(outputFile, validate::SafeOutputPathForFlag(strutil::Trim(flags.outputFile), "--output-file"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string written,
                           writeCompactFile(flags.inputFile, outputFile, flags.conversationFile));
  return jsonstrict::Value{{"compact_file", written}};
}

}  // namespace

// An empty loader is exchanged for the real one before it is stored, so the handler can call what
// it finds without a check.
void setChatAnalysisReadyDatasetLoader(ChatReadyDatasetLoader loader) {
  if (!loader) loader = &loadReadyDatasetFromManifestWithOptions;
  renderCompactLoader() = std::move(loader);
}

std::unique_ptr<cobracmd::Command> newChatAnalysisRenderCompactCommand() {
  // The flag set keeps plain pointers into this struct. The handler's captured copy of the
  // shared_ptr keeps it alive after this function returns; drop that capture and the pointers
  // dangle.
  auto flags = std::make_shared<RenderCompactFlagValues>();
  auto cmd = cobracmd::NewCommand("render-compact", "Render compact Markdown for conversation and/or message JSON");
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->inputFile, flagnames::kFlagInputFile, "", "", "Input chat JSON file");
  addChatAnalysisReadyInputFlags(f, &flags->readyManifestFile, &flags->readyToken, "--input-file");
  f.StringVar(&flags->artifact, "artifact", "", "", "Ready artifact to render: conversations, messages, or all");
  f.StringVar(&flags->outputFile, flagnames::kFlagOutputFile, "", "", "Optional compact Markdown path");
  f.StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", "",
              "Required delivery-local output root for Ready compact artifacts");
  f.StringVar(&flags->conversationFile, flagnames::kFlagConversationFile, "", "",
              "Conversation JSON file for message headers");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "input-file", "JSON");
  (void)describeInputFileFlag(*cmd, "conversation-file", "JSON");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {
        conversationsInputFile("input-file", "A conversations_*.json or messages_*.json the chat-analysis steps wrote"),
        producedInputFile("conversation-file", "json", "The conversations JSON matching the messages, for their headers"),
        readyManifestInputFile(),
    };
    contract.Samples["input-file"] = std::string(kSelfConversations);
    contract.Idempotent = true;
    // The handler applies the same rule at run time: both modes together are a conflict, and
    // neither ends in "--input-file is required".
    contract.Constraints = {{"one_of",
                             {"input-file", "ready-manifest-file"},
                             "Provide one input mode: a legacy JSON file or a Ready manifest/token pair."}};
    // Most of these fields belong to Ready input; the legacy payload sets just compact_file.
    contract.OutputFields = withChatAnalysisReadyProvenanceFields({
        {"compact_file", "string", "Derived compact Markdown path"},
        {"analysisRequestId", "string", "Ready analysis request id when that input mode is used"},
        {"compact_files", "object", "Derived compact Markdown paths keyed by Ready artifact"},
        {"compact_artifacts", "object",
         "Path, UTF-8 byte size, and SHA-256 descriptor for each derived compact Markdown artifact"},
        {"artifactFiles", "object", "Exact verified Ready artifact paths keyed by canonical artifact name"},
        {"artifactChecksums", "object", "Manifest-bound SHA-256 values for the exact verified Ready artifacts"},
        {"artifact", "string", "Selected Ready artifact: conversations, messages, or all"},
        {"source_schema_versions", "object", "Ready schema versions keyed by artifact"},
        {"counts", "object", "Rendered record counts keyed by artifact"},
        {"source_schema_version", "string", "Selected Ready artifact schema"},
        {"count", "integer", "Conversation count or message count rendered from Ready"},
        {"totalMessages", "integer", "Actual total messages in the complete verified Ready dataset"},
    });
    contract.ExitCodes.push_back(invalidInputFileExit());
    return contract;
  });
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // No Ready flags give an empty optional, which selects legacy input. Half a pair, such as a
    // token without a manifest, is an error here and doesn't fall through to legacy. The true
    // reaches the loader as its allowDuplicates argument.
    SELLBOX_ASSIGN_OR_RETURN(std::optional<ReadyDataset> dataset,
                             loadReadyDatasetInputWithLoader(flags->readyManifestFile, flags->readyToken,
                                                                         true, renderCompactLoader()));
    // Checked after loading, so with both modes given a manifest that fails to load is reported
    // before the conflict.
    if (dataset && !strutil::Blank(flags->inputFile)) {
      return std::unexpected(newMutuallyExclusiveFlagsError("--input-file", "Ready input"));
    }
    std::expected<jsonstrict::Value, errors::Error> payload =
        dataset ? renderCompactReady(*flags, *dataset) : renderCompactLegacy(*flags);
    if (!payload) return std::unexpected(payload.error());
    return writeChatAnalysisWorkflowResult(c, *payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

/*
 * Builds the `split-conversations` command, which cuts one conversations JSON file into parts and
 * writes a manifest for them. The builder registers the flags, attaches a static contract
 * describing input, output and exit codes, and hands the parsed flags to scRun through the Run
 * closure. scRun works out the manifest path, takes the lock on that manifest, splits, releases
 * the lock and only then writes the result. The order matters because the manifest may be shared
 * with other runs, so the split must happen while the lock is held.
 */
#include "app/chatanalysis/collect/split_conversations_cmd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The defaults here are repeated in the flag registration below ("data" and 20), so a change to
// one has to be made in both places.
struct ScSplitFlags {
  std::string InputFile;
  std::string OutputDir = "data";
  int ChunkSize = 20;
};


cobracmd::Result scRun(cobracmd::Command& cmd, const ScSplitFlags& flags) {
  // Input and chunk-size errors come from the split itself, before any
  // directory is created or any lock is taken.
  if (strutil::Blank(flags.InputFile) || flags.ChunkSize < 1) {
    // Blank input or a chunk size such as 0 makes no use of the lock: the split is called just for
    // its own error, which the macro returns to the caller.
    SELLBOX_TRY(splitConversations(flags.InputFile, flags.OutputDir, flags.ChunkSize));
    return {};
  }
  // The lock is tied to this path, so the prediction has to name the same manifest the split will
  // write; otherwise the lock would guard a different file.
  SELLBOX_ASSIGN_OR_RETURN(const std::string manifestPath,
                           predictSplitManifestPath(flags.InputFile, flags.OutputDir));
  // A running all-pending or background run may be rewriting this manifest.
  auto lock = acquireManifestLock(manifestPath);
  if (!lock) {
    // Only a lock held by another run becomes the refusal that names the manifest; other lock
    // failures are passed on unchanged.
    if (!isManifestLocked(lock.error())) return std::unexpected(lock.error());
    return std::unexpected(manifestLockedRefusal(manifestPath, lock.error()));
  }
  auto result = splitConversations(flags.InputFile, flags.OutputDir, flags.ChunkSize);
  // The result is checked after the release, so a failed split gives up the lock just as a
  // successful one does.
  lock->Release();
  if (!result) return std::unexpected(result.error());
  return writeChatAnalysisWorkflowResult(cmd, *result, nullptr);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisSplitConversationsCommand() {
  auto cmd = cobracmd::NewCommand("split-conversations", "Split a conversations JSON file into smaller parts");
  // Shared ownership keeps the flag values alive after this function returns, because the parser
  // writes to them and Run reads them later.
  auto flags = std::make_shared<ScSplitFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->InputFile, flagnames::kFlagInputFile, "", "", "Source conversations_*.json file");
  f.StringVar(&flags->OutputDir, flagnames::kFlagOutputDir, "", "data", "Output directory");
  f.IntVar(&flags->ChunkSize, flagnames::kFlagChunkSize, "", 20, "Conversations per part");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "input-file", "JSON");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {
        conversationsInputFile("input-file", "A conversations_*.json fetch-conversations wrote"),
    };
    contract.Samples["input-file"] = std::string(kSelfConversations);
    contract.Idempotent = true;
    contract.RequiredFlags["input-file"] = true;
    contract.OutputFields = {{"manifest_file", "string", "The parts manifest written"},
                             {"sourceConversationFile", "string", "The conversations split"},
                             {"scope", "string", "Their scope"},
                             {"startDate", "string", "Start of their period"},
                             {"endDate", "string", "End of their period"},
                             {"sourceTotalConversations", "integer", "Conversations split"},
                             {"chunkSize", "integer", "Conversations per part"},
                             {"totalParts", "integer", "Parts written"},
                             {"partFiles", "array", "The part files"},
                             {"expectedMessageFiles", "array", "The message file each part's fetch writes"},
                             {"parts", "array", "Each part's state"},
                             {"pendingParts", "integer", "Parts still to fetch"},
                             {"succeededParts", "integer", "Parts fetched"}};
    contract.ExitCodes.push_back(invalidInputFileExit());
    contract.ExitCodes.push_back(manifestLockedExit());
    return contract;
  });
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return scRun(c, *flags); };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

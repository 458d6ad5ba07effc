/*
 * Builds the flags, input descriptions and output fields that commands around a Ready dataset
 * declare. The functions keep no state: each one adds to the object it is given or returns a new
 * value. The manifest flag name is written out both where the flag is registered and where its
 * input file is described, so a rename has to change both. The token name comes from one shared
 * constant.
 */
#include "app/chatanalysis/ready/ready_flags.hpp"

#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::chatanalysis {

void addChatAnalysisReadyInputFlags(cobracmd::FlagSet& flags, std::string* manifestFile, std::string* token,
                                    std::string_view alternativeTo) {
  std::string usage = "Absolute dataset_manifest.json returned by read-ready";
  // With alternativeTo "--x" the help gains " (alternative to --x)"; an empty view, the header's
  // default, leaves that part out.
  if (!alternativeTo.empty()) usage += " (alternative to " + std::string(alternativeTo) + ")";
  usage += " (" + inputFileUsageNote("JSON") + ")";
  flags.StringVar(manifestFile, "ready-manifest-file", "", "", usage);
  flags.StringVar(token, flagnames::kFlagReadyToken, "", "", "Ready token returned with --ready-manifest-file");
}

StaticInputFile readyManifestInputFile() {
  return producedInputFile("ready-manifest-file", "json",
                           "The absolute dataset_manifest.json read-ready returned, with its --ready-token");
}

std::vector<StaticInputFile> readyInputsFromReadReady() {
  StaticInputFile manifest = readyManifestInputFile();
  // The manifest description is shared, so the example and its field name are set on a local copy
  // that is then moved into the result.
  manifest.MadeBy = std::string(kReadReadyExample);
  manifest.ValueFrom = "readyManifestFile";
  return {std::move(manifest),
          printedIdInput(flagnames::kFlagReadyToken, "The readyToken read-ready printed with that manifest",
                         std::string(kReadReadyExample), "readyToken")};
}

void notePrintedReadyToken(cobracmd::Command& cmd) {
  notePrintedIdFlags(cmd, {flagnames::kFlagReadyToken});
}

StaticInputFile conversationsInputFile(std::string flag, std::string what) {
  return producedInputFile(std::move(flag), "json", std::move(what),
                           "sellbox workflow chat-analysis fetch-conversations --account-ids 1 --format json");
}

std::vector<StaticOutputField> withChatAnalysisReadyProvenanceFields(std::vector<StaticOutputField> fields) {
  fields.push_back({"terminal_status", "string", "Blocking run terminal status in Ready-manifest mode"});
  fields.push_back({"partial", "boolean", "Whether the blocking Ready result is partial"});
  fields.push_back({"warnings", "array", "Blocking run warnings copied from verified Ready provenance"});
  return fields;
}

}  // namespace sellbox::app::chatanalysis

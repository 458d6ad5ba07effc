/*
 * Builds the static contracts of reception download, save and delete as plain values, with no I/O.
 * Save and delete both start from mutatingContract, which holds the shared flags, output fields
 * and exits, and then append what is theirs alone. Download starts from a default contract, since
 * it sets none of the write flags. An exit code can stand for different things here: 11 is a rate
 * limit for download but an unknown outcome for save and delete, so code and reason have to be
 * read together.
 */
#include "app/chatanalysis/reception/reception_contracts.hpp"

#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/contracts/static_contracts.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Returns a fresh contract by value, so what save or delete adds afterwards does not reach the
// other. Anything changed here changes both commands.
StaticCommandContract mutatingContract() {
  StaticCommandContract c;
  c.Mutating = true;
  c.RequiresYes = true;
  c.SupportsDryRun = true;
  // This is the union of what save and delete can print. Fields that belong to one of them say so
  // at the start of their text, such as "save:" for payload and "delete:" for snapshotCheck.
  c.OutputFields = {
      {"status", "string", "success, validated (dry run) or partial_success"},
      {"success", "boolean", "Whether the change was made"},
      {"dryRun", "boolean", "true for a dry run"},
      {"sceneType", "string", "The scene of the strategy"},
      {"strategyId", "string", "The strategy changed"},
      {"payload", "object", "save: what is uploaded (mode, topic, content size, ...)"},
      {"outputDir", "string", "The snapshot directory"},
      {"snapshotIndex", "string", "The snapshot index"},
      {"snapshotCheck", "object", "delete: the local snapshot compared with the online list"},
      {"result", "object", "The tool's answer"},
      {"result_summary", "object", "Its summary"},
      {"snapshotRefreshed", "boolean", "Whether the snapshot was downloaded again after the change"},
      {"refreshedSnapshot", "object", "The snapshot index after the change"},
      {"rawResultOutput", "string", "save: where --result-output wrote the raw answer"},
      {"mutationSucceeded", "boolean", "The change was made though its answer failed"},
      {"mutationReconciled", "boolean",
       "The outcome was settled against the online list, or taken from the identical change a run launched with "
       "this one has just made (result is that change's answer; nothing was sent again)"},
      {"retryable", "boolean", "Whether running it again is safe"},
      {"errorReason", "string", "Why the answer failed after the change"},
      {"errorMessage", "string", "Its text"}};
  // The same reason is listed under three codes because the process can end in three ways while
  // the outcome is open. 130 and 143 follow the shell convention of 128 plus the signal number:
  // 128 + 2 for SIGINT and 128 + 15 for SIGTERM.
  c.ExitCodes = {gatewayTokenMissingExit(), gatewayUnreachableExit(),
                 {30, reasons::kConfirmationRequired, "Without --yes: the merchant has not approved the change"},
                 {11, reasons::kReceptionStrategyMutationOutcomeUnknown,
                  "The change may have been made online without an answer that proves it (this run's, or an earlier "
                  "run's whose claim stands): check the online list before deleting error.details.claimPath"},
                 {130, reasons::kReceptionStrategyMutationOutcomeUnknown,
                  "Interrupted (SIGINT) while the change was on its way: as for 11"},
                 {143, reasons::kReceptionStrategyMutationOutcomeUnknown,
                  "Stopped (SIGTERM) while the change was on its way: as for 11"}};
  // Has to come after the assignment above, which replaces the whole list and would drop exits
  // added earlier.
  addRemoteWriteClaimExits(c.ExitCodes);
  return c;
}

}  // namespace

StaticCommandContract receptionDownloadContract() {
  StaticCommandContract c;
  c.OutputFields = {{"success", "boolean", "true"},
                    {"status", "string", "success"},
                    {"sceneType", "string", "The scene downloaded"},
                    {"outputDir", "string", "The snapshot directory"},
                    {"indexOutput", "string", "The index JSON written"},
                    {"artifactIds", "array", "The strategies' artifact ids"},
                    {"generatedAt", "string", "When the snapshot was made (CST)"},
                    {"snapshotDigest", "string", "Digest of the snapshot"},
                    {"count", "integer", "Strategies downloaded"},
                    {"strategies", "array", "The strategies and their SKILL.md files"}};
  // A rate limit here leaves nothing half done, so the text can tell the caller to run the same
  // command again. Exit 11 of the mutating commands gives no such permission.
  c.ExitCodes = {gatewayTokenMissingExit(), gatewayUnreachableExit(),
                 {11, reasons::kMcpRateLimited,
                  "The service's rate limit turned the list away: nothing was written; run the same command after "
                  "error.retry_after_ms"}};
  return c;
}

StaticCommandContract receptionSaveContract() {
  StaticCommandContract c = mutatingContract();
  // Appended, not assigned, so the shared exits stay. Code 30 now appears twice, once for a
  // missing confirmation and once for a bad strategy file, and only the reason separates them.
  c.ExitCodes.push_back({30, reasons::kInvalidInput,
                         "The strategy file lacks a topic, a description or a body (an update also its gmtModified), "
                         "refused before any confirmation: nothing was sent"});
  // The strategy comes in through one of two flags, and the loop below describes the same kind of
  // file for both, so that whichever flag is used has its format documented.
  c.Constraints = {oneOfFlags({"content-file", "file"})};
  for (const char* flag : {"file", "content-file"}) {
    c.InputFiles.push_back(
        {flag, "markdown",
         "A SKILL.md strategy, as download wrote it and the agent edited: an optional front matter between --- lines "
         "(name is the topic, description, strategyId, sceneType, gmtModified; flags given win) and the strategy "
         "text as its body",
         nullptr,
         "---\nname: Price inquiries\ndescription: How to answer buyers who ask for a price\nsceneType: "
         "AUTO_RECEPTION\n---\n\nThank the buyer, ask for the quantity and destination, then quote within one "
         "hour.\n"});
  }
  return c;
}

StaticCommandContract receptionDeleteContract() {
  StaticCommandContract c = mutatingContract();
  // Delete must be told which strategy to remove. Save does not require the flag, because the id
  // may come from the file's front matter, and having none at all means a new strategy is created.
  c.RequiredFlags["strategy-id"] = true;
  c.ExitCodes.push_back({30, reasons::kInvalidInput,
                         "With --yes, no local snapshot of the scene to check the online list against (download "
                         "writes it): nothing was sent"});
  return c;
}

}  // namespace sellbox::app::chatanalysis

// `sellbox workflow chat-analysis fetch-conversations`: flags into the
// options, the catalog load, the collection and the result envelope.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/catalog/heap_tuning.hpp"
#include "app/chatanalysis/collect/date_ranges.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/loaded_executor.hpp"
#include "app/chatanalysis/collect/fetch_conversations.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "compat/flag_aliases.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"

namespace sellbox::app::chatanalysis {
namespace {

cobracmd::Result fconvCmdRun(cobracmd::Command& cmd, const cobracmd::Args& args,
                             FetchConversationsOptions options, const std::shared_ptr<cache::Store>& store,
                             GlobalFlags* flags, const std::shared_ptr<executor::Runner>& runner) {
  auto merged = mergeAccountIDArgs(options.AccountIDs, args);
  if (!merged) return std::unexpected(merged.error());
  options.AccountIDs = std::move(*merged);
  const std::vector<std::string> accounts = parseAccounts(options.AccountIDs);
  if (accounts.empty()) {
    return std::unexpected(errors::NewValidation(
        "--account-ids is required; read CURRENT_SELF_ZELID and otherMembers from the resolve-id identity file",
        {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  auto dates = resolveConversationDateRange(options.StartDate, options.EndDate,
                                                        std::chrono::system_clock::now());
  if (!dates) return std::unexpected(dates.error());
  options.StartDate = dates->first;
  options.EndDate = dates->second;
  options.GenerateSidecars = true;
  options.MaxParallel = std::max(options.MaxParallel, 1);
  options.MaxPages = std::max(options.MaxPages, 1);

  // One account (repeats are fetched once) is fetched on this thread alone, page after page, and holds
  // little: the heap of a short run serves it. Its catalog is decoded on
  // the read-ahead thread while the listing is asked for; on the default
  // heap that thread grows an arena of its own in small steps and the call
  // waits for it.
  if (std::all_of(accounts.begin(), accounts.end(), [&](const std::string& id) { return id == accounts.front(); })) {
    allowHeapTuningForShortRun();
    tuneHeapForCatalogLoad();
  }
  auto run = loadExecutor(cmd, store.get(), *flags, runner);
  if (!run) return std::unexpected(std::move(run).error());
  Executor& executor = (*run)->executor;
  WorkflowMetrics& metrics = (*run)->metrics;
  // Every call made, the catalog is of no further use: it is let go while
  // the output is flushed rather than once the result is printed.
  auto result = fetchConversations(executor, options, [&run] { (*run)->loaded.catalog = ir::Catalog{}; });
  if (!result) return std::unexpected(result.error());
  return writeChatAnalysisWorkflowResult(cmd, *result, &metrics);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisFetchConversationsCommand(std::shared_ptr<cache::Store> store,
                                                                            GlobalFlags& flags,
                                                                            std::shared_ptr<executor::Runner> runner) {
  auto cmd = cobracmd::NewCommand(
      "fetch-conversations", "Fetch Veltrix IM conversation list into UTF-8 files", {}, cobracmd::ArbitraryArgs());

  auto values = std::make_shared<FetchConversationsOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringSliceVar(&values->AccountIDs, flagnames::kFlagAccountIds, "", {},
                   "Required comma-separated member zelIds from the resolve-id identity file; quote the value on "
                   "Windows/PowerShell");
  f.StringVar(&values->StartDate, flagnames::kFlagStartDate, "", "", "Start date YYYY-MM-DD");
  f.StringVar(&values->EndDate, flagnames::kFlagEndDate, "", "", "End date YYYY-MM-DD");
  f.StringVar(&values->OutputDir, flagnames::kFlagOutputDir, "", "data", "Directory for output files");
  f.IntVar(&values->MaxParallel, flagnames::kFlagMaxParallel, "", 8, "Maximum concurrent account fetches");
  f.IntVar(&values->MaxPages, "max-pages", "", 75, "Maximum conversation pages per account");
  registerOutputFlagsWithDefault(*cmd, "json");
  compat::addLosslessFlagAliases(cmd.get(), {{"seller-zel-ids", "account-ids"}});
  compat::addHiddenNoopStringFlags(cmd.get(), {"domain"});

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.ExitCodes = {gatewayTokenMissingExit(),
                          reportedFailureExit("Every account failed (status \"failed\"): subreason collection_failed, "
                                              "the result with its failures in error.details")};
    contract.RequiredFlags = {{"account-ids", true}};
    contract.OutputFields = {
        {"output_file", "string", "Conversation JSON output path"},
        {"compact_file", "string", "Compact Markdown path"},
        {"status", "string", "success or partial_success (failed ends the command with exit 1)"},
        {"failure_summary_file", "string", "Failure summary JSON path when collection failures exist"},
        {"merchant_file", "string", "Merchant-readable failure summary path when collection failures exist"},
        {"merchantMessage", "string", "Merchant-readable failure disclosure when collection failures exist"},
        {"error_reason", "string", "collection_failed or collection_partial; null when every account answered"},
        {"failureRatio", "number", "Share of the collection that failed"},
        {"totalAccounts", "integer", "Accounts asked"},
        {"totalConversations", "integer", "Conversations collected"},
        {"totalFailedAccounts", "integer", "Accounts whose collection failed"},
    };
    return contract;
  });

  GlobalFlags* g = &flags;
  cmd->Run = [values, store, g, runner](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    // Each run starts from the parsed flag values; the run fills in defaults.
    return fconvCmdRun(c, args, *values, store, g, runner);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

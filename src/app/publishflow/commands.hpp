// `sellbox publishflow`: the local product pipeline's stage commands, the
// batch flags five of them share and the one way every stage runs its flow.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/pipeline_flow.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::app::publishflow {

using cobracmd::Command;

struct BatchFlags {
  bool Enabled = false;
  std::string Dirs;
  int BatchIndex = 1;
  int BatchSize = 50;
  std::string Force;
};

// --batch, --dirs, --batch-index, --batch-size and --force, bound to `flags`.
void registerBatchFlags(Command& cmd, BatchFlags& flags);

// The parameters a batch step reads: work_dir and the batch flags.
[[nodiscard]] nlohmann::ordered_json batchParams(const std::string& workDir, const BatchFlags& flags);

// The flow runner lives in the frame, shared with the other pipeline front ends.
using app::runPipelineFlowOr;
using app::runProductPipelineFlow;

// A batch-mode flag conflict: a pending_fix envelope, no flow.
[[nodiscard]] std::expected<void, errors::Error> writeBatchPendingFix(Command& cmd, std::string_view message,
                                                                      std::string_view nextStep);

// The sentence every stage's long help ends with.
inline constexpr std::string_view kStageHaltHelp =
    "A halt is an outcome, not a failure: a result with status \"pending_fix\" (fix what it names, then run the "
    "same command again) or \"pending_dependency\" (run it again after a pause) and ready false is printed as "
    "the data of a success envelope and exits 0.";

// The exit of a stage whose input file, one an earlier step or the seller
// makes, is still absent after the short wait inside the run.
inline StaticExitCode missingStageInputExit(std::string_view what) {
  return {30, "missing_required_file", std::string(what) + " is not there (after a short wait for a late file system); "
                                       "the message names the file and the next action what makes it"};
}

// A stage command: no positional arguments; its long help ends with
// kStageHaltHelp.
[[nodiscard]] std::unique_ptr<Command> newStageCommand(std::string use, std::string shortHelp, std::string longHelp);

// A flag of a plain stage, read by the flow under `param`: a text flag
// (default `defaultText`) or, with `boolean`, a switch (default off).
struct StageFlag {
  StageFlag(std::string name, std::string param, std::string usage, bool boolean = false,
            std::string defaultText = {})
      : name(std::move(name)),
        param(std::move(param)),
        usage(std::move(usage)),
        boolean(boolean),
        defaultText(std::move(defaultText)) {}

  std::string name;
  std::string param;
  std::string usage;
  bool boolean;
  std::string defaultText;
};

// A stage command whose flow takes its flags as given: one parameter per
// flag, in the order of `flags`, under the stage's contract.
[[nodiscard]] std::unique_ptr<Command> newPlainStageCommand(std::string use, std::string shortHelp,
                                                            std::string longHelp, std::vector<StageFlag> flags,
                                                            StaticContractFunc contract,
                                                            execpipeline::CommandFlow (*flow)());

[[nodiscard]] std::unique_ptr<Command> newPublishflowCommand();

[[nodiscard]] std::unique_ptr<Command> newProductMaterialCollectCommand();
[[nodiscard]] std::unique_ptr<Command> newProductMaterialExtractCommand();
[[nodiscard]] std::unique_ptr<Command> newProductFetchMaterialResultCommand();
[[nodiscard]] std::unique_ptr<Command> newProductPublishFromJSONCommand();
[[nodiscard]] std::unique_ptr<Command> newProductRenderExcelCommand();
[[nodiscard]] std::unique_ptr<Command> newProductParseExcelCommand();
[[nodiscard]] std::unique_ptr<Command> newProductSplitMaterialCommand();
[[nodiscard]] std::unique_ptr<Command> newProductExportTemplateCommand();
[[nodiscard]] std::unique_ptr<Command> newProductQueryTemplateInfoCommand();
[[nodiscard]] std::unique_ptr<Command> newProductRenderCompletenessCommand();
[[nodiscard]] std::unique_ptr<Command> newProductParseCompletedExcelCommand();
[[nodiscard]] std::unique_ptr<Command> newProductCheckCategoryCommand();

// `ulvo storefront material-collect`.
[[nodiscard]] std::unique_ptr<Command> newMaterialCollectCommand();
// Makes sure `ulvo storefront` exists (the catalog's groups are kept) and
// attaches the local storefront commands to it, then hands the group to
// `attachSiteCommands` (the site family's injection, which the root passes
// so that neither family depends on the other).
void injectLocalPipelineCommands(Command& root, const std::function<void(Command&)>& attachSiteCommands = {});

// The product JSON of material analysis, with its schema and an example, as
// the input file of `flag`.
[[nodiscard]] StaticInputFile productJSONInputFile(std::string what, std::string flag = "in");

}  // namespace sellbox::app::publishflow

/*
 * Builds the stage commands of the pipeline and turns their flags into the JSON params a flow
 * works on. A stage starts from a common command that carries the halt help and takes no
 * positional words; a plain stage adds its flags from a table, checks the required ones when it
 * runs, and only then builds and runs its flow. Batch stages register a shared set of flags and
 * convert it with a helper that fixes the parameter names. Flag values live in storage that the
 * flags point into, so that storage must last as long as the command.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/publishflow/commands.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::publishflow {

using Json = nlohmann::ordered_json;

// The flags write through pointers into the given struct, so it must stay at the same address for
// as long as the command can be parsed.
void registerBatchFlags(Command& cmd, BatchFlags& flags) {
  cobracmd::FlagSet& f = cmd.Flags();
  f.BoolVar(&flags.Enabled, "batch", "", false,
            "Batch mode: run this stage for every subdirectory listed in <work_dir>/split_manifest.json "
            "(multi-product pipeline)");
  f.StringVar(&flags.Dirs, "dirs", "", "",
              "Batch mode: subset of route dir names, comma-separated or @<json-array-file>; must all appear in the "
              "manifest (failed-route retry)");
  f.IntVar(&flags.BatchIndex, "batch-index", "", 1,
           "Batch mode: 1-based batch number when the manifest is split into batches");
  f.IntVar(&flags.BatchSize, "batch-size", "", 50, "Batch mode: max routes per batch");
  f.StringVar(&flags.Force, "force", "", "",
              "Batch mode: route names to force re-run ignoring idempotent skip, comma-separated or "
              "@<json-array-file>");
}

// Leaves out Enabled: whether to run in batch mode is for the caller to decide, and the flow sees
// only the selection. The dirs and force texts go through unparsed, including the @file form.
Json batchParams(const std::string& workDir, const BatchFlags& flags) {
  return Json{{"work_dir", workDir},
              {"dirs", flags.Dirs},
              {"batch_index", flags.BatchIndex},
              {"batch_size", flags.BatchSize},
              {"force", flags.Force}};
}

// Reports the halt through the success envelope, so a reader has to look at status and ready in
// the data to tell it from a finished stage.
std::expected<void, errors::Error> writeBatchPendingFix(Command& cmd, std::string_view message,
                                                        std::string_view nextStep) {
  Json data = {{"status", "pending_fix"}, {"ready", false}, {"message", message}, {"next_step", nextStep}};
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

// The halt help must stay the last part of Long, which the group test checks for each stage; a
// caller that assigns Long afterwards would lose it.
std::unique_ptr<Command> newStageCommand(std::string use, std::string shortHelp, std::string longHelp) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortHelp));
  // A halt is this pipeline's outcome, not its failure: the help says so,
  // since every other result that reports a failure exits non-zero.
  cmd->Long = longHelp.empty() ? std::string(kStageHaltHelp) : std::move(longHelp) + "\n\n" + std::string(kStageHaltHelp);
  cmd->ArgsRule = cobracmd::NoArgs();
  return cmd;
}

std::unique_ptr<Command> newPlainStageCommand(std::string use, std::string shortHelp, std::string longHelp,
                                              std::vector<StageFlag> flags, StaticContractFunc contract,
                                              execpipeline::CommandFlow (*flow)()) {
  auto cmd = newStageCommand(std::move(use), std::move(shortHelp), std::move(longHelp));
  // Sized once: the flags keep pointers into both.
  struct values {
    std::vector<StageFlag> flags;
    std::vector<std::string> text;
    std::unique_ptr<bool[]> on;
  };
  // Shared with the Run lambda below, whose copy keeps the storage alive after this function
  // returns. The switches sit in a bool array because vector<bool> has no real bool objects to
  // point to.
  auto v = std::make_shared<values>();
  v->text.resize(flags.size());
  v->on = std::make_unique<bool[]>(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const StageFlag& flag = flags[i];
    if (flag.boolean) {
      cmd->Flags().BoolVar(&v->on[i], flag.name, "", false, flag.usage);
    } else {
      cmd->Flags().StringVar(&v->text[i], flag.name, "", flag.defaultText, flag.usage);
    }
  }
  // Moved only after the loop, which still reads the table through the parameter.
  v->flags = std::move(flags);
  attachStaticContract(cmd.get(), contract);
  cmd->Run = [v, flow, contract](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A flag the contract or its help calls required and that is left out is
    // the command line's mistake (33), as in every other family, not a halt.
    const StaticCommandContract declared = contract ? contract() : StaticCommandContract{};
    for (std::size_t i = 0; i < v->flags.size(); ++i) {
      const StageFlag& flag = v->flags[i];
      const auto it = declared.RequiredFlags.find(flag.name);
      // Either source is enough: "(required)" in the usage text, or a contract entry set to true.
      // With usage "Input (required)", a stage called plain that is run without --in stops here
      // and names --in, before the flow is built. Switches are exempt, since leaving one out
      // simply means false, and a flag with a non-blank default passes.
      const bool required =
          strutil::Contains(flag.usage, "(required)") || (it != declared.RequiredFlags.end() && it->second);
      if (!flag.boolean && required && strutil::Blank(v->text[i])) {
        return std::unexpected(newMissingRequiredFlagError(
            "--" + flag.name, fmt::format("Pass --{} <value>, then retry {}", flag.name, c.Name())));
      }
    }
    // The ordered JSON type keeps insertion order, so the params follow the order of the flag
    // table and not that of the command line.
    Json params = Json::object();
    for (std::size_t i = 0; i < v->flags.size(); ++i) {
      const StageFlag& flag = v->flags[i];
      if (flag.boolean) {
        params[flag.param] = v->on[i];
      } else {
        params[flag.param] = v->text[i];
      }
    }
    return runProductPipelineFlow(c, flow(), params);
  };
  return cmd;
}

}  // namespace sellbox::app::publishflow

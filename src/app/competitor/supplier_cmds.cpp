/*
 * Builds two hidden commands that run an engine step over local evidence and save its result as
 * JSON. Each constructor takes the shared frame, binds flags to an options object and installs a
 * Run closure that calls the matching run function. That function checks the flags, resolves the
 * paths, calls the engine and writes the file, and only then prints the success envelope, so a
 * printed receipt means the write has succeeded.
 */
#include "app/competitor/supplier_cmds.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/evidence/suppliers.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// The shared frame of both commands: hidden, idempotent, their own --format,
// and their own --output that the frame must not take for the envelope's file.
std::unique_ptr<cobracmd::Command> newSupplierStepCommand(std::string use, std::string shortText,
                                                          std::vector<StaticOutputField> fields,
                                                          std::string missingInput) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText));
  cmd->Hidden = true;
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  cmd->Flags().String("format", "f", "json", "Output format: json/table/raw/markdown");
  // The closure owns the fields and the missing-input text, so it can be called after this
  // function's arguments are gone.
  attachStaticContract(cmd.get(), [fields = std::move(fields), missingInput = std::move(missingInput)] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = fields;
    // Its flags carry no required mark: the command itself refuses a missing one.
    contract.ExitCodes = {{33, reasons::kMissingRequiredParameter, missingInput}};
    return contract;
  });
  return cmd;
}

// Takes candidates from one merged file, or from a selected file plus a directory of domain
// responses. The first failing flag check is the one reported: with --selected-input alone and no
// --expected-count, the refusal is about the count, and the missing directory is named only once
// the count and --output are given.
cobracmd::Result runPrepareSuppliers(cobracmd::Command& cmd, const AnalysisPrepareSuppliersOptions& o) {
  const bool inputMode = !strutil::Blank(o.Input);
  const bool selectedGiven = !strutil::Blank(o.SelectedInput);
  const bool dirGiven = !strutil::Blank(o.DomainResponseDir);
  // Either half of the pair selects this mode, so a lone half is not mistaken for no input at all
  // and gets its own refusal further down.
  const bool pairMode = selectedGiven || dirGiven;
  // Equal means both modes or neither: --input with --domain-response-dir gives true and true, no
  // source flag gives false and false, and both are refused.
  if (inputMode == pairMode) {
    return std::unexpected(analysisValidationError(
        "use either --input or the pair --selected-input/--domain-response-dir", reasons::kInvalidParameterValue));
  }
  // Zero is the default of --expected-count and so stands for a count that was not given.
  if (o.ExpectedCount == 0 || strutil::Blank(o.Output)) {
    return std::unexpected(
        analysisValidationError("--expected-count and --output are required", reasons::kMissingRequiredParameter));
  }
  if (pairMode && !(selectedGiven && dirGiven)) {
    return std::unexpected(analysisValidationError(
        "--selected-input and --domain-response-dir must be provided together", reasons::kMissingRequiredParameter));
  }
  auto output = validate::SafeOutputPathForFlag(o.Output, "--output");
  if (!output) return std::unexpected(output.error());
  // An explicitly blank label falls back to the same word as the flag's default, so the engine
  // does not receive a blank one.
  const std::string source = strutil::Blank(o.Source) ? "unknown" : o.Source;
  const ctx::Context context = cli::CommandContext();

  // Holds a default result until one of the two branches assigns it. A further input mode must
  // assign it or return, or an empty preparation would pass for a real one.
  std::expected<ca::SupplierPreparationResult, errors::Error> prepared;
  if (inputMode) {
    auto input = validate::SafeInputPathForFlag(o.Input, "--input");
    if (!input) return std::unexpected(input.error());
    prepared = ca::PrepareSuppliers(context, *input, o.ExpectedCount, source);
  } else {
    auto selected = validate::SafeInputPathForFlag(o.SelectedInput, "--selected-input");
    if (!selected) return std::unexpected(selected.error());
    auto dir = validate::SafeInputPathForFlag(o.DomainResponseDir, "--domain-response-dir");
    if (!dir) return std::unexpected(dir.error());
    struct stat st {};
    // stat follows links, so a link to a directory is accepted. A missing path, a failed query and
    // a plain file all get the same refusal.
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(analysisValidationError("--domain-response-dir must be an existing directory",
                                                               reasons::kInvalidParameterValue, o.DomainResponseDir));
    }
    prepared = ca::PrepareSuppliersWithDomainResponses(context, *selected, *dir, o.ExpectedCount, source);
  }
  // Only the text of the engine's fault is kept; whatever went wrong inside, the reason becomes
  // invalid_data.
  if (!prepared) return std::unexpected(analysisValidationError(prepared.error().Text(), reasons::kInvalidData));

  // A prepared file whose counts differ is never put in place: a later
  // collect taking it would run on a selection nobody checked.
  if (prepared->expected_count != prepared->accepted_count) {
    // With 5 expected and 4 accepted the command ends here, and a file already at the output path
    // stays as it was.
    return std::unexpected(
        analysisValidationError(fmt::format("supplier count mismatch: expected={} accepted={}",
                                                      prepared->expected_count, prepared->accepted_count),
                                          reasons::kScopeMismatch, *output));
  }
  if (auto written = ca::writeJSONAtomicContext(context, *output, ca::toJSON(*prepared)); !written) {
    return std::unexpected(outputWriteError("write prepared supplier data", written.error(), *output));
  }
  // Stays null without joins, so the receipt then carries null and not an empty array. Otherwise
  // the array is taken from the same JSON form that went into the file, which keeps receipt and
  // file in step.
  nlohmann::ordered_json joins = nullptr;
  if (!prepared->domain_joins.empty()) {
    const nlohmann::ordered_json all = ca::toJSON(*prepared);
    joins = all.at("domain_joins");
  }
  nlohmann::ordered_json data;
  // Reached only with equal counts, so ok is true whenever it is printed; a mismatch shows up as
  // an error, not as ok set to false.
  data["ok"] = true;
  data["output_path"] = *output;
  data["expected_count"] = prepared->expected_count;
  data["accepted_count"] = prepared->accepted_count;
  data["rejected_count"] = prepared->rejected.size();
  data["domain_joins"] = std::move(joins);
  // Quoting marks where the path begins and ends inside the sentence, which matters when it
  // contains spaces.
  data["next_action"] = fmt::format("运行 collect 时将 --supplier-search-json 设为返回的绝对 output_path {}；不要改成相对路径。",
                                    strutil::Quote(*output));
  return writeSuccessEnvelopeJSON(&cmd, data);
}

// Follows the order of runPrepareSuppliers without its count check. Warnings from the engine go
// into the receipt and do not fail the command, so a caller has to read them besides ok.
cobracmd::Result runSummarizeShopProduct(cobracmd::Command& cmd,
                                         const AnalysisSummarizeShopProductOptions& o) {
  if (strutil::Blank(o.Input) || strutil::Blank(o.Output)) {
    return std::unexpected(
        analysisValidationError("--input and --output are required", reasons::kMissingRequiredParameter));
  }
  auto input = validate::SafeInputPathForFlag(o.Input, "--input");
  if (!input) return std::unexpected(input.error());
  auto output = validate::SafeOutputPathForFlag(o.Output, "--output");
  if (!output) return std::unexpected(output.error());
  const ctx::Context context = cli::CommandContext();
  auto summary = ca::SummarizeShopProductEvidence(context, *input);
  if (!summary) return std::unexpected(analysisValidationError(summary.error().Text(), reasons::kInvalidData));
  // The output is touched only after the whole summary exists, so an engine fault leaves an
  // earlier file there unchanged.
  if (auto written = ca::writeJSONAtomicContext(context, *output, ca::toJSON(*summary)); !written) {
    return std::unexpected(outputWriteError("write shop_product summary", written.error(), *output));
  }
  nlohmann::ordered_json data;
  data["ok"] = true;
  data["output_path"] = *output;
  data["store_count"] = summary->stores.size();
  data["warnings"] = summary->warnings;
  return writeSuccessEnvelopeJSON(&cmd, data);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisPrepareSuppliersCommand() {
  // The flags are given raw pointers into this object. The Run closure's shared copy keeps it
  // alive after this function returns; a closure holding a plain copy of the options would see
  // only the defaults, since parsing happens later.
  auto o = std::make_shared<AnalysisPrepareSuppliersOptions>();
  auto cmd = newSupplierStepCommand(
      "prepare-suppliers", "Normalize selected Veltrix supplier candidates",
      {{"ok", "boolean", "Whether accepted_count matches expected_count"},
       {"output_path", "string", "Canonical supplier JSON path"},
       {"expected_count", "integer", "Requested competitor count"},
       {"accepted_count", "integer", "Unique accepted supplier count"},
       {"domain_joins", "array", "Per-domain join receipts in selected order"},
       {"next_action", "string", "Next collection action"}},
      "--expected-count or --output is missing, or only one of --selected-input and --domain-response-dir is given");
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->Input, flagnames::kFlagInput, "", "", "Merged and selected supplier candidate JSON");
  flags.StringVar(&o->SelectedInput, flagnames::kFlagSelectedInput, "", "",
                  "Selected supplier candidate JSON before domain metric enrichment");
  flags.StringVar(&o->DomainResponseDir, "domain-response-dir", "", "",
                  "Directory containing supplier-domain-<domainId>.json responses");
  // runPrepareSuppliers reads this default of 0 as a missing flag, so the two have to change
  // together.
  flags.Int64Var(&o->ExpectedCount, "expected-count", "", 0, "Required competitor count");
  flags.StringVar(&o->Source, "source", "", "unknown", "Candidate source label");
  flags.StringVar(&o->Output, flagnames::kFlagOutput, "", "", "Canonical supplier JSON output path");
  cmd->Run = [o](cobracmd::Command& c, const cobracmd::Args&) { return runPrepareSuppliers(c, *o); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisSummarizeShopProductCommand() {
  // Shared for the same reason as in the constructor above: parsing writes through the flag
  // pointers and Run reads the values afterwards.
  auto o = std::make_shared<AnalysisSummarizeShopProductOptions>();
  auto cmd = newSupplierStepCommand(
      "summarize-shop-product", "Deterministically summarize ranked Top20 shop_product samples",
      {{"ok", "boolean", "Whether the summary was generated"},
       {"output_path", "string", "Deterministic buyer behavior summary JSON path"},
       {"store_count", "integer", "Number of summarized store samples"},
       {"warnings", "array", "Unreadable or invalid ranked product sample files"}},
      "--input or --output is missing");
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->Input, flagnames::kFlagInput, "", "", "shop_product_requests.json path");
  flags.StringVar(&o->Output, flagnames::kFlagOutput, "", "", "buyer_behavior_summary.json output path");
  cmd->Run = [o](cobracmd::Command& c, const cobracmd::Args&) { return runSummarizeShopProduct(c, *o); };
  return cmd;
}

}  // namespace sellbox::app::competitor

// The publish-from-json front end: one route from --input, or every route of
// a split manifest with --batch.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/publishflow/commands.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/batch/product_batch_stages.hpp"
#include "execpipeline/publish/publish_items.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::publishflow {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// Builds the publishing command. --batch selects the flow over all routes, and every other call
// goes to one single-route flow, which learns from its parameters whether to publish, only
// validate or only write the item files.
std::unique_ptr<Command> newProductPublishFromJSONCommand() {
  auto cmd = newStageCommand("publish-from-json", "Validate a product JSON and publish each item via new_publish_product",
                   "Single route: --input names product.json / product_edited.json; each item is validated, "
                   "auto-fixed and published once with a receipt. Batch: --work_dir with --batch publishes "
                   "<work_dir>/<route>/product.json for every manifest route; --input is rejected.\n\n"
                   "--validate-only (with --input) repairs the items and writes the document back over --input "
                   "without publishing. --prepare-items (with --input or --batch) only writes the item files; it is "
                   "the only mode accepted for cloud-published input, whose items get their receipts.\n\n"
                   "Failed items are never retried as drafts by the command itself. The publish type is decided by "
                   "the agent (--publish_type) and never switched by item count.");
  cmd->Example =
      "sellbox publishflow publish-from-json --input <dir>/product.json --format json\n"
      "sellbox publishflow publish-from-json --batch --work_dir <dir> --format json";
  struct FlagValues {
    std::string input, publishType, workDir;
    bool strip = false, validateOnly = false, prepareItems = false;
    BatchFlags batch;
  };
  // The flags write into this block and Run reads it later through its own copy of the shared_ptr,
  // which keeps the bound addresses alive after this function returns.
  auto v = std::make_shared<FlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->input, "input", "", "",
              "Path to product.json / product_edited.json (required in single-route mode; rejected with --batch)");
  // The default "product" is meant for the single route. Batch mode does not take it over, so Run
  // has to know whether the flag was typed.
  f.StringVar(&v->publishType, "publish_type", "", "product",
              "Publish type: 'product' (formal publish) or 'draft' (draft box), decided by the agent");
  f.BoolVar(&v->strip, "strip-agent-edit-ai-detail", "", false,
            "Backfill 5 field groups from agentEditAiDetailDTO then strip it recursively (minimal-publish flows)");
  f.BoolVar(&v->validateOnly, "validate-only", "", false,
            "Validate and auto-fix only; write the result back without publishing");
  // The one working mode that both routes accept; --validate-only and --strip-agent-edit-ai-detail
  // are limited to --input.
  f.BoolVar(&v->prepareItems, "prepare-items", "", false,
            "Materialise the item files without publishing (the only mode for cloud-published input; "
            "cloud-published items get their receipts)");
  f.StringVar(&v->workDir, "work_dir", "", "",
              "Batch mode: parent working directory containing split_manifest.json; each route publishes "
              "<work_dir>/<route>/product.json");
  registerBatchFlags(*cmd, v->batch);
  (void)describeInputFileFlag(*cmd, "input", "JSON");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.InputFiles = {productJSONInputFile(
        "Single route: the route's product.json fetch-material-result wrote, or the product_edited.json the agent "
        "edited from it",
        "input")};
    // Declared for the command as a whole: even --validate-only, which publishes nothing, writes
    // the repaired document back over --input.
    c.Mutating = true;
    // Neither flag is marked required because each belongs to its own mode; the one_of group
    // carries that rule into the schema.
    c.Constraints.push_back(
        {"one_of", {"input", "work_dir"}, "Provide exactly one mode: --input (single route) or --work_dir with --batch."});
    // The list covers every mode together. For example, validatedPath comes only from
    // --validate-only, so a caller must not expect all fields in each answer.
    c.OutputFields = pipelineStageOutputFields({{"total", "integer", "Items to publish"},
                                                {"succeeded", "integer", "Items published"},
                                                {"failed", "integer", "Items that failed"},
                                                {"results", "array", "Per-item results"},
                                                {"receiptFailures", "array", "Receipts that could not be written"},
                                                {"conflicts", "array", "Template conflicts found"},
                                                {"conflictsPath", "string", "Where the conflicts were written"},
                                                {"validatedPath", "string", "The validated JSON (--validate-only)"}},
                                               PipelineStageRuns::Batch);
    // This code is reserved for a run in which no item got through. If 2 of 3 items are published,
    // this description does not apply, and the failed count with the per-item results tells the
    // story.
    c.ExitCodes.push_back({11, "mcp_upstream_rejected",
                           "Not one item was published: every item failed (error.details.results says why)"});
    addRemoteWriteClaimExits(c.ExitCodes);
    c.ExitCodes.push_back(missingStageInputExit("--input"));
    // A different code from the service failures above, because here the caller's file has to be
    // corrected before a repeat can help.
    c.ExitCodes.push_back({30, "invalid_input_file",
                           "--input is empty or not valid JSON after a short wait for a file still being written; the "
                           "message names the file and where it breaks"});
    return c;
  });
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->batch.Enabled) {
      // --prepare-items is missing from this test on purpose, as the hint names it among the
      // options that batch mode allows. Each route has its own product.json, so one --input could
      // not stand for all of them.
      if (!v->input.empty() || v->validateOnly || v->strip) {
        return writeBatchPendingFix(c, "批量模式不接受 --input / --validate-only / --strip-agent-edit-ai-detail",
                                    "批量模式按路读取 <work_dir>/<route>/product.json, 请只传 --work_dir (可选 "
                                    "--publish_type / --prepare-items) 后重试");
      }
      Json params = batchParams(v->workDir, v->batch);
      params["prepare_items"] = v->prepareItems;
      // Batch mode has its own default publish type: only a typed one is passed.
      const cobracmd::Flag* typed = c.Flags().Lookup("publish_type");
      // With --batch alone, publishType holds "product" but Changed is false, so an empty string
      // is sent and the batch flow applies its own default. Typing --publish_type product sends
      // "product", even though the stored value is the same. Testing the value instead of Changed
      // would lose that difference.
      params["publish_type"] = typed != nullptr && typed->Changed ? v->publishType : std::string();
      return runProductPipelineFlow(c, execpipeline::newBatchPublishFlow(), params);
    }
    // Reached only without --batch, since the batch block above always returns.
    if (v->validateOnly) {
      // --output receives the JSON envelope and not the validated document, which goes back to
      // --input. The mix-up is not an error, so the command only prints a note and carries on;
      // writing it to stderr keeps the JSON on stdout parseable.
      if (std::string out = rawCommandOutputPath(&c); !strutil::TrimSpace(out).empty()) {
        c.ErrOrStderr() << fmt::format(
            "[note] --output {} 只接收本次命令的 JSON 信封; --validate-only 的校验产物固定回写 --input ({})\n", out,
            v->input);
      }
    }
    // The parameters are passed without a check for an empty --input or for --validate-only
    // combined with --prepare-items, so both reach the flow as typed. The keys use underscores
    // where the flags have hyphens: --validate-only becomes validate_only.
    return runProductPipelineFlow(c, execpipeline::newPublishFromJSONFlow(),
                                  Json{{"input", v->input},
                                       {"publish_type", v->publishType},
                                       {"strip_agent_edit_ai_detail", v->strip},
                                       {"validate_only", v->validateOnly},
                                       {"prepare_items", v->prepareItems}});
  };
  return cmd;
}

}  // namespace sellbox::app::publishflow

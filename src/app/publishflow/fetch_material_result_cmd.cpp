// `publishflow fetch-material-result`: one poll (or, with --wait, polling
// in process) of the cloud material analysis and the download of its
// product JSON; with --batch, every route of a split manifest.
#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/publishflow/commands.hpp"
#include "app/publishflow/flags.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/batch/product_batch_stages.hpp"
#include "execpipeline/material/material_result_fetch.hpp"

namespace sellbox::app::publishflow {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// Builds the command in three steps: flags bound to a shared value block, a contract that
// describes them to callers, and a Run handler that reads them. Run picks the flow from --batch
// alone, not from whether --uniqueRequestId or --work_dir was given.
std::unique_ptr<Command> newProductFetchMaterialResultCommand() {
  auto cmd = newStageCommand(
      "fetch-material-result", "Query material analysis result once and download the product JSON when ready",
      "Performs a single poll of the cloud material analysis task, normalises the old and new gateway reply "
      "formats and, when the task is done, downloads the result JSON verbatim to --out.\n\n"
      "Outcomes: pending — data.status pending_dependency with a suggested retry_after_ms, re-run the same "
      "command after waiting; done — productJsonPath and itemCount; failed — an error envelope.\n\n"
      "The modes exclude each other, so the schema marks no flag required. Single route: --uniqueRequestId and "
      "--out are required. With --batch only --work_dir is required and --uniqueRequestId/--out are rejected: "
      "each route's key comes from the batch state file and product.json is written per route.\n\n"
      "With --wait (single route only) the command polls every 5 seconds until a terminal state or --wait-timeout "
      "(default 10 minutes). On time-out data.status is timeout and the uniqueRequestId stays valid: re-run the "
      "same command to keep waiting, and never resubmit the material.");
  cmd->Example =
      "sellbox publishflow fetch-material-result --uniqueRequestId <unique_key> --out <dir>/product.json --format json\n"
      "sellbox publishflow fetch-material-result --uniqueRequestId <unique_key> --out <dir>/product.json --wait "
      "--wait-timeout 10m --format json\n"
      "sellbox publishflow fetch-material-result --batch --work_dir <dir> --format json";
  struct flagValues {
    std::string key, out, scene, waitTimeout, workDir;
    bool wait = false;
    BatchFlags batch;
  };
  // The flag set is handed raw addresses into this block and Run copies the shared_ptr, so the
  // values outlive this function. A plain local struct would leave those addresses dangling once
  // the command is returned.
  auto v = std::make_shared<flagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->key, "uniqueRequestId", "", "",
              "unique_key returned by the material analysis submission (required in single-route mode; rejected "
              "with --batch)");
  f.StringVar(&v->out, flagnames::kFlagOut, "", "",
              "Output path for the downloaded product JSON (required in single-route mode; rejected with --batch)");
  // The scene text goes to either flow as typed; no check of the choice is made in this function.
  f.StringVar(&v->scene, "scene", "", "initial", "Polling scene: 'initial' (default, 20s interval) or 'merge' (10s interval)");
  f.BoolVar(&v->wait, "wait", "", false,
            "Wait in-process polling every 5s until done/failed or --wait-timeout (single-route mode only; "
            "rejected with --batch)");
  // Kept as text and forwarded unparsed, so 90s reaches the flow as the string "90s". It is sent
  // even when --wait is off, then usually with its default of 10m.
  f.StringVar(&v->waitTimeout, "wait-timeout", "", "10m",
              "Total wait budget for --wait as a duration (10m, 90s, 1h); on time-out data.status is timeout and "
              "the uniqueRequestId stays valid for re-query");
  f.StringVar(&v->workDir, "work_dir", "", "", "Batch mode: parent working directory containing split_manifest.json");
  registerBatchFlags(*cmd, v->batch);
  // The lambda captures nothing, so the contract cannot depend on flag values and has to describe
  // both modes at once.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    // Neither flag can be marked required, since each belongs to one mode only. The one_of group
    // tells schema readers so, and Run's own checks cover just the flags that batch mode refuses.
    c.Constraints.push_back({"one_of",
                             {"uniqueRequestId", "work_dir"},
                             "Provide exactly one mode: --uniqueRequestId with --out (single route), or --work_dir "
                             "with --batch."});
    // Two codes keep a failed query (10) apart from a rate-limited one (11), so a caller knows
    // when error.retry_after_ms has to pass before the same command is run again.
    c.ExitCodes = {{10, "material_result_query_failed",
                    "The material result could not be queried: the gateway failed or is not attached"},
                   {11, errors::reasons::kMcpRateLimited,
                    "The service's rate limit turned the query away: nothing was saved; run the same command after "
                    "error.retry_after_ms"}};
    // One list serves both modes, so some fields show up in only one of them: total, succeeded,
    // failed and publishResults belong to --batch, waitTimeoutMs to --wait.
    c.OutputFields = pipelineStageOutputFields(
        {{"uniqueRequestId", "string", "The material analysis request"},
         {"productJsonPath", "string", "The downloaded product JSON, once ready"},
         {"obxJsonUrl", "string", "Where the product JSON was downloaded from"},
         {"waitTimeoutMs", "integer", "The wait budget of --wait"},
         {"total", "integer", "Routes queried (batch)"},
         {"succeeded", "integer", "Routes ready (batch)"},
         {"failed", "integer", "Routes failed (batch)"},
         {"itemCount", "integer", "Items of the result"},
         {"publishResults", "array", "Per-route results (batch)"}},
        PipelineStageRuns::Batch);
    return c;
  });
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->batch.Enabled) {
      // Tests for text, not for presence: --out given as an empty string passes as if it were
      // absent. A single key or path could not serve several routes.
      if (!v->key.empty() || !v->out.empty()) {
        return writeBatchPendingFix(c, "批量模式不接受 --uniqueRequestId / --out",
                                    "批量模式从批状态文件取各路 uniqueRequestId 并按路落盘 product.json, 请只传 --work_dir "
                                    "与 --scene 后重试");
      }
      // Comes after the check above, so a call with both mistakes hears about --uniqueRequestId
      // and --out first. --wait-timeout alone is not refused; it is simply left out of the batch
      // parameters.
      if (v->wait) {
        return writeBatchPendingFix(c, "批量模式不支持 --wait",
                                    "--batch 保持轮级驱动 (等待与重试由 Agent 控制); 需要进程内等待请去掉 --batch "
                                    "改用单路命令逐路等待");
      }
      // batchParams builds the object from the directory and the batch flags, and scene is the one
      // value added to it. A new flag meant for both modes has to be put here and in the
      // single-route object below.
      Json params = batchParams(v->workDir, v->batch);
      params["scene"] = v->scene;
      return runProductPipelineFlow(c, execpipeline::newBatchFetchFlow(), params);
    }
    // The keys are the flow's parameter names and differ from the flag spelling in one place:
    // --wait-timeout becomes wait_timeout. An omitted --uniqueRequestId or --out travels as an
    // empty string, so it is the flow that sees it, not this handler.
    return runProductPipelineFlow(c, execpipeline::productFetchMaterialResultFlow(),
                                  Json{{"uniqueRequestId", v->key},
                                       {"out", v->out},
                                       {"scene", v->scene},
                                       {"wait", v->wait},
                                       {"wait_timeout", v->waitTimeout}});
  };
  return cmd;
}

}  // namespace sellbox::app::publishflow

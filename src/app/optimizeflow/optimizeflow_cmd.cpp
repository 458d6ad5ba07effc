// The `optimizeflow` command group, the local product-optimisation pipeline: diagnose (read-only) picks candidates
// from the product's quality score, prepare assembles and submits the optimisation task, apply polls it to its end
// and writes the result back to the product draft. Prepare and apply name their writes as the catalog command names
// the identical request, so either road meets one claim; a halt is the pipeline's outcome and exits 0.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/pipeline_flow.hpp"
#include "app/frame/commands/version.hpp"
#include "app/optimizeflow/optimizeflow.hpp"
#include "catalogrun/catalog_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/optimize/optimize_flows.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "ir/model.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::optimizeflow {
namespace {

using cobracmd::Command;
using Json = nlohmann::ordered_json;

constexpr const char* kProductIDHelp = "商品 ID（Long 正整数，必填）";

// An empty std::function would throw when called, so it is replaced here by one that runs
// runProductPipelineFlow. A runner that is already set, such as a test's, comes back unchanged.
FlowRunner orDefault(FlowRunner run) {
  if (run) return run;
  return [](Command& c, const execpipeline::CommandFlow& flow, const Json& params) {
    return runProductPipelineFlow(c, flow, params);
  };
}

// The run of `run` with the workflow's writes named as the catalog command
// names the identical request: the tool looked up by its RPC name in the
// catalog `load` gives, loaded when a write is first named; a tool it lacks
// (or no catalog) is named by its arguments as they are.
FlowRunner namedByCatalog(FlowRunner run, BatchCatalogLoader load) {
  if (!load) return run;
  // The returned runner installs a different request namer for the length of one run and then puts
  // the old one back. It calls run without testing it, so the caller has to pass a runner that is
  // set.
  return [run = std::move(run), load = std::move(load)](Command& c, const execpipeline::CommandFlow& flow,
                                                        const Json& params) {
    // State shared by all naming calls of one run. It sits behind a shared pointer because a
    // once_flag can't be copied, while a std::function and its captures can. Each run makes a new
    // one, so a second run loads its catalog again.
    struct Catalog {
      std::once_flag once;
      std::optional<catalogrun::LoadedCatalog> loaded;
    };
    auto catalog = std::make_shared<Catalog>();
    // This has to be a reference: the assignment below must change the namer that the workflow
    // reads, not a local copy of it.
    execpipeline::RequestNamer& namer = execpipeline::WorkflowRequestNamer();
    // The copy is taken before the slot is overwritten. It serves twice, as the fallback for tools
    // the catalog lacks and as the value put back at the end.
    const execpipeline::RequestNamer saved = namer;
    namer = [catalog, load, saved](const ctx::Context& context, std::string_view tool, const Json& args) {
      // The load is tried at the first naming and not repeated after it returns, even if it gave
      // an error. From then on loaded stays empty, and every name in that run comes from the saved
      // namer, so a failed load doesn't stop the workflow.
      std::call_once(catalog->once, [&] {
        // A catalog without a runner is treated like a failed load, because the runner is
        // dereferenced below when a tool matches.
        if (auto loaded = load(context); loaded && loaded->runner) catalog->loaded = std::move(*loaded);
      });
      if (catalog->loaded) {
        for (const ir::Product& product : catalog->loaded->catalog.Products) {
          for (const ir::Tool& t : product.Tools) {
            // The catalog's RPC name is trimmed before the comparison and the requested name is
            // not. The first match in catalog order wins, so a second tool with the same RPC name
            // would not be reached.
            if (strutil::TrimView(t.RPCName) != tool) continue;
            return catalogrun::catalogRequestWrite(context, *catalog->loaded->runner, args, product, t);
          }
        }
      }
      return saved(context, tool, args);
    };
    // Puts the saved namer back when the scope is left, by a return or by an exception. Without it
    // a later workflow in the same process would go on naming its writes through this run's
    // catalog.
    struct Restore {
      execpipeline::RequestNamer& slot;
      execpipeline::RequestNamer saved;
      ~Restore() { slot = std::move(saved); }
    } restore{namer, saved};
    // The flow runs while restore is still in scope, so the writes it names see the catalog namer.
    // The result is ready before the destructor puts the old one back.
    return run(c, flow, params);
  };
}

std::unique_ptr<Command> newSubcommand(std::string use, std::string shortHelp, std::string longHelp,
                                       std::string example) {
  // No rule for positional arguments: extra words are accepted and ignored.
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortHelp), std::move(longHelp));
  cmd->Example = std::move(example);
  return cmd;
}

// The flag keeps the raw target pointer, so the target must live as long as the command can be
// parsed. The callers pass a field of a FlagValues object that their Run closure owns.
void addProductIDFlag(Command& cmd, std::string* target) {
  cmd.Flags().StringVar(target, "productId", "", "", kProductIDHelp);
  (void)cmd.MarkFlagRequired("productId");
}

// A root duration flag's value as duration text when it is positive, else
// `fallback`.
std::string rootDurationText(Command& cmd, std::string_view name, std::chrono::nanoseconds fallback) {
  // Reads the flag from the root command, where it is declared for the whole tool. A flag that is
  // missing, has another type, doesn't parse or isn't above zero gives the fallback, so with a
  // fallback of 20 seconds a value of 0s yields 20 seconds and not a poll without pause. The value
  // is parsed and formatted again, so the flow gets one spelling of it.
  if (cobracmd::Flag* flag = cmd.Root().PersistentFlags().Lookup(name); flag && flag->value &&
                                                                         flag->value->Type() == "duration") {
    if (auto d = cobracmd::ParseDuration(flag->value->String()); d && d->count() > 0) {
      return cobracmd::FormatDuration(*d);
    }
  }
  return cobracmd::FormatDuration(fallback);
}

// A halt (a check that failed before any remote change, or an answer the flow
// cannot use) is the pipeline's outcome: the help says it exits 0.
void endHelpWithHalt(Command& cmd) {
  endHelpWithReportedOutcome(cmd,
                             "A halt (a result with status \"pending_fix\" and ready false: fix what it names, then "
                             "run the same command again)",
                             "read message, next_step and details");
}

}  // namespace

// Diagnose gets the runner as it was passed, and the two commands that write get the one that
// names requests through the catalog. Without a loader those two simply use the default or given
// runner.
std::unique_ptr<Command> newProductOptimizeCommand(FlowRunner run, BatchCatalogLoader load) {
  auto group = newCommandGroup("optimizeflow", "商品诊断优化本地流水线: 诊断/装配提交/轮询回写草稿");
  // Keeps the subcommands in the order they are added below, which is the order a user runs them
  // in: diagnose, prepare, apply.
  group->SetSortCommands(false);
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  // orDefault has to be applied first, since the wrapper calls its runner unchecked. An empty
  // runner wrapped as it is would count as set, and the later orDefault in the subcommands would
  // no longer replace it.
  const FlowRunner writes = namedByCatalog(orDefault(run), std::move(load));
  // run may still be empty here; the subcommand puts in the default itself.
  group->AddCommand(newProductOptimizeDiagnoseCommand(run));
  group->AddCommand(newProductOptimizePrepareCommand(writes));
  group->AddCommand(newProductOptimizeApplyCommand(writes));
  return group;
}

// Sets up the read-only step: its flags, the contract that describes its output and exits, and a
// Run closure that passes the flags on to the diagnose flow as JSON parameters. The scope text is
// passed on as typed and isn't checked here.
std::unique_ptr<Command> newProductOptimizeDiagnoseCommand(FlowRunner run) {
  auto cmd = newSubcommand(
      "diagnose", "诊断商品质量分并提取优化候选清单（诊断优化第一步，只读）",
      "调用 get_product_score_detail 获取质量分与诊断明细，完成命中判定、\n"
      "reason 提取（en 优先/zh 回退）、pid/vid/skuId 配对与图片关键词路由，\n"
      "输出事实与分流结果:\n"
      "\n"
      "  - finalScore:  质量分\n"
      "  - branch:      分流结果 repair（基础问题修复）/ boost（效果提升，仅\n"
      "                 --scope general 且 finalScore >= 4.5 时为 boost）\n"
      "  - report:      诊断报告 Markdown（质量分、问题总览—问题/扣分/处理方式；\n"
      "                 boost 分支为增长型展示：优秀档锚点 + 检测到的次要问题）\n"
      "  - candidates:  命中候选清单（id/label/hasAttr），供多选卡片收集用户选定；\n"
      "                 boost 分支不展示命中候选（推荐固定包，值为 null）\n"
      "  - descUpgrade: AI 商详升级可用性（仅 boost 分支输出，走 desc-workflow.md）\n"
      "\n"
      "--scope 控制诉求范围：general（默认）按阈值分流；field（明确字段）无论\n"
      "分数高低均按命中维度提取，不推固定包。原始返回与候选全量落盘\n"
      "~/.sellbox/optimize/<productId>/（重新 diagnose 时清空重建）。用户选定后\n"
      "执行 prepare --select <ids> 继续；效果提升固定包用 prepare --command\n"
      "多值入口。",
      "sellbox optimizeflow diagnose --productId 1601796199222 --format json\n"
      "sellbox optimizeflow diagnose --productId 1601796199222 --scope field --format json");
  struct FlagValues {
    std::string productId, scope;
  };
  // The flags write into this object at parsing and Run reads it afterwards, both after this
  // function has returned. Sharing it with the closure keeps the pointers given to the flags
  // valid.
  auto v = std::make_shared<FlagValues>();
  addProductIDFlag(*cmd, &v->productId);
  cmd->Flags().StringVar(&v->scope, "scope", "", "general",
                         "诉求范围: general（默认，泛化诉求按阈值分流）/ field（明确字段，无论分数均按命中候选提取）");
  StaticCommandContract contract;
  // Declared as safe to repeat, and Mutating is left unset, in contrast to prepare and apply.
  contract.Idempotent = true;
  contract.OutputFields = pipelineStageOutputFields({{"productId", "string", "The product diagnosed"},
                                                     {"finalScore", "number", "Its quality score"},
                                                     {"report", "object", "The diagnosis by branch"},
                                                     {"candidates", "array", "Items that can be optimized"},
                                                     {"manualItems", "array", "Items to fix by hand"},
                                                     {"unsupportedItems", "array", "Items no command optimizes"},
                                                     {"warnings", "array", "Warnings"},
                                                     {"next_action", "object", "The next command to run"}},
                                                    PipelineStageRuns::Single);
  // Two outcomes share exit code 11, so the number alone doesn't tell a refusal from a rate limit.
  // A caller has to read the reason id, since the rate-limited one can be run again after the
  // delay.
  contract.ExitCodes = {{10, "optimize_score_query_failed",
                         "The quality score could not be queried: the gateway failed or is not attached"},
                        {11, "mcp_upstream_rejected",
                         "The service refused the score query: its words in error.message; nothing was saved"},
                        {11, "mcp_rate_limited",
                         "The service's rate limit turned the score query away: nothing was done; run the same "
                         "command again after error.retry_after_ms"}};
  attachStaticContract(cmd.get(), contract);
  endHelpWithHalt(*cmd);
  // The default runner is settled once, when the command is built, while the flow object is made
  // anew for each call. The parameters are read from v inside the call, after parsing.
  cmd->Run = [v, run = orDefault(std::move(run))](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return run(c, execpipeline::newOptimizeDiagnoseFlow(), Json{{"productId", v->productId}, {"scope", v->scope}});
  };
  return cmd;
}

// Sets up the step that submits the optimization task. All entry flags go to the flow together,
// and a flag that wasn't given arrives as an empty string or an empty array, which is how the flow
// can tell the entries apart.
std::unique_ptr<Command> newProductOptimizePrepareCommand(FlowRunner run) {
  auto cmd = newSubcommand(
      "prepare", "按选定候选装配并提交诊断优化任务（查上下文 + 校验 + 提交，输出 requestKey）",
      "三个入口（--select 与 --command 互斥）:\n"
      "\n"
      "  --select 1,3 | all   诊断选定: 按编号取 diagnose 落盘的候选（整体取用）\n"
      "  --command <cmd,...>  静态构造: 字段优化模式单命令，或效果提升固定包多命令\n"
      "                       （逗号分隔，如 optimizeTitleAndAttr,optimizeSellingpoint）\n"
      "  --command + --image-index  用户坚持执行路径: identifier 显式给出（仅限单命令）\n"
      "\n"
      "内部依次: 装配 items → product_query_information 查编辑上下文（componentList\n"
      "按 items 分组推导，categoryId 从上下文提取）→ 合法性校验与 productDiagnosis\n"
      "装配（stringify 为单行紧凑 JSON）→ submit-params.json 落盘 →\n"
      "submit_product_diagnosis_optimize_task 进程内直调提交 → requestKey 提取并落盘\n"
      "submit.json。\n"
      "\n"
      "提交成功后执行 apply 轮询到终态、编译并写入草稿（requestKey 自动\n"
      "读取，无需抄取）。重跑本命令 = 重新提交一个新任务（旧 requestKey/result 作废）。\n"
      "\n"
      "--allow 用于明确字段场景的授权范围过滤（逗号分隔:\n"
      "title,attribute,sellingPoint,mainImage,skuText,skuImage），超范围项移入\n"
      "outOfScope；--command optimizeTitleAndAttr 时 --allow 含 attribute 才授权\n"
      "回写属性（默认纯标题）。",
      "sellbox optimizeflow prepare --productId 1601796199222 --select 1,3 --format json\n"
      "sellbox optimizeflow prepare --productId 1601796199222 --select all --format json\n"
      "sellbox optimizeflow prepare --productId 1601796199222 --command optimizeSellingpoint --format json\n"
      "sellbox optimizeflow prepare --productId 1601796199222 --command optimizeTitleAndAttr,optimizeSellingpoint "
      "--allow title,attribute,sellingPoint --format json\n"
      "sellbox optimizeflow prepare --productId 1601796199222 --command removeWatermark --image-index 1 --format json");
  struct FlagValues {
    std::string productId, select, command, reason, allow;
    // A vector because the flag can be repeated. The indexes start at 0, so the first image is 0
    // and an index of 1 means the second one.
    std::vector<std::int64_t> imageIndexes;
  };
  auto v = std::make_shared<FlagValues>();
  addProductIDFlag(*cmd, &v->productId);
  cmd->Flags().StringVar(&v->select, "select", "", "", "诊断选定入口: 候选编号（逗号分隔，如 1,3）或 all");
  cmd->Flags().StringVar(&v->command, "command", "", "",
                         "静态构造入口: optimizeCommand，逗号分隔可多个（optimizeTitleAndAttr/optimizeSellingpoint/"
                         "removeWatermark/imageTranslate/whiteBackground/imageResize/expandImageNum）");
  cmd->Flags().Int64SliceVar(&v->imageIndexes, "image-index", "", {},
                             "image 类命令的图片下标（0 起，可重复），用户坚持执行路径必填");
  cmd->Flags().StringVar(&v->reason, "reason", "", "", "--command 入口的优化原因说明（可选）");
  cmd->Flags().StringVar(&v->allow, "allow", "", "",
                         "授权范围白名单（逗号分隔）: title,attribute,sellingPoint,mainImage,skuText,skuImage");
  // The contract is handed over as a function that captures nothing, so it depends on neither the
  // command nor its flag values and can be called after this function has returned.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Mutating = true;
    // Documents the rule for schema; the resolve-items step enforces it.
    c.Constraints.push_back({"one_of",
                             {"select", "command"},
                             "Provide exactly one entry: --select (diagnosed candidates) or --command (static "
                             "construction)."});
    // The two entries with code 11 call for different handling. After remote_write_outcome_unknown
    // a task may exist from an earlier run, so a new submission could double it; after
    // mcp_upstream_rejected no task was made.
    c.ExitCodes = {{10, "optimize_context_query_failed",
                    "The product's edit context could not be queried: the gateway failed or is not attached"},
                   {11, "remote_write_outcome_unknown",
                    "An earlier prepare of the product ended before its submission's answer: a task may exist, so "
                    "none was submitted again; the details name its claim"},
                   {11, "mcp_upstream_rejected",
                    "The service turned the submission down (status \"submit_failed\"): failReason says why and "
                    "error.details.submitResponse holds its answer; no task was made"}};
    // Has to follow the assignment above, which replaces the whole list and would drop entries
    // added before it.
    addRemoteWriteClaimExits(c.ExitCodes);
    // Lists the fields of both outcomes: requestKey and the file paths belong to a submission,
    // valid and errors to the checks on the items. A reader of the output shouldn't expect all of
    // them at once.
    c.OutputFields = pipelineStageOutputFields({{"productId", "string", "The product"},
                                                {"requestKey", "string", "The optimization task submitted"},
                                                {"itemCount", "integer", "Items submitted"},
                                                {"paramsFile", "string", "The parameters sent"},
                                                {"submitResponseFile", "string", "The answer of the submit"},
                                                {"valid", "boolean", "Whether the items passed the checks"},
                                                {"errors", "array", "Why items were refused"},
                                                {"manualItems", "array", "Items to fix by hand"},
                                                {"unsupportedItems", "array", "Items no command optimizes"},
                                                {"warnings", "array", "Warnings"},
                                                {"next_action", "object", "The next command to run"}},
                                               PipelineStageRuns::Single);
    return c;
  });
  endHelpWithHalt(*cmd);
  // The keys of this object are what the flow reads its input by, and they don't all match the
  // flag names: --image-index becomes imageIndexes. A renamed flag can keep its key, but a renamed
  // key has to change in the flow too.
  cmd->Run = [v, run = orDefault(std::move(run))](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return run(c, execpipeline::newOptimizePrepareFlow(),
               Json{{"productId", v->productId},
                    {"select", v->select},
                    {"command", v->command},
                    {"reason", v->reason},
                    {"allow", v->allow},
                    {"imageIndexes", v->imageIndexes}});
  };
  return cmd;
}

namespace {

// What --result-file holds: the groups of the task's terminal result, bare
// or inside the query tool's answer as the tool returned it. The compile
// step finds the groups at the top, under data or model (an object or a
// JSON text), or under data.result / model.result; only basicInfo, trade
// and detail are written back, anything else is ignored with a warning.
StaticInputFile resultFileInput() {
  StaticInputFile f;
  // Must equal the name the flag is registered under in newProductOptimizeApplyCommand, without
  // the leading dashes.
  f.Flag = "result-file";
  f.Format = "json";
  f.Description =
      "Bypass only: the terminal result of the task `prepare` submitted (its requestKey), fetched by the agent with "
      "query_product_diagnosis_optimize_result and saved as that tool returned it ({\"success\":true,\"data\":{"
      "\"status\":1,\"result\":{...}}}), or the result object alone; polling is then skipped. The groups "
      "basicInfo, trade and detail are looked for at the top, under data or model (an object or a JSON text) and under "
      "their result; a file holding none of them ends pending_fix. The state directory's items.json and context.json "
      "(written by prepare) must exist: each change is matched against them";
  // Kept apart from the groups to limit the nesting below, where it is copied in as the item
  // schema of basicInfo.attr. An attrNameId of -1 marks an attribute that has no id yet, and a
  // positive one such as 123 names an existing attribute.
  const nlohmann::ordered_json attr = {
      {"type", "object"},
      {"properties",
       {{"attrNameId", {{"type", "integer"}, {"description", "The attribute's id; -1 for a new custom attribute"}}},
        {"attrName", {{"type", "string"}}},
        {"attrValue", {{"type", "string"}}},
        {"attrValueId", {{"type", "integer"}}}}}};
  // Describes the result object itself. The anyOf asks for at least one of the three groups, so a
  // result with detail alone fits and an empty object doesn't. The new SKU text and image are
  // described under one name each, with the other accepted names given in the description.
  const nlohmann::ordered_json groups = {
      {"type", "object"},
      {"properties",
       {{"basicInfo",
         {{"type", "object"},
          {"properties",
           {{"productTitle", {{"type", "string"}}},
            {"attr", {{"type", "array"}, {"items", attr}}},
            {"images",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"imageIndex", {{"type", "integer"}, {"description", "0-based, as prepare submitted it"}}},
                  {"originalImageUrl", {{"type", "string"}}},
                  {"newImageUrl", {{"type", "string"}}}}}}}}}}}}},
        {"trade",
         {{"type", "object"},
          {"properties",
           {{"sku",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"skuId", {{"type", "integer"}}},
                  {"pid", {{"type", "integer"}, {"description", "The SKU attribute's id"}}},
                  {"vid", {{"type", "integer"}, {"description", "The SKU attribute value's id"}}},
                  {"attrValue", {{"type", "string"}, {"description", "The new text (also value, text, newText)"}}},
                  {"imageUrl",
                   {{"type", "string"}, {"description", "The new image (also newImageUrl, url)"}}}}}}}}}}}}},
        {"detail", {{"type", "object"}, {"properties", {{"productSellingPoint", {{"type", "string"}}}}}}}}},
      {"anyOf", nlohmann::ordered_json::array({{{"required", {"basicInfo"}}}, {{"required", {"trade"}}},
                                                {{"required", {"detail"}}}})}};
  // The query tool's answer as it returned it: the groups under
  // data.result (a bare result object, or groups under data or model, are
  // read too, as the description says).
  nlohmann::ordered_json schema = {
      {"type", "object"},
      {"required", {"data"}},
      {"properties",
       {{"success", {{"type", "boolean"}}},
        {"data",
         {{"type", "object"},
          {"required", {"result"}},
          {"properties",
           {{"status", {{"type", "integer"}, {"description", "1: the task is done"}}}, {"result", groups}}}}}}}};
  // parse throws on malformed text, so a slip in this literal shows up as soon as the input file
  // is described. The literal is split for line length, and the pieces join without a separator,
  // so each must end where the next one continues.
  schema["example"] = nlohmann::ordered_json::parse(
      R"({"success":true,"data":{"status":1,"result":{"basicInfo":{"productTitle":"LED strip lights 5m waterproof",)"
      R"("attr":[{"attrNameId":123,"attrName":"Color","attrValue":"warm white"}]},)"
      R"("detail":{"productSellingPoint":"Waterproof IP65, 5m reel, cuttable every 3 LEDs"}}}})");
  // Taken from the schema's own example, so the two can't drift apart. It has to come before the
  // next line, which moves the schema away.
  f.Example = schema["example"].dump();
  f.Schema = std::make_shared<nlohmann::ordered_json>(std::move(schema));
  return f;
}

}  // namespace

// Sets up the step that waits for the task and writes its result to the draft. It follows the same
// pattern as the other two commands, but adds a described input file, a preview switch and two
// wait settings that come from root flags.
std::unique_ptr<Command> newProductOptimizeApplyCommand(FlowRunner run) {
  auto cmd = newSubcommand(
      "apply", "轮询到终态、三方对账编译并分组写入商品草稿（写操作，不发布）",
      "三阶段一次完成（断点之间的机械步骤全部收进命令内部）:\n"
      "\n"
      "阶段一（轮询）: 以固定契约轮询 query_product_diagnosis_optimize_result\n"
      "（status 语义: 0=处理中, 1=完成, -1=失败, -2=超时失败），默认 20s 间隔 /\n"
      "10m 超时（--poll-interval / --wait-timeout 可调）。requestKey 默认读状态\n"
      "目录 submit.json（prepare 提交时落盘），--requestKey 仅作旁路。\n"
      "\n"
      "阶段二（编译）: 终态 1 时提取 result 与 items.json × context.json 三方对账:\n"
      "标题/卖点直接替换; attr 过 fields 授权 → attrNameId/attrName 匹配定\n"
      "EDIT/ADD → 自定义属性上限 10 个从尾部裁剪 ADD; images 自带标识优先、否则\n"
      "按提交 imageIndexes 对位; sku 存量 EDIT。只产生 EDIT/ADD/REPLACE，永不\n"
      "DELETE。产出 edit-basicInfo/trade/detail.json（仅非空分组）与 before/after\n"
      "预览；无可回写字段时直接收尾，不进入写草稿。\n"
      "\n"
      "阶段三（写草稿）: 按 basicInfo → trade → detail 顺序逐组进程内直调编辑\n"
      "MCP 写草稿（product_edit_draft_basic_info / _trade / _detail）:\n"
      "  - partial success：单组失败不阻塞其他组，逐组成败落盘 apply-result.json；\n"
      "    重跑只重放失败组，已成功组跳过（attr ADD 不幂等，防重复写入）。\n"
      "  - 属性数量超限兜底：basicInfo 报属性超限时自动从 attr 尾部删除连续的\n"
      "    operationType=ADD 条目后重试一次，永不触碰 EDIT 条目与其他字段。\n"
      "  - 只写草稿不发布：写入完成后展示 preview，发布确认与提交仍走\n"
      "    sellbox ulvo product submit-draft。\n"
      "  - 结果含所选项以外字段的改动时照样写入，并在 itemOutcomes（selected=false）\n"
      "    与 warnings 中逐字段列出，供如实告知用户。\n"
      "\n"
      "失败/超时不进编译；轮询中断或超时后重跑同一条命令即恢复续查（终态已\n"
      "落盘时跳过轮询直接编译）。--result-file 仅作旁路（Agent 自行拿到 result\n"
      "的场景），跳过轮询直接编译。\n"
      "\n"
      "--dry-run: 只预览，列出将写入的每个字段（含所选项以外的字段，selected=false）\n"
      "与各组将发送的参数；不写草稿、不写状态文件（--result-file 同样不落盘）。",
      "sellbox optimizeflow apply --productId 1601796199222 --dry-run --format json\n"
      "sellbox optimizeflow apply --productId 1601796199222 --format json\n"
      "sellbox optimizeflow apply --productId 1601796199222 --requestKey <requestKey> --format json");
  // An empty requestKey or resultFile means that the flag wasn't given. Both are passed on as they
  // are, and the flow decides where to look instead.
  struct FlagValues {
    std::string productId, requestKey, resultFile;
    bool dryRun = false;
  };
  auto v = std::make_shared<FlagValues>();
  addProductIDFlag(*cmd, &v->productId);
  cmd->Flags().StringVar(&v->requestKey, "requestKey", "", "",
                         "旁路: 任务凭证（默认读状态目录 submit.json，无需手传）");
  cmd->Flags().StringVar(&v->resultFile, "result-file", "", "",
                         "旁路: 终态 result JSON 文件路径（跳过轮询直接编译）");
  (void)describeInputFileFlag(*cmd, "result-file", "JSON");
  // Off unless asked for, so a plain apply writes to the draft. The value travels to the flow as a
  // JSON boolean; this command itself does nothing different for a preview.
  cmd->Flags().BoolVar(&v->dryRun, "dry-run", "", false,
                       "预览: 列出将写入的全部字段（含所选项以外的字段）与各组参数，不写草稿、不写任何文件"
                       "（任务未完成时只查询一次，不等待）");
  StaticCommandContract contract;
  // Describes the file behind --result-file, so that its accepted shapes and the example are part
  // of the contract.
  contract.InputFiles = {resultFileInput()};
  contract.Mutating = true;
  // Some fields belong to one mode: dryRun and editParams to a preview, rateLimited and
  // retry_after_ms to a timeout. The status tells which of them to expect.
  contract.OutputFields = pipelineStageOutputFields({{"productId", "string", "The product"},
                                                     {"requestKey", "string", "The optimization task"},
                                                     {"preview", "object", "The changes the task proposes"},
                                                     {"previewEntries", "array", "Them, one entry a change"},
                                                     {"editUrl", "string", "Where to review and apply them"},
                                                     {"editParamFiles", "array", "The edit parameters written"},
                                                     {"dryRun", "boolean",
                                                      "--dry-run: a preview, nothing was written (status dry_run, "
                                                      "or running when the task is not finished)"},
                                                     {"editParams", "array",
                                                      "--dry-run: per group its tool and the parameters it would "
                                                      "send (alreadyApplied: an earlier run wrote it)"},
                                                     {"itemOutcomes", "array",
                                                      "Per-item outcomes, then one per field written that no "
                                                      "selected item named (selected false)"},
                                                     {"rateLimited", "boolean",
                                                      "timeout: the last poll was turned away by a rate limit"},
                                                     {"retry_after_ms", "integer",
                                                      "timeout: the delay that rate limit asked for"},
                                                     {"valid", "boolean", "Whether the result passed the checks"},
                                                     {"errors", "array", "What failed"},
                                                     {"warnings", "array", "Warnings"},
                                                     {"next_action", "object", "The next command to run"}},
                                                    PipelineStageRuns::Single);
  // A poll that never reaches the gateway ends the wait with its error.
  contract.ExitCodes = {{0, "success", "Compiled and written, or an outcome the data's status names"},
                        gatewayTokenMissingExit(), gatewayUnreachableExit(),
                        {30, "optimize_state_damaged",
                         "The product's apply-result.json exists but cannot be read; it is never reset, so groups "
                         "already written are not sent again"},
                        {12, "mcp_invalid_response",
                         "Three poll answers in a row held no data.status (subreason optimize_poll_status_missing): "
                         "the task's state cannot be told; the request key stays stored"},
                        reportedFailureExit("The task failed or came back without a result (status \"failed\", "
                                            "subreason apply_failed), or every group's write failed (status "
                                            "\"apply_failed\"): failReason or failed says why, the result in "
                                            "error.details")};
  // Comes after the list is assigned, as in prepare, because the assignment would discard whatever
  // had been added before. Exit 0 is among the entries because it covers several outcomes, so a
  // script has to read the status as well.
  addRemoteWriteClaimExits(contract.ExitCodes);
  attachStaticContract(cmd.get(), contract);
  // Uses its own wording instead of endHelpWithHalt, since this command has more outcomes than a
  // halt: a run that timed out or wrote some of the groups is reported as a result too.
  endHelpWithReportedOutcome(*cmd,
                             "A result with status \"timeout\" (the task is still running), \"partial\" (some groups "
                             "written) or \"pending_fix\"",
                             "read status, failReason and next_action");
  // The two durations are looked up inside the call because root flags have their values only
  // after parsing. Unless a root flag gives a positive duration, the flow gets 20 seconds between
  // polls and 10 minutes in total, the figures that the help text names.
  cmd->Run = [v, run = orDefault(std::move(run))](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return run(c, execpipeline::newOptimizeApplyFlow(),
               Json{{"productId", v->productId},
                    {"requestKey", v->requestKey},
                    {"resultFile", v->resultFile},
                    {"dryRun", v->dryRun},
                    {"pollInterval", rootDurationText(c, "poll-interval", std::chrono::seconds(20))},
                    {"waitTimeout", rootDurationText(c, "wait-timeout", std::chrono::minutes(10))}});
  };
  return cmd;
}

}  // namespace sellbox::app::optimizeflow

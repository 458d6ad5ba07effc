// Front ends of the material stages. Stage engines not in this build fail
// closed in their first step.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/publishflow/commands.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"
#include "execpipeline/batch/product_batch_stages.hpp"
#include "execpipeline/material/material_collect.hpp"
#include "execpipeline/material/material_extract.hpp"
#include "execpipeline/material/product_split_material.hpp"

namespace sellbox::app::publishflow {
namespace {

using Json = nlohmann::ordered_json;

// The analysis mode's work directory: what material-extract wrote under
// result/, with the agent's CDN links and plan, file by file.
constexpr std::string_view kCollectWorkDirSchema = R"json({
  "type": "object",
  "description": "Files of <work_dir>/result by their path under the work directory; material-extract writes extracted_texts.json and image_list.json, the agent then replaces image_list.json's local names with the CDN links of the same pictures, in the same order",
  "required": ["result/extracted_texts.json", "result/image_list.json", "result/decoration_plan.json"],
  "properties": {
    "result/extracted_texts.json": {"type": "array", "description": "Written by material-extract: the texts of the material",
      "items": {"type": "object", "required": ["filename", "content"], "properties": {"filename": {"type": "string"}, "content": {"type": "string"}}}},
    "result/image_list.json": {"type": "array", "items": {"type": "string", "pattern": "^https?://"}, "description": "CDN links (http:// or https://) of the extracted pictures, one per picture material-extract listed; an unreachable link is pruned"},
    "result/decoration_plan.json": {"type": "object", "required": ["decorationPlan"], "description": "Seeded by --decoration-plan, or written by the agent",
      "properties": {"decorationPlan": {"enum": ["premium", "standard", "none", "minimal"]}}},
    "result/pdf_pages.json": {"type": "array", "items": {"type": "string", "pattern": "^https?://"}, "description": "Required when material-extract wrote result/pdf_pages_local.json: the CDN links of those page pictures, in its order"},
    "result/user_query.json": {"type": "object", "required": ["user_query"], "description": "Seeded by --user-query or --user-query-file",
      "properties": {"user_query": {"type": "string"}}}
  },
  "example": {
    "result/extracted_texts.json": [{"filename": "pump.docx", "content": "Stainless steel water pump, 220 V, 1.5 kW"}],
    "result/image_list.json": ["https://cdn.invalid/material/pump-front.jpg"],
    "result/decoration_plan.json": {"decorationPlan": "standard"}
  }
})json";

// The seller's material, flat in the work directory, file by file.
constexpr std::string_view kExtractWorkDirSchema = R"json({
  "type": "object",
  "description": "The seller's material files by name, flat in the work directory (no sub-folders): pictures (.jpg, .jpeg, .png, .gif, .bmp, .webp, .tif, .tiff) and documents (.docx, .pptx, .xlsx, .pdf, .txt, .md, .json)",
  "example": {"pump.txt": "Stainless steel water pump, 220 V, 1.5 kW\n"}
})json";

// The tables a multi-product material holds, flat in the work directory.
constexpr std::string_view kSplitWorkDirSchema = R"json({
  "type": "object",
  "description": "The seller's table files by name (.xlsx or .csv, one product a row under a header row), with a sub-folder of pictures per product where there are any",
  "example": {"products.csv": "Title,Price\nWater pump,120\nGarden hose,15\n"}
})json";

}  // namespace

// Builds the packing and upload command. Run refuses bad flag combinations first, then picks one
// of four flows: batch, analysis, patch or url-publish. No flow is started before the checks on
// its path have passed, so a refused call has seeded, packed and uploaded nothing.
std::unique_ptr<Command> newProductMaterialCollectCommand() {
  auto cmd = newStageCommand(
      "material-collect", "Pack and upload material files to OBX for material-analysis",
      "Three modes:\n\n  analysis (default) — Bundles the JSON outputs under <work_dir>/result/\n  (extracted_texts.json, "
      "image_list.json, decoration_plan.json, optionally\n  pdf_pages.json / user_query.json) into "
      "material_upload.zip and uploads\n  to OBX. --decoration-plan / --user-query (or --user-query-file) seed\n  "
      "decoration_plan.json / user_query.json into result/ before packing so\n  the agent does not have to write "
      "them by hand.\n\n  patch — Bundles <work_dir>/merge_patch.json into merge_patch.zip\n  (zip entry: "
      "merge_patch/merge_patch.json) and uploads to OBX. Used by\n  the edit-merge flow after the user modifies "
      "product data.\n\n  url-publish — Bundles <work_dir>/result/url_publish.json +\n  decoration_plan.json into "
      "material_upload.zip and uploads to OBX. Used\n  by the URL-publish (with modification requests) flow.\n\nWith "
      "--submit (analysis / url-publish only), the cloud material analysis\ntask is submitted in the same call and "
      "the response includes\nuniqueRequestId for polling.");
  struct flagValues {
    std::string workDir, mode, userQuery, userQueryFile, decorationPlan;
    bool submit = false, withTemplate = false;
    BatchFlags batch;
  };
  // Shared between the flag set, which writes through the addresses taken below, and the Run
  // lambda, which holds its own reference. That reference keeps the addresses valid after this
  // function returns.
  auto v = std::make_shared<flagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->workDir, "work_dir", "", "", "Working directory (required)");
  // The default makes a bare call an analysis run, and it also lets --batch work without --mode,
  // since batch accepts only that value.
  f.StringVar(&v->mode, "mode", "", "analysis", "Pack mode: 'analysis' (default), 'patch' or 'url-publish'");
  f.BoolVar(&v->submit, "submit", "", false,
            "After upload, submit the cloud material analysis task and return uniqueRequestId (analysis / "
            "url-publish only)");
  // The value travels under the key "template" in the single-product parameters; patch mode and
  // --batch both refuse it in Run.
  f.BoolVar(&v->withTemplate, "template", "", false,
            "Material+template joint publish (analysis / url-publish modes): extract templates placed under "
            "<work_dir>/template separately, assemble their outputs into <work_dir>/result/template.json (not "
            "supported in patch mode)");
  registerBatchFlags(*cmd, v->batch);
  f.StringVar(&v->userQuery, "user-query", "", "",
              "User query text seeded into result/user_query.json (single product) or every route's "
              "result/user_query.json (--batch)");
  // Both query flags are passed on side by side, so the precedence of the file over --user-query
  // is settled in the flow and not in Run.
  f.StringVar(&v->userQueryFile, "user-query-file", "", "",
              "File whose content is seeded as the user query, overrides --user-query (single product or --batch)");
  f.StringVar(&v->decorationPlan, "decoration-plan", "", "",
              "decorationPlan seeded into result/decoration_plan.json: premium|standard|none|minimal, from the "
              "single plan_select (single product or --batch)");
  (void)describeInputFileFlag(*cmd, "work_dir", "Directory");
  (void)describeInputFileFlag(*cmd, "user-query-file", "Text");
  // Evaluated without access to the flag values, so mode-dependent rules such as "no --submit with
  // patch" cannot be expressed from them here; Run enforces those.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    // Idempotent is not set here, unlike in material-extract: a second run may upload or submit
    // again, which is also why the exit codes below speak of claims.
    c.Mutating = true;
    c.RequiredFlags["work_dir"] = true;
    // Both entries share exit code 11, so callers have to tell them apart by the reason string.
    // After mcp_upstream_rejected the input can be corrected and run again; after
    // remote_write_outcome_unknown a package or a task may already exist, and a blind repeat could
    // double it.
    c.ExitCodes = {{11, "remote_write_outcome_unknown",
                    "An upload or a submission of this or an earlier run (or of a route, with --batch) began and its "
                    "answer was never recorded: the package may be stored, or a cloud analysis task may exist; "
                    "details name its claim and nothing was sent again"},
                   {11, "mcp_upstream_rejected",
                    "The service refused the upload or the submission (its words in the error): nothing was "
                    "uploaded, or no task was made; fix what it says, then run again"}};
    // Has to follow the assignment above, because assigning the list replaces whatever was in it.
    // The push_back calls below extend the same list for the same reason.
    addRemoteWriteClaimExits(c.ExitCodes);
    c.ExitCodes.push_back(missingStageInputExit("--work_dir"));
    // Code 10 marks failures in which nothing was submitted, so running the same command again is
    // the advised answer, unlike the unknown outcome under code 11.
    c.ExitCodes.push_back({10, "obx_upload_failed",
                           "The package was not uploaded (the gateway refused the call, or the upload tool answered "
                           "no link): nothing was submitted; run the same command again after a pause"});
    c.ExitCodes.push_back({10, "upload_tool_not_found", "The gateway lists no upload tool: nothing was uploaded"});
    // Only the analysis layout gets a full schema. The other two modes read different files from
    // the same directory, so their paths are named in the description instead.
    c.InputFiles = {
        {"work_dir", "directory",
         "Analysis mode: the work directory material-extract filled; result/ holds the JSON files this schema "
         "lists by path, each file's content as its example shows (url-publish reads result/url_publish.json and "
         "decoration_plan.json, patch <work_dir>/merge_patch.json)",
         staticInputSchema(kCollectWorkDirSchema), ""},
        {"user-query-file", "text", "The seller's request as UTF-8 text; the whole file, trimmed, is the query",
         nullptr, "Make the title shorter and use a blue background\n"},
    };
    c.OutputFields = pipelineStageOutputFields({{"uniqueRequestId", "string", "The material analysis request started"}},
                                               PipelineStageRuns::Batch);
    return c;
  });
  // The order of checks decides which message a call with several mistakes gets: work_dir first,
  // then the values of --mode and --decoration-plan, then the batch limits, then the patch limits.
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A directory made up only of spaces counts as missing too. The contract's RequiredFlags entry
    // describes the rule; this line gives the error its stage-specific hint.
    if (strutil::Blank(v->workDir)) {
      return std::unexpected(
          newMissingRequiredFlagError("--work_dir", "请传入 --work_dir <工作目录> 后重试 material-collect"));
    }
    // A value outside a flag's choices is the command line's mistake (30),
    // refused before anything is seeded or packed.
    static const std::vector<std::string> kModes = {"analysis", "patch", "url-publish"};
    // The underscore spelling url_publish is let through as an alias but kept out of kModes, so
    // the error lists the documented spellings only. The match is exact: "Patch" or an empty
    // --mode is refused.
    if (v->mode != "url_publish" && std::ranges::find(kModes, v->mode) == kModes.end()) {
      return std::unexpected(newInvalidChoiceError("--mode", v->mode, kModes));
    }
    static const std::vector<std::string> kPlans = {"premium", "standard", "none", "minimal"};
    // The comparison uses a trimmed copy, so " standard " passes and a value of blanks counts as
    // no plan at all. The parameters further down still carry the text as typed, not the trimmed
    // copy.
    if (const std::string plan = strutil::Trim(v->decorationPlan);
        !plan.empty() && std::ranges::find(kPlans, plan) == kPlans.end()) {
      return std::unexpected(newInvalidChoiceError("--decoration-plan", v->decorationPlan, kPlans));
    }
    // Batch is settled completely inside this block and returns from it, so none of the
    // single-product checks below apply to it.
    if (v->batch.Enabled) {
      // Compares with the default value, so typing --mode analysis together with --batch is fine,
      // while patch, url-publish and the alias url_publish are all turned away.
      if (v->mode != "analysis") {
        return writeBatchPendingFix(c, "批量模式只支持 analysis 模式",
                                    "多品并行管线的各子目录均为素材包采集, 去掉 --mode 后重试 material-collect --batch");
      }
      if (v->withTemplate) {
        return writeBatchPendingFix(c, "批量模式暂不支持 --template",
                                    "素材+模版联合发品为单品链路 (链路F), 去掉 --template 或走单路命令");
      }
      // The seeds are added once at the top level and not per route, so one query and one plan go
      // along for the whole batch. "template" is left out because the check above has already
      // refused it.
      Json params = batchParams(v->workDir, v->batch);
      params["submit"] = v->submit;
      params["user_query"] = v->userQuery;
      params["user_query_file"] = v->userQueryFile;
      params["decoration_plan"] = v->decorationPlan;
      // This batch step aborts on failure, unlike the other stages' batch steps.
      return runProductPipelineFlow(c, execpipeline::newBatchCollectFlow(), params);
    }
    // The flow is chosen before the patch checks below, which is harmless because choosing one
    // does not run it; work starts only in the runProductPipelineFlow call at the end.
    const bool patch = v->mode == "patch";
    execpipeline::CommandFlow flow;
    if (v->mode == "analysis") {
      flow = execpipeline::newProductMaterialCollectFlow();
    } else if (v->mode == "url-publish" || v->mode == "url_publish") {
      // Both spellings lead to the same flow, so the alias accepted by the check on --mode must be
      // repeated in this condition.
      flow = execpipeline::newMaterialCollectURLPublishFlow();
    } else if (patch) {
      flow = execpipeline::newMaterialCollectPatchFlow();
    } else {
      return writeBatchPendingFix(c, fmt::format("mode 参数值非法: {}", v->mode),
                                  "--mode 只支持 'analysis'、'patch' 或 'url-publish', 请修正后重试 material-collect");
    }
    // A patch package is only uploaded by this command; its merge is submitted through another
    // one, as the hint tells the caller. Dropping --submit silently would leave the caller waiting
    // for a uniqueRequestId.
    if (patch && v->submit) {
      return writeBatchPendingFix(c, "--submit 不支持 patch 模式",
                                  "patch 模式的合并提交请沿用 material-analysis 命令, 去掉 --submit 后重试");
    }
    // Looks at the raw text, not a trimmed copy: a --decoration-plan of two spaces passes the
    // choice check above as "no plan" but is still refused here in patch mode.
    if (patch && (!v->userQuery.empty() || !v->userQueryFile.empty() || !v->decorationPlan.empty())) {
      return writeBatchPendingFix(
          c, "--user-query / --user-query-file / --decoration-plan 不支持 patch 模式",
          "播种参数仅在 analysis / url-publish 模式 (含 --batch) 下生效, 去掉这些参数或更换模式后重试");
    }
    // Last of the patch limits. With --mode patch --submit --template the caller is told about
    // --submit first and about --template only on the next try.
    if (patch && v->withTemplate) {
      return writeBatchPendingFix(c, "--template 不支持 patch 模式",
                                  "素材+模版联合发品请使用 analysis（素材包）或 url-publish（URL 复杂 query）模式，去掉 "
                                  "--mode patch 后重试");
    }
    // One parameter object fits all three single-product flows. For patch the checks above
    // guarantee that submit and template are false and the three seed values are empty, so that
    // flow never receives a seed it would have to ignore.
    return runProductPipelineFlow(c, flow,
                                  Json{{"work_dir", v->workDir},
                                       {"submit", v->submit},
                                       {"template", v->withTemplate},
                                       {"user_query", v->userQuery},
                                       {"user_query_file", v->userQueryFile},
                                       {"decoration_plan", v->decorationPlan}});
  };
  return cmd;
}

// Builds the extraction command, the stage whose output under result/ feeds material-collect. Its
// only choice is between one work directory and the routes of a split manifest; nothing about the
// extraction itself can be tuned by a flag.
std::unique_ptr<Command> newProductMaterialExtractCommand() {
  auto cmd = newStageCommand("material-extract", "Extract images and text from product material files",
                   "Extracts standalone images, images embedded in Office documents and the text of documents. "
                   "Output goes to <work_dir>/result/: image_list.json (the extracted image file names) and "
                   "extracted_texts.json (a list of {filename, content} entries). No outside interpreter is "
                   "needed.");
  struct flagValues {
    std::string workDir;
    BatchFlags batch;
  };
  // Held by shared_ptr for the flag set and the Run lambda, so that the addresses bound below stay
  // valid for as long as the command can run.
  auto v = std::make_shared<flagValues>();
  // The same flag means two things: the folder with the material files in a single run, and its
  // parent, the one holding split_manifest.json, with --batch.
  cmd->Flags().StringVar(&v->workDir, "work_dir", "", "",
                         "Working directory containing material files (required); in --batch mode: the parent dir "
                         "containing split_manifest.json");
  registerBatchFlags(*cmd, v->batch);
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    // Mutating and idempotent together: the command writes files under result/, yet it is declared
    // fit to be run again on the same directory.
    c.Mutating = true;
    c.Idempotent = true;
    c.RequiredFlags["work_dir"] = true;
    c.ExitCodes.push_back(missingStageInputExit("--work_dir"));
    // The schema asks for a flat directory, so pictures or documents in sub-folders lie outside
    // what is promised to the caller.
    c.InputFiles = {{"work_dir", "directory", "The work directory holding the seller's material files",
                     staticInputSchema(kExtractWorkDirSchema), ""}};
    c.OutputFields = pipelineStageOutputFields({{"resultDir", "string", "Where the extracted material was written"},
                                                {"imageCount", "integer", "Images extracted"},
                                                {"textCount", "integer", "Texts extracted"},
                                                {"pdfPagesCount", "integer", "PDF pages extracted"}},
                                               PipelineStageRuns::Batch);
    return c;
  });
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Placed before the batch test, so both modes refuse a blank directory with the same error.
    if (strutil::Blank(v->workDir)) {
      return std::unexpected(
          newMissingRequiredFlagError("--work_dir", "请传入 --work_dir <素材工作目录> 后重试 material-extract"));
    }
    // No extra keys are added, in contrast to the other batch stages: the directory and the batch
    // flags are all this flow is given.
    if (v->batch.Enabled) return runProductPipelineFlow(c, execpipeline::newBatchExtractFlow(), batchParams(v->workDir, v->batch));
    return runPipelineFlowOr(c, execpipeline::newMaterialExtractFlow(), Json{{"work_dir", v->workDir}},
                             Json{{"work_dir", v->workDir}});
  };
  (void)describeInputFileFlag(*cmd, "work_dir", "Directory");
  return cmd;
}

// Builds the scan and split command from a table of flags and has no Run handler of its own. It
// registers no batch flags, because it is the stage that writes the split_manifest.json the batch
// modes of the other stages work from.
std::unique_ptr<Command> newProductSplitMaterialCommand() {
  // Each table row gives the flag name, the parameter key, the help text, then optionally whether
  // it is a switch and its default. So --target-file arrives as target_file, and header-row has to
  // spell out false just to reach its default "1". The fields are positional, so one left out
  // shifts the meaning of those after it.
  auto cmd = newPlainStageCommand(
      "split-material", "Scan or split multi-product Excel materials (agent-directed)",
      "Two phases. Scan (the default) scans every table file of --work_dir and writes scan_result.json with "
      "sample rows, row statistics, column statistics, merged ranges, data-row counts and image folders; it makes "
      "no decision. --split splits the agent-chosen --target-file and --target-sheet by rows at --header-row, "
      "gives each product a split_product_NNN/ directory with a single-row xlsx plus image copies, back-fills "
      "merged cells first and writes split_manifest.json.\n\nLegacy .xls binary files are not supported; convert "
      "them to .xlsx first. No outside interpreter or spreadsheet tool is needed.",
      {{"work_dir", "work_dir", "Working directory (required, absolute path)"},
       {"split", "split", "Split mode (default: scan mode)", true},
       {"target-file", "target_file", "Split mode: file name to split (from scan_result.json)"},
       {"target-sheet", "target_sheet", "Split mode: sheet name to split (required for xlsx)"},
       {"header-row", "header_row", "Split mode: 1-based header row number (Veltrix templates often need 2)", false,
        "1"},
       {"image-dirs", "image_dirs",
        "Split mode: comma-separated image sub-directories mapped to product rows in order"}},
      [] {
        // Builds the contract for both phases at once; the "Scan mode" and "Split mode" prefixes
        // in the texts are what tells a caller which fields to expect.
        StaticCommandContract c;
        c.InputFiles = {{"work_dir", "directory", "The work directory holding the seller's table files",
                         staticInputSchema(kSplitWorkDirSchema), ""},
                        {"target-file", "xlsx",
                         "Split mode: the name of one table file of --work_dir (an .xlsx workbook the seller supplied), "
                         "as scan_result.json lists it",
                         nullptr, "products.xlsx"}};
        // True for a scan as well, since it writes scan_result.json. A split goes further and may
        // remove the route directories of an earlier one, which it reports in cleanedOldDirs.
        c.Mutating = true;
        // Only the directory is needed in both phases. --target-file and --target-sheet matter
        // with --split alone, so they are left unmarked here and explained in their help texts.
        c.RequiredFlags["work_dir"] = true;
        c.ExitCodes.push_back(missingStageInputExit("--work_dir or --target-file"));
        // Declared as Single, where the stages with batch flags say Batch, so the schema does not
        // promise per-route output for this command.
        c.OutputFields = pipelineStageOutputFields(
            {{"scanResultPath", "string", "Scan mode: the scan_result.json written"},
             {"filesCount", "integer", "Scan mode: material files found"},
             {"imageDirsCount", "integer", "Scan mode: image directories found"},
             {"skippedXlsFiles", "array", "Scan mode: old .xls files it cannot read"},
             {"splitManifestPath", "string", "Split mode: the split_manifest.json written"},
             {"split", "boolean", "Split mode: true"},
             {"count", "integer", "Split mode: products split out"},
             {"cleanedOldDirs", "array", "Split mode: route directories of an earlier split removed"}},
            PipelineStageRuns::Single);
        return c;
      },
      execpipeline::productSplitMaterialFlow);
  (void)describeInputFileFlag(*cmd, "work_dir", "Directory");
  (void)describeInputFileFlag(*cmd, "target-file", "Table");
  return cmd;
}

}  // namespace sellbox::app::publishflow

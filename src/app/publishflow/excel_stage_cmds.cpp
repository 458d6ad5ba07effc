// Front ends of the seven Excel stages. Their steps come with the workbook
// stages; until then each step fails closed.
#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/publishflow/commands.hpp"
#include "app/publishflow/flags.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/batch/product_batch_stages.hpp"
#include "execpipeline/excel/category_check.hpp"
#include "execpipeline/excel/completeness_workbook.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/excel/reference_template_query.hpp"
#include "execpipeline/excel/template_export.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::publishflow {
namespace {

using Json = nlohmann::ordered_json;

// Starts with a blank line because it is appended to a long help text as a paragraph of its own.
// The help it joins is wrapped in std::string, since two character arrays cannot be added with +.
constexpr const char* kNoConverter = "\n\nNo outside converter or script runtime is needed.";

// Whether a stage changes anything, and whether it also runs as a batch.
struct ExcelStage {
  // False is the default, so a stage that writes a file has to set this or its contract will
  // present it as read-only.
  bool mutating = false;
  // Single suits a stage that handles one input per run. Of the stages below, render-product-excel
  // alone asks for Batch.
  PipelineStageRuns runs = PipelineStageRuns::Single;
};

// Builds the part of the contract that the stages here have in common. Each caller then adds its
// own input files, exit codes, samples or constraints to the returned value, so those are not
// parameters.
StaticCommandContract excelContract(ExcelStage stage, std::initializer_list<const char*> required,
                                    std::vector<StaticOutputField> result) {
  StaticCommandContract c;
  c.Mutating = stage.mutating;
  // Set for every stage, the mutating ones included: a stage that must not be repeated would have
  // to clear this after the call.
  c.Idempotent = true;
  // These are flag names as typed on the command line, such as "missing-fields", not the parameter
  // names the flow reads, such as "missing_fields". An empty list marks nothing as required.
  for (const char* f : required) c.RequiredFlags[f] = true;
  // The caller lists just the fields its own stage returns; `runs` goes along so that the helper
  // can tell a batch stage from a single one.
  c.OutputFields = pipelineStageOutputFields(std::move(result), stage.runs);
  return c;
}

// The product JSON material analysis returns, as render-product-excel and
// export-template-excel read it.
constexpr std::string_view kProductJSONSchema = R"json({
  "type": ["object", "array"],
  "description": "One product object, or a non-empty list of them; an object holding a product under \"product\" (a publish item) is read as that product. Other keys are kept in the baseline as they are",
  "properties": {
    "basicInfo": {"type": "object", "properties": {
      "productTitle": {"type": "string"}, "categoryName": {"type": "string"}, "productKeywords": {"type": "string"},
      "images": {"type": "array", "items": {"type": "object", "properties": {"newImageUrl": {"type": "string"}}}}}},
    "trade": {"type": "object", "properties": {
      "sku": {"type": "array", "items": {"type": "object", "properties": {"skuCode": {"type": "string"}, "unitPrice": {"type": "number"},
        "skuAttributes": {"type": "array", "description": "At least one per SKU for publishing", "items": {"type": "object", "properties": {"attrName": {"type": "string"}, "attrValue": {"type": "string"}}}}}}},
      "ladderPrices": {"type": "array", "items": {"type": "object", "properties": {"minQuantity": {"type": "number"}, "unitPrice": {"type": "number"}}}}}},
    "fulfillment": {"type": "object", "properties": {
      "pkgWeight": {"type": "number"}, "pkgLength": {"type": "number"}, "pkgWidth": {"type": "number"}, "pkgHeight": {"type": "number"}}},
    "product": {"type": "object", "description": "A publish item's product, read in place of the item"}
  },
  "example": {"basicInfo": {"productTitle": "Stainless steel water bottle", "categoryName": "Water Bottles",
                            "productKeywords": "bottle, steel",
                            "images": [{"newImageUrl": "https://cdn.invalid/bottle-1.jpg"}]},
              "trade": {"sku": [{"skuCode": "S1", "unitPrice": 12.5, "skuAttributes": [{"attrName": "Color", "attrValue": "Silver"}]}], "ladderPrices": [{"minQuantity": 100, "unitPrice": 12.5}]},
              "fulfillment": {"pkgWeight": 0.4, "pkgLength": 25, "pkgWidth": 8, "pkgHeight": 8}}
})json";

}  // namespace

// Keeps one schema for the commands that read product JSON, so their contracts cannot drift apart.
// `flag` has to equal the name of the flag registered on the command; the declaration defaults it
// to "in", which both callers in these stages use.
StaticInputFile productJSONInputFile(std::string what, std::string flag) {
  return {std::move(flag), "json", std::move(what), staticInputSchema(kProductJSONSchema), ""};
}

// Has two modes with different flows, so it is put together by hand from newStageCommand, with its
// own flags and Run, where the other stages use newPlainStageCommand and its single flow. Parsing
// fills a shared set of flag values, and Run reads them to choose between the single-file flow and
// the batch flow.
std::unique_ptr<Command> newProductRenderExcelCommand() {
  auto cmd = newStageCommand(
      "render-product-excel", "Render a Product.xlsx from the material analysis product JSON",
      std::string("Renders the product JSON into Product.xlsx: sheet 1 \"商品信息\" holds one row per product, with "
                  "variable-length fields expanded into numbered columns; sheet 2 \"基线JSON\" holds the full "
                  "baseline JSON of each product, all IDs preserved.\n\n"
                  "The two modes exclude each other, so the schema marks no flag as required.\n"
                  "  Single file: --in is required; --out defaults to Product.xlsx next to it.\n"
                  "  Batch: only --work_dir is required; --in/--out are rejected. For every published item of "
                  "every manifest route it renders <work_dir>/<productId>.xlsx from the per-item publish receipts "
                  "(<route>/publish_items/item_NNN.json with its .receipt.json). Routes without a successful item "
                  "are reported under skippedValid. Rendering always re-runs, so --force has no effect; --dirs "
                  "re-renders a subset.\n"
                  "  Without a split_manifest.json, batch mode falls back to the local direct-publish layout (every "
                  "item in <work_dir>/publish_items/) and renders that single route; there --dirs and "
                  "--batch-index are rejected.") +
          kNoConverter);
  cmd->Example =
      "sellbox publishflow render-product-excel --in <dir>/product.json --out <dir>/Product.xlsx --format json\n"
      "sellbox publishflow render-product-excel --batch --work_dir <dir> --format json";
  // Gathers the values both modes need, so that one pointer can be handed to Run.
  struct FlagValues {
    std::string in, out, workDir;
    BatchFlags batch;
  };
  // The flag set keeps addresses into this object and writes through them when the command line is
  // parsed, after this function has returned. Shared ownership, with a copy held by Run, keeps the
  // object alive until then; a plain local would leave those addresses dangling.
  auto v = std::make_shared<FlagValues>();
  cmd->Flags().StringVar(&v->in, "in", "", "", "Input product JSON path (required in single-file mode; rejected with --batch)");
  // The default named in the usage text is not worked out here. The variable stays empty, and the
  // empty value is what the flow receives.
  cmd->Flags().StringVar(&v->out, flagnames::kFlagOut, "", "",
                         "Output xlsx path (default: Product.xlsx next to --in; rejected with --batch)");
  cmd->Flags().StringVar(&v->workDir, "work_dir", "", "",
                         "Batch mode: working directory — parent dir containing split_manifest.json (multi-product "
                         "pipeline), or the local direct-publish dir containing publish_items/ (no manifest); renders "
                         "<work_dir>/<productId>.xlsx for every published item");
  // Binds to the batch member of the same shared object, so these values live as long as the
  // others. Their defaults come from BatchFlags: batch off, index 1, size 50.
  registerBatchFlags(*cmd, v->batch);
  (void)describeInputFileFlag(*cmd, "in", "JSON");
  (void)describeInputFileFlag(*cmd, "work_dir", "Directory");
  // The function captures nothing, so the contract is the same whatever the flags hold.
  attachStaticContract(cmd.get(), [] {
    // The required list is empty because no flag is needed in both modes: --in belongs to one and
    // --work_dir to the other. Marking either would make the contract wrong for the other mode;
    // the one_of constraint below carries the rule instead.
    StaticCommandContract c = excelContract(
        {.mutating = true, .runs = PipelineStageRuns::Batch}, {},
        {{"excelPath", "string", "The rendered Product.xlsx"}, {"productCount", "integer", "Products rendered"}});
    // Both modes' inputs are listed, one entry per flag. The product JSON comes with a schema,
    // while the directory passes nullptr in that place and is explained in words.
    c.InputFiles = {
        productJSONInputFile("Single-file mode: the product JSON of material analysis (fetch-material-result's "
                             "product file, or a publish item)"),
        {"work_dir", "directory",
         "Batch mode: the directory holding split_manifest.json and its routes' publish_items/item_NNN.json with "
         "their .receipt.json, as publish-from-json --batch left them (or publish_items/ alone); never written by "
         "hand",
         nullptr, ""},
    };
    // This is the contract's description of the rule. Run makes its own checks below, so a change
    // to the modes has to be made in both places.
    c.Constraints.push_back(
        {"one_of", {"in", "work_dir"}, "Provide exactly one mode: --in (single file) or --work_dir with --batch."});
    return c;
  });
  // Captures the pointer by value, which gives Run its own share of the flag values.
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // --batch alone decides the mode; --work_dir does not imply it. A call with just --work_dir
    // ./work therefore lands in this branch, finds --in empty and gets the error that suggests
    // adding --batch.
    if (!v->batch.Enabled) {
      // No halt for a flag left out: the answer would read as success.
      if (strutil::TrimSpace(v->in).empty()) {
        // The test looks at a trimmed copy, so a value of nothing but spaces counts as left out
        // too. Returning before the flow is built means no step runs on an empty path.
        return std::unexpected(newMissingRequiredFlagError(
            "--in", "Pass --in <dir>/product.json (the product file fetch-material-result --out wrote), or "
                    "--batch --work_dir <dir> to render every published item"));
      }
      // The values are passed as typed, without the trimming used in the test above. An empty
      // "out" is passed as well, so the flow finds the key in either case.
      return runProductPipelineFlow(c, execpipeline::newRenderProductExcelFlow(), Json{{"in", v->in}, {"out", v->out}});
    }
    // Any non-empty value counts here, even blanks, because in batch mode the output names come
    // from the product ids and a given path would have no meaning.
    if (!v->in.empty() || !v->out.empty()) {
      // Unlike the missing --in above, this conflict is answered as a halt: an envelope with
      // status pending_fix and the next action, and no flow is started. The caller has to read the
      // status, since a halt exits 0.
      return writeBatchPendingFix(
          c, "批量模式不接受 --in / --out",
          "批量模式按发品收据渲染 <work_dir>/<productId>.xlsx, 请只传 --work_dir 后重试 (多品并行管线可选 --dirs / "
          "--batch-index / --batch-size; 本地直发无 manifest 时只有单路, 不接受这些筛选参数)");
    }
    // --in and --out are known to be empty at this point, so just the working directory and the
    // batch flags are passed on.
    return runProductPipelineFlow(c, execpipeline::newBatchRenderExcelFlow(), batchParams(v->workDir, v->batch));
  };
  return cmd;
}

// A plain stage: the table below ties each flag to the parameter its flow reads, and
// newPlainStageCommand does the wiring. In {"require-image", "require_image", ...} the first name
// is what the user types and the second what the flow looks up, so a rename on one side must keep
// the other in step. A trailing true makes the flag a switch that is off by default.
std::unique_ptr<Command> newProductParseExcelCommand() {
  auto cmd = newPlainStageCommand(
      "parse-product-excel", "Parse a Product.xlsx back into a strict publish JSON",
      std::string("Sheet 2 基线JSON is the canonical baseline; the user-editable fields of sheet 1 商品信息 are "
                  "overlaid on it.\n\nWith --probe the command only detects whether the workbook is a standard "
                  "Product.xlsx (to choose between publishing from Product.xlsx and publishing from a material "
                  "package) and returns {isProductXlsx, reason}.") +
          kNoConverter,
      {{"in", "in", "Product.xlsx path (required)"},
       {"out", "out", "Output JSON path (default: product_edited.json next to --in)"},
       {"probe", "probe", "Only detect whether the Excel is a standard Product.xlsx", true},
       {"require-image", "require_image", "Fail when a product row has no images", true},
       {"strip-agent-edit-ai-detail", "strip_agent_edit_ai_detail",
        "Recursively remove agentEditAiDetailDTO before writing (minimal-publish flows)", true}},
      [] {
        // --out has a default and so is not required. The contract covers the command as a whole,
        // which is why it stays mutating even though --probe just inspects the workbook.
        StaticCommandContract c = excelContract({.mutating = true}, {"in"},
                                                {{"jsonPath", "string", "The strict publish JSON"},
                                                 {"productCount", "integer", "Products parsed"},
                                                 {"code", "string", "Why nothing was parsed"}});
        // A workbook has no JSON schema, so that place is nullptr. The last value is the command
        // that produces the file, which tells a caller how to get one when it must not be made by
        // hand.
        c.InputFiles = {{"in", "xlsx",
                         "A Product.xlsx render-product-excel wrote, never written by hand: sheet 2 基线JSON keeps "
                         "each product's baseline and the seller may edit the cells of sheet 1 商品信息, which are "
                         "laid over it",
                         nullptr, "",
                         "sellbox publishflow render-product-excel --in ./work/product.json --out ./work/Product.xlsx "
                         "--format json"}};
        // The same path as the --out of the render command just above, so the two examples can be
        // run one after the other.
        c.Samples["in"] = "./work/Product.xlsx";
        return c;
      },
      execpipeline::newParseProductExcelFlow);
  (void)describeInputFileFlag(*cmd, "in", "Excel");
  return cmd;
}

// Uses the same product JSON as render-product-excel but writes one workbook per product, so its
// result is a list of paths and not a single one.
std::unique_ptr<Command> newProductExportTemplateCommand() {
  auto cmd = newPlainStageCommand(
      "export-template-excel", "Export a publish template xlsx from the structured product JSON",
      std::string("Writes one master publish template per product: sheet 1 模版信息 (Product.xlsx-compatible "
                  "columns, 模版名称 first), sheet 2 商品图策略, sheet 3 使用说明 and sheet 4 基线JSON. The file is "
                  "named {category}发品模版.xlsx; an MMDD date suffix is appended when the file already exists or "
                  "--with-date is set.") +
          kNoConverter,
      {{"in", "in", "Input structured JSON path (required)"},
       {"category", "category", "Category name used for naming (required)"},
       {"out-dir", "out_dir", "Output directory (default: directory of --in)"},
       {"with-date", "with_date", "Always append the MMDD date suffix to the file name", true}},
      [] {
        // --category is required because the file name is built from it: by the naming in the
        // help, "Water Bottles" gives Water Bottles发品模版.xlsx. --out-dir may be left out and falls
        // back to the directory of --in.
        StaticCommandContract c = excelContract({.mutating = true}, {"in", "category"},
                                                {{"templatePaths", "array", "The exported template workbooks"},
                                                 {"templateName", "string", "The template used"},
                                                 {"productCount", "integer", "Products exported"}});
        // No flag name is passed, so the entry is filed under the default "in", which matches the
        // flag in the table above.
        c.InputFiles = {productJSONInputFile("The structured product JSON of material analysis, one template per "
                                             "product")};
        // Appended, so exit codes already in the contract are kept. The argument becomes the
        // subject of the message, here "--in is not there (after a short wait ...)", and has to
        // read well in that position.
        c.ExitCodes.push_back(missingStageInputExit("--in"));
        return c;
      },
      execpipeline::newExportTemplateExcelFlow);
  (void)describeInputFileFlag(*cmd, "in", "JSON");
  return cmd;
}

// Takes its input from the gateway, not from a file. Neither flag is therefore described as an
// input file and the contract lists none; --work_dir is where the result is written, under
// template/.
std::unique_ptr<Command> newProductQueryTemplateInfoCommand() {
  return newPlainStageCommand(
      "query-template-info-by-id",
      "Query a reference product by id and save its filtered template JSON into <work_dir>/template",
      "Fetches the full product information of the given reference productId, filters out useless fields "
      "(product-gallery images, HTML markup, non-CDN URLs) and saves a compact template JSON with categoryId, "
      "title and texts to <work_dir>/template/ref_<productId>.json.\n\n"
      "The data source is the remote tool query_product_by_id, called directly through the desktop gateway's "
      "proxy (/mcp/proxy, raw channel, full payload). There is no fallback channel: when the proxy is unreachable "
      "(gateway down or gateway token missing) the command fails with retry guidance.\n\n"
      "Xlsx templates and reference-product templates both end up as files under <work_dir>/template; one "
      "material-extract pass extracts them (JSON files become text) and material-collect --template packs them.",
      {{"productId", "product_id",
        "Reference product id (pure digits; extract from URL first if the user gives a link)"},
       {"work_dir", "work_dir",
        "Working directory (required); output goes to <work_dir>/template/ref_<productId>.json"}},
      [] {
        // Mutating refers to the local file ref_<productId>.json; the remote side is just queried.
        // The result returns its path as savedPath beside a few facts about the product.
        StaticCommandContract c = excelContract({.mutating = true}, {"productId", "work_dir"},
                                                {{"productId", "string", "The product queried"},
                                                 {"categoryId", "string", "Its category"},
                                                 {"title", "string", "Its title"},
                                                 {"savedPath", "string", "Where the template information was saved"},
                                                 {"textCount", "integer", "Texts saved"},
                                                 {"companyImageCount", "integer", "Company images saved"}});
        // Assigns the whole list where the other stages append to it, so an entry pushed before
        // this statement would be lost. Exit numbers repeat: 11 stands both for a refused query
        // and for a rate limit, and of these just the second is described as worth running again.
        // A caller has to go by the reason, not the number.
        c.ExitCodes = {{10, execpipeline::reasons::kMcpToolNotFound,
                        "The gateway offers no query_product_by_id tool: nothing was saved"},
                       {10, errors::reasons::kGatewayTimeout,
                        "The gateway did not answer in time: nothing was saved; retry later"},
                       {10, errors::reasons::kUpstreamTimeout,
                        "The service behind the gateway did not answer in time: nothing was saved; retry later"},
                       {12, execpipeline::reasons::kGatewayError,
                        "The query came back blank or unreadable after its retries: nothing was saved; retry later"},
                       {11, errors::reasons::kMcpUpstreamRejected,
                        "The service refused the query: its words are in error.message; nothing was saved"},
                       {13, errors::reasons::kTransportError,
                        "The gateway could not be reached or answered with an HTTP error (the reason names which): "
                        "nothing was saved; retry later"},
                       {11, errors::reasons::kMcpRateLimited,
                        "The service's rate limit turned the query away: nothing was saved; run the same command "
                        "after error.retry_after_ms"}};
        return c;
      },
      execpipeline::newQueryTemplateInfoFlow);
}

// The completeness round: the item a publish left (publish-from-json writes
// it under publish_items/ beside its input), its workbook, the merge back.
constexpr std::string_view kPublishExample = "sellbox publishflow publish-from-json --input ./work/product.json --format json";
// Serves twice: as the example of render-completeness-excel and as the command that produces the
// --in file of parse-completed-excel. Its paths continue in the latter's own example, which reads
// ./work/completeness.xlsx and the same item_001.json, so a path changed here has to be changed
// there too.
constexpr std::string_view kCompletenessExample =
    "sellbox publishflow render-completeness-excel --product ./work/publish_items/item_001.json --missing-fields "
    "fulfillment.pkgWeight --out ./work/completeness.xlsx --format json";

// First half of the completeness round: takes the item whose publish failed together with the
// missing field paths, and produces a workbook for the user to fill in. The placeholder 【待补充】 it
// puts in empty missing cells is the text parse-completed-excel skips, so the two stages must
// agree on it.
std::unique_ptr<Command> newProductRenderCompletenessCommand() {
  auto cmd = newPlainStageCommand(
      "render-completeness-excel", "Render a completeness-check xlsx with missing fields highlighted in red",
      std::string("Renders one product item JSON into a one-row 商品信息 sheet with the column layout of "
                  "Product.xlsx. Columns matching the missing-field paths (for example fulfillment.pkgWeight, "
                  "trade.sku[0].unitPrice) get red fonts, and empty missing cells show 【待补充】. The file goes to "
                  "the user to fill in; parse-completed-excel then merges the values back.") +
          kNoConverter,
      {{"product", "product", "Path to the failed item JSON (required)"},
       {"missing-fields", "missing_fields", "Comma-separated missing field paths parsed from errorMsg (required)"},
       {"out", "out", "Output xlsx path (required)"}},
      [] {
        // All three flags are required. Unlike the other stages that take --out, this one has no
        // default path to fall back on.
        StaticCommandContract c = excelContract({.mutating = true}, {"product", "missing-fields", "out"},
                                                {{"outPath", "string", "The completeness workbook"},
                                                 {"missingFields", "array", "The missing fields it marks"},
                                                 {"highlightedCols", "integer", "Columns marked red"}});
        // The input is JSON but has no schema, because it is to be taken as the publish step left
        // it. The command that creates it is given instead.
        c.InputFiles = {{"product", "json",
                         "The publish item JSON whose publish failed (publish_items/item_NNN.json), as "
                         "publish-from-json read it; never written by hand",
                         nullptr, "", std::string(kPublishExample)}};
        // Names --product, the one input of this stage that is a file; --missing-fields is plain
        // text.
        c.ExitCodes.push_back(missingStageInputExit("--product"));
        return c;
      },
      execpipeline::newRenderCompletenessExcelFlow);
  // Set afterwards because newPlainStageCommand has no parameter for an example.
  cmd->Example = std::string(kCompletenessExample);
  (void)describeInputFileFlag(*cmd, "product", "JSON");
  return cmd;
}

// Second half of the round: lays the filled-in cells over the base item. Empty cells and those
// still holding 【待补充】 are skipped, so a field the user did not complete keeps whatever the base
// item has. Just the first data row is read, which fits the one-row sheet the render stage writes.
std::unique_ptr<Command> newProductParseCompletedExcelCommand() {
  auto cmd = newPlainStageCommand(
      "parse-completed-excel", "Merge a user-completed completeness xlsx back into the item JSON",
      std::string("Reads the first data row of the completed workbook, skipping empty cells and 【待补充】 "
                  "placeholders, and merges its values into the base item JSON, numeric fields parsed "
                  "automatically. Re-publish the item with publish-from-json --input <out>.") +
          kNoConverter,
      {{"in", "in", "Path to the user-completed xlsx (required)"},
       {"base", "base", "Path to the original failed item JSON (required)"},
       {"out", "out", "Output path for the updated item JSON (default: overwrite --base)"}},
      [] {
        // --out is not required, and leaving it out means that --base itself is overwritten. A
        // caller who wants to keep the failed item has to name another file.
        StaticCommandContract c = excelContract({.mutating = true}, {"in", "base"},
                                                {{"outPath", "string", "The item JSON with the completed values"},
                                                 {"appliedFields", "array", "Fields taken from the workbook"}});
        // The two inputs come from different steps, so each entry carries its own producing
        // command: the workbook from render-completeness-excel, the base item from
        // publish-from-json.
        c.InputFiles = {
            {"in", "xlsx",
             "The workbook render-completeness-excel wrote, its 【待补充】 cells filled in by the seller; never "
             "written by hand",
             nullptr, "", std::string(kCompletenessExample)},
            {"base", "json", "The same failed publish item JSON render-completeness-excel read; never written by hand",
             nullptr, "", std::string(kPublishExample)},
        };
        // One entry covers both files, so the caller learns from the message which of them is
        // absent.
        c.ExitCodes.push_back(missingStageInputExit("--in or --base"));
        // Shares exit code 30 with the entry above; the reason tells an unreadable workbook from a
        // file that is not there. The second case may pass by itself when a file arrives late, the
        // first needs another workbook.
        c.ExitCodes.push_back({30, "invalid_input_file", "--in is there but no workbook that can be read"});
        return c;
      },
      execpipeline::newParseCompletedExcelFlow);
  // Gives --out a name of its own, so that following the example leaves item_001.json as it was.
  cmd->Example =
      "sellbox publishflow parse-completed-excel --in ./work/completeness.xlsx --base "
      "./work/publish_items/item_001.json --out ./work/item_001.completed.json --format json";
  (void)describeInputFileFlag(*cmd, "in", "Excel");
  (void)describeInputFileFlag(*cmd, "base", "JSON");
  return cmd;
}

// What the check reads of a work directory, file by file.
constexpr std::string_view kCheckCategoryWorkDirSchema = R"json({
  "type": "object",
  "description": "Files by their path under the work directory: the material's texts and picture links under result/ (and template/result/), the template's JSON with its categoryId under template/",
  "example": {
    "result/extracted_texts.json": [{"filename": "pump.txt", "content": "Stainless steel water pump, 220 V, 1.5 kW"}],
    "result/image_list.json": ["https://cdn.invalid/material/pump-front.jpg"],
    "template/template.json": {"categoryId": "100001"}
  }
})json";

// Compares a predicted category with the template's and reports the outcome, without changing the
// work directory. A conflict is part of the result, not an error: the user is asked for the
// category text and the command is run again with --text, which replaces the texts but keeps the
// images. An unavailable prediction service gives status skipped, so callers must not take a
// missing conflict for agreement.
std::unique_ptr<Command> newProductCheckCategoryCommand() {
  auto cmd = newPlainStageCommand(
      "check-category",
      "Predict the category from material+template texts/images and check it against the template category",
      "Gathers texts and image URLs from <work_dir>/result and <work_dir>/template/result, calls the category "
      "prediction tool through the gateway and compares the predicted category id with the template category id "
      "(--template-category-id, or detected from <work_dir>/template/*.json). Returns predictedCateId, "
      "predictedCatePath, templateCategoryId and conflict.\n\n"
      "On a conflict, ask the user for the expected category text and re-run with --text: the text information "
      "is replaced and the image information kept.\n\n"
      "When the prediction service is unavailable the check is skipped (status skipped) and the publish flow "
      "continues.",
      {{"work_dir", "work_dir", "Working directory (required)"},
       {"template-category-id", "template_category_id",
        "Template category id (default: auto-detect from <work_dir>/template/*.json)"},
       {"text", "text", "Override textInfo with the user-provided expected category text (conflict re-check)"}},
      [] {
        // The one stage here declared as not mutating. Just --work_dir is required, as the
        // template category can be detected from the files under template/ and --text is meant for
        // the second run.
        StaticCommandContract c = excelContract({.mutating = false}, {"work_dir"},
                                                {{"predictedCateId", "string", "The category the check predicts"},
                                                 {"predictedCatePath", "string", "Its path"},
                                                 {"templateCategoryId", "string", "The template's category"},
                                                 {"conflict", "boolean", "Whether the two differ"},
                                                 {"textInfo", "object", "The text the check read"},
                                                 {"imageInfo", "object", "The images the check read"}});
        // For this stage the awaited input is a directory, so the message names --work_dir.
        c.ExitCodes.push_back(missingStageInputExit("--work_dir"));
        // A directory with a schema: the object's keys stand for file paths below it and the
        // values for their contents. In the example "template/template.json" holds {"categoryId":
        // "100001"}, the place the template category is read from when --template-category-id is
        // not given.
        c.InputFiles = {{"work_dir", "directory",
                         "The work directory material-extract filled (result/) with the template beside it "
                         "(template/, its category in a JSON's categoryId)",
                         staticInputSchema(kCheckCategoryWorkDirSchema), ""}};
        return c;
      },
      execpipeline::newCheckCategoryFlow);
  (void)describeInputFileFlag(*cmd, "work_dir", "Directory");
  return cmd;
}

}  // namespace sellbox::app::publishflow

/*
 * Builds the static data that describes the document commands: the flags they need, their exit
 * codes, the contract of a command that just reads its file, and the JSON that shows a caller how
 * to write an edit plan. readOnlyContract puts requiredFlags and sharedExitCodes into one
 * contract, so a change to either reaches the contracts built through it. applyPlanMetadata
 * derives its operation lists from planOperationTable at each call, but its template and examples
 * are written by hand and have to follow that table.
 */
#include <re2/re2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/docs/reasons.hpp"
#include "app/docs/shared.hpp"
#include "docs/edits/plan_fields.hpp"
#include "app/frame/output/structured_render.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;

// A name other than "apply" falls through to the single file flag, so a new command that needs
// more must get its own case here; an unknown name raises no error.
std::map<std::string, bool> requiredFlags(std::string_view command) {
  if (command == "apply") return {{"file", true}, {"plan", true}, {"out", true}};
  return {{"file", true}};
}

std::vector<StaticExitCode> sharedExitCodes() {
  return {{0, "success", "Document inspected successfully"},
          {30, reasons::kInvalidParameterValue, "Input file path or parameters are invalid"}};
}

// The names in binaryExamples have to match the --file names in the command's example lines,
// because a document is looked up in ExamplesByPath by that name.
StaticCommandContract readOnlyContract(std::initializer_list<std::string_view> binaryExamples) {
  StaticCommandContract c;
  c.InputFiles = {{"file", "document",
                   "A local document: .docx, .xlsx or .xlsm, .pptx or .pptm, .pdf, or text (.md, .txt, .csv, .html, ...); its "
                   "type follows the extension. A workbook cell shows its cached value; a formula cell without one "
                   "(an edit dropped it, or its writer stored none) shows its formula marked by a leading \"=\" "
                   "(=A1*2), never an empty cell",
                   nullptr, "# Quarterly report\n\n## Sales\n\nSales rose 12% on the quarter.\n"}};
  c.InputFiles[0].ExamplesByPath = examplesByPath(binaryExamples);
  c.Idempotent = true;
  // "inspect" stands for every command built here: requiredFlags gives the same answer for each
  // name but "apply".
  c.RequiredFlags = requiredFlags("inspect");
  c.ExitCodes = sharedExitCodes();
  return c;
}

json applyPlanMetadata() {
  const std::string version = "docs-plan/v1";
  const std::string sha = "<from docs inspect " + suggestedAnswerSelector(".file.sha256") + ">";
  // Wraps one operation in a complete plan. json::array spells out that operations is a list even
  // with one entry, which bare braces would leave to nlohmann's own reading of them.
  auto plan = [&](json op) {
    return json{{"version", version}, {"source_sha256", sha}, {"operations", json::array({std::move(op)})}};
  };
  json meta = json::object();
  meta["plan_version"] = version;
  meta["source_sha256_command"] =
      "sellbox docs inspect --file <file> --format json --jq '" + suggestedAnswerSelector(".file.sha256") + "'";
  // A template a plan may copy as it stands: replace_text's own fields
  // (another operation takes those supported_operations gives it).
  meta["plan_template"] = plan(json{{"op", "replace_text"}, {"old", "<text to replace>"}, {"text", "<new text>"}});
  json examples = json::object();
  examples["md_replace_text"] = plan(json{{"op", "replace_text"}, {"old", "旧标题"}, {"text", "新标题"}});
  examples["xlsx_set_cell"] =
      plan(json{{"op", "set_cell"}, {"sheet", "Sheet1"}, {"cell", "B2"}, {"value", "已更新"}});
  // The rows are explicit arrays because nlohmann turns a braced list of pairs that begin with a
  // string into an object, which would happen to a two-column table.
  examples["csv_append_rows"] = plan(json{
      {"op", "append_rows"},
      {"rows", json::array({json::array({"日期", "指标", "值"}), json::array({"2026-06-02", "GMV", "1000"})})}});
  examples["pdf_set_pdf_field"] =
      plan(json{{"op", "set_pdf_field"}, {"field", "buyerName"}, {"value", "Bob Example"}});
  meta["plan_examples"] = std::move(examples);
  // The table the engine checks plans against, so the two never differ.
  json ops = json::array();
  for (const sellbox::docs::PlanFormatOperations& g : sellbox::docs::planOperationTable()) {
    json formats = json::array(), operations = json::array(), required = json::object(), optional = json::object(),
         alternatives = json::object(), types = json::object();
    // Records a field's type once per group, however many operations share it. The empty check
    // lets the caller pass an Alias without testing it first.
    auto typed = [&](std::string_view field) {
      if (!field.empty() && !types.contains(field)) types[std::string(field)] = sellbox::docs::planFieldTypeName(field);
    };
    for (std::string_view f : g.Formats) formats.push_back(f);
    for (const sellbox::docs::PlanOperationFields& o : g.Operations) {
      const std::string op(o.Op);
      operations.push_back(op);
      json names = json::array(), standIns = json::object();
      // The table does not list "op" among an operation's fields, yet each operation carries it,
      // so its type is added by hand.
      typed("op");
      for (const sellbox::docs::PlanRequiredField& r : o.Required) {
        names.push_back(r.Name);
        // Maps the required name to the name accepted in its place, such as field to target for
        // set_pdf_field.
        if (!r.Alias.empty()) standIns[std::string(r.Name)] = r.Alias;
        typed(r.Name);
        typed(r.Alias);
      }
      required[op] = std::move(names);
      json more = json::array();
      for (std::string_view f : o.Optional) {
        more.push_back(f);
        typed(f);
      }
      optional[op] = std::move(more);
      // Only operations with an alias get an entry, whereas required and optional hold one for
      // every operation, if need be an empty list.
      if (!standIns.empty()) alternatives[op] = std::move(standIns);
    }
    ops.push_back(json{{"formats", std::move(formats)},
                       {"operations", std::move(operations)},
                       {"required_fields", std::move(required)},
                       {"optional_fields", std::move(optional)},
                       {"field_alternatives", std::move(alternatives)},
                       {"field_types", std::move(types)}});
  }
  meta["supported_operations"] = std::move(ops);
  return meta;
}

// Matches run to the next whitespace, so punctuation touching a link goes with it. The object is
// built on first use and never deleted, so it stays valid during static destruction.
const re2::RE2& previewURLPattern() {
  static const re2::RE2* re = [] {
    auto* p = new re2::RE2(R"re(https?://\S+|www\.\S+)re");
    // RE2 reports a bad pattern through ok() and does not throw, so without this check the error
    // would show up later as matches that fail.
    if (!p->ok()) std::abort();
    return p;
  }();
  return *re;
}

}  // namespace sellbox::app::docs

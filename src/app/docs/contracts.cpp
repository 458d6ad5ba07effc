#include <re2/re2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/docs/reasons.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/output/structured_render.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;

std::map<std::string, bool> docsRequiredFlags(std::string_view command) {
  if (command == "apply") return {{"file", true}, {"plan", true}, {"out", true}};
  return {{"file", true}};
}

std::vector<staticExitCode> docsSharedExitCodes() {
  return {{0, "success", "Document inspected successfully"},
          {30, reasons::kInvalidParameterValue, "Input file path or parameters are invalid"}};
}

staticCommandContract docsReadOnlyContract() {
  staticCommandContract c;
  c.Idempotent = true;
  c.RequiredFlags = docsRequiredFlags("inspect");
  c.ExitCodes = docsSharedExitCodes();
  return c;
}

json docsApplyPlanMetadata() {
  const std::string version = "docs-plan/v1";
  const std::string sha = "<from docs inspect " + suggestedAnswerSelector(".file.sha256") + ">";
  auto plan = [&](json op) {
    return json{{"version", version}, {"source_sha256", sha}, {"operations", json::array({std::move(op)})}};
  };
  json meta = json::object();
  meta["plan_version"] = version;
  meta["source_sha256_command"] =
      "sellbox docs inspect --file <file> --format json --jq '" + suggestedAnswerSelector(".file.sha256") + "'";
  meta["plan_template"] =
      plan(json{{"op", "<operation>"}, {"target", "<optional target>"}, {"text", "<new text>"}});
  json examples = json::object();
  examples["md_replace_text"] = plan(json{{"op", "replace_text"}, {"old", "旧标题"}, {"text", "新标题"}});
  examples["xlsx_set_cell"] =
      plan(json{{"op", "set_cell"}, {"sheet", "Sheet1"}, {"cell", "B2"}, {"value", "已更新"}});
  examples["csv_append_rows"] = plan(json{
      {"op", "append_rows"},
      {"rows", json::array({json::array({"日期", "指标", "值"}), json::array({"2026-06-02", "GMV", "1000"})})}});
  examples["pdf_set_pdf_field"] =
      plan(json{{"op", "set_pdf_field"}, {"field", "buyerName"}, {"value", "Bob Example"}});
  meta["plan_examples"] = std::move(examples);
  auto group = [](json formats, json operations, json required) {
    return json{{"formats", std::move(formats)},
                {"operations", std::move(operations)},
                {"required_fields", std::move(required)}};
  };
  json ops = json::array();
  auto list = [](std::initializer_list<const char*> items) {
    json a = json::array();
    for (const char* i : items) a.push_back(i);
    return a;
  };
  ops.push_back(group(list({"md", "txt", "log"}),
                      list({"replace_text", "replace_block", "insert_before", "insert_after", "delete_block"}),
                      json{{"replace_text", list({"old", "text"})},
                           {"replace_block", list({"target", "text"})},
                           {"insert_before", list({"target", "text"})},
                           {"insert_after", list({"target", "text"})},
                           {"delete_block", list({"target"})}}));
  ops.push_back(group(list({"csv", "tsv"}), list({"set_cell", "append_rows"}),
                      json{{"set_cell", list({"cell", "value"})}, {"append_rows", list({"rows"})}}));
  ops.push_back(group(list({"xlsx", "xlsm"}),
                      list({"set_cell", "set_formula", "append_rows", "insert_rows", "insert_row", "add_column",
                            "rename_sheet"}),
                      json{{"set_cell", list({"sheet", "cell", "value"})},
                           {"set_formula", list({"sheet", "cell", "formula"})},
                           {"append_rows", list({"sheet", "rows"})},
                           {"insert_rows", list({"sheet", "row", "rows"})},
                           {"insert_row", list({"sheet", "row", "rows"})},
                           {"add_column", list({"sheet"})},
                           {"rename_sheet", list({"sheet", "name"})}}));
  ops.push_back(group(list({"docx", "pptx"}), list({"replace_text"}), json{{"replace_text", list({"old", "text"})}}));
  ops.push_back(group(list({"pdf"}), list({"set_pdf_field"}), json{{"set_pdf_field", list({"field", "value"})}}));
  meta["supported_operations"] = std::move(ops);
  return meta;
}

const re2::RE2& docsPreviewURLPattern() {
  static const re2::RE2* re = [] {
    auto* p = new re2::RE2(R"re(https?://\S+|www\.\S+)re");
    if (!p->ok()) std::abort();
    return p;
  }();
  return *re;
}

}  // namespace sellbox::app::docs

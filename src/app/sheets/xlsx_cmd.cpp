#include "app/sheets/xlsx_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/contracts/export_contract.hpp"
#include "app/frame/output/export_receipt.hpp"
#include "app/sheets/reasons.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"
#include "xlsx/sheet_config_writer.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::sheets {
namespace {

// The sheet configuration the agent writes: its shape, and one to start from.
XlsxInputDocument sheetConfigDocument() {
  return {"sheets.json",
          "The workbook to write, written by the caller: {\"sheets\":[...]}, each sheet a name, its header row and "
          "its data rows (cells are texts, numbers or booleans)",
          std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::parse(R"json({
            "type": "object", "required": ["sheets"],
            "properties": {"sheets": {"type": "array", "minItems": 1, "items": {
              "type": "object", "required": ["name"],
              "properties": {
                "name": {"type": "string", "description": "Sheet name (at most 31 characters)"},
                "headers": {"type": "array", "items": {"type": "string"}},
                "rows": {"type": "array", "items": {"type": "array",
                         "items": {"type": ["string", "number", "boolean", "null"]}}}}}}}})json")),
          R"({"sheets":[{"name":"Products","headers":["title","price"],"rows":[["Yoga mat",9.5],["Cup",3]]}]})"};
}

StaticCommandContract generateContract() {
  return xlsxWriterStaticContract({"sheet_config", "string", "Path to a {\"sheets\":[...]} sheet configuration JSON", true, {}},
                                  {
                                      {30, reasons::kInvalidInputFile, "Sheet config JSON cannot be read as UTF-8 text"},
                                      {30, reasons::kInvalidJsonStructure, "Sheet config JSON is malformed"},
                                      {30, reasons::kInvalidData, "Sheet config has no sheets or a sheet lacks a name"},
                                  },
                                  sheetConfigDocument());
}

cobracmd::Result runGenerate(cobracmd::Command& cmd, const std::string& configPath, const ExportFlagValues& flags) {
  auto text = textencoding::ReadInputFileUTF8(configPath, pathutils::kJSONInput.maxBytes);
  if (!text) {
    return std::unexpected(classifyInputFileError(
        configPath, text.error(),
        "the sheet config JSON is produced by the caller; pass a valid {\"sheets\":[...]} config file"));
  }
  auto config = xlsx::decodeXLSXConfig(*text);
  if (!config) {
    return std::unexpected(errors::NewValidation(
        fmt::format("sheet config JSON is not parseable: {} ({})", configPath, config.error().Text()),
        {errors::WithReason(reasons::kInvalidJsonStructure),
         errors::WithHint("the input is not valid JSON matching {\"sheets\":[...]}; check the producing step wrote "
                          "complete output")}));
  }
  if (strutil::Blank(flags.Output)) return std::unexpected(newMissingRequiredFlagError("--output", "Pass --output <file.xlsx>: the path the workbook is written to."));
  auto path = validate::SafeOutputPathForFlag(flags.Output, "--output");
  if (!path) return std::unexpected(path.error());
  if (auto written = xlsx::generateXLSX(config->Sheets, *path); !written) return std::unexpected(written.error());
  std::size_t rows = 0;
  for (const auto& sheet : config->Sheets) rows += sheet.Rows.size();
  return writeExportReceipt(cmd, *path, config->Sheets.size(), rows);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newXlsxWorkflowCommand(const WorkflowGroupInputs&) {
  std::unique_ptr<cobracmd::Command> group = newCommandGroup("xlsx", "XLSX generation utilities");
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newXlsxGenerateCommand());
  return group;
}

std::unique_ptr<cobracmd::Command> newXlsxGenerateCommand() {
  auto cmd = cobracmd::NewCommand(
      "generate <sheet_config.json>", "Generate an XLSX file from a JSON sheet configuration", {},
      cobracmd::ExactArgs(1));
  attachStaticContract(cmd.get(), generateContract);
  auto flags = std::make_shared<ExportFlagValues>();
  registerExportOutputFlags(*cmd, *flags);
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return runGenerate(c, args.front(), *flags);
  };
  return cmd;
}

}  // namespace sellbox::app::sheets

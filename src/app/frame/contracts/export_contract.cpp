/*
 * Builds the contract shared by commands that write an XLSX file, and the checks and errors around
 * the report such a command reads. The report form of the contract supplies its own positional and
 * input refusals to the general one, which places them between the --output refusals and the write
 * failure. The text of a decode error is meant to be passed on as the problem of the not-parseable
 * error, which adds the reason and hint. Nothing is shared between calls except the environment
 * variable the fault hook reads.
 */
#include "app/frame/contracts/export_contract.hpp"

#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app/frame/reasons.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app {

StaticCommandContract xlsxWriterStaticContract(StaticPositionalArg input, std::vector<StaticExitCode> inputRefusals,
                                               const XlsxInputDocument& document) {
  StaticCommandContract c;
  c.Idempotent = true;
  c.RequiredFlags = {{"output", true}};
  // The examples name a file of the document's shape, which input_files gives
  // with its schema and an example of it.
  c.Samples[input.Name] = document.fileName;
  // A fresh copy, because the example is added to it below and the caller's schema must stay as
  // given. A null schema becomes an empty object, so the example still has a place to go.
  auto schema = std::make_shared<nlohmann::ordered_json>(document.schema ? *document.schema
                                                                         : nlohmann::ordered_json::object());
  // Example text that does not decode is left out, and the schema is published without the
  // "example" key.
  if (auto example = jsonstrict::Decode(document.example); example) (*schema)["example"] = std::move(*example);
  c.InputFiles = {{input.Name, "json", document.description, std::move(schema), ""}};
  // The name has to be used for the sample and the input file entry before this point's later
  // move: `input` is emptied into Positionals two lines down.
  input.Description += " (" + inputFileUsageNote("JSON") + ")";
  input.Reads = PositionalRead::File;
  c.Positionals = {std::move(input)};
  c.OutputFields = {{"ok", "boolean", "true when the XLSX was generated"},
                    {"path", "string", "Generated XLSX path"},
                    {"sheets", "integer", "Number of sheets written"},
                    {"rows_total", "integer", "Total data rows across sheets"}};
  c.ExitCodes = {
      {0, "success", "XLSX generated; receipt {ok,path,sheets,rows_total} on stdout"},
      {33, frame::reasons::kMissingRequiredParameter, "--output is required"},
      {30, frame::reasons::kInvalidParameterValue,
       "--output path rejected by safe-path validation (control chars / symlink escape / unresolvable path), "
       "--format names no output format, or the input file does not exist or cannot be read (subreason "
       "input_file_unreadable)"},
  };
  // Order matters to readers of the list: the refusals of the input come after those of --output,
  // and the write failure stays last.
  c.ExitCodes.insert(c.ExitCodes.end(), inputRefusals.begin(), inputRefusals.end());
  c.ExitCodes.push_back({70, frame::reasons::kWriteOutputFailed, "XLSX file could not be written to --output"});
  return c;
}

StaticCommandContract exportXlsxStaticContract(std::string_view subject, std::string_view producer,
                                               const XlsxInputDocument& report) {
  return xlsxWriterStaticContract(
      {"report", "string", fmt::format("Path to the {} report JSON (produced upstream; {})", subject, producer), true,
       {}},
      {
          {30, frame::reasons::kInvalidInputFile, "Input report JSON cannot be read as UTF-8 text"},
          {30, frame::reasons::kInvalidJsonStructure, "Input report JSON is malformed or not an object"},
          {30, frame::reasons::kInvalidData, "Input data produced no non-empty sheet configuration (generateXLSX invariant)"},
          {30, "no_data",
           "Input JSON is valid but produced no non-empty sheet; explicit failure receipt (success:false), nothing "
           "written to --output"},
      },
      report);
}

std::expected<jsonstrict::Value, errors::Error> decodeExportReport(std::string_view text) {
  auto report = jsonstrict::DecodeLenient(text);
  if (!report) return std::unexpected(errors::New(report.error().message));
  // Text "null" passes and stays null, "{}" passes as an object, while "[1]" or "3" is refused
  // with the kind found in the message.
  if (!report->is_object() && !report->is_null()) {
    return std::unexpected(
        errors::New(fmt::format("cannot decode {} into report (want object)", jsonstrict::LenientKindName(*report))));
  }
  return std::move(*report);
}

errors::Error exportReportNotParseableError(std::string_view path, std::string_view problem) {
  return errors::NewValidation(
      fmt::format("report JSON is not parseable: {} ({})", path, problem),
      {errors::WithReason(frame::reasons::kInvalidJsonStructure),
       errors::WithHint("the input is not valid JSON; check the producing step wrote complete output (truncation, "
                        "NaN/Infinity, envelope JSON instead of data)")});
}

errors::Error exportNoDataError(std::string_view subject, std::string_view detail, std::string_view hint) {
  return errors::NewValidation(fmt::format("no exportable data for {} export: {}", subject, detail),
                               {errors::WithReason(frame::reasons::kNoData), errors::WithHint(std::string(hint))});
}

errors::Error exportXlsxFaultInjectionError() {
  // getenv needs a terminated C string, which a string_view does not promise, hence the temporary
  // std::string; it lives until the call returns.
  const char* value = std::getenv(std::string(kExportFaultEnv).c_str());
  // An empty Error means no failure. The value must match whole and in case, so " export_fail"
  // with a leading blank does not trip the hook.
  if (value == nullptr || std::string_view(value) != kExportFaultValue) return {};
  return errors::NewValidation(
      "fault injection: export deliberately failed (SELLBOX_INJECT_FAULT=export_fail)",
      {errors::WithReason(frame::reasons::kNoData),
       errors::WithHint("this failure is synthetic; unset SELLBOX_INJECT_FAULT to restore normal behavior")});
}

}  // namespace sellbox::app

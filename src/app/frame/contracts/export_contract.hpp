// What every export-to-workbook command shares: its static contract, the
// refusal of valid input that yields nothing to write, the fault hook that
// makes an export fail on purpose (its flags and receipt are in
// app/frame/output/export_receipt.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app {

// The environment variable and the one value that trips the fault hook.
inline constexpr std::string_view kExportFaultEnv = "SELLBOX_INJECT_FAULT";
inline constexpr std::string_view kExportFaultValue = "export_fail";

// The JSON document an XLSX writer reads, as its examples name it: the file
// (`fileName`, e.g. "sheets.json"), what it holds, the schema of its shape
// and a document of that shape (JSON text) an agent can write and run the
// example on.
struct XlsxInputDocument {
  std::string fileName;
  std::string description;
  std::shared_ptr<nlohmann::ordered_json> schema;
  std::string example;
};

// Contract of a command that writes one XLSX file to --output from the
// `input` document and prints the {ok,path,sheets,rows_total} receipt:
// success, the two --output refusals, `inputRefusals`, then the write failure.
// The document is listed under input_files and its examples name `fileName`.
[[nodiscard]] StaticCommandContract xlsxWriterStaticContract(StaticPositionalArg input,
                                                             std::vector<StaticExitCode> inputRefusals,
                                                             const XlsxInputDocument& document);

// Contract of an export command reading one report JSON (`subject`, e.g.
// "hot product insight"; `producer` says which step writes the report).
[[nodiscard]] StaticCommandContract exportXlsxStaticContract(std::string_view subject, std::string_view producer,
                                                             const XlsxInputDocument& report);

// The report object of an export: one JSON value (nothing but blanks after
// it), numbers as doubles; null stays null (an absent report). Any other
// value than an object or null, and text that does not decode, give an
// error whose text is the decoder's problem.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeExportReport(std::string_view text);
// `invalid_json_structure` (exit code 30) for a report that decodeExportReport
// refused; `path` as the user typed it.
[[nodiscard]] errors::Error exportReportNotParseableError(std::string_view path, std::string_view problem);

// `no_data` (exit code 30): valid input, nothing to export.
[[nodiscard]] errors::Error exportNoDataError(std::string_view subject, std::string_view detail,
                                              std::string_view hint);

// The synthetic `no_data` failure when SELLBOX_INJECT_FAULT is exactly
// "export_fail"; no error otherwise. Exports call it before anything else.
[[nodiscard]] errors::Error exportXlsxFaultInjectionError();

}  // namespace sellbox::app

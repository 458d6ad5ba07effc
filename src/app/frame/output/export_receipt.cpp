/*
 * Binds a command's output path to a string the caller owns, and turns a path and its counts into
 * a success envelope, handing back any error from rendering it.
 */
#include "app/frame/output/export_receipt.hpp"

#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "app/frame/flags.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {

// `values` must outlive `cmd`, because setting the flag writes through the stored address.
void registerExportOutputFlags(cobracmd::Command& cmd, ExportFlagValues& values) {
  cmd.Flags().StringVar(&values.Output, frame::flagnames::kFlagOutput, "", "", "Output XLSX file path");
  cmd.Annotations[std::string(kArtifactOutput)] = "true";
  cmd.Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  registerFormatFlagWithDefault(cmd, "json");
}

std::expected<void, errors::Error> writeExportReceipt(cobracmd::Command& cmd, std::string_view path,
                                                      std::size_t sheets, std::size_t rowsTotal,
                                                      const std::vector<std::string>& warnings) {
  nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
  // The envelope writer turns a result whose ok is false into an error, so true passes that check.
  receipt["ok"] = true;
  receipt["path"] = std::string(path);
  receipt["rows_total"] = rowsTotal;
  receipt["sheets"] = sheets;
  if (!warnings.empty()) receipt["warnings"] = warnings;
  return writeSuccessEnvelopeJSONWithMeta(&cmd, receipt, nullptr);
}

}  // namespace sellbox::app

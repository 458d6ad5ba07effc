// The `doctor` group: subcommands that actively diagnose known failure modes
// (exports, paths, the runtime environment, the program's own executable)
// and hand an agent its next steps. Check records and text layout are those
// of `health` (health_cmd.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "app/system/health_cmd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "transport/fwd.hpp"

namespace sellbox::app {

// What the doctor commands talk to; an empty client is the shared one.
struct DoctorDeps {
  std::shared_ptr<transport::HTTPClient> http;
  std::string configDir;  // the configuration folder the command's start resolved
};

// `doctor` with export, path, env and binary; `flags` must outlive it.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDoctorCommand(const GlobalFlags& flags, DoctorDeps deps = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDoctorExportCommand(const GlobalFlags& flags, DoctorDeps deps);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDoctorPathCommand(const GlobalFlags& flags);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDoctorEnvCommand(const GlobalFlags& flags, DoctorDeps deps);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDoctorBinaryCommand(const GlobalFlags& flags);

// Whether `path` is a directory, for the check called `name`; instead the
// check's answer: `missing` when nothing is there, a fail saying
// "<cannot>: <errno text>" when the path cannot be read.
[[nodiscard]] std::expected<bool, CheckResult> doctorCheckIsDirectory(const std::string& path, const std::string& name,
                                                                      std::string_view cannot, CheckResult missing);

// --- doctor binary ---

inline constexpr std::string_view kDoctorBinarySourceEnv = "SELLBOX_BIN";
// How the running executable is found on this host.
inline constexpr std::string_view kDoctorBinarySourceSelf = "/proc/self/exe";

// The ten values of the payload's `binary` object.
struct DoctorBinaryReport {
  std::string source;
  std::string path;
  bool exists = false;
  bool regular = false;
  bool executable = false;
  std::int64_t size = 0;
  std::string format;
  bool hostCompatible = false;
  bool valid = false;
  std::string problem;
};

struct DoctorBinaryDiagnosis {
  std::shared_ptr<nlohmann::ordered_json> payload;  // never null
  bool valid = false;
};
[[nodiscard]] DoctorBinaryDiagnosis doctorBinaryDiagnose();
// A missing or mistyped key reads as empty, false or 0.
[[nodiscard]] DoctorBinaryReport binaryHealthReportFromPayload(const nlohmann::ordered_json& payload);
[[nodiscard]] std::vector<Recommendation> doctorBinaryRecommendations(const DoctorBinaryReport& report);
// Discovery error, reason binary_unhealthy (exit 52), not retryable.
[[nodiscard]] errors::Error doctorBinaryUnhealthyError(const DoctorBinaryReport& report);

// --- doctor env ---

[[nodiscard]] CheckResult doctorEnvCheckTarvoDesktop(std::chrono::seconds timeout, transport::HTTPClient& http);
[[nodiscard]] CheckResult doctorEnvCheckGatewayToken();
[[nodiscard]] CheckResult doctorEnvCheckConfigDir(const std::string& dir);
[[nodiscard]] CheckResult doctorEnvCheckWorkspaceRoot();
[[nodiscard]] std::vector<Recommendation> doctorEnvRecommendations(const std::vector<CheckResult>& checks,
                                                                  const std::string& configDir);
[[nodiscard]] std::string doctorEnvGatewayHealthHint();

// --- doctor export ---

struct DoctorFontProbe {
  std::string label;
  std::string url;
};
// Google Fonts, then jsDelivr.
[[nodiscard]] const std::vector<DoctorFontProbe>& doctorExportFontProbes();
[[nodiscard]] CheckResult doctorExportCheckFontCDN(std::chrono::seconds timeout, transport::HTTPClient& http,
                                                   const std::vector<DoctorFontProbe>& probes);
[[nodiscard]] CheckResult doctorExportCheckWorkspaceContext(const std::string& workspace);
[[nodiscard]] CheckResult doctorExportCheckElectronPDF();

// --- doctor path ---

[[nodiscard]] std::string normalizePath(std::string_view path);
[[nodiscard]] CheckResult doctorPathCheckSeparator(std::string_view raw);
[[nodiscard]] CheckResult doctorPathCheckTraversal(std::string_view path);
[[nodiscard]] CheckResult doctorPathCheckSandbox(std::string_view path, std::string_view root);
[[nodiscard]] CheckResult doctorPathCheckExists(const std::string& path);
[[nodiscard]] std::vector<Recommendation> doctorPathRecommendations(const std::vector<CheckResult>& checks,
                                                                    const std::string& normalized);

}  // namespace sellbox::app

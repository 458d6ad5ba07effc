#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/frame/commands/no_args_command.hpp"
#include "app/system/doctor_cmd.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/system/reasons.hpp"
#include "binaryhealth/binaryhealth.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

constexpr const char* kDoctorBinaryBoundaryNote =
    "sellbox cannot repair a thoroughly corrupted binary from within itself: if the process cannot start at all, "
    "no sellbox code runs. The decisive outer signal is shell exit code 126 (present but unusable) or 127 (not "
    "found), which the caller (agent-runner / plugin deployment layer) must recognize and answer with a reinstall.";

nlohmann::ordered_json doctorBinaryReportJSON(const DoctorBinaryReport& r) {
  return {{"source", r.source},       {"path", r.path},     {"exists", r.exists},
          {"regular", r.regular},     {"executable", r.executable}, {"size", r.size},
          {"format", r.format},       {"host_compatible", r.hostCompatible},
          {"valid", r.valid},         {"problem", r.problem}};
}

std::string doctorBinaryJSONString(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool doctorBinaryJSONBool(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

StaticCommandContract doctorBinaryContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.OutputFields = {
      {"binary", "object",
       "Binary resolution and integrity report: source, path, exists, regular, executable, size, format, "
       "host_compatible, valid, problem"},
      {"recommendations", "array", "Agent-actionable remediation steps; empty when the binary is healthy"},
      {"boundary_note", "string", "Honest self-repair boundary: what sellbox can and cannot fix about its own binary"}};
  c.ExitCodes = {{0, "success", "Binary resolution and integrity checks passed"},
                 {52, system::reasons::kBinaryUnhealthy,
                  "Binary resolution or integrity issues detected; reported as a single error envelope"}};
  return c;
}

std::expected<void, errors::Error> runDoctorBinary(cobracmd::Command& cmd) {
  DoctorBinaryDiagnosis diagnosis = doctorBinaryDiagnose();
  const DoctorBinaryReport report = binaryHealthReportFromPayload(*diagnosis.payload);
  if (commandRequestsJSON(&cmd)) {
    if (!report.valid) return std::unexpected(doctorBinaryUnhealthyError(report));
    return writeSuccessEnvelopeJSONWithMeta(&cmd, *diagnosis.payload, nullptr);
  }
  std::ostream& os = cmd.OutOrStdout();
  if (report.source == kDoctorBinarySourceEnv) {
    os << "Source: SELLBOX_BIN environment variable\n";
  } else {
    os << "Source: current executable (" << report.source << ")\n";
  }
  os << "Path: " << report.path << "\n";
  os << fmt::format("{} Integrity: valid={} exists={} regular={} executable={} size={} format={}\n",
                    report.valid ? "OK" : "FAIL", report.valid, report.exists, report.regular, report.executable,
                    report.size, report.format);
  if (!report.problem.empty()) os << "  -> " << report.problem << "\n";
  printRecommendations(os, doctorBinaryRecommendations(report));
  os << "\nBoundary: " << kDoctorBinaryBoundaryNote << "\n";
  os.flush();
  if (!report.valid) return std::unexpected(doctorBinaryUnhealthyError(report));
  return {};
}

}  // namespace

DoctorBinaryDiagnosis doctorBinaryDiagnose() {
  DoctorBinaryReport r;
  const char* raw = std::getenv("SELLBOX_BIN");
  const std::string override = strutil::Trim(raw ? raw : "");
  if (!override.empty()) {
    r.source = std::string(kDoctorBinarySourceEnv);
    r.path = override;
  } else {
    r.source = std::string(kDoctorBinarySourceSelf);
    auto self = runningExecutablePath();
    if (!self) {
      r.problem = fmt::format("unable to locate the current sellbox executable: {}", self.error().Text());
    } else {
      r.path = *self;
    }
  }
  if (r.problem.empty()) {
    binaryhealth::Report inspected = binaryhealth::Inspect(r.path);
    r.exists = inspected.Exists;
    r.regular = inspected.Regular;
    r.executable = inspected.Executable;
    r.size = inspected.Size;
    r.format = inspected.Format;
    r.hostCompatible = inspected.HostCompatible;
    r.valid = inspected.Valid;
    r.problem = inspected.Problem;
  }
  DoctorBinaryDiagnosis out;
  out.payload = std::make_shared<nlohmann::ordered_json>();
  (*out.payload)["binary"] = doctorBinaryReportJSON(r);
  (*out.payload)["recommendations"] = recommendationsJSON(doctorBinaryRecommendations(r), true);
  (*out.payload)["boundary_note"] = kDoctorBinaryBoundaryNote;
  out.valid = r.valid;
  return out;
}

DoctorBinaryReport binaryHealthReportFromPayload(const nlohmann::ordered_json& payload) {
  DoctorBinaryReport r;
  if (!payload.is_object()) return r;
  auto it = payload.find("binary");
  if (it == payload.end() || !it->is_object()) return r;
  const nlohmann::ordered_json& b = *it;
  r.source = doctorBinaryJSONString(b, "source");
  r.path = doctorBinaryJSONString(b, "path");
  r.exists = doctorBinaryJSONBool(b, "exists");
  r.regular = doctorBinaryJSONBool(b, "regular");
  r.executable = doctorBinaryJSONBool(b, "executable");
  if (auto s = b.find("size"); s != b.end() && s->is_number_integer()) r.size = s->get<std::int64_t>();
  r.format = doctorBinaryJSONString(b, "format");
  r.hostCompatible = doctorBinaryJSONBool(b, "host_compatible");
  r.valid = doctorBinaryJSONBool(b, "valid");
  r.problem = doctorBinaryJSONString(b, "problem");
  return r;
}

std::vector<Recommendation> doctorBinaryRecommendations(const DoctorBinaryReport& report) {
  if (report.valid) return {};
  std::string action;
  if (report.source == kDoctorBinarySourceEnv) {
    action =
        "Verify the SELLBOX_BIN target: it must point to an existing native sellbox executable; fix the path or run "
        "`unset SELLBOX_BIN` to fall back to the current executable.";
  } else if (report.exists) {
    action =
        "Reinstall the sellbox binary; a file that exists but fails size or format checks is corrupt or truncated "
        "and cannot be repaired in place.";
  } else {
    action =
        "Reinstall sellbox from the deployment layer (Tarvo Desktop plugin cache: "
        "~/.tarvo/accounts/<account>/plugins/data/cli-tools/cli-<platform>/sellbox).";
  }
  return {{"binary", "fail", fmt::format("Sellbox binary unusable ({}): {}", report.path, report.problem), action, ""}};
}

errors::Error doctorBinaryUnhealthyError(const DoctorBinaryReport& report) {
  const std::string problem = strutil::Trim(report.problem);
  std::string message = problem.empty() ? "binary integrity check failed"
                                        : fmt::format("sellbox binary unusable ({}): {}", report.path, problem);
  std::string hint;
  for (const Recommendation& r : doctorBinaryRecommendations(report)) {
    if (!strutil::Blank(r.Action)) {
      hint = strutil::Trim(r.Action);
      break;
    }
  }
  if (hint.empty()) hint = "Reinstall the sellbox binary, or point SELLBOX_BIN at a valid native sellbox executable.";
  return errors::NewDiscovery(
      std::move(message),
      {errors::WithReason(system::reasons::kBinaryUnhealthy), errors::WithRetryable(false), errors::WithHint(std::move(hint)),
       errors::WithActions({"Run `sellbox doctor binary` again after reinstalling to confirm the diagnosis is clean.",
                            "If SELLBOX_BIN is set, unset it or fix the target; otherwise reinstall the sellbox "
                            "binary from the deployment layer."})});
}

std::unique_ptr<cobracmd::Command> newDoctorBinaryCommand(const GlobalFlags&) {
  auto cmd = newNoArgsCommand("binary", "Diagnose the sellbox binary itself (resolution, integrity, repair steps)",
                              std::string("Diagnose the sellbox binary used by this CLI.\n\n"
                                          "Checks how the binary is resolved (SELLBOX_BIN override or the running\n"
                                          "executable), then runs the integrity probe: existence, executable bit,\n"
                                          "minimum size, and native executable format (ELF / Mach-O / PE magic).\n\n") +
                                  kDoctorBinaryBoundaryNote);
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runDoctorBinary(c); };
  attachStaticContract(cmd.get(), doctorBinaryContract);
  return cmd;
}

}  // namespace sellbox::app

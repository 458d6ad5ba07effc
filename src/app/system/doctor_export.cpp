/*
 * Looks for the usual causes of failed document exports: unreachable font servers, an unusable
 * workspace root and a missing desktop renderer. The command settles the workspace path, runs the
 * three checks in order, maps each result's name to a recommended action and leaves printing and
 * the outcome to the shared reporter. The checks take their inputs as arguments or from the
 * environment and return plain records, so they can also be called alone.
 */
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/frame/commands/no_args_command.hpp"
#include "app/system/doctor_cmd.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {

// The contract is descriptive metadata, and its three output fields mirror the keys of the JSON
// data. The command's real outcome comes from the reporter.
StaticCommandContract doctorExportContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.OutputFields = {{"checks", "array", "Export diagnostic check results"},
                    {"summary", "object", "Counts of pass/warn/fail/skip"},
                    {"recommendations", "array", "Agent-actionable next steps for export issues"}};
  c.ExitCodes = {{0, "success", "All export checks passed"},
                 {70, "export_issues_detected", "One or more export issues detected"}};
  return c;
}

// The keys must equal the names the checks below put in their records. A name without an entry
// gives an empty action.
std::string doctorExportAction(const std::string& name) {
  if (name == "font_cdn") {
    return "Check network proxy settings or configure local font bundling in Tarvo Desktop preferences.";
  }
  if (name == "electron_pdf") return "Launch sellbox from within Tarvo Desktop for high-quality PDF export.";
  if (name == "workspace_context") return "Set environment variable: export TARVO_WORKSPACE_ROOT=/path/to/project";
  return "";
}

std::expected<void, errors::Error> runDoctorExport(cobracmd::Command& cmd, const GlobalFlags& flags,
                                                   const std::string& workspaceFlag, const DoctorDeps& deps) {
  // The option wins over the environment variable. An empty option value is treated like an
  // omitted one, so it cannot be used to switch the variable off.
  const std::string workspace = workspaceFlag.empty() ? envValue("TARVO_WORKSPACE_ROOT") : workspaceFlag;
  auto http = diagnosticsHTTPClient(deps.http);
  std::vector<CheckResult> checks;
  checks.push_back(doctorExportCheckFontCDN(checkTimeout(flags), *http, doctorExportFontProbes()));
  checks.push_back(doctorExportCheckWorkspaceContext(workspace));
  checks.push_back(doctorExportCheckElectronPDF());
  const auto recs = recommendationsFor(checks, [](const CheckResult& c) { return doctorExportAction(c.Name); });
  return reportCheckRun(cmd, checks, recs, false, "export issue(s) detected");
}

}  // namespace

const std::vector<DoctorFontProbe>& doctorExportFontProbes() {
  // Built once on first use and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<DoctorFontProbe> probes = {
      {"Google Fonts", "https://fonts.gstatic.com/s/notosanssc/v37/k3kCo84MPvpLmixcA63oeAL7Iqp5IZJF9bmaG9_FnYw.ttf"},
      {"jsDelivr CDN", "https://cdn.jsdelivr.net/npm/katex@0.16.9/dist/katex.min.css"},
  };
  return probes;
}

// Tries all probes and collects every problem before answering, so one report names all the
// unreachable hosts. A single problem is enough to fail the check.
CheckResult doctorExportCheckFontCDN(std::chrono::seconds timeout, transport::HTTPClient& http,
                                     const std::vector<DoctorFontProbe>& probes) {
  std::vector<std::string> problems;
  for (const DoctorFontProbe& probe : probes) {
    auto parsed = strutil::ParseURL(probe.url);
    // A successful parse is not sufficient: text such as "not a url" may parse as a relative
    // reference, so a scheme and a host are required as well.
    if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
      problems.push_back(probe.label + " (invalid URL)");
      continue;
    }
    transport::HTTPRequest request;
    // HEAD asks for the status and headers only, so no font or stylesheet is downloaded.
    request.method = "HEAD";
    request.url = probe.url;
    // Each probe gets the full time-out, unlike the gateway check, where the addresses share one.
    // Two probes with 5 seconds each can therefore take about 10.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // CDNs answer with redirects to their edge hosts; no credentials are sent.
    request.redirect_policy = [](const std::string&, const std::vector<std::string>&)
        -> std::expected<void, errors::Error> { return {}; };
    auto response = http.Do(cli::CommandContext(), request);  // an interrupt ends the probe
    if (!response) {
      problems.push_back(fmt::format("{} (unreachable: {})", probe.label, response.error().Text()));
    } else if (response->status > 399) {
      problems.push_back(fmt::format("{} (HTTP {})", probe.label, response->status));
    }
  }
  // The pass text names the two built-in hosts whichever probes were given.
  if (problems.empty()) return {"font_cdn", "pass", "Font CDNs reachable (Google Fonts, jsDelivr)", "", {}};
  // Problems are separated by a space, for example "[A (HTTP 404) D (invalid URL)]".
  return {"font_cdn", "fail", fmt::format("Font CDN unreachable: [{}]", strutil::Join(problems, " ")),
          "CJK fonts (Noto Sans SC) and KaTeX math fonts rely on these CDNs. Export will produce blank text for "
          "Chinese characters or math formulas.",
          {}};
}

// No workspace at all is a warning, because only relative image paths depend on it. A configured
// path that is missing or is not a directory is a failure.
CheckResult doctorExportCheckWorkspaceContext(const std::string& workspace) {
  if (workspace.empty()) {
    return {"workspace_context", "warn", "No workspace root configured",
            "Set TARVO_WORKSPACE_ROOT or pass --workspace. Without workspace context, relative image paths in "
            "Markdown cannot be resolved during export.",
            {}};
  }
  auto isDir = doctorCheckIsDirectory(
      workspace, "workspace_context", "Cannot stat workspace root",
      {"workspace_context", "fail", fmt::format("Workspace root does not exist: {}", workspace),
       "The configured workspace path is invalid. Check TARVO_WORKSPACE_ROOT.", {}});
  if (!isDir) return isDir.error();
  if (*isDir) {
    return {"workspace_context", "pass", fmt::format("Workspace root valid: {}", workspace), "", {}};
  }
  return {"workspace_context", "fail", fmt::format("Workspace root is not a directory: {}", workspace), "", {}};
}

// Infers the renderer from the presence of a gateway token, which the desktop application normally
// injects; nothing is started or rendered. Its absence only warns, because export still works
// through the lower-quality fallback.
CheckResult doctorExportCheckElectronPDF() {
  if (gatewayTokenPresent()) {
    return {"electron_pdf", "pass", "Running inside Tarvo Desktop (Chromium printToPDF available)", "", {}};
  }
  return {"electron_pdf", "warn", "Not running inside Tarvo Desktop (gateway token not set)",
          "Chromium printToPDF is only available when launched from Tarvo Desktop. PDF export will fall back to "
          "html2canvas + jsPDF (lower quality).",
          {}};
}

std::unique_ptr<cobracmd::Command> newDoctorExportCommand(const GlobalFlags& flags, DoctorDeps deps) {
  auto cmd = newNoArgsCommand("export", "Diagnose file export (PDF/DOCX) failures",
                              "Diagnose common causes of PDF/DOCX export failures in Tarvo Desktop.\n\n"
                              "Checks font CDN reachability, workspace context availability, and\n"
                              "Electron PDF rendering capability. Outputs structured recommendations\n"
                              "that agents can act on.");
  // The option parser holds a raw pointer to this string and writes to it while parsing. The run
  // closure shares ownership, so the string outlives this function and lasts as long as the
  // closure does.
  auto workspace = std::make_shared<std::string>();
  cmd->Flags().StringVar(workspace.get(), "workspace", "", "", "Workspace root path (default: TARVO_WORKSPACE_ROOT env)");
  const GlobalFlags* g = &flags;
  // The workspace is dereferenced only when the command runs, after the option has been parsed.
  // The dependencies are copied into the closure, which keeps a supplied client alive.
  cmd->Run = [g, deps, workspace](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runDoctorExport(c, *g, *workspace, deps);
  };
  attachStaticContract(cmd.get(), doctorExportContract);
  return cmd;
}

}  // namespace sellbox::app

/*
 * Diagnoses one path, mostly by working on its text, and reports the findings with a normalized
 * form. The path is turned to forward slashes, joined to the workspace root if it is relative and
 * a root is known, and then handed to the checks. The separator check takes the raw text, because
 * normalizing removes what it looks for; the later checks take the normalized path. Their results
 * are summed up, turned into recommendations and written as JSON or as text.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/frame/commands/no_args_command.hpp"
#include "app/system/doctor_cmd.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/system/reasons.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

// Lexical cleaning: "." segments and doubled separators go, ".." removes the
// segment before it where there is one (above the root it is dropped), and
// an empty result is ".".
std::string doctorPathClean(std::string_view path) {
  if (path.empty()) return ".";
  // Remembered up front because the leading slash yields an empty segment, which the loop drops
  // like any other. The slash is put back at the end, so "/" cleans to "/" and not to ".".
  const bool rooted = path.front() == '/';
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // A ".." already kept at the front must not be popped by the next one, or "../../x" would
      // shrink to "x". Traced: "a/../../b" pushes a, pops it, pushes "..", then b, giving "../b";
      // the rooted "/a/../../b" drops the second ".." and gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
    } else {
      out.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string joined = strutil::Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

bool doctorPathIsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// An absolute path is cleaned without asking for the working directory, so getcwd can fail the
// call for relative input alone. The sandbox check turns that error into a failed check instead of
// ending the run.
std::expected<std::string, errors::Error> doctorPathAbs(std::string_view p) {
  if (doctorPathIsAbs(p)) return doctorPathClean(p);
  char buf[PATH_MAX + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(errors::FromErrno("getwd", "", errno));
  return doctorPathClean(std::string(buf) + "/" + std::string(p));
}

// The root "/" gives an empty list, since the empty pieces around separators are dropped.
std::vector<std::string> doctorPathSegments(const std::string& cleanAbs) {
  std::vector<std::string> segs;
  for (std::string_view s : strutil::Split(cleanAbs, "/")) {
    if (!s.empty()) segs.emplace_back(s);
  }
  return segs;
}

// The path of `target` relative to `base`, both clean and absolute.
std::string doctorPathRel(const std::string& base, const std::string& target) {
  if (base == target) return ".";
  auto b = doctorPathSegments(base), t = doctorPathSegments(target);
  // Whole segments are compared, not characters, so /a and /ab share nothing and give "../ab". For
  // base /a/b and target /a/c/d one segment is common: one ".." climbs out of b, then c/d is
  // appended, giving "../c/d".
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::vector<std::string> parts(b.size() - common, "..");
  parts.insert(parts.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
  return parts.empty() ? "." : strutil::Join(parts, "/");
}

StaticCommandContract doctorPathContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.OutputFields = {{"checks", "array", "Path diagnostic check results"},
                    {"summary", "object", "Counts of pass/warn/fail"},
                    {"normalized_path", "string", "Corrected/normalized path (empty if unfixable)"},
                    {"recommendations", "array", "Agent-actionable next steps"}};
  c.ExitCodes = {{0, "success", "Path is valid or was normalized successfully"},
                 {30, system::reasons::kPathInvalid, "Path has unfixable issues"},
                 {33, system::reasons::kMissingRequiredParameter, "--path was not given"}};
  return c;
}

// An empty path is refused before any check runs, because cleaning would turn it into "." and the
// working directory would be diagnosed instead.
std::expected<void, errors::Error> runDoctorPath(cobracmd::Command& cmd, const std::string& raw,
                                                 const std::string& rootFlag) {
  if (raw.empty()) {
    return std::unexpected(
        newMissingRequiredFlagError("--path", "Provide a path to diagnose: sellbox doctor path --path /some/file"));
  }
  // The flag wins over the environment variable. If both are empty there is no root: a relative
  // path stays relative and the sandbox check is left out of the report altogether.
  std::string root = rootFlag;
  if (root.empty()) {
    const char* env = std::getenv("TARVO_WORKSPACE_ROOT");
    root = env ? env : "";
  }
  std::string working = normalizePath(raw);
  // With root /w, "docs\x.md" becomes /w/docs/x.md. Joining also folds leading ".." segments:
  // "../x" becomes /x, which the traversal check passes and the sandbox check then fails, its path
  // from the root being "../x".
  if (!root.empty() && !doctorPathIsAbs(working)) working = doctorPathClean(root + "/" + working);

  std::vector<CheckResult> checks;
  checks.push_back(doctorPathCheckSeparator(raw));
  checks.push_back(doctorPathCheckTraversal(working));
  if (!root.empty()) checks.push_back(doctorPathCheckSandbox(working, root));
  checks.push_back(doctorPathCheckExists(working));
  const CheckSummary summary = summarizeChecks(checks);
  const std::vector<Recommendation> recs = doctorPathRecommendations(checks, working);
  if (commandRequestsJSON(&cmd)) {
    nlohmann::ordered_json data;
    data["checks"] = checkResultsJSON(checks);
    data["summary"] = checkSummaryJSON(summary, false);
    data["normalized_path"] = working;
    data["recommendations"] = recommendationsJSON(recs, false);
    return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
  }
  std::ostream& os = cmd.OutOrStdout();
  printCheckLines(os, checks);
  // Shown in the text report only when normalizing changed something; the JSON report carries the
  // path either way.
  if (working != raw) os << "\nNormalized path: " << working << "\n";
  os << fmt::format("\nSummary: {} passed, {} warnings, {} failed\n", summary.pass, summary.warn, summary.fail);
  printRecommendations(os, recs);
  os.flush();
  // Warnings do not count here, so a path that is merely missing or has mixed separators still
  // ends in success. The error comes after the flush, so the full report is out before it.
  if (summary.fail > 0) {
    return std::unexpected(errors::NewValidation(fmt::format("path has {} issue(s)", summary.fail),
                                                 {errors::WithReason(system::reasons::kPathInvalid)}));
  }
  return {};
}

}  // namespace

// Each backslash is taken as a separator, and the swap comes before cleaning so that segments
// written with backslashes fold too: "a\..\b" becomes "a/../b" and then "b".
std::string normalizePath(std::string_view path) {
  std::string slashed(path);
  for (char& ch : slashed) {
    if (ch == '\\') ch = '/';
  }
  return doctorPathClean(slashed);
}

// Needs the path as the user gave it. A warning takes both kinds of separator in one path; a path
// written with one kind throughout passes.
CheckResult doctorPathCheckSeparator(std::string_view raw) {
  if (raw.find('/') != std::string_view::npos && raw.find('\\') != std::string_view::npos) {
    return {"separator", "warn", fmt::format("Mixed path separators detected: {}", raw),
            "Path contains both '/' and '\\'. This commonly happens when Windows paths are mixed with Unix-style "
            "paths from agent output.",
            {}};
  }
  return {"separator", "pass", "Path separators consistent", "", {}};
}

// Cleaning leaves ".." only at the front of a relative path, so "a/../b" passes and "../b" warns.
// Backslashes are swapped after the cleaning, so in text that still holds them "..\x" is split and
// its ".." found.
CheckResult doctorPathCheckTraversal(std::string_view path) {
  std::string cleaned = doctorPathClean(path);
  std::string slashed = cleaned;
  for (char& ch : slashed) {
    if (ch == '\\') ch = '/';
  }
  for (std::string_view seg : strutil::Split(slashed, "/")) {
    if (seg == "..") {
      return {"traversal", "warn", fmt::format("Path contains '..' segments after normalization: {}", cleaned),
              "Directory traversal segments may escape the workspace sandbox. Verify the path resolves within the "
              "intended directory.",
              {}};
    }
  }
  return {"traversal", "pass", "No directory traversal issues", "", {}};
}

CheckResult doctorPathCheckSandbox(std::string_view path, std::string_view root) {
  auto absPath = doctorPathAbs(path);
  if (!absPath) {
    return {"sandbox", "fail", fmt::format("Cannot resolve absolute path: {}", absPath.error().Text()), "", {}};
  }
  auto absRoot = doctorPathAbs(root);
  if (!absRoot) {
    return {"sandbox", "fail", fmt::format("Cannot resolve workspace root: {}", absRoot.error().Text()), "", {}};
  }
  const std::string rel = doctorPathRel(*absRoot, *absPath);
  // Both tests are needed: ".." alone is the parent of the root, "../" starts anything further
  // out. A plain prefix test on ".." would also refuse a file inside the root named "..notes". The
  // root itself gives "." and passes.
  if (rel == ".." || rel.starts_with("../")) {
    return {"sandbox", "fail", fmt::format("Path escapes workspace sandbox (root: {})", *absRoot),
            "The resolved path is outside the workspace root. File operations on this path will be rejected by the "
            "sandbox.",
            {}};
  }
  return {"sandbox", "pass", fmt::format("Path is within workspace (relative: {})", rel), "", {}};
}

CheckResult doctorPathCheckExists(const std::string& path) {
  // The last argument is the ready-made result for a missing path, a warning. On failure the error
  // is itself a CheckResult and is returned as it stands; on success the value is not looked at,
  // so the check is about existence and not about the kind of file.
  auto found = doctorCheckIsDirectory(
      path, "exists", "Cannot stat path",
      {"exists", "warn", fmt::format("Path does not exist: {}", path),
       "The file or directory was not found. It may have been deleted, moved, or the path is incorrect.", {}});
  if (!found) return found.error();
  return {"exists", "pass", fmt::format("Path exists: {}", path), "", {}};
}

std::vector<Recommendation> doctorPathRecommendations(const std::vector<CheckResult>& checks,
                                                      const std::string& normalized) {
  // Actions are chosen by check name, so these strings must match the names the checks above put
  // in their results. A check with no branch here gets an empty action, which the printers leave
  // out.
  return recommendationsFor(checks, [&](const CheckResult& c) -> std::string {
    if (c.Name == "separator") return "Use normalized path: " + normalized;
    if (c.Name == "traversal") return "Use cleaned path: " + doctorPathClean(normalized);
    if (c.Name == "sandbox") {
      return "Move the file inside the workspace root or update TARVO_WORKSPACE_ROOT to include this path.";
    }
    if (c.Name == "exists") {
      return "Verify the file path is correct. Check for typos or use `ls` to find the actual path.";
    }
    return "";
  });
}

std::unique_ptr<cobracmd::Command> newDoctorPathCommand(const GlobalFlags&) {
  auto cmd = newNoArgsCommand("path", "Diagnose path resolution issues",
                              "Diagnose common path problems that cause file operations to fail.\n\n"
                              "Checks for mixed path separators, workspace sandbox containment,\n"
                              "directory traversal attempts, and path existence. Outputs a normalized\n"
                              "path that agents can use directly.");
  // The flags write through raw pointers while the command line is parsed, and Run reads the
  // strings later. Run's copies of the shared pointers keep both strings alive after this function
  // returns.
  auto path = std::make_shared<std::string>();
  auto root = std::make_shared<std::string>();
  cmd->Flags().StringVar(path.get(), "path", "", "", "Path to diagnose (required)");
  cmd->Flags().StringVar(root.get(), "workspace-root", "", "",
                         "Workspace root for containment check (default: TARVO_WORKSPACE_ROOT)");
  cmd->Run = [path, root](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runDoctorPath(c, *path, *root);
  };
  attachStaticContract(cmd.get(), doctorPathContract);
  return cmd;
}

}  // namespace sellbox::app

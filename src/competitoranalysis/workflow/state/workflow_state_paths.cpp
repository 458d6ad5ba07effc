// The path conventions of a run: every stored path is compared with an
// expected one through the same canonical form, so a receipt, a check and a
// load agree on what "the same file" means.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/casemap.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {

namespace {

// The path with every link resolved; nullopt when any part does not resolve.
std::optional<std::string> pathsResolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string pathsParent(const std::string& cleanAbs) {
  const auto slash = cleanAbs.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return cleanAbs.substr(0, slash);
}

// Absolute, cleaned and resolved where it resolves; nullopt when it cannot
// be made absolute.
std::optional<std::string> pathsIdentityForm(std::string_view path) {
  auto abs = validate::AbsPath(path);
  if (!abs) return std::nullopt;
  if (auto resolved = pathsResolve(*abs)) return validate::CleanPath(*resolved);
  return *abs;
}

}  // namespace

std::expected<std::string, errors::Error> canonicalCompetitorWorkflowOutputDir(std::string_view path) {
  auto abs = validate::AbsPath(strutil::TrimView(path));
  if (!abs) return std::unexpected(abs.error());
  if (auto resolved = pathsResolve(*abs)) return *resolved;
  if (*abs != "/") {
    if (auto parent = pathsResolve(pathsParent(*abs))) {
      return pathutils::JoinPath(*parent, pathutils::BaseName(*abs));
    }
  }
  return *abs;
}

bool sameCompetitorWorkflowPathForOS(std::string_view a, std::string_view b, std::string_view os) {
  const auto left = pathsIdentityForm(a);
  const auto right = pathsIdentityForm(b);
  if (!left || !right) return false;
  if (os == "windows") return strutil::LowerUTF8(*left) == strutil::LowerUTF8(*right);
  return *left == *right;
}

std::string_view competitorWorkflowOS() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

bool sameCompetitorWorkflowPath(std::string_view a, std::string_view b) {
  return sameCompetitorWorkflowPathForOS(a, b, competitorWorkflowOS());
}

std::string competitorWorkflowInternalPath(const std::string& runDir, std::string_view name) {
  return pathutils::JoinPath(pathutils::JoinPath(runDir, kWorkflowInternalDir), name);
}

bool nonEmptyRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string competitorWorkflowExistingInternalArtifactPath(const std::string& runDir, std::string_view name) {
  const std::string internal = competitorWorkflowInternalPath(runDir, name);
  const std::string legacy = pathutils::JoinPath(runDir, name);
  struct stat st {};
  if (::lstat(internal.c_str(), &st) != 0 && ::lstat(legacy.c_str(), &st) == 0) return legacy;
  return internal;
}

std::string AnalysisSupplierSelectionPath(const std::string& runDir, const WorkflowPlan& plan) {
  // Only a full report narrows the frozen selection into its own subset
  // file; every other level measures the frozen selection itself, which is
  // also what its next action names.
  if (plan.Parameters.SelectionCount <= 0 || CompetitorWorkflowOutputLevel(plan) != "full_report") {
    return pathutils::JoinPath(runDir, "selected_supplier_candidates.json");
  }
  return competitorWorkflowInternalPath(runDir, "analysis_supplier_candidates.json");
}

std::vector<std::string> normalizedWorkflowReceiptWarnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& warning : warnings) {
    std::string trimmed = strutil::Trim(warning);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace sellbox::competitoranalysis

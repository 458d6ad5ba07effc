// Run initialisation: validate, fill a hidden staging sibling, then commit it
// onto the run directory with one rename. Until that rename the staging
// directory is removed on every way out, so a failed start leaves nothing.
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

namespace {

// Whether the directory holds no entry; the error keeps the system's cause.
std::expected<bool, errors::Error> initDirEmpty(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(errors::FromErrno("open", dir, errno));
  bool empty = true;
  // readdir returns null both at the end of the listing and on failure, and errno alone tells the
  // two apart. Without this reset a stale errno from earlier code would look like a read error.
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    // Even an empty directory lists these two names, so they do not count as content.
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Saved before closedir, which may overwrite errno.
  const int readErr = errno;
  ::closedir(handle);
  // A read error matters only while no entry was seen. Once one entry is found the loop breaks
  // with empty set to false, and that answer holds whatever errno says.
  if (empty && readErr != 0) return std::unexpected(errors::FromErrno("read", dir, readErr));
  return empty;
}

// Removes the staging tree unless the run was committed.
struct InitStagingGuard {
  // Stays empty until mkdir has succeeded, so the destructor does not delete a directory this
  // start did not create.
  std::string path;
  bool committed = false;
  ~InitStagingGuard() {
    if (committed || path.empty()) return;
    // The error_code overload keeps remove_all from throwing filesystem errors out of the
    // destructor. A cleanup failure is dropped, and the caller still gets the error that ended the
    // start.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// True when the plan has a positive "wexo" target and does not exclude the cross_platform module.
// Exclusions are compared trimmed and lower-cased: a target of 1 with " Cross_Platform " excluded
// gives false, and so does a target of 0 with nothing excluded.
bool initIsWexoRun(const WorkflowPlan& plan) {
  auto it = plan.Parameters.PlatformTargets.find("wexo");
  if (it == plan.Parameters.PlatformTargets.end() || it->second <= 0) return false;
  for (const auto& module : plan.Modules.Exclude) {
    if (strutil::Lower(strutil::Trim(module)) == "cross_platform") return false;
  }
  return true;
}

// The Wexo browser task text, bound to the staged plan and scope and naming
// the run's final paths.
std::expected<std::string, errors::Error> initWexoBrowserTask(const std::string& stagedPlan,
                                                              const std::string& stagedScope,
                                                              const std::string& scopePath,
                                                              const std::string& referencePath,
                                                              const WorkflowPlan& plan) {
  // The binding takes the staged paths because the final files do not exist yet. The text below
  // gets the final paths, which become true with the rename.
  auto binding = competitorWorkflowWexoBinding(plan.RunID, stagedPlan, stagedScope);
  if (!binding) return std::unexpected(errors::Wrapf("bind competitor workflow Wexo task", binding.error()));
  return competitorWorkflowWexoBrowserTask(scopePath, referencePath, *binding, plan);
}

std::string initJoin(const std::string& dir, std::string_view name) { return pathutils::JoinPath(dir, name); }

}  // namespace

// Refusals that need no staging come first, then the state is built, the files are written, and
// the directory is moved. Two sets of paths run side by side: files are written under stagingDir,
// while the paths recorded in the state lie under runDir. Mixing them up would either write into
// the live directory early or record names that vanish at the commit.
std::expected<WorkflowState, errors::Error> InitializeCompetitorWorkflowRunContext(
    const ctx::Context& context, const std::string& outputDir, const std::string& requestText,
    const nlohmann::json& scope, const nlohmann::json* categoryRequest,
    const SupplierCandidateSelection* explicitSelection, const WorkflowPlan& plan) {
  // A context that is already cancelled ends here, before the file system is touched.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto canonical = canonicalCompetitorWorkflowOutputDir(outputDir);
  if (!canonical) return std::unexpected(errors::Wrapf("resolve competitor workflow output dir", canonical.error()));
  // From here on the canonical path is used, for the checks as well as for the paths stored in the
  // state.
  const std::string runDir = *canonical;
  if (runDir.empty() || runDir == "/") return std::unexpected(errors::New("competitor workflow output dir is unsafe"));
  // The trimmed text is what gets stored, with one newline added, so a request of blanks alone
  // counts as empty.
  const std::string request = strutil::Trim(requestText);
  if (request.empty()) return std::unexpected(errors::New("competitor workflow request text is empty"));
  if (auto ok = ValidateCompetitorWorkflowPlan(plan); !ok) return std::unexpected(ok.error());

  bool existed = false;
  struct stat st {};
  // lstat does not follow a link, so a dangling one is refused as not a real directory instead of
  // passing for a free path. ENOENT is the one failure that means the path is free; others, such
  // as a denied search permission, end the start.
  if (::lstat(runDir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(
          errors::Wrapf("inspect competitor workflow output dir", errors::FromErrno("lstat", runDir, errno)));
    }
  } else {
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          errors::New("competitor workflow output path already exists and is not a real directory: " + runDir));
    }
    auto empty = initDirEmpty(runDir);
    if (!empty) return std::unexpected(errors::Wrapf("inspect existing competitor workflow output dir", empty.error()));
    if (!*empty) {
      return std::unexpected(errors::New("competitor workflow output dir already exists and is not empty: " + runDir));
    }
    // Remembered because the empty directory has to be removed just before the move.
    existed = true;
  }

  // The parent must exist first, since the staging directory is created inside it. Being siblings
  // lets staging and run directory be swapped by a rename.
  const std::string parent = pathutils::SlashDir(runDir);
  if (auto made = pathutils::MkdirAll(parent, 0755); !made) {
    return std::unexpected(errors::Wrapf("create competitor workflow output parent", made.error()));
  }
  // A fresh ID, separate from plan.RunID, keeps two starts on the same directory from sharing a
  // staging name. For /data/run the name is /data/.run.staging- followed by this ID.
  auto stagingID = NewCompetitorWorkflowRunID();
  if (!stagingID) return std::unexpected(stagingID.error());
  InitStagingGuard staging;
  const std::string stagingDir =
      initJoin(parent, "." + std::string(pathutils::BaseName(runDir)) + ".staging-" + *stagingID);
  // Plain mkdir fails if the name is already taken, so success proves this call owns the
  // directory. Mode 0700 keeps other users out while it is filled, and a rename does not change
  // it.
  if (::mkdir(stagingDir.c_str(), 0700) != 0) {
    return std::unexpected(
        errors::Wrapf("create competitor workflow staging dir", errors::FromErrno("mkdir", stagingDir, errno)));
  }
  // Arms the guard: from here each early return removes the staging tree.
  staging.path = stagingDir;

  const std::string internal(kWorkflowInternalDir);
  const bool wexo = initIsWexoRun(plan);
  const std::string now = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
  WorkflowState state;
  state.SchemaVersion = std::string(kWorkflowStateSchema);
  state.RunID = plan.RunID;
  state.Mode = plan.Mode;
  state.Status = "running";
  state.Stage = "scope_ready";
  state.OutputDir = runDir;
  // Recorded paths name the final location, because the state file travels with the directory and
  // is read after the move.
  state.RequestFile = initJoin(initJoin(runDir, internal), kWorkflowRequestFile);
  state.PlanFile = initJoin(runDir, kWorkflowPlanFile);
  state.StateFile = initJoin(runDir, kWorkflowStateFile);
  state.Revision = 1;
  state.CompletedStages = {"initialized", "scope_ready"};
  state.Artifacts["request"] = state.RequestFile;
  state.Artifacts["plan"] = state.PlanFile;
  state.Artifacts["scope"] = initJoin(runDir, kWorkflowScopeFile);
  if (categoryRequest != nullptr) {
    state.Artifacts["category_request"] = initJoin(runDir, "mcp-requests/category-infer.json");
    // Only the name is reserved here; this function writes the request file but no response.
    state.Artifacts["category_response"] = initJoin(runDir, "category-infer-response.json");
  }
  if (explicitSelection != nullptr) {
    state.Artifacts["selected_suppliers"] = initJoin(runDir, "selected_supplier_candidates.json");
  }
  if (wexo) {
    state.Artifacts["cross_platform_task"] = initJoin(initJoin(runDir, internal), "wexo_browser_task.md");
    state.Artifacts["cross_platform_reference"] = initJoin(runDir, "wexo_reference_supplier.json");
  }
  state.CreatedAt = now;
  state.UpdatedAt = now;

  // Runs before the first file is written; on a mismatch the guard has just the empty staging
  // directory to remove.
  if (explicitSelection != nullptr) {
    if (auto ok = validateCompetitorWorkflowSupplierSelection(plan, *explicitSelection); !ok) {
      return std::unexpected(errors::Wrapf("explicit supplier selection does not match the workflow plan", ok.error()));
    }
  }

  const std::string stagedInternal = initJoin(stagingDir, internal);
  if (auto written =
          writeFileAtomicContext(context, initJoin(stagedInternal, kWorkflowRequestFile), request + "\n", 0600);
      !written) {
    return std::unexpected(errors::Wrapf("write competitor workflow request", written.error()));
  }
  const std::string stagedPlan = initJoin(stagingDir, kWorkflowPlanFile);
  // Plan and scope must be on disk before the Wexo task is built, since its binding is given their
  // staged paths.
  if (auto written = writeJSONAtomicContext(context, stagedPlan, WorkflowPlanJSON(plan)); !written) {
    return std::unexpected(errors::Wrapf("write competitor workflow plan", written.error()));
  }
  const std::string stagedScope = initJoin(stagingDir, kWorkflowScopeFile);
  if (auto written = writeJSONAtomicContext(context, stagedScope, scope); !written) {
    return std::unexpected(errors::Wrapf("write competitor workflow scope", written.error()));
  }
  if (categoryRequest != nullptr) {
    const std::string requestDir = initJoin(stagingDir, "mcp-requests");
    if (auto made = pathutils::MkdirAll(requestDir, 0755); !made) {
      return std::unexpected(errors::Wrapf("create competitor workflow request dir", made.error()));
    }
    if (auto written = writeJSONAtomicContext(context, initJoin(requestDir, "category-infer.json"), *categoryRequest);
        !written) {
      return std::unexpected(errors::Wrapf("write competitor workflow category request", written.error()));
    }
  }
  if (explicitSelection != nullptr) {
    if (auto written = writeJSONAtomicContext(context, initJoin(stagingDir, "selected_supplier_candidates.json"),
                                              toJSON(*explicitSelection));
        !written) {
      return std::unexpected(errors::Wrapf("write explicit supplier selection", written.error()));
    }
  }
  if (wexo) {
    auto task = initWexoBrowserTask(stagedPlan, stagedScope, state.Artifacts["scope"],
                                    state.Artifacts["cross_platform_reference"], plan);
    if (!task) return std::unexpected(task.error());
    if (auto written = writeFileAtomicContext(context, initJoin(stagedInternal, "wexo_browser_task.md"), *task, 0600);
        !written) {
      return std::unexpected(errors::Wrapf("write competitor workflow Wexo browser task", written.error()));
    }
  }
  // By now the artifact map is complete except for the selection receipt, which is added after the
  // commit.
  if (auto written =
          writeJSONAtomicContext(context, initJoin(stagingDir, kWorkflowStateFile), WorkflowStateJSON(state));
      !written) {
    return std::unexpected(errors::Wrapf("write competitor workflow state", written.error()));
  }

  // Filling the staging directory took time, so another process may have put files here since the
  // first check. The rmdir below also refuses a non-empty directory, so a file that lands after
  // this recheck makes the start fail instead of being deleted.
  if (existed) {
    auto empty = initDirEmpty(runDir);
    if (!empty) return std::unexpected(errors::Wrapf("recheck existing competitor workflow output dir", empty.error()));
    if (!*empty) {
      return std::unexpected(
          errors::New("competitor workflow output dir became non-empty during initialization: " + runDir));
    }
    if (::rmdir(runDir.c_str()) != 0) {
      return std::unexpected(
          errors::Wrapf("replace empty competitor workflow output dir", errors::FromErrno("remove", runDir, errno)));
    }
  }
  if (auto moved = pathutils::MoveDirectoryInto(stagingDir, runDir); !moved) {
    if (errors::Is(moved.error(), errors::Condition::Exist)) {
      // Another start made the directory between the check and the commit.
      return std::unexpected(errors::New(
          "competitor workflow output dir was created by another start meanwhile: " + runDir));
    }
    return std::unexpected(errors::Wrapf("commit competitor workflow run", moved.error()));
  }
  // Set only after the move succeeded; on a failed move the guard still removes the staging tree.
  staging.committed = true;

  if (explicitSelection != nullptr) {
    // Picks the stage name stored in the receipt. A selection count below 1, or the metric
    // "explicit_url" in any letter case, gives "explicit_plan". A count of 3 with another metric
    // gives "inherited_selection".
    const bool explicitPlan = plan.Parameters.SelectionCount < 1 ||
                              strutil::EqualFold(strutil::Trim(explicitSelection->selection_metric), "explicit_url");
    // The receipt writer is given runDir, so it has to run after the move.
    auto receipt = WriteCompetitorWorkflowSupplierSelectionReceiptContext(
        context, runDir, explicitPlan ? "explicit_plan" : "inherited_selection", "", plan);
    if (!receipt) return std::unexpected(errors::Wrapf("write explicit supplier selection receipt", receipt.error()));
    // The receipt's path is known only now, so the state file is written a second time. This keeps
    // the file equal to the state returned below.
    state.Artifacts["supplier_selection_receipt"] = *receipt;
    if (auto written = writeJSONAtomicContext(context, state.StateFile, WorkflowStateJSON(state)); !written) {
      return std::unexpected(errors::Wrapf("record explicit supplier selection receipt", written.error()));
    }
  }
  return state;
}

}  // namespace sellbox::competitoranalysis

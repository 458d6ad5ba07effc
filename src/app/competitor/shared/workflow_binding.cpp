/*
 * Ties a command to the workflow run whose folder it writes into. Loading tells an unbound folder
 * (neither state nor plan file) from a bound one and refuses anything in between, including two
 * files with different run ids. The validators then hold the command's flags to the loaded plan:
 * the own store must match, and an input path must name the run's own artifact or one inherited
 * through its extension receipt. Paths are compared in absolute, cleaned form.
 */
#include "app/competitor/shared/workflow_binding.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
// Declared ahead because the receipt lookup in the unnamed namespace below calls it before its
// definition.
bool sameWorkflowBoundPath(std::string_view a, std::string_view b);

namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

std::string bindingTrimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Present (links followed), absent, or a failed query.
std::expected<bool, errors::Error> bindingFilePresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a file, so nothing can exist at that path: absent,
  // like ENOENT. Other errors leave the question open and are passed on.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(errors::FromErrno("stat", path, errno));
}

// The artifact key an extension receipt files a canonical input under.
std::string_view bindingExtensionKey(std::string_view file) {
  if (file == "supplier_selection_results.json") return "supplier_selection_results";
  // The receipt key differs from the file name here, so keys cannot be derived by dropping
  // ".json".
  if (file == "buyer_behavior_summary.json") return "shop_product_summary";
  if (file == "customer_profile_summary.json") return "customer_profile_summary";
  // An empty key means that the file cannot be inherited from a parent run.
  return {};
}

// Lexical only: links are not resolved and the path need not exist. In the working directory /w,
// "run/../x/" becomes /w/x/ and then /w/x. The label appears just in the error text.
std::expected<std::string, errors::Error> bindingAbsClean(std::string_view path, std::string_view label) {
  std::error_code ec;
  // A blank path names the working directory, as it does for any tool.
  fs::path abs = fs::absolute(fs::path(path.empty() ? std::string(".") : std::string(path)), ec);
  if (ec) return std::unexpected(errors::Wrapf("resolve " + std::string(label), errors::WithErrno(ec.message(), ec)));
  // Normalising keeps a trailing separator, which would make "/w/x/" and "/w/x" differ. The length
  // test in the loop below spares the root "/".
  std::string clean = abs.lexically_normal().string();
  // A cleaned directory path keeps no trailing separator.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The cleaned path of the parent run's artifact that the run's valid
// extension receipt lists for `expectedFile`, when `given` names it.
std::optional<std::string> bindingInheritedArtifact(const std::string& outputDir, std::string_view expectedFile,
                                                    const std::string& given) {
  const std::string_view key = bindingExtensionKey(expectedFile);
  // Leaves before any file is read when the name has no receipt key.
  if (key.empty()) return std::nullopt;
  const ctx::Context& background = ctx::Context::Background();
  ca::WorkflowPlanLoad plan = ca::LoadCompetitorWorkflowPlanContext(background, outputDir);
  // A plan or receipt that does not load is not reported from here: it means no inheritance, and
  // the caller then answers with its own path error.
  if (plan.Err) return std::nullopt;
  auto receipt = ca::LoadAndValidateCompetitorWorkflowExtensionReceiptContext(background, outputDir, plan.Plan);
  if (!receipt) return std::nullopt;
  auto it = receipt->Artifacts.find(std::string(key));
  // A receipt that lists the key is not enough; the path the caller gave must be the listed one.
  if (it == receipt->Artifacts.end() || !sameWorkflowBoundPath(it->second.Path, given)) return std::nullopt;
  auto listed = bindingAbsClean(strutil::TrimSpace(it->second.Path), "");
  if (!listed) return std::nullopt;
  // Returns the receipt's spelling of the path, not the caller's. The two may differ in letter
  // case, and the link check must look at the recorded file.
  return *listed;
}

}  // namespace

std::expected<WorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBinding(
    const ctx::Context& context, const std::string& outputDir) {
  const char* kBoth = "workflow-bound output directory must contain both workflow_state.json and workflow_plan.json";
  auto state = bindingFilePresent(pathutils::JoinPath(outputDir, ca::kWorkflowStateFile));
  auto plan = bindingFilePresent(pathutils::JoinPath(outputDir, ca::kWorkflowPlanFile));
  // A failed query gets the same message as a half-present pair, since it too leaves the pair
  // unconfirmed.
  if (!state || !plan) return std::unexpected(errors::New(kBoth));
  WorkflowBinding out;
  // An ordinary folder outside any workflow: success with a default binding, not an error.
  if (!*state && !*plan) return out;
  // One file without the other is an incomplete run, so it must not pass as unbound.
  if (*state != *plan) return std::unexpected(errors::New(kBoth));
  ca::WorkflowStateLoad loadedState = ca::LoadCompetitorWorkflowStateContext(context, outputDir);
  if (loadedState.Err) return std::unexpected(loadedState.Err);
  ca::WorkflowPlanLoad loadedPlan = ca::LoadCompetitorWorkflowPlanContext(context, outputDir);
  if (loadedPlan.Err) return std::unexpected(loadedPlan.Err);
  // Both files can load correctly and still come from different runs; binding them would mix one
  // run's progress with another's parameters.
  if (loadedState.State.RunID != loadedPlan.Plan.RunID) {
    return std::unexpected(errors::New("workflow state and plan run_id mismatch"));
  }
  out.Bound = true;
  out.State = std::move(loadedState.State);
  out.Plan = std::move(loadedPlan.Plan);
  return out;
}

// Same loading, but a failure becomes a validation error with the invalid-data reason: `what` is
// the caller's message and the loader's text goes along as detail.
std::expected<WorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBindingFor(const ctx::Context& context,
                                                                                       const std::string& outputDir,
                                                                                       std::string what) {
  auto binding = loadOptionalCompetitorWorkflowBinding(context, outputDir);
  if (!binding) {
    return std::unexpected(analysisValidationError(std::move(what), reasons::kInvalidData, binding.error().Text()));
  }
  return binding;
}

std::expected<void, errors::Error> validateCompetitorWorkflowOwnStoreFlag(std::string_view ownStoreURL,
                                                                          const ca::WorkflowPlan& plan) {
  const std::string frozen = bindingTrimmed(plan.Parameters.OwnStoreURL);
  // Compared after trimming but otherwise exactly, letter case included. Two blanks agree, so a
  // plan without an own store accepts a missing flag.
  if (bindingTrimmed(ownStoreURL) == frozen) return {};
  // Leaving the flag out also lands here when the plan has a store: a blank value does not inherit
  // the plan's.
  if (!frozen.empty()) {
    return std::unexpected(
        errors::New("--own-store-url must equal the canonical own store in the current Workflow plan"));
  }
  return std::unexpected(errors::New("--own-store-url is not allowed by the current Workflow plan"));
}

bool sameWorkflowBoundPath(std::string_view a, std::string_view b) {
  auto left = bindingAbsClean(strutil::TrimSpace(a), "");
  auto right = bindingAbsClean(strutil::TrimSpace(b), "");
  // A path that cannot be resolved equals nothing, not even itself. Letter case is ignored on
  // every system, unlike in sameCompetitorAnalysisPathForOS. Two blank paths both name the working
  // directory and so match.
  return left && right && strutil::EqualFold(*left, *right);
}

// Accepts `input` when it names `expectedFile` in the output folder, or else the parent run's
// artifact that the receipt lists for that file. With output folder /r and expected
// buyer_behavior_summary.json, /r/./buyer_behavior_summary.json passes at once, while
// /p/buyer_behavior_summary.json needs a receipt entry under shop_product_summary.
std::expected<void, errors::Error> validateCompetitorWorkflowBoundPath(const std::string& outputDir,
                                                                       std::string_view input,
                                                                       std::string_view expectedFile,
                                                                       std::string_view flag) {
  auto given = bindingAbsClean(strutil::TrimSpace(input), flag);
  if (!given) return std::unexpected(given.error());
  auto expected = bindingAbsClean(pathutils::JoinPath(outputDir, expectedFile), "expected " + std::string(flag));
  if (!expected) return std::unexpected(expected.error());
  std::string inspect = *given;
  if (!strutil::EqualFold(*given, *expected)) {
    auto inherited = bindingInheritedArtifact(outputDir, expectedFile, *given);
    if (!inherited) {
      return std::unexpected(
          errors::New(std::string(flag) + " must use the current Workflow artifact " + *expected));
    }
    // From here on the recorded artifact is inspected in place of the path as given.
    inspect = std::move(*inherited);
  }
  struct stat st {};
  // lstat looks at the entry itself; stat would follow the link, and the test below could not see
  // one.
  if (::lstat(inspect.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(errors::New(std::string(flag) + " current Workflow artifact must not be a symbolic link"));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(errors::Wrapf("inspect " + std::string(flag) + " current Workflow artifact",
                                         errors::FromErrno("lstat", inspect, errno)));
  }
  return {};
}

}  // namespace sellbox::app::competitor

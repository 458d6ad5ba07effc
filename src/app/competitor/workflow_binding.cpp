#include "app/competitor/workflow_binding.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/competitor/collect_options.hpp"
#include "app/competitor/competitor_paths.hpp"
#include "competitoranalysis/workflow/extension_receipt.hpp"
#include "competitoranalysis/workflow/external_selection.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

std::string bindingTrimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Present (links followed), absent, or a failed query.
std::expected<bool, errors::Error> bindingFilePresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(errors::FromErrno("stat", path, errno));
}

std::string bindingOutputDir(const competitorAnalysisCollectOptions& o) {
  const std::string dir = bindingTrimmed(o.OutputDir);
  return competitorAnalysisAbs(dir.empty() ? "." : dir);
}

// The artifact key an extension receipt files a canonical input under.
std::string_view bindingExtensionKey(std::string_view file) {
  if (file == "supplier_selection_results.json") return "supplier_selection_results";
  if (file == "buyer_behavior_summary.json") return "shop_product_summary";
  if (file == "customer_profile_summary.json") return "customer_profile_summary";
  return {};
}

std::expected<std::string, errors::Error> bindingAbsClean(std::string_view path, std::string_view label) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(errors::New("resolve " + std::string(label) + ": " + ec.message()));
  return abs.lexically_normal().string();
}

bool bindingCustomerProfileEnabled(const ca::WorkflowPlan& plan, bool unknownLevel) {
  const ca::WorkflowOutputLevelLookup level =
      ca::CompetitorWorkflowOutputLevelSpec(ca::CompetitorWorkflowOutputLevel(plan));
  if (!level.Found) return unknownLevel;
  if (!level.Spec.CustomerProfiles) return false;
  for (const std::string& m : plan.Modules.Exclude) {
    if (strutil::EqualFold(strutil::TrimSpace(m), "buyer_profile")) return false;
  }
  return true;
}

}  // namespace

std::expected<competitorWorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBinding(
    const ctx::Context& context, const std::string& outputDir) {
  const char* kBoth = "workflow-bound output directory must contain both workflow_state.json and workflow_plan.json";
  auto state = bindingFilePresent(pathutils::JoinPath(outputDir, ca::kWorkflowStateFile));
  auto plan = bindingFilePresent(pathutils::JoinPath(outputDir, ca::kWorkflowPlanFile));
  if (!state || !plan) return std::unexpected(errors::New(kBoth));
  competitorWorkflowBinding out;
  if (!*state && !*plan) return out;
  if (*state != *plan) return std::unexpected(errors::New(kBoth));
  ca::WorkflowStateLoad loadedState = ca::LoadCompetitorWorkflowStateContext(context, outputDir);
  if (loadedState.Err) return std::unexpected(loadedState.Err);
  ca::WorkflowPlanLoad loadedPlan = ca::LoadCompetitorWorkflowPlanContext(context, outputDir);
  if (loadedPlan.Err) return std::unexpected(loadedPlan.Err);
  if (loadedState.State.RunID != loadedPlan.Plan.RunID) {
    return std::unexpected(errors::New("workflow state and plan run_id mismatch"));
  }
  out.Bound = true;
  out.State = std::move(loadedState.State);
  out.Plan = std::move(loadedPlan.Plan);
  return out;
}

std::expected<void, errors::Error> validateCompetitorWorkflowOwnStoreFlag(std::string_view ownStoreURL,
                                                                          const ca::WorkflowPlan& plan) {
  const std::string frozen = bindingTrimmed(plan.Parameters.OwnStoreURL);
  if (bindingTrimmed(ownStoreURL) == frozen) return {};
  if (!frozen.empty()) {
    return std::unexpected(
        errors::New("--own-store-url must equal the canonical own store in the current Workflow plan"));
  }
  return std::unexpected(errors::New("--own-store-url is not allowed by the current Workflow plan"));
}

std::expected<void, errors::Error> validateCompetitorWorkflowBoundPath(const ctx::Context& context,
                                                                       const std::string& outputDir,
                                                                       std::string_view input,
                                                                       std::string_view expectedFile,
                                                                       std::string_view flag) {
  auto given = bindingAbsClean(strutil::TrimSpace(input), flag);
  if (!given) return std::unexpected(given.error());
  auto expected = bindingAbsClean(pathutils::JoinPath(outputDir, expectedFile), "expected " + std::string(flag));
  if (!expected) return std::unexpected(expected.error());
  if (!strutil::EqualFold(*given, *expected)) {
    ca::WorkflowPlanLoad plan = ca::LoadCompetitorWorkflowPlanContext(context, outputDir);
    if (plan.Err) return std::unexpected(plan.Err);
    auto receipt = ca::LoadAndValidateCompetitorWorkflowExtensionReceiptContext(context, outputDir, plan.Plan);
    const std::string mismatch = std::string(flag) + " must use the current Workflow artifact " + *expected;
    if (!receipt) return std::unexpected(errors::New(mismatch));
    auto it = receipt->Artifacts.find(std::string(bindingExtensionKey(expectedFile)));
    if (it == receipt->Artifacts.end()) return std::unexpected(errors::New(mismatch));
    auto listed = bindingAbsClean(it->second.Path, flag);
    if (!listed || *listed != *given) return std::unexpected(errors::New(mismatch));
  }
  struct stat st {};
  if (::lstat(given->c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(errors::New(std::string(flag) + " current Workflow artifact must not be a symbolic link"));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(errors::Wrapf("inspect " + std::string(flag) + " current Workflow artifact",
                                         errors::FromErrno("lstat", *given, errno)));
  }
  return {};
}

bool competitorWorkflowCollectRequiresCustomerProfile(const ctx::Context& context,
                                                      const competitorAnalysisCollectOptions& o) {
  auto binding = loadOptionalCompetitorWorkflowBinding(context, bindingOutputDir(o));
  if (!binding || !binding->Bound) return false;
  return bindingCustomerProfileEnabled(binding->Plan, true);
}

std::expected<void, errors::Error> validateCompetitorWorkflowCollectBinding(const ctx::Context& context,
                                                                            const competitorAnalysisCollectOptions& o) {
  const std::string dir = bindingOutputDir(o);
  auto binding = loadOptionalCompetitorWorkflowBinding(context, dir);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->Bound) return {};
  const ca::WorkflowPlan& plan = binding->Plan;
  auto fail = [](const char* text) { return std::unexpected(errors::New(text)); };
  if (!strutil::EqualFold(strutil::TrimSpace(o.Mode), strutil::TrimSpace(plan.Mode))) {
    return fail("--mode must equal the current Workflow plan");
  }
  auto count = ca::EffectiveCompetitorWorkflowAnalysisCountContext(context, dir, plan);
  if (!count) return std::unexpected(errors::Wrapf("resolve frozen competitor analysis count", count.error()));
  if (o.BenchmarkCount != *count || o.RequiredCount != *count) {
    return fail("--benchmark-count and --required-count must equal the current frozen Workflow analysis count");
  }
  if (bindingTrimmed(o.ReportTitle) != plan.ReportStem)
    return fail("--report-title must equal the current Workflow report_stem");
  if (auto own = validateCompetitorWorkflowOwnStoreFlag(o.OwnStoreURL, plan); !own) return own;
  auto blank = [](const std::string& s) { return strutil::TrimSpace(s).empty(); };
  if (strutil::EqualFold(strutil::TrimSpace(plan.Mode), "product")) {
    if (o.ProductURLs.size() != 1 ||
        bindingTrimmed(o.ProductURLs.front()) != bindingTrimmed(plan.Parameters.ProductURL)) {
      return fail("--product-url must equal the current Workflow target product");
    }
    if (!blank(o.SupplierSearchJSON) || !blank(o.RepresentativeProductsJSON) || !blank(o.CustomerProfileJSON)) {
      return fail("product Workflow collect must not accept benchmark/store evidence inputs");
    }
    return {};
  }
  if (!blank(o.Keyword)) {
    return fail(
        "Workflow collect must not accept --keyword; execute the returned discover-keyword-suppliers action first");
  }
  if (!blank(o.CustomerProfileJSON) && !bindingCustomerProfileEnabled(plan, false)) {
    return fail("--customer-profile-json is not enabled by the current Workflow output level");
  }
  const struct {
    const std::string& value;
    std::string_view file;
    std::string_view flag;
  } inputs[] = {
      {o.SupplierSearchJSON, "supplier_selection_results.json", "--supplier-search-json"},
      {o.RepresentativeProductsJSON, "buyer_behavior_summary.json", "--representative-products-json"},
      {o.CustomerProfileJSON, "customer_profile_summary.json", "--customer-profile-json"},
  };
  for (const auto& in : inputs) {
    if (blank(in.value)) continue;
    if (auto bound = validateCompetitorWorkflowBoundPath(context, dir, in.value, in.file, in.flag); !bound) {
      return bound;
    }
  }
  if (!o.StoreURLs.empty() || !o.ProductURLs.empty() || !blank(o.ProductSearchJSON)) {
    return fail("Workflow collect must use only its canonical supplier and evidence artifacts");
  }
  return {};
}

}  // namespace sellbox::app::competitor

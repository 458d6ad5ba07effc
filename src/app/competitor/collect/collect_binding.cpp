/*
 * Compares the collect flags with the plan of the workflow run in the output directory and stops
 * at the first difference. Mode, counts, report title and own store are checked whatever the
 * plan's mode; a product plan then ends with its single target URL, while the others go on to the
 * keyword ban and the evidence files. Failures are returned as plain errors, and runCollect puts
 * their text into the hint of a validation error.
 */
#include "app/competitor/collect/collect_binding.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// Gives the run directory in absolute form, with a blank flag meaning the working directory. The
// binding lookup and the evidence path checks use this same value.
std::string bindingOutputDir(const AnalysisCollectOptions& o) {
  const std::string dir(strutil::TrimSpace(o.OutputDir));
  return analysisAbs(dir.empty() ? "." : dir);
}

// An output level the lookup does not find counts as no profiles, and excluding "buyer_profile"
// switches them off even at a level that has them.
bool bindingCustomerProfileEnabled(const ca::WorkflowPlan& plan) {
  const ca::WorkflowOutputLevelLookup level =
      ca::CompetitorWorkflowOutputLevelSpec(ca::CompetitorWorkflowOutputLevel(plan));
  return level.Found && level.Spec.CustomerProfiles && !ca::competitorWorkflowExcludes(plan, "buyer_profile");
}

// The plan's count, or once a selection has been frozen for a plan that
// selects, the number of stores that selection leaves to analyse.
std::expected<std::int64_t, errors::Error> bindingFrozenAnalysisCount(const ctx::Context& context,
                                                                      const std::string& dir,
                                                                      const ca::WorkflowPlan& plan) {
  if (plan.Parameters.SelectionCount <= 0) return plan.Parameters.Count;
  const std::string receipt = pathutils::JoinPath(dir, "supplier_selection_receipt.json");
  struct stat st {};
  // A missing receipt means that the selection is not frozen yet and the plan's count still holds.
  // Another failure, such as a denied directory, is returned, because falling back would check the
  // flags against a count that may no longer apply.
  if (::stat(receipt.c_str(), &st) != 0) {
    if (errno == ENOENT) return plan.Parameters.Count;
    return std::unexpected(errors::FromErrno("stat", receipt, errno));
  }
  return ca::EffectiveCompetitorWorkflowAnalysisCountContext(context, dir, plan);
}

}  // namespace

bool workflowCollectRequiresCustomerProfile(const ctx::Context& /*context*/,
                                                      const AnalysisCollectOptions& o) {
  // A binding that cannot be loaded also gives false here;
  // validateCompetitorWorkflowCollectBinding is where such an error is reported.
  auto binding = loadOptionalCompetitorWorkflowBinding(ctx::Context::Background(), bindingOutputDir(o));
  if (!binding || !binding->Bound) return false;
  return bindingCustomerProfileEnabled(binding->Plan);
}

std::expected<void, errors::Error> validateCompetitorWorkflowCollectBinding(const ctx::Context& context,
                                                                            const AnalysisCollectOptions& o) {
  const std::string dir = bindingOutputDir(o);
  auto binding = loadOptionalCompetitorWorkflowBinding(context, dir);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->Bound) return {};
  const ca::WorkflowPlan& plan = binding->Plan;
  auto fail = [](const char* text) { return std::unexpected(errors::New(text)); };
  if (!strutil::EqualFold(strutil::TrimSpace(o.Mode), strutil::TrimSpace(plan.Mode))) {
    return fail("--mode must equal the current Workflow plan");
  }
  auto count = bindingFrozenAnalysisCount(context, dir, plan);
  if (!count) return std::unexpected(count.error());
  // Both counts have to match: with a frozen count of 3, --benchmark-count 3 and a required count
  // left at 0 is refused, although the engine would read 0 as the benchmark count.
  if (o.BenchmarkCount != *count || o.RequiredCount != *count) {
    return fail("--benchmark-count and --required-count must equal the current frozen Workflow analysis count");
  }
  if (strutil::TrimSpace(o.ReportTitle) != plan.ReportStem)
    return fail("--report-title must equal the current Workflow report_stem");
  if (auto own = validateCompetitorWorkflowOwnStoreFlag(o.OwnStoreURL, plan); !own) return own;
  auto blank = [](const std::string& s) { return strutil::TrimSpace(s).empty(); };
  if (plan.Mode == "product") {
    // The size test comes first because front() on an empty list is undefined.
    if (o.ProductURLs.size() != 1 ||
        strutil::TrimSpace(o.ProductURLs.front()) != strutil::TrimSpace(plan.Parameters.ProductURL)) {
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
  const bool profiles = bindingCustomerProfileEnabled(plan);
  // A profile file is refused when the plan takes none; when it does, the path is checked further
  // down with the other evidence.
  if (!profiles && !blank(o.CustomerProfileJSON)) {
    return fail("--customer-profile-json is not enabled by the current Workflow output level");
  }
  if (auto bound = validateCompetitorWorkflowBoundPath(dir, o.SupplierSearchJSON, "supplier_selection_results.json",
                                                       "--supplier-search-json");
      !bound) {
    return bound;
  }
  if (auto bound = validateCompetitorWorkflowBoundPath(dir, o.RepresentativeProductsJSON,
                                                       "buyer_behavior_summary.json", "--representative-products-json");
      !bound) {
    return bound;
  }
  if (profiles) {
    if (auto bound = validateCompetitorWorkflowBoundPath(dir, o.CustomerProfileJSON, "customer_profile_summary.json",
                                                         "--customer-profile-json");
        !bound) {
      return bound;
    }
  }
  // Product plans have returned by now. For the rest, extra stores or products would bring in data
  // from outside the run's own artifacts.
  if (!o.StoreURLs.empty() || !o.ProductURLs.empty() || !blank(o.ProductSearchJSON)) {
    return fail("Workflow collect must use only its canonical supplier and evidence artifacts");
  }
  return {};
}

}  // namespace sellbox::app::competitor

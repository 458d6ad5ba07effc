/*
 * Holds a command to the workflow run whose directory it works in, by comparing its options with
 * the run's frozen plan and files. A collect first learns whether its output directory is a run;
 * if so, mode, count, title, own store and evidence paths are checked against the plan, and if
 * not, it goes unchecked. The last functions reduce the current store account to a hash and keep
 * it in a fetch binding, so a later step can tell that the store has changed since the receipt it
 * continues from.
 */
#include "app/competitor/workflow_binding.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/competitor_paths.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::competitor {
// Declared here because bindingInheritedArtifact calls it from the unnamed namespace, ahead of its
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
  // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it. A
  // dangling link also ends up here, since stat looks for its target.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(errors::FromErrno("stat", path, errno));
}

// A blank output directory means the working directory. Both collect functions below go through
// this helper, so they look for the run in the same place.
std::string bindingOutputDir(const competitorAnalysisCollectOptions& o) {
  const std::string dir = bindingTrimmed(o.OutputDir);
  return competitorAnalysisAbs(dir.empty() ? "." : dir);
}

// The artifact key an extension receipt files a canonical input under.
std::string_view bindingExtensionKey(std::string_view file) {
  // The key is not always the file's stem: buyer_behavior_summary.json is filed under
  // shop_product_summary. A file without a key yields an empty view, which
  // bindingInheritedArtifact takes as not inheritable.
  if (file == "supplier_selection_results.json") return "supplier_selection_results";
  if (file == "buyer_behavior_summary.json") return "shop_product_summary";
  if (file == "customer_profile_summary.json") return "customer_profile_summary";
  return {};
}

// Cleans by text alone: "/runs/a/../b/" becomes "/runs/b/" and then "/runs/b". Links are not
// resolved, so a link named by the path is still visible to the lstat in
// validateCompetitorWorkflowBoundPath. The label only serves the error text.
std::expected<std::string, errors::Error> bindingAbsClean(std::string_view path, std::string_view label) {
  std::error_code ec;
  // A blank path names the working directory, as it does for any tool.
  fs::path abs = fs::absolute(fs::path(path.empty() ? std::string(".") : std::string(path)), ec);
  if (ec) return std::unexpected(errors::Wrapf("resolve " + std::string(label), errors::New(ec.message())));
  std::string clean = abs.lexically_normal().string();
  // A cleaned directory path keeps no trailing separator.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The cleaned path of the parent run's artifact that the run's valid
// extension receipt lists for `expectedFile`, when `given` names it.
std::optional<std::string> bindingInheritedArtifact(const std::string& outputDir, std::string_view expectedFile,
                                                    const std::string& given) {
  // Every failure from here on reads as not inherited, so the caller gives one refusal naming the
  // expected artifact, whether the plan, the receipt or the entry was at fault.
  const std::string_view key = bindingExtensionKey(expectedFile);
  if (key.empty()) return std::nullopt;
  const ctx::Context& background = ctx::Context::Background();
  ca::WorkflowPlanLoad plan = ca::LoadCompetitorWorkflowPlanContext(background, outputDir);
  if (plan.Err) return std::nullopt;
  auto receipt = ca::LoadAndValidateCompetitorWorkflowExtensionReceiptContext(background, outputDir, plan.Plan);
  if (!receipt) return std::nullopt;
  auto it = receipt->Artifacts.find(std::string(key));
  if (it == receipt->Artifacts.end() || !sameWorkflowBoundPath(it->second.Path, given)) return std::nullopt;
  // The path as the receipt spells it is returned, not the given one. The two were compared
  // ignoring case, so they can differ in spelling, and the link check should look at the listed
  // file.
  auto listed = bindingAbsClean(strutil::TrimSpace(it->second.Path), "");
  if (!listed) return std::nullopt;
  return *listed;
}

// True when the plan's output level is known, that level includes customer profiles, and the plan
// does not exclude buyer_profile. An unknown level counts as off.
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
  // With SelectionCount 0 and Count 5 the answer is 5 at once. With SelectionCount 20 it is still
  // 5 until the receipt exists; from then on the frozen selection decides, and may leave fewer,
  // say 3.
  if (plan.Parameters.SelectionCount <= 0) return plan.Parameters.Count;
  const std::string receipt = pathutils::JoinPath(dir, "supplier_selection_receipt.json");
  struct stat st {};
  if (::stat(receipt.c_str(), &st) != 0) {
    // Only an absent receipt means that nothing is frozen yet. Other failures are returned, since
    // falling back to the plan's count could overlook a frozen selection.
    if (errno == ENOENT) return plan.Parameters.Count;
    return std::unexpected(errors::FromErrno("stat", receipt, errno));
  }
  return ca::EffectiveCompetitorWorkflowAnalysisCountContext(context, dir, plan);
}

}  // namespace

// Distinguishes three outcomes: an unbound value, a bound value with state and plan filled in, and
// an error. Callers must test Bound before using Plan, which is left at its default when unbound.
std::expected<competitorWorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBinding(
    const ctx::Context& context, const std::string& outputDir) {
  const char* kBoth = "workflow-bound output directory must contain both workflow_state.json and workflow_plan.json";
  auto state = bindingFilePresent(pathutils::JoinPath(outputDir, ca::kWorkflowStateFile));
  auto plan = bindingFilePresent(pathutils::JoinPath(outputDir, ca::kWorkflowPlanFile));
  // A failed query is an error and not an unbound directory; otherwise a run that cannot be looked
  // at would escape the checks its callers make.
  if (!state || !plan) return std::unexpected(errors::New(kBoth));
  competitorWorkflowBinding out;
  if (!*state && !*plan) return out;
  if (*state != *plan) return std::unexpected(errors::New(kBoth));
  ca::WorkflowStateLoad loadedState = ca::LoadCompetitorWorkflowStateContext(context, outputDir);
  if (loadedState.Err) return std::unexpected(loadedState.Err);
  ca::WorkflowPlanLoad loadedPlan = ca::LoadCompetitorWorkflowPlanContext(context, outputDir);
  if (loadedPlan.Err) return std::unexpected(loadedPlan.Err);
  // Each file may load well and still come from a different run, for instance after one was copied
  // over. Checking a command against such a pair would mix two runs.
  if (loadedState.State.RunID != loadedPlan.Plan.RunID) {
    return std::unexpected(errors::New("workflow state and plan run_id mismatch"));
  }
  // Set only after both loads and the run id comparison, so Bound never goes with a half-filled
  // binding.
  out.Bound = true;
  out.State = std::move(loadedState.State);
  out.Plan = std::move(loadedPlan.Plan);
  return out;
}

// Blank is compared like any other value: a plan without an own store demands a blank flag, and a
// plan with one refuses a missing flag. The comparison is exact apart from surrounding space, so a
// different letter case is refused.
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

// A blank argument stands for the working directory, so two blanks match each other.
bool sameWorkflowBoundPath(std::string_view a, std::string_view b) {
  auto left = bindingAbsClean(strutil::TrimSpace(a), "");
  auto right = bindingAbsClean(strutil::TrimSpace(b), "");
  return left && right && strutil::EqualFold(*left, *right);
}

// Compares names first and looks at the disk second. A blank input resolves to the working
// directory instead of the expected file, so leaving the flag out is refused as well.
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
    inspect = std::move(*inherited);
  }
  struct stat st {};
  // lstat reports on the link itself where stat would report on its target and never show S_ISLNK.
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

// Answers false for a broken binding as well as for an unbound directory, so false does not prove
// that the run is sound; validateCompetitorWorkflowCollectBinding returns the fault itself. The
// passed context is ignored, so cancelling it does not affect the answer.
bool competitorWorkflowCollectRequiresCustomerProfile(const ctx::Context& /*context*/,
                                                      const competitorAnalysisCollectOptions& o) {
  auto binding = loadOptionalCompetitorWorkflowBinding(ctx::Context::Background(), bindingOutputDir(o));
  if (!binding || !binding->Bound) return false;
  return bindingCustomerProfileEnabled(binding->Plan);
}

// Returns the first mismatch between the collect options and the plan. Mode, counts, title and own
// store are checked for every bound run; after that a product run and a store run part ways,
// because they accept opposite inputs.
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
  auto count = bindingFrozenAnalysisCount(context, dir, plan);
  if (!count) return std::unexpected(count.error());
  // Both flags must carry the effective count. If the plan says 5 and the frozen selection leaves
  // 3, then 3 and 3 pass while 5 and 5 are refused.
  if (o.BenchmarkCount != *count || o.RequiredCount != *count) {
    return fail("--benchmark-count and --required-count must equal the current frozen Workflow analysis count");
  }
  if (bindingTrimmed(o.ReportTitle) != plan.ReportStem)
    return fail("--report-title must equal the current Workflow report_stem");
  if (auto own = validateCompetitorWorkflowOwnStoreFlag(o.OwnStoreURL, plan); !own) return own;
  auto blank = [](const std::string& s) { return strutil::TrimSpace(s).empty(); };
  if (plan.Mode == "product") {
    // The size is tested first because front() on an empty list is undefined. A second URL is
    // refused even when the first one matches.
    if (o.ProductURLs.size() != 1 ||
        bindingTrimmed(o.ProductURLs.front()) != bindingTrimmed(plan.Parameters.ProductURL)) {
      return fail("--product-url must equal the current Workflow target product");
    }
    if (!blank(o.SupplierSearchJSON) || !blank(o.RepresentativeProductsJSON) || !blank(o.CustomerProfileJSON)) {
      return fail("product Workflow collect must not accept benchmark/store evidence inputs");
    }
    // Product runs end here; the path checks below would demand the very evidence files just
    // refused.
    return {};
  }
  if (!blank(o.Keyword)) {
    return fail(
        "Workflow collect must not accept --keyword; execute the returned discover-keyword-suppliers action first");
  }
  const bool profiles = bindingCustomerProfileEnabled(plan);
  // With profiles off the flag must be blank. With them on, the path check further down makes it
  // mandatory, since a blank path matches no artifact.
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
  // These inputs would bring in stores or products from outside the frozen selection, so they are
  // refused even when the canonical files are given too.
  if (!o.StoreURLs.empty() || !o.ProductURLs.empty() || !blank(o.ProductSearchJSON)) {
    return fail("Workflow collect must use only its canonical supplier and evidence artifacts");
  }
  return {};
}

// Hashes a tagged identity, preferring the zel id and falling back to provider plus connector
// account. Hashes are compared with those frozen in receipts, so changing the tags, the order or
// the trimming would make existing runs see a changed store.
std::expected<std::string, errors::Error> competitorBoundStoreIdentityRefFor(const tarvostorage::AccountBinding& b) {
  std::string identity;
  const std::string zel = bindingTrimmed(b.BusinessZelID);
  if (b.HasZelID && !zel.empty()) {
    identity = "zel_id";
    // The NUL is appended by itself because a C string ends at its first NUL. It keeps fields
    // apart: provider "ab" with account "c" and provider "a" with account "bc" would otherwise
    // hash alike.
    identity.push_back('\0');
    identity += zel;
  } else {
    const std::string provider = bindingTrimmed(b.Provider);
    const std::string account = bindingTrimmed(b.ConnectorAccountID);
    if (provider.empty() || account.empty()) {
      return std::unexpected(errors::New("current bound store has no stable business account identity"));
    }
    identity = "connector_account";
    identity.push_back('\0');
    identity += provider;
    identity.push_back('\0');
    identity += account;
  }
  return "sha256:" + strutil::SHA256Hex(identity);
}

std::expected<std::string, errors::Error> competitorBoundStoreIdentityRef(const ctx::Context& context) {
  const competitorStorageResolverFactoryFunc& factory = competitorStorageResolverFactory();
  if (!factory) {
    return std::unexpected(errors::New("competitor-analysis account resolver is not configured"));
  }
  std::shared_ptr<const tarvostorage::Resolver> resolver = factory();
  // A configured factory may still hand back null, which gets the same error as having no factory.
  if (!resolver) return std::unexpected(errors::New("competitor-analysis account resolver is not configured"));
  auto binding = resolver->ResolveCurrentAccountBinding(context, "ulvo");
  if (!binding) return std::unexpected(binding.error());
  return competitorBoundStoreIdentityRefFor(*binding);
}

// Fills the store reference in the binding and returns a status: empty when the current store
// resolved, the unavailable status when it did not, an error when the run cannot go on. Given a
// receipt file, the reference comes from that receipt; without one, the current store is frozen
// for the first time.
std::expected<std::string, errors::Error> bindCompetitorBoundOwnStoreFromReceipt(const ctx::Context& context,
                                                                                const std::string& outputDir,
                                                                                competitorFetchBinding& binding,
                                                                                std::string_view receiptFile,
                                                                                std::string_view label) {
  std::string frozen;
  if (!strutil::TrimSpace(receiptFile).empty()) {
    const std::string path = pathutils::JoinPath(outputDir, receiptFile);
    auto bytes = ca::readFileContext(context, path);
    if (!bytes) {
      // A named receipt that cannot be read ends the step. Carrying on as if none were named would
      // freeze whatever store is current now.
      return std::unexpected(errors::Wrapf("read frozen " + std::string(label) + " store binding", bytes.error()));
    }
    const std::string missing = std::string(label) + " receipt does not contain a frozen bound-store identity";
    auto receipt = jsonstrict::Decode(*bytes);
    if (!receipt || !receipt->is_object()) return std::unexpected(errors::New(missing));
    auto it = receipt->find("binding");
    if (it == receipt->end() || !it->is_object()) return std::unexpected(errors::New(missing));
    auto stored = competitorFetchBindingFromJSON(*it);
    if (!stored || stored->BoundStoreIdentityRef.empty()) return std::unexpected(errors::New(missing));
    frozen = stored->BoundStoreIdentityRef;
  }
  // A run that began without a store stays that way: the resolver is not even asked, so a store
  // connected later does not slip into the run halfway.
  if (frozen == kCompetitorBoundStoreUnavailable) {
    binding.BoundStoreIdentityRef = std::string(kCompetitorBoundStoreUnavailable);
    return std::string(kCompetitorBoundStoreUnavailableStatus);
  }
  auto current = competitorBoundStoreIdentityRef(context);
  if (!frozen.empty()) {
    binding.BoundStoreIdentityRef = frozen;
    // Losing the account is no sign of a different store, so the frozen reference is kept and only
    // the status says unavailable.
    if (!current) return std::string(kCompetitorBoundStoreUnavailableStatus);
    // If the receipt holds the hash of one store and the current account gives another, the run
    // stops, since its evidence would come from two stores.
    if (*current != frozen) {
      return std::unexpected(errors::New("current bound store changed after " + std::string(label) +
                                         "; start a new full_report run"));
    }
    return std::string();
  }
  if (current) {
    binding.BoundStoreIdentityRef = *current;
    return std::string();
  }
  // On a first freeze the resolver's error is dropped and the marker is stored in its place. A
  // later step that reads it from a receipt takes the early return above.
  binding.BoundStoreIdentityRef = std::string(kCompetitorBoundStoreUnavailable);
  return std::string(kCompetitorBoundStoreUnavailableStatus);
}

std::expected<std::string, errors::Error> bindCompetitorBoundOwnStore(const ctx::Context& context,
                                                                     const std::string& outputDir,
                                                                     competitorFetchBinding& binding,
                                                                     bool fromShopProductReceipt) {
  if (fromShopProductReceipt) {
    return bindCompetitorBoundOwnStoreFromReceipt(context, outputDir, binding, "shop_product_fetch_receipt.json",
                                                  "shop-product collection");
  }
  // An empty receipt name selects the first freeze; the label is then unused, as it appears only
  // in receipt errors.
  return bindCompetitorBoundOwnStoreFromReceipt(context, outputDir, binding, "", "");
}

}  // namespace sellbox::app::competitor

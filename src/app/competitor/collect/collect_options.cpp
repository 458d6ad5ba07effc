/*
 * Sets up, adjusts and checks the options of a browser collection before any browser work starts.
 * The record is filled from the engine's defaults, the flag functions bind its fields so that
 * parsing writes straight into it, and the count adjustment then needs the parsed flags to tell
 * typed values from defaults. Validation reads the finished record, so it belongs after that
 * adjustment. Mode resolution is shared by validation, which takes the mode as typed, and by the
 * single-product test, which takes it trimmed and in lower case.
 */
#include "app/competitor/collect/collect_options.hpp"

#include <sys/stat.h>

#include "app/competitor/collect/collect_binding.hpp"
#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/collect.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

// Whitespace alone counts as no value, so a flag given as "  " is treated like one left out.
bool collectOptionBlank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// Store inputs turn an "auto" mode into store mode; `raw` keeps the mode
// and the files as typed, otherwise both are trimmed first.
std::string collectResolvedMode(const AnalysisCollectOptions& o, bool raw) {
  // Only "auto" is resolved further. Other text is returned even if it names no known mode, which
  // leaves rejecting it to the engine's validation.
  const std::string mode = raw ? o.Mode : strutil::Lower(strutil::TrimSpace(o.Mode));
  if (mode != "auto") return mode;
  // With raw set, an own store URL of two spaces counts as given; without it, the same value
  // counts as absent.
  const bool storeInputs = raw ? (!o.SupplierSearchJSON.empty() || !o.OwnStoreURL.empty())
                               : (!collectOptionBlank(o.SupplierSearchJSON) || !collectOptionBlank(o.OwnStoreURL));
  // The || binds tighter than the ?:, so either kind of store input selects "store". Auto mode
  // with a store URL and a product URL therefore resolves to "store", and with the product URL
  // alone to "product".
  return !o.StoreURLs.empty() || storeInputs ? "store" : "product";
}

}  // namespace

// Fields are copied one by one, so a default newly added to the engine reaches the commands only
// once it has a line here. The flag functions offer most of these values as flag defaults, so the
// record has to be filled before flags are registered.
AnalysisCollectOptions defaultCompetitorAnalysisCollectOptions() {
  const competitoranalysis::Config def = competitoranalysis::DefaultConfig();
  AnalysisCollectOptions o;
  o.Mode = def.Mode;
  o.BrowserMode = def.BrowserMode;
  o.CDPURL = def.CDPURL;
  o.CDPBasePort = def.CDPBasePort;
  o.Concurrency = def.Concurrency;
  o.AnalysisFocus = def.AnalysisFocus;
  o.BenchmarkCount = def.BenchmarkCount;
  o.RequiredCount = def.RequiredCount;
  o.ProductsPerStore = def.ProductsPerStore;
  o.ScrollPasses = def.ScrollPasses;
  o.OutputDir = def.OutputDir;
  // The --timeout help text names a 4m30s budget for the whole primary collection. Page collection
  // that uses its full 4 minutes thus leaves 30 seconds for product enrichment.
  o.Timeout = std::chrono::minutes(4);
  return o;
}

// The flags keep pointers into the record, so it must stay alive and in place until the command
// line has been parsed.
void addCompetitorAnalysisBrowserFlags(cobracmd::Command& cmd, AnalysisCollectOptions& options) {
  cobracmd::FlagSet& flags = cmd.Flags();
  flags.StringVar(&options.BrowserMode, "browser-mode", "", options.BrowserMode, "Browser mode: auto or existing");
  flags.StringVar(&options.CDPURL, "cdp-url", "", options.CDPURL, "Coordinator Chrome DevTools endpoint");
  flags.StringVar(&options.ChromePath, "chrome-path", "", "", "Optional Chrome executable path");
}

void addCompetitorAnalysisCollectFlags(cobracmd::Command& cmd, AnalysisCollectOptions& o) {
  cobracmd::FlagSet& f = cmd.Flags();
  f.StringVar(&o.Mode, flagnames::kFlagMode, "", o.Mode, "Analysis mode: auto, product, store, or benchmark");
  // The three browser flags are registered here as well, so a command that calls this function
  // must not add the browser group again on the same flag set.
  addCompetitorAnalysisBrowserFlags(cmd, o);
  f.StringArrayVar(&o.WorkerCDPURLs, "worker-cdp-url", "", o.WorkerCDPURLs,
                   "Worker Chrome DevTools endpoint; repeatable");
  f.IntVar(&o.CDPBasePort, "cdp-base-port", "", o.CDPBasePort, "Base port for auto-started CDP endpoints");
  f.StringVar(&o.ChromeUserDataRoot, "chrome-user-data-root", "", o.ChromeUserDataRoot,
              "Optional Chrome user-data root for auto mode");
  f.BoolVar(&o.Headless, "headless", "", o.Headless, "Start auto-managed Chrome headless");
  f.BoolVar(&o.KeepBrowser, "keep-browser", "", o.KeepBrowser, "Keep auto-managed browser processes after collection");
  f.IntVar(&o.Concurrency, "concurrency", "", o.Concurrency, "Benchmark worker concurrency");
  f.StringVar(&o.AnalysisFocus, "analysis-focus", "", o.AnalysisFocus,
              "Analysis focus: auto, full, homepage, listing, price, or portfolio");
  f.StringVar(&o.ReportTitle, flagnames::kFlagReportTitle, "", o.ReportTitle,
              "Business report title used to derive one normalized MD/HTML/XLSX filename stem");
  f.StringVar(&o.Keyword, flagnames::kFlagKeyword, "", o.Keyword,
              "Keyword used when search JSON or URLs are unavailable");
  f.StringArrayVar(&o.ProductURLs, flagnames::kFlagProductUrl, "", o.ProductURLs, "Veltrix product URL; repeatable");
  f.StringArrayVar(&o.StoreURLs, flagnames::kFlagStoreUrl, "", o.StoreURLs, "Veltrix store URL; repeatable");
  f.StringVar(&o.OwnProductURL, "own-product-url", "", o.OwnProductURL, "Own product URL for comparison");
  f.StringVar(&o.OwnStoreURL, flagnames::kFlagOwnStoreUrl, "", o.OwnStoreURL, "Own store URL for comparison");
  f.StringVar(&o.ProductSearchJSON, "product-search-json", "", o.ProductSearchJSON, "Product search result JSON");
  f.StringVar(&o.SupplierSearchJSON, "supplier-search-json", "", o.SupplierSearchJSON, "Supplier search result JSON");
  f.StringVar(&o.RepresentativeProductsJSON, "representative-products-json", "", o.RepresentativeProductsJSON,
              "buyer_behavior_summary.json containing exact representative products");
  f.StringVar(&o.CustomerProfileJSON, "customer-profile-json", "", o.CustomerProfileJSON,
              "customer_profile_summary.json containing deterministic buyer profile facts");
  f.IntVar(&o.BenchmarkCount, "benchmark-count", "", o.BenchmarkCount, "Number of competitors/products to collect");
  f.IntVar(&o.RequiredCount, "required-count", "", o.RequiredCount,
           "Required user-requested coverage; defaults to --benchmark-count");
  f.IntVar(&o.ProductsPerStore, "products-per-store", "", o.ProductsPerStore, "Representative products per store");
  f.IntVar(&o.ScrollPasses, "scroll-passes", "", o.ScrollPasses, "Page scroll passes for extraction");
  f.StringVar(&o.OutputDir, flagnames::kFlagOutputDir, "", o.OutputDir, "Output directory");
  f.DurationVar(&o.Timeout, flagnames::kFlagTimeout, "", o.Timeout,
                "Maximum page collection runtime within the 4m30s collect primary budget; exact product enrichment "
                "uses only the remaining budget");
}

// Runs after parsing, since it depends on which flags were typed. Three store URLs set both counts
// to 3, and eight set them to 5. Typing either count flag leaves both counts alone, even if the
// typed value equals the default.
void applyExplicitStoreURLCount(cobracmd::Command& cmd, AnalysisCollectOptions& o) {
  if (o.StoreURLs.empty()) return;
  auto changed = [&](std::string_view name) {
    const cobracmd::Flag* flag = cmd.Flags().Lookup(name);
    // A command that lacks the flag gives a null lookup, which counts as not typed.
    return flag != nullptr && flag->Changed;
  };
  if (changed("benchmark-count") || changed("required-count")) return;
  const int n = o.StoreURLs.size() > 5 ? 5 : static_cast<int>(o.StoreURLs.size());
  o.BenchmarkCount = n;
  o.RequiredCount = n;
}

std::expected<void, errors::Error> validateCompetitorAnalysisCollectOptions(const ctx::Context& context,
                                                                            const AnalysisCollectOptions& o) {
  const std::string mode = collectResolvedMode(o, true);
  // The engine gets the resolved mode as a separate argument because the configuration copied from
  // the options may still say "auto".
  if (auto checked = competitoranalysis::ValidateConfig(mode, analysisNativeConfig(o)); !checked) {
    return std::unexpected(analysisValidationError(checked.error().Text(), reasons::kInvalidParameterValue));
  }
  const bool storeLike = mode == "store" || mode == "benchmark";
  // Keyword discovery means that stores have to be found from the keyword because no other store
  // input names them. Auto mode with just a keyword resolves to "product", so it does not count as
  // discovery.
  const bool keywordDiscovery = storeLike && !collectOptionBlank(o.Keyword) &&
                                collectOptionBlank(o.SupplierSearchJSON) && o.StoreURLs.empty() &&
                                collectOptionBlank(o.OwnStoreURL);
  const bool profile = !collectOptionBlank(o.CustomerProfileJSON);
  if (mode == "product" && profile) {
    return std::unexpected(analysisValidationError("product mode does not accept --customer-profile-json",
                                                             reasons::kInvalidParameterValue));
  }
  if (keywordDiscovery && profile) {
    return std::unexpected(analysisValidationError(
        "keyword discovery does not accept --customer-profile-json before canonical suppliers are locked",
        reasons::kInvalidParameterValue));
  }
  // The workflow lookup comes last in the condition, so it runs only when the mode needs a profile
  // and none was given.
  if (storeLike && !keywordDiscovery && !profile && workflowCollectRequiresCustomerProfile(context, o)) {
    return std::unexpected(analysisValidationError(
        "--customer-profile-json is required for store or benchmark mode", reasons::kMissingRequiredParameter));
  }
  // Blank inputs are optional and skipped. Each other path must pass the path check before stat
  // touches it, and the first failure ends validation. File contents are not read here.
  for (const std::string* input :
       {&o.ProductSearchJSON, &o.SupplierSearchJSON, &o.RepresentativeProductsJSON, &o.CustomerProfileJSON}) {
    if (collectOptionBlank(*input)) continue;
    auto resolved = validate::SafeInputPath(*input);
    if (!resolved) return std::unexpected(resolved.error());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
      return std::unexpected(
          analysisValidationError("search JSON file does not exist", reasons::kInvalidParameterValue, *input));
    }
  }
  return {};
}

// Auto mode qualifies too if it resolves to "product". One product URL plus a store URL resolves
// to "store" and fails the test, as do two product URLs.
bool analysisProductContextCandidate(const AnalysisCollectOptions& o) {
  return collectResolvedMode(o, false) == "product" && o.ProductURLs.size() == 1 && collectOptionBlank(o.Keyword) &&
         collectOptionBlank(o.ProductSearchJSON);
}

// The engine's reported mode and the options must agree. A product run started from a keyword
// still fails, because its options name no exact product.
bool analysisExactProductContextRequested(const AnalysisCollectOptions& o,
                                                    const competitoranalysis::CollectSummary& summary) {
  return strutil::EqualFold(strutil::TrimSpace(summary.Mode), "product") &&
         analysisProductContextCandidate(o);
}

// Converting to the base type copies every engine field and drops the report title. A field added
// to the engine's configuration is carried along without a change here, and edits to the returned
// copy do not reach the options.
competitoranalysis::Config analysisNativeConfig(const AnalysisCollectOptions& o) {
  return static_cast<const competitoranalysis::Config&>(o);
}

}  // namespace sellbox::app::competitor

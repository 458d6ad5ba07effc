// One competitor collection run, in order: normalise and validate the configuration, load and fingerprint the
// search inputs, open the browser pool, run the product, store or benchmark collection, summarise quality and
// coverage, and publish the result as a snapshot. A deadline after the run is a collection time-out and
// publishes nothing.
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/artifacts/snapshot.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "competitoranalysis/devtools/connection.hpp"
#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/pages/homepage.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/report/report_fragments.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string trimLower(const std::string& s) { return strutil::Lower(strutil::Trim(s)); }

// Expects a resolved mode: "auto" gives false here and would get the limits of product mode.
bool storeMode(const std::string& mode) { return mode == "store" || mode == "benchmark"; }

errors::Error fail(const std::string& text) { return errors::New(text); }

}  // namespace

std::string formatElapsed(std::chrono::nanoseconds d) {
  std::int64_t total = (d.count() + 500'000'000) / 1'000'000'000;
  // A negative duration of two seconds comes out as -1 after the rounding above; it is shown as
  // "0s".
  if (total < 0) total = 0;
  std::int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// Describes how far the run came: stores with status "ok" are counted as complete, and the others
// are listed as pending by their home URL. A partial store is therefore pending, and a store
// without a usable home URL appears in neither.
errors::Error timeoutError(const std::string& phase, Clock::time_point start, errors::Error cause,
                           const Config& config, const AnalysisResult& partial) {
  CollectionTimeoutError t;
  t.Phase = phase;
  t.Elapsed = formatElapsed(Clock::now() - start);
  for (const StoreBenchmark& s : partial.Stores) {
    if (s.Status.Status == "ok") {
      ++t.CompletedStores;
    } else if (std::string home = storeHomeURL(s.Candidate.StoreURL); !home.empty()) {
      t.PendingDomains.push_back(home);
    }
  }
  // Falls back to the benchmark count when no required count was set, so the message still names a
  // target.
  t.RequiredStores = config.RequiredCount >= 1 ? config.RequiredCount : config.BenchmarkCount;
  if (!cause) cause = errors::New("collection deadline exceeded");
  // The text is taken before t is moved into the error; afterwards its fields could already be
  // empty.
  std::string text = t.Text();
  // The record travels inside the error, which lets Collect find it again with errors::As and read
  // its phase.
  return errors::Typed(text, std::move(t), cause);
}

namespace {

// The report layer's part of a publication: facts for a result that carries
// none (built without summaries), and the fragments with their index.
ArtifactReportHooks reportArtifactHooks() {
  ArtifactReportHooks h;
  h.buildReportFacts = [](const AnalysisResult& result) -> std::expected<AnyValue, errors::Error> {
    // A default Value stands for the two inputs that are not at hand at this point; the facts then
    // rest on the result alone.
    static const Value none;
    return reportFactsValue(BuildReportFacts(none, none, result));
  };
  h.fragmentPaths = [](const std::string& snapshotDir, const AnyValue& facts) {
    // reportFactsOf reads its facts from a result, so the bare facts are put into an otherwise
    // empty one to pass through it.
    AnalysisResult carrier;
    carrier.ReportFacts = facts;
    return reportFragmentPaths(snapshotDir, reportFactsOf(carrier));
  };
  h.writeFragments = writeReportFragmentsContext;
  h.fragmentDescriptors = [](const std::string& snapshotDir, const std::map<std::string, std::string>& fragments,
                             const std::vector<ArtifactManifestFile>& files) {
    // Carries over path, size and checksum, the three values the report layer's own entry type is
    // filled with here.
    std::vector<ReportFragmentManifestEntry> manifest;
    manifest.reserve(files.size());
    for (const ArtifactManifestFile& f : files) manifest.push_back({f.Path, f.Size, f.SHA256});
    return reportFragmentDescriptors(snapshotDir, fragments, manifest);
  };
  return h;
}

}  // namespace

// Fills in the working parts of a Collector; each is a replaceable function, so a caller can swap
// one without touching Collect. No decoration fetcher is set here, and Collect starts a decoration
// session only when there is one.
Collector NewCollector() {
  Collector c;
  c.browserPoolFactory = NewBrowserPool;
  // The payload pointers are null when their flag was not given. They are replaced by empty values
  // here, so the check itself receives a value each time.
  c.customerProfileValidator = [](const AnyValue& profile, const AnyValue& suppliers,
                                  const std::vector<std::string>& store_urls, const std::string& own_store_url) {
    return ValidateCustomerProfileSummaryCoverage(profile ? *profile : Value(), suppliers ? *suppliers : Value(),
                                                  store_urls, own_store_url);
  };
  c.artifactWriter = [](const ctx::Context& context, const std::string& outputDir, const AnalysisResult& result) {
    return WriteArtifactsContext(context, outputDir, result, reportArtifactHooks());
  };
  c.reportFactsBuilder = [](const AnyValue& behavior, const AnyValue& profile, const AnalysisResult& result) {
    static const Value none;
    return reportFactsValue(BuildReportFacts(behavior ? *behavior : none, profile ? *profile : none, result));
  };
  return c;
}

// Fills unset fields first and cleans the text afterwards. A mode made only of spaces therefore
// counts as set, is trimmed to nothing, and is then refused by ValidateConfig instead of taking
// the default.
Config normalizeConfig(Config c) {
  Config d = DefaultConfig();
  if (c.Mode.empty()) c.Mode = d.Mode;
  if (c.BrowserMode.empty()) c.BrowserMode = d.BrowserMode;
  if (c.CDPURL.empty()) c.CDPURL = d.CDPURL;
  if (c.CDPBasePort == 0) c.CDPBasePort = d.CDPBasePort;
  if (c.AnalysisFocus.empty()) c.AnalysisFocus = d.AnalysisFocus;
  if (c.OutputDir.empty()) c.OutputDir = d.OutputDir;
  if (c.Timeout.count() == 0) c.Timeout = d.Timeout;
  // Zero means "as many as the benchmark count": with BenchmarkCount 3 it becomes 3.
  // BenchmarkCount itself gets no default here, so a zero there reaches ValidateConfig and is
  // refused.
  if (c.RequiredCount == 0) c.RequiredCount = c.BenchmarkCount;
  c.Mode = trimLower(c.Mode);
  c.BrowserMode = trimLower(c.BrowserMode);
  c.AnalysisFocus = trimLower(c.AnalysisFocus);
  return c;
}

// An explicit mode wins. Under "auto" one store input is enough for "store", even next to a
// keyword; a keyword alone gives "product". Benchmark mode is never chosen automatically.
std::string resolveMode(const Config& c) {
  if (c.Mode != "auto") return c.Mode;
  if (!c.StoreURLs.empty() || !c.SupplierSearchJSON.empty() || !c.OwnStoreURL.empty()) return "store";
  return "product";
}

// Starts with each part switched on, which is what "full" keeps, and lets a narrower focus replace
// the whole plan. "auto" becomes "listing" for product mode and "full" for the others.
CollectionPlan planFor(const std::string& mode, const std::string& focusIn) {
  std::string focus = focusIn;
  if (focus == "auto") focus = mode == "product" ? "listing" : "full";
  CollectionPlan p{true, true, true, true, true};
  if (focus == "homepage") p = {true, false, false, false, false};
  if (focus == "listing") p = {false, true, true, false, false};
  if (focus == "price") p = {false, true, false, true, false};
  if (focus == "portfolio") p = {false, true, false, false, true};
  // Has to follow the replacements above, since they would overwrite it. A price focus in product
  // mode includes product details whatever the price plan says.
  if (mode == "product" && focus == "price") p.ProductDetail = true;
  return p;
}

// Takes the resolved mode beside the configuration because both matter: c.Mode is checked as
// entered, while the limits and allowed inputs follow the resolved one. It stops at the first
// fault, so the order decides which message a user sees. The text fields must already be trimmed
// and in lower case.
std::expected<void, errors::Error> ValidateConfig(const std::string& mode, const Config& c) {
  auto bad = [](const std::string& t) { return std::unexpected(fail(t)); };
  if (c.Mode != "auto" && c.Mode != "product" && c.Mode != "store" && c.Mode != "benchmark") {
    return bad("--mode must be auto, product, store, or benchmark");
  }
  if (c.BrowserMode != "auto" && c.BrowserMode != "existing") return bad("--browser-mode must be auto or existing");
  static const std::vector<std::string> foci = {"auto", "full", "homepage", "listing", "price", "portfolio"};
  if (std::find(foci.begin(), foci.end(), c.AnalysisFocus) == foci.end()) {
    return bad("--analysis-focus must be auto, full, homepage, listing, price, or portfolio");
  }
  // Uses the resolved mode, so "auto" with only a keyword and a homepage focus is refused as well.
  if (mode == "product" && (c.AnalysisFocus == "homepage" || c.AnalysisFocus == "portfolio")) {
    return bad("--analysis-focus " + c.AnalysisFocus + " requires store or benchmark mode");
  }
  if (c.CDPBasePort < 1024 || c.CDPBasePort > 65535) return bad("--cdp-base-port must be between 1024 and 65535");
  if (c.Concurrency < 1 || c.Concurrency > 8) return bad("--concurrency must be between 1 and 8");
  // Store and benchmark runs are limited to 5, product runs to 20. The same limit holds for both
  // counts below.
  int limit = storeMode(mode) ? 5 : 20;
  if (c.BenchmarkCount < 1 || c.BenchmarkCount > limit) {
    return bad("--benchmark-count must be between 1 and " + std::to_string(limit) + " for " + mode + " mode");
  }
  // Repeats the fallback of normalizeConfig, so a configuration that did not pass through it is
  // judged the same way.
  int required = c.RequiredCount == 0 ? c.BenchmarkCount : c.RequiredCount;
  if (required < 1 || required > limit) {
    return bad("--required-count must be between 1 and " + std::to_string(limit) + " for " + mode + " mode");
  }
  // Store modes need both numbers equal. Product mode may require more than it benchmarks: 8
  // required with 5 benchmarked passes, 3 with 5 does not.
  if (storeMode(mode) && required != c.BenchmarkCount) {
    return bad("--required-count must equal --benchmark-count for store or benchmark mode");
  }
  if (!storeMode(mode) && required < c.BenchmarkCount) {
    return bad("--required-count must be greater than or equal to --benchmark-count");
  }
  if (c.ProductsPerStore < 1 || c.ProductsPerStore > 20) return bad("--products-per-store must be between 1 and 20");
  if (c.ScrollPasses < 0 || c.ScrollPasses > 12) return bad("--scroll-passes must be between 0 and 12");
  if (c.Timeout.count() <= 0) return bad("--timeout must be greater than zero");
  for (const std::string* path : {&c.ProductSearchJSON, &c.SupplierSearchJSON, &c.RepresentativeProductsJSON,
                                  &c.CustomerProfileJSON}) {
    // A blank path means the flag was not used; prepareSearchInputsContext skips it by the same
    // test.
    if (strutil::Blank(*path)) continue;
    auto expanded = expandPath(*path);
    if (!expanded) return std::unexpected(expanded.error());
    struct stat st {};
    // Checks only that the path leads to a regular file within the size limit; the contents are
    // read later. A directory or an oversized file gets the same message as a missing one.
    if (::stat(expanded->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSearchJSONBytes) {
      return bad("search JSON file does not exist: " + *path);
    }
  }
  // A keyword and a saved search result are two sources for the same candidates, so only one may
  // be given.
  if (!strutil::Blank(c.Keyword) && (!strutil::Blank(c.SupplierSearchJSON) || !strutil::Blank(c.ProductSearchJSON))) {
    return bad("--keyword cannot be combined with --supplier-search-json or --product-search-json");
  }
  if (mode == "product") {
    if (!strutil::Blank(c.CustomerProfileJSON)) return bad("product mode does not accept --customer-profile-json");
    // In "auto" these inputs would already have led to store mode, so this refusal meets an
    // explicit product mode.
    if (!c.StoreURLs.empty() || !c.SupplierSearchJSON.empty() || !c.OwnStoreURL.empty()) {
      return bad("product mode does not accept --store-url, --supplier-search-json, or --own-store-url");
    }
    if (c.Keyword.empty() && c.ProductURLs.empty() && c.ProductSearchJSON.empty()) {
      return bad("provide --keyword, --product-url, or --product-search-json for product competitor discovery");
    }
  } else {
    if (!c.ProductURLs.empty() || !c.ProductSearchJSON.empty() || !c.OwnProductURL.empty()) {
      return bad(mode + " mode does not accept --product-url, --product-search-json, or --own-product-url");
    }
    if (c.Keyword.empty() && c.StoreURLs.empty() && c.SupplierSearchJSON.empty()) {
      return bad("provide --keyword, --store-url, or --supplier-search-json for " + mode + " competitor discovery");
    }
  }
  return {};
}

// Loads the files once and keeps payload and checksum in the configuration, so the fingerprint and
// the run use the same content even if a file changes meanwhile. The done flag is set only after
// the last slot; after a failure the next call starts again from the first file.
std::expected<void, errors::Error> prepareSearchInputsContext(const ctx::Context& context, Config& c) {
  if (c.searchInputsPrepared) return {};
  // Pointers into the caller's configuration, so the one loop below fills its fields in place.
  struct Slot {
    const char* flag;
    const std::string* path;
    AnyValue* payload;
    std::string* digest;
  };
  for (Slot s : {Slot{"--product-search-json", &c.ProductSearchJSON, &c.productSearchPayload, &c.productSearchDigest},
                 Slot{"--supplier-search-json", &c.SupplierSearchJSON, &c.supplierSearchPayload, &c.supplierSearchDigest},
                 Slot{"--representative-products-json", &c.RepresentativeProductsJSON, &c.representativeProductsPayload,
                      &c.representativeProductsDigest},
                 Slot{"--customer-profile-json", &c.CustomerProfileJSON, &c.customerProfilePayload,
                      &c.customerProfileDigest}}) {
    // Skipping leaves the payload null and its digest untouched; the validator and the facts
    // builder in NewCollector allow for such a null.
    if (strutil::Blank(*s.path)) continue;
    auto loaded = loadSearchJSONContext(context, *s.path);
    if (!loaded) {
      // A refusal of the file names the flag that gave it.
      if (errors::Error refused = loaded.error().FindError();
          refused && refused.Self()->Category == errors::Category::Validation) {
        // Works on a copy of the error record, so the original stays as raised. The flag is put in
        // front of the message, as in "--customer-profile-json: ...", because four flags share
        // this loader.
        errors::Structured copy = *refused.Self();
        copy.Message = std::string(s.flag) + ": " + copy.Message;
        copy.Hint = "Pass " + std::string(s.flag) + " a readable file holding the search tool's JSON result, then retry.";
        return std::unexpected(errors::FromStructured(std::move(copy)));
      }
      return std::unexpected(loaded.error());
    }
    *s.payload = std::make_shared<const json>(std::move(loaded->value));
    *s.digest = loaded->checksum;
    // The slot is recognised by the address of its payload field. The payload must be stored
    // before this point, since the metrics are read from it.
    if (s.payload == &c.supplierSearchPayload) {
      c.boundOwnStoreMetrics = boundOwnStoreMetricsFromSupplierPayload(**s.payload);
    }
  }
  c.searchInputsPrepared = true;
  return {};
}

// Identifies a run by what it asks for. Browser mode, concurrency, timeout and output directory
// are left out, so runs that differ only in those share a fingerprint. The configuration is taken
// by value, so normalising and loading here do not change the caller's.
std::expected<std::string, errors::Error> ConfigFingerprintContext(const ctx::Context& context, Config c) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  c = normalizeConfig(std::move(c));
  // Collect has already loaded the inputs and passes them along; only a direct caller has the
  // files read here.
  if (!c.searchInputsPrepared) {
    if (auto ok = prepareSearchInputsContext(context, c); !ok) return std::unexpected(ok.error());
  }
  std::string mode = resolveMode(c);
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // Ordered JSON keeps members in the order they are added. The text is hashed, so renaming,
  // adding or moving a member changes the fingerprint of the same configuration.
  ojson r = ojson::object();
  r["mode"] = mode;
  r["analysis_focus"] = c.AnalysisFocus;
  r["keyword"] = strutil::Trim(c.Keyword);
  // An empty list is written as null and not as []; the two would hash differently.
  r["product_urls"] = c.ProductURLs.empty() ? ojson() : ojson(c.ProductURLs);
  r["store_urls"] = c.StoreURLs.empty() ? ojson() : ojson(c.StoreURLs);
  r["own_product_url"] = c.OwnProductURL;
  r["own_store_url"] = c.OwnStoreURL;
  // Digests stand for the file contents, so moving an input file to another path keeps the
  // fingerprint, while editing it changes it.
  r["product_search_digest"] = c.productSearchDigest;
  r["supplier_search_digest"] = c.supplierSearchDigest;
  r["representative_products_digest"] = c.representativeProductsDigest;
  r["customer_profile_digest"] = c.customerProfileDigest;
  r["benchmark_count"] = c.BenchmarkCount;
  r["required_count"] = c.RequiredCount;
  r["products_per_store"] = c.ProductsPerStore;
  r["scroll_passes"] = c.ScrollPasses;
  std::string text = r.dump();
  // The standard writer's HTML escaping, which the fingerprint keeps.
  std::string escaped;
  for (char ch : text) {
    if (ch == '<') {
      escaped += "\\u003c";
    } else if (ch == '>') {
      escaped += "\\u003e";
    } else if (ch == '&') {
      escaped += "\\u0026";
    } else {
      escaped.push_back(ch);
    }
  }
  return strutil::SHA256Hex(escaped);
}

// Counts what was gathered without judging it. Each store product falls on exactly one side,
// keyword match or fallback, so those two add up to the sample count.
CollectionQuality summarizeCollectionQuality(const AnalysisResult& r) {
  CollectionQuality q;
  for (const StoreBenchmark& s : r.Stores) {
    for (const StoreProduct& p : s.Products) {
      ++q.StoreProductSamples;
      if (p.KeywordMatched) {
        ++q.StoreSamplesKeywordMatched;
      } else {
        ++q.StoreSamplesKeywordFallback;
      }
      if (!strutil::Blank(p.Price)) ++q.StoreSamplesWithPrice;
      if (!strutil::Blank(p.MOQ)) ++q.StoreSamplesWithMOQ;
    }
  }
  for (const SourceRecord& s : r.Sources) {
    // Sources of other phases are not detail pages and would inflate the attempts.
    if (s.Phase != "product_detail") continue;
    ++q.ProductDetailAttempted;
    // A status other than these three raises only the attempts, so the three results can add up to
    // less than the attempted number.
    if (s.Status == "ok") ++q.ProductDetailSucceeded;
    if (s.Status == "degraded") ++q.ProductDetailRecovered;
    if (s.Status == "failed") ++q.ProductDetailFailed;
  }
  for (const Product& p : r.Products) {
    if (!strutil::Blank(p.Price)) ++q.ProductsWithPrice;
    if (!strutil::Blank(p.MOQ)) ++q.ProductsWithMOQ;
  }
  return q;
}

// Measures the run against its target. Product mode counts detail-page records and the other modes
// count stores, each sorted into complete, partial or failed.
CoverageReceipt summarizeCoverage(const AnalysisResult& r) {
  CoverageReceipt c;
  c.Required = r.Metadata.RequiredCount != 0 ? r.Metadata.RequiredCount : r.Metadata.BenchmarkCount;
  if (r.Metadata.Mode == "product") {
    for (const SourceRecord& s : r.Sources) {
      if (s.Phase != "product_detail") continue;
      ++c.Attempted;
      if (s.Status == "ok") {
        ++c.Complete;
      } else if (s.Status == "degraded") {
        ++c.Partial;
      } else {
        // Whatever is neither "ok" nor "degraded" counts as failed here, so the three classes add
        // up to the attempts, unlike the tallies in summarizeCollectionQuality.
        ++c.Failed;
      }
    }
  } else {
    for (const StoreBenchmark& s : r.Stores) {
      ++c.Attempted;
      if (s.Status.Status == "ok") {
        ++c.Complete;
      } else if (s.Status.Status == "partial") {
        ++c.Partial;
      } else {
        ++c.Failed;
      }
    }
  }
  // Cannot go below zero when more was attempted than required. With 5 required and 3 attempted, 2
  // are missing.
  c.Missing = std::max(0, c.Required - c.Attempted);
  // Only complete items meet the target: with 5 required, 4 complete and 1 partial is "partial".
  // "failed" means that nothing complete or partial was gathered.
  c.Status = c.Complete >= c.Required ? "complete" : (c.Complete + c.Partial > 0 ? "partial" : "failed");
  return c;
}

// Each call draws a new run id and creation time, while the fingerprint stays the same for equal
// inputs. The browser URLs are not known here; Collect adds them once the run is over.
Metadata buildMetadata(const std::string& mode, bool confident, const std::string& fingerprint, const Config& c) {
  Metadata m;
  m.CreatedAt = nowISO();
  m.RunID = newRunID();
  m.InputFingerprint = fingerprint;
  m.Mode = mode;
  m.Keyword = c.Keyword;
  m.BrowserMode = c.BrowserMode;
  m.Concurrency = c.Concurrency;
  m.AnalysisFocus = c.AnalysisFocus;
  m.BenchmarkCount = c.BenchmarkCount;
  m.RequiredCount = c.RequiredCount;
  m.ProductsPerStore = c.ProductsPerStore;
  m.Confidence = confident ? "high" : "low";
  m.Runtime = kRuntimeLabel;
  return m;
}

// Runs in an order where each step needs the one before: normalised text for validation, loaded
// files for the fingerprint, the fingerprint for the run. On a time-out inside the run it tries to
// keep what was gathered; other failures return their error and publish nothing.
std::expected<CollectSummary, errors::Error> Collector::Collect(const ctx::Context& parent, Config config) const {
  // Taken before anything else, so the elapsed time in a time-out message includes loading and
  // browser start.
  Clock::time_point start = Clock::now();
  config = normalizeConfig(std::move(config));
  if (decorationFetcher) config.homepageDecoration = newHomepageDecorationSession(decorationFetcher);
  // One deadline covers input loading, browser start and the run together. The context is a
  // reference obtained from this object, so the object has to outlive every use of it.
  Timeout limit(parent, config.Timeout);
  const ctx::Context& context = limit.context();
  std::string mode = resolveMode(config);
  if (auto ok = ValidateConfig(mode, config); !ok) return std::unexpected(ok.error());
  if (auto ok = prepareSearchInputsContext(context, config); !ok) {
    return std::unexpected(errors::Wrapf("load competitor-analysis search input", ok.error()));
  }
  // Checked before a browser is opened, so a profile that does not cover its stores fails early. A
  // null payload means no profile was given.
  if (storeMode(mode) && config.customerProfilePayload && customerProfileValidator) {
    if (auto ok = customerProfileValidator(config.customerProfilePayload, config.supplierSearchPayload,
                                           config.StoreURLs, config.OwnStoreURL);
        !ok) {
      return std::unexpected(errors::Wrapf("validate customer profile summary", ok.error()));
    }
  }
  auto fingerprint = ConfigFingerprintContext(context, config);
  if (!fingerprint) return std::unexpected(errors::Wrapf("fingerprint competitor-analysis input", fingerprint.error()));

  BrowserPoolFactory factory = browserPoolFactory ? browserPoolFactory : BrowserPoolFactory(NewBrowserPool);
  // Concurrency is passed on only for benchmark mode; the other modes ask for 0.
  auto pool = factory(context, mode == "benchmark" ? config.Concurrency : 0, config);
  if (!pool) {
    // Either sign is enough: the error may itself be a deadline, or the pool may report something
    // else after the context ran out. No result exists yet, so an empty one is passed and no
    // stores are listed.
    if (IsDeadline(pool.error()) || EndedByDeadline(context)) {
      return std::unexpected(timeoutError("browser_startup", start, devtools::DeadlineExceeded(), config, AnalysisResult{}));
    }
    return std::unexpected(errors::Wrapf("prepare browser", pool.error()));
  }
  // Closes the pool on each return below, early ones included. It is destroyed when the function
  // ends, so the pool is still open while the result is completed and published.
  struct PoolCloser {
    std::shared_ptr<BrowserPool> p;
    ~PoolCloser() { p->Close(); }
  } closer{*pool};

  RunResult run = mode == "store"     ? runStore(context, **pool, *fingerprint, config)
                  : mode == "product" ? runProduct(context, **pool, *fingerprint, config)
                                      : runBenchmark(context, **pool, *fingerprint, config);
  // Adds what only the finished run can tell. The facts come last because their builder receives
  // the result and can then see the quality and coverage set just before.
  auto complete = [&](AnalysisResult& result) {
    result.Metadata.CDPURL = (*pool)->CoordinatorURL();
    result.Metadata.WorkerCDPURLs = (*pool)->WorkerURLs();
    result.CollectionQuality = summarizeCollectionQuality(result);
    result.Coverage = summarizeCoverage(result);
    if (reportFactsBuilder) {
      result.ReportFacts =
          reportFactsBuilder(config.representativeProductsPayload, config.customerProfilePayload, result);
    }
  };
  // The context is a parameter because the normal path and the time-out path publish under
  // different ones.
  auto publish = [&](const ctx::Context& c, const AnalysisResult& result) -> std::expected<CollectSummary, errors::Error> {
    if (!artifactWriter) return std::unexpected(errors::New("competitor-analysis artifact writer is not configured"));
    return artifactWriter(c, config.OutputDir, result);
  };
  if (run) {
    complete(*run);
    // A deadline that struck after the run reports as the collection time-out
    // (nothing is published); any other stop as the context's own error.
    if (EndedByDeadline(context)) {
      return std::unexpected(timeoutError("collection", start, devtools::DeadlineExceeded(), config, *run));
    }
    if (errors::Error e = ContextErr(context)) return std::unexpected(e);
    auto summary = publish(context, *run);
    if (!summary) return std::unexpected(summary.error());
    summary->RunStatus = "published";
    return summary;
  }
  // A failed run still returns what it had gathered, paired with the error. It is moved out first,
  // and the error is then read from the other half of the pair.
  AnalysisResult partial = std::move(run.error().first);
  errors::Error err = run.error().second;
  // A run may already have raised the typed time-out with its own phase. That one is kept below
  // and not replaced by the general "collection" phase.
  bool isTimeout = errors::As<CollectionTimeoutError>(err) != nullptr;
  // Errors that have nothing to do with the deadline end here, and the partial result is dropped.
  if (!isTimeout && !IsDeadline(err) && !EndedByDeadline(context)) return std::unexpected(err);
  errors::Error timeout = isTimeout ? err : timeoutError("collection", start, devtools::DeadlineExceeded(), config, partial);
  // Points into the error held by timeout, so it is valid only as long as that variable. Both ways
  // of setting timeout give an error with this record, so it is not null.
  const CollectionTimeoutError* record = errors::As<CollectionTimeoutError>(timeout);
  // An empty mode means the metadata was never filled in. Without it, or without at least one
  // store or product, there is nothing worth a snapshot.
  if (!partial.Metadata.Mode.empty() && (!partial.Stores.empty() || !partial.Products.empty())) {
    complete(partial);
    // The run's context may have ended, and writing under it could stop at once. The partial
    // result gets its own budget of 15 seconds, on a context detached from the parent.
    Timeout budget(Detached(parent), 15s);
    auto summary = publish(budget.context(), partial);
    if (summary) {
      // The warning names the phase that ran out, as in "collection_timeout:collection; retained
      // ...", so a reader can tell this snapshot from a full one.
      summary->CollectionWarnings.push_back("collection_timeout:" + record->Phase +
                                            "; retained the partial snapshot after internal retries were exhausted");
      summary->RunStatus = "partial_timeout";
      return summary;
    }
  }
  // Also reached when the partial snapshot could not be written: the caller then gets the
  // time-out, and the writing error is not reported.
  return std::unexpected(timeout);
}

}  // namespace sellbox::competitoranalysis

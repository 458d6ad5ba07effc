/*
 * Finds the competitor stores for a benchmark and analyses them one at a time. discoverSuppliers
 * takes candidates from user URLs, else from a search document, else from a live supplier search,
 * and may top a short list up from product results. analyzeSupplier turns one candidate into a
 * StoreBenchmark and returns through failedStore or finalizeStoreAnalysis. Both work in a browser
 * session passed in, while the two Discover entry points normalise their config and open a browser
 * pool of their own for a single search. BuildKeywordSupplierSelection turns a candidate list into
 * the selection JSON. Stores are compared by home URL or host, not by the URL as given.
 */
#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "competitoranalysis/pages/extractors.hpp"
#include "competitoranalysis/pages/homepage.hpp"
#include "competitoranalysis/runs.hpp"
#include "competitoranalysis/searchjson.hpp"
#include "competitoranalysis/shared/inference.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::vector<SupplierCandidate> firstN(std::vector<SupplierCandidate> v, int n) {
  // A count of zero or less gives an empty list, so a negative number never reaches the cast to
  // size_t below.
  if (n <= 0) return {};
  if (static_cast<int>(v.size()) > n) v.resize(static_cast<std::size_t>(n));
  return v;
}

// The store of a product search result as a supplier candidate, named and
// ranked as the result was.
SupplierCandidate productStoreCandidate(const ProductCandidate& p, const std::string& store_url, const char* source) {
  SupplierCandidate c;
  c.SupplierName = p.SupplierName;
  c.Rank = p.Rank;
  c.StoreURL = store_url;
  // The title of the one product found is all that is known of the store's range; fields not set
  // here, such as Badges, keep their defaults.
  c.MainProducts = p.Title;
  c.Source = source;
  return c;
}

// One search on the coordinator of a browser pool of its own; session and
// pool are closed before the results are used.
template <class Search>
auto searchOnCoordinator(const ctx::Context& context, const Config& config, const Search& search)
    -> decltype(search(std::declval<BrowserSession&>())) {
  auto pool = NewBrowserPool(context, 0, config);
  if (!pool) return std::unexpected(errors::Wrapf("prepare browser", pool.error()));
  // Closes the pool on every way out after this point, also when the coordinator can't be opened
  // or the search throws. It is declared before the session, so the session object is destroyed
  // first.
  struct Closer {
    std::shared_ptr<BrowserPool> p;
    ~Closer() { p->Close(); }
  } closer{*pool};
  auto session = (*pool)->Coordinator(context);
  if (!session) return std::unexpected(errors::Wrapf("open browser coordinator", session.error()));
  // The result is held while the session closes, so what the search returns must not refer to the
  // session or its pages.
  auto found = search(**session);
  (*session)->Close();
  return found;
}

}  // namespace

std::vector<SupplierCandidate> userStoreCandidates(const std::vector<std::string>& urls, int count) {
  std::vector<SupplierCandidate> out;
  // At most five URLs are taken, whatever the count asks for: count 8 with 7 URLs gives 5, count 3
  // gives 3. A negative count makes the loop run zero times.
  int n = std::min({count, 5, static_cast<int>(urls.size())});
  for (int i = 0; i < n; ++i) {
    SupplierCandidate c;
    c.StoreURL = storeHomeURL(urls[static_cast<std::size_t>(i)]);
    c.Source = "user_input";
    // The order in which the user gave the URLs becomes the rank, starting at 1.
    c.Rank = i + 1;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SupplierCandidate> excludeOwnStoreCandidates(std::vector<SupplierCandidate> candidates,
                                                         const std::string& own_store_url) {
  std::string own = storeHomeURL(own_store_url);
  // Without this return an empty own URL would match, and so remove, each candidate whose home URL
  // is empty as well.
  if (own.empty()) return candidates;
  std::erase_if(candidates, [&](const SupplierCandidate& c) { return storeHomeURL(c.StoreURL) == own; });
  return candidates;
}

std::expected<std::vector<SupplierCandidate>, errors::Error> discoverSuppliers(const ctx::Context& context,
                                                                               BrowserSession& session,
                                                                               std::vector<SourceRecord>& sources,
                                                                               const Config& config) {
  auto read = searchDocument(context, config.searchInputsPrepared, config.supplierSearchPayload,
                             config.SupplierSearchJSON);
  // The document is read before the user's URLs are looked at, so a failed read ends discovery
  // even when URLs were given.
  if (!read) return std::unexpected(read.error());
  const json payload = std::move(*read);
  std::vector<SupplierCandidate> candidates;
  // User URLs replace the search document entirely; the two are not merged.
  if (!config.StoreURLs.empty()) {
    candidates = userStoreCandidates(config.StoreURLs, config.BenchmarkCount);
  } else {
    if (!payload.is_null()) candidates = parseSupplierCandidates(payload);
    // Tested before the own store is taken out. A document that lists just the own store therefore
    // passes here, and its emptied list leads on to the live search if there is a keyword.
    if (!config.SupplierSearchJSON.empty() && candidates.empty()) {
      return std::unexpected(
          errors::New("supplier search JSON contains no valid store URL records: " + config.SupplierSearchJSON));
    }
  }
  candidates = excludeOwnStoreCandidates(std::move(candidates), config.OwnStoreURL);
  // The live search needs three things: no candidates so far, a keyword and no user URLs. Without
  // a keyword, an empty list is recorded as "Loaded 0" and is not an error.
  if (!candidates.empty() || config.Keyword.empty() || !config.StoreURLs.empty()) {
    sources.push_back({"supplier_discovery", "user_or_search_json", "ok",
                       "Loaded " + std::to_string(candidates.size()) + " supplier candidates."});
  } else {
    auto found = searchVeltrixSuppliers(context, session, config.Keyword, config.BenchmarkCount);
    if (!found) return std::unexpected(errors::Wrapf("discover suppliers", found.error()));
    candidates = excludeOwnStoreCandidates(std::move(*found), config.OwnStoreURL);
    sources.push_back({"supplier_discovery", "veltrix_supplier_search_page", "ok",
                       "Keyword fallback found " + std::to_string(candidates.size()) + " suppliers."});
  }
  // Top-up for a live search that came up short. With BenchmarkCount 5 and 3 suppliers found, it
  // asks for 20 products and adds up to 2 stores. User URLs or a SupplierSearchJSON switch it off,
  // so a chosen list isn't extended.
  if (!config.Keyword.empty() && static_cast<int>(candidates.size()) < config.BenchmarkCount &&
      config.SupplierSearchJSON.empty() && config.StoreURLs.empty()) {
    // A failed product search is not an error: the suppliers found so far are kept and no backfill
    // source is recorded.
    if (auto products = searchVeltrixProducts(context, session, config.Keyword, 4 * config.BenchmarkCount)) {
      std::set<std::string> known;
      // The own store counts as known from the start, so it can't take one of the open places and
      // leave the list short after the last filter.
      if (std::string own = storeHomeURL(config.OwnStoreURL); !own.empty()) known.insert(own);
      for (const auto& c : candidates) known.insert(storeHomeURL(c.StoreURL));
      for (const ProductCandidate& p : *products) {
        if (static_cast<int>(candidates.size()) >= config.BenchmarkCount) break;
        std::string home = storeHomeURL(p.StoreURL);
        if (home.empty()) continue;
        auto store = normalizeVeltrixStore(home);
        if (!store || known.contains(store->url)) continue;
        // Several products may come from one store; the first gives the candidate its rank and
        // title, and later ones are skipped.
        known.insert(store->url);
        candidates.push_back(productStoreCandidate(p, store->url, "product_search_store_backfill"));
      }
      sources.push_back({"supplier_discovery_backfill", "veltrix_product_search_page", "ok",
                         "Backfilled to " + std::to_string(candidates.size()) + " supplier candidates from product results."});
    }
  }
  // The filter runs before the cut to BenchmarkCount, so an own store can't push a competitor off
  // the end of the list.
  candidates = excludeOwnStoreCandidates(std::move(candidates), config.OwnStoreURL);
  return firstN(std::move(candidates), config.BenchmarkCount);
}

// Gives a failure the same shape as a finished analysis, with score 0 and no products, so callers
// handle one type for both.
StoreBenchmark failedStore(const errors::Error& err, const std::string& worker_id, const SupplierCandidate& c) {
  StoreBenchmark s;
  s.Candidate = c;
  s.Profile.StoreURL = storeHomeURL(c.StoreURL);
  s.Profile.SupplierName = c.SupplierName;
  s.BenchmarkScore.Score = 0;
  s.BenchmarkScore.Reason = "Analysis failed.";
  s.Status.StoreURL = s.Profile.StoreURL;
  s.Status.Status = "failed";
  // Both times are the moment of the failure; the start time that analyzeSupplier noted is not
  // carried over.
  s.Status.StartedAt = nowISO();
  s.Status.FinishedAt = s.Status.StartedAt;
  s.Status.WorkerID = worker_id;
  s.Status.Errors = {concise(err.Text(), 500)};
  return s;
}

StoreBenchmark finalizeStoreAnalysis(StoreBenchmark s) {
  // Scores whatever was collected, so a partial store gets a score too, from the products and
  // profile it has.
  s.BenchmarkScore = scoreStore(s.Products, s.Profile, s.Candidate);
  const HomepageDeepDive& d = s.Profile.HomepageDeepDive;
  // Four or more floors give "high", fewer with at least one detected module "medium", otherwise
  // "low". Three floors and one module are thus "medium".
  std::string label = d.FloorCount >= 4 ? "high" : (!d.DetectedModules.empty() ? "medium" : "low");
  // A decoration result overrules the floor count: five floors with a "partial" decoration end as
  // "medium". A status other than these three leaves the label as it was.
  if (d.Decoration) {
    if (d.Decoration->Status == "partial") label = "medium";
    if (d.Decoration->Status == "success") label = "high";
    if (d.Decoration->Status == "unavailable") label = "low";
  }
  int matched = 0;
  for (const StoreProduct& p : s.Products) matched += p.KeywordMatched ? 1 : 0;
  // Filled by position: label, products, matched, unmatched, trust signals. With 12 products of
  // which 9 match, the counts read 12, 9 and 3.
  s.Status.DataQuality = {label, static_cast<int>(s.Products.size()), matched,
                          static_cast<int>(s.Products.size()) - matched, static_cast<int>(s.Profile.TrustSignals.size())};
  s.Status.FinishedAt = nowISO();
  return s;
}

StoreBenchmark analyzeSupplier(const ctx::Context& context, BrowserSession& session, const std::string& worker_id,
                               const CollectionPlan& plan, const Config& config, const SupplierCandidate& c) {
  StoreBenchmark s;
  s.Candidate = c;
  s.Profile.StoreURL = storeHomeURL(c.StoreURL);
  s.Profile.SupplierName = c.SupplierName;
  // Starts as "ok" and is lowered to "partial" by a step that fails without ending the analysis.
  // The empty finish time is filled in by finalizeStoreAnalysis.
  s.Status = {s.Profile.StoreURL, "ok", nowISO(), "", worker_id, {}, {}};
  if (plan.Homepage) {
    auto home = collectHomepageProfileWithFacts(context, session, c.StoreURL, config);
    if (!home.err) {
      s.Profile = std::move(home.profile);
      // The move above replaced the whole profile, including the name set from the candidate, so
      // that name is put back when the page gave none.
      if (s.Profile.SupplierName.empty()) s.Profile.SupplierName = c.SupplierName;
    } else if (!config.homepageDecoration || ContextErr(context)) {
      // A homepage error ends the store unless homepageDecoration is set and the context is still
      // live. A stopped context ends it in either case.
      return failedStore(home.err, worker_id, c);
    } else {
      s.Status.Status = "partial";
      s.Status.Errors.push_back(concise(home.err.Text(), 500));
      // Just the decoration is taken from the failed profile, since its status still decides the
      // quality label. URL and name stay those of the candidate.
      s.Profile.HomepageDeepDive.Decoration = home.profile.HomepageDeepDive.Decoration;
    }
  }
  if (plan.StoreProducts) {
    // Falls back to the store's home URL when the homepage step was skipped, failed or found no
    // product list.
    std::string list = firstNonEmpty({s.Profile.ProductListURL, s.Profile.StoreURL});
    auto products = extractStoreProducts(context, session, list, config.ProductsPerStore, config.Keyword);
    if (products) {
      s.Products = std::move(*products);
    } else if (!plan.Homepage) {
      // Without a homepage step the products are the whole result, so their failure fails the
      // store. Otherwise the store stays as "partial", with this error added after one from the
      // homepage.
      return failedStore(products.error(), worker_id, c);
    } else {
      s.Status.Status = "partial";
      s.Status.Errors.push_back(concise(products.error().Text(), 500));
    }
  }
  return finalizeStoreAnalysis(std::move(s));
}

std::expected<DiscoveryResult, errors::Error> DiscoverProductSupplierCandidates(const ctx::Context& context,
                                                                                Config config) {
  // Normalised first, so the checks and the search below see the same keyword and count.
  config = normalizeConfig(std::move(config));
  if (strutil::Blank(config.Keyword) || config.BenchmarkCount <= 0) {
    return std::unexpected(errors::New("supplier discovery requires keyword and positive benchmark count"));
  }
  auto found = searchOnCoordinator(context, config, [&](BrowserSession& session) {
    return searchVeltrixSuppliers(context, session, config.Keyword, config.BenchmarkCount);
  });
  if (!found) return std::unexpected(found.error());
  DiscoveryResult r;
  r.candidates = firstN(excludeOwnStoreCandidates(std::move(*found), config.OwnStoreURL), config.BenchmarkCount);
  r.sources.push_back({"product_supplier_search", "veltrix_supplier_search_page", "ok",
                       "Supplier search found " + std::to_string(r.candidates.size()) + " relevant candidate stores."});
  return r;
}

std::expected<DiscoveryResult, errors::Error> DiscoverKeywordSuppliers(const ctx::Context& context, Config config) {
  config = normalizeConfig(std::move(config));
  if (strutil::Blank(config.Keyword) || config.BenchmarkCount <= 0) {
    return std::unexpected(errors::New("keyword discovery requires keyword and positive benchmark count"));
  }
  auto products = searchOnCoordinator(context, config, [&](BrowserSession& session) {
    // Four products are requested per wanted store, 20 for 5 stores, because results that share a
    // store yield one candidate.
    return searchVeltrixProducts(context, session, config.Keyword, 4 * config.BenchmarkCount);
  });
  if (!products) return std::unexpected(products.error());
  std::set<std::string> seen;
  // The own host is entered as already seen, which skips its products. An own URL that can't be
  // normalised excludes nothing.
  if (auto own = normalizeVeltrixStore(config.OwnStoreURL)) seen.insert(own->host);
  DiscoveryResult r;
  for (const ProductCandidate& p : *products) {
    // The list may end shorter than BenchmarkCount without an error; BuildKeywordSupplierSelection
    // is what refuses a short one.
    if (static_cast<int>(r.candidates.size()) >= config.BenchmarkCount) break;
    auto store = normalizeVeltrixStore(p.StoreURL);
    if (!store || store->host.empty() || seen.contains(store->host)) continue;
    seen.insert(store->host);
    r.candidates.push_back(productStoreCandidate(p, store->url, "veltrix_keyword_product_search"));
  }
  r.sources.push_back({"keyword_supplier_discovery", "veltrix_product_search_page", "ok",
                       "Isolated keyword discovery found " + std::to_string(r.candidates.size()) + " candidate stores."});
  return r;
}

std::expected<std::string, errors::Error> BuildKeywordSupplierSelection(const std::vector<SupplierCandidate>& suppliers,
                                                                        int requested, const std::string& own_store_url) {
  // A first check on the raw count; the rows are counted again after filtering. With 3 requested
  // and 4 suppliers, of which one is the own store and one a duplicate, this passes and the later
  // check fails with 2 of 3.
  if (requested < 1 || static_cast<int>(suppliers.size()) < requested) {
    return std::unexpected(errors::New("no_qualified_candidates: keyword discovery returned " +
                                       std::to_string(suppliers.size()) + " of " + std::to_string(requested) +
                                       " requested suppliers"));
  }
  // Stays empty when no usable own URL is given. The comparison in the loop then drops just stores
  // whose host is empty.
  std::string ownHost;
  if (!strutil::Blank(own_store_url)) {
    if (auto own = normalizeVeltrixStore(own_store_url)) ownHost = own->host;
  }
  // An ordered JSON type keeps the keys in the order they are written here.
  ojson rows = ojson::array();
  std::set<std::string> taken;
  for (const SupplierCandidate& s : suppliers) {
    if (static_cast<int>(rows.size()) >= requested) break;
    auto store = normalizeVeltrixStore(s.StoreURL);
    if (!store || store->host == ownHost || taken.contains(store->host)) continue;
    taken.insert(store->host);
    ojson row = ojson::object();
    row["supplier_name"] = s.SupplierName;
    row["store_url"] = store->url;
    row["domain"] = store->host;
    row["domain_id"] = store->label;
    row["main_products"] = ojson::array({s.MainProducts});
    row["badges"] = s.Badges;
    row["source"] = s.Source;
    row["source_rankings"] = ojson::object();
    row["selection_reason"] = "原生供应商/商品自然搜索降级候选";
    rows.push_back(std::move(row));
  }
  if (static_cast<int>(rows.size()) < requested) {
    return std::unexpected(errors::New("no_qualified_candidates: keyword discovery retained " +
                                       std::to_string(rows.size()) + " of " + std::to_string(requested) +
                                       " requested suppliers"));
  }
  ojson sel = ojson::object();
  sel["schema_version"] = "selected_supplier_candidates/v1";
  sel["selection_metric"] = "keyword_fallback";
  sel["requested_count"] = requested;
  sel["suppliers"] = rows;
  // Names and titles must be valid UTF-8, as dump throws on other text.
  return sel.dump();
}

}  // namespace sellbox::competitoranalysis

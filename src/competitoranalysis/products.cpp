/*
 * Collects product pages for a competitor comparison and turns them into a finished result.
 * Candidates from search data, stores, configured addresses or a keyword search go through one
 * loop that removes duplicates, reads each page, and falls back to the candidate's own fields or a
 * placeholder when the page can't be read. The sources list is passed by reference through the
 * steps, so it grows into a record of what was tried and how it ended. runProduct reads the own
 * product first because its address must be known before competitors are picked, while
 * collectRepresentativeProducts builds candidates from stores and hands them to the same loop.
 */
#include <nlohmann/json.hpp>

#include <set>

#include "competitoranalysis/pages/extractors.hpp"
#include "competitoranalysis/runs.hpp"
#include "competitoranalysis/searchjson.hpp"
#include "competitoranalysis/shared/inference.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

// The match is exact; any other version makes collectRepresentativeProducts return an error
// instead of reading fields that may differ.
bool isSupportedShopProductSummaryVersion(const std::string& v) {
  return v == "buyer_behavior_summary/v1" || v == "buyer_behavior_summary/v2" || v == "buyer_behavior_summary/v3";
}

}  // namespace

// Fills a product read from its page with what the candidate knew. The page wins for title,
// supplier and store address, but the candidate wins for price and MOQ: a page price of "5" and a
// candidate price of "3" give "3". A null product is ignored.
void mergeProductCandidate(Product* p, const ProductCandidate& c) {
  if (p == nullptr) return;
  p->Title = firstNonEmpty({p->Title, c.Title});
  p->Price = firstNonEmpty({c.Price, p->Price});
  p->MOQ = firstNonEmpty({normalizedMOQ(c.MOQ, ""), p->MOQ});
  p->SupplierName = firstNonEmpty({p->SupplierName, c.SupplierName});
  p->StoreURL = firstNonEmpty({p->StoreURL, normalizeURL(c.StoreURL)});
  // The candidate's picture is used only when the page gave none, and only as a full web address.
  if ((!p->Images || p->Images->empty()) && isFullHTTPURL(c.Image)) p->Images = std::vector<std::string>{c.Image};
  // Inferred again at the end because it takes the whole product, whose fields and images may just
  // have changed.
  p->VisualAnalysis = inferProductVisualAnalysis(*p);
}

// Builds a product from the candidate alone, for when its page can't be read. The second value is
// false without a full web address or a title, so a configured address, which has no title, does
// not pass and ends as a placeholder.
std::pair<Product, bool> productFromCandidate(const ProductCandidate& c) {
  std::string url = normalizeURL(c.ProductURL);
  if (!isFullHTTPURL(url) || strutil::Blank(c.Title)) return {Product{}, false};
  Product p;
  // The id comes from the normalized address, as in unavailableProduct, so a product gets the same
  // id whichever of the two builds it.
  p.ProductID = stableID("product", url);
  p.ProductURL = url;
  p.Title = concise(c.Title, 260);
  p.Price = c.Price;
  p.MOQ = normalizedMOQ(c.MOQ, "");
  p.SupplierName = c.SupplierName;
  p.StoreURL = normalizeURL(c.StoreURL);
  // An empty list rather than an unset one, which the JSON output shows as [] instead of null.
  p.Images = isFullHTTPURL(c.Image) ? std::vector<std::string>{c.Image} : std::vector<std::string>{};
  p.ExtractionConfidence = "low";
  p.CollectedAt = nowISO();
  p.SourceCandidate = std::make_shared<ProductCandidate>(c);
  p.VisualAnalysis = inferProductVisualAnalysis(p);
  return {std::move(p), true};
}

// Placeholder that keeps an unreadable product in the results with its address and whatever names
// the candidate had. Its lists stay unset and its visual analysis is flagged empty, so both are
// written as null, meaning not collected, rather than as empty lists.
Product unavailableProduct(const std::string& url, const ProductCandidate& c) {
  Product p;
  p.ProductURL = normalizeURL(url);
  p.ProductID = stableID("product", p.ProductURL);
  p.Title = concise(c.Title, 260);
  p.SupplierName = c.SupplierName;
  p.StoreURL = normalizeURL(c.StoreURL);
  p.ExtractionConfidence = "unavailable";
  p.CollectedAt = nowISO();
  // The candidate is copied so that its address can be replaced by the normalized one without
  // touching the caller's record.
  auto copy = std::make_shared<ProductCandidate>(c);
  copy->ProductURL = p.ProductURL;
  p.SourceCandidate = copy;
  p.VisualAnalysis.Empty = true;
  return p;
}

// Gathers candidates, then visits them in order until BenchmarkCount products exist. A failed page
// does not stop the run; errors are returned only for search data that can't be read or holds no
// products, and for a failed keyword search.
std::expected<std::vector<Product>, errors::Error> collectProducts(const ctx::Context& context,
                                                                   BrowserSession& session,
                                                                   std::vector<SourceRecord>& sources,
                                                                   const Product* own,
                                                                   const std::vector<ProductCandidate>& extra,
                                                                   const Config& config) {
  auto read = searchDocument(context, config.searchInputsPrepared, config.productSearchPayload,
                             config.ProductSearchJSON);
  if (!read) return std::unexpected(read.error());
  const json payload = std::move(*read);
  std::vector<ProductCandidate> candidates = payload.is_null() ? std::vector<ProductCandidate>{} : parseProductCandidates(payload);
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  // A named search file that yields nothing is an error, so it can't silently turn into a keyword
  // search. Candidates passed in extra also count here and prevent the error.
  if (!config.ProductSearchJSON.empty() && candidates.empty()) {
    return std::unexpected(errors::New("product search JSON contains no valid product URL records: " + config.ProductSearchJSON));
  }
  // Configured addresses come after the search and extra candidates, so they are visited last.
  // Their rank restarts at 1 within their own list.
  for (std::size_t i = 0; i < config.ProductURLs.size(); ++i) {
    ProductCandidate c;
    c.ProductURL = normalizeURL(config.ProductURLs[i]);
    c.Source = "user_input";
    c.Rank = static_cast<int>(i + 1);
    candidates.push_back(std::move(c));
  }
  // The keyword search runs only when there is a keyword and no candidate from any other source.
  // With neither, the step is still recorded as ok, with a count of 0.
  if (!candidates.empty() || config.Keyword.empty()) {
    sources.push_back({"product_discovery", "user_or_search_json", "ok",
                       "Loaded " + std::to_string(candidates.size()) + " product candidates."});
  } else {
    auto found = searchVeltrixProducts(context, session, config.Keyword, config.BenchmarkCount);
    if (!found) return std::unexpected(errors::Wrapf("discover products", found.error()));
    candidates = std::move(*found);
    sources.push_back({"product_discovery", "veltrix_search_page", "ok",
                       "Keyword fallback found " + std::to_string(candidates.size()) + " products."});
  }
  std::set<std::string> seen;
  // Seeding the set with the own product's address keeps it from being compared with itself.
  if (own != nullptr) seen.insert(normalizeURL(own->ProductURL));
  std::vector<Product> products;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The limit counts products, not candidates: a duplicate uses up no place, but an unreadable
    // page does, since it still adds a product.
    if (static_cast<int>(products.size()) >= config.BenchmarkCount) break;
    const ProductCandidate& c = candidates[i];
    std::string url = normalizeURL(c.ProductURL);
    // Duplicates are found by normalized address, and the first candidate with that address is
    // kept.
    if (url.empty() || seen.contains(url)) continue;
    seen.insert(url);
    // Starts as an error so that the variable has a value; each branch below replaces it.
    std::expected<Product, errors::Error> page = std::unexpected(errors::Error());
    // Candidates from tool answers and pages are visited only when they are
    // web addresses.
    if (!isFullHTTPURL(url)) {
      page = std::unexpected(errors::New("product URL is not an http or https address: " + url));
    } else if (!strutil::Blank(config.RepresentativeProductsJSON) && DeadlineOf(context)) {
      auto left = *DeadlineOf(context) - Clock::now();
      // Splits the time left so that one slow page can't use it all. This candidate and those
      // after it count as remaining, and one more share is held back: with 4 candidates and 100 s
      // left, the first gets 100 / (4 + 1) = 20 s. If it uses all of that, the next gets 80 / (3 +
      // 1) = 20 s; time a fast page leaves over is spread across the rest.
      std::int64_t remaining = std::max<std::int64_t>(static_cast<std::int64_t>(candidates.size() - i), 1);
      auto share = left / (remaining + 1);
      // With no time left there is no share to give, so the call runs under the caller's own
      // context.
      if (share > Clock::duration::zero()) {
        Timeout bound(context, share);
        page = extractProductDetail(bound.context(), session, url, config.ScrollPasses);
      } else {
        page = extractProductDetail(context, session, url, config.ScrollPasses);
      }
    } else {
      page = extractProductDetail(context, session, url, config.ScrollPasses);
    }
    // Each visited candidate adds exactly one product and one source record: ok when the page was
    // read, degraded when the candidate's fields had to do, failed when only a placeholder was
    // possible.
    if (page) {
      mergeProductCandidate(&*page, c);
      page->SourceCandidate = std::make_shared<ProductCandidate>(c);
      products.push_back(std::move(*page));
      sources.push_back({"product_detail", url, "ok", "Product detail extracted from browser-visible page."});
    } else if (auto [rebuilt, usable] = productFromCandidate(c); usable) {
      products.push_back(std::move(rebuilt));
      sources.push_back({"product_detail", url, "degraded",
                         "Product detail was unavailable after automatic retries; retained verified search/store-list fields. " +
                             concise(page.error().Text(), 350)});
    } else {
      products.push_back(unavailableProduct(url, c));
      sources.push_back({"product_detail", url, "failed", concise(page.error().Text(), 500)});
    }
  }
  return products;
}

// Picks products to stand for the given stores, either from a prepared summary or from the stores'
// own product lists, and collects their details. A plan without product detail gives an empty
// list, not an error.
std::expected<std::vector<Product>, errors::Error> collectRepresentativeProducts(
    const ctx::Context& context, BrowserSession& session, const std::vector<StoreBenchmark>& stores,
    std::vector<SourceRecord>& sources, int per_store, const Config& config) {
  std::string mode = resolveMode(config);
  CollectionPlan plan = planFor(mode, config.AnalysisFocus);
  if (!plan.ProductDetail) return std::vector<Product>{};
  std::vector<ProductCandidate> candidates;
  if (!strutil::Blank(config.RepresentativeProductsJSON)) {
    // The text setting only selects this path; the data come from the parsed payload, and without
    // one the null value is refused by the next check.
    json summary = config.representativeProductsPayload ? *config.representativeProductsPayload : json();
    if (!summary.is_object()) return std::unexpected(errors::New("decode representative product summary: not an object"));
    std::string version = strutil::Trim(summary.value("schema_version", std::string()));
    if (!isSupportedShopProductSummaryVersion(version)) {
      return std::unexpected(errors::New("representative product summary has unsupported schema_version " +
                                         strutil::Quote(version)));
    }
    // Competitor rows keyed by shop domain, so they can be matched to stores whose address is
    // written differently. When two rows share a domain, the later one replaces the earlier.
    std::map<std::string, json> byDomain;
    for (const json& row : summary.value("stores", json::array())) {
      if (!row.is_object() || row.value("role", std::string()) != "competitor") continue;
      const json rep = row.value("representative_product", json());
      if (!rep.is_object()) continue;
      byDomain[domainFromShopValue(row.value("domain", std::string()))] = rep;
    }
    for (const StoreBenchmark& s : stores) {
      auto it = byDomain.find(domainFromShopValue(s.Candidate.StoreURL));
      // An empty domain never matches, otherwise a store without a recognizable address would take
      // the product of a row that has none either.
      if (it == byDomain.end() || it->first.empty()) continue;
      std::string url = it->second.value("product_url", std::string());
      if (strutil::Blank(url)) continue;
      ProductCandidate c;
      c.Title = it->second.value("product_name", std::string());
      c.ProductURL = url;
      c.SupplierName = s.Profile.SupplierName;
      c.StoreURL = s.Profile.StoreURL;
      c.Source = "shop_product_crt_ord_top";
      c.Rank = 1;
      c.SearchMetadata = std::make_shared<const json>(
          json{{"selection_basis", "shop_product_crt_ord_top"},
               {"draft_order_index", it->second.value("draft_order_index", std::int64_t{0})}});
      candidates.push_back(std::move(c));
    }
  } else {
    for (const StoreBenchmark& s : stores) {
      if (s.Status.Status != "ok" && s.Status.Status != "partial") continue;
      // per_store limits the position in the list, not the number accepted: with a limit of 3 and
      // a second product that misses the keyword, the store gives 2 candidates.
      for (std::size_t i = 0; i < s.Products.size() && static_cast<int>(i) < per_store; ++i) {
        const StoreProduct& p = s.Products[i];
        if (p.ProductURL.empty() || (!config.Keyword.empty() && !p.KeywordMatched)) continue;
        ProductCandidate c;
        c.Title = p.Title;
        c.ProductURL = p.ProductURL;
        c.Price = p.Price;
        c.MOQ = p.MOQ;
        c.Image = p.Image;
        c.SupplierName = s.Profile.SupplierName;
        c.StoreURL = s.Profile.StoreURL;
        c.Source = "store_product_list";
        c.Rank = p.Rank;
        candidates.push_back(std::move(c));
      }
    }
  }
  // This return must come before the call below: the copied config still has its keyword, so an
  // empty candidate list would start a keyword search.
  if (candidates.empty()) return std::vector<Product>{};
  // The copy drops the other candidate sources, so only the products chosen here are visited, and
  // raises BenchmarkCount to their number so that none is cut off. RepresentativeProductsJSON
  // stays set, which keeps the time sharing in collectProducts active.
  Config copy = config;
  copy.ProductURLs.clear();
  copy.ProductSearchJSON.clear();
  copy.productSearchPayload = nullptr;
  copy.BenchmarkCount = static_cast<int>(candidates.size());
  return collectProducts(context, session, sources, nullptr, candidates, copy);
}

// Runs the product analysis from own page to recommendations. An unreadable own product does not
// end the run, because a placeholder takes its place; a missing session, a failed collection or an
// empty product list does.
RunResult runProduct(const ctx::Context& context, BrowserPool& pool, const std::string& fingerprint,
                     const Config& config) {
  auto session = pool.Coordinator(context);
  if (!session) return std::unexpected(std::make_pair(AnalysisResult{}, session.error()));
  std::vector<SourceRecord> sources;
  std::shared_ptr<Product> own;
  if (!config.OwnProductURL.empty()) {
    std::string url = config.OwnProductURL;
    auto first = isFullHTTPURL(normalizeURL(url))
                     ? extractProductDetail(context, **session, url, config.ScrollPasses)
                     : std::expected<Product, errors::Error>(std::unexpected(
                           errors::New("product URL is not an http or https address: " + url)));
    if (first) {
      own = std::make_shared<Product>(std::move(*first));
      sources.push_back({"own_product_analysis", url, "ok", "Own product collected before competitor research."});
    } else {
      std::expected<Product, errors::Error> second = std::unexpected(first.error());
      // The second attempt uses another session from the pool, and is skipped for an address that
      // is not a web page, which would be refused again.
      if (isFullHTTPURL(normalizeURL(url))) {
        if (auto fresh = pool.Coordinator(context)) {
          second = extractProductDetail(context, **fresh, url, config.ScrollPasses);
          (*fresh)->Close();
        }
      }
      if (second) {
        own = std::make_shared<Product>(std::move(*second));
        sources.push_back({"own_product_analysis", url, "ok", "Own product recovered with a fresh browser session."});
      } else {
        ProductCandidate c;
        c.ProductURL = url;
        c.Source = "own_product";
        own = std::make_shared<Product>(unavailableProduct(url, c));
        sources.push_back({"own_product_analysis", url, "failed",
                           "Own-product browser evidence remained unavailable after a fresh-session retry: " +
                               concise(first.error().Text(), 350)});
      }
    }
  }
  auto products = collectProducts(context, **session, sources, own.get(), {}, config);
  (*session)->Close();
  // The session is closed before this check, so it is released on failure as well.
  if (!products) return std::unexpected(std::make_pair(AnalysisResult{}, products.error()));
  // Unreadable pages leave placeholders, so an empty list means that no candidate was visited at
  // all, for example because the sole address was the own product's.
  if (products->empty()) {
    return std::unexpected(std::make_pair(AnalysisResult{}, errors::New("no competitor product page could be collected")));
  }
  AnalysisResult r;
  r.Metadata = buildMetadata("product", true, fingerprint, config);
  r.OwnProduct = own;
  r.Products = std::move(*products);
  // Reads r.Products because the local list was moved from on the line before.
  r.Recommendations = buildProductRecommendations(r.Products, own.get(), config.AnalysisFocus);
  r.Sources = std::move(sources);
  return r;
}

}  // namespace sellbox::competitoranalysis

// Page extractors: each drives one browser tab through a marketplace page (product and supplier search, product
// detail, store profile and store products), runs its page script and turns the rows into the engine's records.
// A verification page counts as blocked, and a store page that redirects off its storefront is refused.
#include "competitoranalysis/pages/extractors.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "competitoranalysis/pages/scripts.hpp"
#include "competitoranalysis/shared/inference.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Finds a minimum-order label in one of three spellings, ignoring case, plus the next 1 to 100
// characters. A pipe or line break ends the mention, so "MOQ: 50 | Price" yields "MOQ: 50 ". Like
// the other patterns here, it is a function-local static, compiled once on first call.
const re2::RE2& moqPhrasePattern() {
  static const re2::RE2 re(R"((?i)(?:MOQ|Min\.?\s*order|Minimum\s+Order\s+Quantity)\s*:?\s*[^\r\n|]{1,100})");
  return re;
}
// Matches just the label at the start of a mention, with its optional colon and the spaces around
// it. It must accept the same spellings as moqPhrasePattern; otherwise the label would count as
// part of the value.
const re2::RE2& moqLabelPattern() {
  static const re2::RE2 re(R"((?i)^(?:MOQ|Min\.?\s*order|Minimum\s+Order\s+Quantity)\s*:?\s*)");
  return re;
}
// Marks where an order quantity stops and the next field on the same line begins: a tab, two or
// more spaces, a known field name with a colon, or a dollar amount after a space.
const re2::RE2& moqValueEndPattern() {
  static const re2::RE2 re(
      R"((?i)(?:\t+| {2,}|\s+(?:price|FOB\s+price|supplier|shipping|lead\s+time|customization|model|material|color|size|quantity|SKU)\s*:|\s+(?:US\s*)?\$))");
  return re;
}
const re2::RE2& digitPattern() {
  static const re2::RE2 re(R"(\d)");
  return re;
}
// Matches text that is nothing but a clock-style figure such as "12:05".
const re2::RE2& clockTimePattern() {
  static const re2::RE2 re(R"(^\d{1,2}:\d{2}$)");
  return re;
}

// Reads a field as text. A missing key, a null and a row that is not an object all give "", so
// callers can't tell them from an empty string. A number comes back as its JSON text, so 12
// becomes "12".
std::string str(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Anything but an array gives an empty list. Elements that are not strings are kept as their JSON
// text, so a null element becomes "null" here, while str turns a null field into "".
std::vector<std::string> strs(const json& row, const char* key) {
  std::vector<std::string> out;
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return out;
  for (const json& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

bool hasLetter(const std::string& s) { return re2::RE2::PartialMatch(s, letterPattern()); }

// Drops a carriage return just when a line feed follows it. A lone one stays in the text, where
// moqPhrasePattern still treats it as the end of a value.
std::string crlfToLF(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out.push_back(in[i]);
  }
  return out;
}

bool blocked(const std::string& text) { return re2::RE2::PartialMatch(text, verificationPagePattern()); }

// Holds the page's own text apart from the result rows, so the wall check can run even when there
// are no rows.
struct Rows {
  std::string title;
  std::string body;
  std::vector<json> data;
};

// The metadata row supplies the page title and text; the others are data.
Rows splitRows(const json& list) {
  Rows r;
  // A script result that is not an array, null included, becomes an empty Rows, which
  // searchPageRows reports as having no candidates.
  if (!list.is_array()) return r;
  for (const json& row : list) {
    if (!row.is_object()) continue;
    if (row.value("page_metadata", false)) {
      // If several metadata rows arrive, the last one wins; extractStoreProducts joins them
      // instead.
      r.title = str(row, "page_title");
      r.body = str(row, "page_raw_body");
      continue;
    }
    r.data.push_back(row);
  }
  return r;
}

// Runs a script and decodes the text it returns. A failed evaluation passes on the session's
// error, while undecodable text gives a fixed message without the page content.
std::expected<json, errors::Error> evaluateJSON(const ctx::Context& context, BrowserSession& session,
                                                const std::string& script, EvalTarget target,
                                                std::chrono::nanoseconds budget) {
  auto text = session.Evaluate(context, script, target, budget);
  if (!text) return std::unexpected(text.error());
  auto v = jsonstrict::Decode(*text, jsonstrict::kNativeNumbers);
  if (!v) return std::unexpected(errors::New("evaluate page expression: undecodable value"));
  return json(std::move(*v));
}

// The first of the navigation error, the scroll error and the fallback.
errors::Error firstError(const errors::Error& nav, const errors::Error& scroll, const errors::Error& other) {
  // An error object tests true when it holds a failure. The order follows the page visit, so a
  // failed load is reported ahead of the scroll or extraction trouble that probably came from it.
  if (nav) return nav;
  if (scroll) return scroll;
  return other;
}

// The data rows `script` reads off the search page at `url`; a page that is
// a verification wall or has no rows is an error naming the `kind` of search.
std::expected<std::vector<json>, errors::Error> searchPageRows(const ctx::Context& context, BrowserSession& session,
                                                               const std::string& url, const std::string& script,
                                                               std::string_view kind) {
  // Navigation and scroll failures end a search at once. The detail and store extractors hold them
  // back instead and still try to read the page.
  if (auto nav = session.Navigate(context, url); !nav) return std::unexpected(nav.error());
  if (auto sc = session.Scroll(context, 2, false); !sc) return std::unexpected(sc.error());
  auto list = evaluateJSON(context, session, script, EvalTarget::kNullable, 20s);
  if (!list) return std::unexpected(list.error());
  Rows rows = splitRows(*list);
  const std::string page = std::string(kind) + " search page ";
  // This has to come before the empty check: a wall page normally has no rows and would otherwise
  // be reported as a search without candidates. The space keeps the last word of the title from
  // running into the body.
  if (blocked(rows.title + " " + rows.body)) {
    return std::unexpected(errors::New(page + "is blocked by a browser verification or access-denied page: " + url));
  }
  if (rows.data.empty()) {
    return std::unexpected(errors::New(page + "returned no usable " + std::string(kind) + " candidates: " + url));
  }
  return std::move(rows.data);
}

// Puts a host in a form that can be compared with ==: lower case and without the final root dot,
// so "Shop.Example.COM." becomes "shop.example.com".
std::string lowerHost(const strutil::URL& u) {
  std::string h = strutil::Lower(u.Hostname());
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace

std::string veltrixProductSearchURL(const std::string& keyword) {
  return std::string(kVeltrixSearchOrigin) + "/trade/search?SearchText=" + strutil::QueryEscape(keyword) + "&language=en";
}

// Uses the same search path as the product search; the IndexArea parameter is what makes it a
// company search.
std::string veltrixSupplierSearchURL(const std::string& keyword) {
  return std::string(kVeltrixSearchOrigin) + "/trade/search?IndexArea=company_en&SearchText=" + strutil::QueryEscape(keyword) +
         "&language=en";
}

// Returns the first minimum-order mention that has a digit in its value, label included, or "" if
// there is none. "MOQ: 100 Pieces Price: $5" is cut at " Price:" and gives "MOQ: 100 Pieces". "MOQ
// negotiable" has no digit, so the search moves on to the next line.
std::string extractMOQFromRawText(const std::string& raw) {
  std::string text = crlfToLF(raw);
  // The patterns allow any white space after the label, line feeds included. Working line by line
  // keeps a bare "MOQ" from taking the next line as its value.
  for (const std::string& line : strutil::Split(text, "\n")) {
    re2::StringPiece m;
    re2::StringPiece in(line);
    // One mention is tried per line, the leftmost.
    if (!moqPhrasePattern().Match(in, 0, line.size(), re2::RE2::UNANCHORED, &m, 1)) continue;
    std::string mention(m.data(), m.size());
    re2::StringPiece label;
    std::size_t labelLen = 0;
    if (moqLabelPattern().Match(mention, 0, mention.size(), re2::RE2::ANCHOR_START, &label, 1)) labelLen = label.size();
    re2::StringPiece stop;
    // The search for the end starts after the label, because the label may itself be followed by a
    // tab or two spaces. Starting at 0 would cut "MOQ:  100" down to "MOQ:".
    if (moqValueEndPattern().Match(mention, labelLen, mention.size(), re2::RE2::UNANCHORED, &stop, 1)) {
      // The stop match points into mention's own buffer, so its offset must be worked out before
      // mention is replaced.
      mention = mention.substr(0, static_cast<std::size_t>(stop.data() - mention.data()));
    }
    std::string moq = strutil::Join(strutil::Fields(mention), " ");
    std::string rest = moq;
    // The label is removed from a copy so that the digit test sees the value alone, while the
    // caller still gets the labelled text.
    re2::RE2::Replace(&rest, moqLabelPattern(), "");
    rest = strutil::Trim(rest);
    if (!rest.empty() && re2::RE2::PartialMatch(rest, digitPattern())) return moq;
  }
  return "";
}

// Tries the raw row text first, then the field itself, both for a labelled mention. Failing those,
// a bare field with a digit is accepted, so "100  Pieces" gives "100 Pieces". The result may
// therefore carry a label or not, and "" means no quantity was found.
std::string normalizedMOQ(const std::string& value, const std::string& raw) {
  if (std::string m = extractMOQFromRawText(raw); !m.empty()) return m;
  if (std::string m = extractMOQFromRawText(value); !m.empty()) return m;
  std::string collapsed = strutil::Join(strutil::Fields(value), " ");
  if (re2::RE2::PartialMatch(collapsed, digitPattern())) return collapsed;
  return "";
}

// Accepts trimmed text of 8 to 300 characters, counted as runes rather than bytes, with at least
// four matches of the letter pattern. "Kettle" fails with its six characters.
bool usableProductTitle(const std::string& text) {
  std::string t = strutil::Trim(text);
  if (re2::RE2::FullMatch(t, clockTimePattern())) return false;
  std::size_t n = strutil::RuneCount(t);
  if (n < 8 || n > 300) return false;
  int letters = 0;
  re2::StringPiece in(t);
  re2::StringPiece m;
  std::size_t pos = 0;
  // Each round resumes just after the previous match, so no match is counted twice, and the loop
  // stops at the fourth.
  while (letters < 4 && letterPattern().Match(in, pos, t.size(), re2::RE2::UNANCHORED, &m, 1)) {
    ++letters;
    pos = static_cast<std::size_t>(m.data() - t.data()) + m.size();
  }
  return letters >= 4;
}

// Prefers the given title and otherwise takes the first usable line of the raw text. An empty
// result means neither held a title, and extractStoreProducts then drops the row.
std::string normalizedProductTitle(const std::string& title, const std::string& raw) {
  std::string choice;
  if (usableProductTitle(title)) {
    choice = strutil::Join(strutil::Fields(title), " ");
  } else {
    std::string text = crlfToLF(raw);
    for (const std::string& line : strutil::Split(text, "\n")) {
      std::string l = strutil::Join(strutil::Fields(line), " ");
      if (usableProductTitle(l)) {
        choice = l;
        break;
      }
    }
  }
  // The usable range runs to 300 characters, so a title of 261 to 300 can still reach this limit
  // of 260.
  return choice.empty() ? "" : concise(choice, 260);
}

// Rows that fail the keyword test don't use up the count, so the loop reads on until enough are
// kept or the rows run out. If every row fails, the result is an empty list and not an error.
std::expected<std::vector<ProductCandidate>, errors::Error> searchVeltrixProducts(const ctx::Context& context,
                                                                                  BrowserSession& session,
                                                                                  const std::string& keyword,
                                                                                  int count) {
  auto rows = searchPageRows(context, session, veltrixProductSearchURL(keyword), productSearchScript(), "product");
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProductCandidate> out;
  for (std::size_t j = 0; j < rows->size() && static_cast<int>(out.size()) < count; ++j) {
    const json& r = (*rows)[j];
    // Worked out before the relevance test because the quantity is part of the text being scored.
    std::string moq = normalizedMOQ(str(r, "moq"), str(r, "raw"));
    // An empty keyword switches the relevance filter off.
    if (!keyword.empty()) {
      std::string text = strutil::Join({str(r, "title"), str(r, "supplier"), str(r, "price"), moq, str(r, "url")}, " ");
      if (keywordRelevanceScore(text, keyword) <= 0) continue;
    }
    ProductCandidate c;
    c.Title = str(r, "title");
    c.ProductURL = normalizeURL(str(r, "url"));
    c.SupplierName = str(r, "supplier");
    if (std::string s = str(r, "store_url"); !s.empty()) {
      // A store link that can't be normalized leaves StoreURL empty, but the product is kept.
      if (auto store = normalizeVeltrixStore(s)) c.StoreURL = store->url;
    }
    c.Price = str(r, "price");
    c.MOQ = moq;
    c.Source = "veltrix_search_page";
    // Rank is the position on the page, not in the result: if the second row is skipped, the kept
    // ones carry ranks 1 and 3.
    c.Rank = static_cast<int>(j + 1);
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<std::vector<SupplierCandidate>, errors::Error> searchVeltrixSuppliers(const ctx::Context& context,
                                                                                    BrowserSession& session,
                                                                                    const std::string& keyword,
                                                                                    int count) {
  auto rows = searchPageRows(context, session, veltrixSupplierSearchURL(keyword), supplierSearchScript(), "supplier");
  if (!rows) return std::unexpected(rows.error());
  std::vector<SupplierCandidate> out;
  for (std::size_t j = 0; j < rows->size() && static_cast<int>(out.size()) < count; ++j) {
    const json& r = (*rows)[j];
    if (!keyword.empty() && keywordRelevanceScore(str(r, "name") + " " + str(r, "text"), keyword) <= 0) continue;
    auto store = normalizeVeltrixStore(str(r, "url"));
    // A supplier without a recognizable store address is dropped, unlike a product in the same
    // position, and its rank number is left as a gap.
    if (!store) continue;
    SupplierCandidate c;
    c.SupplierName = str(r, "name");
    c.StoreURL = store->url;
    c.MainProducts = concise(str(r, "text"), 220);
    c.Badges = uniqueSortedMatches(supplierBadgePattern(), str(r, "text"), 10);
    c.Rank = static_cast<int>(j + 1);
    c.Source = "veltrix_supplier_search_page";
    out.push_back(std::move(c));
  }
  return out;
}

// Reads one product page and tolerates a failed load or scroll as long as usable details can still
// be read. The held errors then lower the confidence; if the reading fails too, the earliest of
// them is returned.
std::expected<Product, errors::Error> extractProductDetail(const ctx::Context& context, BrowserSession& session,
                                                           const std::string& product_url, int scroll_passes) {
  errors::Error navErr;
  if (auto nav = session.Navigate(context, product_url); !nav) navErr = nav.error();
  // Cancellation or a passed deadline is not held back like a navigation error: it ends the work
  // here, and again after the scroll.
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  errors::Error scrollErr;
  if (auto sc = session.Scroll(context, scroll_passes, false); !sc) scrollErr = sc.error();
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto page = evaluateJSON(context, session, productDetailScript(), EvalTarget::kValue, 20s);
  if (!page) return std::unexpected(firstError(navErr, scrollErr, page.error()));
  const json& p = *page;
  if (blocked(str(p, "title") + " " + str(p, "body_text"))) {
    return std::unexpected(errors::New("product page is blocked by a browser verification or access-denied page: " + product_url));
  }
  // A title with a letter is not enough on its own; at least one further detail must be present. A
  // title with just a price passes. A script result that is not an object reads as empty fields
  // and so fails here.
  bool usable = hasLetter(str(p, "title")) &&
                (!str(p, "price").empty() || !str(p, "moq").empty() || !str(p, "supplier_name").empty() ||
                 !str(p, "store_url").empty() || !strs(p, "images").empty() || !strs(p, "attributes").empty() ||
                 !strs(p, "selling_points").empty() || !strs(p, "detail_blocks").empty());
  if (!usable) {
    return std::unexpected(firstError(navErr, scrollErr,
                                      errors::New("product page returned no usable product details: " + product_url)));
  }
  Product out;
  // The address reported by the page is preferred to the requested one. It must be set before the
  // ID, which is derived from it, so changing this choice changes the product's ID.
  out.ProductURL = strutil::Blank(str(p, "url")) ? product_url : str(p, "url");
  out.ProductID = stableID("product", out.ProductURL);
  out.Title = concise(str(p, "title"), 260);
  out.Price = str(p, "price");
  out.SupplierName = str(p, "supplier_name");
  out.Images = strs(p, "images");
  out.Attributes = strs(p, "attributes");
  out.SellingPoints = strs(p, "selling_points");
  out.DetailBlocks = strs(p, "detail_blocks");
  out.MOQ = normalizedMOQ(str(p, "moq"), str(p, "raw_body"));
  out.StoreURL = normalizeURL(str(p, "store_url"));
  std::string bodyText = str(p, "body_text");
  out.CertificationSignals = uniqueSortedMatches(certificationPattern(), bodyText, 20);
  out.CustomizationSignals = uniqueSortedMatches(customizationPattern(), bodyText, 20);
  out.LogisticsSignals = uniqueSortedMatches(logisticsPhrasePattern(), bodyText, 20);
  // High confidence needs a title, a price or attributes, and a load and scroll without errors. A
  // page with just a title and images is usable but rated medium.
  bool high = !out.Title.empty() && (!out.Price.empty() || !out.Attributes->empty());
  out.ExtractionConfidence = (high && !navErr && !scrollErr) ? "high" : "medium";
  out.CollectedAt = nowISO();
  // Takes the record built so far, so it belongs after the other fields are filled.
  out.VisualAnalysis = inferProductVisualAnalysis(out);
  return out;
}

// Decides whether the page that opened still belongs to the requested store. Success means the
// same host, or the same first host label under the marketplace domain.
std::expected<void, errors::Error> validateResolvedStorefrontURL(const std::string& requested,
                                                                 const std::string& resolved) {
  auto req = strutil::ParseURL(normalizeURL(requested));
  auto res = strutil::ParseURL(normalizeURL(resolved));
  if (!req || !res || lowerHost(*req).empty() || lowerHost(*res).empty()) {
    return std::unexpected(errors::New("store page resolved to an invalid URL: " + resolved));
  }
  std::string want = lowerHost(*req);
  std::string got = lowerHost(*res);
  std::string path = strutil::Lower(res->RawPath.empty() ? res->Path : res->RawPath);
  const std::string domain(kVeltrixDomain);
  // These pages are refused before the hosts are compared, so a product page on the store's own
  // host fails as well. "/product-detail/" counts anywhere in the path, "/product/" just at its
  // start.
  if (got == domain || got == "www." + domain || got == kVeltrixErrorHost ||
      path.find("/product-detail/") != std::string::npos || path.starts_with("/product/")) {
    return std::unexpected(errors::New("store page redirected to a non-storefront page: " + resolved));
  }
  if (got == want) return {};
  // Gives the first label of a host below the marketplace domain and "" for any other host,
  // including the bare domain. With "acme" in front, both "acme.en." and "acme." before the domain
  // give "acme".
  auto label = [&](const std::string& h) -> std::string {
    if (!h.ends_with("." + domain)) return "";
    return h.substr(0, h.find('.'));
  };
  // The check for an empty label matters: two different outside hosts both give "" and would
  // otherwise count as the same store.
  if (!label(got).empty() && label(got) == label(want)) return {};
  return std::unexpected(errors::New("store page redirected to a different store: got " + got + ", want " + want));
}

std::expected<StoreProfile, errors::Error> extractStoreProfile(const ctx::Context& context, BrowserSession& session,
                                                               const std::string& store_url, int scroll_passes) {
  std::string home = storeHomeURL(store_url);
  errors::Error navErr;
  if (auto nav = session.Navigate(context, home); !nav) navErr = nav.error();
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // Finding a better home link is optional. If the script fails, the page already open is used,
  // and a result that is not a string counts as no link.
  if (auto link = evaluateJSON(context, session, storeHomeLinkScript(), EvalTarget::kNullable, 10s)) {
    std::string preferred = preferredStoreHomeURL(home, link->is_string() ? link->get<std::string>() : "");
    if (preferred != home) {
      auto nav = session.Navigate(context, preferred);
      // The second load replaces the first one's outcome, so a success here clears an earlier
      // navigation error and a failure takes its place.
      navErr = nav ? errors::Error() : nav.error();
      if (errors::Error e = ContextErr(context)) return std::unexpected(e);
    }
  }
  errors::Error scrollErr;
  if (auto sc = session.Scroll(context, scroll_passes, true); !sc) scrollErr = sc.error();
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto page = evaluateJSON(context, session, storeProfileScript(), EvalTarget::kValue, 20s);
  if (!page) return std::unexpected(firstError(navErr, scrollErr, page.error()));
  const json& p = *page;
  if (blocked(str(p, "page_title") + " " + str(p, "company_name") + " " + str(p, "body_text"))) {
    return std::unexpected(errors::New("store page is blocked by a browser verification or access-denied page: " + store_url));
  }
  std::string company = strutil::Trim(str(p, "company_name"));
  std::string lc = strutil::Lower(company);
  // A company name equal to the marketplace's own name or domain means the page did not show a
  // store, so it is refused below.
  bool brand = lc == strutil::Lower(kVeltrixBrandName) || lc == std::string(kVeltrixDomain) ||
               lc == "www." + std::string(kVeltrixDomain);
  std::vector<std::string> structural = strs(p, "structural_floors");
  // Evidence of a real storefront is any one of images, floor signals, structural floors or trust
  // signals, or at least 80 characters of trimmed body text.
  bool structure = !strs(p, "images").empty() || !strs(p, "floor_signals").empty() || !structural.empty() ||
                   !strs(p, "trust_signals").empty() || strutil::RuneCount(strutil::Trim(str(p, "body_text"))) >= 80;
  if (!hasLetter(company) || brand || !structure) {
    return std::unexpected(errors::New("store page returned no usable storefront details: " + store_url));
  }
  std::vector<std::string> floors;
  std::vector<std::string> seen;
  // Structural floors go first, so they win over floor signals when duplicates are dropped and
  // when the list is cut to 80.
  std::vector<std::string> all = structural;
  for (const std::string& f : strs(p, "floor_signals")) all.push_back(f);
  for (const std::string& raw : all) {
    std::string f = strutil::Trim(raw);
    int letters = 0;
    re2::StringPiece in(f);
    re2::StringPiece m;
    std::size_t pos = 0;
    // Entries with fewer than two letter matches are skipped as floor names; counting stops at the
    // second.
    while (letters < 2 && letterPattern().Match(in, pos, f.size(), re2::RE2::UNANCHORED, &m, 1)) {
      ++letters;
      pos = static_cast<std::size_t>(m.data() - f.data()) + m.size();
    }
    if (letters < 2) continue;
    // Duplicates are found without regard to case, and the first spelling is kept: "Best Sellers"
    // followed by "BEST SELLERS" leaves the former.
    std::string key = strutil::Lower(f);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    floors.push_back(f);
  }
  std::string resolved = strutil::Blank(str(p, "url")) ? store_url : str(p, "url");
  // Must pass before the record is built, since the store ID and address come from the resolved
  // URL and a redirect would file another store's data under this request.
  if (auto ok = validateResolvedStorefrontURL(store_url, resolved); !ok) return std::unexpected(ok.error());
  StoreProfile out;
  out.StoreID = stableID("store", resolved);
  out.StoreURL = resolved;
  out.SupplierName = concise(company, 180);
  out.HomepageTitle = str(p, "page_title");
  if (floors.size() > 80) floors.resize(80);
  out.FloorSignals = floors;
  // Counts the structural list as the script returned it, before short entries, duplicates and the
  // cut to 80, so it can be larger than the number of FloorSignals.
  out.StructuralFloorCount = static_cast<int>(structural.size());
  out.TrustSignals = strs(p, "trust_signals");
  out.Images = strs(p, "images");
  out.ProductListURL = preferredStoreProductListURL(resolved, str(p, "product_list_url"));
  std::string body = str(p, "body_text");
  out.PositioningSignals = uniqueSortedMatches(businessTypePhrasePattern(), body, 30);
  out.CertificationSignals = uniqueSortedMatches(certificationPattern(), body, 20);
  out.CollectedAt = nowISO();
  // Takes the profile itself as input, so the fields above have to be filled first.
  out.HomepageDeepDive = inferHomepageDeepDive(out);
  return out;
}

// Lists up to count products that match the keyword. If none match, it returns up to count other
// products instead, and the two groups are never mixed.
std::expected<std::vector<StoreProduct>, errors::Error> extractStoreProducts(const ctx::Context& context,
                                                                             BrowserSession& session,
                                                                             const std::string& store_url, int count,
                                                                             const std::string& keyword) {
  std::string list = preferredStoreProductListURL(store_url, store_url);
  errors::Error navErr;
  if (auto nav = session.Navigate(context, list); !nav) navErr = nav.error();
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  errors::Error scrollErr;
  if (auto sc = session.Scroll(context, 3, false); !sc) scrollErr = sc.error();
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // Waiting is an optional ability of the session; one that does not implement StoreProductsWaiter
  // goes straight to the script. A failed wait is returned at once and takes precedence over a
  // held navigation or scroll error.
  if (auto* waiter = dynamic_cast<StoreProductsWaiter*>(&session)) {
    if (auto w = waiter->WaitForStoreProducts(context, 12s); !w) return std::unexpected(w.error());
  }
  auto page = evaluateJSON(context, session, storeProductsScript(), EvalTarget::kNullable, 20s);
  if (!page) return std::unexpected(firstError(navErr, scrollErr, page.error()));
  std::string titles;
  std::string bodies;
  std::vector<json> rows;
  if (page->is_array()) {
    for (const json& row : *page) {
      if (!row.is_object()) continue;
      if (row.value("page_metadata", false)) {
        // Text from several metadata rows is joined with spaces, so the wall check covers all of
        // them.
        titles += (titles.empty() ? "" : " ") + str(row, "page_title");
        bodies += (bodies.empty() ? "" : " ") + str(row, "page_raw_body");
      } else {
        rows.push_back(row);
      }
    }
  }
  if (blocked(titles + " " + bodies)) {
    return std::unexpected(errors::New("store products page is blocked by a browser verification or access-denied page: " + store_url));
  }
  std::vector<StoreProduct> matched;
  std::vector<StoreProduct> fallback;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    std::string title = normalizedProductTitle(str(r, "title"), str(r, "raw"));
    // A row needs an address and a usable title. Dropped rows still take up a rank number, because
    // Rank below comes from the row index.
    if (strutil::Blank(str(r, "url")) || title.empty()) continue;
    std::string moq = normalizedMOQ(str(r, "moq"), str(r, "raw"));
    // The raw row text is scored too, so a keyword that appears outside the title can still make a
    // match. An empty keyword matches every row.
    bool isMatch = keyword.empty() ||
                   keywordRelevanceScore(strutil::Join({title, str(r, "url"), str(r, "price"), moq, str(r, "raw")}, " "),
                                         keyword) > 0;
    StoreProduct p;
    p.ProductID = stableID("store_product", str(r, "url"));
    p.Rank = static_cast<int>(i + 1);
    p.Title = title;
    p.ProductURL = normalizeURL(str(r, "url"));
    p.Price = str(r, "price");
    p.MOQ = moq;
    p.Image = normalizeURL(str(r, "image"));
    p.KeywordMatched = isMatch;
    p.RawVisibleText = str(r, "raw");
    if (isMatch) {
      matched.push_back(std::move(p));
      if (static_cast<int>(matched.size()) >= count) break;
    } else if (static_cast<int>(fallback.size()) < count) {
      fallback.push_back(std::move(p));
    }
  }
  if (!matched.empty()) return matched;
  // Callers can recognize this substitute list by KeywordMatched, which is false on each of its
  // entries.
  if (!fallback.empty()) return fallback;
  return std::unexpected(firstError(navErr, scrollErr,
                                    errors::New("store products page returned no usable product details: " + store_url)));
}

}  // namespace sellbox::competitoranalysis

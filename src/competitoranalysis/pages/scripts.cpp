/*
 * Builds the six JavaScript expressions that read a marketplace page and return plain data. Each
 * accessor hands its script body to wrap(), which puts the shared helpers in front, and keeps the
 * result in a function-local static, so the text is assembled on the first call and the same
 * string is returned afterwards. The three listing scripts return an array whose first element is
 * the metadata row from meta(), so a consumer has to tell it apart from the item rows. The home
 * link script returns a string, the profile and detail scripts one object. Scripts see just what
 * is in the DOM when they run, so scrolling and waiting come first.
 */
#include "competitoranalysis/pages/scripts.hpp"

#include "competitoranalysis/shared/platform.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Helpers every script starts with: text clean-up, the price and MOQ
// readers, store and product links, and the metadata row.
const char* kPrelude = R"js(
var DOMAIN = "@DOMAIN@", BRAND = "@BRAND@";
var clean = function (s) { return String(s == null ? "" : s).replace(/\s+/g, " ").trim(); };
var rawText = function (el) { return el ? String(el.innerText || el.textContent || "") : ""; };
var priceRe = /(?:US\s*)?\$\s*[0-9.,]+(?:\s*-\s*(?:US\s*)?\$?\s*[0-9.,]+)?/;
var priceOf = function (t) { var m = clean(t).match(priceRe); return m ? m[0] : ""; };
var moqMention = /(?:MOQ|Min\.?\s*order|Minimum Order Quantity)\s*:?\s*[^\r\n|]{1,100}/i;
var moqLabel = /^(?:MOQ|Min\.?\s*order|Minimum Order Quantity)\s*:?\s*/i;
var moqStop = /(?:\t+| {2,}|\s+(?:Price|FOB\s+Price|Supplier|Shipping|Lead\s+Time|Customization|Model|Material|Color|Size|Quantity|SKU)\s*:|\s+(?:US\s*)?\$)/i;
var moqOf = function (t) {
  t = String(t || "").replace(/\r?\n/g, " ");
  var m = t.match(moqMention); if (!m) return "";
  var s = m[0], l = s.match(moqLabel), ll = l ? l[0].length : 0;
  var stop = s.slice(ll).search(moqStop);
  if (stop >= 0) s = s.slice(0, ll + stop);
  return clean(s).slice(0, 100);
};
var classOf = function (el) { var c = el.className; if (c && typeof c === "object" && "baseVal" in c) c = c.baseVal; return String(c || ""); };
var pageMOQ = function (root, raw) {
  var texts = [];
  var all = root.querySelectorAll("*");
  for (var i = 0; i < all.length; i++) {
    var el = all[i], c = classOf(el).toLowerCase();
    var tid = String(el.getAttribute("data-testid") || "").toLowerCase(), spm = String(el.getAttribute("data-spm") || "").toLowerCase();
    if (c.indexOf("moq") >= 0 || c.indexOf("minimum-order") >= 0 || tid.indexOf("moq") >= 0 || spm.indexOf("moq") >= 0) texts.push(clean(rawText(el)));
  }
  String(raw || "").split(/\r?\n/).forEach(function (l) { texts.push(l); });
  for (var j = 0; j < texts.length; j++) { var m = moqOf(texts[j]); if (m) return m; }
  return "";
};
var hostOf = function (a) { try { return new URL(a.href, location.href).hostname.toLowerCase(); } catch (e) { return ""; } };
var onDomain = function (h) { return h === DOMAIN || h.slice(-(DOMAIN.length + 1)) === "." + DOMAIN; };
var isStoreLink = function (a) { var h = hostOf(a); return h.slice(-(DOMAIN.length + 4)) === ".en." + DOMAIN || String(a.href).indexOf("company_profile") >= 0; };
var noQuery = function (a) { try { var u = new URL(a.href, location.href); return u.origin + u.pathname; } catch (e) { return ""; } };
var meta = function () { return { page_metadata: true, page_title: document.title, page_raw_body: rawText(document.body).slice(0, 45000) }; };
var imgSrc = function (img) { return img ? String(img.currentSrc || img.src || img.getAttribute("src") || "") : ""; };
var stripBrand = function (t) { var re = new RegExp("\\s*[-|]\\s*" + BRAND + ".*$", "i"); return clean(String(t || "").replace(re, "")); };
var generic = function (t) { var l = t.toLowerCase(); return l === "all categories" || l === "所有类目" || l === "search" || l === "搜索"; };
)js";

// Helpers and body share one function scope, so nothing leaks into the page's globals, but a
// body-level var named like a helper replaces that helper, even for other helpers that call it.
// The body must end with its own return, which becomes the value of the whole expression.
std::string wrap(const std::string& body) {
  // Works on a copy, and the body is appended after the substitution, so placeholders are replaced
  // in the helpers and not in a script body.
  std::string prelude = kPrelude;
  auto put = [&](const std::string& key, std::string_view value) {
    // The search restarts at the beginning after each replacement, so a value that contained its
    // own key would loop forever.
    for (std::size_t p = prelude.find(key); p != std::string::npos; p = prelude.find(key)) {
      prelude.replace(p, key.size(), value);
    }
  };
  put("@DOMAIN@", kVeltrixDomain);
  // The brand lands in a quoted JavaScript string and then in a regular expression in stripBrand,
  // so quotes, backslashes and pattern characters in it would change the script. For a brand Acme,
  // the title "Steel Pump - Acme.com" becomes "Steel Pump".
  put("@BRAND@", kVeltrixBrandName);
  // The helpers are function values assigned to vars, so they have to run before the body uses
  // them. The newline before the closing brace keeps a trailing line comment in a body from
  // swallowing it.
  return "(function () {\n" + prelude + body + "\n})()";
}

}  // namespace

// Collects up to 80 div and li elements with 31 to 2499 characters of text, a trade word or dollar
// sign and a link, then turns them into rows. The upper length bound keeps out containers that
// span the page. A card is represented by its first product-detail link on the domain, else its
// first /product/ link, else its first link of any kind. Outer elements come before the ones
// inside them, and the first card to claim an address keeps it.
const std::string& productSearchScript() {
  // Addresses keep their query string here, so two links that differ in a parameter give two rows.
  // Inside the card callback, generic is a link test that hides the title test of the same name. A
  // card without a usable title link or heading is named by its text before the first dollar sign:
  // "Steel Pump 5HP $120" gives "Steel Pump 5HP".
  static const std::string s = wrap(R"js(
var rows = [meta()], seen = {}, cards = [];
var els = document.querySelectorAll("div,li");
for (var i = 0; i < els.length && cards.length < 80; i++) {
  var t = clean(rawText(els[i]));
  if (t.length > 30 && t.length < 2500 && /MOQ|Min\. order|pieces|sets|US\$|\$/.test(t) && els[i].querySelector("a[href]")) cards.push(els[i]);
}
cards.forEach(function (card) {
  var links = Array.prototype.slice.call(card.querySelectorAll("a[href]"));
  var detail = function (a) { return String(a.href).indexOf("/product-detail/") >= 0 && onDomain(hostOf(a)); };
  var generic = function (a) { return String(a.href).indexOf("/product/") >= 0; };
  var link = links.filter(detail)[0] || links.filter(generic)[0] || links[0];
  if (!link) return;
  var url = String(link.href);
  if (!url || seen[url]) return;
  seen[url] = true;
  var te = links.filter(function (a) { return (detail(a) || generic(a)) && clean(a.getAttribute("title") || rawText(a)).length >= 8; })[0] || card.querySelector("h2,h3");
  var title = te ? clean(te.getAttribute("title") || rawText(te)) : "";
  if (!title) { var ct = clean(rawText(card)), d = ct.indexOf("$"); title = d >= 0 ? ct.slice(0, d) : ct; }
  var raw = rawText(card);
  var store = links.filter(isStoreLink)[0];
  rows.push({ title: clean(title).slice(0, 180), url: url, price: priceOf(raw), moq: pageMOQ(card, raw), raw: raw.slice(0, 1000),
              supplier: store ? clean(rawText(store)).slice(0, 120) : "", store_url: store ? String(store.href) : "" });
});
return rows;)js");
  return s;
}

// Lists up to 30 stores; the limit of 31 counts the metadata row. noQuery reduces a link to origin
// and path, so /a.html?x=1 and /a.html?x=2 are one store. The first link to a store wins even if
// it has no text, in which case the name is empty and the card text has to identify it.
const std::string& supplierSearchScript() {
  static const std::string s = wrap(R"js(
var rows = [meta()], seen = {};
var links = document.querySelectorAll("a[href]");
for (var i = 0; i < links.length && rows.length < 31; i++) {
  var a = links[i];
  if (!isStoreLink(a)) continue;
  var url = noQuery(a);
  if (!url || seen[url]) continue;
  seen[url] = true;
  var card = a.closest("div,li,section") || a;
  rows.push({ name: clean(rawText(a)).slice(0, 160), url: url, text: clean(rawText(card)).slice(0, 900) });
}
return rows;)js");
  return s;
}

// Lists up to 80 products, the metadata row being the 81st. An address is marked as seen after the
// card has passed the eight-character check, so a bare image link does not block a later link to
// the same product that has text around it. Price and MOQ are looked for in the nearest enclosing
// div, li or section and stay empty if they sit outside it.
const std::string& storeProductsScript() {
  // pageMOQ gets the raw text because it splits on line breaks, which clean() would remove. It
  // tries elements marked with moq first, then the lines. moqOf cuts at the next label, so "MOQ:
  // 100 pieces Price: $3" yields "MOQ: 100 pieces".
  static const std::string s = wrap(R"js(
var rows = [meta()], seen = {};
var links = document.querySelectorAll("a[href]");
for (var i = 0; i < links.length && rows.length < 81; i++) {
  var a = links[i], href = String(a.href);
  if (href.indexOf("product-detail") < 0 && href.indexOf("/product/") < 0) continue;
  var url = noQuery(a);
  if (!url || seen[url]) continue;
  var card = a.closest("div,li,section") || a;
  var ct = clean(rawText(card));
  if (ct.length < 8) continue;
  seen[url] = true;
  var raw = rawText(card);
  var title = clean(a.getAttribute("title")) || clean(rawText(a)) || ct;
  rows.push({ url: url, title: title.slice(0, 180), price: priceOf(raw), moq: pageMOQ(card, raw), image: imgSrc(card.querySelector("img")), raw: raw.slice(0, 1000) });
}
return rows;)js");
  return s;
}

// Scores the links that contain the current host and returns the best one, or an empty string when
// none scores above zero. A link with the text Home and the path /home.html gets 4 + 3 = 7; a
// company_profile link with the text Home gets 4 - 4 = 0 and is passed over. On a tie the earlier
// link stays.
const std::string& storeHomeLinkScript() {
  static const std::string s = wrap(R"js(
var best = "", bestScore = 0, host = location.host;
var links = document.querySelectorAll("a[href]");
for (var i = 0; i < links.length; i++) {
  var href = String(links[i].href);
  if (href.indexOf(host) < 0) continue;
  var score = 0, text = clean(rawText(links[i])).toLowerCase();
  if (/minisite|__?home|shopModule|winport|pageId|tab=home/i.test(href)) score += 5;
  var path = ""; try { path = new URL(href).pathname; } catch (e) {}
  if (/(^|\/)home(\.|\/|$)/.test(path)) score += 3;
  if (text === "home" || text === "首页") score += 4;
  if (/company_profile|productlist|contactinfo/i.test(href)) score -= 4;
  if (score > bestScore) { best = href; bestScore = score; }
}
return best;)js");
  return s;
}

// Describes a store page in two ways: floor and trust signals are unique text lines picked by
// length and keyword, while structural floors are labels of page sections. A section needs a label
// of 2 to 60 characters with at least two letters, so "A1" is dropped and "OEM" passes, and it
// must hold an image or a known word. Labels are deduplicated without regard to case.
const std::string& storeProfileScript() {
  // Sections that are not rendered keep the default size of 999, so the size check drops just
  // visible elements that are too small. The company name is the first heading or name element of
  // 4 to 120 characters that is not a generic word, then the page title without the brand, then
  // the full title.
  static const std::string s = wrap(R"js(
var body = document.body, raw = rawText(body);
var floorWords = /(Products|Company Profile|Factory|About Us|Certification|OEM|ODM|Quality|Contact|Video|Featured|Categories|Solutions|Application|Why Choose|Main Products)/i;
var floorWordsWide = /(Products|Company Profile|Factory|About Us|Certification|OEM|ODM|Quality|Contact|Video|Featured|Categories|Solutions|Application|Why Choose|Main Products|New Arrivals|Best|Hot|Showcase|Banner|Recommend|Popular|Series|Collection|橱窗|爆款|新品|工厂|认证|品类|视频|定制|应用|推荐)/i;
var trustWords = /(Verified|Crest Supplier|Order Shield|Assessed|ISO|CE|FDA|RoHS|TUV|SGS|Intertek|Factory|Manufacturer|Years|On-site|Inspection|certificate|patent)/i;
var lines = raw.split(/\r?\n/).map(clean).filter(function (l) { return l.length > 0; });
var pick = function (min, max, re, limit) {
  var out = [], seen = {};
  lines.forEach(function (l) { if (out.length < limit && l.length >= min && l.length <= max && re.test(l) && !seen[l]) { seen[l] = true; out.push(l); } });
  return out;
};
var listURL = "";
var links = document.querySelectorAll("a[href]");
for (var i = 0; i < links.length; i++) {
  var href = String(links[i].href), text = clean(rawText(links[i]));
  if (/productlist|all-?products|products\.html/i.test(href) || /^(all\s+products|products|全部产品|所有产品)$/i.test(text)) { listURL = href; break; }
}
var images = [];
document.querySelectorAll("img").forEach(function (img) { var src = imgSrc(img); if (src && !/sprite|icon/i.test(src) && images.length < 40) images.push(src); });
var floors = [], seenFloor = {};
document.querySelectorAll("section,[class*=module],[class*=Module],[class*=floor],[class*=Floor],[class*=decorate],[data-module],[data-floor]").forEach(function (el) {
  if (floors.length >= 40) return;
  var w = 999, h = 999;
  if (el.getClientRects().length > 0) { var r = el.getBoundingClientRect(); w = r.width; h = r.height; }
  if (w < 200 || h < 80) return;
  var head = el.querySelector("h1,h2,h3,h4,[class*=title],[class*=Title],[class*=head]");
  var label = head ? clean(rawText(head)) : "";
  if (!label) label = clean(rawText(el)).split(" ").slice(0, 8).join(" ");
  if (!label || label.length < 2 || label.length > 60) return;
  if (!/[A-Za-z0-9\u3400-\u9fff]/.test(label)) return;
  var letters = label.match(/[A-Za-z\u3400-\u9fff]/g);
  if (!letters || letters.length < 2) return;
  if (!el.querySelector("img") && !floorWordsWide.test(label)) return;
  var key = label.toLowerCase();
  if (seenFloor[key]) return;
  seenFloor[key] = true;
  floors.push(label);
});
var company = "";
var candidates = [];
document.querySelectorAll("h1,h2,[class*=company-name],[class*=supplier-name]").forEach(function (el) { candidates.push(clean(rawText(el))); });
candidates.push(stripBrand(document.title));
for (var j = 0; j < candidates.length; j++) {
  var c = candidates[j];
  if (c.length >= 4 && c.length <= 120 && !generic(c)) { company = c; break; }
}
if (!company) company = clean(document.title);
return { url: location.href, page_title: document.title, company_name: company, product_list_url: listURL,
         body_text: clean(raw).slice(0, 45000), images: images, floor_signals: pick(8, 180, floorWords, 80),
         structural_floors: floors, trust_signals: pick(4, 160, trustWords, 80) };)js");
  return s;
}

// Reads one product page, trying sources from specific to general. The title comes from h1, then
// the meta tags, then the page title. The price comes from elements marked with price, then from
// lines that mention FOB or Price, and stays empty if neither matches. Text with words such as
// revenue or order is refused, so "Annual revenue $5,000,000" is not taken for a price; a
// container that also mentions orders is skipped and an inner element with the price alone can
// still match.
const std::string& productDetailScript() {
  // body_text is collapsed to one line while raw_body keeps its line breaks. Selling points are
  // deduplicated; detail blocks may repeat.
  static const std::string s = wrap(R"js(
var body = document.body, raw = rawText(body);
var lines = raw.split(/\r?\n/).map(clean).filter(function (l) { return l.length > 0; });
var title = "";
var titles = [];
document.querySelectorAll("h1").forEach(function (h) { titles.push(clean(rawText(h))); });
["og:title", "title"].forEach(function (n) {
  var m = document.querySelector('meta[property="' + n + '"], meta[name="' + n + '"]');
  if (m) titles.push(clean(m.getAttribute("content")));
});
titles.push(stripBrand(document.title));
for (var i = 0; i < titles.length; i++) { if (titles[i].length >= 8 && !generic(titles[i])) { title = titles[i]; break; } }
if (!title) title = clean(document.title);
var store = Array.prototype.slice.call(document.querySelectorAll("a[href]")).filter(isStoreLink)[0];
var images = [];
document.querySelectorAll("img").forEach(function (img) { var src = imgSrc(img); if (src && !/sprite|icon|logo/i.test(src) && images.length < 30) images.push(src); });
var attrWords = /(Model|Material|Size|Color|Type|Warranty|Certification|Place of Origin|Brand|Application|Power|Voltage|Weight|Dimension|Feature|OEM|ODM|Packaging|Lead Time|Supply Ability|Port)/i;
var attributes = [], seenAttr = {};
document.querySelectorAll("tr,[class*=attribute],[class*=property],[class*=spec],li").forEach(function (el) {
  var t = clean(rawText(el));
  if (attributes.length < 80 && t.length > 5 && t.length < 260 && attrWords.test(t) && !seenAttr[t]) { seenAttr[t] = true; attributes.push(t); }
});
var pickLines = function (min, max, re, limit, dedupe) {
  var out = [], seen = {};
  lines.forEach(function (l) { if (out.length < limit && l.length >= min && l.length <= max && re.test(l) && (!dedupe || !seen[l])) { seen[l] = true; out.push(l); } });
  return out;
};
var aggregate = /(transaction|revenue|turnover|annual|sales volume|paid amount|orders?)/i;
var price = "";
var priced = document.querySelectorAll("*");
for (var k = 0; k < priced.length && !price; k++) {
  var el = priced[k], c = classOf(el).toLowerCase();
  var tid = String(el.getAttribute("data-testid") || "").toLowerCase(), spm = String(el.getAttribute("data-spm") || "").toLowerCase();
  if (c.indexOf("price") < 0 && tid.indexOf("price") < 0 && spm.indexOf("price") < 0) continue;
  var t = clean(rawText(el));
  if (t && !aggregate.test(t) && priceOf(t)) price = priceOf(t);
}
if (!price) {
  for (var n = 0; n < lines.length; n++) {
    if (/FOB|Price/i.test(lines[n]) && !aggregate.test(lines[n]) && priceOf(lines[n])) { price = priceOf(lines[n]); break; }
  }
}
return { url: location.href, title: title, price: price, moq: pageMOQ(document, raw),
         supplier_name: store ? clean(rawText(store)) : "", store_url: store ? String(store.href) : "",
         body_text: clean(raw).slice(0, 45000), raw_body: raw.slice(0, 45000), images: images, attributes: attributes,
         selling_points: pickLines(20, 180, /(OEM|ODM|custom|factory|certified|quality|warranty|fast delivery|sample|wholesale|manufacturer|export|CE|ISO|FDA|RoHS|feature|advantage)/i, 80, true),
         detail_blocks: pickLines(30, 260, /(Product Description|Specification|Company Profile|Packaging|FAQ|Our Advantages|Application|Production|Certification|Shipping|Service|Why Choose)/i, 80, false) };)js");
  return s;
}

}  // namespace sellbox::competitoranalysis

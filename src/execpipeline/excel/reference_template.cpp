// Building the reference template of an existing product: its category, title and the plain text facts worth
// carrying into a new product (properties, trade terms, SKUs and prices, description modules, FAQs, company images).
// Pure functions over decoded JSON; only images on the marketplace's image CDN are kept, and HTML is stripped.
#include "execpipeline/excel/reference_template.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "execpipeline/shared/product_excel.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/html_escape.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// The static is compiled on the first call and reused after it. At least one character is needed
// between the brackets, so a bare <> stays in the text.
const re2::RE2& refTagPattern() {
  static const re2::RE2 re("<[^>]+>");
  return re;
}

// In RE2 \s covers ASCII white space only. The class Zs adds the Unicode spaces, among them the
// no-break space that an unescaped &nbsp; leaves behind.
const re2::RE2& refSpacePattern() {
  static const re2::RE2 re(R"([\s\p{Zs}]+)");
  return re;
}

std::string refCollapseSpace(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, refSpacePattern(), " ");
  return std::string(strutil::TrimSpace(out));
}

// Accepts null and values that are no object, so lookups can be nested without a check at each
// level. The result points into the document and is valid as long as that lives unchanged. A
// member that is JSON null is returned as present.
const Json* refMember(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// A member of another type counts as absent, so callers need to handle just one kind of failure.
const Json* refObjectMember(const Json* value, std::string_view key) {
  const Json* m = refMember(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const Json* refListMember(const Json* value, std::string_view key) {
  const Json* m = refMember(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// The cell text of a scalar; "" for an absent value, a list or an object.
std::string refScalarText(const Json* value) {
  if (value == nullptr || value->is_object() || value->is_array()) return "";
  return jsonScalarText(*value);
}

// Removes exactly one trailing ".0": 12.0 becomes 12, while 12.50 and 12.00 stay as they are.
std::string refDropPointZero(std::string text) {
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::string refTrimmedScalar(const Json* value) { return std::string(strutil::TrimSpace(refScalarText(value))); }

// An id of 0, as a number or as text, means that there is none.
std::string refIdOrEmpty(const Json* value) {
  std::string id = refTrimmedScalar(value);
  return id == "0" ? "" : id;
}

// A content text decoded as a list whose elements are all objects.
std::optional<Json> refObjectListContent(const Json& product, std::string_view key) {
  const std::string content = refExpandContent(product, key);
  if (content.empty()) return std::nullopt;
  // The content is JSON text stored inside a string, so it has to be decoded a second time.
  auto decoded = jsonstrict::Decode(content, {.numbers = jsonstrict::NumberMode::Native});
  if (!decoded || !decoded->is_array()) return std::nullopt;
  // One element of another type rejects the whole list, so callers can read members without
  // checking the elements. An empty list passes and simply gives no lines.
  for (const Json& e : *decoded) {
    if (!e.is_object()) return std::nullopt;
  }
  return std::move(*decoded);
}

// Returns at least one part, even for an empty name, so back() on the result is valid. Example:
// a@_@b gives a and b, and a name without the separator comes back whole.
std::vector<std::string> refSplitGroup(std::string_view groupName) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = groupName.find("@_@", start);
    if (at == std::string_view::npos) {
      parts.emplace_back(groupName.substr(start));
      return parts;
    }
    parts.emplace_back(groupName.substr(start, at - start));
    // Three is the length of the separator.
    start = at + 3;
  }
}

bool refOnImageCDN(std::string_view url) {
  return std::any_of(kRefImagePrefixes.begin(), kRefImagePrefixes.end(),
                     [&](std::string_view p) { return url.starts_with(p); });
}

// Protocol-relative gets the secure scheme, the query goes; "" off the CDN.
std::string refCdnImage(std::string url) {
  // The scheme has to be added before the check, since the accepted prefixes are compared with the
  // start of the finished URL.
  if (url.starts_with("//")) url = "https:" + url;
  if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
  return refOnImageCDN(url) ? url : "";
}

// Keeps texts whose collapsed form was not seen before in this build.
class RefTextFilter {
 public:
  // Compares the collapsed form but stores the text as it came. Only texts passed through here are
  // remembered, so lines put into the list directly are not compared.
  void add(std::vector<std::string>& texts, const std::string& text) {
    std::string key = refCollapseSpace(text);
    if (key.empty() || !seen_.insert(std::move(key)).second) return;
    texts.push_back(text);
  }

 private:
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

// Takes a plain string or an object with a defaultText string. A number gives "", unlike in
// refScalarText, so fields that may be numeric must use that one.
std::string refText(const Json* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return std::string(strutil::TrimSpace(value->get_ref<const std::string&>()));
  const Json* text = refMember(value, "defaultText");
  if (text != nullptr && text->is_string()) return std::string(strutil::TrimSpace(text->get_ref<const std::string&>()));
  return "";
}

// Looks one level deeper when the value has no text of its own: {"text":{"defaultText":"x"}} gives
// x.
std::string refStructuredText(const Json* value) {
  std::string text = refText(value);
  if (text.empty() && value != nullptr && value->is_object()) text = refText(refMember(value, "text"));
  return text;
}

std::string extractCategoryID(const Json& object) {
  const Json* id = refMember(&object, "categoryId");
  if (id == nullptr) return "";
  if (id->is_string()) return std::string(strutil::TrimSpace(id->get_ref<const std::string&>()));
  // Prints a float without fraction or exponent, so 12.0 gives 12 and 1e5 gives 100000.
  if (id->is_number_float()) return fmt::format("{:.0f}", id->get<double>());
  // Reached by the numbers that are not floats; their own text is used, so long ids lose no
  // digits.
  if (jsonstrict::IsNumber(*id)) return jsonstrict::NumberText(*id);
  return "";
}

std::string refProductID(const Json& product) { return refIdOrEmpty(refMember(&product, "productId")); }

std::string refShippingTemplateID(const Json& product) {
  return refIdOrEmpty(refMember(refObjectMember(refObjectMember(&product, "productFulfillmentDTO"), "logisticsDTO"), "ftId"));
}

std::string refCategoryPath(const Json& product) {
  const Json* cat = refObjectMember(&product, "categoryQueryResultDTO");
  const std::string top = refText(refMember(cat, "topCategoryName"));
  const std::string leaf = refText(refMember(cat, "leafCategoryName"));
  // Equal names are not repeated: Home and Home give Home, while Home and Cups give Home > Cups.
  // With one name missing, the other stands alone.
  if (!top.empty() && !leaf.empty() && top != leaf) return top + " > " + leaf;
  return leaf.empty() ? top : leaf;
}

// Reads expandMap, then the key, then content. Anything missing on the way, or content that is no
// string, gives "", which callers treat as absent.
std::string refExpandContent(const Json& product, std::string_view key) {
  const Json* content = refMember(refObjectMember(refObjectMember(&product, "expandMap"), key), "content");
  if (content == nullptr || !content->is_string()) return "";
  return std::string(strutil::TrimSpace(content->get_ref<const std::string&>()));
}

// Gathers SKUs from three places and keeps the first one seen for each skuId. sortedSkuList is
// read first, so its order and its version win, and the later sources add just what is still
// missing. The pointers lead into product, which must outlive them.
std::vector<const Json*> refCollectSkus(const Json& product) {
  std::vector<const Json*> skus;
  std::set<std::string, std::less<>> ids;
  auto take = [&](const Json& sku) {
    if (!sku.is_object()) return;
    if (ids.insert(refScalarText(refMember(&sku, "skuId"))).second) skus.push_back(&sku);
  };
  for (const char* list : {"sortedSkuList", "skuList"}) {
    if (const Json* l = refListMember(&product, list)) {
      for (const Json& sku : *l) take(sku);
    }
  }
  if (const Json* map = refObjectMember(&product, "skuIdAndSkuMap")) {
    for (const auto& [key, sku] : map->items()) take(sku);
  }
  return skus;
}

// The first of the three keys with a value gives the amount. The currency can be set while the
// amount is empty, so callers test the amount to see whether there is a price.
std::pair<std::string, std::string> refSkuPrice(const Json& sku) {
  const Json* fixed = refObjectMember(refObjectMember(&sku, "priceDTO"), "fixedPrice");
  if (fixed == nullptr) return {};
  std::string amount;
  for (const char* key : {"amount", "numberStripped", "number"}) {
    amount = refDropPointZero(refScalarText(refMember(fixed, key)));
    if (!amount.empty()) break;
  }
  std::string currency;
  if (const Json* c = refMember(fixed, "currency"); c != nullptr) {
    // The currency is either an object with a currencyCode or the code itself as text.
    if (c->is_object()) {
      currency = refScalarText(refMember(c, "currencyCode"));
    } else if (c->is_string()) {
      currency = std::string(strutil::TrimSpace(c->get_ref<const std::string&>()));
    }
  }
  return {amount, currency};
}

// Each line appears only when its data is present. The trade information is read first because it
// can replace the currency that the SKU and ladder lines use.
std::vector<std::string> refTradeTexts(const Json& product) {
  std::vector<std::string> lines;
  std::string currency = refScalarText(refMember(&product, "originalCurrencyCode"));

  if (const std::string info = refExpandContent(product, "ulvo_trade_information"); !info.empty()) {
    auto trade = jsonstrict::Decode(info, {.numbers = jsonstrict::NumberMode::Native});
    if (trade && trade->is_object()) {
      const std::pair<const char*, std::string> terms[] = {
          {"MOQ: ", refDropPointZero(refScalarText(refMember(&*trade, "minOrderQuantity")))},
          {"Price Unit Code: ", refScalarText(refMember(&*trade, "quantityUnit"))},
          {"Sale Type: ", refScalarText(refMember(&*trade, "saleType"))},
      };
      for (const auto& [label, value] : terms) {
        if (!value.empty()) lines.push_back(label + value);
      }
      // Overrides the product's own currency code for the lines that follow; an empty code leaves
      // it alone.
      if (std::string code = refScalarText(refMember(&*trade, "currencyCode")); !code.empty()) currency = std::move(code);
    }
  }

  int n = 0;
  for (const Json* sku : refCollectSkus(product)) {
    // A full line reads: SKU 1 (Color=Red) Price: 12.5 USD Code: A1. Each collected SKU gets a
    // number, even when it has no price, properties or code.
    std::string line = fmt::format("SKU {}", ++n);
    std::vector<std::string> pairs;
    if (const Json* props = refListMember(sku, "salePropertyPairList")) {
      for (const Json& p : *props) {
        std::string name = refText(refMember(&p, "propertyText"));
        std::string value = refText(refMember(&p, "valueText"));
        if (!name.empty() && !value.empty()) pairs.push_back(name + "=" + value);
      }
    }
    if (!pairs.empty()) line += " (" + strutil::Join(pairs, ", ") + ")";
    if (auto [amount, own] = refSkuPrice(*sku); !amount.empty()) {
      // The SKU's own currency goes before the common one. If both are empty the text ends in a
      // space, which the loop below removes.
      std::string price = " Price: " + amount + " " + (own.empty() ? currency : own);
      while (price.ends_with(' ')) price.pop_back();
      line += price;
    }
    if (std::string code = refScalarText(refMember(sku, "skuCode")); !code.empty()) line += " Code: " + code;
    lines.push_back(std::move(line));
  }

  if (auto ladder = refObjectListContent(product, "ulvo_ladder_price")) {
    for (const Json& e : *ladder) {
      const std::string price = refDropPointZero(refScalarText(refMember(&e, "price")));
      if (price.empty()) continue;
      const std::string min = refScalarText(refMember(&e, "minQuantity"));
      const std::string max = refScalarText(refMember(&e, "maxQuantity"));
      // A maximum of -1 marks an open end, so 10 and -1 give >=10 pcs, while 10 and 99 give 10-99
      // pcs. Without a minimum only the price is written.
      if (!min.empty() && !max.empty() && max != "-1") {
        lines.push_back(fmt::format("Ladder Price: {}-{} pcs: {} {}", min, max, price, currency));
      } else if (!min.empty()) {
        lines.push_back(fmt::format("Ladder Price: >={} pcs: {} {}", min, price, currency));
      } else {
        lines.push_back("Ladder Price: " + price + " " + currency);
      }
    }
  }

  if (auto periods = refObjectListContent(product, "ladderPeriod")) {
    for (const Json& e : *periods) {
      const std::string period = refScalarText(refMember(&e, "processPeriod"));
      // An entry without a number of days says nothing useful, so its quantities are dropped with
      // it.
      if (period.empty()) continue;
      const std::string min = refScalarText(refMember(&e, "minQuantity"));
      const std::string max = refScalarText(refMember(&e, "maxQuantity"));
      if (!min.empty() && !max.empty()) {
        lines.push_back(fmt::format("Lead Time: {} days ({}-{} pcs)", period, min, max));
      } else if (!min.empty()) {
        lines.push_back(fmt::format("Lead Time: {} days (>={} pcs)", period, min));
      } else {
        lines.push_back("Lead Time: " + period + " days");
      }
    }
  }

  if (const Json* pkg = refObjectMember(refObjectMember(&product, "productFulfillmentDTO"), "packageDTO")) {
    if (std::string w = refScalarText(refMember(pkg, "unitWeight")); !w.empty()) lines.push_back("Unit Weight: " + w + " kg");
    if (std::string s = refScalarText(refMember(pkg, "unitSize")); !s.empty()) lines.push_back("Unit Size: " + s + " cm");
  }
  if (std::string p = refExpandContent(product, "logisticsProperty"); !p.empty()) lines.push_back("Logistics Property: " + p);
  if (std::string p = refExpandContent(product, "deliveryPlace"); !p.empty()) lines.push_back("Delivery Place: " + p);
  if (std::string id = refShippingTemplateID(product); !id.empty()) lines.push_back("Shipping Template Id: " + id);
  return lines;
}

// The label is the second part of the group name: a@_@Factory@_@b gives Factory. A name without a
// separator has no label.
std::string refModuleLabel(std::string_view groupName) {
  std::vector<std::string> parts = refSplitGroup(groupName);
  return parts.size() >= 2 ? std::string(strutil::TrimSpace(parts[1])) : "";
}

// Only the last part decides, and it has to match exactly.
bool refModuleIsPureHeading(std::string_view groupName) { return refSplitGroup(groupName).back() == "navigation"; }

// Leaves out the empty side; with both empty the result is "", by which BuildProductTemplate knows
// to skip the entry.
std::string refFormatFAQBody(std::string_view question, std::string_view answer) {
  std::vector<std::string> parts;
  if (!question.empty()) parts.push_back(fmt::format("<question> {}", question));
  if (!answer.empty()) parts.push_back(fmt::format("<answer> {}", answer));
  return strutil::Join(parts, " ");
}

std::string stripRefHTML(std::string_view html) {
  std::string text(html);
  // Tags go before the entities are decoded. The other way round, a written &lt;b&gt; would turn
  // into a tag and be lost. The space put in their place keeps the words of neighbouring elements
  // apart, and the collapse at the end removes the extra ones.
  re2::RE2::GlobalReplace(&text, refTagPattern(), " ");
  return refCollapseSpace(strutil::HTMLUnescape(text));
}

std::vector<std::string> refModuleImages(const Json& formData) {
  std::vector<std::string> urls;
  const Json* list = refListMember(&formData, "image_urls");
  if (list == nullptr) return urls;
  for (const Json& e : *list) {
    const Json* value = e.is_string() ? &e : refMember(&e, "imageUrl");
    // The type is tested first because get_ref throws when the value is not a string.
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
    if (std::string url = refCdnImage(value->get<std::string>()); !url.empty()) urls.push_back(std::move(url));
  }
  return urls;
}

// Walks rows, grids and modules, passing over each level that is missing or has the wrong type. A
// null description gives an empty result.
DescModules extractDescModules(const Json* description) {
  DescModules out;
  // Shared by all modules, so an image used twice is kept once, with the label of its first
  // module.
  std::set<std::string, std::less<>> taken;
  const Json* layout = refListMember(description, "bodyLayout");
  if (layout == nullptr) return out;
  for (const Json& row : *layout) {
    const Json* grids = refListMember(&row, "grids");
    if (grids == nullptr) continue;
    for (const Json& grid : *grids) {
      const Json* modules = refListMember(&grid, "modules");
      if (modules == nullptr) continue;
      for (const Json& module : *modules) {
        const Json* form = refObjectMember(&module, "formData");
        if (form == nullptr) continue;
        const Json* g = refMember(form, "groupName");
        const std::string group = g != nullptr && g->is_string() ? g->get<std::string>() : "";
        // Gallery and highlight modules are skipped as a whole, including any FAQs and images in
        // them.
        if (group.starts_with("product-gallery") || group.find("@_@product-highlights@_@") != std::string::npos) {
          continue;
        }
        // Comes before the heading check below, so FAQs are collected even from a module that is
        // otherwise just a heading.
        if (const Json* faqs = refListMember(form, "faqList")) {
          for (const Json& f : *faqs) {
            if (!f.is_object()) continue;
            std::string answer = refText(refMember(&f, "answer"));
            if (answer.empty()) answer = refText(refMember(&f, "answers"));
            out.FAQs.push_back({refText(refMember(&f, "question")), std::move(answer)});
          }
        }
        if (refModuleIsPureHeading(group)) continue;
        std::string html;
        if (const Json* h = refMember(form, "textHtml"); h != nullptr && h->is_string() && !h->get_ref<const std::string&>().empty()) {
          html = h->get<std::string>();
        } else if (const Json* t = refMember(form, "text"); t != nullptr && t->is_string()) {
          html = t->get<std::string>();
        }
        // Skips fragments of up to five bytes, such as <br>, before stripping. Longer ones can
        // still come out empty, hence the second test.
        if (html.size() > 5) {
          if (std::string text = stripRefHTML(html); !text.empty()) out.Texts.push_back(std::move(text));
        }
        for (std::string& url : refModuleImages(*form)) {
          if (taken.insert(url).second) out.Images.push_back({refModuleLabel(group), std::move(url)});
        }
      }
    }
  }
  return out;
}

// The flag tells a real 0 from a missing or unusable value. A number that jsonstrict recognises
// but the JSON library does not hold as one is parsed from its text.
std::pair<double, bool> siteFloatValue(const Json* value) {
  if (value == nullptr || !jsonstrict::IsNumber(*value)) return {0, false};
  if (value->is_number()) return {value->get<double>(), true};
  if (auto d = strutil::ParseFloat64(jsonstrict::NumberText(*value))) return {*d, true};
  return {0, false};
}

std::vector<RefImage> refMediaCompanyImages(const Json& product) {
  // Keeps the position beside the image until the sort is done; the result does not carry it.
  struct Record {
    RefImage image;
    double position;
  };
  std::vector<Record> kept;
  const Json* list = refListMember(refObjectMember(&product, "mediaInfoDTO"), "companyImages");
  if (list == nullptr) return {};
  for (const Json& e : *list) {
    std::string url(strutil::TrimSpace(refText(refMember(&e, "imageUrl"))));
    if (url.empty()) continue;
    // A relative path is put behind the image base after losing one leading slash. The test for //
    // has to come first, or a protocol-relative URL would be taken for such a path.
    if (!url.starts_with("//") && !url.starts_with("http://") && !url.starts_with("https://")) {
      if (url.starts_with('/')) url.erase(0, 1);
      url = std::string(kRefImageBase) + url;
    }
    url = refCdnImage(std::move(url));
    if (url.empty()) continue;
    const Json* set = refObjectMember(&e, "imageSet");
    // A position that is missing or no number counts as 0 and sorts with the real zeros.
    kept.push_back({{set != nullptr ? refText(refMember(set, "name")) : "", std::move(url)},
                    siteFloatValue(refMember(&e, "position")).first});
  }
  // The sort is stable, so images with equal positions stay in the order of the source list.
  std::stable_sort(kept.begin(), kept.end(), [](const Record& a, const Record& b) { return a.position < b.position; });
  std::vector<RefImage> images;
  images.reserve(kept.size());
  for (Record& r : kept) images.push_back(std::move(r.image));
  return images;
}

// Needs a category id and a title; everything else is optional. The order of texts is fixed:
// title, ids and properties, trade lines, labelled fields, free text, FAQs, then images.
std::expected<BuiltProductTemplate, errors::Error> BuildProductTemplate(const Json& product, const Json* description) {
  const std::string categoryID = extractCategoryID(product);
  const std::string title = refText(refMember(&product, "title"));
  std::vector<std::string> missing;
  if (categoryID.empty()) missing.emplace_back("categoryId");
  if (title.empty()) missing.emplace_back("title");
  // Both fields are checked before failing, so one error names everything that is missing.
  if (!missing.empty()) {
    // The message is joined here because the next line moves the list into the error.
    std::string text = "product template is incomplete: " + strutil::Join(missing, ", ");
    return std::unexpected(errors::Typed(std::move(text), ProductTemplateIncompleteError{std::move(missing)}));
  }

  std::vector<std::string> texts{title};
  if (std::string id = refProductID(product); !id.empty()) texts.push_back("Product Id: " + id);
  if (std::string path = refCategoryPath(product); !path.empty()) texts.push_back("Category: " + path);
  if (const Json* props = refListMember(&product, "propertyPairList")) {
    for (const Json& p : *props) {
      std::string name = refText(refMember(&p, "propertyText"));
      std::string value = refText(refMember(&p, "valueText"));
      if (!name.empty() && !value.empty()) texts.push_back(name + ": " + value);
    }
  }
  for (std::string& line : refTradeTexts(product)) texts.push_back(std::move(line));
  const std::pair<const char*, const char*> labelled[] = {
      {"Brand", "brandName"}, {"Sub Title", "subTitle"}, {"Product Unit", "productUnit"}};
  for (const auto& [label, key] : labelled) {
    if (std::string v = refText(refMember(&product, key)); !v.empty()) texts.push_back(std::string(label) + ": " + v);
  }

  // Applied to the company summary and then to the description texts, so a module that repeats the
  // summary is dropped.
  RefTextFilter filter;
  std::vector<RefFAQ> faqs;
  if (const Json* desc = refObjectMember(&product, "structuredDescDTO")) {
    if (std::string summary = refStructuredText(refMember(desc, "companySummary")); !summary.empty()) {
      filter.add(texts, summary);
    }
    if (const Json* list = refListMember(desc, "productFaq")) {
      for (const Json& f : *list) faqs.push_back({refText(refMember(&f, "question")), refText(refMember(&f, "answer"))});
    }
  }
  DescModules modules = extractDescModules(description);
  for (const std::string& text : modules.Texts) filter.add(texts, text);
  // FAQs of the description follow the structured ones, so on a duplicate the structured entry
  // keeps its earlier place.
  faqs.insert(faqs.end(), modules.FAQs.begin(), modules.FAQs.end());

  std::set<std::string, std::less<>> bodies;
  int counter = 0;
  for (const RefFAQ& f : faqs) {
    std::string body = refFormatFAQBody(f.Question, f.Answer);
    // Entries are compared by their formatted body. The counter below moves only for those kept,
    // so the numbers have no gaps.
    if (body.empty() || !bodies.insert(body).second) continue;
    texts.push_back(fmt::format("FAQ [{}]: {}", ++counter, body));
  }

  std::vector<RefImage> images = refMediaCompanyImages(product);
  // Images from the description serve only as a substitute; the two sources are not mixed.
  if (images.empty()) images = std::move(modules.Images);
  for (const RefImage& image : images) {
    texts.push_back(image.Label.empty() ? "Company Image: " + image.URL
                                        : fmt::format("Company Image [{}]: {}", image.Label, image.URL));
  }

  BuiltProductTemplate built;
  built.Template = std::make_shared<Json>(Json::object());
  (*built.Template)["categoryId"] = categoryID;
  (*built.Template)["title"] = title;
  (*built.Template)["texts"] = std::move(texts);
  // Counted after the choice above, so it equals the number of Company Image lines.
  built.CompanyImageCount = static_cast<int>(images.size());
  return built;
}

}  // namespace sellbox::execpipeline

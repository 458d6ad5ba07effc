// Rendering the product workbook: each product's editable fields laid out as columns of "商品信息", one row per
// product, and its complete JSON kept in the baseline sheet "基线JSON", by the render-product-excel step.
// Columns span the longest list over all products, so every row has the same columns; reading it back lays the
// edited cells over that baseline.
#include "execpipeline/excel/product_workbook.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "execpipeline/publish/item_validation.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// An absent member gives an empty string, the same as one whose text is empty. The fallback chains
// below depend on that: empty means "try the next source".
std::string text(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return v == nullptr ? std::string() : jsonScalarText(*v);
}

// The order of `keys` is their precedence; later ones are read only when the earlier ones are
// absent or empty.
std::string firstNonEmpty(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (std::string t = text(object, key); !t.empty()) return t;
  }
  return {};
}

// The entries of a list member; empty for anything else.
std::vector<std::string> splitNonEmptyLines(std::string_view s) {
  // Each line is trimmed before the emptiness test, so "a\n  \n b" gives "a" and "b".
  std::vector<std::string> out;
  for (const std::string& line : strutil::Split(s, "\n")) {
    std::string_view t = strutil::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Takes one text per entry, preferring the standard name, and joins them: entries named Red and
// Blue give "Red, Blue". Entries without text leave no stray separator.
std::string valueDTOText(const Json& list) {
  std::vector<std::string> parts;
  if (!list.is_array()) return {};
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    if (std::string t = firstNonEmpty(e, {"valueStandardName", "valueName", "attrValue"}); !t.empty()) {
      parts.push_back(std::move(t));
    }
  }
  return strutil::Join(parts, ", ");
}

// Entries without a usable URL are dropped, so a position in the result need not match the
// position in `list`. pairsOf, in contrast, keeps a blank in place.
std::vector<std::string> urlsOf(const Json& list, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    if (std::string url = firstNonEmpty(e, keys); !url.empty()) out.push_back(std::move(url));
  }
  return out;
}

// Tries the edited images, then the main image list, then `productImages`. A non-empty `images`
// list settles the choice by itself, even if none of its entries has a URL, while the second
// source must yield at least one.
std::vector<std::string> mainImages(const Json& p, const Json& b) {
  if (const Json& images = listMember(b, "images"); !images.empty())
    return urlsOf(images, {"newImageUrl", "originalImageUrl"});
  if (std::vector<std::string> urls =
          urlsOf(listMember(objectMember(p, "mainImgUrlList"), "imageList"), {"imgUrl", "imageUrl"});
      !urls.empty()) {
    return urls;
  }
  std::vector<std::string> out;
  for (const Json& e : listMember(objectMember(p, "productImages"), "images")) {
    if (!e.is_object()) continue;
    // At most one URL is taken per entry. An `imageUrl` that is empty or starts with "__" gives
    // way to `sourceImageUrl`, which has to pass the same test.
    for (std::string_view key : {"imageUrl", "sourceImageUrl"}) {
      std::string url = text(e, key);
      if (url.empty() || strutil::StartsWith(url, "__")) continue;
      out.push_back(std::move(url));
      break;
    }
  }
  return out;
}

std::vector<KvPair> productAttrs(const Json& p, const Json& b) {
  std::vector<KvPair> out;
  // The edited list keeps its positions: an entry that is not an object becomes a blank pair, so
  // the attribute columns stay in step with the list.
  if (const Json& attrs = listMember(b, "attr"); !attrs.empty()) {
    for (const Json& e : attrs) {
      if (!e.is_object()) {
        out.push_back({});
        continue;
      }
      out.push_back({text(e, "attrName"), text(e, "attrValue")});
    }
    return out;
  }
  for (const Json& e : listMember(p, "attrDTOList")) {
    if (!e.is_object()) continue;
    std::string name = firstNonEmpty(e, {"attrStandardName", "attrName"});
    const Json& dtos = listMember(e, "valueDTOList");
    // `values` stands in when `valueDTOList` is absent or empty. Unlike the edited list above,
    // this source drops entries with neither name nor value.
    std::string value = valueDTOText(dtos.empty() ? listMember(e, "values") : dtos);
    if (name.empty() && value.empty()) continue;
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

// `i` counts from 0 and matters only for the last resort, where 0 gives "SKU1". Before that come
// the SKU's code and the value of its first attribute, in either attribute form.
std::string skuLabel(const Json& sku, std::size_t i) {
  if (std::string code = text(sku, "skuCode"); !code.empty()) return code;
  if (const Json& attrs = listMember(sku, "skuAttributes"); !attrs.empty() && attrs[0].is_object()) {
    if (std::string v = text(attrs[0], "attrValue"); !v.empty()) return v;
  }
  if (const Json& dtos = listMember(sku, "skuAttrDTOList"); !dtos.empty() && dtos[0].is_object()) {
    if (std::string v = valueDTOText(listMember(dtos[0], "valueDTOList")); !v.empty()) return v;
  }
  return fmt::format("SKU{}", i + 1);
}

// Both attribute lists contribute, one after the other, rather than one replacing the other. Two
// attributes give a text such as "Color: Red, Size: M"; an entry with just a value starts with ":
// ".
std::string skuSpecText(const Json& sku) {
  std::vector<std::string> parts;
  for (const Json& e : listMember(sku, "skuAttributes")) {
    if (!e.is_object()) continue;
    std::string name = text(e, "attrName"), value = text(e, "attrValue");
    if (!name.empty() || !value.empty()) parts.push_back(fmt::format("{}: {}", name, value));
  }
  for (const Json& e : listMember(sku, "skuAttrDTOList")) {
    if (!e.is_object()) continue;
    std::string name = firstNonEmpty(e, {"attrStandardName", "attrName"});
    std::string value = valueDTOText(listMember(e, "valueDTOList"));
    if (!name.empty() || !value.empty()) parts.push_back(fmt::format("{}: {}", name, value));
  }
  return strutil::Join(parts, ", ");
}

// An image on any attribute wins over the SKU's own `skuImage`, and the first one found is used.
std::string skuImage(const Json& sku) {
  for (const Json& e : listMember(sku, "skuAttributes")) {
    if (!e.is_object()) continue;
    if (std::string url = text(e, "imageUrl"); !url.empty()) return url;
  }
  return text(sku, "skuImage");
}

// An entry that is not an object yields a blank pair instead of being skipped, so pair i always
// comes from entry i of `list`.
std::vector<KvPair> pairsOf(const Json& list, std::string_view first, std::string_view second) {
  std::vector<KvPair> out;
  for (const Json& e : list) {
    if (!e.is_object()) {
      out.push_back({});
      continue;
    }
    out.push_back({text(e, first), text(e, second)});
  }
  return out;
}

// A non-empty selling point text replaces the `sellPoints` list entirely; the two are not merged.
std::vector<std::string> sellingPointLines(const Json& p, const Json& d) {
  if (std::string sp = text(d, "productSellingPoint"); !sp.empty()) return splitNonEmptyLines(sp);
  std::vector<std::string> out;
  for (const Json& e : listMember(p, "sellPoints")) {
    // `t` is a view into this string, so the text needs a name that lives until the trimmed copy
    // is stored.
    const std::string value = jsonScalarText(e);
    std::string_view t = strutil::TrimSpace(value);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Four sources in order of preference. A non-empty `detailImage` list ends the search even when it
// yields no URL; the description images are passed over when they yield none.
std::vector<std::string> detailImages(const Json& p, const Json& d) {
  if (std::vector<std::string> ai = aiExtendImages(d, "detailImage"); !ai.empty()) return ai;
  if (const Json& images = listMember(d, "detailImage"); !images.empty()) {
    return urlsOf(images, {"newImageUrl", "originalImageUrl"});
  }
  std::vector<std::string> urls = urlsOf(listMember(objectMember(p, "description"), "imageList"),
                                         {"newImageUrl", "originalImageUrl", "imgUrl", "imageUrl"});
  if (!urls.empty()) return urls;
  return urlsOf(listMember(objectMember(p, "descriptionImages"), "plans"), {"sourceImageUrl"});
}

// `format` holds one placeholder, filled with the 1-based number, while the getter receives the
// 0-based `i`. The format arrives as a parameter, so it has to go through `fmt::runtime` and is
// checked when the code runs.
template <class F>
void addIndexed(std::vector<ExcelColumn>& cols, std::size_t n, std::string_view format, F getter) {
  for (std::size_t i = 0; i < n; ++i) {
    cols.push_back({fmt::format(fmt::runtime(format), i + 1), [i, getter](const ProductFields& f) { return getter(f, i); }});
  }
}

// Returns a view into `s`, valid as long as the caller's text is.
std::string_view firstLineOf(std::string_view s) {
  auto lf = s.find('\n');
  return lf == std::string_view::npos ? s : s.substr(0, lf);
}

// Removes "." and ".." by text alone, without resolving links, so the path need not exist yet. A
// relative path is taken from the current directory, and an empty one is refused.
std::expected<std::string, errors::Error> absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) return std::unexpected(errors::WithErrno(ec ? ec.message() : "empty path", ec));
  return abs.lexically_normal().string();
}

}  // namespace

// The second member tells the outcome: an empty message means success, and any other text comes
// with an empty product list.
std::pair<std::vector<Json>, std::string> parseProductsTop(std::string_view bytes) {
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded) return {{}, "输入 JSON 解析失败"};
  // Products are moved out of the document, not copied: an input of many
  // products is otherwise held three times.
  auto unwrap = [](Json& object) -> Json {
    // A wrapper such as {"product": {...}} is replaced by its inner object and its other members
    // are dropped. If `product` is not an object, the whole object is taken as the product.
    if (auto it = object.find("product"); it != object.end() && it->is_object()) return std::move(*it);
    return std::move(object);
  };
  std::vector<Json> out;
  if (decoded->is_object()) {
    out.push_back(unwrap(*decoded));
    return {std::move(out), ""};
  }
  if (!decoded->is_array()) return {{}, "JSON 顶层既非对象也非数组"};
  if (decoded->empty()) return {{}, "商品数组为空"};
  out.reserve(decoded->size());
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    Json& e = (*decoded)[i];
    // One bad entry refuses the whole array, and products already unwrapped are discarded. The
    // message counts from 1, so entry 0 is reported as number 1.
    if (!e.is_object()) return {{}, fmt::format("第 {} 个商品不是 JSON 对象", i + 1)};
    out.push_back(unwrap(e));
  }
  // Inside braces a plain `out` would be copied into the pair; the explicit move avoids
  // duplicating all products.
  return {std::move(out), ""};
}

// Flattens one product into plain texts and lists, so the column code never has to know the JSON
// layout. Each field has its own order of sources, and a field that finds nothing stays empty.
ProductFields extractProductFields(const Json& p) {
  const Json& b = objectMember(p, "basicInfo");
  const Json& t = objectMember(p, "trade");
  const Json& f = objectMember(p, "fulfillment");
  const Json& d = objectMember(p, "detail");
  ProductFields out;
  out.Title = productBaselineTitle(p);
  out.Category = text(b, "categoryName");
  if (out.Category.empty()) out.Category = firstNonEmpty(p, {"catDesc", "productCategory"});
  out.Keywords = text(b, "productKeywords");
  if (out.Keywords.empty()) out.Keywords = text(p, "productKeywords");
  out.Images = mainImages(p, b);
  out.Attrs = productAttrs(p, b);
  // A pointer, because the source may change: `productSkuList` is used when `trade.sku` has no
  // entries. The two lists are never combined.
  const Json* skus = &listMember(t, "sku");
  if (skus->empty()) skus = &listMember(p, "productSkuList");
  for (std::size_t i = 0; i < skus->size(); ++i) {
    const Json& sku = (*skus)[i];
    if (!sku.is_object()) continue;
    out.SKUs.push_back({skuLabel(sku, i), skuSpecText(sku), skuImage(sku), text(sku, "unitPrice")});
  }
  // Price and delivery tiers keep blank entries in place, so tier i of the list stays in column
  // pair i + 1.
  out.Ladders = pairsOf(listMember(t, "ladderPrices"), "minQuantity", "unitPrice");
  out.Periods = pairsOf(listMember(f, "ladderPeriod"), "quantity", "period");
  out.Weight = text(f, "pkgWeight");
  out.Length = text(f, "pkgLength");
  out.Width = text(f, "pkgWidth");
  out.Height = text(f, "pkgHeight");
  std::vector<std::string> props;
  for (const Json& e : listMember(f, "logisticsProperty")) props.push_back(jsonScalarText(e));
  out.LogisticsProp = strutil::Join(props, ", ");
  out.ShippingTpl = text(f, "shippingTemplateId");
  // Highlights come first, then the selling point text or list. All points share one cell, one per
  // line.
  std::vector<std::string> points = splitNonEmptyLines(aiExtendText(d, "highlights"));
  if (points.empty()) points = sellingPointLines(p, d);
  out.SellingPoints = strutil::Join(points, "\n");
  out.DetailImgs = detailImages(p, d);
  out.CompanyDesc = aiExtendText(d, "company_desc");
  if (out.CompanyDesc.empty()) out.CompanyDesc = text(d, "companyDesc");
  // Company images and FAQs follow the same pattern: the AI-extended content is used if there is
  // any, otherwise the plain members of `detail`.
  out.CompanyImgs = aiExtendImages(d, "companyImage");
  if (out.CompanyImgs.empty())
    out.CompanyImgs = urlsOf(listMember(d, "companyImage"), {"newImageUrl", "originalImageUrl"});
  out.FAQs = aiExtendFAQs(d);
  if (out.FAQs.empty()) {
    for (const Json& e : listMember(d, "faqs")) {
      if (!e.is_object()) continue;
      std::string q = text(e, "question"), a = text(e, "answer");
      // An FAQ with just a question or just an answer is kept; one with neither would only add two
      // empty columns.
      if (!q.empty() || !a.empty()) out.FAQs.emplace_back(std::move(q), std::move(a));
    }
  }
  return out;
}

// The order of the pushes is the order of the columns in the sheet. The getters capture indexes
// and member pointers by value and nothing from `fields`, so the result stays usable after that
// vector is gone and can be applied to any product.
std::vector<ExcelColumn> buildProductColumns(const std::vector<ProductFields>& fields) {
  // Gives null past the end, which the getters turn into an empty cell. A product with two images
  // thus leaves 图片3 blank when another product has three.
  auto at = [](const auto& list, std::size_t i) -> const auto* { return i < list.size() ? &list[i] : nullptr; };
  // Takes a pointer to a list member and returns that list's greatest length over all products, or
  // 0 when there are no products.
  auto maxOf = [&](auto member) {
    std::size_t n = 0;
    for (const ProductFields& f : fields) n = std::max(n, (f.*member).size());
    return n;
  };
  std::vector<ExcelColumn> cols;
  cols.push_back({"英文标题", [](const ProductFields& f) { return f.Title; }});
  cols.push_back({"类目", [](const ProductFields& f) { return f.Category; }});
  cols.push_back({"关键词", [](const ProductFields& f) { return f.Keywords; }});
  const std::size_t images = maxOf(&ProductFields::Images);
  addIndexed(cols, images, "图片{}", [at](const ProductFields& f, std::size_t i) {
    const auto* v = at(f.Images, i);
    return v ? *v : std::string();
  });
  // Column `title` (numbered i + 1): `part` of entry i of `list`, empty past its end.
  auto entryColumn = [&](std::string_view title, std::size_t i, auto list, auto part) {
    // Everything the getter needs is captured by value, because it runs after this function has
    // returned.
    cols.push_back({fmt::format(fmt::runtime(title), i + 1), [i, at, list, part](const ProductFields& f) {
                      const auto* v = at(f.*list, i);
                      return v ? (*v).*part : std::string();
                    }});
  };
  // Two columns for each entry of `list`, for at least `least` entries.
  auto pairs = [&](auto list, auto first, auto second, std::string_view firstTitle, std::string_view secondTitle,
                   std::size_t least) {
    // `least` forces columns even when no product has an entry. Price and delivery tiers pass 1,
    // so an editor finds a pair to fill in; attributes and FAQs pass 0 and vanish when empty.
    const std::size_t n = std::max<std::size_t>(maxOf(list), least);
    for (std::size_t i = 0; i < n; ++i) {
      entryColumn(firstTitle, i, list, first);
      entryColumn(secondTitle, i, list, second);
    }
  };
  pairs(&ProductFields::Attrs, &KvPair::K, &KvPair::V, "属性{}名称", "属性{}值", 0);
  const std::size_t skus = maxOf(&ProductFields::SKUs);
  // The four columns of one SKU stay side by side: all of SKU1 comes before SKU2编码.
  for (std::size_t i = 0; i < skus; ++i) {
    entryColumn("SKU{}编码", i, &ProductFields::SKUs, &SkuRow::Code);
    entryColumn("SKU{}规格", i, &ProductFields::SKUs, &SkuRow::Spec);
    entryColumn("SKU{}图片", i, &ProductFields::SKUs, &SkuRow::Image);
    entryColumn("SKU{}单价", i, &ProductFields::SKUs, &SkuRow::Price);
  }
  pairs(&ProductFields::Ladders, &KvPair::K, &KvPair::V, "阶梯价(最小起订量).{}", "阶梯价(单件价格).{}", 1);
  pairs(&ProductFields::Periods, &KvPair::K, &KvPair::V, "发货期(数量).{}", "发货期(预计时间).{}", 1);
  cols.push_back({"毛重", [](const ProductFields& f) { return f.Weight; }});
  cols.push_back({"长", [](const ProductFields& f) { return f.Length; }});
  cols.push_back({"宽", [](const ProductFields& f) { return f.Width; }});
  cols.push_back({"高", [](const ProductFields& f) { return f.Height; }});
  cols.push_back({"物流属性", [](const ProductFields& f) { return f.LogisticsProp; }});
  cols.push_back({"运费模版", [](const ProductFields& f) { return f.ShippingTpl; }});
  cols.push_back({"商品卖点", [](const ProductFields& f) { return f.SellingPoints; }});
  addIndexed(cols, maxOf(&ProductFields::DetailImgs), "详情图片{}", [at](const ProductFields& f, std::size_t i) {
    const auto* v = at(f.DetailImgs, i);
    return v ? *v : std::string();
  });
  cols.push_back({"公司介绍", [](const ProductFields& f) { return f.CompanyDesc; }});
  addIndexed(cols, maxOf(&ProductFields::CompanyImgs), "公司图片{}", [at](const ProductFields& f, std::size_t i) {
    const auto* v = at(f.CompanyImgs, i);
    return v ? *v : std::string();
  });
  using QA = std::pair<std::string, std::string>;
  pairs(&ProductFields::FAQs, &QA::first, &QA::second, "FAQ{}问题", "FAQ{}回答", 0);
  return cols;
}

// Serves both the 英文标题 column and the title beside the baseline JSON, so the two sheets name a
// product alike.
std::string productBaselineTitle(const Json& p) {
  if (std::string t = text(objectMember(p, "basicInfo"), "productTitle"); !t.empty()) return t;
  return firstNonEmpty(p, {"titleEn", "title"});
}

// Sorted keys make the text independent of the member order in the input. Indentation and HTML
// escapes lengthen it, and that longer text is what gets measured against the cell limit.
std::string productBaselineJSON(const Json& product) {
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.sort_keys = true;
  opts.escape_html = true;
  return jsonstrict::Encode(product, opts);
}

xlsx::CellStyle productHeaderStyle() {
  xlsx::CellStyle s;
  s.bold = true;
  s.fillColor = 0xD9E1F2;
  s.centre = true;
  return s;
}

// Wrapping lets a cell with several lines, such as the selling points, show them all; top
// alignment keeps its neighbours readable beside it.
xlsx::CellStyle productBodyStyle() {
  xlsx::CellStyle s;
  s.top = true;
  s.wrap = true;
  return s;
}

std::expected<void, errors::Error> saveWorkbookReplacing(const xlsx::Workbook& workbook, const std::string& path) {
  // The library writes by path: it fills a temporary beside the target that
  // is renamed over it once the workbook is whole. Like the pipeline's other
  // hand-over files it is not forced to disk first.
  auto staged = pathutils::AtomicFile::CreateForWriter(path, {.mode = 0644, .sync = false});
  if (!staged) return std::unexpected(staged.error());
  // Commit is reached only after a complete save, so a failed save leaves a workbook already at
  // `path` as it was.
  if (errors::Error err = workbook.save(staged->TempPath())) return std::unexpected(err);
  return staged->Commit();
}

// `stage` names the step that failed, giving texts such as "render excel (save xlsx): ...", and
// the original error stays attached as the cause.
errors::Error renderExcelInternalError(std::string_view stage, const errors::Error& cause) {
  return errors::NewInternal(fmt::format("render excel ({}): {}", stage, cause.Text()),
                             {errors::WithReason(reasons::kCliInternalError), errors::WithCause(cause)});
}

// `fields[k]` must be extracted from `products[k]`: both land in row k + 1 of their own sheet, and
// nothing else here ties them together. Both sheets are built in memory first, so a refusal on the
// way creates no file.
std::expected<void, errors::Error> writeProductExcel(const std::vector<Json>& products,
                                                     const std::vector<ProductFields>& fields, const std::string& out) {
  xlsx::Workbook wb = xlsx::Workbook::WithDefaultSheet();
  // The default sheet is renamed rather than a second one added, which keeps the product sheet
  // first in the workbook.
  if (errors::Error err = wb.renameSheet("Sheet1", kProductInfoSheet)) return std::unexpected(renderExcelInternalError("rename sheet", err));
  const xlsx::CellStyle header = productHeaderStyle();
  const xlsx::CellStyle body = productBodyStyle();
  const std::vector<ExcelColumn> cols = buildProductColumns(fields);
  xlsx::Sheet* info = wb.sheet(kProductInfoSheet);
  // Cells past the sheet's last column cannot be addressed; they are left out.
  const std::size_t ncols = std::min(cols.size(), xlsx::kMaxColumns);
  // Widths start at the header's length and grow with each cell's first
  // line (cut at 60), measured while the cells are filled.
  std::vector<std::size_t> widths(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    info->cells[{0, static_cast<std::uint16_t>(c)}].value = cols[c].Name;
    widths[c] = strutil::RuneCount(cols[c].Name);
  }
  // Row 0 holds the headers, so product k goes to row k + 1, and that row has to stay below the
  // sheet's limit.
  for (std::size_t k = 0; k < fields.size() && k + 1 < xlsx::kMaxRows; ++k) {
    const auto row = static_cast<std::uint32_t>(k + 1);
    for (std::size_t c = 0; c < ncols; ++c) {
      std::string cell = cols[c].Getter(fields[k]);
      // Empty values create no cell at all, which keeps wide sheets with uneven lists small.
      if (cell.empty()) continue;
      widths[c] = std::max(widths[c], std::min<std::size_t>(strutil::RuneCount(firstLineOf(cell)), 60));
      // A text the cell cannot hold is left out, as a failed cell write
      // would be; the baseline still carries the value.
      if (cell.size() > kExcelCellTextLimit && strutil::RuneCount(cell) > kExcelCellTextLimit) continue;
      // Rows and columns are visited in ascending order after the header row, so each new key
      // belongs at the end and the hint spares a search.
      info->cells.emplace_hint(info->cells.end(), std::make_pair(row, static_cast<std::uint16_t>(c)),
                               xlsx::CellEntry{std::move(cell), {}});
    }
  }
  if (ncols > 0) {
    const auto last = static_cast<std::uint16_t>(ncols - 1);
    // A style range reads first row, last row, first column, last column, all inclusive and
    // counted from 0. Three products give body rows 1 to 3.
    info->styles.push_back({0, 0, 0, last, header});
    // Without products the range would run from row 1 to row 0, hence the check.
    if (!fields.empty()) info->styles.push_back({1, static_cast<std::uint32_t>(fields.size()), 0, last, body});
  }
  info->freeze = {{1, 0}};
  for (std::size_t c = 0; c < ncols; ++c) {
    // Four characters of margin: a 4-character header over short values gives width 8, and a
    // 100-character first line counts as 60 and gives 64. The cap of 65 therefore takes effect
    // only for headers longer than 61.
    info->columnWidths[static_cast<std::uint16_t>(c)] = static_cast<double>(std::min<std::size_t>(widths[c] + 4, 65));
  }

  // `info` is not used from here on, so it does not matter whether adding a sheet moves the
  // existing one.
  auto added = wb.addSheet(kProductBaselineSheet);
  if (!added) return std::unexpected(renderExcelInternalError("create baseline sheet", added.error()));
  xlsx::Sheet* base = *added;
  base->cells[{0, 0}].value = std::string("英文标题");
  base->cells[{0, 1}].value = std::string("基线JSON");
  base->styles.push_back({0, 0, 0, 1, header});
  base->columnWidths[0] = 30;
  base->columnWidths[1] = 120;
  for (std::size_t k = 0; k < products.size() && k + 1 < xlsx::kMaxRows; ++k) {
    const auto row = static_cast<std::uint32_t>(k + 1);
    std::string title = productBaselineTitle(products[k]);
    std::string json = productBaselineJSON(products[k]);
    // The byte length is never below the character count, so the cheap comparison comes first and
    // characters are counted only for texts that might be too long. Unlike an oversized cell in
    // the product sheet, an oversized baseline fails the whole render: edits are later laid over
    // this JSON, and a missing one would leave them without a base.
    if (json.size() > kExcelCellTextLimit && strutil::RuneCount(json) > kExcelCellTextLimit) {
      return std::unexpected(errors::NewValidation(fmt::format("第 {} 个商品的基线 JSON 长度超过 Excel 单元格上限", k + 1),
                                                   {errors::WithReason(reasons::kExcelCellLimit),
                                                    errors::WithHint("基线 JSON 超长, 考虑精简 agentEditAiDetailDTO 后重试")}));
    }
    // The title here is a label for the reader. One that is too long is left out, since the JSON
    // beside it still contains it.
    if (!title.empty() && strutil::RuneCount(title) <= kExcelCellTextLimit) base->cells[{row, 0}].value = std::move(title);
    base->cells[{row, 1}].value = std::move(json);
  }
  // Only the JSON column gets the body style; the title column keeps the default.
  if (!products.empty()) base->styles.push_back({1, static_cast<std::uint32_t>(products.size()), 1, 1, body});
  base->freeze = {{1, 0}};

  const std::string dir = std::filesystem::path(out).parent_path().string();
  // A bare file name has no parent directory, so there is nothing to create.
  if (!dir.empty()) {
    if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
      return std::unexpected(renderExcelInternalError("create out dir", made.error()));
    }
  }
  if (auto saved = saveWorkbookReplacing(wb, out); !saved) {
    return std::unexpected(renderExcelInternalError("save xlsx", saved.error()));
  }
  return {};
}

// Problems with the parameters or the product JSON halt the flow with a hint on what to correct
// before retrying, while failures in writing the workbook are returned as errors. The whole input
// is parsed and flattened before the output path is touched.
std::expected<void, errors::Error> stepRenderProductExcel(const ctx::Context&, FlowState& state) {
  const std::string inParam = stringParam(state.Params, "in", "");
  if (inParam.empty()) return std::unexpected(haltPendingFix(state, "缺少 in 参数", "请传入 --in <product.json 路径> 后重试 render-product-excel"));
  auto in = absolutePath(inParam);
  if (!in) {
    return std::unexpected(haltPendingFix(state, fmt::format("in 路径无法解析: {}", inParam), "请检查路径合法性后重试 render-product-excel"));
  }
  std::string outParam = stringParam(state.Params, "out", "");
  // The default output lies beside the input file, not in the current directory.
  if (outParam.empty()) outParam = pathutils::JoinPath(std::filesystem::path(*in).parent_path().string(), "Product.xlsx");
  auto out = absolutePath(outParam);
  if (!out) {
    return std::unexpected(haltPendingFix(state, fmt::format("out 路径无法解析: {}", outParam), "请检查输出路径合法性后重试 render-product-excel"));
  }
  auto bytes = pathutils::ReadInputFile(*in, {.bound = pathutils::kJSONInput});
  if (!bytes) {
    return std::unexpected(inputFileRefusal(
        bytes.error(), "--in is a product JSON file (one product object), written by fetch-material-result --out or "
                       "publish-from-json; pass the path of that file, then retry render-product-excel"));
  }
  std::string data = std::move(*bytes);
  // If the bytes cannot be normalised they are kept as read, and the parser below decides whether
  // they are usable.
  if (auto utf8 = normalizeExternalBytes(data, *in)) data = std::move(*utf8);
  auto [products, message] = parseProductsTop(data);
  if (!message.empty()) {
    return std::unexpected(haltPendingFix(state, message, "请确认输入为素材解析产出的合法商品 JSON(单对象或数组)后重试 render-product-excel"));
  }
  std::vector<ProductFields> fields;
  fields.reserve(products.size());
  // Filled in the order of `products`, which is the pairing writeProductExcel relies on.
  for (const Json& p : products) fields.push_back(extractProductFields(p));
  if (auto written = writeProductExcel(products, fields, *out); !written) return std::unexpected(written.error());
  // Values that earlier steps may have stored are kept; the container is created only if there is
  // none yet.
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] = Json{{"excelPath", *out}, {"productCount", products.size()}};
  return {};
}

CommandFlow newRenderProductExcelFlow() {
  return AbortingFlow({{"render-product-excel", stepRenderProductExcel, true}});
}

// Runs the same single-step flow, so direct callers get the same checks and messages. An empty
// `out` falls back to the default name beside the input.
std::expected<Json, errors::Error> renderProductExcel(const ctx::Context& context, const std::string& in,
                                                      const std::string& out) {
  FlowState state;
  state.Params = Json{{"in", in}, {"out", out}};
  auto result = newRenderProductExcelFlow().ExecuteWithStderr(context, state);
  if (!result) return std::unexpected(result.error());
  // The pointer form of the cast gives null instead of throwing when the payload has another type,
  // and the caller then receives an empty object.
  if (const Json* payload = std::any_cast<Json>(&result->Payload)) return *payload;
  return Json::object();
}

}  // namespace sellbox::execpipeline

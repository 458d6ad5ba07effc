// The product wall: found products turned into a self-contained HTML page (supplier meta, supply-chain tags, sales
// quantity and index) written to a file, and the Markdown hint that points to it. The page embeds remote data, so
// records go through an HTML-safe writer and only http(s) image and link addresses are kept.
#include "app/wexo/wall.hpp"
#include "strutil/rfc3339.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "app/wexo/recommend.hpp"
#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::wexo {
namespace {

// Turns found products into page records, records into page text, and page text into a file.
// findWexoBuildProductsViewHTML normalises the language, gets one record per shown product from
// findWexoProductsForVisualPayload, serialises the records and fills the template's placeholders.
// findWexoWriteProductsHTMLFile takes finished page text and returns the path that
// findWexoAppendVisualHintMarkdown puts into its link. The steps hand values to each other and
// share no mutable state. Record keys are a contract with the template's script, which reads them
// by name, so a key renamed here must be renamed there too.
constexpr std::size_t kMaxWallTags = 6;

std::string textOrEmpty(const Value& product, std::string_view key) {
  const Value& v = findWexoGet(product, key);
  return v.is_null() ? std::string() : findWexoPyStr(v);
}

// Blank means null or a zero-length string; the number 0, false and a string of spaces all count
// as present.
bool blankish(const Value& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

std::string percent0(double x) {
  // snprintf cuts an overlong number to 63 characters plus the terminator instead of running past
  // the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", x);
  return buf;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands that the escapes add are not escaped again. Both
  // quote characters are covered as well, so the result also fits inside a quoted attribute.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Continues after the inserted text, so a replacement that contains the searched text is not
// expanded again. The searched text must not be empty, since an empty one matches at every
// position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Value mergedDimensions(const Value& product) {
  Value merged = Value::object();
  for (const auto& dim : findWexoDimensionOrder()) {
    const Value& m = findWexoGet(product, dim.name);
    if (!m.is_object()) continue;
    for (const auto& [k, v] : m.items()) {
      // The first dimension in findWexoDimensionOrder that carries a key wins; later ones do not
      // overwrite it, so that order sets the precedence.
      if (!merged.contains(k)) merged[k] = v;
    }
  }
  return merged;
}

std::string localTime(std::chrono::system_clock::time_point now) {
  return strutil::FormatLocalTime(now, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

std::string findWexoNormalizeLang(std::string_view lang) {
  // Trimming comes first so that padded input such as " EN-us " still begins with "en" and gives
  // "en"; empty or unknown text falls to "zh".
  std::string l = strutil::Lower(strutil::Trim(lang));
  return l.size() >= 2 && l.starts_with("en") ? "en" : "zh";
}

// Flattens the dimension maps, then runs each table row's test against the flat map. A tag that
// does not pass is left out instead of stored as false, and the page script tests for presence.
Value findWexoMergeSupplyChainTags(const Value& product) {
  Value merged = mergedDimensions(product);
  auto yes = [](const Value& v) { return findWexoYFlag(v); };
  struct Row {
    std::string_view source, out;
    int test;  // 0 yes flag, 1 text, 2 truthy, 3 above half
    std::string_view label;
  };
  // The script looks up old_customer_price_60d, stock_stable and pickup_rate_24h by these output
  // names. The certificate row has no label because it stores the product's own text.
  static const Row rows[] = {
      {"is_official_inspect", "official_inspection", 0, "官方验货"},
      {"is_yxpzbf", "quality_mismatch_guarantee", 0, "严选品质保障"},
      {"cert_name", "certificate", 1, ""},
      {"is_old_price_60", "old_customer_price_60d", 0, "60天老客价"},
      {"is_price_stable_30d", "price_stable_30d", 0, "近30天价格稳定"},
      {"is_post_fee_good", "free_shipping", 0, "运费优秀"},
      {"is_late_ship_compensate", "late_pickup_guarantee", 0, "晚揽必赔"},
      {"is_has_inventory", "stock_stable", 0, "库存稳定"},
      {"invoice_content", "invoice_support", 2, "可开票"},
      {"lgt_3m_24h_avg", "pickup_rate_24h", 3, "24h揽收"},
  };
  Value out = Value::object();
  for (const Row& r : rows) {
    const Value& v = findWexoGet(merged, r.source);
    if (blankish(v)) continue;
    switch (r.test) {
      case 0:
        if (yes(v)) out[std::string(r.out)] = r.label;
        break;
      case 1: {
        // A string of spaces passes the blank check above, so the text is trimmed and tested again
        // before it becomes a tag.
        std::string text = strutil::Trim(findWexoPyStr(v));
        if (!text.empty()) out[std::string(r.out)] = text;
        break;
      }
      case 2:
        if (findWexoTruthy(v)) out[std::string(r.out)] = r.label;
        break;
      default: {
        auto [f, ok] = findWexoFloatOf(v);
        // Strictly above half: 0.5 gives no tag, 0.51 does.
        if (ok && f > 0.5) out[std::string(r.out)] = r.label;
      }
    }
  }
  return out;
}

Value findWexoBuildSupplierMeta(const Value& product) {
  const Value& m = findWexoGet(product, "merchant_reputation_tags");
  // nullptr becomes JSON null, so a supplier without usable data is told apart from one with an
  // object; the same happens below when no field qualifies.
  if (!m.is_object() || m.empty()) return nullptr;
  Value meta = Value::object();
  if (const Value& y = findWexoGet(m, "shop_year_count"); !blankish(y)) {
    auto [f, ok] = findWexoFloatOf(y);
    // Years are cut, not rounded: 3.9 gives 3, while 0.5 gives 0 and is left out.
    if (ok && std::isfinite(f) && std::trunc(f) > 0) meta["years"] = static_cast<std::int64_t>(std::trunc(f));
  }
  if (const Value& r = findWexoGet(m, "repeated_rate"); !blankish(r)) {
    auto [f, ok] = findWexoFloatOf(r);
    // The rate is a fraction: 0.356 becomes 35.6 and prints as "36%".
    if (ok && f > 0) meta["repeat_rate"] = percent0(f * 100);
  }
  Value badges = Value::array();
  if (findWexoYFlag(findWexoGet(m, "is_factory_verified"))) badges.push_back("工厂认证");
  if (findWexoYFlag(findWexoGet(m, "is_official_partner"))) badges.push_back("官方合作");
  if (!badges.empty()) meta["badges"] = std::move(badges);
  if (meta.empty()) return nullptr;
  return meta;
}

std::string findWexoFormatVisualQuantity(const Value& product) {
  const Value& q = findWexoGet(product, "quantity_begin");
  // Tested before the unit, otherwise a product without a quantity would show a bare unit.
  if (blankish(q)) return "";
  std::string unit = textOrEmpty(product, "unit");
  if (unit.empty()) unit = "件";
  auto [n, ok] = findWexoIntOf(q);
  if (ok) return std::to_string(n) + unit;
  // A quantity that does not read as an integer keeps its own text, with the unit still appended.
  return findWexoPyStr(q) + unit;
}

std::string findWexoFormatVisualYx(const Value& product) {
  const Value& v = findWexoGet(product, "yx_index");
  if (blankish(v)) return "";
  auto [x, ok] = findWexoFloatOf(v);
  if (!ok) return findWexoPyStr(v);
  char buf[64];
  // Cuts to two decimals so the index is never shown higher than it is: 3.999 becomes 399.9, then
  // 399, then "3.99". Rounding would print "4.00", and the script gives its badge from 4 upwards.
  std::snprintf(buf, sizeof buf, "%.2f", std::trunc(x * 100) / 100);
  return buf;
}

std::vector<Value> findWexoProductsForVisualPayload(const std::vector<Value>& products,
                                                    const std::vector<std::string>& crowdTypes,
                                                    std::string_view langIn,
                                                    const std::optional<FindWexoTranslationMap>& map) {
  const std::string lang = findWexoNormalizeLang(langIn);
  std::vector<Value> out;
  std::int64_t index = 0;
  for (const Value& p : products) {
    // A product needs a title or a detail address to be shown. The index grows after this check,
    // so numbers have no gaps: if the second of three products is skipped, the others get 1 and 2.
    if (!findWexoTruthy(findWexoGet(p, "title")) && !findWexoTruthy(findWexoGet(p, "detail_url"))) continue;
    Value r = Value::object();
    r["index"] = ++index;
    std::string pid = textOrEmpty(p, "product_id");
    r["product_id"] = pid;
    const Value& t = findWexoGet(p, "title");
    std::string title =
        strutil::Trim(findWexoTruthy(t) ? findWexoPyStr(t) : std::string(lang == "en" ? "Unknown product" : "未知商品"));
    FindWexoTranslated tt = findWexoTranslateField(title, map, "titles", pid);
    r["title"] = tt.text;
    // The script shows this as the hover text and prefers it over the displayed title when it
    // builds the publish command.
    r["title_original"] = tt.source;
    // The page sets these as img.src and a.href: a remote javascript:,
    // data: or file: address is dropped, not loaded or linked.
    const auto web = [&](const char* key) {
      std::string url = strutil::Trim(textOrEmpty(p, key));
      return strutil::IsWebURL(url) ? url : std::string();
    };
    r["image_url"] = web("image_url");
    r["detail_url"] = web("detail_url");
    const Value& price = findWexoGet(p, "price");
    r["price_str"] = price.is_null() ? std::string() : "￥" + findWexoPyStr(price);
    r["yx_index"] = findWexoFormatVisualYx(p);
    r["sold_count"] = blankish(findWexoGet(p, "sold_count")) ? std::string() : textOrEmpty(p, "sold_count");
    // Empty text reads as 0 in the script, which then shows the "ask" wording instead of "in
    // stock"; an empty sold count hides its line the same way.
    r["stock_amount"] = blankish(findWexoGet(p, "stock_amount")) ? std::string() : textOrEmpty(p, "stock_amount");
    r["quantity_begin"] = findWexoFormatVisualQuantity(p);
    FindWexoTranslated spec = findWexoTranslateField(strutil::Trim(textOrEmpty(p, "sku_title")), map, "specs", pid);
    r["spec"] = spec.text;
    r["spec_original"] = spec.source;
    FindWexoTranslated sup = findWexoTranslateField(strutil::Trim(textOrEmpty(p, "supplier")), map, "suppliers", pid);
    r["supplier"] = sup.text;
    r["supplier_original"] = sup.source;
    r["member_id"] = textOrEmpty(p, "member_id");
    r["user_id"] = textOrEmpty(p, "user_id");
    r["supplier_meta"] = findWexoBuildSupplierMeta(p);
    std::vector<std::string> tags = findWexoParseItems(findWexoGet(p, "service_infos"));
    for (std::string& s : findWexoParseItems(findWexoGet(p, "selling_points"))) tags.push_back(std::move(s));
    // Service entries were added first, so selling points are dropped first: four services and
    // five selling points leave four and two.
    if (tags.size() > kMaxWallTags) tags.resize(kMaxWallTags);
    r["tags"] = tags;
    r["supply_chain_tags"] = findWexoMergeSupplyChainTags(p);
    Value dims = Value::object();
    const std::pair<const char*, const char*> names[] = {
        {"quality", "quality_tags"},       {"price", "price_tags"},
        {"service", "service_tags"},       {"old_reputation", "old_reputation_tags"},
        {"new_reputation", "new_reputation_tags"}, {"merchant_reputation", "merchant_reputation_tags"}};
    for (const auto& [k, src] : names) {
      const Value& m = findWexoGet(p, src);
      // Anything but an object becomes an empty object, so every listed dimension key exists and
      // the script can walk it.
      dims[k] = m.is_object() ? m : Value::object();
    }
    r["dimension_tags"] = std::move(dims);
    const Value& sim = findWexoGet(p, "similarity_score");
    if (blankish(sim)) {
      r["similarity_str"] = "";
    } else {
      auto [f, ok] = findWexoFloatOf(sim);
      // A score of 0.873 prints as "87%"; a score that is not a number keeps its own text.
      r["similarity_str"] = ok ? percent0(f * 100) : findWexoPyStr(sim);
    }
    const Value& own = findWexoGet(p, "recommend_reason");
    // A reason that came with the product wins; one is generated just when that is missing or
    // falsy.
    r["recommend_reason"] =
        findWexoTruthy(own) ? findWexoPyStr(own) : findWexoGenerateRecommendReason(p, crowdTypes, lang);
    out.push_back(std::move(r));
  }
  return out;
}

std::string findWexoJSONEmbedInScript(const Value& value) {
  std::string text = jsonstrict::Encode(value);
  // In JSON a "<" can stand only inside a string, where the escape reads back as the same
  // character, so the value is unchanged while a closing script tag in the data can no longer end
  // the element.
  replaceAll(text, "<", "\\u003c");
  // Older JavaScript engines treat these two separators as line ends inside string literals,
  // though JSON allows them raw.
  replaceAll(text, "\u2028", "\\u2028");
  replaceAll(text, "\u2029", "\\u2029");
  return text;
}

std::expected<std::string, errors::Error> findWexoBuildProductsViewHTML(
    const std::vector<Value>& products, std::string_view title, std::string_view subtitle,
    const std::optional<std::vector<std::string>>& crowdTypes, std::string_view langIn,
    const std::optional<FindWexoTranslationMap>& map, std::chrono::system_clock::time_point now) {
  const std::string lang = findWexoNormalizeLang(langIn);
  std::vector<Value> records =
      findWexoProductsForVisualPayload(products, crowdTypes.value_or(std::vector<std::string>{}), lang, map);
  if (records.empty()) return std::string();
  // Records through the finder's own writer (HTML-safe); the outer array and
  // the crowd list only need "<" kept out.
  std::vector<std::string> parts;
  for (const Value& r : records) parts.push_back(findWexoMarshalJSON(r));
  std::string data = "[" + strutil::Join(parts, ",") + "]";
  replaceAll(data, "<", "\\u003c");
  // No crowd list still gives an array, because the script calls indexOf on it.
  std::string crowd = crowdTypes ? findWexoJSONEmbedInScript(Value(*crowdTypes)) : std::string("[]");
  // A private copy: the template behind the view is shared by all calls.
  std::string page(findWexoProductsViewTemplate());
  replaceAll(page, "@@@PAGE_TITLE_ESC@@@", htmlEscape(title));
  replaceAll(page, "@@@SUBTITLE_ESC@@@", subtitle.empty() ? std::string() : htmlEscape(subtitle));
  replaceAll(page, "@@@GEN_TIME@@@", localTime(now));
  replaceAll(page, "@@@DATA_JS@@@", data);
  replaceAll(page, "@@@CROWD_TYPES_JS@@@", crowd);
  // The value is "en" or "zh" after normalising, so it needs no escaping inside the script's
  // string literal.
  replaceAll(page, "@@@LANG@@@", lang);
  return page;
}

std::expected<std::string, errors::Error> findWexoWriteProductsHTMLFile(std::string_view page) {
  char cwdBuf[PATH_MAX];
  if (!::getcwd(cwdBuf, sizeof cwdBuf)) return std::unexpected(errors::FromErrno("getwd", "", errno));
  const std::string cwd = cwdBuf;
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The attempt number is part of the fallback value, so names differ between attempts even when
    // no random bytes arrive.
    std::uint64_t bits = static_cast<std::uint64_t>(::getpid()) * 2654435761U + static_cast<std::uint64_t>(attempt);
    (void)strutil::RandomBytes(&bits, sizeof bits);  // on failure the pid-based name still goes through O_EXCL
    name = fmt::format("wexo-products-{}.html", bits % 10000000000ULL);
    // O_EXCL makes creation fail if the name exists, even as a symbolic link, so no existing file
    // is overwritten.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; other errors, such as a missing write permission,
    // would repeat.
    if (fd >= 0 || errno != EEXIST) break;
  }
  const std::string path = pathutils::JoinPath(cwd, name);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  if (!pathutils::WriteAll(fd, page)) {
    // Saved first because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(errors::FromErrno("write", path, err));
  }
  // Some file systems report a failed write only at close, so this result decides whether the file
  // counts as written.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return std::unexpected(errors::FromErrno("close", path, err));
  }
  return path;
}

std::string findWexoAppendVisualHintMarkdown(std::string_view markdown, std::string_view path, std::string_view lang) {
  // No path means no page, and the answer stays unchanged.
  if (path.empty()) return std::string(markdown);
  std::string line =
      findWexoNormalizeLang(lang) == "en"
          ? fmt::format("🖼️ [**Visual Product Page**]({})(open in browser to select products, send inquiries, or "
                        "bulk-list them)\n",
                        path)
          : fmt::format("🖼️ [**可视化商品页面**]({})（浏览器打开后可勾选商品、发起询盘、批量铺货）\n", path);
  // The blank line before the dashes matters: directly under text, Markdown would read them as a
  // heading underline.
  return std::string(markdown) + "\n\n---\n\n" + line;
}

}  // namespace sellbox::app::wexo

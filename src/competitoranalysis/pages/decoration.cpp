// The toolbox the header brings in holds whole JSON values, so the full JSON
// header comes first.
#include <nlohmann/json.hpp>

#include "competitoranalysis/pages/decoration.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "competitoranalysis/shared/platform.hpp"
#include "jsonstrict/strict.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

// Number literals of the strict reader become their decimal text, which is
// how the decoration readers treat numbers.
json fromStrict(const jsonstrict::Value& v) {
  // After this step 12 is the string "12", so code reading a decoded response must expect numbers
  // as text. The test comes before the object and array branches so that a number literal is never
  // taken apart as a container.
  if (jsonstrict::IsNumberLiteral(v)) return json(jsonstrict::NumberText(v));
  if (v.is_object()) {
    json o = json::object();
    // json sorts object keys, so later walks meet members in key order and not in document order.
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = fromStrict(it.value());
    return o;
  }
  if (v.is_array()) {
    json a = json::array();
    for (const auto& e : v) a.push_back(fromStrict(e));
    return a;
  }
  // Only strings, booleans and null get this far; they are carried over through their JSON text.
  return json::parse(v.dump());
}

std::expected<json, std::string> decodeStrict(const std::string& raw) {
  auto v = jsonstrict::DecodeOne(raw, jsonstrict::StrictOptions{.use_number = true});
  if (!v) return std::unexpected(v.error().message);
  return fromStrict(*v);
}

// Strips one {"value": x} wrapper, not nested ones. The result refers into the argument, which has
// to outlive it.
const json& unwrap(const json& v) {
  if (v.is_object() && v.contains("value")) return v["value"];
  return v;
}


// Null means "not an object". Otherwise the pointer aims into the argument's tree and dies with
// it.
const json* mapOf(const json& v) {
  const json& u = unwrap(v);
  return u.is_object() ? &u : nullptr;
}

// Only real booleans count: isError true or success false. A response with neither flag is not a
// failure.
bool failed(const json& r) {
  const json& e = jsonMember(r, "isError");
  const json& s = jsonMember(r, "success");
  return (e.is_boolean() && e.get<bool>()) || (s.is_boolean() && !s.get<bool>());
}

bool hasData(const json& r) { return r.is_object() && r.contains("data") && !r["data"].is_null(); }

// "&amp;" is replaced last, so "&amp;lt;" ends as the literal "&lt;" and is not decoded twice into
// "<". Each search resumes after the inserted text for the same reason.
std::string htmlUnescape(std::string s) {
  static const std::vector<std::pair<std::string, std::string>> entities = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  }
  return s;
}

// Display names by exact module alias. An alias missing here still gets a name through the
// fallback in decorationModuleName.
const std::map<std::string, std::string>& moduleNames() {
  static const std::map<std::string, std::string> names = {
      {"ulvo-pc-shopSign", "店铺招牌"},          {"ulvo-pc-globalData", "全局配置"},
      {"ulvo-pc-wideBanner", "通栏大图"},        {"ulvo-pc-banner", "横幅广告"},
      {"ulvo-pc-customArea", "自定义图文区"},    {"ulvo-pc-hotZone", "图片热区"},
      {"ulvo-pc-mainCategories", "主营类目导航"}, {"ulvo-pc-multiLanguageSites", "多语言站点入口"},
      {"ulvo-pc-productShowcase", "商品橱窗"},   {"ulvo-pc-recommendProductTile", "商品推荐平铺"},
      {"ulvo-pc-recommendProductSingle", "单品推荐"}, {"ulvo-pc-recommendProductSmart", "智能推荐商品"},
      {"ulvo-pc-recommendProductCategory", "类目推荐商品"}, {"ulvo-pc-recommendRTSProduct", "现货商品推荐"},
      {"ulvo-pc-recommendSampleProduct", "样品推荐"}, {"ulvo-pc-videoShow", "视频展示"},
      {"ulvo-pc-videoShoppingGuide", "视频导购"}, {"ulvo-pc-companyOverview", "公司概况"},
      {"ulvo-pc-contactCustomer", "联系卖家"},   {"ulvo-pc-fastFeedback", "快速询盘入口"},
      {"ulvo-pc-showRoomEntrance", "展厅入口"},  {"ulvo-pc-cpGlobalViewAndNav", "全球视野导航"},
      {"ulvo-pc-shopCoupons", "店铺优惠券"},     {"ulvo-pc-timeLimitDiscount", "限时折扣"}};
  return names;
}

const std::map<std::string, std::string>& businessTypes() {
  static const std::map<std::string, std::string> t = {{"Manufacturer", "生产制造商"},
                                                       {"Trading Company", "贸易公司"},
                                                       {"Supplier", "供应商"},
                                                       {"Distributor/Wholesaler", "分销/批发商"}};
  return t;
}

const std::map<std::string, std::string>& regions() {
  static const std::map<std::string, std::string> t = {
      {"China", "中国"},     {"Hunan", "湖南"},     {"Guangdong", "广东"}, {"Zhejiang", "浙江"}, {"Hebei", "河北"},
      {"Jiangxi", "江西"},   {"Fujian", "福建"},    {"Shandong", "山东"},  {"Jiangsu", "江苏"},  {"Shanghai", "上海"},
      {"Beijing", "北京"},   {"Anhui", "安徽"},     {"Henan", "河南"},     {"Hubei", "湖北"},    {"Sichuan", "四川"},
      {"Guangxi", "广西"},   {"Liaoning", "辽宁"},  {"Shanxi", "山西"},    {"Shaanxi", "陕西"},  {"Tianjin", "天津"},
      {"Chongqing", "重庆"}, {"Yunnan", "云南"},    {"Guizhou", "贵州"},   {"Jilin", "吉林"},    {"Heilongjiang", "黑龙江"},
      {"Gansu", "甘肃"},     {"Xinjiang", "新疆"},  {"Inner Mongolia", "内蒙古"}, {"Hainan", "海南"}, {"Ningxia", "宁夏"},
      {"Qinghai", "青海"},   {"Tibet", "西藏"}};
  return t;
}

// Keys are lower case, and two-word keys use a single space, because decorationLinkLabel looks up
// lowered words joined that way. A key in another form would never match.
const std::map<std::string, std::string>& garmentWords() {
  static const std::map<std::string, std::string> t = {
      {"women", "女式"},  {"men", "男式"},    {"kids", "童"},      {"baby", "婴幼"},     {"t shirt", "T恤"},
      {"tshirt", "T恤"},  {"shirt", "衬衫"},  {"set", "套装"},     {"underwear", "内衣"}, {"pajamas", "睡衣"},
      {"pants", "长裤"},  {"dress", "连衣裙"}, {"skirt", "半身裙"}, {"coat", "外套"},     {"jacket", "夹克"},
      {"sweater", "毛衣"}, {"hoodie", "卫衣"}, {"shoes", "鞋"},     {"bag", "包"},        {"jeans", "牛仔"},
      {"socks", "袜"},    {"hat", "帽"},      {"swimwear", "泳装"}, {"sportswear", "运动服"}, {"suit", "西装"},
      {"vest", "马甲"},   {"shorts", "短裤"}, {"blouse", "女衬衫"}};
  return t;
}

// Member names whose string value is taken as a link target. The match is exact, including letter
// case.
const std::set<std::string>& linkKeys() {
  static const std::set<std::string> k = {"href",     "url",       "linkUrl",    "link_url",   "jumpUrl",
                                          "jump_url", "targetUrl", "target_url", "redirectUrl"};
  return k;
}

std::vector<std::string> splitComma(const std::string& s) { return strutil::Split(s, ","); }

}  // namespace

// Turns a scalar into one line of plain text. Null, objects, arrays and strings with nothing left
// after cleaning all become kNotReturned, which the other readers compare against to detect a
// missing value.
std::string decorationText(const Value& value) {
  const json& v = unwrap(value);
  std::string s;
  if (v.is_boolean()) {
    s = v.get<bool>() ? "true" : "false";
  } else if (v.is_number_float()) {
    s = fmt::format("{}", v.get<double>());
    // Very large or small values print with an exponent, so they are printed again in fixed form:
    // 1e+20 becomes 100000000000000000000.000000.
    if (s.find('e') != std::string::npos) s = fmt::format("{:f}", v.get<double>());
  } else if (v.is_number_integer()) {
    s = std::to_string(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    s = std::to_string(v.get<std::uint64_t>());
  } else if (v.is_string()) {
    s = v.get<std::string>();
  }
  static const re2::RE2 tag("<[^>]*>");
  // Entities are decoded before tags are removed, so escaped markup goes too:
  // "&lt;b&gt;Hi&lt;/b&gt;" becomes "<b>Hi</b>" and then "Hi".
  s = htmlUnescape(s);
  re2::RE2::GlobalReplace(&s, tag, "");
  s = normalizeSpace(s);
  if (s.empty()) return kNotReturned;
  return concise(s, 500);
}

// Only a real boolean becomes 是 or 否. A missing value stays kNotReturned, so callers can tell "no"
// from "unknown".
std::string decorationBool(const Value& value) {
  const json& v = unwrap(value);
  if (v.is_boolean()) return v.get<bool>() ? "是" : "否";
  return decorationText(value);
}

// Translates each comma-separated part and keeps unknown ones as they are: "Manufacturer, Trading
// Company" gives "生产制造商 + 贸易公司".
std::string decorationBusiness(const Value& value) {
  std::string t = decorationText(value);
  if (t == kNotReturned) return t;
  std::vector<std::string> parts;
  for (const std::string& raw : splitComma(t)) {
    std::string p = strutil::Trim(raw);
    auto it = businessTypes().find(p);
    parts.push_back(it == businessTypes().end() ? p : it->second);
  }
  return strutil::Join(parts, " + ");
}

// Walks the parts backwards, since Chinese addresses run from large to small: "Hunan, China" gives
// "中国湖南". Parts not in the table are kept and joined without a separator.
std::string decorationRegion(const Value& value) {
  std::string t = decorationText(value);
  if (t == kNotReturned) return t;
  std::vector<std::string> parts = splitComma(t);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string p = strutil::Trim(*it);
    auto found = regions().find(p);
    out += found == regions().end() ? p : found->second;
  }
  return out;
}

// Keeps four answers apart: not returned, none, configured but hidden, and configured. The order
// of the tests matters, because an absent entry must be caught before the checks that read
// emptiness as none.
std::string decorationBackground(const Value& global) {
  const json& entry = jsonMember(global, "backgroundImage");
  if (entry.is_null()) return kNotReturned;
  if (entry.is_boolean() && !entry.get<bool>()) return "无";
  const json& u = unwrap(entry);
  if (u.is_object()) {
    if (strutil::EqualFold(decorationText(jsonMember(u, "display")), "none")) return "已关闭显示";
    // An empty object is "none"; any other object whose display is not "none" counts as
    // configured.
    return u.empty() ? "无" : "已配置";
  }
  if (decorationText(entry) == kNotReturned) return "无";
  return "已配置";
}

// Returns an absolute http or https URL, or "" for text that can't serve as one. Callers treat ""
// as "skip this entry".
std::string decorationURL(const std::string& text, const std::string& base) {
  std::string t = strutil::Trim(text);
  // A leading "#" only points within the page itself.
  if (t.empty() || t == kNotReturned || t.starts_with("#")) return "";
  if (t.find_first_of("\r\n\t<>\\") != std::string::npos) return "";
  auto u = strutil::ParseURL(t);
  if (!u) return "";
  if (u->Scheme.empty()) {
    auto b = strutil::ParseURL(base);
    if (!b) return "";
    // "//host/x" must be tested before "/x", as it also starts with a slash; it takes only the
    // scheme from the base.
    if (t.starts_with("//")) {
      t = b->Scheme + ":" + t;
    } else if (t.starts_with("/")) {
      t = b->Scheme + "://" + b->Host + t;
    } else {
      // Relative to the base's directory: with base path "/a/b.html", "c.html" resolves to
      // "/a/c.html". For a base without any slash, npos + 1 wraps to 0, the directory is empty and
      // "/" takes its place.
      std::string dir = b->Path.substr(0, b->Path.rfind('/') + 1);
      if (dir.empty()) dir = "/";
      t = b->Scheme + "://" + b->Host + dir + t;
    }
    // Parsed again so that the checks below see the resolved URL and not the relative text.
    u = strutil::ParseURL(t);
    if (!u) return "";
  }
  // Drops schemes such as mailto: and javascript:, as well as URLs that carry user information.
  if ((u->Scheme != "http" && u->Scheme != "https") || u->Hostname().empty() || u->HasUserinfo) return "";
  return strutil::URLString(*u);
}

// Calls visit with each string inside an object or array, together with the nearest object key.
// Array elements inherit the key of their array, so {"src":["a","b"]} visits ("src","a") and
// ("src","b"). A bare string at the top is not visited, and neither are numbers, booleans or
// nulls.
void decorationWalk(const Value& value, const std::function<void(const std::string&, const std::string&)>& visit) {
  std::function<void(const json&, const std::string&)> walk = [&](const json& v, const std::string& key) {
    if (v.is_string()) {
      visit(key, v.get<std::string>());
    } else if (v.is_object()) {
      for (const auto& [k, child] : v.items()) walk(child, k);
    } else if (v.is_array()) {
      for (const json& e : v) walk(e, key);
    }
  };
  if (value.is_object()) {
    for (const auto& [k, child] : value.items()) walk(child, k);
  } else if (value.is_array()) {
    for (const json& e : value) walk(e, "");
  }
}

std::string decorationModuleName(const std::string& alias) {
  auto it = moduleNames().find(alias);
  if (it != moduleNames().end()) return it->second;
  // 8 is the length of "ulvo-pc-", so an alias like "ulvo-pc-foo" without a table entry shows as
  // "foo".
  std::string rest = alias.starts_with("ulvo-pc-") ? alias.substr(8) : alias;
  return decorationText(json(rest));
}

// Names a colour by hue, saturation and brightness and appends its code. "#f00" expands to ff0000,
// giving hue 0 with saturation and brightness 1, hence "亮红（#F00）". Text that is not a 3 or 6 digit
// hex colour comes back unchanged.
std::string decorationColor(const std::string& text) {
  if (!text.starts_with("#")) return text;
  std::string hex = text.substr(1);
  if (hex.size() == 3) hex = std::string{hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
  if (hex.size() != 6) return text;
  unsigned int rgb = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
  // The end pointer is checked as well, because from_chars stops quietly at the first bad digit
  // and would accept "12zz34" as 0x12.
  if (ec != std::errc() || p != hex.data() + hex.size()) return text;
  double r = ((rgb >> 16) & 255) / 255.0, g = ((rgb >> 8) & 255) / 255.0, b = (rgb & 255) / 255.0;
  double v = std::max({r, g, b});
  double d = v - std::min({r, g, b});
  // Black has v == 0, which would otherwise divide by zero.
  double s = v == 0 ? 0 : d / v;
  double hue = 0;
  if (d != 0) {
    double f = 0;
    if (v == r) {
      f = std::fmod((g - b) / d, 6.0);
    } else if (v == g) {
      f = 2 + (b - r) / d;
    } else {
      f = 4 + (r - g) / d;
    }
    // f is negative when red leads and blue exceeds green, so 360 is added before the remainder.
    // "#ff0080" gives f of about -0.5 and a hue near 330 instead of -30.
    hue = std::fmod(60 * f + 360, 360.0);
  }
  std::string name;
  // With so little saturation the hue says next to nothing, so greys are named by brightness
  // alone: "#808080" has v of about 0.5 and becomes 中灰.
  if (s < 0.12) {
    name = v < 0.08 ? "纯黑" : v < 0.35 ? "深灰" : v < 0.7 ? "中灰" : v < 0.93 ? "浅灰" : "纯白";
  } else {
    // Red spans the wrap-around point, so it needs both ends of the circle: below 15 and from 345
    // up.
    std::string base = hue < 15 || hue >= 345 ? "红"
                       : hue < 45             ? "橙"
                       : hue < 70             ? "黄"
                       : hue < 160            ? "绿"
                       : hue < 200            ? "青"
                       : hue < 250            ? "蓝"
                       : hue < 290            ? "紫"
                       : hue < 330            ? "品红"
                                              : "玫红";
    // Darkness is tested first and wins over saturation: "#600000" is fully saturated but has v of
    // about 0.38, so it is 深红. "#ffcccc", with s of 0.2 and v of 1, is 浅红.
    if (v < 0.4) {
      name = "深" + base;
    } else if (v >= 0.85 && s < 0.45) {
      name = "浅" + base;
    } else if (s >= 0.7 && v >= 0.75) {
      name = "亮" + base;
    } else {
      name = base + "色";
    }
  }
  return name + "（" + strutil::Upper(text) + "）";
}

// Builds a readable label from the last path segment and adds Chinese garment words it recognises.
// "/women_s_dress.html" becomes "women's dress（女式连衣裙）". A URL without a usable segment is labelled
// with its host name.
std::string decorationLinkLabel(const std::string& url) {
  auto u = strutil::ParseURL(url);
  if (!u) return "店铺页面";
  std::string path = u->Path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string seg = path.empty() ? "." : path.substr(path.rfind('/') + 1);
  if (path == "/") seg = "/";
  if (seg.ends_with(".html")) seg = seg.substr(0, seg.size() - 5);
  if (seg.ends_with(".htm")) seg = seg.substr(0, seg.size() - 4);
  // Has to run before underscores turn into spaces, or "women_s_dress" would become "women s
  // dress" and lose its possessive.
  for (std::size_t p = seg.find("_s_"); p != std::string::npos; p = seg.find("_s_", p)) seg.replace(p, 3, "'s ");
  std::replace(seg.begin(), seg.end(), '_', ' ');
  if (seg.empty() || seg == "." || seg == "/") return u->Hostname();
  static const re2::RE2 word("([A-Za-z']+)");
  std::vector<std::string> words;
  std::string lower = strutil::Lower(seg);
  // The piece only refers to lower, which therefore must stay alive and unchanged while the loop
  // consumes it.
  re2::StringPiece in(lower);
  std::string w;
  while (re2::RE2::FindAndConsume(&in, word, &w)) {
    // Without the possessive ending, "women's" matches the table key "women".
    if (w.ends_with("'s")) w = w.substr(0, w.size() - 2);
    words.push_back(w);
  }
  std::vector<std::string> found;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string t;
    // Pairs are tried before single words, so "t shirt" becomes T恤 and not 衬衫. A matched pair uses
    // up both words, hence the extra ++i.
    if (i + 1 < words.size()) {
      auto it = garmentWords().find(words[i] + " " + words[i + 1]);
      if (it != garmentWords().end()) {
        t = it->second;
        ++i;
      }
    }
    if (t.empty()) {
      auto it = garmentWords().find(words[i]);
      if (it != garmentWords().end()) t = it->second;
    }
    // Each translation is kept once, in order of first appearance: "tshirt" and "t shirt" both
    // give T恤.
    if (!t.empty() && std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
  }
  if (found.empty()) return seg;
  return seg + "（" + strutil::Join(found, "") + "）";
}

// Works in two passes over the modules: the first counts them and finds the shop data, the second
// collects banners and links. Unusable responses, a store mismatch or an invalid store URL return
// an error. Missing single values don't: they show as kNotReturned in the facts.
std::expected<StoreProfile, errors::Error> ParseHomepageDecoration(const std::string& raw,
                                                                   const std::string& store_url) {
  auto decoded = decodeStrict(raw);
  if (!decoded) return std::unexpected(errors::New("invalid homepage decoration JSON: " + decoded.error()));
  json resp = std::move(*decoded);
  if (failed(resp)) return std::unexpected(errors::New("homepage decoration request failed"));
  // The payload may arrive as JSON text inside a "content" list. The first text item that decodes
  // to an object with "data" or "success" replaces the response; blank or undecodable items are
  // passed over.
  if (!hasData(resp) && resp.is_object() && resp.contains("content") && resp["content"].is_array()) {
    for (const json& item : resp["content"]) {
      if (jsonMember(item, "type") != "text") continue;
      const json& text = jsonMember(item, "text");
      if (!text.is_string() || strutil::Blank(text.get<std::string>())) continue;
      auto inner = decodeStrict(text.get<std::string>());
      if (!inner || !inner->is_object()) continue;
      if (inner->contains("data") || inner->contains("success")) {
        // This replaces the tree the loop is walking, so item and text no longer refer to anything
        // valid and the break must follow at once.
        resp = std::move(*inner);
        break;
      }
    }
  }
  // Tested again because the inner response carries flags of its own.
  if (failed(resp)) return std::unexpected(errors::New("homepage decoration request failed"));
  const json& data = jsonMember(resp, "data");
  const json& modules = jsonMember(data, "modules");
  if (!data.is_object() || !modules.is_array() || modules.empty()) {
    return std::unexpected(errors::New("homepage decoration returned no usable modules"));
  }
  const json& truncated = jsonMember(data, "truncated");
  // The flag is accepted as a boolean or as the text "true".
  if ((truncated.is_boolean() && truncated.get<bool>()) || truncated == "true") {
    return std::unexpected(errors::New("homepage decoration response is truncated"));
  }
  auto store = normalizeVeltrixStore(store_url);
  if (!store) return std::unexpected(store.error());
  std::string domainID = strutil::Trim(normalizeValue(jsonMember(data, "domainId")));
  if (domainID == "<nil>") domainID.clear();
  // Guards against filing one store's page under another. A missing domainId is let through, and
  // letter case is ignored.
  if (!domainID.empty() && !strutil::EqualFold(domainID, store->label)) {
    return std::unexpected(errors::New("homepage decoration domainId does not match requested store"));
  }
  auto facts = std::make_shared<HomepageDecorationFacts>();
  facts->Source = "minisite_decoration_mcp";
  facts->Status = "success";
  facts->ResolvedPath = decorationText(jsonMember(data, "resolvedPath"));
  facts->ModuleCount = static_cast<int>(modules.size());
  const json& declared = jsonMember(data, "moduleCount");
  // -1 can't equal a module count, so an unreadable declared count is a mismatch too. A mismatch
  // only lowers the status to partial; the modules received are still used.
  if (!declared.is_null() && intValue(declared, -1) != facts->ModuleCount) {
    facts->Status = "partial";
    facts->Warnings.push_back("module_count_mismatch");
  }

  std::vector<std::string> aliasOrder;
  std::map<std::string, int> aliasCount;
  // These point into resp, which must not be moved or changed until the profile is built.
  const json* shopData = nullptr;
  const json* shopConfig = nullptr;
  for (const json& m : modules) {
    std::string type = jsonMember(m, "moduleType").is_string() ? jsonMember(m, "moduleType").get<std::string>() : "";
    std::string alias =
        jsonMember(m, "moduleNameAlias").is_string() ? jsonMember(m, "moduleNameAlias").get<std::string>() : "";
    if (type == "grid") ++facts->GridCount;
    if (type == "layout") ++facts->LayoutCount;
    if (type == "component") {
      ++facts->ComponentCount;
      if (!alias.empty()) {
        // The post-increment is zero only at first sight, so aliasOrder lists each alias once, in
        // page order.
        if (aliasCount[alias]++ == 0) aliasOrder.push_back(alias);
      }
    }
    const json* md = mapOf(jsonMember(m, "moduleData"));
    // The first shop sign whose moduleData is an object wins; later ones are ignored.
    if (alias == "ulvo-pc-shopSign" && shopData == nullptr && md != nullptr) {
      shopConfig = mapOf(jsonMember(*md, "config"));
      shopData = mapOf(jsonMember(*md, "data"));
    }
    if (alias == "ulvo-pc-videoShow" && md != nullptr) {
      const json* cfg = mapOf(jsonMember(*md, "config"));
      const json* video = cfg ? mapOf(jsonMember(*cfg, "videoInfo")) : nullptr;
      static const json null;
      // Without video information a null value stands in, so the module still yields a media line
      // made of kNotReturned texts.
      const json& info = video ? *video : null;
      std::string size = kNotReturned;
      std::string sizeText = decorationText(jsonMember(info, "fileSize"));
      double bytes = 0;
      auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), bytes);
      // The size counts only if the whole text is a non-negative number: "5242880" gives "5.0 MB",
      // while "5 MB" stays kNotReturned.
      if (ec == std::errc() && p == sizeText.data() + sizeText.size() && bytes >= 0) {
        size = fmt::format("{:.1f} MB", bytes / 1048576.0);
      }
      facts->Media.push_back("视频：" + decorationText(jsonMember(info, "duration")) + " 秒 / " + size);
    }
  }
  // Grid and layout modules alone are not enough: at least one component with an alias is
  // required.
  if (aliasOrder.empty()) return std::unexpected(errors::New("homepage decoration returned no usable modules"));

  static const json null;
  // A page without a shop sign still produces a profile; every member read from the null value
  // comes out as missing.
  const json& shop = shopData ? *shopData : null;
  const json& config = shopConfig ? *shopConfig : null;
  facts->StoreIdentity = decorationText(jsonMember(shop, "companyName")) + "；" +
                         decorationBusiness(jsonMember(shop, "companyBusinessType")) + "；" +
                         decorationRegion(jsonMember(shop, "companyLocation"));
  facts->TenureAndRating = "公司入驻 " + decorationText(jsonMember(shop, "companyJoinYears")) + " 年 / 当前账号 " +
                           decorationText(jsonMember(shop, "accountJoinYears")) + " 年；评分 " +
                           decorationText(jsonMember(shop, "averageStar")) + " 分";
  facts->PlatformLevel = "卓越认证商 " + decorationBool(jsonMember(shop, "isNewGolden")) + "；VIP " +
                         decorationBool(jsonMember(shop, "isVip")) + "；付费会员 " +
                         decorationBool(jsonMember(shop, "accountIsPaidMember"));
  const json& certCompany = jsonMember(shop, "assessmentCertCompany");
  // The certifying company may be an object with a title or a plain value.
  std::string org =
      mapOf(certCompany) ? decorationText(jsonMember(*mapOf(certCompany), "title")) : decorationText(certCompany);
  facts->Certifications = "实地 " + decorationBool(jsonMember(shop, "companyHasPassOnsite")) + " / 评估 " +
                          decorationBool(jsonMember(shop, "companyHasPassAssessment")) + " / 音视频 " +
                          decorationBool(jsonMember(shop, "companyHasPassAV")) + "；机构 " + org;
  if (const json* tags = mapOf(jsonMember(shop, "companyAbilityTags"));
      tags && jsonMember(*tags, "resultMapList").is_array()) {
    for (const json& e : jsonMember(*tags, "resultMapList")) {
      std::string t = decorationText(jsonMember(unwrap(e), "tagNameValue"));
      if (t != kNotReturned) facts->AbilityTags.push_back(t);
    }
  }
  std::vector<std::string> sorted = aliasOrder;
  // A stable sort keeps page order among equal counts, so the four aliases picked below are the
  // same for the same page.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const std::string& a, const std::string& b) { return aliasCount[a] > aliasCount[b]; });
  for (std::size_t i = 0; i < sorted.size() && i < 4; ++i) {
    facts->ModuleComposition.push_back(decorationModuleName(sorted[i]) + "×" + std::to_string(aliasCount[sorted[i]]));
  }
  if (facts->Media.empty()) facts->Media = {"无视频模块"};
  const json& global = jsonMember(data, "globalData");
  facts->ThemeColor = decorationText(jsonMember(global, "backgroundThemeColor"));
  facts->Language = decorationText(jsonMember(global, "lang"));
  facts->BackgroundImageStatus = decorationBackground(global);

  static const re2::RE2 merchantHost{std::string(kVeltrixImageCDNPattern)};
  // Records one image, or nothing if the value is not a string or gives no usable URL. The status
  // tells merchant uploads from other images by matching the resolved URL.
  auto addAsset = [&](const std::string& kind, const json& value, bool hidden) {
    const json& u = unwrap(value);
    if (!u.is_string()) return;
    std::string url = decorationURL(u.get<std::string>(), store->url);
    if (url.empty()) return;
    std::string status = re2::RE2::PartialMatch(url, merchantHost) ? "商家自上传素材" : "平台或未确认素材";
    if (hidden) status = "已关闭显示；" + status;
    facts->VisualAssets.push_back({kind, url, status});
  };
  // Only an explicit false marks the banner as hidden; a missing isShowBgImage reads as
  // kNotReturned and doesn't.
  addAsset("店招横幅", jsonMember(config, "pcBgImg"), decorationBool(jsonMember(config, "isShowBgImage")) == "否");
  std::string banner;
  std::set<std::string> seenLinks;
  for (const json& m : modules) {
    std::string alias =
        jsonMember(m, "moduleNameAlias").is_string() ? jsonMember(m, "moduleNameAlias").get<std::string>() : "";
    if (alias != "ulvo-pc-wideBanner" && alias != "ulvo-pc-banner") continue;
    decorationWalk(jsonMember(m, "moduleData"), [&](const std::string& k, const std::string& t) {
      if (banner.empty() && (k == "imageUrl" || k == "image_url" || k == "imgUrl" || k == "src")) {
        // The first image that resolves wins across all banner modules. The raw text is kept,
        // since addAsset resolves it again.
        if (std::string url = decorationURL(t, store->url); !url.empty()) banner = t;
      }
      if (!linkKeys().contains(k)) return;
      std::string url = decorationURL(t, store->url);
      // Duplicates are found by resolved URL, so a relative and an absolute form of one link count
      // once, across both banner module types.
      if (url.empty() || seenLinks.contains(url)) return;
      auto parsed = strutil::ParseURL(url);
      std::string path = parsed ? strutil::Lower(parsed->Path) : "";
      // The last dot counts only after the last slash: "/a.b/list" has no extension, while
      // "/a/x.JPG" gives ".jpg" thanks to the lowered path.
      std::string ext = path.rfind('.') != std::string::npos && path.rfind('.') > path.rfind('/') ? path.substr(path.rfind('.')) : "";
      static const std::set<std::string> media = {".gif", ".jpg", ".jpeg", ".png", ".svg", ".webp", ".mp4"};
      // A link to a media file is not an outbound link. An image may still serve as the banner if
      // none was found yet; an .mp4 may not.
      if (media.contains(ext)) {
        if (banner.empty() && ext != ".mp4") banner = url;
        return;
      }
      seenLinks.insert(url);
      facts->OutboundLinks.push_back({decorationLinkLabel(url), url});
    });
  }
  if (!banner.empty()) addAsset("通栏大图", json(banner), false);
  addAsset("公司Logo", jsonMember(shop, "companyLogoFileUrl"), false);

  StoreProfile profile;
  profile.StoreID = stableID("store", store->url);
  profile.StoreURL = store->url;
  std::string name = decorationText(jsonMember(shop, "companyName"));
  // The profile keeps an unknown name empty, so the placeholder text is never stored as a supplier
  // name.
  profile.SupplierName = name == kNotReturned ? "" : name;
  profile.HomepageTitle = decorationText(jsonMember(global, "title"));
  static const std::vector<std::pair<const char*, const char*>> trustFlags = {
      {"isNewGolden", "卓越认证商"},       {"isVip", "VIP"}, {"accountIsPaidMember", "付费会员"},
      {"companyHasPassOnsite", "实地认证已通过"}, {"companyHasPassAssessment", "评估认证已通过"},
      {"companyHasPassAV", "音视频认证已通过"}};
  for (const auto& [key, label] : trustFlags) {
    const json& v = unwrap(jsonMember(shop, key));
    // Only a real true earns a trust signal; missing values and text do not.
    if (v.is_boolean() && v.get<bool>()) profile.TrustSignals.push_back(label);
  }
  for (const std::string& t : facts->AbilityTags) profile.TrustSignals.push_back(t);
  // Hidden assets are included as well, so ImageAssetCount below counts them.
  for (const auto& a : facts->VisualAssets) profile.Images.push_back(a.URL);
  profile.ProductListURL = preferredStoreProductListURL(store->url, "");
  profile.CollectedAt = nowISO();
  profile.HomepageDeepDive.Decoration = facts;
  // Copied from facts and profile, so these lines must come after the lists are filled.
  profile.HomepageDeepDive.DetectedModules = facts->ModuleComposition;
  profile.HomepageDeepDive.TrustLayers = profile.TrustSignals;
  profile.HomepageDeepDive.ImageAssetCount = static_cast<int>(profile.Images.size());
  return profile;
}

}  // namespace sellbox::competitoranalysis

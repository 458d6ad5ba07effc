// Rule-based reading of collected page evidence: the homepage deep dive, product visual analysis, the store score
// and the recommendations for the seller. Each rule is a pattern over page texts compiled once; which parts run
// follows the analysis focus ("auto" and "full" take every part).
#include "competitoranalysis/shared/inference.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>

#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// The name is output text and, for the homepage modules, also a key that later code compares
// literally. RE2 objects can be neither copied nor moved, so the pointer is what lets a rule live
// in a vector.
struct Rule {
  std::string name;
  std::unique_ptr<re2::RE2> re;
};

// Keeps the order of the table. That order becomes the order of the names in the results, and it
// decides which entries survive when a list is cut short.
std::vector<Rule> compile(const std::vector<std::pair<std::string, std::string>>& table) {
  std::vector<Rule> rules;
  for (const auto& [name, pattern] : table) rules.push_back({name, std::make_unique<re2::RE2>(pattern)});
  return rules;
}

// The table is compiled on the first call, and C++ makes that initialisation thread-safe.
// inferHomepageDeepDive looks up four of these names by exact text, so renaming one here without
// changing it there drops its conversion hint. Rules may overlap: the text "Main Products" alone
// detects banner, category navigation and hot products. The Chinese words stand outside the \b
// group because RE2 knows only ASCII word boundaries, which do not occur between Chinese
// characters.
const std::vector<Rule>& homepageModuleRules() {
  static const std::vector<Rule> rules = compile({
      {"首屏 Banner", R"((?i)\b(Banner|Featured|Hot|New|Main Products|Products)\b|主推|爆款|新品)"},
      {"品类导航", R"((?i)\b(Categories|Category|Main Products|Products|Solutions)\b|品类|产品分类)"},
      {"爆款/橱窗", R"((?i)\b(Featured|Hot|Best|Top|Main Products|Products)\b|热销|爆款|橱窗)"},
      {"工厂实力", R"((?i)\b(Factory|Manufacturing|Production|Workshop|Company Profile|About Us)\b|工厂|车间|生产)"},
      {"定制能力", R"((?i)\b(OEM|ODM|Custom|Customized|Private Label)\b|定制)"},
      {"认证/验厂", R"((?i)\b(Certification|Certificate|Verified|Inspection|TUV|SGS|Intertek|ISO|CE|FDA|RoHS)\b|认证|验厂)"},
      {"视频/VR", R"((?i)\b(Video|VR|360|Virtual|Showroom)\b|视频|展厅)"},
      {"询盘/联系入口", R"((?i)\b(Contact|Inquiry|Request|Send|Chat|RFQ)\b|询盘|联系)"},
  });
  return rules;
}

// These patterns hold Latin words only. A page that says just "工厂" therefore gets the factory
// module but no factory style tag.
const std::vector<Rule>& designStyleRules() {
  static const std::vector<Rule> rules = compile({
      {"工厂实拍/实力背书型", R"((?i)\b(Factory|Workshop|Production|Manufacturing)\b)"},
      {"3D/视频富媒体型", R"((?i)\b(3D|VR|360|Virtual|Video)\b)"},
      {"认证信任型", R"((?i)\b(Certification|Verified|Inspection|TUV|SGS|Intertek|ISO)\b)"},
      {"定制服务型", R"((?i)\b(OEM|ODM|Custom|Private Label)\b)"},
      {"爆款橱窗型", R"((?i)\b(Featured|Hot|Best|Top|Main Products)\b)"},
  });
  return rules;
}

// Judges the kinds of image from the product's texts; the images themselves are not looked at.
const std::vector<Rule>& mainImageTypeRules() {
  static const std::vector<Rule> rules = compile({
      {"应用场景图", R"((?i)\b(Application|Scene|Use|Installed|Installation|Scenario)\b|场景|应用|安装)"},
      {"参数/规格说明图",
       R"((?i)\b(Specification|Parameter|Model|Size|Dimension|Material|Capacity|Voltage|Power)\b|参数|规格|型号)"},
      {"包装/交付图", R"((?i)\b(Packaging|Package|Carton|Box)\b|包装)"},
      {"认证/检测背书图", R"((?i)\b(Certificate|Certification|TUV|SGS|Intertek|ISO|CE|FDA|RoHS)\b)"},
      {"工厂/生产实力图", R"((?i)\b(Factory|Workshop|Production|Manufacturing)\b|工厂|车间)"},
  });
  return rules;
}

const re2::RE2& richMediaPattern() {
  static const re2::RE2 re(R"((?i)\b(Video|A\+|Rich|Media)\b|视频|富媒体)");
  return re;
}
// Narrower than the scene rule for image types, which also takes "Use" and "Scenario". "Easy to
// Use" thus yields a scene image type and still leaves the scene gap open.
const re2::RE2& scenePattern() {
  static const re2::RE2 re(R"((?i)\b(Application|Scene|Installed|Installation)\b|场景|应用|安装)");
  return re;
}

bool matches(const re2::RE2& re, const std::string& text) { return re2::RE2::PartialMatch(text, re); }

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Finds a fragment inside the entries, whereas contains needs an entry to be equal as a whole.
bool anyContains(const std::vector<std::string>& list, const std::string& part) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

// The first string leads when it is not empty. The space between parts keeps the last word of one
// and the first word of the next apart, which the \b patterns rely on.
std::string joined(std::initializer_list<const std::vector<std::string>*> lists, const std::string& first) {
  std::vector<std::string> parts;
  if (!first.empty()) parts.push_back(first);
  for (const auto* l : lists) parts.insert(parts.end(), l->begin(), l->end());
  return strutil::Join(parts, " ");
}

// The smaller of the two counts is used, so a list shorter than the limit comes back whole.
std::vector<std::string> firstStrings(const std::vector<std::string>& v, std::size_t n) {
  return std::vector<std::string>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

std::string orShown(const std::string& v) { return strutil::Blank(v) ? "未展示" : v; }

// The match is exact and case-sensitive. A focus outside the known words passes none of the gates
// below, and the builders then end with their fallback advice.
bool inSet(const std::string& focus, std::initializer_list<const char*> set) {
  for (const char* s : set) {
    if (focus == s) return true;
  }
  return false;
}
// Gates the advice on images, parameters and certification, and decides whether product advice is
// merged into a store result.
bool focusA(const std::string& f) { return inSet(f, {"auto", "full", "listing"}); }
// Gates the advice on price and MOQ, for products and stores alike.
bool focusB(const std::string& f) { return inSet(f, {"auto", "full", "price"}); }
bool focusC(const std::string& f) { return inSet(f, {"auto", "full", "homepage"}); }
// Gates just the advice on a store's product range.
bool focusD(const std::string& f) { return inSet(f, {"auto", "full", "listing", "portfolio"}); }

// An absent list counts as 0, the same as an empty one.
std::size_t sz(const OptList& l) { return l ? l->size() : 0; }
// Returns a reference, either into the argument or to one static empty vector, so the argument
// must outlive its use.
const std::vector<std::string>& lst(const OptList& l) {
  static const std::vector<std::string> empty;
  return l ? *l : empty;
}

}  // namespace

// Cleans the floor and trust signals first, joins them with the title into one text, and runs both
// rule tables over it. The hints and moves are then derived from the detected names and the
// cleaned lists. The style, focus and move lists get a fallback entry and so are never empty; the
// module lists can be.
HomepageDeepDive inferHomepageDeepDive(const StoreProfile& profile) {
  HomepageDeepDive d;
  std::vector<std::string> floors = uniqueConcise(profile.FloorSignals, 120, 16);
  std::vector<std::string> trust = uniqueConcise(profile.TrustSignals, 120, 12);
  std::string text = joined({&floors, &trust}, profile.HomepageTitle);
  std::vector<std::string> missing;
  for (const Rule& r : homepageModuleRules()) {
    if (matches(*r.re, text)) {
      d.DetectedModules.push_back(r.name);
    } else {
      missing.push_back(r.name);
    }
  }
  // There are eight module rules, so a page with no match reports the first six in table order.
  d.MissingModules = firstStrings(missing, 6);
  for (const Rule& r : designStyleRules()) {
    if (matches(*r.re, text)) d.DesignStyleTags.push_back(r.name);
  }
  if (d.DesignStyleTags.empty()) d.DesignStyleTags = {"基础产品陈列型"};
  if (contains(d.DetectedModules, "爆款/橱窗")) d.ConversionFocus.push_back("用主推品/爆款承接进店流量");
  // Any trust signal is enough here, even when its wording does not match the certification rule.
  if (contains(d.DetectedModules, "认证/验厂") || !trust.empty()) {
    d.ConversionFocus.push_back("用认证、验厂、平台背书降低采购疑虑");
  }
  if (contains(d.DetectedModules, "工厂实力")) d.ConversionFocus.push_back("用工厂/生产能力证明交付稳定性");
  if (contains(d.DetectedModules, "定制能力")) d.ConversionFocus.push_back("用 OEM/ODM 模块承接定制询盘");
  if (d.ConversionFocus.empty()) d.ConversionFocus = {"页面可见转化信号有限，需结合截图复核首屏与橱窗。"};
  if (!floors.empty()) {
    d.ReplicableMoves.push_back("复刻其首页楼层顺序，先补齐首屏、品类、爆款、工厂、认证、联系入口。");
  }
  if (!trust.empty()) d.ReplicableMoves.push_back("把认证/验厂/平台背书前置到首页上半屏，而不是只放在详情页末尾。");
  if (profile.Images.size() >= 8) {
    d.ReplicableMoves.push_back("增加首页视觉资产数量，用产品、工厂、证书、应用场景图支撑楼层内容。");
  }
  if (d.ReplicableMoves.empty()) d.ReplicableMoves = {"先补齐首页楼层证据，再判断可复制装修打法。"};
  // Counts cleaned floor signals, not detected modules. buildStoreRecommendations compares this
  // number between the own store and the top one.
  d.FloorCount = static_cast<int>(floors.size());
  d.FloorSequence = floors;
  d.TrustLayers = trust;
  d.ImageAssetCount = static_cast<int>(profile.Images.size());
  return d;
}

// Works from the product's texts and its number of images. It collects image types, then gaps,
// then routes, in that order, because the routes are partly read from the gaps. An empty result in
// any of these three gets a fallback line, so an analysed product has at least one gap entry even
// when nothing is missing.
VisualAnalysis inferProductVisualAnalysis(const Product& p) {
  VisualAnalysis v;
  std::vector<std::string> attrs = uniqueConcise(lst(p.Attributes), 120, 8);
  std::vector<std::string> points = uniqueConcise(lst(p.SellingPoints), 120, 8);
  std::vector<std::string> details = uniqueConcise(lst(p.DetailBlocks), 120, 10);
  std::vector<std::string> certs = uniqueConcise(lst(p.CertificationSignals), 120, 8);
  std::vector<std::string> customs = uniqueConcise(lst(p.CustomizationSignals), 120, 8);
  std::string text = joined({&attrs, &points, &details, &certs, &customs}, p.Title);
  std::size_t images = sz(p.Images);
  // This entry rests on the images themselves; the ones added below rest on wording.
  if (images > 0) v.MainImageTypes.push_back("商品主图/多角度图");
  for (const Rule& r : mainImageTypeRules()) {
    if (matches(*r.re, text)) v.MainImageTypes.push_back(r.name);
  }
  if (v.MainImageTypes.empty()) v.MainImageTypes = {"主图类型待截图复核"};
  if (!details.empty()) {
    v.DetailModuleSequence = details;
  } else {
    std::vector<std::string> both = lst(p.SellingPoints);
    // Both calls return a reference to the same vector, so begin and end form a valid range. If
    // lst returned by value, they would belong to two different temporaries.
    both.insert(both.end(), lst(p.Attributes).begin(), lst(p.Attributes).end());
    v.DetailModuleSequence = uniqueConcise(both, 120, 8);
  }
  if (images < 5) v.AssetGaps.push_back("主图数量偏少，建议补齐多角度、细节、场景、包装、认证图。");
  if (!matches(richMediaPattern(), text)) v.AssetGaps.push_back("未解析到视频/A+富媒体信号，可补商品展示视频或场景短视频。");
  if (!matches(scenePattern(), text)) v.AssetGaps.push_back("场景/安装应用表达不足，可生成场景图或使用示意图。");
  if (attrs.empty()) v.AssetGaps.push_back("参数表信号不足，建议补型号、材质、尺寸、认证、包装、交期。");
  if (certs.empty()) v.AssetGaps.push_back("认证/检测背书不明显，建议补证书图或检测报告模块。");
  // Added before the routes are chosen. It contains neither "场景" nor "视频", so it cannot trigger a
  // route.
  if (v.AssetGaps.empty()) v.AssetGaps = {"视觉和详情页基础信号较完整，建议结合截图做风格复刻。"};
  if (images < 5) v.OptimizationRoutes.push_back("主图优化/生图");
  // The route depends on the wording of the gap messages, so rewording one can add or remove a
  // route. With 3 images, for instance, the message about few images already contains "场景" and
  // brings in this route.
  if (anyContains(v.AssetGaps, "场景")) v.OptimizationRoutes.push_back("场景图生成");
  if (anyContains(v.AssetGaps, "视频")) v.OptimizationRoutes.push_back("商品视频生成");
  if (attrs.empty() || details.empty()) v.OptimizationRoutes.push_back("详情页/Listing 内容重构");
  if (v.OptimizationRoutes.empty()) v.OptimizationRoutes = {"沉淀为我方同类品视觉与详情页模板"};
  v.ImageCount = static_cast<int>(images);
  v.ImageSampleURLs = firstStrings(lst(p.Images), 6);
  v.ParameterTableSignals = attrs;
  v.SellingPointSignals = points;
  v.CertificationDisplay = certs;
  return v;
}

// Adds five parts and caps the total at 100. For example, 6 floor signals, 3 trust signals, 10
// products, rank 2 and 2 badges give 6 + 6 + 30 + 18 + 8 = 68. The raw signal lists are counted
// here, not the cleaned ones of the deep dive.
BenchmarkScore scoreStore(const std::vector<StoreProduct>& products, const StoreProfile& profile,
                          const SupplierCandidate& candidate) {
  BenchmarkScore s;
  s.Components["homepage_structure"] = static_cast<std::int64_t>(profile.FloorSignals.size());
  s.Components["trust_signals"] = 2 * static_cast<std::int64_t>(profile.TrustSignals.size());
  // The limit takes effect from 8 products on: 4 * 8 = 32 becomes 30.
  s.Components["product_depth"] = std::min<std::int64_t>(4 * static_cast<std::int64_t>(products.size()), 30);
  // Rank 1 earns 19 points; rank 20 and beyond earn 0 and never a negative amount.
  s.Components["search_rank"] = std::max<std::int64_t>(0, 20 - candidate.Rank);
  s.Components["badges"] = 4 * static_cast<std::int64_t>(candidate.Badges.size());
  std::int64_t sum = 0;
  // Sums whatever is in the map, so a new component counts towards the score without a change
  // here.
  for (const auto& [k, v] : s.Components) sum += v;
  s.Score = static_cast<double>(std::min<std::int64_t>(sum, 100));
  s.Reason = "基于搜索排名、链接可访问性、首页信任信号、首页楼层结构和 Products 页商品丰富度综合评分。";
  return s;
}

// Sets the own product against the best value found per field. The three maxima may come from
// different products, so the benchmark need not be one real product. A tie gives no advice, since
// the comparisons are strict.
std::vector<Recommendation> compareOwnProduct(const std::vector<Product>& products, const Product* own,
                                              const std::string& focus) {
  std::vector<Recommendation> out;
  if (own == nullptr || products.empty()) return out;
  std::size_t maxImages = 0, maxAttrs = 0, maxCerts = 0;
  int withPrice = 0, withMOQ = 0;
  for (const Product& p : products) {
    maxImages = std::max(maxImages, sz(p.Images));
    maxAttrs = std::max(maxAttrs, sz(p.Attributes));
    maxCerts = std::max(maxCerts, sz(p.CertificationSignals));
    if (!p.Price.empty()) ++withPrice;
    if (!p.MOQ.empty()) ++withMOQ;
  }
  if (focusA(focus)) {
    if (sz(own->Images) < maxImages) {
      out.push_back({"P0", "缩小自品视觉资产差距", fmt::format("自品可见图片 {} 张，标杆最高 {} 张。", sz(own->Images), maxImages),
                     "优先补齐自品多角度、细节、场景、包装和认证图片。"});
    }
    if (sz(own->Attributes) < maxAttrs) {
      out.push_back({"P0", "缩小自品参数完整度差距",
                     fmt::format("自品可解析参数 {} 条，标杆最高 {} 条。", sz(own->Attributes), maxAttrs),
                     "补齐与采购决策直接相关的型号、材质、尺寸、交期和认证参数。"});
    }
    if (sz(own->CertificationSignals) < maxCerts) {
      out.push_back({"P1", "补强自品认证表达",
                     fmt::format("自品认证信号 {} 个，标杆最高 {} 个。", sz(own->CertificationSignals), maxCerts),
                     "将已有认证、检测报告和适用市场说明前置展示。"});
    }
  }
  // Speaks up only when the own product lacks a value that at least one competitor shows. If
  // nobody shows a price, a missing own price is not reported.
  if (focusB(focus) && ((own->Price.empty() && withPrice > 0) || (own->MOQ.empty() && withMOQ > 0))) {
    out.push_back({"P0", "补齐自品价格与 MOQ 表达",
                   fmt::format("{} 个标杆展示价格，{} 个标杆展示 MOQ；自品价格={}，MOQ={}。", withPrice, withMOQ,
                               orShown(own->Price), orShown(own->MOQ)),
                   "为自品增加清晰的起订门槛、阶梯价格和定制条件。"});
  }
  return out;
}

// Comparisons with the own product come first, so they survive the cut to 8. The VisualAnalysis of
// the products must be filled beforehand; while it is empty, the asset rule is skipped without
// notice.
std::vector<Recommendation> buildProductRecommendations(const std::vector<Product>& products, const Product* own,
                                                        const std::string& focus) {
  std::vector<Recommendation> out = compareOwnProduct(products, own, focus);
  for (std::size_t i = 0; i < products.size() && i < 5; ++i) {
    const Product& p = products[i];
    if (focusA(focus) && !p.VisualAnalysis.AssetGaps.empty()) {
      out.push_back({"P0", "补齐主图/场景/视频资产",
                     fmt::format("{} 视觉缺口：{}", p.Title, strutil::Join(firstStrings(p.VisualAnalysis.AssetGaps, 2), "; ")),
                     fmt::format("优先进入 {}，为我方同类品补主图、场景图、视频或详情页素材。",
                                 strutil::Join(p.VisualAnalysis.OptimizationRoutes, " / "))});
    }
    if (focusA(focus) && sz(p.Attributes) == 0) {
      out.push_back({"P0", "补齐参数表", p.Title + " 页面可解析参数较少。",
                     "对我方同类品补齐型号、材质、尺寸、认证、包装、交期等可比较字段。"});
    }
    if (focusA(focus) && sz(p.CertificationSignals) > 0) {
      out.push_back({"P1", "强化认证背书",
                     fmt::format("{} 出现认证信号：{}", p.Title, strutil::Join(firstStrings(lst(p.CertificationSignals), 5), ", ")),
                     "在主图和详情页前半段展示对应认证、检测报告或适用市场合规说明。"});
    }
    if (focusB(focus) && (!p.Price.empty() || !p.MOQ.empty())) {
      out.push_back({"P1", "明确价格与 MOQ 梯度",
                     fmt::format("{} 可见价格 {}，MOQ {}。", p.Title, orShown(p.Price), orShown(p.MOQ)),
                     "按起订量、定制深度和数量区间设计清晰阶梯报价，并在首屏展示最有竞争力的门槛。"});
    }
    // Tested once per product, so the list can overshoot: with 7 entries so far, a product that
    // adds 4 makes 11, and the resize below brings it back to 8.
    if (out.size() >= 8) break;
  }
  // Also reached when the focus opens no product rule, as with "homepage", however rich the
  // products are.
  if (out.empty()) {
    out.push_back({"P1", "建立竞品证据库", "本轮页面可见信号有限。", "优先补充更多竞品链接或平台搜索结果，再做横向对比。"});
  }
  if (out.size() > 8) out.resize(8);
  return out;
}

// Expects the stores with the highest score first, since nothing here sorts them, and their
// HomepageDeepDive already filled in. The comparison with the own store leads the list, followed
// by up to four entries for each of the first five stores.
std::vector<Recommendation> buildStoreRecommendations(const std::vector<StoreBenchmark>& stores,
                                                      const StoreBenchmark* own, const std::string& focus) {
  std::vector<Recommendation> out;
  if (own != nullptr && !stores.empty() && focusC(focus)) {
    // Taken as the best store purely by position, and the message calls it the highest scored.
    const auto& top = stores.front();
    if (own->Profile.HomepageDeepDive.FloorCount < top.Profile.HomepageDeepDive.FloorCount) {
      out.push_back({"P0", "缩小自店首页楼层差距",
                     fmt::format("自店识别 {} 个楼层，最高分标杆 {} 识别 {} 个楼层。", own->Profile.HomepageDeepDive.FloorCount,
                                 top.Profile.SupplierName, top.Profile.HomepageDeepDive.FloorCount),
                     "按首屏、品类、爆款、工厂、认证和询盘入口顺序补齐自店首页。"});
    }
  }
  for (std::size_t i = 0; i < stores.size() && i < 5; ++i) {
    const StoreBenchmark& s = stores[i];
    const HomepageDeepDive& d = s.Profile.HomepageDeepDive;
    const std::string& name = s.Profile.SupplierName;
    if (focusC(focus) && !d.FloorSequence.empty()) {
      out.push_back({"P0", "重构首页楼层",
                     fmt::format("{} 首页可见 {} 个楼层/模块信号，风格：{}", name, d.FloorCount,
                                 strutil::Join(firstStrings(d.DesignStyleTags, 3), ", ")),
                     "参考标杆顺序补齐 Banner、品类导航、爆款橱窗、工厂实力、认证信任、视频/VR、询盘入口。"});
    }
    if (focusC(focus) && !d.MissingModules.empty()) {
      out.push_back({"P1", "补齐首页缺失楼层",
                     fmt::format("{} 对比后可优先检查：{}", name, strutil::Join(firstStrings(d.MissingModules, 4), ", ")),
                     "按缺失楼层准备首屏图、品类图、爆款图、工厂图、认证图、视频或询盘入口。"});
    }
    if (focusD(focus) && s.Products.size() >= 5) {
      out.push_back({"P1", "梳理商品矩阵", fmt::format("{} Products 页可解析 {} 个商品样本。", name, s.Products.size()),
                     "按价格带、MOQ、应用场景和型号系列重排我方 Products 页，突出主推爆款与长尾覆盖。"});
    }
    int priced = 0;
    // A product that shows both price and MOQ is counted once.
    for (const StoreProduct& p : s.Products) priced += (!p.Price.empty() || !p.MOQ.empty()) ? 1 : 0;
    if (focusB(focus) && priced > 0) {
      out.push_back({"P1", "建立店铺价格带", fmt::format("{} 有 {} 个商品样本展示价格或 MOQ。", name, priced),
                     "按引流款、主销款和高定制款梳理价格带与起订量。"});
    }
    if (out.size() >= 8) break;
  }
  // Before settling for the advice to widen the sample, looks through the whole store list, not
  // just the first five. The first store with fully or partly successful decoration facts from the
  // named source decides the result, and its single entry is returned at once.
  if (out.empty()) {
    for (const StoreBenchmark& s : stores) {
      const auto& dec = s.Profile.HomepageDeepDive.Decoration;
      if (dec && dec->Source == "minisite_decoration_mcp" && (dec->Status == "success" || dec->Status == "partial")) {
        return {{"P1", "结合首页结构与素材进行对比",
                 fmt::format("{} 已取得 {} 个业务组件的结构化装修事实。", s.Profile.SupplierName, dec->ComponentCount),
                 "基于已有结构化事实与实际读取的代表图片分析可借鉴内容；素材未读取时不判断视觉风格。"}};
      }
    }
    out.push_back({"P1", "先扩大标杆样本", "本轮店铺页面可见信号较少。",
                   "补充明确的竞品店铺链接或平台搜索结果，优先保证店铺页和商品页可访问。"});
  }
  if (out.size() > 8) out.resize(8);
  return out;
}

// Store advice comes first and product advice fills the room left up to 8. If the focus does not
// cover listings, the products are ignored.
std::vector<Recommendation> buildCombinedStoreRecommendations(const std::vector<StoreBenchmark>& stores,
                                                              const StoreBenchmark* own,
                                                              const std::vector<Product>& products,
                                                              const std::string& focus) {
  std::vector<Recommendation> out = buildStoreRecommendations(stores, own, focus);
  if (!focusA(focus)) return out;
  // Passing no own product switches off the own-product comparison, and the fixed "listing" focus
  // keeps the product price rule out even under "auto" or "full". With no products, the fallback
  // entry of that function is what gets merged.
  for (const Recommendation& r : buildProductRecommendations(products, nullptr, "listing")) {
    // The list being searched grows with the loop, so when three products raise the same theme,
    // only the first one is kept.
    bool seen = std::any_of(out.begin(), out.end(), [&](const Recommendation& x) { return x.Theme == r.Theme; });
    if (!seen) out.push_back(r);
    if (out.size() >= 8) break;
  }
  // Needed because the size is tested after the push: a store list that is already full at 8 can
  // grow to 9 before the loop stops.
  if (out.size() > 8) out.resize(8);
  return out;
}

}  // namespace sellbox::competitoranalysis

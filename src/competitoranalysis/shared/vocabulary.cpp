/*
 * Keeps shared words and patterns in function-local statics: an accessor builds its table or regex
 * at the first call and then returns a reference to that one instance. C++ runs such an
 * initialiser once even when threads race for it, which is why no lock appears here. The tables
 * are plain data; the work is done in the status check, the text replacer and the country lookup,
 * which searches an index built from the country table. Row order carries meaning in the term
 * replacer, so a new row there needs a considered place.
 */
#include "competitoranalysis/shared/vocabulary.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "strutil/casemap.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {

const std::vector<std::string>& collectionStatuses() {
  static const std::vector<std::string> statuses = {"not_called", "success_with_data", "success_empty", "failed",
                                                    "partial"};
  return statuses;
}

// Compares whole strings with case, so "Failed" and an empty string are both rejected.
bool isCollectionStatus(std::string_view status) {
  const auto& all = collectionStatuses();
  return std::find(all.begin(), all.end(), status) != all.end();
}

// Makes one pass over the input and never looks at what it has written, so a replacement that
// happens to contain another old text is not replaced again. Each position tries the pairs in
// turn, so the cost grows with text length times number of pairs.
std::string TextReplacer::Replace(std::string_view text) const {
  std::string out;
  // Only a first guess at the size: a replacement may be longer than the text it replaces, and the
  // string then grows by itself.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : pairs_) {
      // An empty old text would match at every position and advance by zero bytes, so the loop
      // would never end; such pairs are passed over.
      if (!from.empty() && text.substr(i).starts_with(from)) {
        out += to;
        // Jumps past the whole match, which is what keeps matches from overlapping.
        i += from.size();
        replaced = true;
        break;
      }
    }
    // Copies a single byte, not a character. Multi-byte UTF-8 survives because its bytes are
    // copied in their original order.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// Where one old text is the beginning of another, the longer one must come first. With "crtOrd"
// ahead of "crtOrd DESC", the input "crtOrd DESC" would become "起草订单指数 DESC" and keep its English
// tail. The back-quoted rows take both quotes away together with the term.
const TextReplacer& orderIndexTermReplacer() {
  static const TextReplacer replacer({
      {"`orderBy=crtOrd`", "按起草订单指数排序"},
      {"orderBy=crtOrd", "按起草订单指数排序"},
      {"`crtOrd DESC`", "起草订单指数降序"},
      {"crtOrd DESC", "起草订单指数降序"},
      {"`crtOrd`", "起草订单指数"},
      {"crtOrd", "起草订单指数"},
  });
  return replacer;
}

// Never destroyed, like the patterns it holds.
const std::vector<PatternReplacement>& technicalTermReplacements() {
  // The lambda fills the table inside the static's initialiser, so no caller can see it half
  // built.
  static const auto* table = new std::vector<PatternReplacement>([] {
    std::vector<PatternReplacement> t;
    // The \b marks keep a term from matching inside a longer word. An underscore counts as a word
    // character, so webfetch and web_fetch need a row each. RE2 knows only ASCII word characters
    // here, so a term directly beside Chinese text still has its boundary. The replacements hold
    // no Latin letters, so a later row cannot rewrite the output of an earlier one.
    for (const auto& [pattern, replacement] : std::vector<std::pair<const char*, const char*>>{
             {R"((?i)\bwebfetch\b)", "公开页面采集"},
             {R"((?i)\bweb_fetch\b)", "公开页面采集"},
             {R"((?i)\bproduct_supplier_search\b)", "平台搜索结果"},
             {R"((?i)\bCDP\b)", "浏览器环境"},
             {R"((?i)\bBrowserSession\b)", "页面访问会话"},
             {R"((?i)\bworker\b)", "采集任务"},
             {R"((?i)\bselector\b)", "页面元素"},
             {R"((?i)\bDOM\b)", "页面结构"},
             {R"((?i)\bJSON\b)", "结构化数据"},
         }) {
      // Kept for the life of the process, like every other compiled pattern.
      t.push_back({new re2::RE2(pattern), replacement});
    }
    return t;
  }());
  return *table;
}

// Never destroyed, like the patterns it holds.
const std::vector<ReportSectionPattern>& reportSectionPatterns() {
  // Built in the same way as the technical term table, since it also holds raw pointers to its
  // patterns.
  static const auto* table = new std::vector<ReportSectionPattern>([] {
    std::vector<ReportSectionPattern> t;
    // (?m) lets ^ match at the start of any line, so a whole report can be searched at once. The
    // .* admits numbering or other words before the key phrase, as in "## 一、关键经营指标". Only the
    // listing row ignores case, because only its phrase has Latin letters.
    for (const auto& [id, pattern] : std::vector<std::pair<const char*, const char*>>{
             {"key_metrics", R"((?m)^#{1,6}\s+.*关键经营指标)"},
             {"customer_profile", R"((?m)^#{1,6}\s+.*买家画像(?:对标)?)"},
             {"product_richness", R"((?m)^#{1,6}\s+.*商品丰富度)"},
             {"homepage", R"((?m)^#{1,6}\s+.*首页.*深拆)"},
             {"listing", R"((?im)^#{1,6}\s+.*listing.*深拆)"},
             {"next_steps", R"((?m)^#{1,6}\s+.*下一步建议)"},
         }) {
      t.push_back({id, new re2::RE2(pattern)});
    }
    return t;
  }());
  return *table;
}

// Defines one accessor with its own static regex. The pattern is passed as a raw string literal,
// which is a single token, so commas inside it do not split the macro arguments.
#define SELLBOX_CA_PATTERN(name, text)  \
  const re2::RE2& name() {              \
    static const re2::RE2 re(text);     \
    return re;                          \
  }

// Patterns with ^ and $ but no (?m) test the whole text, and RE2's $ does not forgive a trailing
// newline. The others find their shape anywhere, even under an anchored-looking name. A store
// label has at most 1 + 62 = 63 characters. The date pattern checks digits and dashes only, so
// "2026-99-99" fits. A line "---" fits both the table separator line and the thematic break, so a
// caller has to tell them apart by context.
SELLBOX_CA_PATTERN(storeDomainLabelPattern, R"(^[a-z0-9][a-z0-9-]{0,62}$)")
SELLBOX_CA_PATTERN(numericIDPattern, R"(^[0-9]{6,32}$)")
SELLBOX_CA_PATTERN(semanticVersionPattern, R"(^[0-9]+\.[0-9]+\.[0-9]+$)")
SELLBOX_CA_PATTERN(productIDSuffixPattern, R"(([0-9]{6,32})(?:\.html?)?$)")
SELLBOX_CA_PATTERN(followUpHeadingPattern,
                   R"((?m)^#{1,6}[ \t]+(?:[一二三四五六七八九十0-9]+[、.．][ \t]*)?后续可选分析[ \t]*$)")
SELLBOX_CA_PATTERN(markdownHeadingPattern, R"((?m)^#{1,6}[ \t]+\S)")
SELLBOX_CA_PATTERN(dataSourceHeadingPattern,
                   R"((?m)^#{1,6}[ \t]+(?:[一二三四五六七八九十0-9]+[、.．][ \t]*)?数据来源(?:与限制)?[ \t]*$)")
SELLBOX_CA_PATTERN(bareURLPattern, R"((?i)https?://[^\s<>"']+)")
SELLBOX_CA_PATTERN(digitsOnlyPattern, R"(^[0-9]+$)")
SELLBOX_CA_PATTERN(codeLanguageClassPattern, R"(^language-[a-zA-Z0-9_+.-]+$)")
SELLBOX_CA_PATTERN(literalTableSeparatorPattern, R"(^\|(?:\s*:?-{2,}:?\s*\|)+\s*$)")
SELLBOX_CA_PATTERN(markdownLinkPattern, R"(\[([^\]]+)\]\((https?://[^)]+)\))")
SELLBOX_CA_PATTERN(tableSeparatorLinePattern, R"(^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)")
SELLBOX_CA_PATTERN(headingLinePattern, R"(^\s*#{1,6}\s)")
SELLBOX_CA_PATTERN(thematicBreakPattern, R"(^\s*(-{3,}|\*{3,}|_{3,})\s*$)")
SELLBOX_CA_PATTERN(summaryHeadingPattern, R"((?m)^#{1,6}\s+.*(?:执行摘要|核心发现|结论))")
SELLBOX_CA_PATTERN(gapHeadingPattern, R"((?m)^#{1,6}\s+.*(?:差距诊断|差距分析))")
SELLBOX_CA_PATTERN(markdownLinkTargetPattern, R"(\[[^\]]+\]\((https?://[^)]+)\))")
SELLBOX_CA_PATTERN(indexDisclaimerPattern, R"(指数.{0,40}(非真实|相对热度|不代表真实|不是真实))")
SELLBOX_CA_PATTERN(orderCountTermPattern, R"((?:起草订单|订单起草)(?:数量|量|数(?:[^值]|$)))")
SELLBOX_CA_PATTERN(unresolvedUnitPattern, R"(计量单位未解析\s*[A-Z0-9]+)")
SELLBOX_CA_PATTERN(isoDatePattern, R"(^\d{4}-\d{2}-\d{2}$)")
SELLBOX_CA_PATTERN(decimalNumberPattern, R"([0-9]+(?:\.[0-9]+)?)")
SELLBOX_CA_PATTERN(listSeparatorPattern, R"([,;|]+)")

#undef SELLBOX_CA_PATTERN

const std::vector<std::pair<std::string_view, std::string_view>>& countryLabelTable() {
  // The views point at string literals and stay valid for the whole run. "UK" is an extra row
  // beside "GB" with the same name. Codes must be unique: the lookup index is a std::map, and with
  // a repeated code it would be unspecified which name it keeps.
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"AD", "安道尔"}, {"AE", "阿联酋"}, {"AF", "阿富汗"}, {"AG", "安提瓜和巴布达"}, {"AI", "安圭拉"}, {"AL", "阿尔巴尼亚"}, {"AM", "亚美尼亚"},
      {"AO", "安哥拉"}, {"AQ", "南极洲"}, {"AR", "阿根廷"}, {"AS", "美属萨摩亚"}, {"AT", "奥地利"}, {"AU", "澳大利亚"}, {"AW", "阿鲁巴"},
      {"AX", "奥兰群岛"}, {"AZ", "阿塞拜疆"}, {"BA", "波黑"}, {"BB", "巴巴多斯"}, {"BD", "孟加拉国"}, {"BE", "比利时"}, {"BF", "布基纳法索"},
      {"BG", "保加利亚"}, {"BH", "巴林"}, {"BI", "布隆迪"}, {"BJ", "贝宁"}, {"BL", "圣巴泰勒米"}, {"BM", "百慕大"}, {"BN", "文莱"},
      {"BO", "玻利维亚"}, {"BQ", "荷兰加勒比区"}, {"BR", "巴西"}, {"BS", "巴哈马"}, {"BT", "不丹"}, {"BV", "布韦岛"}, {"BW", "博茨瓦纳"},
      {"BY", "白俄罗斯"}, {"BZ", "伯利兹"}, {"CA", "加拿大"}, {"CC", "科科斯（基林）群岛"}, {"CD", "刚果（金）"}, {"CF", "中非共和国"},
      {"CG", "刚果（布）"}, {"CH", "瑞士"}, {"CI", "科特迪瓦"}, {"CK", "库克群岛"}, {"CL", "智利"}, {"CM", "喀麦隆"}, {"CN", "中国"},
      {"CO", "哥伦比亚"}, {"CR", "哥斯达黎加"}, {"CU", "古巴"}, {"CV", "佛得角"}, {"CW", "库拉索"}, {"CX", "圣诞岛"}, {"CY", "塞浦路斯"},
      {"CZ", "捷克"}, {"DE", "德国"}, {"DJ", "吉布提"}, {"DK", "丹麦"}, {"DM", "多米尼克"}, {"DO", "多米尼加共和国"}, {"DZ", "阿尔及利亚"},
      {"EC", "厄瓜多尔"}, {"EE", "爱沙尼亚"}, {"EG", "埃及"}, {"EH", "西撒哈拉"}, {"ER", "厄立特里亚"}, {"ES", "西班牙"}, {"ET", "埃塞俄比亚"},
      {"FI", "芬兰"}, {"FJ", "斐济"}, {"FK", "福克兰群岛"}, {"FM", "密克罗尼西亚"}, {"FO", "法罗群岛"}, {"FR", "法国"}, {"GA", "加蓬"},
      {"GB", "英国"}, {"GD", "格林纳达"}, {"GE", "格鲁吉亚"}, {"GF", "法属圭亚那"}, {"GG", "根西岛"}, {"GH", "加纳"}, {"GI", "直布罗陀"},
      {"GL", "格陵兰"}, {"GM", "冈比亚"}, {"GN", "几内亚"}, {"GP", "瓜德罗普"}, {"GQ", "赤道几内亚"}, {"GR", "希腊"},
      {"GS", "南乔治亚和南桑威奇群岛"}, {"GT", "危地马拉"}, {"GU", "关岛"}, {"GW", "几内亚比绍"}, {"GY", "圭亚那"}, {"HK", "中国香港"},
      {"HM", "赫德岛和麦克唐纳群岛"}, {"HN", "洪都拉斯"}, {"HR", "克罗地亚"}, {"HT", "海地"}, {"HU", "匈牙利"}, {"ID", "印度尼西亚"},
      {"IE", "爱尔兰"}, {"IL", "以色列"}, {"IM", "马恩岛"}, {"IN", "印度"}, {"IO", "英属印度洋领地"}, {"IQ", "伊拉克"}, {"IR", "伊朗"},
      {"IS", "冰岛"}, {"IT", "意大利"}, {"JE", "泽西岛"}, {"JM", "牙买加"}, {"JO", "约旦"}, {"JP", "日本"}, {"KE", "肯尼亚"},
      {"KG", "吉尔吉斯斯坦"}, {"KH", "柬埔寨"}, {"KI", "基里巴斯"}, {"KM", "科摩罗"}, {"KN", "圣基茨和尼维斯"}, {"KP", "朝鲜"}, {"KR", "韩国"},
      {"KW", "科威特"}, {"KY", "开曼群岛"}, {"KZ", "哈萨克斯坦"}, {"LA", "老挝"}, {"LB", "黎巴嫩"}, {"LC", "圣卢西亚"}, {"LI", "列支敦士登"},
      {"LK", "斯里兰卡"}, {"LR", "利比里亚"}, {"LS", "莱索托"}, {"LT", "立陶宛"}, {"LU", "卢森堡"}, {"LV", "拉脱维亚"}, {"LY", "利比亚"},
      {"MA", "摩洛哥"}, {"MC", "摩纳哥"}, {"MD", "摩尔多瓦"}, {"ME", "黑山"}, {"MF", "法属圣马丁"}, {"MG", "马达加斯加"}, {"MH", "马绍尔群岛"},
      {"MK", "北马其顿"}, {"ML", "马里"}, {"MM", "缅甸"}, {"MN", "蒙古"}, {"MO", "中国澳门"}, {"MP", "北马里亚纳群岛"}, {"MQ", "马提尼克"},
      {"MR", "毛里塔尼亚"}, {"MS", "蒙特塞拉特"}, {"MT", "马耳他"}, {"MU", "毛里求斯"}, {"MV", "马尔代夫"}, {"MW", "马拉维"}, {"MX", "墨西哥"},
      {"MY", "马来西亚"}, {"MZ", "莫桑比克"}, {"NA", "纳米比亚"}, {"NC", "新喀里多尼亚"}, {"NE", "尼日尔"}, {"NF", "诺福克岛"},
      {"NG", "尼日利亚"}, {"NI", "尼加拉瓜"}, {"NL", "荷兰"}, {"NO", "挪威"}, {"NP", "尼泊尔"}, {"NR", "瑙鲁"}, {"NU", "纽埃"},
      {"NZ", "新西兰"}, {"OM", "阿曼"}, {"PA", "巴拿马"}, {"PE", "秘鲁"}, {"PF", "法属波利尼西亚"}, {"PG", "巴布亚新几内亚"}, {"PH", "菲律宾"},
      {"PK", "巴基斯坦"}, {"PL", "波兰"}, {"PM", "圣皮埃尔和密克隆"}, {"PN", "皮特凯恩群岛"}, {"PR", "波多黎各"}, {"PS", "巴勒斯坦"},
      {"PT", "葡萄牙"}, {"PW", "帕劳"}, {"PY", "巴拉圭"}, {"QA", "卡塔尔"}, {"RE", "留尼汪"}, {"RO", "罗马尼亚"}, {"RS", "塞尔维亚"},
      {"RU", "俄罗斯"}, {"RW", "卢旺达"}, {"SA", "沙特阿拉伯"}, {"SB", "所罗门群岛"}, {"SC", "塞舌尔"}, {"SD", "苏丹"}, {"SE", "瑞典"},
      {"SG", "新加坡"}, {"SH", "圣赫勒拿"}, {"SI", "斯洛文尼亚"}, {"SJ", "斯瓦尔巴和扬马延"}, {"SK", "斯洛伐克"}, {"SL", "塞拉利昂"},
      {"SM", "圣马力诺"}, {"SN", "塞内加尔"}, {"SO", "索马里"}, {"SR", "苏里南"}, {"SS", "南苏丹"}, {"ST", "圣多美和普林西比"},
      {"SV", "萨尔瓦多"}, {"SX", "荷属圣马丁"}, {"SY", "叙利亚"}, {"SZ", "斯威士兰"}, {"TC", "特克斯和凯科斯群岛"}, {"TD", "乍得"},
      {"TF", "法属南部领地"}, {"TG", "多哥"}, {"TH", "泰国"}, {"TJ", "塔吉克斯坦"}, {"TK", "托克劳"}, {"TL", "东帝汶"}, {"TM", "土库曼斯坦"},
      {"TN", "突尼斯"}, {"TO", "汤加"}, {"TR", "土耳其"}, {"TT", "特立尼达和多巴哥"}, {"TV", "图瓦卢"}, {"TW", "中国台湾"}, {"TZ", "坦桑尼亚"},
      {"UA", "乌克兰"}, {"UG", "乌干达"}, {"UM", "美国本土外小岛屿"}, {"US", "美国"}, {"UY", "乌拉圭"}, {"UZ", "乌兹别克斯坦"}, {"VA", "梵蒂冈"},
      {"VC", "圣文森特和格林纳丁斯"}, {"VE", "委内瑞拉"}, {"VG", "英属维尔京群岛"}, {"VI", "美属维尔京群岛"}, {"VN", "越南"}, {"VU", "瓦努阿图"},
      {"WF", "瓦利斯和富图纳"}, {"WS", "萨摩亚"}, {"YE", "也门"}, {"YT", "马约特"}, {"ZA", "南非"}, {"ZM", "赞比亚"}, {"ZW", "津巴布韦"},
      {"UK", "英国"}
  };
  return table;
}

std::string customerProfileCountryLabel(std::string_view code) {
  // Built once from the table; it holds views only, so no name is copied until a result is
  // returned.
  static const std::map<std::string_view, std::string_view> index(countryLabelTable().begin(),
                                                                  countryLabelTable().end());
  // The table has upper-case keys, so the input is normalised first: " us " becomes "US" and finds
  // "美国", while " xx" becomes "XX", finds nothing and is returned as "XX".
  std::string key = strutil::UpperUTF8(strutil::TrimSpace(code));
  if (auto it = index.find(key); it != index.end()) return std::string(it->second);
  return key;
}

// The labels are exact texts, so spellings that differ by one space, such as "视频与A+" and "视频与 A+",
// are listed separately.
const std::vector<ListingFieldRowLabels>& listingFieldRowLabels() {
  static const std::vector<ListingFieldRowLabels> table = {
      {"product_link", {"商品链接"}},
      {"selection_basis", {"代表商品选择依据", "选择依据"}},
      {"image_count", {"主图数量", "图片数量"}},
      {"image_types", {"主图类型", "图片类型"}},
      {"hero_strategy", {"首图策略"}},
      {"title_strategy", {"标题打法", "标题策略"}},
      {"detail_sequence", {"详情页模块顺序", "详情模块顺序"}},
      {"parameters", {"参数/选型", "参数与选型"}},
      {"scene_trust", {"场景与信任资产", "场景/信任资产"}},
      {"video_a_plus", {"视频/A+", "视频与A+", "视频与 A+"}},
      {"asset_gaps", {"内容资产缺口", "资产缺口"}},
      {"optimization", {"优化导流"}},
  };
  return table;
}

}  // namespace sellbox::competitoranalysis

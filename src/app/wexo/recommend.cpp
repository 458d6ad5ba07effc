#include "app/wexo/recommend.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>

#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::wexo {
namespace {

using Pred = bool (*)(const Value&);

bool aboveHalf(const Value& v) {
  auto [f, ok] = findWexoFloatOf(v);
  return ok && f > 0.5;
}

struct ReasonField {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
  Pred pred;
};

struct CrowdReason {
  std::string_view crowd;
  std::string_view zhPrefix;
  std::string_view enPrefix;
  std::vector<ReasonField> fields;
};

constexpr Pred kYes = findWexoYFlag;
constexpr Pred kTruthy = findWexoTruthy;
constexpr Pred kHalf = aboveHalf;

const std::vector<CrowdReason>& crowdReasons() {
  static const std::vector<CrowdReason> table = {
      {"distribution",
       "适合分销",
       "Good for distribution",
       {{"is_late_ship_compensate", "支持晚发必赔", "late-shipment compensation", kYes},
        {"is_has_inventory", "库存稳定", "stable stock", kYes},
        {"lgt_3m_24h_avg", "24h高揽收率", "high 24h pickup rate", kHalf},
        {"is_post_fee_good", "运费优秀", "great shipping fee", kYes}}},
      {"instant_retail",
       "适合即时零售",
       "Good for instant retail",
       {{"is_official_inspect", "官方验货", "official inspection", kYes},
        {"is_late_ship_compensate", "支持晚发必赔", "late-shipment compensation", kYes},
        {"is_has_inventory", "库存稳定", "stable stock", kYes},
        {"lgt_3m_24h_avg", "24h高揽收率", "high 24h pickup rate", kHalf},
        {"invoice_content", "支持开票", "invoice support", kTruthy}}},
      {"cross_border",
       "适合跨境",
       "Good for cross-border",
       {{"is_official_inspect", "官方验货", "official inspection", kYes},
        {"lgt_3m_24h_avg", "24h高揽收率", "high 24h pickup rate", kHalf},
        {"is_has_inventory", "库存稳定", "stable stock", kYes},
        {"is_post_fee_good", "运费优秀", "great shipping fee", kYes}}},
  };
  return table;
}

const std::vector<ReasonField>& genericReasons() {
  static const std::vector<ReasonField> fields = {
      {"is_yxpzbf", "品质不符包赔", "quality mismatch compensation", kYes},
      {"is_official_inspect", "官方验货", "official inspection", kYes},
      {"is_late_ship_compensate", "支持晚发必赔", "late-shipment compensation", kYes},
      {"is_has_inventory", "库存稳定", "stable stock", kYes},
      {"lgt_3m_24h_avg", "24h高揽收率", "high 24h pickup rate", kHalf},
      {"is_price_stable_30d", "价格稳定", "stable price", kYes},
  };
  return fields;
}

constexpr std::size_t kMaxReasonLabels = 3;

Value gatherTags(const Value& record) {
  Value tags = Value::object();
  for (const auto& dim : findWexoDimensionOrder()) {
    const Value& map = findWexoGet(record, dim.name);
    if (!map.is_object()) continue;
    for (const auto& [k, v] : map.items()) {
      if (!tags.contains(k)) tags[k] = v;
    }
  }
  return tags;
}

std::vector<std::string> qualifying(const Value& tags, const std::vector<ReasonField>& fields, bool english) {
  std::vector<std::string> labels;
  for (const ReasonField& f : fields) {
    const Value& v = findWexoGet(tags, f.key);
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
    if (f.pred(v)) labels.emplace_back(english ? f.en : f.zh);
  }
  if (labels.size() > kMaxReasonLabels) labels.resize(kMaxReasonLabels);
  return labels;
}

std::string sectionOf(std::string_view key) {
  std::string k = strutil::Lower(strutil::Trim(key));
  if (k == "titles" || k == "title") return "titles";
  if (k == "specs" || k == "spec" || k == "sku_titles") return "specs";
  if (k == "suppliers" || k == "supplier" || k == "shops" || k == "companies") return "suppliers";
  return "";
}

}  // namespace

std::string findWexoGenerateRecommendReason(const Value& record, const std::vector<std::string>& crowdTypes,
                                            std::string_view language) {
  const bool english = language == "en";
  const std::string_view sep = english ? ", " : "、";
  const std::string_view prefixSep = english ? ": " : "：";
  Value tags = gatherTags(record);
  for (const std::string& crowd : crowdTypes) {
    for (const CrowdReason& c : crowdReasons()) {
      if (c.crowd != crowd) continue;
      std::vector<std::string> labels = qualifying(tags, c.fields, english);
      if (labels.empty()) return "";
      return std::string(english ? c.enPrefix : c.zhPrefix) + std::string(prefixSep) + strutil::Join(labels, sep);
    }
  }
  return strutil::Join(qualifying(tags, genericReasons(), english), sep);
}

std::optional<FindWexoTranslationMap> findWexoLoadTranslationMap(std::string_view path, std::ostream* warnings) {
  std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::nullopt;
  auto text = textencoding::ReadInputFileUTF8(trimmed, pathutils::kJSONInput.maxBytes);
  if (!text) return std::nullopt;
  auto parsed = findWexoParseJSON(*text);
  std::string failure;
  if (!parsed) {
    failure = parsed.error().Text();
  } else if (!parsed->is_object()) {
    failure = "top-level value is not a JSON object";
  }
  if (!failure.empty()) {
    if (warnings) {
      *warnings << "[WARN] --translation-map-file " << strutil::Quote(std::string(path)) << " is not valid JSON ("
                << failure << "); continuing without translation\n";
    }
    return std::nullopt;
  }
  FindWexoTranslationMap map{{"titles", {}}, {"specs", {}}, {"suppliers", {}}};
  std::map<std::string, std::string> loose;
  for (const auto& [key, value] : parsed->items()) {
    std::string section = sectionOf(key);
    if (!section.empty() && value.is_object()) {
      for (const auto& [inner, v] : value.items()) {
        if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
        map[section][inner] = v.is_string() ? v.get<std::string>() : std::string();
      }
      continue;
    }
    if (jsonstrict::IsNumber(value)) {
      loose[key] = findWexoFloatRepr(findWexoFloatOf(value).first);
    } else if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      loose[key] = value.get<std::string>();
    }
  }
  for (auto& [k, v] : loose) map["titles"][k] = v;
  for (const auto& [_, entries] : map) {
    if (!entries.empty()) return map;
  }
  return std::nullopt;
}

FindWexoTranslated findWexoTranslateField(const std::string& text, const std::optional<FindWexoTranslationMap>& map,
                                          std::string_view section, const std::string& altKey) {
  if (text.empty() || !map) return {text, ""};
  auto s = map->find(std::string(section));
  if (s == map->end() || s->second.empty()) return {text, ""};
  std::string translation;
  if (!altKey.empty()) {
    if (auto it = s->second.find(altKey); it != s->second.end()) translation = it->second;
  }
  if (translation.empty()) {
    if (auto it = s->second.find(text); it != s->second.end()) translation = it->second;
  }
  translation = strutil::Trim(translation);
  if (!translation.empty() && translation != text) return {translation, text};
  return {text, ""};
}

}  // namespace sellbox::app::wexo

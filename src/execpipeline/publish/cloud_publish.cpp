/*
 * Finds the publish results in a cloud document and turns each into a uniform row.
 * extractCloudPublishResults collects the objects, unwrapCloudProduct opens each envelope, and
 * cloudPublishResultFromItem builds the row from the result and its model. The envelope's
 * publish_mode has to be put into the result before the row is built, since resolvePublishType
 * looks for it only there. Absent members travel as null pointers, so missing data gives a failed
 * or shorter row, not an error.
 */
#include "execpipeline/publish/cloud_publish.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <initializer_list>

#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, std::string_view key) { return jsonstrict::Member(object, key); }

std::string publishTrimmedText(const Json& value) { return strutil::Trim(plainValueText(value)); }

// The trimmed text of the first value that carries content, or "".
std::string firstWithContent(std::initializer_list<const Json*> values) {
  // The order of the list is the priority: the first value with content wins.
  for (const Json* v : values) {
    if (hasNonEmpty(v)) return publishTrimmedText(*v);
  }
  return {};
}

}  // namespace


CloudProduct unwrapCloudProduct(const Json& object) {
  const Json* product = member(object, "product");
  if (product == nullptr || !product->is_object()) return {object, {}};
  const Json* result = member(object, "publish_result");
  if (result == nullptr || !result->is_object()) return {*product, {}};
  // A mode on the envelope replaces one already in the result; when it is absent or blank, the
  // result keeps its own.
  std::string mode = cloudFieldString(member(object, "publish_mode"));
  if (mode.empty()) return {*product, *result};
  // A copy: the envelope itself stays as it was read.
  Json withMode = *result;
  withMode["publish_mode"] = mode;
  return {*product, std::move(withMode)};
}

std::string cloudFieldString(const Json* value) {
  if (value == nullptr) return {};
  std::string text = publishTrimmedText(*value);
  // "<nil>" is the plain text of null, so null counts as absent, and so does a string spelled that
  // way.
  return text == "<nil>" ? std::string() : text;
}

std::string cloudProductID(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_float()) {
    // Ids that went through a double: plain decimal digits, never an exponent.
    char buf[512];
    // The fixed format writes 1e21 as 1 and 21 zeros; the largest double needs 309 digits, which
    // the buffer holds. Literals kept as text do not come this way and stay as written, so 1e3
    // remains "1e3".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value->get<double>(), std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, end);
  }
  return cloudFieldString(value);
}

bool isNumericQualityScore(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_number()) return true;
  if (jsonstrict::IsNumberLiteral(*value)) return strutil::ParseFloat64(jsonstrict::NumberText(*value)).has_value();
  if (value->is_string()) {
    // A score sent as text counts when it parses: " 7.5 " does, "n/a" does not.
    std::string_view text = strutil::TrimView(value->get_ref<const std::string&>());
    return !text.empty() && strutil::ParseFloat64(text).has_value();
  }
  return false;
}

std::string publishTypeFromMode(std::string_view mode) {
  std::string lower = strutil::Lower(strutil::TrimView(mode));
  return lower == "draft" || lower == "product" ? lower : std::string();
}

// Any one of the three signs makes a draft. The size of the score plays no part: a finalScore of
// 80 gives "draft" just as 7.5 does. lowScore must be the boolean true; the string "true" does not
// count.
std::string derivePublishType(const Json& model) {
  const Json* lowScore = member(model, "lowScore");
  if (isNumericQualityScore(member(model, "finalScore")) || (lowScore != nullptr && *lowScore == true) ||
      hasNonEmpty(member(model, "deductReasons"))) {
    return "draft";
  }
  return "product";
}

// A recognised mode beats the quality signs; an unknown one such as "later" is passed over and the
// type is derived from the model.
ResolvedPublishType resolvePublishType(const Json& result, const Json& model) {
  std::string type = publishTypeFromMode(cloudFieldString(member(result, "publish_mode")));
  if (!type.empty()) return {type, "publish_mode"};
  return {derivePublishType(model), "derived_from_quality_score"};
}

Json cloudPublishResultFromItem(long long index, const Json& publishResult) {
  const Json* modelField = member(publishResult, "model");
  // A missing or non-object model becomes an empty object, so the lookups below simply find
  // nothing.
  const Json model = modelField != nullptr && modelField->is_object() ? *modelField : Json::object();
  const std::string id = cloudProductID(member(model, "productId"));
  const Json* successField = member(publishResult, "success");
  // The cloud's own success is not enough: "12a" or "1.5" as id makes the row a failure. The empty
  // id needs its own test because find_first_not_of gives npos for it as well.
  const bool success = successField != nullptr && *successField == true && !id.empty() &&
                       id.find_first_not_of("0123456789") == std::string::npos;
  Json row = Json::object();
  row["index"] = index;
  row["productId"] = id;
  row["success"] = success;
  if (success) {
    ResolvedPublishType type = resolvePublishType(publishResult, model);
    row["publishType"] = type.Type;
    row["publishTypeSource"] = type.Source;
    // Keeps the mode as sent, apart from trimming, so it can differ from publishType: "Draft"
    // beside "draft", or "later" beside "product".
    if (std::string mode = cloudFieldString(member(publishResult, "publish_mode")); !mode.empty()) {
      row["publishMode"] = mode;
    }
  }
  // Only null is dropped here, so a lowScore of false or a finalScore of 0 stays in the row; the
  // two texts below need content.
  for (std::string_view key : {"finalScore", "lowScore"}) {
    if (const Json* v = member(model, key); v != nullptr && !v->is_null()) row[std::string(key)] = *v;
  }
  for (std::string_view key : {"deductReasons", "qualityScoreMessage"}) {
    if (const Json* v = member(model, key); hasNonEmpty(v)) row[std::string(key)] = *v;
  }
  if (!success) {
    // The result's own fields come before the model's, for the code and for the message. If none
    // has content the key is left out, so a failed row may carry no error.
    std::string code = firstWithContent({member(publishResult, "errorCode"), member(model, "errorCode")});
    if (!code.empty()) row["errorCode"] = code;
    std::string error = firstWithContent({member(publishResult, "errorMsg"), member(publishResult, "error"),
                                          member(publishResult, "message"), member(model, "errorMsg"),
                                          member(model, "error"), member(model, "message")});
    if (!error.empty()) row["error"] = error;
  }
  return row;
}

CloudPublishResults extractCloudPublishResults(const Json& document) {
  CloudPublishResults out;
  // Pointers into the document, which stays unchanged for the whole call.
  std::vector<const Json*> items;
  if (document.is_object()) {
    items.push_back(&document);
  } else if (document.is_array()) {
    for (const Json& element : document) {
      if (element.is_object()) items.push_back(&element);
    }
  } else {
    return out;
  }
  long long number = 0;
  for (const Json* item : items) {
    ++number;
    CloudProduct unwrapped = unwrapCloudProduct(*item);
    // A plain product gives no row but has used up its number, so the indexes of the rows can have
    // gaps: objects 1 and 3 may be the only ones listed.
    if (!unwrapped.PublishResult) continue;
    Json row = cloudPublishResultFromItem(number, *unwrapped.PublishResult);
    if (row["success"] == true) {
      ++out.Succeeded;
    } else {
      ++out.Failed;
    }
    out.Rows.push_back(std::move(row));
  }
  // Each row was counted once above, so Total equals Succeeded plus Failed.
  out.Total = static_cast<long long>(out.Rows.size());
  out.Found = out.Total > 0;
  return out;
}

}  // namespace sellbox::execpipeline

// The reading of new_publish_product's answer: what it is (a refusal, a
// limit, an answer that shows nothing) is the one reader of write answers';
// this adds what a publish needs of it: the refusal's message and code, or
// the id of the product made with its quality members, and an answer that
// names no id, in which case a product may exist all the same.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>
#include <utility>

#include "errors/rate_limit.hpp"
#include "execpipeline/publish/publish_items.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "executor/write_answer.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

std::string piErrorCodeOf(const Json& object) {
  auto it = object.find("errorCode");
  if (it == object.end() || !it->is_string()) return {};
  return std::string(strutil::TrimSpace(it->get_ref<const std::string&>()));
}

bool piIsFalse(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

bool piDigitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string piPlainDecimal(double d) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace

PublishOutcome publishFailure(std::string message, std::string code) {
  PublishOutcome o;
  o.ErrText = std::move(message);
  o.ErrCode = std::move(code);
  return o;
}

std::string normalizeProductID(const Json& v) {
  std::string id;
  if (v.is_number_float()) {
    id = piPlainDecimal(v.get<double>());
  } else if (jsonstrict::IsNumber(v)) {
    id = jsonstrict::NumberText(v);
  } else if (v.is_string()) {
    id = std::string(strutil::TrimSpace(v.get_ref<const std::string&>()));
  }
  return piDigitsOnly(id) ? id : std::string();
}

namespace {

// A success that names no id this program reads: the service did not
// refuse, so a product may have been created and the claim must stay.
PublishOutcome unreadableID(std::string_view value) {
  PublishOutcome o = publishFailure(sanitizeUpstreamMessage(kPublishFailPrefix, fmt::format("返回的不是商品 ID: {}, 发品结果未知", value)));
  o.Unknown = true;
  return o;
}

}  // namespace

PublishOutcome parsePublishResponse(std::string_view text) {
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(text, options);
  if (!decoded || !decoded->is_object()) {
    PublishOutcome torn = publishFailure("发品响应不是合法 JSON");
    torn.Unknown = true;
    return torn;
  }
  const Json& top = *decoded;
  const Json m = unwrapBusinessObject(top);
  // The gateway's envelope first, then the tool's own answer inside it.
  executor::WriteAnswer read = executor::ReadWriteAnswer(top, {}, {}, {});
  if (read.Verdict == executor::WriteVerdict::Made && m.is_object() && m != top) {
    read = executor::ReadWriteAnswer(m, {}, {}, {});
  }
  // An empty answer names no product: told so below.
  if (read.Verdict == executor::WriteVerdict::Unknown && (top.empty() || (m.is_object() && m.empty()))) {
    read.Verdict = executor::WriteVerdict::Made;
  }
  switch (read.Verdict) {
    case executor::WriteVerdict::Limited: {
      // A limit, not a refusal of the item: nothing was made, and the same
      // item is sent again once the delay has passed.
      PublishOutcome limited = publishFailure(
          sanitizeUpstreamMessage("发品被限流, 未建品", read.Words.empty() ? read.Error.Text() : read.Words),
          "publish_rate_limited");
      limited.Limit = errors::FindRateLimit(read.Error);
      return limited;
    }
    case executor::WriteVerdict::Refused: {
      // The refusal as the service put it: its message (or, without one,
      // what its data says) and its code, from where the refusal stands.
      const Json& where = piIsFalse(top, "success") || !m.is_object() ? top : m;
      std::string message = gatewayErrorText(where);
      if (message.empty()) {
        auto data = where.find("data");
        message = plainValueText(data == where.end() ? Json(nullptr) : *data);
      }
      if (message.empty()) message = read.Words.empty() ? read.Error.Text() : read.Words;
      return publishFailure(sanitizeUpstreamMessage(kPublishFailPrefix, message), piErrorCodeOf(where));
    }
    case executor::WriteVerdict::Unknown: {
      // Neither a refusal nor a success it can read: a product may exist.
      PublishOutcome unread =
          publishFailure(sanitizeUpstreamMessage(kPublishFailPrefix, read.Words + ", 发品结果未知"));
      unread.Unknown = true;
      return unread;
    }
    case executor::WriteVerdict::Made:
      break;
  }
  if (const Json* id = findJSONKey(&m, "productId", 3); id != nullptr && hasNonEmpty(*id)) {
    PublishOutcome o;
    o.ProductID = normalizeProductID(*id);
    if (o.ProductID.empty()) return unreadableID(plainValueText(*id));
    const Json* source = &m;
    if (auto data = m.find("data"); data != m.end() && data->is_object() && data->contains("productId")) source = &*data;
    Json quality = Json::object();
    for (const char* key : {"finalScore", "lowScore", "deductReasons", "qualityScoreMessage"}) {
      if (auto it = source->find(key); it != source->end()) quality[key] = *it;
    }
    if (!quality.empty()) o.Quality = std::move(quality);
    return o;
  }
  if (const Json* data = findJSONKey(&m, "data", 3); data != nullptr && hasNonEmpty(*data)) {
    PublishOutcome o;
    if (data->is_number_float()) {
      o.ProductID = piPlainDecimal(data->get<double>());
      return o;
    }
    if (jsonstrict::IsNumber(*data)) {
      o.ProductID = jsonstrict::NumberText(*data);
      return o;
    }
    std::string text;
    if (data->is_string()) {
      text = std::string(strutil::TrimSpace(data->get_ref<const std::string&>()));
    } else {
      text = jsonstrict::Encode(*data);
      while (!text.empty() && text.front() == '"') text.erase(0, 1);
      while (!text.empty() && text.back() == '"') text.pop_back();
    }
    if (piDigitsOnly(text)) {
      o.ProductID = text;
      return o;
    }
    return unreadableID(text);
  }
  // The service answered without the id the create makes: whether a
  // product was created is unknown, so the claim stays and nothing resends.
  PublishOutcome unnamed = publishFailure("发品返回中未找到 productId, 发品结果未知");
  unnamed.Unknown = true;
  return unnamed;
}

}  // namespace sellbox::execpipeline

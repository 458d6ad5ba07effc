// Maps an MCP tool result to the CLI response: unwraps the business envelope (success, code, message, data),
// parses the content text, and normalises pagination keys into one canonical set. A tool reporting its own
// failure never passes as a success, and with an rvalue the business object is moved out, not copied.
#include "mcp2cli/mapping/response.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcp2cli {

namespace {

constexpr std::string_view kEnvelopeKeys[] = {"success", "errorCode", "errorMsg", "errorMessage",
                                              "code",    "msg",       "message"};
constexpr std::string_view kBusinessDataKeys[] = {"data", "object"};
constexpr std::string_view kScalarSiblingKeys[] = {"chatLink"};
constexpr std::string_view kMessageKeys[] = {"errorMsg", "errorMessage", "msg", "message"};
constexpr std::string_view kCodeKeys[] = {"errorCode", "code"};
constexpr std::string_view kBusinessPayloadKeys[] = {"result", "list", "items", "data"};

constexpr std::string_view kHasMoreAliases[] = {"has_more", "hasMore"};
constexpr std::string_view kNextCursorAliases[] = {"next_cursor", "nextCursor", "nextPageToken", "pageToken"};
constexpr std::string_view kTotalAliases[] = {"total", "totalCount", "total_count"};
constexpr std::string_view kPageAliases[] = {"page", "pageNo", "pageIndex", "currentPage"};
constexpr std::string_view kPageSizeAliases[] = {"page_size", "pageSize", "limit"};
constexpr std::string_view kTotalPagesAliases[] = {"total_pages", "totalPages"};

struct PaginationKey {
  std::string_view canonical;
  std::span<const std::string_view> aliases;
};
constexpr PaginationKey kPaginationKeys[] = {
    {"has_more", kHasMoreAliases},   {"next_cursor", kNextCursorAliases}, {"total", kTotalAliases},
    {"page", kPageAliases},          {"page_size", kPageSizeAliases},     {"total_pages", kTotalPagesAliases},
};

constexpr std::string_view kEmptyDataWarning = "upstream returned success with empty data";

bool hasEnvelopeKey(const Json& value) {
  for (auto key : kEnvelopeKeys) {
    if (jsonstrict::Member(value, key) != nullptr) return true;
  }
  return false;
}

std::string firstNonEmptyString(const Json& envelope) {
  for (auto key : kMessageKeys) {
    const Json* v = jsonstrict::Member(envelope, key);
    if (v != nullptr && v->is_string() && !strutil::Blank(v->get_ref<const std::string&>())) return v->get<std::string>();
  }
  return {};
}

// The integer value of a numeric code; nullopt when it is not one.
std::optional<std::int64_t> numericCode(const Json& v) {
  if (v.is_number_integer()) return jsonstrict::integerInt64(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (jsonstrict::IsNumberLiteral(v)) {
    std::string text = jsonstrict::NumberText(v);
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && ptr == text.data() + text.size()) return out;
  }
  return std::nullopt;
}

void statusCode(const Json& envelope, bool success, std::int64_t& code, std::string& codeText) {
  const std::int64_t fallback = success ? 0 : 500;
  for (auto key : kCodeKeys) {
    const Json* v = jsonstrict::Member(envelope, key);
    if (v == nullptr) continue;
    if (jsonstrict::IsNumber(*v)) {
      if (auto n = numericCode(*v)) {
        code = *n;
        codeText = std::to_string(*n);
        return;
      }
      continue;
    }
    if (v->is_string()) {
      std::string text = strutil::Trim(v->get_ref<const std::string&>());
      if (text.empty()) continue;
      bool digits = text.find_first_not_of("0123456789") == std::string::npos;
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // A digit text too long for 64 bits has no defined value; it is then
      // treated like any other non-numeric code text.
      if (digits && ec == std::errc() && ptr == text.data() + text.size()) {
        code = n;
      } else {
        code = fallback;
      }
      codeText = std::move(text);
      return;
    }
  }
  code = fallback;
  codeText.clear();
}

bool effectivePayloadValue(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_object() || v.is_array()) return !v.empty();
  if (v.is_string()) return !strutil::Blank(v.get_ref<const std::string&>());
  return true;
}

bool hasEffectiveBusinessPayload(const Json& envelope) {
  const Json* payload = jsonstrict::Member(envelope, "payload");
  if (payload == nullptr || !payload->is_object()) return false;
  for (auto key : kBusinessPayloadKeys) {
    const Json* v = jsonstrict::Member(*payload, key);
    if (v != nullptr && effectivePayloadValue(*v)) return true;
  }
  return false;
}

Json preserveScalarBusinessSiblings(const Json& envelope, std::string_view key, const Json& value) {
  if (value.is_object() || value.is_array()) return value;
  Json out = Json::object();
  out[std::string(key)] = value;
  for (auto sibling : kScalarSiblingKeys) {
    const Json* v = jsonstrict::Member(envelope, sibling);
    if (v != nullptr && effectivePayloadValue(*v)) out[std::string(sibling)] = *v;
  }
  if (out.size() == 1) return value;
  return out;
}

ir::JSONValue responseEnvelopeMeta(const Json& envelope) {
  Json pagination = NormalizedPagination(envelope);
  if (pagination.empty()) return {};
  Json meta = Json::object();
  std::string cursor;
  if (const Json* c = jsonstrict::Member(pagination, "next_cursor"); c != nullptr && c->is_string()) {
    cursor = strutil::Trim(c->get_ref<const std::string&>());
  }
  meta["pagination"] = std::move(pagination);
  if (!cursor.empty()) meta["next_cursor"] = cursor;
  return meta;
}

// The first non-blank text item of an MCP content list, as written.
std::string firstContentText(const Json& value) {
  const Json* content = jsonstrict::Member(value, "content");
  if (content == nullptr || !content->is_array()) return {};
  for (const auto& item : *content) {
    const Json* type = jsonstrict::Member(item, "type");
    const Json* text = jsonstrict::Member(item, "text");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == nullptr || !text->is_string() || strutil::Blank(text->get_ref<const std::string&>())) continue;
    return text->get<std::string>();
  }
  return {};
}

}  // namespace

std::optional<Json> ParseTextContent(const Json& content, bool precise_numbers) {
  if (!content.is_array()) return std::nullopt;
  for (const auto& item : content) {
    const Json* type = jsonstrict::Member(item, "type");
    const Json* text = jsonstrict::Member(item, "text");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == nullptr || !text->is_string()) continue;
    const std::string& raw = text->get_ref<const std::string&>();
    jsonstrict::DecodeOptions options;
    options.numbers = precise_numbers ? jsonstrict::NumberMode::Exact : jsonstrict::NumberMode::Native;
    auto decoded = jsonstrict::Decode(raw, options);
    if (!decoded) return Json(raw);
    if (decoded->is_null()) return std::nullopt;
    return std::move(*decoded);
  }
  return std::nullopt;
}

Json NormalizedPagination(const Json& envelope) {
  const Json* sources[4] = {jsonstrict::Member(envelope, "pagination"), &envelope, nullptr, nullptr};
  if (const Json* meta = jsonstrict::Member(envelope, "meta")) {
    sources[2] = jsonstrict::Member(*meta, "pagination");
    sources[3] = meta;
  }
  // Keys come out in canonical order whichever source filled them.
  Json out = Json::object();
  for (const auto& key : kPaginationKeys) {
    const Json* found = nullptr;
    for (const Json* source : sources) {
      if (source == nullptr || !source->is_object()) continue;
      for (auto alias : key.aliases) {
        const Json* v = jsonstrict::Member(*source, alias);
        if (v != nullptr && !v->is_null()) {
          found = v;
          break;
        }
      }
      if (found != nullptr) break;
    }
    if (found != nullptr) out[std::string(key.canonical)] = *found;
  }
  return out;
}

namespace {

// UnwrapEnvelope over `value`; with Take the payload is moved out of
// `value` rather than copied, as ToCLIResponse's own envelope is thrown
// away after: a large reply is then not held twice.
template <bool Take, class J>
CLIResponse unwrapEnvelopeOf(J& value) {
  const auto payloadOf = [](J& v) -> Json {
    if constexpr (Take) {
      return std::move(v);
    } else {
      return v;
    }
  };
  if (!value.is_object() || !hasEnvelopeKey(value)) {
    CLIResponse out;
    out.Payload = payloadOf(value);
    return out;
  }
  CLIResponse out;
  if (const Json* s = jsonstrict::Member(value, "success"); s != nullptr && s->is_boolean()) {
    out.Success = s->get<bool>();
    out.SuccessMarked = true;
  }
  out.Message = firstNonEmptyString(value);
  statusCode(value, out.Success, out.Code, out.CodeText);
  for (auto key : kBusinessDataKeys) {
    const Json* v = jsonstrict::Member(value, key);
    if (v != nullptr && !v->is_null()) {
      // The meta is read first: it reads the envelope the payload leaves.
      out.Meta = responseEnvelopeMeta(value);
      if constexpr (Take) {
        if (v->is_object() || v->is_array()) {
          // `value` is this function's to change: the member is moved out.
          out.Payload = Json(std::move(*const_cast<Json*>(v)));
          return out;
        }
      }
      out.Payload = preserveScalarBusinessSiblings(value, key, *v);
      return out;
    }
  }
  out.Meta = responseEnvelopeMeta(value);
  bool dataKeyPresent = false;
  for (auto key : kBusinessDataKeys) dataKeyPresent = dataKeyPresent || jsonstrict::Member(value, key) != nullptr;
  if (out.Success && dataKeyPresent && !hasEffectiveBusinessPayload(value)) {
    if (!out.Meta) out.Meta = Json::object();
    (*out.Meta)["warning"] = kEmptyDataWarning;
  }
  out.Payload = payloadOf(value);
  return out;
}

}  // namespace

CLIResponse UnwrapEnvelope(const Json& value) { return unwrapEnvelopeOf<false>(value); }

bool IsBusinessEnvelope(const Json& value) { return value.is_object() && value.contains("data") && hasEnvelopeKey(value); }

bool IsRelayedToolEnvelope(const Json& value) {
  if (!value.is_object() || !hasEnvelopeKey(value)) return false;
  return IsBusinessEnvelope(value) ||
         (jsonstrict::Member(value, "content") == nullptr && jsonstrict::Member(value, "structuredContent") == nullptr);
}

std::string_view DeclaredPayloadKey(const std::function<bool(std::string_view)>& declared) {
  bool envelope = false;
  for (auto key : kEnvelopeKeys) envelope = envelope || declared(key);
  if (!envelope) return {};
  for (auto key : kBusinessDataKeys)
    if (declared(key)) return key;
  return {};
}

namespace {

// BusinessEnvelope over `value`; with an rvalue the business object is moved
// out of it rather than copied, so a large reply is not held twice while it
// is mapped.
template <class J>
Json businessEnvelopeOf(J&& value, bool precise_numbers) {
  if (IsBusinessEnvelope(value)) return std::forward<J>(value);
  if (const Json* structured = jsonstrict::Member(value, "structuredContent");
      structured != nullptr && !structured->is_null()) {
    if constexpr (std::is_rvalue_reference_v<J&&> && !std::is_const_v<std::remove_reference_t<J>>) {
      return std::move(*const_cast<Json*>(structured));
    } else {
      return *structured;
    }
  }
  if (const Json* content = jsonstrict::Member(value, "content");
      auto text = content != nullptr ? ParseTextContent(*content, precise_numbers) : std::nullopt) {
    return std::move(*text);
  }
  return std::forward<J>(value);
}

template <class J>
CLIResponse toCLIResponseOf(J&& value, bool precise_numbers) {
  // What a failure reads of the result itself is read before its business
  // object may move out.
  const Json* isError = jsonstrict::Member(value, "isError");
  const bool failed = isError != nullptr && isError->is_boolean() && isError->get<bool>();
  std::string failureText = failed ? firstContentText(value) : std::string();
  Json business = businessEnvelopeOf(std::forward<J>(value), precise_numbers);
  CLIResponse out = unwrapEnvelopeOf<true>(business);
  // A tool that reports its own failure through the MCP result must not pass
  // as a success, whatever its content looks like.
  if (failed) {
    if (out.Success) {
      out.Success = false;
      // As for an envelope that says it failed: a code that is not a number
      // reads as 500.
      bool numeric = !out.CodeText.empty() && out.CodeText.find_first_not_of("-0123456789") == std::string::npos;
      if (out.Code == 0 && !numeric) out.Code = 500;
    }
    if (strutil::Blank(out.Message)) out.Message = std::move(failureText);
    if (strutil::Blank(out.Message)) out.Message = "MCP tool reported an error without a message";
  }
  return out;
}

}  // namespace

Json BusinessEnvelope(const Json& value, bool precise_numbers) { return businessEnvelopeOf(value, precise_numbers); }

CLIResponse ToCLIResponse(const Json& value, bool precise_numbers) { return toCLIResponseOf(value, precise_numbers); }

CLIResponse ToCLIResponse(Json&& value, bool precise_numbers) {
  return toCLIResponseOf(std::move(value), precise_numbers);
}

}  // namespace sellbox::mcp2cli

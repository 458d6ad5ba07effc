// Runs the local store analytics source commands exactly: frozen parameters are moved into the request wrapper
// the tool's schema wants (known wrappers, paging keys), refused when the schema lacks them, submitted without
// waiting, and the business bytes taken from the relayed envelope. A schema mismatch is a source contract error.
#include "catalogrun/exact_source.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "catalogrun/reasons.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "mcp2cli/mapping/response.hpp"
#include "strutil/strutil.hpp"
#include "transport/client.hpp"

namespace sellbox::catalogrun {
namespace {

using Json = nlohmann::ordered_json;
using SourcePropertyMap = std::map<std::string, ir::Property>;

// Used only for a command whose tool has no usable input schema. The other contract errors here,
// about parameters or the answer's bytes, carry the invalid reason.
constexpr std::string_view kReasonSourceUnavailable = reasons::kSourceContractUnavailable;
constexpr std::string_view kReasonSourceInvalid = reasons::kSourceContractInvalid;

// The views point at string literals, which live as long as the program, so the table needs no
// storage of its own for the names.
struct KnownSourceWrapper {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// The request wrappers of the store analytics tools, tried in this order;
// the flat parameter names that belong inside each.
const std::vector<KnownSourceWrapper>& knownSourceWrappers() {
  // Order matters because the first wrapper that applies ends the search. Several lists share
  // names such as startDate and endDate, so it is the wrapper name in the schema or the params
  // that picks the entry, not the keys.
  static const std::vector<KnownSourceWrapper> wrappers = {
      {"shopProductQueryParam",
       {"statisticsType", "statDate",     "orderBy",      "orderModel",  "pageNo",      "pageSize",
        "zelId",          "productName",  "prodLevel",    "hasEffect",   "directProd",  "intlBwProd",
        "p4pProd",        "semiMgtProd",  "starMkProd",   "tradeProd",   "videoProd",   "wendingProd",
        "winProd",        "bizProd",      "minViews",     "maxViews",    "minClicks",   "maxClicks",
        "minClickRate",   "maxClickRate", "minInquiries", "maxInquiries", "domain"}},
      {"visitorQueryParam",
       {"startDate", "endDate", "pageNO", "pageSize", "subMemberSeq", "hasRemarks", "orderBy", "searchKeyword",
        "orderModel", "buyerCountry", "buyerRegion", "isMcFb", "isAtmFb"}},
      {"accountQueryParam", {"startDate", "endDate", "statisticsType"}},
      {"fieldName_0",
       {"createDateFrom", "createDateTo", "modifiedFrom", "modifiedTo", "limit", "start", "logisticsStatus",
        "masterId", "tradeId", "tradeIds", "status", "statusList", "orderBy", "sortOrder"}},
      {"request", {"limitTimeStamp", "selfZelId", "count", "domain", "conversationId", "forward"}},
      {"flowProfileQueryParam", {"startDate", "endDate", "terminalType", "sourceType", "indexName"}},
      {"flowProductQueryParam", {"terminalType", "sourceType"}},
  };
  return wrappers;
}

// Kept out of the table because it is handled differently: it is tried last, after paging, and a
// schema that has it does not end the adaptation when none of its keys are present.
constexpr std::string_view kSourceChannelWrapper = "channelQueryParam";
constexpr std::array<std::string_view, 4> kSourceChannelKeys = {"startDate", "endDate", "statisticsType", "terminalType"};
// The order is a priority. A page object of {"pageNo":2,"index":3} yields 3, because "index" is
// looked for first.
constexpr std::array<std::string_view, 4> kSourcePageIndexKeys = {"pageIndex", "index", "pageNo", "page"};
constexpr std::array<std::string_view, 3> kSourcePageSizeKeys = {"pageSize", "size", "limit"};

// Looks at the top level of the schema only; properties nested inside a wrapper are not found.
bool sourceSchemaHas(const SourcePropertyMap& properties, std::string_view key) {
  return properties.find(std::string(key)) != properties.end();
}

// A key whose value is null counts as held. Anything but an object holds nothing.
bool sourceHolds(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Returns a pointer into `object`, so it is valid only while that object lives and is not changed.
// A member that is not an object gives null, the same as a missing one.
const Json* sourceObjectMember(const Json& object, std::string_view key) {
  const Json* member = jsonstrict::Member(object, key);
  return member && member->is_object() ? member : nullptr;
}

// The first of `keys` present in `object` (a null value counts as present).
template <class Keys>
const Json* sourceFirstPresent(const Json& object, const Keys& keys) {
  for (std::string_view key : keys) {
    if (const Json* value = jsonstrict::Member(object, key)) return value;
  }
  return nullptr;
}

// Those of `keys` that `source` sourceHolds, with their values; with a schema,
// only the ones it has.
template <class Keys>
Json sourceCollectKeys(const Json& source, const Keys& keys, const SourcePropertyMap* onlyIn = nullptr) {
  // Starts as an empty object, so callers can use empty() to learn that no key matched. The result
  // follows the order of `keys`, not that of the source.
  Json out = Json::object();
  for (std::string_view key : keys) {
    if (!sourceHolds(source, key) || (onlyIn && !sourceSchemaHas(*onlyIn, key))) continue;
    out[std::string(key)] = source.at(std::string(key));
  }
  return out;
}

// Takes its argument by value, so a caller that moves the object in avoids a copy and one that
// does not keeps its own unchanged.
Json sourceWithoutKey(Json params, std::string_view key) {
  params.erase(std::string(key));
  return params;
}

errors::Error sourceContractError(std::string message, std::string_view reason, std::string_view subreason,
                                  std::string_view hint = {}) {
  errors::Options options = {errors::WithReason(std::string(reason)), errors::WithSubreason(std::string(subreason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::string(hint)));
  return errors::NewValidation(std::move(message), options);
}

// A schema without properties is treated like no schema at all, since there is nothing to fit
// parameters to.
bool sourceSchemaUsable(const ir::Tool& tool) { return tool.InputSchema && !tool.InputSchema->Properties.empty(); }

// The "text" of the first element of `content`; "" when there is none.
// Anything not of the reply's shape makes the whole reply unreadable.
std::optional<std::string> sourceFirstContentText(const Json* content) {
  // Two kinds of "no text" are kept apart: an empty string means the reply is well formed but says
  // nothing, nullopt means it has the wrong shape.
  if (!content || content->is_null()) return std::string();
  if (!content->is_array()) return std::nullopt;
  // All blocks are checked although only the first is read, so [{"text":"a"}, 5] is unreadable and
  // does not yield "a".
  for (const Json& block : *content) {
    if (!block.is_object() && !block.is_null()) return std::nullopt;
  }
  if (content->empty() || content->front().is_null()) return std::string();
  const Json* text = jsonstrict::Member(content->front(), "text");
  if (!text || text->is_null()) return std::string();
  if (!text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

// Applied means that this wrapper settles the request, not that the params changed. With
// accountQueryParam in the schema, {"startDate":"d1","endDate":"d2"} becomes
// {"accountQueryParam":{"startDate":"d1","endDate":"d2"}}. If the schema lacks the wrapper but the
// params hold it, the move goes the other way. If neither has it, the params come back unchanged
// and not applied, and the next wrapper is tried.
WrapperParamsAdaptation adaptLocalStoreAnalyticsKnownWrapperParams(const SourcePropertyMap& properties, const Json& params,
                                                                   std::string_view wrapper,
                                                                   const std::vector<std::string_view>& keys) {
  if (sourceSchemaHas(properties, wrapper)) {
    // Already in the wanted shape. Reporting it as applied keeps later steps from rearranging it.
    if (sourceHolds(params, wrapper)) return {ir::JSONValue(params), true};
    Json inner = sourceCollectKeys(params, keys);
    // No key belongs inside, so no empty wrapper is sent, yet the search still ends here.
    if (inner.empty()) return {ir::JSONValue(params), true};
    // Parameters outside the wrapper's key list have no place in the request.
    Json wrapped = Json::object();
    wrapped[std::string(wrapper)] = std::move(inner);
    return {ir::JSONValue(std::move(wrapped)), true};
  }
  if (const Json* inner = sourceHolds(params, wrapper) ? sourceObjectMember(params, wrapper) : nullptr) {
    // Only inner keys that the schema has at its top level are lifted out, and the rest of the
    // request is dropped. When none fit, the function falls through and reports the wrapper as not
    // applied.
    Json flat = sourceCollectKeys(*inner, keys, &properties);
    if (!flat.empty()) return {ir::JSONValue(std::move(flat)), true};
  }
  return {ir::JSONValue(params), false};
}

Json adaptLocalStoreAnalyticsSourceParamsForSchema(const Json& params, const ir::Tool& tool) {
  // With nothing to adapt or no schema to adapt to, the params go back as they came. Whether a
  // missing schema is an error is decided by the validation function below.
  if (!params.is_object() || params.empty() || !sourceSchemaUsable(tool)) return params;
  const SourcePropertyMap& properties = tool.InputSchema->Properties;

  Json base = params;
  for (std::string_view key : {std::string_view("count"), std::string_view("token")}) {
    if (sourceHolds(base, key) && !sourceSchemaHas(properties, key)) base = sourceWithoutKey(std::move(base), key);
  }

  for (const KnownSourceWrapper& wrapper : knownSourceWrappers()) {
    auto adapted = adaptLocalStoreAnalyticsKnownWrapperParams(properties, base, wrapper.name, wrapper.keys);
    // Ends the whole adaptation, so the paging and channel steps below see only requests that no
    // known wrapper settled. Moving out is fine because `adapted` is local to this round.
    if (adapted.Applied) return std::move(*adapted.Params);
  }

  const bool schemaPage = sourceSchemaHas(properties, "page");
  const bool schemaPageIndex = sourceSchemaHas(properties, "pageIndex");
  const bool schemaPageSize = sourceSchemaHas(properties, "pageSize");

  // Flat paging keys into the page object the schema wants.
  if (schemaPage && !sourceHolds(base, "page")) {
    // For a schema with just "page", {"pageIndex":2,"pageSize":20} becomes
    // {"page":{"index":2,"size":20}}, while the other parameters stay beside it.
    Json page = Json::object();
    if (sourceHolds(base, "pageIndex")) page["index"] = base.at("pageIndex");
    if (sourceHolds(base, "pageSize")) page["size"] = base.at("pageSize");
    // Without flat paging keys no empty page object is added, and the later steps get their turn.
    if (!page.empty()) {
      Json out = base;
      out["page"] = std::move(page);
      // A flat key that the schema also has is kept next to the page object, so the value is then
      // sent in both forms.
      if (!schemaPageIndex) out.erase("pageIndex");
      if (!schemaPageSize) out.erase("pageSize");
      return out;
    }
  }

  // A page object into the flat keys the schema wants.
  if (const Json* page = sourceObjectMember(base, "page")) {
    // The edits go into a copy because `page` points into base and is still read below.
    Json out = base;
    bool set = false;
    if (const Json* index = sourceFirstPresent(*page, kSourcePageIndexKeys); index && schemaPageIndex) {
      out["pageIndex"] = *index;
      set = true;
    }
    if (const Json* size = sourceFirstPresent(*page, kSourcePageSizeKeys); size && schemaPageSize) {
      out["pageSize"] = *size;
      set = true;
    }
    // If the page object had no key the schema can take, the copy is thrown away and base goes on
    // unchanged to the next step.
    if (set) {
      if (!schemaPage) out.erase("page");
      return out;
    }
  }

  // Paging the command does not know at all is not sent.
  if (!schemaPage && !schemaPageIndex && !schemaPageSize &&
      (sourceHolds(base, "page") || sourceHolds(base, "pageIndex") || sourceHolds(base, "pageSize"))) {
    Json out = base;
    // Erasing a key that is absent does nothing, so it does not matter which of the three were
    // given.
    out.erase("page");
    out.erase("pageIndex");
    out.erase("pageSize");
    return out;
  }

  if (sourceSchemaHas(properties, kSourceChannelWrapper) && !sourceHolds(base, kSourceChannelWrapper)) {
    // Unlike the paging steps, this builds a new object: once at least one of the four keys is
    // present, parameters outside the list are not carried over.
    Json inner = sourceCollectKeys(base, kSourceChannelKeys);
    if (!inner.empty()) {
      Json wrapped = Json::object();
      wrapped[std::string(kSourceChannelWrapper)] = std::move(inner);
      return wrapped;
    }
  } else if (const Json* channel = sourceObjectMember(base, kSourceChannelWrapper)) {
    // Also reached when the schema has the wrapper and the params already hold it. If the schema
    // lists these keys only inside the wrapper, nothing is collected here and the wrapped request
    // is returned as it is.
    Json flat = sourceCollectKeys(*channel, kSourceChannelKeys, &properties);
    if (!flat.empty()) return flat;
  }
  return base;
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsCatalogInputSchema(std::string_view commandPath,
                                                                                 const Json& params,
                                                                                 const ir::Tool& tool) {
  // A command without parameters passes even when its tool has no schema, because there is nothing
  // that could mismatch.
  if (!params.is_object() || params.empty()) return {};
  if (!sourceSchemaUsable(tool)) {
    return std::unexpected(sourceContractError(
        fmt::format("source command {} has no usable input schema", strutil::Quote(commandPath)),
        kReasonSourceUnavailable, "source_input_schema_missing",
        "Refresh discovery and review the adapter against the current command schema."));
  }
  const SourcePropertyMap& properties = tool.InputSchema->Properties;
  // Accepts a name found at the top level, inside a property, or inside the items of an array
  // property, one level down and no deeper. A flat startDate therefore passes if the schema has it
  // within accountQueryParam.
  auto accepted = [&](const std::string& name) {
    if (sourceSchemaHas(properties, name)) return true;
    return std::any_of(properties.begin(), properties.end(), [&](const auto& entry) {
      const ir::Property& property = entry.second;
      return sourceSchemaHas(property.Properties, name) || (property.Items && sourceSchemaHas(property.Items->Properties, name));
    });
  };
  std::vector<std::string> missing;
  // Checks only the top-level names of the params. What a wrapper object holds is not examined.
  for (const auto& [name, _] : params.items()) {
    if (!accepted(name)) missing.push_back(name);
  }
  if (missing.empty()) return {};
  // Sorted so that the message is the same whatever order the parameters came in: z before a is
  // still reported as "a, z".
  std::sort(missing.begin(), missing.end());
  return std::unexpected(sourceContractError(
      fmt::format("source command {} schema does not contain frozen params: {}", strutil::Quote(commandPath),
                  strutil::Join(missing, ", ")),
      kReasonSourceInvalid, "source_params_not_in_schema"));
}

executor::Invocation exactSourceSubmitInvocation(const ir::Product& product, const ir::Tool& tool,
                                                 nlohmann::ordered_json params) {
  executor::Invocation invocation = executor::NewInvocation(product, tool, std::move(params));
  // Replaces the whole set of async options that NewInvocation left. In submit mode nothing is
  // polled or waited for, which is why both durations are zero.
  invocation.Async = executor::AsyncOptions{.Mode = executor::AsyncMode::Submit,
                                            .PollInterval = std::chrono::nanoseconds{0},
                                            .WaitTimeout = std::chrono::nanoseconds{0},
                                            .StateDir = ""};
  return invocation;
}

// Sources are tried from the most to the least faithful: the raw response, the text of the first
// content block, then a payload that is itself bytes or a string. An object payload ends in the
// error, since encoding it again would not reproduce the bytes that were received.
std::expected<std::string, errors::Error> exactLocalStoreAnalyticsRunnerResponse(const executor::Result& result) {
  if (!result.RawResponse.empty()) {
    if (auto business = localStoreAnalyticsKestrelBusinessBytes(result.RawResponse)) return std::move(*business);
    // Not a relayed envelope, or one without usable text, so the raw response itself is the
    // answer.
    return result.RawResponse;
  }
  // Only the first block counts. If its text is empty, later blocks are not tried and the payload
  // is looked at next.
  if (result.Response && !result.Response->Content.empty() && !result.Response->Content.front().Text.empty()) {
    return result.Response->Content.front().Text;
  }
  if (const Json* payload = result.Payload.get()) {
    // A number literal can also be held as a binary value. It is not response text, so it is left
    // out here and ends in the error below.
    if (payload->is_binary() && !jsonstrict::IsNumberLiteral(*payload)) {
      const auto& bytes = payload->get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
    if (payload->is_string()) return payload->get<std::string>();
  }
  return std::unexpected(sourceContractError("runner did not expose the exact upstream response bytes",
                                             kReasonSourceInvalid, "source_raw_bytes_unavailable",
                                             "Use a runner transport that preserves RawResponse or MCP content text."));
}

// nullopt does not mean failure: it says the bytes hold no business text to unwrap, and the caller
// above then returns them whole. The pointers taken below refer into `decoded`, which therefore
// has to stay alive until the end.
std::optional<std::string> localStoreAnalyticsKestrelBusinessBytes(std::string_view bytes) {
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const Json* data = jsonstrict::Member(*decoded, "data");
  if (!data || data->is_null()) return std::nullopt;
  if (!data->is_object()) return std::nullopt;
  // The tool's envelope relayed as an object, with no content text: its own
  // bytes are its answer, the depth the catalog command reads it at.
  const Json* content = jsonstrict::Member(*data, "content");
  if ((content == nullptr || content->is_null()) && mcp2cli::IsRelayedToolEnvelope(*data)) {
    // Cut from the original text, not encoded from the decoded value, so number spelling, key
    // order and inner spacing stay as received. The copy into a string matters because the view
    // does not own its text.
    return std::string(strutil::TrimView(jsonstrict::RawMember(bytes, "data")));
  }
  auto direct = sourceFirstContentText(content);
  if (!direct) return std::nullopt;
  // Starts as an empty string, meaning there is no nested text. nullopt is kept for a malformed
  // nested reply.
  std::optional<std::string> nested = std::string();
  if (const Json* inner = jsonstrict::Member(*data, "result"); inner && !inner->is_null()) {
    if (!inner->is_object()) return std::nullopt;
    nested = sourceFirstContentText(jsonstrict::Member(*inner, "content"));
    // A malformed "result" makes the whole reply unreadable, even if the direct content already
    // gave a text.
    if (!nested) return std::nullopt;
  }
  // The direct text wins over the nested one when both are present.
  if (!direct->empty()) return direct;
  if (!nested->empty()) return nested;
  return std::nullopt;
}

std::expected<Json, errors::Error> decodeLocalStoreAnalyticsRawJSON(std::string_view bytes) {
  // Checked before decoding so that an empty answer gets its own subreason instead of being
  // reported as invalid JSON.
  if (bytes.empty()) {
    return std::unexpected(
        sourceContractError("source returned an empty raw response", kReasonSourceInvalid, "source_raw_empty"));
  }
  auto decoded = jsonstrict::Decode(bytes);
  if (decoded) return std::move(*decoded);
  const jsonstrict::DecodeError& failure = decoded.error();
  // Both kinds mean that something follows the first JSON value. It is refused rather than cut
  // off, since using the first value alone would hide part of the answer.
  if (failure.kind == jsonstrict::DecodeErrorKind::MultipleValues ||
      failure.kind == jsonstrict::DecodeErrorKind::Trailing) {
    return std::unexpected(sourceContractError("source raw response contains multiple JSON values",
                                               kReasonSourceInvalid, "source_raw_json_invalid"));
  }
  // Other decoding failures pass on the decoder's own message, while the subreason stays the same
  // as for multiple values.
  return std::unexpected(sourceContractError(fmt::format("source raw response is not valid JSON: {}", failure.message),
                                             kReasonSourceInvalid, "source_raw_json_invalid"));
}

}  // namespace sellbox::catalogrun

#include "mcp2cli/mapping/overrides.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/panic.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/mapping/schema.hpp"

namespace sellbox::mcp2cli {

namespace overrides_internal {
extern const std::string_view kToolResponseOverridesJSON;
}  // namespace overrides_internal

namespace {

const std::string_view conversationIdDescription =
    "会话 ID，可从 query_recent_conversation 返回的 conversations[].conversationId 获取。";
const std::string_view selfZelIdDescription =
    "必须使用 conversationId 对应会话的 sellerZelId。仅当该 sellerZelId 等于通过 sellbox workflow "
    "chat-analysis resolve-id 生成的 account_identity.json 中 CURRENT_SELF_ZELID "
    "时可省略，省略后自动注入当前账号；否则必须显式传入会话记录中的 sellerZelId。不要从 conversationId 拆解或猜测。";
const std::string_view domainDescription = "租户类型。不确定时使用默认值 ulvo。";

Json prop(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Json domainProp() {
  Json p = prop("string", domainDescription);
  p["enum"] = Json::array({"ulvo", "tarvo"});
  p["default"] = "ulvo";
  return p;
}

Json countProp(std::string_view description) {
  Json p = prop("integer", description);
  p["default"] = 20;
  p["minimum"] = 1;
  p["maximum"] = 100;
  return p;
}

Json withMinLength(Json p) {
  p["minLength"] = 1;
  return p;
}

Json objectSchema(Json properties, std::initializer_list<const char*> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = Json::array();
  for (const char* r : required) s["required"].push_back(r);
  return s;
}

Json buildRequestOverrides() {
  Json table = Json::object();
  {
    Json p = Json::object();
    p["selfZelId"] = prop("integer", "查询人 zelId，不传时自动取当前登录用户的 zelId。");
    p["limitTimeStamp"] =
        prop("integer", "分页游标时间戳（Unix 毫秒）。首次查询可传一个足够大的当前/未来时间戳。");
    p["count"] = countProp("单次查询数量。");
    p["domain"] = domainProp();
    table["query_recent_conversation"] = objectSchema(std::move(p), {"limitTimeStamp", "count"});
  }
  {
    Json p = Json::object();
    p["conversationId"] = withMinLength(prop("string", conversationIdDescription));
    p["selfZelId"] = prop("integer", selfZelIdDescription);
    p["limitTimeStamp"] = prop("integer",
                               "分页游标时间戳（Unix 毫秒）。首次以 forward=false 向历史查询时可省略，CLI "
                               "自动注入当前时间；后续分页必须显式传上一页返回的 cursor。forward=true 时必须显式传入。");
    p["count"] = countProp("单次查询消息条数。");
    Json forward = prop("boolean", "消息查询方向。false 表示向时间减小方向查询，true 表示向时间增大方向查询。");
    forward["default"] = false;
    p["forward"] = std::move(forward);
    p["domain"] = domainProp();
    table["query_conversation_msg"] = objectSchema(std::move(p), {"limitTimeStamp", "conversationId"});
  }
  {
    Json p = Json::object();
    p["conversationId"] = withMinLength(prop("string", conversationIdDescription));
    p["selfZelId"] = prop("integer", selfZelIdDescription);
    p["domain"] = domainProp();
    p["startTime"] = prop("integer", "查询起始时间戳（Unix 毫秒）。");
    p["endTime"] = prop("integer", "查询结束时间戳（Unix 毫秒）。");
    table["query_conversation_msg_timeRange"] =
        objectSchema(std::move(p), {"conversationId", "domain", "startTime", "endTime"});
  }
  {
    Json p = Json::object();
    Json type = prop("integer", "联系人类型。0 表示好友。");
    type["enum"] = Json::array({0});
    type["default"] = 0;
    p["type"] = std::move(type);
    Json start = prop("integer", "增量拉取的起始版本号（Unix 秒级时间戳）。首次全量可传 0。");
    start["default"] = 0;
    p["startVersion"] = std::move(start);
    table["query_contact"] = objectSchema(std::move(p), {"type", "startVersion"});
  }
  {
    Json p = Json::object();
    p["receiverZelID"] = prop("array", "消息接收方 zelId 列表。单聊时传一个 zelId，例如 '[123456]'。");
    p["content"] = withMinLength(prop("string", "消息正文内容。普通文本消息传纯文本。"));
    p["chatToken"] = withMinLength(prop("string", "当前会话的鉴权 token，用于校验发送方沟通权限。"));
    Json chatType = prop("string", "会话类型。SINGLE 表示单聊，GROUP 表示群聊。");
    chatType["enum"] = Json::array({"SINGLE", "GROUP"});
    chatType["default"] = "SINGLE";
    p["chatTypeEnum"] = std::move(chatType);
    Json messageType = prop("string", "消息类型。普通文本消息使用 CUSTOMER_TEXT。");
    messageType["enum"] = Json::array({"CUSTOMER_TEXT", "CARD"});
    messageType["default"] = "CUSTOMER_TEXT";
    p["messageType"] = std::move(messageType);
    p["conversationID"] = prop("string", "会话 ID。为空时由系统自动创建或按接收方查找。");
    Json entrance = prop("string", "消息发送入口。默认 tarvo-cli。");
    entrance["default"] = "tarvo-cli";
    p["entranceSource"] = std::move(entrance);
    // An upstream that keeps the request wrapped beside its site selector
    // (the shape the reply road sends) keeps both; the names above serve the
    // upstream whose wrapper is the only parameter and is lifted.
    Json domain = prop("string", "消息所属站点。ULVO 或 TARVO。");
    domain["enum"] = Json::array({"ULVO", "TARVO"});
    p["domainEnum"] = std::move(domain);
    p["sendRequest"] = prop("object", "发送请求：receiverZelID、content、chatToken 等。");
    table["send_msg"] = objectSchema(std::move(p), {"receiverZelID", "content", "chatToken"});
  }
  return table;
}

}  // namespace

std::expected<Json, errors::Error> ParseResponseOverrides(std::string_view document) {
  if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  auto decoded = jsonstrict::Decode(document, {.numbers = jsonstrict::NumberMode::Native});
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  if (!decoded->is_object()) return std::unexpected(errors::New("the document is not a JSON object"));
  for (const auto& [name, schema] : decoded->items()) {
    if (!schema.is_object()) {
      return std::unexpected(errors::New(fmt::format("the entry {} is not a JSON object", name)));
    }
  }
  return std::move(*decoded);
}

const Json& ResponseOverrideTable() {
  static const Json table = [] {
    auto parsed = ParseResponseOverrides(overrides_internal::kToolResponseOverridesJSON);
    if (!parsed) errors::panic("mcp2cli: parse embedded tool_response_overrides.json: " + parsed.error().Text());
    return std::move(*parsed);
  }();
  return table;
}

Json ResponseSchemaForTool(std::string_view rawName, const Json* upstream) {
  const Json& table = ResponseOverrideTable();
  if (auto it = table.find(rawName); it != table.end()) return *it;
  return NormalizeResponseSchema(upstream);
}

const Json* RequestSchemaOverride(std::string_view rawName) {
  static const Json table = buildRequestOverrides();
  auto it = table.find(rawName);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace sellbox::mcp2cli

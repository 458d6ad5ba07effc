#include "discovery/wire.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "cache/store.hpp"
#include "errors/try.hpp"
#include "ir/codec.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::discovery {
namespace wire_internal {

using Json = jsonstrict::Value;
using Result = std::expected<void, errors::Error>;

errors::Error typeError(std::string_view key, std::string_view want) {
  return errors::New(fmt::format("json: {}: want {}", key, want));
}

// Absent and null leave `out` alone.
const Json* member(const Json& obj, std::string_view key) {
  const Json* v = jsonstrict::Member(obj, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Result readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(typeError(key, "string"));
  out = v->get<std::string>();
  return {};
}

Result readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(typeError(key, "boolean"));
  out = v->get<bool>();
  return {};
}

Result readOptBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(typeError(key, "boolean"));
  out = v->get<bool>();
  return {};
}

Result readInt(const Json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number_integer()) return std::unexpected(typeError(key, "integer"));
  out = v->get<std::int64_t>();
  return {};
}

Result readStrings(const Json& obj, std::string_view key, ir::StringList& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(typeError(key, "array of strings"));
  out.clear();
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(typeError(key, "array of strings"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result readObject(const Json& obj, std::string_view key, const Json*& out) {
  out = member(obj, key);
  if (out != nullptr && !out->is_object()) return std::unexpected(typeError(key, "object"));
  return {};
}

// A catalog-model record embedded under `key`.
template <class T>
Result readModel(const Json& obj, std::string_view key, std::optional<T>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  T value;
  if (auto ok = ir::FromJSON(*v, value); !ok) return std::unexpected(errors::Wrapf(key, ok.error()));
  out = std::move(value);
  return {};
}


Result readAsync(const Json& obj, std::optional<AsyncWire>& out) {
  const Json* v = nullptr;
  SELLBOX_TRY(readObject(obj, "async", v));
  if (v == nullptr) return {};
  AsyncWire a;
  SELLBOX_TRY(readString(*v, "taskIdPath", a.TaskIDPath));
  SELLBOX_TRY(readString(*v, "pollTool", a.PollTool));
  SELLBOX_TRY(readString(*v, "pollIdParam", a.PollIDParam));
  SELLBOX_TRY(readString(*v, "statusPath", a.StatusPath));
  SELLBOX_TRY(readStrings(*v, "successStates", a.SuccessStates));
  SELLBOX_TRY(readStrings(*v, "failureStates", a.FailureStates));
  SELLBOX_TRY(readString(*v, "defaultInterval", a.DefaultInterval));
  SELLBOX_TRY(readString(*v, "defaultTimeout", a.DefaultTimeout));
  out = std::move(a);
  return {};
}

// Keys shared by the overlay's tools and the detail's tools.
template <class T>
Result readToolExtras(const Json& obj, T& t) {
  SELLBOX_TRY(readOptBool(obj, "supportsDryRun", t.SupportsDryRun));
  SELLBOX_TRY(readOptBool(obj, "paginated", t.Paginated));
  SELLBOX_TRY(readString(obj, "paginationType", t.PaginationType));
  SELLBOX_TRY(readString(obj, "pageParam", t.PageParam));
  SELLBOX_TRY(readString(obj, "cursorParam", t.CursorParam));
  SELLBOX_TRY(readString(obj, "limitParam", t.LimitParam));
  SELLBOX_TRY(readOptBool(obj, "idempotent", t.Idempotent));
  SELLBOX_TRY(readString(obj, "idempotencyKeyParam", t.IdempotencyKeyParam));
  SELLBOX_TRY(readStrings(obj, "protocolHints", t.ProtocolHints));
  SELLBOX_TRY(readAsync(obj, t.Async));
  SELLBOX_TRY(readModel(obj, "compatibility", t.Compatibility));
  SELLBOX_TRY(readModel(obj, "artifactInput", t.ArtifactInput));
  SELLBOX_TRY(readModel(obj, "artifactOutput", t.ArtifactOutput));
  SELLBOX_TRY(readModel(obj, "selectors", t.Selectors));
  return {};
}

Result readCLITool(const Json& obj, CLITool& t) {
  if (!obj.is_object()) return std::unexpected(typeError("tools", "object of tools"));
  SELLBOX_TRY(readString(obj, "name", t.Name));
  SELLBOX_TRY(readString(obj, "cliName", t.CLIName));
  SELLBOX_TRY(readString(obj, "title", t.Title));
  SELLBOX_TRY(readString(obj, "description", t.Description));
  SELLBOX_TRY(readBool(obj, "isSensitive", t.IsSensitive));
  SELLBOX_TRY(readString(obj, "group", t.Group));
  SELLBOX_TRY(readString(obj, "groupDescription", t.GroupDescription));
  SELLBOX_TRY(readStrings(obj, "aliases", t.Aliases));
  SELLBOX_TRY(readBool(obj, "hidden", t.Hidden));
  const Json* flags = nullptr;
  SELLBOX_TRY(readObject(obj, "flags", flags));
  if (flags != nullptr) {
    for (const auto& [name, hint] : flags->items()) {
      if (hint.is_null()) continue;
      if (!hint.is_object()) return std::unexpected(typeError("flags", "object of flag hints"));
      CLIFlagHint h;
      SELLBOX_TRY(readString(hint, "alias", h.Alias));
      SELLBOX_TRY(readString(hint, "shorthand", h.Shorthand));
      t.Flags[name] = std::move(h);
    }
  }
  return readToolExtras(obj, t);
}

Result readOverlay(const Json& obj, CLIOverlay& o, bool withTools) {
  if (!obj.is_object()) return std::unexpected(typeError("cli", "object"));
  SELLBOX_TRY(readString(obj, "id", o.ID));
  SELLBOX_TRY(readString(obj, "command", o.Command));
  SELLBOX_TRY(readString(obj, "parent", o.Parent));
  SELLBOX_TRY(readString(obj, "description", o.Description));
  SELLBOX_TRY(readStrings(obj, "prefixes", o.Prefixes));
  SELLBOX_TRY(readStrings(obj, "aliases", o.Aliases));
  SELLBOX_TRY(readString(obj, "group", o.Group));
  SELLBOX_TRY(readBool(obj, "skip", o.Skip));
  SELLBOX_TRY(readBool(obj, "hidden", o.Hidden));
  const Json* groups = nullptr;
  SELLBOX_TRY(readObject(obj, "groups", groups));
  if (groups != nullptr) {
    for (const auto& [name, def] : groups->items()) {
      if (def.is_null()) continue;
      if (!def.is_object()) return std::unexpected(typeError("groups", "object of group definitions"));
      CLIGroupDef g;
      SELLBOX_TRY(readString(def, "description", g.Description));
      o.Groups[name] = std::move(g);
    }
  }
  SELLBOX_TRY(readModel(obj, "compatibility", o.Compatibility));
  if (!withTools) return {};
  const Json* tools = nullptr;
  SELLBOX_TRY(readObject(obj, "tools", tools));
  if (tools != nullptr) {
    for (const auto& [name, def] : tools->items()) {
      if (def.is_null()) continue;
      CLITool t;
      SELLBOX_TRY(readCLITool(def, t));
      o.Tools[name] = std::move(t);
    }
  }
  return {};
}

Result readListResult(const Json& obj, std::string_view key, RegistryListResult& out) {
  const Json* v = nullptr;
  SELLBOX_TRY(readObject(obj, key, v));
  if (v == nullptr) return {};
  SELLBOX_TRY(readString(*v, "version", out.Version));
  const Json* servers = member(*v, "servers");
  if (servers == nullptr) return {};
  if (!servers->is_array()) return std::unexpected(typeError("servers", "array"));
  for (const auto& item : *servers) {
    if (!item.is_object()) return std::unexpected(typeError("servers", "array of objects"));
    RegistryEnvelope env;
    const Json* server = nullptr;
    SELLBOX_TRY(readObject(item, "server", server));
    if (server != nullptr) {
      SELLBOX_TRY(readString(*server, "domainName", env.Server.DomainName));
      SELLBOX_TRY(readString(*server, "callType", env.Server.CallType));
      SELLBOX_TRY(readString(*server, "callUrl", env.Server.CallURL));
      SELLBOX_TRY(readString(*server, "detailUrl", env.Server.DetailURL));
    }
    if (const Json* cli = member(item, "cli")) SELLBOX_TRY(readOverlay(*cli, env.CLI, true));
    out.Servers.push_back(std::move(env));
  }
  return {};
}

Result readDetailResult(const Json& obj, std::string_view key, DetailResult& out) {
  const Json* v = nullptr;
  SELLBOX_TRY(readObject(obj, key, v));
  if (v == nullptr) return {};
  SELLBOX_TRY(readString(*v, "domainName", out.DomainName));
  SELLBOX_TRY(readString(*v, "name", out.Name));
  SELLBOX_TRY(readString(*v, "description", out.Description));
  const Json* tools = member(*v, "tools");
  if (tools == nullptr) return {};
  if (!tools->is_array()) return std::unexpected(typeError("tools", "array"));
  for (const auto& item : *tools) {
    if (!item.is_object()) return std::unexpected(typeError("tools", "array of objects"));
    DetailTool t;
    SELLBOX_TRY(readString(item, "toolName", t.ToolName));
    SELLBOX_TRY(readString(item, "toolTitle", t.ToolTitle));
    SELLBOX_TRY(readString(item, "toolDesc", t.ToolDesc));
    SELLBOX_TRY(readBool(item, "isSensitive", t.IsSensitive));
    SELLBOX_TRY(readString(item, "actionVersion", t.ActionVersion));
    SELLBOX_TRY(readString(item, "toolRequest", t.ToolRequest));
    SELLBOX_TRY(readString(item, "toolResponse", t.ToolResponse));
    SELLBOX_TRY(readToolExtras(item, t));
    out.Tools.push_back(std::move(t));
  }
  return {};
}

std::expected<Json, errors::Error> decodeDocument(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (!doc->is_object()) return std::unexpected(errors::New("json: reply is not an object"));
  return std::move(*doc);
}

Json overlayJSON(const CLIOverlay& o) {
  Json out = Json::object();
  if (!o.ID.empty()) out["id"] = o.ID;
  out["command"] = o.Command;
  if (!o.Parent.empty()) out["parent"] = o.Parent;
  out["description"] = o.Description;
  if (!o.Prefixes.empty()) out["prefixes"] = o.Prefixes;
  if (!o.Aliases.empty()) out["aliases"] = o.Aliases;
  if (!o.Group.empty()) out["group"] = o.Group;
  if (o.Skip) out["skip"] = true;
  if (o.Hidden) out["hidden"] = true;
  if (!o.Groups.empty()) {
    Json groups = Json::object();
    for (const auto& [name, def] : o.Groups) groups[name] = Json{{"description", def.Description}};
    out["groups"] = std::move(groups);
  }
  if (o.Compatibility) out["compatibility"] = ir::ToJSON(*o.Compatibility);
  return out;
}


CLIOverlay normalizeCLIOverlay(const CLIOverlay& in) {
  CLIOverlay out = in;
  for (auto& [key, tool] : out.Tools) {
    if (tool.Name.empty()) tool.Name = key;
  }
  for (const auto& [key, tool] : out.Tools) {
    std::string group = strutil::Trim(tool.Group);
    if (group.empty()) continue;
    auto it = out.Groups.find(group);
    if (it != out.Groups.end() && !strutil::Blank(it->second.Description)) continue;
    std::string description = strutil::Trim(tool.GroupDescription);
    if (!description.empty()) out.Groups[group].Description = description;
  }
  return out;
}

void applyDeclaredProtocol(ir::Tool& tool, const std::optional<bool>& paginated, std::string_view paginationType,
                           std::string_view pageParam, std::string_view cursorParam, std::string_view limitParam,
                           const std::optional<bool>& idempotent, std::string_view idempotencyKeyParam) {
  if (paginated) tool.Paginated = *paginated;
  auto set = [](std::string& field, std::string_view value) {
    if (!strutil::Blank(value)) field = strutil::Trim(value);
  };
  set(tool.PaginationType, paginationType);
  set(tool.PageParam, pageParam);
  set(tool.CursorParam, cursorParam);
  set(tool.LimitParam, limitParam);
  set(tool.IdempotencyKeyParam, idempotencyKeyParam);
  if (idempotent) {
    tool.Idempotent = *idempotent;
    tool.IdempotentSource = "registry_declared";
  }
}

template <class T>
void applyDeclaredProtocolOf(ir::Tool& tool, const T& src) {
  applyDeclaredProtocol(tool, src.Paginated, src.PaginationType, src.PageParam, src.CursorParam, src.LimitParam,
                        src.Idempotent, src.IdempotencyKeyParam);
}

void applyDeclaredAsync(ir::Tool& tool, const std::optional<AsyncWire>& decl) {
  if (!decl) return;
  std::string taskID = strutil::Trim(decl->TaskIDPath);
  std::string pollTool = strutil::Trim(decl->PollTool);
  std::string statusPath = strutil::Trim(decl->StatusPath);
  if (taskID.empty() || pollTool.empty() || statusPath.empty()) return;
  ir::AsyncSpec spec;
  spec.TaskIDPath = taskID;
  spec.PollTool = pollTool;
  spec.PollIDParam = strutil::Trim(decl->PollIDParam);
  spec.StatusPath = statusPath;
  spec.SuccessStates = decl->SuccessStates;
  spec.FailureStates = decl->FailureStates;
  spec.DefaultInterval = strutil::Trim(decl->DefaultInterval);
  spec.DefaultTimeout = strutil::Trim(decl->DefaultTimeout);
  tool.Async = std::move(spec);
}

std::optional<ir::Schema> parseSchema(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ir::Schema schema;
  if (!ir::FromJSON(*doc, schema)) return std::nullopt;
  return schema;
}

// The message server's send tool declares its domain selector as an object
// although the server takes one of two words.
void applyKnownInputSchemaFixes(const ServerConfig& server, ir::Tool& tool) {
  if (!strutil::EqualFold(strutil::Trim(server.DomainName), "message")) return;
  if (!strutil::EqualFold(strutil::Trim(tool.RPCName), "send_msg")) return;
  if (!tool.InputSchema) return;
  auto it = tool.InputSchema->Properties.find("domainEnum");
  if (it == tool.InputSchema->Properties.end()) return;
  if (!strutil::EqualFold(strutil::Trim(it->second.Type), "object")) return;
  it->second.Type = "string";
  if (it->second.Enum.empty()) it->second.Enum = {"ULVO", "TARVO"};
}

// The registry's reading: null is absent, unknown keys are ignored, a wrong
// type reads "json: <key>: want <kind>"; the records inside a record are read
// after its plain members.
struct wireDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{
      .order = jsonstrict::fields::Order::Levels, .null_items_empty = false, .null_record_empty = false};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    using jsonstrict::fields::Expect;
    switch (m.expected) {
      case Expect::Object: return typeError(m.member, "object");
      case Expect::Bool: return typeError(m.field, "boolean");
      case Expect::Integer:
      case Expect::IntegerRange: return typeError(m.field, "integer");
      case Expect::List:
      case Expect::TextItem: return typeError(m.field, "array of strings");
      case Expect::Map: return typeError(m.field, "object");
      default: return typeError(m.field, "string");
    }
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("json: {}: missing", key)); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("json: {}: unknown", key));
  }
};

// A kept overlay: written without its tools, read without them.
struct wireOverlayCodec {
  static bool Empty(const CLIOverlay& /*o*/) { return false; }
  static bool Same(const CLIOverlay& a, const CLIOverlay& b) { return a == b; }
  static Json Write(const CLIOverlay& o) { return overlayJSON(o); }
  template <class D>
  static Result Read(const Json& v, std::string_view /*key*/, CLIOverlay& out) {
    return readOverlay(v, out, false);
  }
};

}  // namespace wire_internal

using namespace wire_internal;  // NOLINT

static const auto& FieldsOf(std::type_identity<DetailLocator>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<DetailLocator>(
      "detail_locator", f::Bytes::Frozen, f::Member("domain_name", &DetailLocator::DomainName),
      f::Member("detail_url", &DetailLocator::DetailURL));
  return table;
}

// The overlay and the locator are read after the texts (status included),
// in that order, as the cache has always been read.
static const auto& FieldsOf(std::type_identity<ServerConfig>) {
  namespace f = jsonstrict::fields;
  using S = ServerConfig;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<S>(
      "server configuration", f::Bytes::Frozen, f::Member("key", &S::Key), f::Member("domain_name", &S::DomainName, omit),
      f::Member("call_type", &S::CallType, omit), f::Member("name", &S::Name),
      f::Member("description", &S::Description, omit), f::Member("endpoint", &S::Endpoint),
      f::Member("command", &S::Command), f::MemberWith<f::ReadLast<wireOverlayCodec>>("cli", &S::CLI),
      f::MemberWith<f::ReadLast<f::ValueCodec<DetailLocator>>>("detail_locator", &S::Locator),
      f::Member("status", &S::Status, omit));
  return table;
}

bool DetailResult::Empty() const {
  return strutil::Blank(DomainName) && strutil::Blank(Name) && strutil::Blank(Description) && Tools.empty();
}

std::expected<RegistryListResponse, errors::Error> DecodeRegistryList(std::string_view text) {
  auto doc = decodeDocument(text);
  if (!doc) return std::unexpected(doc.error());
  RegistryListResponse out;
  RegistryListResult result;
  auto ok = [&]() -> Result {
    SELLBOX_TRY(readBool(*doc, "success", out.Success));
    SELLBOX_TRY(readString(*doc, "message", out.Message));
    SELLBOX_TRY(readInt(*doc, "code", out.Code));
    SELLBOX_TRY(readListResult(*doc, "data", out.Data));
    return readListResult(*doc, "result", result);
  }();
  if (!ok) return std::unexpected(ok.error());
  if (out.Data.Servers.empty() && !result.Servers.empty()) out.Data = std::move(result);
  return out;
}

std::expected<DetailResponse, errors::Error> DecodeDetail(std::string_view text) {
  auto doc = decodeDocument(text);
  if (!doc) return std::unexpected(doc.error());
  DetailResponse out;
  DetailResult result;
  auto ok = [&]() -> Result {
    SELLBOX_TRY(readBool(*doc, "success", out.Success));
    SELLBOX_TRY(readString(*doc, "message", out.Message));
    SELLBOX_TRY(readInt(*doc, "code", out.Code));
    SELLBOX_TRY(readString(*doc, "category", out.Category));
    SELLBOX_TRY(readOptBool(*doc, "retryable", out.Retryable));
    SELLBOX_TRY(readString(*doc, "traceId", out.TraceID));
    SELLBOX_TRY(readDetailResult(*doc, "data", out.Data));
    return readDetailResult(*doc, "result", result);
  }();
  if (!ok) return std::unexpected(ok.error());
  Json cached = std::move(*doc);
  if (out.Data.Empty() && !result.Empty()) {
    out.Data = std::move(result);
    cached["data"] = cached["result"];
  }
  cached.erase("result");
  out.Encoded = jsonstrict::Encode(cached);
  return out;
}

std::string EncodeServerConfigs(const std::vector<ServerConfig>& servers) {
  Json out = Json::array();
  for (const auto& s : servers) out.push_back(jsonstrict::fields::Encode(s));
  return jsonstrict::Encode(out);
}

std::expected<std::vector<ServerConfig>, errors::Error> DecodeServerConfigs(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (doc->is_null()) return std::vector<ServerConfig>{};
  if (!doc->is_array()) return std::unexpected(errors::New("json: server configurations: want array"));
  std::vector<ServerConfig> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::unexpected(typeError("server configurations", "array of objects"));
    ServerConfig s;
    if (auto ok = jsonstrict::fields::Decode<wireDialect>(item, s); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(s));
  }
  return out;
}

RegistryServers NormalizeRegistryServers(const RegistryListResponse& reply) {
  RegistryServers out;
  for (const auto& env : reply.Data.Servers) {
    std::string domain = strutil::Trim(env.Server.DomainName);
    std::string callType = strutil::Lower(strutil::Trim(env.Server.CallType));
    std::string callURL = strutil::Trim(env.Server.CallURL);
    std::string detailURL = strutil::Trim(env.Server.DetailURL);
    std::string command = strutil::Trim(env.CLI.Command);
    if (domain.empty() || callType.empty() || callURL.empty() || detailURL.empty() || command.empty()) continue;
    // The key names cache entries ("tools_<key>", "versions_<key>"); a remote
    // value that could leave the cache directory is refused here, once.
    if (!cache::ValidExactKey(domain)) {
      out.Warnings.push_back(
          fmt::format("registry server {} skipped: its domain name is not a valid cache key", strutil::Quote(domain)));
      continue;
    }
    ServerConfig s;
    s.Key = domain;
    s.DomainName = domain;
    s.CallType = callType;
    s.Name = command;
    s.Description = strutil::Trim(env.CLI.Description);
    s.Endpoint = callURL;
    s.Command = command;
    s.Locator = DetailLocator{domain, detailURL};
    s.CLI = normalizeCLIOverlay(env.CLI);
    out.Servers.push_back(std::move(s));
  }
  return out;
}

std::optional<ToolMap> EffectiveToolMap(const CLIOverlay& overlay) {
  if (overlay.Tools.empty()) return std::nullopt;
  ToolMap out = overlay.Tools;
  for (auto& [key, tool] : out) {
    if (tool.Name.empty()) tool.Name = key;
  }
  return out;
}

ir::StringList MergeProtocolHints(const ir::StringList& base, const ir::StringList& extra) {
  if (extra.empty()) return base;
  ir::StringList out;
  std::set<std::string> seen;
  for (const auto* list : {&base, &extra}) {
    for (const auto& hint : *list) {
      std::string h = strutil::Trim(hint);
      if (h.empty() || !seen.insert(h).second) continue;
      out.push_back(std::move(h));
    }
  }
  return out;
}

ir::Tool BuildToolFromDetail(const std::optional<ToolMap>& tools, const DetailTool& detail,
                             const ServerConfig& server) {
  const CLITool* overlay = nullptr;
  if (tools) {
    if (auto it = tools->find(detail.ToolName); it != tools->end()) overlay = &it->second;
  }
  ir::Tool tool;
  tool.RPCName = detail.ToolName;
  tool.CLIName = detail.ToolName;
  tool.Title = detail.ToolTitle;
  tool.Description = detail.ToolDesc;
  tool.Sensitive = detail.IsSensitive;
  tool.ActionVersion = detail.ActionVersion;
  tool.ProtocolHints = MergeProtocolHints({}, detail.ProtocolHints);
  tool.Compatibility = detail.Compatibility;
  tool.ArtifactInput = detail.ArtifactInput;
  tool.ArtifactOutput = detail.ArtifactOutput;
  tool.Selectors = detail.Selectors;
  tool.SupportsDryRun = detail.SupportsDryRun;
  if (overlay != nullptr) {
    if (!overlay->CLIName.empty()) tool.CLIName = overlay->CLIName;
    if (!overlay->Title.empty()) tool.Title = overlay->Title;
    if (!overlay->Description.empty()) tool.Description = overlay->Description;
    if (!strutil::Blank(overlay->Group)) tool.Group = strutil::Trim(overlay->Group);
    if (!overlay->Aliases.empty()) tool.Aliases = overlay->Aliases;
    if (overlay->IsSensitive) tool.Sensitive = true;
    tool.Hidden = overlay->Hidden;
    tool.ProtocolHints = MergeProtocolHints(tool.ProtocolHints, overlay->ProtocolHints);
    for (const auto& [name, hint] : overlay->Flags) {
      ir::FlagHint fh;
      fh.PropertyName = name;
      fh.Shorthand = hint.Shorthand;
      fh.Alias = hint.Alias;
      tool.FlagHints.push_back(std::move(fh));
    }
    if (overlay->Compatibility) tool.Compatibility = overlay->Compatibility;
    if (overlay->ArtifactInput) tool.ArtifactInput = overlay->ArtifactInput;
    if (overlay->ArtifactOutput) tool.ArtifactOutput = overlay->ArtifactOutput;
    if (overlay->Selectors) tool.Selectors = overlay->Selectors;
    applyDeclaredProtocolOf(tool, *overlay);
    applyDeclaredAsync(tool, overlay->Async);
    if (!detail.SupportsDryRun) tool.SupportsDryRun = overlay->SupportsDryRun;
  }
  // The detail speaks last where it declares anything.
  applyDeclaredProtocolOf(tool, detail);
  applyDeclaredAsync(tool, detail.Async);
  tool.InputSchema = parseSchema(detail.ToolRequest);
  applyKnownInputSchemaFixes(server, tool);
  tool.OutputSchema = parseSchema(detail.ToolResponse);
  return tool;
}

std::vector<ir::Tool> BuildToolsFromDetail(const DetailResponse& detail, const ServerConfig& server) {
  auto tools = EffectiveToolMap(server.CLI);
  std::vector<ir::Tool> out;
  out.reserve(detail.Data.Tools.size());
  for (const auto& t : detail.Data.Tools) out.push_back(BuildToolFromDetail(tools, t, server));
  return out;
}

ir::Catalog BuildCatalog(const std::vector<ServerConfig>& servers,
                         const std::map<std::string, std::vector<ir::Tool>>& tools) {
  ir::Catalog catalog;
  for (const auto& s : servers) {
    ir::Product p;
    p.ID = !strutil::Blank(s.DomainName) ? s.DomainName : s.Key;
    p.DomainName = p.ID;
    p.ServiceName = p.ID;
    p.CallType = strutil::Blank(s.CallType) ? "mcp" : s.CallType;
    p.DisplayName = s.Name;
    p.Description = s.Description;
    p.ServerKey = s.Key;
    p.Endpoint = s.Endpoint;
    p.Command = s.Command;
    p.Aliases = s.CLI.Aliases;
    p.Prefixes = s.CLI.Prefixes;
    p.Parent = s.CLI.Parent;
    p.Group = s.CLI.Group;
    p.Hidden = s.CLI.Hidden;
    p.Skip = s.CLI.Skip;
    p.Compatibility = s.CLI.Compatibility;
    for (const auto& [name, def] : s.CLI.Groups) p.GroupDefs[name] = def.Description;
    if (auto it = tools.find(s.Key); it != tools.end()) p.Tools = it->second;
    catalog.Products.push_back(std::move(p));
  }
  return catalog;
}

}  // namespace sellbox::discovery

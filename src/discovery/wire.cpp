// The registry list and detail replies and the kept server configurations, read through field tables into the
// records the catalog build uses, then the build itself: one product per server, its tools from the detail
// refined by the server's CLI overlay. The detail speaks last where it declares anything, and the stored bytes
// and fault texts are read back by later builds, so they must not drift.
#include "discovery/wire.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "cache/store.hpp"
#include "ir/codec.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::discovery {
namespace wire_internal {

using Json = jsonstrict::Value;
using Result = std::expected<void, errors::Error>;

// Type faults share this form, for example "json: tools: want array". The wording is kept stable
// because later builds read it.
errors::Error typeError(std::string_view key, std::string_view want) {
  return errors::New(fmt::format("json: {}: want {}", key, want));
}

// Used for replies, which must be objects: an array, a null or a bare value stops here, so the
// callers can reach members by key. The kept configurations are an array and may be null, so
// DecodeServerConfigs does its own check.
std::expected<Json, errors::Error> decodeDocument(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (!doc->is_object()) return std::unexpected(errors::New("json: reply is not an object"));
  return std::move(*doc);
}

// Works on a copy and leaves the reply as received. The names are filled first; then group
// descriptions given on tools are lifted into the group table. That table is written to the cache
// while the tools are not, so the descriptions outlive them.
CLIOverlay normalizeCLIOverlay(const CLIOverlay& in) {
  CLIOverlay out = in;
  for (auto& [key, tool] : out.Tools) {
    // A tool listed as "list_orders" with no name of its own is named "list_orders".
    if (tool.Name.empty()) tool.Name = key;
  }
  for (const auto& [key, tool] : out.Tools) {
    std::string group = strutil::Trim(tool.Group);
    if (group.empty()) continue;
    auto it = out.Groups.find(group);
    // A group that already has a description keeps it, so the first tool in map order that offers
    // one wins. If "a" names group "g" without a description and "b" gives "Orders", the group
    // gets "Orders".
    if (it != out.Groups.end() && !strutil::Blank(it->second.Description)) continue;
    std::string description = strutil::Trim(tool.GroupDescription);
    // The group is created only when there is a description to store, so a tool that merely names
    // a group adds no empty entry.
    if (!description.empty()) out.Groups[group].Description = description;
  }
  return out;
}

// Overwrites what the source declares and leaves the rest, so calling it for the overlay and then
// for the detail lets the detail win field by field. The optional flags keep "false" apart from
// "not declared": a detail with paginated false turns off an overlay's true.
void applyDeclaredProtocol(ir::Tool& tool, const std::optional<bool>& paginated, std::string_view paginationType,
                           std::string_view pageParam, std::string_view cursorParam, std::string_view limitParam,
                           const std::optional<bool>& idempotent, std::string_view idempotencyKeyParam) {
  if (paginated) tool.Paginated = *paginated;
  // A blank text counts as undeclared and cannot clear an earlier value.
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
    // Set for a declared false as well, since it records who decided and not what was decided.
    tool.IdempotentSource = "registry_declared";
  }
}

// The overlay's tool and the detail's tool are separate types with the same member names, so one
// template serves both. A protocol field added to one must be added to the other.
template <class T>
void applyDeclaredProtocolOf(ir::Tool& tool, const T& src) {
  applyDeclaredProtocol(tool, src.Paginated, src.PaginationType, src.PageParam, src.CursorParam, src.LimitParam,
                        src.Idempotent, src.IdempotencyKeyParam);
}

// The declaration counts only as a whole. Without the task id path, the poll tool and the status
// path it is ignored, and what an earlier source set remains. A detail that names just a poll tool
// therefore leaves the overlay's declaration in force.
void applyDeclaredAsync(ir::Tool& tool, const std::optional<AsyncWire>& decl) {
  if (!decl) return;
  std::string taskID = strutil::Trim(decl->TaskIDPath);
  std::string pollTool = strutil::Trim(decl->PollTool);
  std::string statusPath = strutil::Trim(decl->StatusPath);
  if (taskID.empty() || pollTool.empty() || statusPath.empty()) return;
  // Starts from an empty record, so a complete declaration replaces the earlier one outright. If
  // the overlay gave a poll id parameter and the detail does not, the result has none.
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

// Text that does not parse, is not an object or does not fit the schema model gives no schema
// instead of an error. One unusable schema thus costs a tool its schema and not the whole detail.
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
  // Touches the property only while it is declared as an object, so a schema that already uses
  // another type passes unchanged.
  if (!strutil::EqualFold(strutil::Trim(it->second.Type), "object")) return;
  it->second.Type = "string";
  // A list of allowed words from the registry itself takes precedence over the built-in pair.
  if (it->second.Enum.empty()) it->second.Enum = {"ULVO", "TARVO"};
}

// The registry's reading: null is absent, unknown keys are ignored, a wrong
// type reads "json: <key>: want <kind>". The kept server configurations read
// the records inside a record after its plain members.
struct WireDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{.order = jsonstrict::fields::Order::Levels,
                                                    .null_items_empty = false,
                                                    .null_record_empty = false,
                                                    .null_values_absent = true};
  // Chooses the text from what the table expected and where the value stood. Inside a list or a
  // map the fault is reported under the enclosing member's key and describes the whole shape, as
  // in "json: servers: want array of objects".
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    using jsonstrict::fields::Expect;
    using jsonstrict::fields::Place;
    switch (m.expected) {
      case Expect::Object:
        // Map tables are named in the singular: "object of flag hints".
        if (m.place == Place::MapValue) return typeError(m.member, fmt::format("object of {}s", m.field));
        return typeError(m.member, m.place == Place::ListItem ? "array of objects" : "object");
      case Expect::Bool: return typeError(m.field, "boolean");
      // A number out of range reads the same as a value of the wrong kind.
      case Expect::Integer:
      case Expect::IntegerRange: return typeError(m.field, "integer");
      // An empty item name stands for a list of plain texts; a list of records says just "array".
      case Expect::List: return typeError(m.field, m.item.empty() ? "array of strings" : "array");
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

// Replies are read member by member in table order, and only they carry an
// overlay's tools.
struct WireOverlayTools {};
// The empty base is a marker: the overlay's table reads `tools` only under a dialect that derives
// from it. Decoding with WireDialect leaves the tools unread.
struct WireReplyDialect : WireDialect, WireOverlayTools {
  // Hides the rules of the base dialect. Leaving `order` out drops the level order that the kept
  // configurations need.
  static constexpr jsonstrict::fields::Rules kRules{
      .null_items_empty = false, .null_record_empty = false, .null_values_absent = true};
};

// A catalog-model record embedded under a key, in the model's own codec
// (its faults prefixed by the key).
struct WireModel {
  template <class T>
  static bool Empty(const std::optional<T>& v) {
    // Absent counts as empty, so a member marked to be omitted when empty is not written. A record
    // that is present is written even if its own fields are blank.
    return !v.has_value();
  }
  template <class T>
  static bool Same(const std::optional<T>& a, const std::optional<T>& b) {
    return a == b;
  }
  template <class T>
  static Json Write(const std::optional<T>& v) {
    return v ? ir::ToJSON(*v) : Json(nullptr);
  }
  template <class D, class T>
  static Result Read(const Json& v, std::string_view key, std::optional<T>& out) {
    // Read into a local first, so a failed read leaves `out` as it was.
    T value;
    if (auto ok = ir::FromJSON(v, value); !ok) return std::unexpected(errors::Wrapf(key, ok.error()));
    out = std::move(value);
    return {};
  }
};

}  // namespace wire_internal

using namespace wire_internal;  // NOLINT

// The pieces of a reply with both `data` and `result`.
struct WireListReply {
  // The server list may arrive under `data` or under `result`. Both are read, and
  // DecodeRegistryList then settles on one.
  RegistryListResponse Reply;
  RegistryListResult Result;
};

struct WireDetailReply {
  DetailResponse Reply;
  DetailResult Result;
};

namespace f = jsonstrict::fields;

// The tag parameter picks the overload for a record type and carries no data. Each table is built
// on first use and handed out by reference from then on.
static const auto& FieldsOf(std::type_identity<AsyncWire>) {
  using A = AsyncWire;
  static const auto table = f::Record<A>(
      "async", f::Bytes::Free, f::Member("taskIdPath", &A::TaskIDPath), f::Member("pollTool", &A::PollTool),
      f::Member("pollIdParam", &A::PollIDParam), f::Member("statusPath", &A::StatusPath),
      f::Member("successStates", &A::SuccessStates), f::Member("failureStates", &A::FailureStates),
      f::Member("defaultInterval", &A::DefaultInterval), f::Member("defaultTimeout", &A::DefaultTimeout));
  return table;
}

static const auto& FieldsOf(std::type_identity<CLIFlagHint>) {
  static const auto table = f::Record<CLIFlagHint>("flag hint", f::Bytes::Free,
                                                   f::Member("alias", &CLIFlagHint::Alias),
                                                   f::Member("shorthand", &CLIFlagHint::Shorthand));
  return table;
}

static const auto& FieldsOf(std::type_identity<CLIGroupDef>) {
  // Frozen marks the records that EncodeServerConfigs writes: the configuration, its overlay, the
  // overlay's groups and the locator. A change to a key, its position or its omit rule there
  // changes the cached text that later builds read.
  static const auto table = f::Record<CLIGroupDef>("group definition", f::Bytes::Frozen,
                                                   f::Member("description", &CLIGroupDef::Description));
  return table;
}

// Keys the overlay's tools and the detail's tools share, after their own.
template <class T, class... Own>
static auto wireToolTable(std::string_view name, Own... own) {
  // Replies are read in table order, so moving a member can change which fault is reported when a
  // reply has several.
  return f::Record<T>(
      name, f::Bytes::Free, own..., f::Member("supportsDryRun", &T::SupportsDryRun),
      f::Member("paginated", &T::Paginated), f::Member("paginationType", &T::PaginationType),
      f::Member("pageParam", &T::PageParam), f::Member("cursorParam", &T::CursorParam),
      f::Member("limitParam", &T::LimitParam), f::Member("idempotent", &T::Idempotent),
      f::Member("idempotencyKeyParam", &T::IdempotencyKeyParam), f::Member("protocolHints", &T::ProtocolHints),
      f::Member("async", &T::Async), f::MemberWith<WireModel>("compatibility", &T::Compatibility),
      f::MemberWith<WireModel>("artifactInput", &T::ArtifactInput),
      f::MemberWith<WireModel>("artifactOutput", &T::ArtifactOutput),
      f::MemberWith<WireModel>("selectors", &T::Selectors));
}

static const auto& FieldsOf(std::type_identity<CLITool>) {
  using T = CLITool;
  static const auto table = wireToolTable<T>(
      "tool", f::Member("name", &T::Name), f::Member("cliName", &T::CLIName), f::Member("title", &T::Title),
      f::Member("description", &T::Description), f::Member("isSensitive", &T::IsSensitive),
      f::Member("group", &T::Group), f::Member("groupDescription", &T::GroupDescription),
      f::Member("aliases", &T::Aliases), f::Member("hidden", &T::Hidden), f::Member("flags", &T::Flags));
  return table;
}

// The kept overlay is written without its tools; only a reply's are read.
static const auto& FieldsOf(std::type_identity<CLIOverlay>) {
  using O = CLIOverlay;
  constexpr auto omit = f::Emit::OmitEmpty;
  // `command` and `description` are written even when empty, unlike the members marked `omit`.
  // Since `tools` is never written, a configuration read back from the cache has no tool
  // overrides, and the build falls back to the detail alone for them.
  static const auto table = f::Record<O>(
      "overlay", f::Bytes::Frozen, f::Member("id", &O::ID, omit), f::Member("command", &O::Command),
      f::Member("parent", &O::Parent, omit), f::Member("description", &O::Description),
      f::Member("prefixes", &O::Prefixes, omit), f::Member("aliases", &O::Aliases, omit),
      f::Member("group", &O::Group, omit), f::Member("skip", &O::Skip, omit), f::Member("hidden", &O::Hidden, omit),
      f::Member("groups", &O::Groups, omit), f::MemberWith<WireModel>("compatibility", &O::Compatibility, omit),
      f::MemberWith<f::ReadWhen<WireOverlayTools, f::ValueCodec<ToolMap>>>("tools", &O::Tools, f::Emit::Never));
  return table;
}

static const auto& FieldsOf(std::type_identity<RegistryServer>) {
  using S = RegistryServer;
  static const auto table = f::Record<S>("server", f::Bytes::Free, f::Member("domainName", &S::DomainName),
                                         f::Member("callType", &S::CallType), f::Member("callUrl", &S::CallURL),
                                         f::Member("detailUrl", &S::DetailURL));
  return table;
}

static const auto& FieldsOf(std::type_identity<RegistryEnvelope>) {
  static const auto table =
      f::Record<RegistryEnvelope>("envelope", f::Bytes::Free, f::Member("server", &RegistryEnvelope::Server),
                                  f::Member("cli", &RegistryEnvelope::CLI));
  return table;
}

static const auto& FieldsOf(std::type_identity<RegistryListResult>) {
  static const auto table =
      f::Record<RegistryListResult>("list result", f::Bytes::Free, f::Member("version", &RegistryListResult::Version),
                                    f::Member("servers", &RegistryListResult::Servers));
  return table;
}

static const auto& FieldsOf(std::type_identity<RegistryListResponse>) {
  using R = RegistryListResponse;
  static const auto table =
      f::Record<R>("list reply", f::Bytes::Free, f::Member("success", &R::Success),
                   f::Member("message", &R::Message), f::Member("code", &R::Code), f::Member("data", &R::Data));
  return table;
}

static const auto& FieldsOf(std::type_identity<WireListReply>) {
  // Inline puts the reply's own members on the same level as `result`, so both payload keys are
  // read from one object.
  static const auto table = f::Record<WireListReply>("list reply", f::Bytes::Free, f::Inline(&WireListReply::Reply),
                                                     f::Member("result", &WireListReply::Result));
  return table;
}

static const auto& FieldsOf(std::type_identity<DetailTool>) {
  using T = DetailTool;
  // `toolRequest` and `toolResponse` are texts that hold schemas of their own. They stay unparsed
  // here, so a malformed schema does not fail the decoding of the reply.
  static const auto table = wireToolTable<T>(
      "detail tool", f::Member("toolName", &T::ToolName), f::Member("toolTitle", &T::ToolTitle),
      f::Member("toolDesc", &T::ToolDesc), f::Member("isSensitive", &T::IsSensitive),
      f::Member("actionVersion", &T::ActionVersion), f::Member("toolRequest", &T::ToolRequest),
      f::Member("toolResponse", &T::ToolResponse));
  return table;
}

static const auto& FieldsOf(std::type_identity<DetailResult>) {
  using R = DetailResult;
  static const auto table = f::Record<R>("detail result", f::Bytes::Free, f::Member("domainName", &R::DomainName),
                                         f::Member("name", &R::Name), f::Member("description", &R::Description),
                                         f::Member("tools", &R::Tools));
  return table;
}

static const auto& FieldsOf(std::type_identity<DetailResponse>) {
  using R = DetailResponse;
  static const auto table = f::Record<R>(
      "detail reply", f::Bytes::Free, f::Member("success", &R::Success), f::Member("message", &R::Message),
      f::Member("code", &R::Code), f::Member("category", &R::Category), f::Member("retryable", &R::Retryable),
      f::Member("traceId", &R::TraceID), f::Member("data", &R::Data));
  return table;
}

static const auto& FieldsOf(std::type_identity<WireDetailReply>) {
  static const auto table = f::Record<WireDetailReply>("detail reply", f::Bytes::Free,
                                                       f::Inline(&WireDetailReply::Reply),
                                                       f::Member("result", &WireDetailReply::Result));
  return table;
}

static const auto& FieldsOf(std::type_identity<DetailLocator>) {
  // The cached form has its own spelling: `detail_url` here, `detailUrl` in a registry reply. The
  // two tables are not interchangeable.
  static const auto table = f::Record<DetailLocator>(
      "detail_locator", f::Bytes::Frozen, f::Member("domain_name", &DetailLocator::DomainName),
      f::Member("detail_url", &DetailLocator::DetailURL));
  return table;
}

// The overlay and the locator are read after the texts (status included),
// in that order, as the cache has always been read.
static const auto& FieldsOf(std::type_identity<ServerConfig>) {
  using S = ServerConfig;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<S>(
      "server configuration", f::Bytes::Frozen, f::Member("key", &S::Key), f::Member("domain_name", &S::DomainName, omit),
      f::Member("call_type", &S::CallType, omit), f::Member("name", &S::Name),
      f::Member("description", &S::Description, omit), f::Member("endpoint", &S::Endpoint),
      f::Member("command", &S::Command), f::MemberWith<f::ReadLast<f::ValueCodec<CLIOverlay>>>("cli", &S::CLI),
      f::MemberWith<f::ReadLast<f::ValueCodec<DetailLocator>>>("detail_locator", &S::Locator),
      f::Member("status", &S::Status, omit));
  return table;
}

// Any text that is not blank, or a single tool, makes the payload count as present. A `data`
// holding just a name is therefore kept with its empty tool list, even if `result` has tools.
bool DetailResult::Empty() const {
  return strutil::Blank(DomainName) && strutil::Blank(Name) && strutil::Blank(Description) && Tools.empty();
}

// A reply that reports failure still decodes without error. Its success flag, message and code are
// returned for the caller to judge.
std::expected<RegistryListResponse, errors::Error> DecodeRegistryList(std::string_view text) {
  auto doc = decodeDocument(text);
  if (!doc) return std::unexpected(doc.error());
  WireListReply reply;
  if (auto ok = f::Decode<WireReplyDialect>(*doc, reply); !ok) return std::unexpected(ok.error());
  RegistryListResponse out = std::move(reply.Reply);
  // `result` stands in only when `data` lists no servers and `result` does. It is then taken
  // whole, version included; with both lists empty, `data` stays.
  if (out.Data.Servers.empty() && !reply.Result.Servers.empty()) out.Data = std::move(reply.Result);
  return out;
}

// Returns the reply with its payload in `Data` and a re-encoded copy in `Encoded`. The copy is
// made from the document and not from the records, so it keeps keys that the tables do not know.
std::expected<DetailResponse, errors::Error> DecodeDetail(std::string_view text) {
  auto doc = decodeDocument(text);
  if (!doc) return std::unexpected(doc.error());
  WireDetailReply reply;
  if (auto ok = f::Decode<WireReplyDialect>(*doc, reply); !ok) return std::unexpected(ok.error());
  DetailResponse out = std::move(reply.Reply);
  // The document is given up only after the records have been read from it.
  Json cached = std::move(*doc);
  if (out.Data.Empty() && !reply.Result.Empty()) {
    out.Data = std::move(reply.Result);
    // The copy has to follow the same choice as the records, or reading it back would give an
    // empty payload. A reply with its tools under `result` is encoded with them under `data`.
    cached["data"] = cached["result"];
  }
  // Dropped even when `data` won, so the encoded copy holds one payload and a later read has
  // nothing to choose between. Erasing a missing key does nothing.
  cached.erase("result");
  out.Encoded = jsonstrict::Encode(cached);
  return out;
}

// Writes the servers in the given order, and an empty list as an empty array. The overlay's table
// leaves the tools out.
std::string EncodeServerConfigs(const std::vector<ServerConfig>& servers) {
  Json out = Json::array();
  for (const auto& s : servers) out.push_back(f::Encode(s));
  return jsonstrict::Encode(out);
}

// All or nothing: a single bad entry fails the whole list, and none of those read before it are
// returned.
std::expected<std::vector<ServerConfig>, errors::Error> DecodeServerConfigs(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  // A stored null is an empty list and not a fault.
  if (doc->is_null()) return std::vector<ServerConfig>{};
  if (!doc->is_array()) return std::unexpected(errors::New("json: server configurations: want array"));
  std::vector<ServerConfig> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::unexpected(typeError("server configurations", "array of objects"));
    ServerConfig s;
    // The plain dialect is used on purpose: it reads the nested records last and ignores any
    // `tools` in a stored overlay.
    if (auto ok = f::Decode<WireDialect>(item, s); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(s));
  }
  return out;
}

// Turns the reply into configurations in registry order, trimming the fields it copies out.
// Entries are not merged, so a domain listed twice gives two configurations with the same key.
RegistryServers NormalizeRegistryServers(const RegistryListResponse& reply) {
  RegistryServers out;
  for (const auto& env : reply.Data.Servers) {
    std::string domain = strutil::Trim(env.Server.DomainName);
    // The call type alone is also lowercased, so " MCP " becomes "mcp"; the other values keep
    // their case.
    std::string callType = strutil::Lower(strutil::Trim(env.Server.CallType));
    std::string callURL = strutil::Trim(env.Server.CallURL);
    std::string detailURL = strutil::Trim(env.Server.DetailURL);
    std::string command = strutil::Trim(env.CLI.Command);
    // An entry missing one of these five is dropped without a warning. Warnings are kept for
    // complete entries whose domain name is refused below.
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
    // The command doubles as the name, which BuildCatalog later shows as the product's display
    // name.
    s.Name = command;
    s.Description = strutil::Trim(env.CLI.Description);
    s.Endpoint = callURL;
    s.Command = command;
    s.Locator = DetailLocator{domain, detailURL};
    // The overlay keeps its own command and description as received; the trimmed ones are those
    // set on the configuration above.
    s.CLI = normalizeCLIOverlay(env.CLI);
    out.Servers.push_back(std::move(s));
  }
  return out;
}

// No value means the server has no overrides, as with a configuration read back from the cache.
// Names are filled in again here because a caller may pass an overlay that never went through
// normalizeCLIOverlay.
std::optional<ToolMap> EffectiveToolMap(const CLIOverlay& overlay) {
  if (overlay.Tools.empty()) return std::nullopt;
  ToolMap out = overlay.Tools;
  for (auto& [key, tool] : out) {
    if (tool.Name.empty()) tool.Name = key;
  }
  return out;
}

ir::StringList MergeProtocolHints(const ir::StringList& base, const ir::StringList& extra) {
  // With nothing to add, the base is returned untouched, without trimming or removal of
  // duplicates.
  if (extra.empty()) return base;
  ir::StringList out;
  std::set<std::string> seen;
  // The base goes first, so its order leads and the first of two equal hints stays. Base "a", " b
  // " with extra "b", "c" gives "a", "b", "c".
  for (const auto* list : {&base, &extra}) {
    for (const auto& hint : *list) {
      std::string h = strutil::Trim(hint);
      // The insertion is part of the test: it fails when the trimmed hint was already seen. The
      // set keeps its own copy, so the text can be moved out afterwards.
      if (h.empty() || !seen.insert(h).second) continue;
      out.push_back(std::move(h));
    }
  }
  return out;
}

// Builds the tool in layers: the detail's values first, then the overlay's over them, then the
// detail's protocol and async declarations once more. Names and descriptions therefore favour the
// overlay, while protocol facts favour the detail.
ir::Tool BuildToolFromDetail(const std::optional<ToolMap>& tools, const DetailTool& detail,
                             const ServerConfig& server) {
  const CLITool* overlay = nullptr;
  if (tools) {
    // Matched by the overlay's map key, exactly as spelled; the overlay tool's own name plays no
    // part.
    if (auto it = tools->find(detail.ToolName); it != tools->end()) overlay = &it->second;
  }
  ir::Tool tool;
  tool.RPCName = detail.ToolName;
  tool.CLIName = detail.ToolName;
  tool.Title = detail.ToolTitle;
  tool.Description = detail.ToolDesc;
  tool.Sensitive = detail.IsSensitive;
  tool.ActionVersion = detail.ActionVersion;
  // Merging into an empty base looks redundant but cleans the detail's own list: it trims the
  // hints and drops blanks and repeats.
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
    // The overlay can mark a tool as sensitive but cannot lift the mark set by the detail.
    if (overlay->IsSensitive) tool.Sensitive = true;
    // Copied without a test, unlike the lines around it, so an overlay that says nothing about
    // hiding makes the tool visible.
    tool.Hidden = overlay->Hidden;
    tool.ProtocolHints = MergeProtocolHints(tool.ProtocolHints, overlay->ProtocolHints);
    for (const auto& [name, hint] : overlay->Flags) {
      ir::FlagHint fh;
      fh.PropertyName = name;
      fh.Shorthand = hint.Shorthand;
      fh.Alias = hint.Alias;
      tool.FlagHints.push_back(std::move(fh));
    }
    // These four records are replaced whole and not merged field by field.
    if (overlay->Compatibility) tool.Compatibility = overlay->Compatibility;
    if (overlay->ArtifactInput) tool.ArtifactInput = overlay->ArtifactInput;
    if (overlay->ArtifactOutput) tool.ArtifactOutput = overlay->ArtifactOutput;
    if (overlay->Selectors) tool.Selectors = overlay->Selectors;
    // Has to run before the detail's turn below. With overlay parameters "page" and "size" and a
    // detail that declares only the page parameter "pageNo", the tool ends up with "pageNo" and
    // "size".
    applyDeclaredProtocolOf(tool, *overlay);
    applyDeclaredAsync(tool, overlay->Async);
    if (!detail.SupportsDryRun) tool.SupportsDryRun = overlay->SupportsDryRun;
  }
  // The detail speaks last where it declares anything.
  applyDeclaredProtocolOf(tool, detail);
  applyDeclaredAsync(tool, detail.Async);
  tool.InputSchema = parseSchema(detail.ToolRequest);
  // Must follow the line that sets the input schema, since it edits that schema in place and does
  // nothing without one.
  applyKnownInputSchemaFixes(server, tool);
  tool.OutputSchema = parseSchema(detail.ToolResponse);
  return tool;
}

// Gives one tool for each listing in the detail, in its order and with repeated names kept. An
// override for a tool the detail does not list has no effect. The override map is prepared once
// and shared by all the tools.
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
    // The domain name identifies the product, and the key steps in when it is blank. The same
    // value then serves as domain and service name.
    p.ID = !strutil::Blank(s.DomainName) ? s.DomainName : s.Key;
    p.DomainName = p.ID;
    p.ServiceName = p.ID;
    // A configuration without a call type is treated as "mcp".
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
    // Looked up by the server's key and not by the product ID, so the caller must file the tools
    // under that key. A server without an entry still becomes a product, just with no tools from
    // here.
    if (auto it = tools.find(s.Key); it != tools.end()) p.Tools = it->second;
    catalog.Products.push_back(std::move(p));
  }
  return catalog;
}

}  // namespace sellbox::discovery

#include "ir/codec.hpp"

#include "jsonstrict/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace sellbox::ir {

using Json = nlohmann::ordered_json;

namespace {

// --- writing ---

void putText(Json& obj, const char* key, const std::string& value, bool omitEmpty = true) {
  if (omitEmpty && value.empty()) return;
  obj[key] = value;
}

void putBool(Json& obj, const char* key, bool value) {
  if (value) obj[key] = true;
}

void putOptBool(Json& obj, const char* key, const std::optional<bool>& value) {
  if (value.has_value()) obj[key] = *value;
}

void putList(Json& obj, const char* key, const StringList& values) {
  if (values.empty()) return;
  Json list = Json::array();
  for (const std::string& v : values) list.push_back(v);
  obj[key] = std::move(list);
}

void putMap(Json& obj, const char* key, const StringMap& values) {
  if (values.empty()) return;
  Json map = Json::object();
  for (const auto& [k, v] : values) map[k] = v;
  obj[key] = std::move(map);
}

void putAny(Json& obj, const char* key, const JSONValue& value) {
  if (value && !value->is_null()) obj[key] = *value;
}

template <class T>
void putRecords(Json& obj, const char* key, const std::vector<T>& values, bool omitEmpty = true) {
  if (omitEmpty && values.empty()) return;
  Json list = Json::array();
  for (const T& v : values) list.push_back(ToJSON(v));
  obj[key] = std::move(list);
}

template <class T>
void putOptRecord(Json& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = ToJSON(*value);
}

void putWindow(Json& obj, const CompatibilityWindow& window) {
  putText(obj, "since_cli", window.SinceCLI);
  putText(obj, "until_cli", window.UntilCLI);
  putList(obj, "action_versions", window.ActionVersions);
}

Json propertiesJSON(const std::map<std::string, Property>& properties) {
  Json out = Json::object();
  for (const auto& [name, property] : properties) out[name] = ToJSON(property);
  return out;
}

// --- reading ---

using Result = std::expected<void, errors::Error>;

std::unexpected<errors::Error> typeError(std::string_view key, std::string_view want) {
  return std::unexpected(errors::New(fmt::format("ir: field \"{}\": expected {}", key, want)));
}

// The member, or nullptr when missing or null (both mean "not set").
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result getText(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeError(key, "a string");
  out = v->get<std::string>();
  return {};
}

Result getBool(const Json& obj, const char* key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeError(key, "a boolean");
  out = v->get<bool>();
  return {};
}

Result getOptBool(const Json& obj, const char* key, std::optional<bool>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeError(key, "a boolean");
  out = v->get<bool>();
  return {};
}

Result intOf(const Json& v, const char* key, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError(key, "a 64-bit integer");
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return typeError(key, "an integer");
}

Result getInt(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  return intOf(*v, key, out);
}

Result getOptInt(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  std::int64_t value = 0;
  if (auto r = intOf(*v, key, value); !r) return r;
  out = value;
  return {};
}

Result getList(const Json& obj, const char* key, StringList& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return typeError(key, "an array");
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return typeError(key, "an array of strings");
    }
  }
  return {};
}

Result getMap(const Json& obj, const char* key, StringMap& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return typeError(key, "an object");
  out.clear();
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      out[k];
    } else if (e.is_string()) {
      out[k] = e.get<std::string>();
    } else {
      return typeError(key, "an object of strings");
    }
  }
  return {};
}

Result getAny(const Json& obj, const char* key, JSONValue& out) {
  if (const Json* v = member(obj, key)) out = *v;
  return {};
}

template <class T>
Result getRecords(const Json& obj, const char* key, std::vector<T>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return typeError(key, "an array");
  out.clear();
  out.reserve(v->size());
  for (const Json& e : *v) {
    T record;
    if (auto r = FromJSON(e, record); !r) return r;
    out.push_back(std::move(record));
  }
  return {};
}

template <class T>
Result getOptRecord(const Json& obj, const char* key, std::optional<T>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  T record;
  if (auto r = FromJSON(*v, record); !r) return r;
  out = std::move(record);
  return {};
}

Result getProperties(const Json& obj, const char* key, std::map<std::string, Property>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return typeError(key, "an object");
  out.clear();
  for (const auto& [name, e] : v->items()) {
    Property property;
    if (auto r = FromJSON(e, property); !r) return r;
    out[name] = std::move(property);
  }
  return {};
}

Result getWindow(const Json& obj, CompatibilityWindow& out) {
  if (auto r = getText(obj, "since_cli", out.SinceCLI); !r) return r;
  if (auto r = getText(obj, "until_cli", out.UntilCLI); !r) return r;
  return getList(obj, "action_versions", out.ActionVersions);
}

// Runs the readers in order and stops at the first failure.
#define IR_TRY(expr)                \
  do {                              \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

// Null decodes as the empty record; anything but an object fails.
template <class T>
std::optional<Result> begin(const Json& in, T& out, const char* what) {
  out = T{};
  if (in.is_null()) return Result{};
  if (!in.is_object()) return typeError(what, "an object");
  return std::nullopt;
}

}  // namespace

// --- ToJSON ---

Json ToJSON(const CompatibilityMetadata& v) {
  Json o = Json::object();
  o["version"] = v.Version;
  putRecords(o, "legacy_paths", v.LegacyPaths);
  putRecords(o, "parameter_aliases", v.ParameterAliases);
  putRecords(o, "enum_aliases", v.EnumAliases);
  return o;
}

Json ToJSON(const LegacyPath& v) {
  Json o = Json::object();
  o["path"] = v.Path;
  o["canonical_path"] = v.CanonicalPath;
  o["equivalence"] = v.Equivalence;
  putBool(o, "safe_for_mutation", v.SafeForMutation);
  putWindow(o, v.Window);
  return o;
}

Json ToJSON(const ParameterAlias& v) {
  Json o = Json::object();
  o["alias"] = v.Alias;
  o["parameter"] = v.Parameter;
  putWindow(o, v.Window);
  return o;
}

Json ToJSON(const EnumAlias& v) {
  Json o = Json::object();
  o["parameter"] = v.Parameter;
  o["alias"] = v.Alias;
  o["canonical"] = v.Canonical;
  putWindow(o, v.Window);
  return o;
}

Json ToJSON(const Property& v) {
  Json o = Json::object();
  o["type"] = v.Type;
  putText(o, "description", v.Description);
  putList(o, "enum", v.Enum);
  putAny(o, "default", v.Default);
  if (v.MinLength) o["minLength"] = *v.MinLength;
  if (v.Items) o["items"] = ToJSON(*v.Items);
  if (!v.Properties.empty()) o["properties"] = propertiesJSON(v.Properties);
  putList(o, "required", v.Required);
  return o;
}

Json ToJSON(const Schema& v) {
  Json o = Json::object();
  o["type"] = v.Type;
  if (!v.Properties.empty()) o["properties"] = propertiesJSON(v.Properties);
  putList(o, "required", v.Required);
  return o;
}

Json ToJSON(const Parameter& v) {
  Json o = Json::object();
  o["name"] = v.Name;
  o["type"] = v.Type;
  o["required"] = v.Required;
  o["description"] = v.Description;
  putList(o, "enum", v.Enum);
  putAny(o, "default", v.Default);
  return o;
}

Json ToJSON(const FlagHint& v) {
  Json o = Json::object();
  o["property_name"] = v.PropertyName;
  putText(o, "shorthand", v.Shorthand);
  putText(o, "alias", v.Alias);
  putText(o, "default", v.Default);
  putBool(o, "hidden", v.Hidden);
  putText(o, "env_default", v.EnvDefault);
  putText(o, "transform", v.Transform);
  if (!v.TransformArgs.empty()) {
    Json args = Json::object();
    for (const auto& [k, a] : v.TransformArgs) args[k] = a ? *a : Json(nullptr);
    o["transform_args"] = std::move(args);
  }
  return o;
}

Json ToJSON(const AsyncSpec& v) {
  Json o = Json::object();
  o["task_id_path"] = v.TaskIDPath;
  o["poll_tool"] = v.PollTool;
  o["poll_id_param"] = v.PollIDParam;
  o["status_path"] = v.StatusPath;
  putList(o, "success_states", v.SuccessStates);
  putList(o, "failure_states", v.FailureStates);
  putText(o, "default_interval", v.DefaultInterval);
  putText(o, "default_timeout", v.DefaultTimeout);
  return o;
}

Json ToJSON(const WorkflowMetadata& v) {
  Json o = Json::object();
  putText(o, "resource", v.Resource);
  putText(o, "phase", v.Phase);
  putList(o, "requires", v.Requires);
  putList(o, "produces", v.Produces);
  putText(o, "effect_target", v.EffectTarget);
  putText(o, "retry_strategy", v.RetryStrategy);
  putList(o, "next_actions", v.NextActions);
  return o;
}

Json ToJSON(const ArtifactInputSpec& v) {
  Json o = Json::object();
  o["version"] = v.Version;
  o["parameter"] = v.Parameter;
  o["selector"] = v.Selector;
  o["artifact_type"] = v.ArtifactType;
  putText(o, "producer_command", v.ProducerCommand);
  o["producer_path"] = v.ProducerPath;
  o["schema_version"] = v.SchemaVersion;
  putText(o, "session_parameter", v.SessionParameter);
  putText(o, "account_parameter", v.AccountParameter);
  putText(o, "scope_parameter", v.ScopeParameter);
  return o;
}

Json ToJSON(const ArtifactOutputSpec& v) {
  Json o = Json::object();
  o["version"] = v.Version;
  o["artifact_type"] = v.ArtifactType;
  o["schema_version"] = v.SchemaVersion;
  o["completeness_selector"] = v.CompletenessSelector;
  putText(o, "session_parameter", v.SessionParameter);
  putText(o, "account_parameter", v.AccountParameter);
  putText(o, "scope_parameter", v.ScopeParameter);
  return o;
}

Json ToJSON(const OutputSelector& v) {
  Json o = Json::object();
  o["name"] = v.Name;
  o["jq"] = v.JQ;
  putText(o, "description", v.Description);
  return o;
}

Json ToJSON(const OutputSelectorMetadata& v) {
  Json o = Json::object();
  o["version"] = v.Version;
  putRecords(o, "entries", v.Entries);
  return o;
}

Json ToJSON(const Tool& v) {
  Json o = Json::object();
  o["rpc_name"] = v.RPCName;
  o["cli_name"] = v.CLIName;
  putText(o, "group", v.Group);
  putList(o, "aliases", v.Aliases);
  o["title"] = v.Title;
  o["description"] = v.Description;
  putBool(o, "sensitive", v.Sensitive);
  putOptBool(o, "mutating_override", v.MutatingOverride);
  putOptBool(o, "supports_dry_run", v.SupportsDryRun);
  putText(o, "action_version", v.ActionVersion);
  putOptRecord(o, "input_schema", v.InputSchema);
  putOptRecord(o, "output_schema", v.OutputSchema);
  putBool(o, "hidden", v.Hidden);
  putRecords(o, "flag_hints", v.FlagHints);
  putOptRecord(o, "compatibility", v.Compatibility);
  putOptRecord(o, "artifact_input", v.ArtifactInput);
  putOptRecord(o, "artifact_output", v.ArtifactOutput);
  putOptRecord(o, "selectors", v.Selectors);
  putOptBool(o, "paginated", v.Paginated);
  putText(o, "pagination_type", v.PaginationType);
  putText(o, "page_param", v.PageParam);
  putText(o, "cursor_param", v.CursorParam);
  putText(o, "limit_param", v.LimitParam);
  putOptBool(o, "idempotent", v.Idempotent);
  putText(o, "idempotent_source", v.IdempotentSource);
  putText(o, "idempotency_key_param", v.IdempotencyKeyParam);
  putList(o, "protocol_hints", v.ProtocolHints);
  o["workflow"] = ToJSON(v.Workflow);
  putOptRecord(o, "async", v.Async);
  putText(o, "flattened_wrapper", v.FlattenedWrapper);
  return o;
}

Json ToJSON(const Product& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  putText(o, "domain_name", v.DomainName);
  putText(o, "toolkit", v.Toolkit);
  putText(o, "toolkit_service", v.ToolkitService);
  putText(o, "service_name", v.ServiceName);
  putText(o, "call_type", v.CallType);
  o["display_name"] = v.DisplayName;
  o["description"] = v.Description;
  o["server_key"] = v.ServerKey;
  o["endpoint"] = v.Endpoint;
  putText(o, "command", v.Command);
  putList(o, "aliases", v.Aliases);
  putList(o, "prefixes", v.Prefixes);
  putText(o, "parent", v.Parent);
  putText(o, "group", v.Group);
  putBool(o, "hidden", v.Hidden);
  putBool(o, "skip", v.Skip);
  putMap(o, "group_defs", v.GroupDefs);
  putOptRecord(o, "compatibility", v.Compatibility);
  putRecords(o, "tools", v.Tools, false);
  return o;
}

Json ToJSON(const Catalog& v) {
  Json o = Json::object();
  putRecords(o, "products", v.Products, false);
  putMap(o, "command_descriptions", v.CommandDescriptions);
  putText(o, "catalog_revision", v.CatalogRevision);
  putText(o, "catalog_status", v.CatalogStatus);
  putText(o, "catalog_source", v.CatalogSource);
  putOptRecord(o, "compatibility", v.Compatibility);
  return o;
}

// --- FromJSON ---

Result FromJSON(const Json& in, CompatibilityMetadata& out) {
  if (auto r = begin(in, out, "compatibility")) return *r;
  IR_TRY(getInt(in, "version", out.Version));
  IR_TRY(getRecords(in, "legacy_paths", out.LegacyPaths));
  IR_TRY(getRecords(in, "parameter_aliases", out.ParameterAliases));
  return getRecords(in, "enum_aliases", out.EnumAliases);
}

Result FromJSON(const Json& in, LegacyPath& out) {
  if (auto r = begin(in, out, "legacy_paths")) return *r;
  IR_TRY(getText(in, "path", out.Path));
  IR_TRY(getText(in, "canonical_path", out.CanonicalPath));
  IR_TRY(getText(in, "equivalence", out.Equivalence));
  IR_TRY(getBool(in, "safe_for_mutation", out.SafeForMutation));
  return getWindow(in, out.Window);
}

Result FromJSON(const Json& in, ParameterAlias& out) {
  if (auto r = begin(in, out, "parameter_aliases")) return *r;
  IR_TRY(getText(in, "alias", out.Alias));
  IR_TRY(getText(in, "parameter", out.Parameter));
  return getWindow(in, out.Window);
}

Result FromJSON(const Json& in, EnumAlias& out) {
  if (auto r = begin(in, out, "enum_aliases")) return *r;
  IR_TRY(getText(in, "parameter", out.Parameter));
  IR_TRY(getText(in, "alias", out.Alias));
  IR_TRY(getText(in, "canonical", out.Canonical));
  return getWindow(in, out.Window);
}

Result FromJSON(const Json& in, Property& out) {
  if (auto r = begin(in, out, "properties")) return *r;
  IR_TRY(getText(in, "type", out.Type));
  IR_TRY(getText(in, "description", out.Description));
  IR_TRY(getList(in, "enum", out.Enum));
  IR_TRY(getAny(in, "default", out.Default));
  IR_TRY(getOptInt(in, "minLength", out.MinLength));
  if (const Json* items = member(in, "items")) {
    Property element;
    IR_TRY(FromJSON(*items, element));
    out.Items = std::move(element);
  }
  IR_TRY(getProperties(in, "properties", out.Properties));
  return getList(in, "required", out.Required);
}

Result FromJSON(const Json& in, Schema& out) {
  if (auto r = begin(in, out, "schema")) return *r;
  IR_TRY(getText(in, "type", out.Type));
  IR_TRY(getProperties(in, "properties", out.Properties));
  return getList(in, "required", out.Required);
}

Result FromJSON(const Json& in, Parameter& out) {
  if (auto r = begin(in, out, "parameter")) return *r;
  IR_TRY(getText(in, "name", out.Name));
  IR_TRY(getText(in, "type", out.Type));
  IR_TRY(getBool(in, "required", out.Required));
  IR_TRY(getText(in, "description", out.Description));
  IR_TRY(getList(in, "enum", out.Enum));
  return getAny(in, "default", out.Default);
}

Result FromJSON(const Json& in, FlagHint& out) {
  if (auto r = begin(in, out, "flag_hints")) return *r;
  IR_TRY(getText(in, "property_name", out.PropertyName));
  IR_TRY(getText(in, "shorthand", out.Shorthand));
  IR_TRY(getText(in, "alias", out.Alias));
  IR_TRY(getText(in, "default", out.Default));
  IR_TRY(getBool(in, "hidden", out.Hidden));
  IR_TRY(getText(in, "env_default", out.EnvDefault));
  IR_TRY(getText(in, "transform", out.Transform));
  if (const Json* args = member(in, "transform_args")) {
    if (!args->is_object()) return typeError("transform_args", "an object");
    for (const auto& [k, a] : args->items()) out.TransformArgs[k] = a;
  }
  return {};
}

Result FromJSON(const Json& in, AsyncSpec& out) {
  if (auto r = begin(in, out, "async")) return *r;
  IR_TRY(getText(in, "task_id_path", out.TaskIDPath));
  IR_TRY(getText(in, "poll_tool", out.PollTool));
  IR_TRY(getText(in, "poll_id_param", out.PollIDParam));
  IR_TRY(getText(in, "status_path", out.StatusPath));
  IR_TRY(getList(in, "success_states", out.SuccessStates));
  IR_TRY(getList(in, "failure_states", out.FailureStates));
  IR_TRY(getText(in, "default_interval", out.DefaultInterval));
  return getText(in, "default_timeout", out.DefaultTimeout);
}

Result FromJSON(const Json& in, WorkflowMetadata& out) {
  if (auto r = begin(in, out, "workflow")) return *r;
  IR_TRY(getText(in, "resource", out.Resource));
  IR_TRY(getText(in, "phase", out.Phase));
  IR_TRY(getList(in, "requires", out.Requires));
  IR_TRY(getList(in, "produces", out.Produces));
  IR_TRY(getText(in, "effect_target", out.EffectTarget));
  IR_TRY(getText(in, "retry_strategy", out.RetryStrategy));
  return getList(in, "next_actions", out.NextActions);
}

Result FromJSON(const Json& in, ArtifactInputSpec& out) {
  if (auto r = begin(in, out, "artifact_input")) return *r;
  IR_TRY(getInt(in, "version", out.Version));
  IR_TRY(getText(in, "parameter", out.Parameter));
  IR_TRY(getText(in, "selector", out.Selector));
  IR_TRY(getText(in, "artifact_type", out.ArtifactType));
  IR_TRY(getText(in, "producer_command", out.ProducerCommand));
  IR_TRY(getText(in, "producer_path", out.ProducerPath));
  IR_TRY(getInt(in, "schema_version", out.SchemaVersion));
  IR_TRY(getText(in, "session_parameter", out.SessionParameter));
  IR_TRY(getText(in, "account_parameter", out.AccountParameter));
  return getText(in, "scope_parameter", out.ScopeParameter);
}

Result FromJSON(const Json& in, ArtifactOutputSpec& out) {
  if (auto r = begin(in, out, "artifact_output")) return *r;
  IR_TRY(getInt(in, "version", out.Version));
  IR_TRY(getText(in, "artifact_type", out.ArtifactType));
  IR_TRY(getInt(in, "schema_version", out.SchemaVersion));
  IR_TRY(getText(in, "completeness_selector", out.CompletenessSelector));
  IR_TRY(getText(in, "session_parameter", out.SessionParameter));
  IR_TRY(getText(in, "account_parameter", out.AccountParameter));
  return getText(in, "scope_parameter", out.ScopeParameter);
}

Result FromJSON(const Json& in, OutputSelector& out) {
  if (auto r = begin(in, out, "entries")) return *r;
  IR_TRY(getText(in, "name", out.Name));
  IR_TRY(getText(in, "jq", out.JQ));
  return getText(in, "description", out.Description);
}

Result FromJSON(const Json& in, OutputSelectorMetadata& out) {
  if (auto r = begin(in, out, "selectors")) return *r;
  IR_TRY(getInt(in, "version", out.Version));
  return getRecords(in, "entries", out.Entries);
}

Result FromJSON(const Json& in, Tool& out) {
  if (auto r = begin(in, out, "tools")) return *r;
  IR_TRY(getText(in, "rpc_name", out.RPCName));
  IR_TRY(getText(in, "cli_name", out.CLIName));
  IR_TRY(getText(in, "group", out.Group));
  IR_TRY(getList(in, "aliases", out.Aliases));
  IR_TRY(getText(in, "title", out.Title));
  IR_TRY(getText(in, "description", out.Description));
  IR_TRY(getBool(in, "sensitive", out.Sensitive));
  IR_TRY(getOptBool(in, "mutating_override", out.MutatingOverride));
  IR_TRY(getOptBool(in, "supports_dry_run", out.SupportsDryRun));
  IR_TRY(getText(in, "action_version", out.ActionVersion));
  IR_TRY(getOptRecord(in, "input_schema", out.InputSchema));
  IR_TRY(getOptRecord(in, "output_schema", out.OutputSchema));
  IR_TRY(getBool(in, "hidden", out.Hidden));
  IR_TRY(getRecords(in, "flag_hints", out.FlagHints));
  IR_TRY(getOptRecord(in, "compatibility", out.Compatibility));
  IR_TRY(getOptRecord(in, "artifact_input", out.ArtifactInput));
  IR_TRY(getOptRecord(in, "artifact_output", out.ArtifactOutput));
  IR_TRY(getOptRecord(in, "selectors", out.Selectors));
  IR_TRY(getOptBool(in, "paginated", out.Paginated));
  IR_TRY(getText(in, "pagination_type", out.PaginationType));
  IR_TRY(getText(in, "page_param", out.PageParam));
  IR_TRY(getText(in, "cursor_param", out.CursorParam));
  IR_TRY(getText(in, "limit_param", out.LimitParam));
  IR_TRY(getOptBool(in, "idempotent", out.Idempotent));
  IR_TRY(getText(in, "idempotent_source", out.IdempotentSource));
  IR_TRY(getText(in, "idempotency_key_param", out.IdempotencyKeyParam));
  IR_TRY(getList(in, "protocol_hints", out.ProtocolHints));
  if (const Json* workflow = member(in, "workflow")) IR_TRY(FromJSON(*workflow, out.Workflow));
  IR_TRY(getOptRecord(in, "async", out.Async));
  return getText(in, "flattened_wrapper", out.FlattenedWrapper);
}

Result FromJSON(const Json& in, Product& out) {
  if (auto r = begin(in, out, "products")) return *r;
  IR_TRY(getText(in, "id", out.ID));
  IR_TRY(getText(in, "domain_name", out.DomainName));
  IR_TRY(getText(in, "toolkit", out.Toolkit));
  IR_TRY(getText(in, "toolkit_service", out.ToolkitService));
  IR_TRY(getText(in, "service_name", out.ServiceName));
  IR_TRY(getText(in, "call_type", out.CallType));
  IR_TRY(getText(in, "display_name", out.DisplayName));
  IR_TRY(getText(in, "description", out.Description));
  IR_TRY(getText(in, "server_key", out.ServerKey));
  IR_TRY(getText(in, "endpoint", out.Endpoint));
  IR_TRY(getText(in, "command", out.Command));
  IR_TRY(getList(in, "aliases", out.Aliases));
  IR_TRY(getList(in, "prefixes", out.Prefixes));
  IR_TRY(getText(in, "parent", out.Parent));
  IR_TRY(getText(in, "group", out.Group));
  IR_TRY(getBool(in, "hidden", out.Hidden));
  IR_TRY(getBool(in, "skip", out.Skip));
  IR_TRY(getMap(in, "group_defs", out.GroupDefs));
  IR_TRY(getOptRecord(in, "compatibility", out.Compatibility));
  return getRecords(in, "tools", out.Tools);
}

Result FromJSON(const Json& in, Catalog& out) {
  if (auto r = begin(in, out, "catalog")) return *r;
  IR_TRY(getRecords(in, "products", out.Products));
  IR_TRY(getMap(in, "command_descriptions", out.CommandDescriptions));
  IR_TRY(getText(in, "catalog_revision", out.CatalogRevision));
  IR_TRY(getText(in, "catalog_status", out.CatalogStatus));
  IR_TRY(getText(in, "catalog_source", out.CatalogSource));
  return getOptRecord(in, "compatibility", out.Compatibility);
}

#undef IR_TRY

std::string EncodeCompact(const Json& value) {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return jsonstrict::Encode(value, options);
}

std::string EncodeCatalog(const Catalog& catalog) { return EncodeCompact(ToJSON(catalog)); }

std::expected<Catalog, errors::Error> DecodeCatalog(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) return std::unexpected(errors::New("ir: decode catalog: " + decoded.error().message));
  Catalog catalog;
  if (auto r = FromJSON(*decoded, catalog); !r) return std::unexpected(errors::Wrapf("ir: decode catalog", r.error()));
  return catalog;
}

}  // namespace sellbox::ir

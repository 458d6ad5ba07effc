// The JSON codec of the catalog model (tools, products, schemas, compatibility metadata), written as field
// tables that keep the caches' key order. The reading rules favour old and new caches alike: exact keys, null
// means not set, unknown keys ignored; CatalogFresh and the compatibility candidates are never stored.
#include "ir/codec.hpp"

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

namespace sellbox::jsonstrict::fields {

// A declared value: absent and null are both "not declared"; the value is
// kept as it came, numbers with their text.
template <>
struct ValueCodec<ir::JSONValue> {
  // A held JSON null counts as empty just like no value at all, so a member in omit mode, such as
  // a property's default, is left out of the text in both cases.
  static bool Empty(const ir::JSONValue& v) { return !v || v->is_null(); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  // An unset value still needs a JSON form wherever it cannot be dropped, and that form is null.
  static Value Write(const ir::JSONValue& v) { return v ? *v : Value(nullptr); }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view /*key*/, ir::JSONValue& out) {
    // Keeps the node itself instead of converting it, so a default of 1e400 is not forced into a
    // double and 20.0 is written back as 20.0. No JSON type is refused here.
    out = v;
    return {};
  }
};

template <class T>
struct ValueCodec<ir::Boxed<T>> {
  // Only presence counts: a box around a blank record is not empty and is still written.
  static bool Empty(const ir::Boxed<T>& v) { return !v; }
  static bool Same(const ir::Boxed<T>& a, const ir::Boxed<T>& b) { return a == b; }
  static Value Write(const ir::Boxed<T>& v) { return v ? ValueCodec<T>::Write(*v) : Value(nullptr); }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, ir::Boxed<T>& out) {
    // Decodes into a local first, so a failed read leaves out as it was and the box is filled only
    // with a completely read value. T must be default-constructible for this.
    T value;
    if (auto r = ValueCodec<T>::template Read<D>(v, key, value); !r) return r;
    out = std::move(value);
    return {};
  }
};

}  // namespace sellbox::jsonstrict::fields

namespace sellbox::ir {

using Json = nlohmann::ordered_json;

namespace {

namespace f = jsonstrict::fields;

using Result = std::expected<void, errors::Error>;

// The catalog caches' reading rules: exact keys, null is "not set", unknown
// keys ignored (caches written by later builds stay readable).
struct Dialect {
  using Error = errors::Error;
  // Value-initialised, so the defaults of f::Rules apply. One Dialect serves each FromJSON below,
  // so a rule changed here changes for all the records at once.
  static constexpr f::Rules kRules{};

  // The reported field is the key for plain values and lists, but the table's name where a record
  // was due. For example, "id":5 reports "id", while "input_schema":[] reports "schema", a word
  // that is not a key in the text.
  static Error WrongType(const f::Mismatch& m) {
    std::string_view want = "an object";
    switch (m.expected) {
      case f::Expect::Object: want = "an object"; break;
      case f::Expect::Text: want = "a string"; break;
      case f::Expect::Bool: want = "a boolean"; break;
      case f::Expect::Integer: want = "an integer"; break;
      // 1.5 is reported by the case above because it is no integer, while 18446744073709551615 is
      // an integer that does not fit 64 signed bits and is reported here.
      case f::Expect::IntegerRange: want = "a 64-bit integer"; break;
      case f::Expect::Number: want = "a number"; break;
      case f::Expect::List: want = "an array"; break;
      // The list was right but an item was not: "aliases":[1] ends here, whereas "aliases":"a"
      // ends in the List case.
      case f::Expect::TextItem: want = "an array of strings"; break;
      case f::Expect::Map: want = "an object"; break;
      // The same split for string maps: "group_defs":{"a":1} ends here, "group_defs":[] in the Map
      // case.
      case f::Expect::TextValue: want = "an object of strings"; break;
      case f::Expect::EnumName: want = "a known name"; break;
    }
    return errors::New(fmt::format("ir: field \"{}\": expected {}", m.field, want));
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("ir: field \"{}\": missing", key)); }
  // The record name is dropped, so the same key in two different records gives the same message.
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("ir: unknown field \"{}\"", key));
  }
};

// The key is written even when its value is empty, so a blank product still shows
// "display_name":"" and "tools":[].
constexpr auto A = f::Emit::Always;
// The key is left out when its value is empty. A plain false or an empty text is empty, but an
// optional that holds false or 0 is not, which is why "mutating_override":false and "minLength":0
// do appear.
constexpr auto O = f::Emit::OmitEmpty;
// Passed to every table below. Key names, their order and the choice of A or O together fix the
// stored bytes, so moving a member or switching its mode changes the text of an unchanged catalog.
constexpr auto kFrozen = f::Bytes::Frozen;

}  // namespace

// The tables: keys in the caches' order. A record's name is what a value
// of the wrong type in its place is reported as.

static const auto& FieldsOf(std::type_identity<CompatibilityWindow>) {
  // Built on the first call and shared afterwards; the initialisation of a local static is
  // thread-safe. The return type is deduced, so a FieldsOf must be defined before code that calls
  // it, and the type_identity argument only selects the overload.
  static const auto table =
      f::Record<CompatibilityWindow>("window", kFrozen, f::Member("since_cli", &CompatibilityWindow::SinceCLI, O),
                                     f::Member("until_cli", &CompatibilityWindow::UntilCLI, O),
                                     f::Member("action_versions", &CompatibilityWindow::ActionVersions, O));
  return table;
}

// The window is inlined, so its keys stand beside path and equivalence and not in a nested
// "window" object:
// {"path":"a.b","canonical_path":"a.c","equivalence":"exact","since_cli":"1.0.0"}. A new key here
// must therefore not reuse since_cli, until_cli or action_versions.
static const auto& FieldsOf(std::type_identity<LegacyPath>) {
  static const auto table = f::Record<LegacyPath>(
      "legacy_paths", kFrozen, f::Member("path", &LegacyPath::Path, A),
      f::Member("canonical_path", &LegacyPath::CanonicalPath, A), f::Member("equivalence", &LegacyPath::Equivalence, A),
      f::Member("safe_for_mutation", &LegacyPath::SafeForMutation, O), f::Inline(&LegacyPath::Window));
  return table;
}

// Ends with the same flat window keys as a legacy path; with an empty window just alias and
// parameter are written.
static const auto& FieldsOf(std::type_identity<ParameterAlias>) {
  static const auto table = f::Record<ParameterAlias>("parameter_aliases", kFrozen,
                                                      f::Member("alias", &ParameterAlias::Alias, A),
                                                      f::Member("parameter", &ParameterAlias::Parameter, A),
                                                      f::Inline(&ParameterAlias::Window));
  return table;
}

// An alias is tied to one parameter: parameter "mode", alias "x" and canonical "y" concern the
// value x of mode and leave other parameters alone.
static const auto& FieldsOf(std::type_identity<EnumAlias>) {
  static const auto table = f::Record<EnumAlias>(
      "enum_aliases", kFrozen, f::Member("parameter", &EnumAlias::Parameter, A),
      f::Member("alias", &EnumAlias::Alias, A), f::Member("canonical", &EnumAlias::Canonical, A),
      f::Inline(&EnumAlias::Window));
  return table;
}

// The version is written even at 0, so present metadata does not encode as an empty object, while
// lists without entries vanish.
static const auto& FieldsOf(std::type_identity<CompatibilityMetadata>) {
  static const auto table = f::Record<CompatibilityMetadata>(
      "compatibility", kFrozen, f::Member("version", &CompatibilityMetadata::Version, A),
      f::Member("legacy_paths", &CompatibilityMetadata::LegacyPaths, O),
      f::Member("parameter_aliases", &CompatibilityMetadata::ParameterAliases, O),
      f::Member("enum_aliases", &CompatibilityMetadata::EnumAliases, O));
  return table;
}

// Recursive: items holds one boxed Property and properties a map of them, and both levels use this
// same table. A bad value under "items" is therefore reported as "properties", after the record's
// name. minLength is an optional, so 0 and unset stay apart.
static const auto& FieldsOf(std::type_identity<Property>) {
  static const auto table = f::Record<Property>(
      "properties", kFrozen, f::Member("type", &Property::Type, A), f::Member("description", &Property::Description, O),
      f::Member("enum", &Property::Enum, O), f::Member("default", &Property::Default, O),
      f::Member("minLength", &Property::MinLength, O), f::Member("items", &Property::Items, O),
      f::Member("properties", &Property::Properties, O), f::Member("required", &Property::Required, O));
  return table;
}

// With no properties and nothing required, just the type is left, as in {"type":"object"}.
static const auto& FieldsOf(std::type_identity<Schema>) {
  static const auto table =
      f::Record<Schema>("schema", kFrozen, f::Member("type", &Schema::Type, A),
                        f::Member("properties", &Schema::Properties, O), f::Member("required", &Schema::Required, O));
  return table;
}

// Here required is written whatever its value, unlike the omitted-when-empty list of that name in
// Property and Schema.
static const auto& FieldsOf(std::type_identity<Parameter>) {
  static const auto table = f::Record<Parameter>(
      "parameter", kFrozen, f::Member("name", &Parameter::Name, A), f::Member("type", &Parameter::Type, A),
      f::Member("required", &Parameter::Required, A), f::Member("description", &Parameter::Description, A),
      f::Member("enum", &Parameter::Enum, O), f::Member("default", &Parameter::Default, O));
  return table;
}

// default is plain text here, so "20" stays quoted, unlike the free JSON value of a Property.
// Omission acts on the whole transform_args map and not on its entries, so an entry such as
// "z":null is still written.
static const auto& FieldsOf(std::type_identity<FlagHint>) {
  static const auto table = f::Record<FlagHint>(
      "flag_hints", kFrozen, f::Member("property_name", &FlagHint::PropertyName, A),
      f::Member("shorthand", &FlagHint::Shorthand, O), f::Member("alias", &FlagHint::Alias, O),
      f::Member("default", &FlagHint::Default, O), f::Member("hidden", &FlagHint::Hidden, O),
      f::Member("env_default", &FlagHint::EnvDefault, O), f::Member("transform", &FlagHint::Transform, O),
      f::Member("transform_args", &FlagHint::TransformArgs, O));
  return table;
}

// The four lookup keys are written even when blank; state lists and timings are dropped. Timings
// are kept as text such as "2s", and this table does not check that they parse as durations.
static const auto& FieldsOf(std::type_identity<AsyncSpec>) {
  static const auto table = f::Record<AsyncSpec>(
      "async", kFrozen, f::Member("task_id_path", &AsyncSpec::TaskIDPath, A),
      f::Member("poll_tool", &AsyncSpec::PollTool, A), f::Member("poll_id_param", &AsyncSpec::PollIDParam, A),
      f::Member("status_path", &AsyncSpec::StatusPath, A), f::Member("success_states", &AsyncSpec::SuccessStates, O),
      f::Member("failure_states", &AsyncSpec::FailureStates, O),
      f::Member("default_interval", &AsyncSpec::DefaultInterval, O),
      f::Member("default_timeout", &AsyncSpec::DefaultTimeout, O));
  return table;
}

// Each member is omitted when empty, so a blank workflow encodes as {}.
static const auto& FieldsOf(std::type_identity<WorkflowMetadata>) {
  static const auto table = f::Record<WorkflowMetadata>(
      "workflow", kFrozen, f::Member("resource", &WorkflowMetadata::Resource, O),
      f::Member("phase", &WorkflowMetadata::Phase, O), f::Member("requires", &WorkflowMetadata::Requires, O),
      f::Member("produces", &WorkflowMetadata::Produces, O),
      f::Member("effect_target", &WorkflowMetadata::EffectTarget, O),
      f::Member("retry_strategy", &WorkflowMetadata::RetryStrategy, O),
      f::Member("next_actions", &WorkflowMetadata::NextActions, O));
  return table;
}

// An empty producer_command is dropped but an empty producer_path is written. No rule about
// bindings or selectors is applied here; that is left to ActiveArtifactInputSpec, so an inactive
// spec can still be stored and read back.
static const auto& FieldsOf(std::type_identity<ArtifactInputSpec>) {
  static const auto table = f::Record<ArtifactInputSpec>(
      "artifact_input", kFrozen, f::Member("version", &ArtifactInputSpec::Version, A),
      f::Member("parameter", &ArtifactInputSpec::Parameter, A), f::Member("selector", &ArtifactInputSpec::Selector, A),
      f::Member("artifact_type", &ArtifactInputSpec::ArtifactType, A),
      f::Member("producer_command", &ArtifactInputSpec::ProducerCommand, O),
      f::Member("producer_path", &ArtifactInputSpec::ProducerPath, A),
      f::Member("schema_version", &ArtifactInputSpec::SchemaVersion, A),
      f::Member("session_parameter", &ArtifactInputSpec::SessionParameter, O),
      f::Member("account_parameter", &ArtifactInputSpec::AccountParameter, O),
      f::Member("scope_parameter", &ArtifactInputSpec::ScopeParameter, O));
  return table;
}

// The three bindings are dropped when blank, and reading a text without them gives blank members
// again, so the round trip loses nothing.
static const auto& FieldsOf(std::type_identity<ArtifactOutputSpec>) {
  static const auto table = f::Record<ArtifactOutputSpec>(
      "artifact_output", kFrozen, f::Member("version", &ArtifactOutputSpec::Version, A),
      f::Member("artifact_type", &ArtifactOutputSpec::ArtifactType, A),
      f::Member("schema_version", &ArtifactOutputSpec::SchemaVersion, A),
      f::Member("completeness_selector", &ArtifactOutputSpec::CompletenessSelector, A),
      f::Member("session_parameter", &ArtifactOutputSpec::SessionParameter, O),
      f::Member("account_parameter", &ArtifactOutputSpec::AccountParameter, O),
      f::Member("scope_parameter", &ArtifactOutputSpec::ScopeParameter, O));
  return table;
}

// Named after the list key that holds it, so "entries":[3] is reported as field "entries".
static const auto& FieldsOf(std::type_identity<OutputSelector>) {
  static const auto table = f::Record<OutputSelector>("entries", kFrozen, f::Member("name", &OutputSelector::Name, A),
                                                      f::Member("jq", &OutputSelector::JQ, A),
                                                      f::Member("description", &OutputSelector::Description, O));
  return table;
}

// Entries are stored as declared, duplicates and malformed names included; the filtering happens
// in ActiveOutputSelectors.
static const auto& FieldsOf(std::type_identity<OutputSelectorMetadata>) {
  static const auto table = f::Record<OutputSelectorMetadata>(
      "selectors", kFrozen, f::Member("version", &OutputSelectorMetadata::Version, A),
      f::Member("entries", &OutputSelectorMetadata::Entries, O));
  return table;
}

// mutating_override and idempotent have three states: unset is omitted, while true and false are
// both written. sensitive, hidden and paginated have two, so false and a missing key mean the
// same. workflow is in always mode, so a tool without one still carries "workflow":{}.
static const auto& FieldsOf(std::type_identity<Tool>) {
  static const auto table = f::Record<Tool>(
      "tools", kFrozen, f::Member("rpc_name", &Tool::RPCName, A), f::Member("cli_name", &Tool::CLIName, A),
      f::Member("group", &Tool::Group, O), f::Member("aliases", &Tool::Aliases, O), f::Member("title", &Tool::Title, A),
      f::Member("description", &Tool::Description, A), f::Member("sensitive", &Tool::Sensitive, O),
      f::Member("mutating_override", &Tool::MutatingOverride, O),
      f::Member("supports_dry_run", &Tool::SupportsDryRun, O), f::Member("action_version", &Tool::ActionVersion, O),
      f::Member("input_schema", &Tool::InputSchema, O), f::Member("output_schema", &Tool::OutputSchema, O),
      f::Member("hidden", &Tool::Hidden, O), f::Member("flag_hints", &Tool::FlagHints, O),
      f::Member("compatibility", &Tool::Compatibility, O), f::Member("artifact_input", &Tool::ArtifactInput, O),
      f::Member("artifact_output", &Tool::ArtifactOutput, O), f::Member("selectors", &Tool::Selectors, O),
      f::Member("paginated", &Tool::Paginated, O), f::Member("pagination_type", &Tool::PaginationType, O),
      f::Member("page_param", &Tool::PageParam, O), f::Member("cursor_param", &Tool::CursorParam, O),
      f::Member("limit_param", &Tool::LimitParam, O), f::Member("idempotent", &Tool::Idempotent, O),
      f::Member("idempotent_source", &Tool::IdempotentSource, O),
      f::Member("idempotency_key_param", &Tool::IdempotencyKeyParam, O),
      f::Member("protocol_hints", &Tool::ProtocolHints, O), f::Member("workflow", &Tool::Workflow, A),
      f::Member("async", &Tool::Async, O), f::Member("flattened_wrapper", &Tool::FlattenedWrapper, O));
  return table;
}

// A blank product keeps six keys: id, display_name, description, server_key, endpoint and tools.
// Hidden and skipped products are stored with their flags, not filtered out.
static const auto& FieldsOf(std::type_identity<Product>) {
  static const auto table = f::Record<Product>(
      "products", kFrozen, f::Member("id", &Product::ID, A), f::Member("domain_name", &Product::DomainName, O),
      f::Member("toolkit", &Product::Toolkit, O), f::Member("toolkit_service", &Product::ToolkitService, O),
      f::Member("service_name", &Product::ServiceName, O), f::Member("call_type", &Product::CallType, O),
      f::Member("display_name", &Product::DisplayName, A), f::Member("description", &Product::Description, A),
      f::Member("server_key", &Product::ServerKey, A), f::Member("endpoint", &Product::Endpoint, A),
      f::Member("command", &Product::Command, O), f::Member("aliases", &Product::Aliases, O),
      f::Member("prefixes", &Product::Prefixes, O), f::Member("parent", &Product::Parent, O),
      f::Member("group", &Product::Group, O), f::Member("hidden", &Product::Hidden, O),
      f::Member("skip", &Product::Skip, O), f::Member("group_defs", &Product::GroupDefs, O),
      f::Member("compatibility", &Product::Compatibility, O), f::Member("tools", &Product::Tools, A));
  return table;
}

// Not stored: CatalogFresh and the compatibility candidates.
static const auto& FieldsOf(std::type_identity<Catalog>) {
  // A member without a row here is lost silently on the way through the text: CatalogFresh set to
  // true comes back as false. A new stored member therefore needs a row and a value in the
  // round-trip test.
  static const auto table = f::Record<Catalog>(
      "catalog", kFrozen, f::Member("products", &Catalog::Products, A),
      f::Member("command_descriptions", &Catalog::CommandDescriptions, O),
      f::Member("catalog_revision", &Catalog::CatalogRevision, O),
      f::Member("catalog_status", &Catalog::CatalogStatus, O),
      f::Member("catalog_source", &Catalog::CatalogSource, O), f::Member("compatibility", &Catalog::Compatibility, O));
  return table;
}

// Defines the ToJSON and FromJSON pair that the header declares for T. T needs a FieldsOf overload
// above, and errors are worded by Dialect.
#define IR_RECORD_CODEC(T)                                                           \
  Json ToJSON(const T& value) { return f::Encode(value); }                           \
  Result FromJSON(const Json& in, T& out) { return f::Decode<Dialect>(in, out); }

// CompatibilityWindow has a table but no line in this list, because it is written only inlined
// into the three alias records.
IR_RECORD_CODEC(CompatibilityMetadata)
IR_RECORD_CODEC(LegacyPath)
IR_RECORD_CODEC(ParameterAlias)
IR_RECORD_CODEC(EnumAlias)
IR_RECORD_CODEC(Property)
IR_RECORD_CODEC(Schema)
IR_RECORD_CODEC(Parameter)
IR_RECORD_CODEC(FlagHint)
IR_RECORD_CODEC(AsyncSpec)
IR_RECORD_CODEC(WorkflowMetadata)
IR_RECORD_CODEC(ArtifactInputSpec)
IR_RECORD_CODEC(ArtifactOutputSpec)
IR_RECORD_CODEC(OutputSelector)
IR_RECORD_CODEC(OutputSelectorMetadata)
IR_RECORD_CODEC(Tool)
IR_RECORD_CODEC(Product)
IR_RECORD_CODEC(Catalog)

#undef IR_RECORD_CODEC

std::string EncodeCompact(const Json& value) {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return jsonstrict::Encode(value, options);
}

// Goes through an ordered_json tree, which keeps insertion order; a plain nlohmann::json would
// sort the keys and lose the order of the tables.
std::string EncodeCatalog(const Catalog& catalog) { return EncodeCompact(ToJSON(catalog)); }

// Works in two steps, text to tree and then tree to records, and both failures start with "ir:
// decode catalog: ". The text null or {} is no failure and gives an empty catalog.
std::expected<Catalog, errors::Error> DecodeCatalog(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) return std::unexpected(errors::New("ir: decode catalog: " + decoded.error().message));
  // Filled locally, so a caller gets either a whole catalog or an error and does not see a
  // half-read one.
  Catalog catalog;
  if (auto r = FromJSON(*decoded, catalog); !r) return std::unexpected(errors::Wrapf("ir: decode catalog", r.error()));
  return catalog;
}

}  // namespace sellbox::ir

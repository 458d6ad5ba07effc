// Input and response schemas as the CLI reads them: normalised types, a single required wrapper object
// flattened into its members, request overrides merged onto the upstream schema (only the listed keywords),
// and the mapping into ir::Schema and ir::Property. Normalisation works in place so a deep schema is copied once.
#include "mcp2cli/mapping/schema.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "mcp2cli/mapping/overrides.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcp2cli {

namespace {

// The members a request override may set on an upstream property.
constexpr std::string_view kOverrideMergeKeywords[] = {"type",    "description", "default", "minimum",
                                                       "maximum", "enum",        "minLength"};

// Compares exactly, letter case included: "minLength" passes, "minlength" does not. `items` and
// `required` are not in the list, so a merge leaves the element type of an upstream list as it
// was.
bool isMergeKeyword(std::string_view key) {
  for (auto k : kOverrideMergeKeywords) {
    if (k == key) return true;
  }
  return false;
}

bool nonEmptyObject(const Json* v) { return v != nullptr && v->is_object() && !v->empty(); }

// The strings of a `required` list (either kind of list decodes to an
// array here); non-strings are skipped.
std::vector<std::string> requiredNames(const Json* required, bool skipEmpty) {
  std::vector<std::string> out;
  if (required == nullptr || !required->is_array()) return out;
  for (const auto& v : *required) {
    if (!v.is_string()) continue;
    auto s = v.get<std::string>();
    // With skipEmpty, ["", "request"] counts as one name, which lets the single-wrapper check in
    // flattenNormalized succeed. Order and duplicates are kept in both modes.
    if (skipEmpty && s.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// A list branch wins wherever it stands and ends the search; otherwise the first named type other
// than "null" is used. [string, array] gives "array", [null, string, integer] gives "string", and
// branches without a usable type give "". Types inside `anyOf` are not normalised beforehand, so
// names are compared as written.
void applyAnyOfType(ir::Property& prop, const Json& anyOf) {
  std::string first;
  for (const auto& branch : anyOf) {
    const Json* type = jsonstrict::Member(branch, "type");
    if (type == nullptr || !type->is_string()) continue;
    auto t = type->get<std::string>();
    if (t == "null") continue;
    if (t == "array") {
      prop.Type = "array";
      if (const Json* items = jsonstrict::Member(branch, "items"); items != nullptr && items->is_object()) {
        prop.Items = MapToProperty(*items);
      }
      return;
    }
    if (first.empty()) first = t;
  }
  prop.Type = first;
}

// Fills props in name order, since std::map sorts, not in upstream order. A member whose value is
// not an object is left out of props, yet its name can remain in `required`, which is copied
// without comparing the two.
void mapPropertiesAndRequired(const Json& schema, std::map<std::string, ir::Property>& props,
                              std::vector<std::string>& required) {
  if (const Json* p = jsonstrict::Member(schema, "properties"); nonEmptyObject(p)) {
    for (const auto& [name, value] : p->items()) {
      if (value.is_object()) props[name] = MapToProperty(value);
    }
  }
  required = requiredNames(jsonstrict::Member(schema, "required"), false);
}

}  // namespace

Json CloneSchema(const Json* schema) {
  if (schema == nullptr || !schema->is_object()) return Json::object();
  return *schema;
}

std::string NormalizeCLIType(std::string_view type) {
  // Trimmed and lower-cased before the comparisons, so the aliases below must be spelled in lower
  // case to match.
  std::string t = strutil::Lower(strutil::TrimView(type));
  if (t == "int" || t == "long" || t == "integer" || t == "java.lang.long" || t == "java.lang.integer") {
    return "integer";
  }
  if (t == "float" || t == "double" || t == "number" || t == "java.lang.float" || t == "java.lang.double") {
    return "number";
  }
  if (t == "str" || t == "string" || t == "java.lang.string") return "string";
  if (t == "bool" || t == "boolean" || t == "java.lang.boolean") return "boolean";
  if (t == "list" || t == "array" || t == "java.util.list") return "array";
  if (t == "map" || t == "object" || t == "java.lang.object") return "object";
  return t;
}

namespace {

// In place, so a deep schema is copied once rather than once per level.
void normalizeTypesInPlace(Json& schema) {
  if (!schema.is_object()) return;
  // A list of types stays as it is; MapToProperty reads it later. NormalizeCLIType returns its own
  // string, so the result does not depend on the text it overwrites.
  if (auto it = schema.find("type"); it != schema.end() && it->is_string()) {
    *it = NormalizeCLIType(it->get_ref<const std::string&>());
  }
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    for (auto& [name, value] : it->items()) {
      if (value.is_object()) normalizeTypesInPlace(value);
    }
  }
  // `items` given as an array of schemas is left alone, and `anyOf` is not entered.
  if (auto it = schema.find("items"); it != schema.end() && it->is_object()) normalizeTypesInPlace(*it);
}

// Flattening of a schema that NormalizeRequestSchema already produced.
CLIRequestSchema flattenNormalized(Json normalized) {
  // Needs `properties` to be an object, as NormalizeRequestSchema ensures; operator[] would
  // otherwise insert a null member. The names in `required` below are copies, so they stay usable
  // after parts of the schema are moved out.
  Json& props = normalized["properties"];
  auto required = requiredNames(jsonstrict::Member(normalized, "required"), true);
  // Lifting needs exactly one property and one non-empty required name, and the two must match.
  // With an optional property beside `request`, or with `request` listed twice, the schema stays
  // wrapped.
  if (props.size() == 1 && required.size() == 1 && props.begin().key() == required.front()) {
    Json& wrapper = props.begin().value();
    bool eligible = wrapper.is_object();
    if (eligible) {
      const Json* type = jsonstrict::Member(wrapper, "type");
      // An empty type text or a list of types counts as untyped, and such a wrapper qualifies by
      // having `properties`. One typed "map" qualifies as well, since normalisation has already
      // turned that into "object".
      bool typed = type != nullptr && type->is_string() && !type->get_ref<const std::string&>().empty();
      if (typed) {
        const auto& t = type->get_ref<const std::string&>();
        eligible = t == "object" || t == "Object";
      } else {
        eligible = jsonstrict::Member(wrapper, "properties") != nullptr;
      }
    }
    // A wrapper with no members stays, since lifting it would lose the one parameter there is.
    if (eligible && nonEmptyObject(jsonstrict::Member(wrapper, "properties"))) {
      // Type, properties and the required list survive; the descriptions of the outer schema and
      // of the wrapper are dropped. `wrapper` points into `normalized`, which is not read again
      // after the moves.
      Json flat = Json::object();
      flat["type"] = "object";
      flat["properties"] = std::move(wrapper["properties"]);
      if (auto req = wrapper.find("required"); req != wrapper.end() && req->is_array()) {
        flat["required"] = std::move(*req);
      }
      return {std::move(flat), required.front()};
    }
  }
  return {std::move(normalized), ""};
}

// The upstream schema decides which names can exist, the override which of them stay. An override
// without properties changes nothing.
CLIRequestSchema mergeOverrideOntoFlattened(CLIRequestSchema flat, const Json& override) {
  const Json* overrideProps = jsonstrict::Member(override, "properties");
  if (!nonEmptyObject(overrideProps)) return flat;
  Json& schema = *flat.Schema;
  Json* props = schema.contains("properties") ? &schema["properties"] : nullptr;
  // With no upstream properties there is nothing to narrow, so the override is taken whole, its
  // own `required` included.
  if (props == nullptr || !props->is_object() || props->empty()) return {ir::JSONValue(override), ""};

  Json merged = Json::object();
  for (auto& [name, value] : props->items()) {
    auto it = overrideProps->find(name);
    if (it == overrideProps->end()) continue;  // narrowed away
    // A non-object value such as `true` keeps the upstream property unchanged.
    if (!it->is_object()) {
      merged[name] = std::move(value);
      continue;
    }
    Json prop = value.is_object() ? std::move(value) : Json::object();
    // Upstream {"type":"array","description":"old"} under {"description":"new","maximum":5}
    // becomes {"type":"array","description":"new","maximum":5}: listed keywords replace or join,
    // the rest stays.
    for (const auto& [key, v] : it->items()) {
      if (isMergeKeyword(key)) prop[key] = v;
    }
    merged[name] = std::move(prop);
  }
  *props = std::move(merged);
  // Must follow the assignment above, because the filter reads the narrowed properties: ["a","c"]
  // with only `a` kept becomes ["a"]. `properties` exists here, so operator[] inserts nothing; an
  // insertion could invalidate `it`, as ordered_json keeps its members in a vector.
  if (auto it = schema.find("required"); it != schema.end()) {
    *it = FilterRequiredToProps(*it, schema["properties"]);
  }
  return flat;
}

}  // namespace

Json NormalizeCLISchemaTypes(const Json& schema) {
  Json out = schema;
  normalizeTypesInPlace(out);
  return out;
}

Json EmptyRequestSchema() {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = Json::object();
  return out;
}

// Missing members are appended and a `required` that is no list is erased, so {"required":"a"}
// becomes {"properties":{},"type":"object"}. An existing `type` is kept even when it is a list.
Json NormalizeRequestSchema(const Json* value) {
  if (!nonEmptyObject(value)) return EmptyRequestSchema();
  Json out = *value;
  if (auto it = out.find("properties"); it == out.end() || !it->is_object()) out["properties"] = Json::object();
  if (auto it = out.find("required"); it != out.end() && !it->is_array()) out.erase(it);
  if (!out.contains("type")) out["type"] = "object";
  normalizeTypesInPlace(out);
  return out;
}

// Unlike the request form this repairs no members: type names change, but a schema without
// `properties` stays without.
Json NormalizeResponseSchema(const Json* value) {
  if (!nonEmptyObject(value)) return EmptyRequestSchema();
  return NormalizeCLISchemaTypes(*value);
}

CLIRequestSchema FlattenSingleRequiredObjectSchema(const Json* value) {
  return flattenNormalized(NormalizeRequestSchema(value));
}

CLIRequestSchema CLIRequestSchemaFor(std::string_view rawName, const Json* inputSchema) {
  return CLIRequestSchemaFromNormalized(rawName, NormalizeRequestSchema(inputSchema));
}

// Flattens before it looks at the override, so the override's property names refer to the lifted
// members, not to the wrapper.
CLIRequestSchema CLIRequestSchemaFromNormalized(std::string_view rawName, Json normalized) {
  CLIRequestSchema flat = flattenNormalized(std::move(normalized));
  if (const Json* override = RequestSchemaOverride(rawName)) return mergeOverrideOntoFlattened(std::move(flat), *override);
  return flat;
}

CLIRequestSchema MergeOverrideOntoUpstream(std::string_view, const Json* upstream, const Json& override) {
  return mergeOverrideOntoFlattened(FlattenSingleRequiredObjectSchema(upstream), override);
}

// Example: upstream requires `id` and the override lists only `other`. The merge keeps neither,
// `cli` has empty properties, and the result is true. One surviving parameter, required or not,
// makes it false.
bool RequestOverrideLostRequiredParams(std::string_view rawName, const Json& normalizedUpstream, const Json& cli) {
  if (RequestSchemaOverride(rawName) == nullptr) return false;
  if (nonEmptyObject(jsonstrict::Member(cli, "properties"))) return false;
  return !requiredNames(jsonstrict::Member(normalizedUpstream, "required"), true).empty();
}

Json FilterRequiredToProps(const Json& required, const Json& properties) {
  if (!required.is_array()) return required;
  Json out = Json::array();
  for (const auto& v : required) {
    // Entries that are not strings are dropped, and if `properties` is not an object the result is
    // an empty list.
    if (v.is_string() && properties.is_object() && properties.contains(v.get<std::string>())) out.push_back(v);
  }
  return out;
}

std::optional<ir::Schema> MapToSchema(const Json* schema) {
  if (!nonEmptyObject(schema)) return std::nullopt;
  ir::Schema out;
  if (const Json* type = jsonstrict::Member(*schema, "type"); type != nullptr && type->is_string()) {
    out.Type = type->get<std::string>();
  }
  mapPropertiesAndRequired(*schema, out.Properties, out.Required);
  return out;
}

// A text `type` wins, then a list of types; `anyOf` is read when `type` is missing or of some
// other kind.
ir::Property MapToProperty(const Json& property) {
  ir::Property out;
  if (const Json* type = jsonstrict::Member(property, "type"); type != nullptr && type->is_string()) {
    out.Type = type->get<std::string>();
  } else if (type != nullptr && type->is_array()) {
    // A list of types reads as the anyOf of its branches: a list where one
    // of them is a list, else its first type but null.
    Json branches = Json::array();
    for (const auto& t : *type) {
      Json branch = Json::object();
      branch["type"] = t;
      if (t == "array") {
        // The element schema sits on the property, not in the type list, so it is copied into the
        // branch where applyAnyOfType looks for it.
        if (const Json* items = jsonstrict::Member(property, "items"); items != nullptr) branch["items"] = *items;
      }
      branches.push_back(std::move(branch));
    }
    applyAnyOfType(out, branches);
  } else if (const Json* anyOf = jsonstrict::Member(property, "anyOf"); anyOf != nullptr && anyOf->is_array()) {
    applyAnyOfType(out, *anyOf);
  }
  if (const Json* d = jsonstrict::Member(property, "description"); d != nullptr && d->is_string()) {
    out.Description = d->get<std::string>();
  }
  if (const Json* e = jsonstrict::Member(property, "enum"); e != nullptr && e->is_array()) {
    for (const auto& v : *e) {
      if (v.is_string()) out.Enum.push_back(v.get<std::string>());
    }
  }
  // A null default counts as none, while 0, false and "" are kept as real defaults.
  if (const Json* d = jsonstrict::Member(property, "default"); d != nullptr && !d->is_null()) out.Default = *d;
  if (const Json* m = jsonstrict::Member(property, "minLength"); m != nullptr) out.MinLength = ReadInt(*m);
  // Comes after the union handling, so `items` on the property itself replaces one taken from an
  // `anyOf` branch.
  if (const Json* items = jsonstrict::Member(property, "items"); items != nullptr && items->is_object()) {
    out.Items = MapToProperty(*items);
  }
  mapPropertiesAndRequired(property, out.Properties, out.Required);
  return out;
}

std::optional<std::int64_t> ReadInt(const Json& value) {
  // is_number_integer is also true for unsigned values, hence the second test; without it a value
  // above the signed range would be converted here instead of being range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // The JSON reader gives non-negative integers as unsigned; those that fit
  // are the same integers a signed reader would give.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound is 2^63, the first double above the int64 range, so it is excluded, while -2^63 is
    // a valid int64 and passes. Casting a double outside the range would be undefined behaviour.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (jsonstrict::IsNumberLiteral(value)) return strutil::ParseInt64(jsonstrict::NumberText(value));
  return std::nullopt;
}

}  // namespace sellbox::mcp2cli

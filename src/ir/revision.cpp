/*
 * Turns a catalog into sorted text lines and hashes them, so that catalogs with the same command
 * surface get the same revision whatever the order of their products, tools, aliases or enum
 * values. CatalogRevisionLines gathers a path line and a surface line for each tool with a path,
 * plus lines for version 1 compatibility metadata; ComputeCatalogRevision joins and hashes them.
 * The two stamping functions write the result back into a catalog. A field that is put in no line,
 * such as a description or the catalog's status, cannot move the revision.
 */
#include "ir/revision.hpp"

#include "ir/artifact.hpp"
#include "ir/codec.hpp"
#include "ir/command.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sellbox::ir {

using Json = nlohmann::ordered_json;

namespace {

// Sorts its own by-value copy, so the list in the catalog keeps its order.
StringList sorted(StringList values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Orders the entries by their encoded JSON, so that their order in the catalog does not reach the
// hash. The action versions are sorted before the encoding, since the key is taken from the entry
// as it then stands.
template <class T>
void canonicalise(std::vector<T>& entries) {
  for (T& entry : entries) std::sort(entry.Window.ActionVersions.begin(), entry.Window.ActionVersions.end());
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(entries.size());
  // std::move is only a cast here: the entry is moved when the pair is built, after the key string
  // has been computed, so the evaluation order of the two arguments does not matter.
  for (T& entry : entries) keyed.emplace_back(EncodeCompact(ToJSON(entry)), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

void addCompatibilityLine(std::vector<std::string>& lines, const std::string& label,
                          const std::optional<CompatibilityMetadata>& metadata) {
  // Metadata of a version other than 1 adds no line, so a version 2 block leaves the revision as
  // it was.
  if (!metadata || metadata->Version != 1) return;
  CompatibilityMetadata copy = *metadata;
  canonicalise(copy.LegacyPaths);
  canonicalise(copy.ParameterAliases);
  canonicalise(copy.EnumAliases);
  std::string line = "compatibility:" + label;
  // Appended as a char, the NUL is stored and hashed as a separator; the literal "\0" would append
  // nothing.
  line += '\0';
  line += EncodeCompact(ToJSON(copy));
  lines.push_back(std::move(line));
}

// Keeps what shapes the input and leaves out Description and Default. Optional parts are written
// only when set, and the function calls itself for array items, which carry no name, and for
// nested members.
Json propertyRevision(const std::string& name, const Property& property) {
  Json o = Json::object();
  if (!name.empty()) o["name"] = name;
  o["type"] = property.Type;
  if (!property.Enum.empty()) o["enum"] = sorted(property.Enum);
  if (!property.Required.empty()) o["required"] = sorted(property.Required);
  if (property.MinLength) o["min_length"] = *property.MinLength;
  if (property.CLIInt64) o["cli_int64"] = true;
  if (property.Items) o["items"] = propertyRevision("", *property.Items);
  if (!property.Properties.empty()) {
    Json members = Json::array();
    for (const auto& [member, child] : property.Properties) members.push_back(propertyRevision(member, child));
    o["properties"] = std::move(members);
  }
  return o;
}

// ordered_json writes keys in the order they were inserted, so that order is part of the hashed
// text. Renaming, moving or adding a key here changes the revision of the catalogs whose lines
// carry it.
std::string surfaceLine(const std::string& path, const Product& product, const Tool& tool) {
  Json o = Json::object();
  o["path"] = path;
  o["rpc_name"] = tool.RPCName;
  if (!product.ServiceName.empty()) o["service_name"] = product.ServiceName;
  o["action_version"] = tool.ActionVersion;
  if (!product.Aliases.empty()) o["product_aliases"] = sorted(product.Aliases);
  if (!tool.Aliases.empty()) o["tool_aliases"] = sorted(tool.Aliases);
  if (tool.InputSchema && !tool.InputSchema->Properties.empty()) {
    Json properties = Json::array();
    for (const auto& [name, property] : tool.InputSchema->Properties) {
      properties.push_back(propertyRevision(name, property));
    }
    o["properties"] = std::move(properties);
  }
  if (tool.InputSchema && !tool.InputSchema->Required.empty()) o["schema_required"] = sorted(tool.InputSchema->Required);
  if (!tool.FlagHints.empty()) {
    std::vector<const FlagHint*> hints;
    for (const FlagHint& hint : tool.FlagHints) hints.push_back(&hint);
    // Joined with NULs, the three fields compare as a tuple: property "a" with alias "b" and
    // property "ab" without an alias give different keys. Hints equal in all three keep their
    // catalog order.
    auto key = [](const FlagHint* h) {
      std::string k = h->PropertyName;
      k += '\0';
      k += h->Alias;
      k += '\0';
      k += h->Shorthand;
      return k;
    };
    std::stable_sort(hints.begin(), hints.end(), [&](const FlagHint* a, const FlagHint* b) { return key(a) < key(b); });
    Json list = Json::array();
    for (const FlagHint* hint : hints) list.push_back(ToJSON(*hint));
    o["flag_hints"] = std::move(list);
  }
  o["sensitive"] = tool.Sensitive;
  // These optional flags are written whenever they hold a value, so an explicit false gives
  // another line than an unset flag.
  if (tool.MutatingOverride) o["mutating_override"] = *tool.MutatingOverride;
  if (tool.SupportsDryRun) o["supports_dry_run"] = *tool.SupportsDryRun;
  if (tool.Paginated) o["paginated"] = *tool.Paginated;
  if (!tool.PaginationType.empty()) o["pagination_type"] = tool.PaginationType;
  if (!tool.PageParam.empty()) o["page_param"] = tool.PageParam;
  if (!tool.CursorParam.empty()) o["cursor_param"] = tool.CursorParam;
  if (!tool.LimitParam.empty()) o["limit_param"] = tool.LimitParam;
  if (tool.Idempotent) o["idempotent"] = *tool.Idempotent;
  if (!tool.IdempotentSource.empty()) o["idempotent_source"] = tool.IdempotentSource;
  if (!tool.IdempotencyKeyParam.empty()) o["idempotency_key_param"] = tool.IdempotencyKeyParam;
  if (auto spec = ActiveArtifactInputSpec(tool)) o["artifact_input"] = ToJSON(*spec);
  if (auto spec = ActiveArtifactOutputSpec(tool)) o["artifact_output"] = ToJSON(*spec);
  std::vector<OutputSelector> selectors = ActiveOutputSelectors(tool);
  if (!selectors.empty()) {
    o["selector_version"] = 1;
    Json list = Json::array();
    for (const OutputSelector& s : selectors) list.push_back(ToJSON(s));
    o["selectors"] = std::move(list);
  }
  return "surface:" + EncodeCompact(o);
}

std::string sha256Prefix(std::string_view data) { return strutil::SHA256Hex(data).substr(0, 32); }

}  // namespace

std::vector<std::string> CatalogRevisionLines(const Catalog& catalog) {
  std::vector<std::string> lines;
  addCompatibilityLine(lines, "catalog", catalog.Compatibility);
  for (const Product& product : catalog.Products) {
    std::string command = strutil::Trim(product.Command.empty() ? product.ID : product.Command);
    std::string label = "product:" + product.ID;
    label += '\0';
    label += command;
    addCompatibilityLine(lines, label, product.Compatibility);
    for (const Tool& tool : product.Tools) {
      std::string path = strutil::Trim(ToolPath(product, tool));
      // A tool without a path adds nothing, not even its compatibility line.
      if (path.empty()) continue;
      lines.push_back(path);
      lines.push_back(surfaceLine(path, product, tool));
      std::string toolLabel = "tool:" + path;
      toolLabel += '\0';
      toolLabel += tool.RPCName;
      addCompatibilityLine(lines, toolLabel, tool.Compatibility);
    }
  }
  // With the lists inside each line already in order, sorting the lines makes product and tool
  // order irrelevant. Strings compare by character value, not by locale.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string ComputeCatalogRevision(const Catalog& catalog) {
  std::vector<std::string> lines = CatalogRevisionLines(catalog);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return sha256Prefix(joined);
}

Catalog WithCatalogEvidence(Catalog catalog, std::string_view status, std::string_view source) {
  catalog.CatalogStatus = strutil::Trim(status);
  catalog.CatalogSource = strutil::Trim(source);
  catalog.CatalogFresh = false;
  catalog.CatalogRevision = ComputeCatalogRevision(catalog);
  return catalog;
}

Catalog RecomputeCatalogRevision(Catalog catalog) {
  // An empty or blank revision counts as unstamped, and the catalog goes back untouched, status
  // and source untrimmed.
  if (strutil::TrimView(catalog.CatalogRevision).empty()) return catalog;
  // Copied out before the move below, as views into the moved-from catalog could not be relied on.
  // Freshness is saved too, because WithCatalogEvidence sets it to false.
  bool fresh = catalog.CatalogFresh;
  std::string status = catalog.CatalogStatus;
  std::string source = catalog.CatalogSource;
  Catalog out = WithCatalogEvidence(std::move(catalog), status, source);
  out.CatalogFresh = fresh;
  return out;
}

}  // namespace sellbox::ir

/*
 * Corrects a loaded catalog in place so that its tools fit the command line. The shared mcp2cli
 * fixes run first, then each tool gets its contract corrections, and then its input properties get
 * exact integer types where their names mark them as identifiers. The revision is settled last,
 * because it has to describe the corrected content; the two public entry points share the fixes
 * and differ only in how they set it.
 */
#include "cli/compat/catalog_compat.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "cli/shared/semantic_params.hpp"
#include "ir/revision.hpp"
#include "mcp2cli/filters.hpp"
#include "mcp2cli/stable_surface.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && strutil::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Accepts "id" in any case, alone or after the last "_", "-" or ".", and the camel-case endings
// "Id" and "ID". Plain lower-case "id" at the end of a word does not count, so "paid" is no
// identifier.
bool isSingularIDParameterName(std::string_view name) {
  if (strutil::EqualFold(name, "id")) return true;
  const auto cut = name.find_last_of("_-.");
  if (cut != std::string_view::npos && strutil::EqualFold(name.substr(cut + 1), "id")) return true;
  if (endsWith(name, "Id")) return true;
  // The character before "ID" must be a lower-case letter or a digit: "productID" passes on its
  // "t", while "UUID" fails on its second "U". The size check keeps the index in range.
  return endsWith(name, "ID") && name.size() > 2 && isLowerOrDigit(name[name.size() - 3]);
}

constexpr std::string_view kSceneSentence = "省略或传空时 CLI 默认传入 chat（Chirply 买家会话）";
constexpr std::string_view kSceneOldPhrase = "Chirply 买家会话使用 chat";

std::string correctSceneDescription(const std::string& description) {
  // A text that already has the sentence comes back untouched, which keeps a second run from
  // appending it again.
  if (description.find(kSceneSentence) != std::string::npos) return description;
  if (strutil::TrimView(description).empty()) {
    return "聊天场景；" + std::string(kSceneSentence) + "。";
  }
  const auto old = description.find(kSceneOldPhrase);
  if (old == std::string::npos) {
    std::string base = strutil::Trim(description);
    // Strip trailing sentence punctuation and blanks, multi-byte marks included.
    for (bool changed = true; changed;) {
      // Passes repeat until one strips nothing, since marks can be stacked in an order that
      // differs from the list: a text ending in "。；" loses "；" in the first pass and "。" in the
      // second.
      changed = false;
      for (std::string_view mark : {std::string_view("。"), std::string_view("；"), std::string_view(";"),
                                    std::string_view(" "), std::string_view("\t"), std::string_view("\n"),
                                    std::string_view("\r")}) {
        if (endsWith(base, mark)) {
          // The whole mark was matched, so cutting its full byte length does not split a
          // multi-byte character.
          base.resize(base.size() - mark.size());
          changed = true;
        }
      }
    }
    return base + "；" + std::string(kSceneSentence) + "。";
  }
  std::string out = description;
  // Only the phrase itself is swapped; the text around it stays, and no closing mark is added.
  out.replace(old, kSceneOldPhrase.size(), kSceneSentence);
  return out;
}

}  // namespace

bool isIDParameterName(std::string_view name) {
  name = strutil::TrimView(name);
  return !name.empty() && isSingularIDParameterName(name);
}

// Recognizes lists of identifiers by reducing the name to its singular form and testing that.
// "product_id_list" loses "list", then the "_" left behind, and passes as "product_id".
bool isIDCollectionParameterName(std::string_view name) {
  name = strutil::TrimView(name);
  if (strutil::EqualFold(name, "ids")) return true;
  for (std::string_view suffix : {"List", "Array", "Set"}) {
    if (name.size() > suffix.size() && endsWithFold(name, suffix)) {
      std::string_view base = name.substr(0, name.size() - suffix.size());
      while (!base.empty() && (base.back() == '_' || base.back() == '-' || base.back() == '.')) {
        base.remove_suffix(1);
      }
      // A name with one of these suffixes is decided here, whether or not its base is an
      // identifier.
      return isSingularIDParameterName(base);
    }
  }
  if (name.size() > 3 && endsWithFold(name, "ids")) {
    // Dropping the final "s" leaves the singular: "productIds" becomes "productId" and passes,
    // "paids" becomes "paid" and does not.
    return isSingularIDParameterName(name.substr(0, name.size() - 1));
  }
  return false;
}

// Spelling is compared without case or outer blanks, so "JAVA.LANG.LONG" gives "integer". Types
// outside the two groups, "string" among them, give an empty result, which callers take as not
// numeric.
std::string normalizedCompatibilityType(std::string_view type) {
  const std::string t = strutil::Lower(strutil::TrimView(type));
  if (t == "int" || t == "long" || t == "integer" || t == "java.lang.long" || t == "java.lang.integer") {
    return "integer";
  }
  if (t == "float" || t == "double" || t == "number" || t == "java.lang.float" || t == "java.lang.double") {
    return "number";
  }
  return {};
}

// Entries match without regard to case or outer blanks, and every match goes: "buyer_country_code"
// also removes " BUYER_COUNTRY_CODE ". A blank name removes nothing.
ir::StringList removeRequiredParameter(ir::StringList required, std::string_view name) {
  if (required.empty() || strutil::TrimView(name).empty()) return required;
  const std::string_view want = strutil::TrimView(name);
  std::erase_if(required, [&](const std::string& entry) { return strutil::EqualFold(strutil::TrimView(entry), want); });
  return required;
}

// Updates the first hint whose property name matches exactly and leaves its other fields alone; a
// new hint is appended only when there is none, so repeated calls add no duplicates.
void setToolFlagDefault(ir::Tool* tool, std::string_view name, std::string_view value) {
  if (!tool || strutil::TrimView(name).empty()) return;
  for (auto& hint : tool->FlagHints) {
    if (hint.PropertyName == name) {
      hint.Default = std::string(value);
      return;
    }
  }
  ir::FlagHint hint;
  hint.PropertyName = std::string(name);
  hint.Default = std::string(value);
  tool->FlagHints.push_back(std::move(hint));
}

// Walks the whole property tree. A numeric identifier becomes "integer" with CLIInt64 set, even if
// it was declared "number"; an identifier declared as a string keeps its type.
ir::Property applyPropertyCompatibility(std::string_view name, ir::Property property) {
  const bool id_name = isIDParameterName(name);
  if (id_name) {
    const std::string numeric = normalizedCompatibilityType(property.Type);
    if (numeric == "integer" || numeric == "number") {
      property.Type = "integer";
      property.CLIInt64 = true;
    }
  }
  if (property.Items) {
    // Array items have no name of their own, so those of an identifier or identifier list are
    // treated as if named "id". For "productIds" with "number" items, the items become exact
    // integers while the array keeps its type.
    const std::string_view items_name = (id_name || isIDCollectionParameterName(name)) ? "id" : name;
    property.Items = applyPropertyCompatibility(items_name, *property.Items);
  }
  for (auto& [key, nested] : property.Properties) {
    // Nested properties are judged by their own key, not by the name of the object that holds
    // them.
    nested = applyPropertyCompatibility(key, std::move(nested));
  }
  return property;
}

void applyDynamicToolContractCompatibility(ir::Tool* tool) {
  if (!tool || !tool->InputSchema) return;
  ir::Schema& schema = *tool->InputSchema;
  const std::string rpc = strutil::Trim(tool->RPCName);
  if (strutil::EqualFold(rpc, "get_product_detail")) {
    // The schema may spell this parameter in several ways, so the lookup returns the spelling it
    // actually uses. An empty result makes the removal below do nothing and skips the defaults.
    const std::string name = semanticSchemaParameterName(tool, "buyer-country-code");
    schema.Required = removeRequiredParameter(std::move(schema.Required), name);
    if (auto it = schema.Properties.find(name); !name.empty() && it != schema.Properties.end()) {
      it->second.Default = nlohmann::ordered_json("US");
      // The default goes into both the schema and the flag hint, so the two agree.
      setToolFlagDefault(tool, name, "US");
    }
  } else if (strutil::EqualFold(rpc, "get_communication_chatToken")) {
    if (auto it = schema.Properties.find("scene"); it != schema.Properties.end()) {
      it->second.Description = correctSceneDescription(it->second.Description);
      it->second.Default = nlohmann::ordered_json("chat");
      schema.Required = removeRequiredParameter(std::move(schema.Required), "scene");
      setToolFlagDefault(tool, "scene", "chat");
    }
  }
}

namespace {

void applyFixes(ir::Catalog* catalog) {
  mcp2cli::ApplyBlockedToolCompatibility(catalog);
  mcp2cli::applyStableToolSurfaceCompatibilityKeepingRevision(catalog);
  for (auto& product : catalog->Products) {
    for (auto& tool : product.Tools) {
      applyDynamicToolContractCompatibility(&tool);
      // Without an input schema there are no properties to retype.
      if (!tool.InputSchema) continue;
      for (auto& [name, property] : tool.InputSchema->Properties) {
        property = applyPropertyCompatibility(name, std::move(property));
      }
    }
  }
}

}  // namespace

void ApplyCatalogCompatibility(ir::Catalog* catalog) {
  if (!catalog) return;
  applyFixes(catalog);
  *catalog = ir::RecomputeCatalogRevision(std::move(*catalog));
}

void ApplyCatalogCompatibility(ir::Catalog* catalog, std::string_view fixedRevision) {
  if (!catalog) return;
  // A blank revision counts as not known, so it is computed instead.
  if (strutil::TrimView(fixedRevision).empty()) return ApplyCatalogCompatibility(catalog);
  applyFixes(catalog);
  // As ir::RecomputeCatalogRevision stamps it.
  if (strutil::TrimView(catalog->CatalogRevision).empty()) return;
  // Status and source are trimmed here as well, so that both entry points yield equal catalogs. An
  // unstamped catalog has returned above with its fixes applied but these fields untouched.
  catalog->CatalogStatus = strutil::Trim(catalog->CatalogStatus);
  catalog->CatalogSource = strutil::Trim(catalog->CatalogSource);
  catalog->CatalogRevision = std::string(fixedRevision);
}

}  // namespace sellbox::cli

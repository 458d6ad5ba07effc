/*
 * Maps the spellings of a parameter to a shared semantic key by reducing the name and looking it
 * up in a fixed table. productId, product-id and PRODUCT_ID all reduce to "productid" and so reach
 * the same row. semanticSchemaParameterName goes the other way, from a key to the property a tool
 * declares.
 */
#include "cli/shared/semantic_params.hpp"

#include <array>

#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

struct SemanticEntry {
  std::array<std::string_view, 2> reduced;
  std::string_view key;
  std::array<std::string_view, 6> aliases;
};

// Reduced spellings must be stored lower-case and without separators, or lookup never finds them.
constexpr std::array<SemanticEntry, 3> kSemantic{{
    {{"prodid", "productid"},
     "prod-id",
     {"prod-id", "product-id", "prodId", "productId", "prod_id", "product_id"}},
    {{"buyerzelid", "contactzelid"},
     "contact-zel-id",
     {"contact-zel-id", "buyer-zel-id", "contactZelId", "buyerZelId", "contact_zel_id", "buyer_zel_id"}},
    {{"buyercountrycode", "contactcountrycode"},
     "buyer-country-code",
     {"buyer-country-code", "contact-country-code", "buyerCountryCode", "contactCountryCode", "buyer_country_code",
      "contact_country_code"}},
}};

// The pointer leads into the constant table, so it stays valid; null means the name has no
// semantic identity.
const SemanticEntry* lookup(std::string_view name) {
  const std::string reduced = reducedParamName(name);
  for (const auto& entry : kSemantic) {
    if (reduced == entry.reduced[0] || reduced == entry.reduced[1]) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string reducedParamName(std::string_view name) {
  std::string out;
  for (char c : strutil::TrimView(name)) {
    if (c != '-' && c != '_') out.push_back(c);
  }
  return strutil::Lower(out);
}

std::string normalizedSemanticParamKey(std::string_view name) {
  const SemanticEntry* entry = lookup(name);
  return entry ? std::string(entry->key) : std::string();
}

std::vector<std::string> semanticParameterAliases(std::string_view name) {
  const SemanticEntry* entry = lookup(name);
  if (!entry) return {};
  return {entry->aliases.begin(), entry->aliases.end()};
}

std::string semanticSchemaParameterName(const ir::Tool* tool, std::string_view key) {
  if (!tool || !tool->InputSchema) return {};
  std::string first;
  // Properties is an ordered map, so this walks names in byte order.
  for (const auto& [name, _] : tool->InputSchema->Properties) {
    if (normalizedSemanticParamKey(name) != key) continue;
    // Byte order alone would prefer "buyerCountryCode", since "C" sorts before "_", so this name
    // has to be picked out explicitly.
    if (name == "buyer_country_code") return name;
    if (first.empty()) first = name;
  }
  return first;
}

}  // namespace sellbox::cli

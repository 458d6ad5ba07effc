// Semantic identities of business parameters: different tools name the same
// business identity (a product id, a buyer account id, a buyer country code)
// differently, and the command line accepts each tool's spelling for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ir/model.hpp"

namespace sellbox::cli {

// Trimmed, "-" and "_" deleted, lower-cased.
[[nodiscard]] std::string reducedParamName(std::string_view name);
// "prod-id", "contact-zel-id", "buyer-country-code", or "".
[[nodiscard]] std::string normalizedSemanticParamKey(std::string_view name);
// The six aliases of the name's semantic key in table order; empty when none.
[[nodiscard]] std::vector<std::string> semanticParameterAliases(std::string_view name);

// The input-schema property that carries `key`: "buyer_country_code" when it
// is a candidate, else the first candidate in byte order, else "".
[[nodiscard]] std::string semanticSchemaParameterName(const ir::Tool* tool, std::string_view key);

}  // namespace sellbox::cli

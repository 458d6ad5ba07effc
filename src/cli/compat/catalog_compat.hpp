// Brings every loaded catalog, whatever its source, into the contract shape
// the command line expects: blocked tools removed, stable surfaces fixed,
// two known contract corrections, 64-bit identifier parameters, and a
// revision that describes the corrected catalog.
#pragma once

#include <string>
#include <string_view>

#include "ir/model.hpp"

namespace sellbox::cli {

// In place; an absent catalog is left alone. Running it twice changes
// nothing further.
void ApplyCatalogCompatibility(ir::Catalog* catalog);
// The same, where the revision of the fixed catalog is already known (worked
// out once for the same products): it is stamped, not computed again.
void ApplyCatalogCompatibility(ir::Catalog* catalog, std::string_view fixedRevision);

void applyDynamicToolContractCompatibility(ir::Tool* tool);
[[nodiscard]] ir::Property applyPropertyCompatibility(std::string_view name, ir::Property property);

[[nodiscard]] ir::StringList removeRequiredParameter(ir::StringList required, std::string_view name);
void setToolFlagDefault(ir::Tool* tool, std::string_view name, std::string_view value);

[[nodiscard]] bool isIDParameterName(std::string_view name);
[[nodiscard]] bool isIDCollectionParameterName(std::string_view name);
// "integer", "number" or "" for the numeric type spellings services use.
[[nodiscard]] std::string normalizedCompatibilityType(std::string_view type);

}  // namespace sellbox::cli

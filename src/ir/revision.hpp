// The catalog revision: 32 hex digits that change with the command surface
// an agent sees and stay put when only presentation changes.
#pragma once

#include "ir/model.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sellbox::ir {

// The sorted input lines the revision hashes (for diagnostics and tests).
[[nodiscard]] std::vector<std::string> CatalogRevisionLines(const Catalog& catalog);
[[nodiscard]] std::string ComputeCatalogRevision(const Catalog& catalog);

// A copy with trimmed status and source, CatalogFresh false and the
// revision computed.
[[nodiscard]] Catalog WithCatalogEvidence(Catalog catalog, std::string_view status, std::string_view source);
// Unchanged when the catalog has no revision; otherwise re-stamped with its
// own status and source, freshness kept.
[[nodiscard]] Catalog RecomputeCatalogRevision(Catalog catalog);

}  // namespace sellbox::ir

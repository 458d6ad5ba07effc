// Candidates from saved search results: the row list is found in whatever
// shape the document has (a bare list, a tool envelope, rows nested a few
// levels down) and each row is read under its many field spellings.
#pragma once

#include <vector>

#include "competitoranalysis/shared/records.hpp"
#include "competitoranalysis/shared/toolbox.hpp"

namespace sellbox::competitoranalysis {

[[nodiscard]] std::vector<ProductCandidate> parseProductCandidates(const Value& document);
[[nodiscard]] std::vector<SupplierCandidate> parseSupplierCandidates(const Value& document);
[[nodiscard]] AnyValue copySearchMetadata(const Value& row);

}  // namespace sellbox::competitoranalysis

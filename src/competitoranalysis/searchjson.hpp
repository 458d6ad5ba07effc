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
// The saved search document a run reads: when its inputs were prepared, the
// prepared document (null when none was), otherwise the file at `path`
// (null when the path is blank).
[[nodiscard]] std::expected<Value, errors::Error> searchDocument(const ctx::Context& context, bool prepared,
                                                                 const AnyValue& prepared_document,
                                                                 std::string_view path);

}  // namespace sellbox::competitoranalysis

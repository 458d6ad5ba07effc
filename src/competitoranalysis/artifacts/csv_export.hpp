// The flat CSV exports of a collect snapshot: one row per product page and
// one per benchmarked store, UTF-8 with a byte-order mark, line feeds, and
// text cells guarded against being read as spreadsheet formulas.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/records.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// Writes header and rows atomically (0600); every data cell whose index is
// not in `rawColumns` passes through escapeCSVFormula.
[[nodiscard]] std::expected<void, errors::Error> writeCSVContext(const ctx::Context& context,
                                                                 const std::string& path,
                                                                 const std::vector<std::string>& header,
                                                                 const std::vector<std::vector<std::string>>& rows,
                                                                 const std::set<std::size_t>& rawColumns);
[[nodiscard]] std::expected<void, errors::Error> writeProductCSVContext(const ctx::Context& context,
                                                                        const std::string& path,
                                                                        const std::vector<Product>& products);
[[nodiscard]] std::expected<void, errors::Error> writeStoreCSVContext(const ctx::Context& context,
                                                                      const std::string& path,
                                                                      const std::vector<StoreBenchmark>& stores);

// The text with an apostrophe in front when a spreadsheet would take it for
// a formula: its first character after white space is "=", "+", "-" or "@",
// or it starts with a tab or a carriage return.
[[nodiscard]] std::string escapeCSVFormula(std::string_view text);

// The first `limit` items joined with `sep` (sequences the exports cut).
[[nodiscard]] std::string joinFirst(const std::vector<std::string>& items, std::size_t limit, std::string_view sep);

// The shortest decimal text that reads back as the same double, never in
// exponent form (80, 0.1, 1 followed by 21 zeros for 1e21).
[[nodiscard]] std::string csvFloatText(double value);

}  // namespace sellbox::competitoranalysis

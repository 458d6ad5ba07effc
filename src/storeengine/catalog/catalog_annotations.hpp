// Column annotations of the dataset catalog: the Chinese description and the
// semantic map (unit, nullability, aggregation, entity scope, behaviour
// across time, period formula) of each known column, and the rule that
// applies them to a column list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storeengine/catalog/catalog_columns.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsColumnAnnotation {
  std::string Description;
  std::string Unit;
  std::string Aggregation;
  bool Nullable = false;
  std::string EntityScope;
  std::string AcrossTime;
  std::string Formula;
};

// Key: dataset id + "." + column name, or "*." + column name.
using LocalStoreAnalyticsColumnAnnotationTable = std::unordered_map<std::string, LocalStoreAnalyticsColumnAnnotation>;

// A semantic value is a text or a boolean ("nullable"). The map is sorted
// by key, which is also the order its JSON form takes.
using LocalStoreAnalyticsSemanticValue = std::variant<std::string, bool>;
using LocalStoreAnalyticsSemantic = std::map<std::string, LocalStoreAnalyticsSemanticValue, std::less<>>;

// One catalog column (JSON keys name, type, description, semantic).
struct LocalStoreAnalyticsCatalogColumn {
  std::string Name;
  std::string Type;
  std::string Description;
  LocalStoreAnalyticsSemantic Semantic;

  friend bool operator==(const LocalStoreAnalyticsCatalogColumn&, const LocalStoreAnalyticsCatalogColumn&) = default;
};

// A new annotation table (131 keys) on every call.
[[nodiscard]] LocalStoreAnalyticsColumnAnnotationTable localStoreAnalyticsColumnAnnotations();

// A new list of the same length and order: every column copied and, where
// an annotation is found (dataset key first, then "*."), its description
// and semantic replaced. The caller's list is not changed.
[[nodiscard]] std::vector<LocalStoreAnalyticsCatalogColumn> annotateLocalStoreAnalyticsColumns(
    std::string_view datasetID, const std::vector<LocalStoreAnalyticsCatalogColumn>& columns);

// Unannotated columns of a column table: description = name, semantic
// aggregation "dimension", nullable true.
[[nodiscard]] std::vector<LocalStoreAnalyticsCatalogColumn> localStoreAnalyticsPlainColumns(
    const LocalStoreAnalyticsColumnTable& table);

}  // namespace sellbox::storeengine

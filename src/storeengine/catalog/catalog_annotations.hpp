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

struct localStoreAnalyticsColumnAnnotation {
  std::string Description;
  std::string Unit;
  std::string Aggregation;
  bool Nullable = false;
  std::string EntityScope;
  std::string AcrossTime;
  std::string Formula;
};

// Key: dataset id + "." + column name, or "*." + column name.
using localStoreAnalyticsColumnAnnotationTable = std::unordered_map<std::string, localStoreAnalyticsColumnAnnotation>;

// A semantic value is a text or a boolean ("nullable"). The map is sorted
// by key, which is also the order its JSON form takes.
using localStoreAnalyticsSemanticValue = std::variant<std::string, bool>;
using localStoreAnalyticsSemantic = std::map<std::string, localStoreAnalyticsSemanticValue, std::less<>>;

// One catalog column (JSON keys name, type, description, semantic).
struct localStoreAnalyticsCatalogColumn {
  std::string Name;
  std::string Type;
  std::string Description;
  localStoreAnalyticsSemantic Semantic;

  friend bool operator==(const localStoreAnalyticsCatalogColumn&, const localStoreAnalyticsCatalogColumn&) = default;
};

// A new annotation table (131 keys) on every call.
[[nodiscard]] localStoreAnalyticsColumnAnnotationTable localStoreAnalyticsColumnAnnotations();

// A new list of the same length and order: every column copied and, where
// an annotation is found (dataset key first, then "*."), its description
// and semantic replaced. The caller's list is not changed.
[[nodiscard]] std::vector<localStoreAnalyticsCatalogColumn> annotateLocalStoreAnalyticsColumns(
    std::string_view datasetID, const std::vector<localStoreAnalyticsCatalogColumn>& columns);

// Unannotated columns of a column table: description = name, semantic
// aggregation "dimension", nullable true.
[[nodiscard]] std::vector<localStoreAnalyticsCatalogColumn> localStoreAnalyticsPlainColumns(
    const localStoreAnalyticsColumnTable& table);

}  // namespace sellbox::storeengine

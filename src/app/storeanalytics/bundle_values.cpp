/*
 * Answers each call with a fixed result that does not depend on the arguments. Compact encoding
 * and row merging return an internal error, while the other functions return null, no value, zero,
 * an empty text or an empty collection. They share no state and do not call one another, so the
 * order of calls does not matter.
 */
#include "app/storeanalytics/bundle_values.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

std::expected<std::string, errors::Error> localStoreAnalyticsCompactJSON(const jsonstrict::Value&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}
const jsonstrict::Value* localStoreAnalyticsFirstPresent(const jsonstrict::Value&, const std::vector<std::string_view>&) {
  return nullptr;
}
// The nullptr becomes a JSON null inside the returned value, so callers test it with is_null
// rather than as a pointer.
jsonstrict::Value localStoreAnalyticsBundleNumber(const jsonstrict::Value*) { return nullptr; }
std::optional<double> localStoreAnalyticsBundleNumberValue(const jsonstrict::Value*) { return std::nullopt; }
// A plain double has no way to say "absent"; the optional-returning function above keeps that case
// apart from zero.
double localStoreAnalyticsBundleFloat(const jsonstrict::Value*) { return 0; }
std::optional<double> localStoreAnalyticsBundleRate(const jsonstrict::Value*) { return std::nullopt; }
std::optional<double> localStoreAnalyticsBundleMultiply(const jsonstrict::Value*, double) { return std::nullopt; }
std::optional<int> localStoreAnalyticsBundleBoolInt(const jsonstrict::Value*) { return std::nullopt; }
std::string localStoreAnalyticsBundleCurrency(const jsonstrict::Value*) { return ""; }
std::optional<double> localStoreAnalyticsBundleReplySeconds(const jsonstrict::Value*,
                                                           const std::vector<std::string_view>&) {
  return std::nullopt;
}
std::string localStoreAnalyticsLineageText(const jsonstrict::Value*, std::string_view) { return ""; }
std::vector<const jsonstrict::Value*> localStoreAnalyticsBundleAllRecords(const jsonstrict::Value&) { return {}; }
// The result is an empty object, not null, so a caller can look up members or iterate without a
// type check.
jsonstrict::Value localStoreAnalyticsBundleNamedRecord(const jsonstrict::Value&, const std::vector<std::string_view>&) {
  return jsonstrict::Value::object();
}
jsonstrict::Value localStoreAnalyticsTextColumn(const jsonstrict::Value*) { return nullptr; }
jsonstrict::Value localStoreAnalyticsRateColumn(const jsonstrict::Value*) { return nullptr; }
jsonstrict::Value localStoreAnalyticsFlagColumn(const jsonstrict::Value*) { return nullptr; }
jsonstrict::Value localStoreAnalyticsOptionalNumber(const std::optional<double>&) { return nullptr; }
std::expected<std::vector<jsonstrict::Value>, errors::Error> mergeLocalStoreAnalyticsRowsByBusinessKeys(
    const std::vector<jsonstrict::Value>&, const std::vector<std::string>&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

}  // namespace sellbox::app::storeanalytics

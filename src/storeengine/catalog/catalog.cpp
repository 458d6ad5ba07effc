// Assembles the versioned dataset catalog of store analytics and its planning summary, with their printed JSON forms.
// Each call builds a fresh value from read-only start-up tables and cannot fail; a dataset's completeness rule comes
// from its source capability, where the last paginated adapter decides whether the source must be exhausted.
#include "storeengine/catalog/catalog.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "storedata/tables.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/shared/record_codecs.hpp"

namespace sellbox::storeengine {
namespace {

using Sacat2CatStrings = std::vector<std::string>;

bool sacat2CatOneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::vector<LocalStoreAnalyticsCatalogColumn> sacat2CatPlainColumns(std::string_view id) {
  const LocalStoreAnalyticsColumnTable* table = localStoreAnalyticsFixedColumns(id);
  if (table == nullptr) return {};
  return localStoreAnalyticsPlainColumns(*table);
}

struct Sacat2CatFixedRow {
  std::string_view id, view, source, partition, grain, apply;
  std::vector<std::string_view> keys;
};

Sacat2CatStrings sacat2CatKeys(const std::vector<std::string_view>& keys) {
  Sacat2CatStrings out;
  for (auto k : keys) out.emplace_back(k);
  return out;
}

LocalStoreAnalyticsCatalogDataset sacat2CatFromRow(const Sacat2CatFixedRow& r) {
  return localStoreAnalyticsCatalogEntry(r.id, r.view, r.source, r.partition, r.grain, r.apply, sacat2CatKeys(r.keys),
                                         sacat2CatPlainColumns(r.id));
}

// The fixed datasets of the first assembly step, in build order.
const std::vector<Sacat2CatFixedRow>& sacat2CatFixedRows() {
  static const std::vector<Sacat2CatFixedRow> rows = {
      {"store_overview", "local_store_overview", "store_overview", "metric_date", "day", "replace_range",
       {"metric_date"}},
      {"store_period_summary", "local_store_period_summary", "store_period_summary", "period_start", "period",
       "merge_upsert", {"period_start", "period_end_exclusive", "statistics_type", "record_type"}},
      {"account_performance", "local_account_performance", "account_performance", "metric_date", "day",
       "replace_range", {"metric_date", "account_key", "source_row_key"}},
      {"product_performance", "local_product_performance", "product_performance", "metric_date", "point",
       "replace_snapshot", {"product_key"}},
      {"ad_performance", "local_ad_performance", "ad_performance", "period_start", "period", "replace_range",
       {"period_start", "period_end_exclusive", "campaign_type", "record_type"}},
      {"ad_region_performance", "local_ad_region_performance", "ad_region_performance", "period_start", "period",
       "replace_range", {"period_start", "period_end_exclusive", "region", "record_type"}},
      {"product_health_layers", "local_product_health_layers", "product_performance", "metric_date", "point",
       "replace_snapshot", {"metric_date", "stage_code"}},
      {"traffic_flow", "local_traffic_flow", "traffic_flow", "metric_date", "day", "replace_range",
       {"metric_date", "flow_type"}},
      {"traffic_channels", "local_traffic_channels", "traffic_channel", "metric_date", "day", "replace_range",
       {"metric_date", "channel_type"}},
      {"buyer_distribution", "local_buyer_distribution", "buyer_distribution", "metric_date", "day",
       "replace_range", {"row_key"}},
      {"traffic_flow_profile", "local_traffic_flow_profile", "traffic_flow_profile", "metric_date", "point",
       "replace_snapshot", {"metric_date", "source_type", "profile_type", "profile_name"}},
      {"traffic_to_products", "local_traffic_to_products", "traffic_to_products", "metric_date", "point",
       "replace_snapshot", {"metric_date", "source_type", "product_key"}},
      {"visitor_detail", "local_visitor_detail", "visitor_detail", "metric_date", "records", "replace_range",
       {"visitor_id", "metric_date"}},
      {"trade_orders", "local_trade_orders", "trade_orders", "", "point", "replace_snapshot", {"order_id"}},
      {"trade_order_items", "local_trade_order_items", "trade_orders", "", "point", "replace_snapshot",
       {"order_id", "item_index"}},
      {"communication_summary", "local_communication_summary", "communication_summary", "snapshot_date", "point",
       "replace_snapshot", {"snapshot_date"}},
      {"service_shop_metrics", "local_service_shop_metrics", "service_diagnostics", "snapshot_date", "point",
       "replace_snapshot", {"metric_name"}},
      {"service_account_metrics", "local_service_account_metrics", "service_diagnostics", "snapshot_date", "point",
       "replace_snapshot", {"account_key"}},
      {"service_quality_issues", "local_service_quality_issues", "service_diagnostics", "snapshot_date", "point",
       "replace_snapshot", {"account_key"}},
  };
  return rows;
}

const std::array<Sacat2CatFixedRow, 2>& sacat2CatCommunicationRows() {
  static const std::array<Sacat2CatFixedRow, 2> rows = {{
      {"communication_contacts", "local_communication_contacts", "communication_contacts", "snapshot_date", "point",
       "replace_snapshot", {"snapshot_date", "contact_id"}},
      {"communication_conversations", "local_communication_conversations", "communication_conversations",
       "modified_date", "records", "merge_upsert", {"conversation_id"}},
  }};
  return rows;
}

LocalStoreAnalyticsCatalogDataset sacat2CatHistoryCopy(const std::vector<LocalStoreAnalyticsCatalogDataset>& list,
                                                 std::string_view fromID, std::string_view id, std::string_view view) {
  LocalStoreAnalyticsCatalogDataset copy;
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.ID == fromID; });
  if (it != list.end()) copy = *it;  // value members: columns and lists are fresh copies
  copy.ID = std::string(id);
  copy.View = std::string(view);
  copy.SourceDataset = "trade_order_history";
  copy.SourceAdapters.clear();
  const auto [capability, found] = localStoreAnalyticsCapability("trade_order_history");
  if (found) {
    for (const auto& adapter : capability.Adapters) copy.SourceAdapters.push_back(adapter.Name);
  }
  copy.Completeness.RequiresExhausted = true;
  return copy;
}

bool sacat2CatStartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void sacat2CatFinish(LocalStoreAnalyticsCatalogDataset& d) {
  if (d.ID == "trade_order_items") d.Dependencies = {"trade_orders"};
  if (d.ID == "trade_order_history_items") d.Dependencies = {"trade_order_history"};
  if (d.ID == "store_overview") d.SchemaVersion = "veltrix-local-v6";
  if (sacat2CatOneOf(d.ID, {"ad_performance", "store_period_summary", "ad_region_performance"})) {
    d.SchemaVersion = "veltrix-local-v7";
  }
  if (d.ID == "buyer_distribution" || sacat2CatStartsWith(d.ID, "buyer_region_") || sacat2CatStartsWith(d.ID, "flow_profile_") ||
      sacat2CatStartsWith(d.ID, "to_product_")) {
    d.SchemaVersion = "veltrix-local-v6";
  }
  annotateLocalStoreAnalyticsDataset(d.ID, d.Description, d.DateSemantics, d.Limitations);
}

}  // namespace

LocalStoreAnalyticsCatalogDataset localStoreAnalyticsCatalogEntry(
    std::string_view id, std::string_view view, std::string_view sourceDataset, std::string_view partitionField,
    std::string_view timeGrain, std::string_view applyMode, const std::vector<std::string>& businessKeys,
    const std::vector<LocalStoreAnalyticsCatalogColumn>& columns) {
  LocalStoreAnalyticsCatalogDataset d;
  d.ID = std::string(id);
  d.View = std::string(view);
  d.SourceDataset = std::string(sourceDataset);
  d.PartitionField = std::string(partitionField);
  d.TimeGrain = std::string(timeGrain);
  d.ApplyMode = std::string(applyMode);
  d.BusinessKeys = businessKeys;
  d.Columns = annotateLocalStoreAnalyticsColumns(id, columns);
  d.MutableOverlapDays = 2;
  d.Completeness.RequiresTerminal = true;

  const auto [capability, found] = localStoreAnalyticsCapability(sourceDataset);
  if (found) {
    d.Completeness.Kind = capability.DataShape;
    for (const auto& adapter : capability.Adapters) d.SourceAdapters.push_back(adapter.Name);
  }
  d.Completeness.RequiresExhausted = d.Completeness.Kind == "records" || d.Completeness.Kind == "time_series";
  if (found) {
    // The last paginated adapter decides.
    for (const auto& adapter : capability.Adapters) {
      if (adapter.Pagination) d.Completeness.RequiresExhausted = !adapter.Pagination->FirstPageOnly;
    }
  }

  d.FreshnessDelayDays = sacat2CatOneOf(sourceDataset, {"trade_orders", "communication_summary"}) ? 1 : 2;
  d.MaxSpanDays = sacat2CatOneOf(sourceDataset, {"ad_performance", "ad_region_performance"}) ? 90 : 366;
  d.Availability = sacat2CatOneOf(sourceDataset, {"product_performance", "service_diagnostics", "ad_performance",
                                            "ad_region_performance", "account_performance", "traffic_flow",
                                            "traffic_flow_profile", "traffic_to_products", "communication_summary"})
                       ? "experimental"
                       : "proven";
  if (sacat2CatOneOf(id, {"store_period_summary", "ad_performance", "ad_region_performance"})) {
    d.SchemaVersion = "veltrix-local-v7";
  } else if (sacat2CatOneOf(id, {"account_performance", "buyer_distribution", "trade_orders"})) {
    d.SchemaVersion = "veltrix-local-v6";
  } else {
    d.SchemaVersion = "veltrix-local-v5";
  }
  return d;
}

LocalStoreAnalyticsDatasetCatalog localStoreAnalyticsCatalog() {
  std::vector<LocalStoreAnalyticsCatalogDataset> list;
  list.reserve(50);
  for (const auto& row : sacat2CatFixedRows()) list.push_back(sacat2CatFromRow(row));

  const auto regionColumns = sacat2CatPlainColumns("buyer_distribution");
  for (const auto& spec : storedata::analysisBriefRegionFollowupSpecs()) {
    list.push_back(localStoreAnalyticsCatalogEntry(spec.TableID, spec.View, spec.SourceDataset, "metric_date", "day",
                                                   "replace_range", {"row_key"}, regionColumns));
  }
  const auto profileColumns = sacat2CatPlainColumns("traffic_flow_profile");
  for (const auto& spec : storedata::analysisBriefFlowProfileSpecs()) {
    list.push_back(localStoreAnalyticsCatalogEntry(spec.TableID, spec.View, spec.SourceDataset, "metric_date",
                                                   "point", "replace_snapshot",
                                                   {"metric_date", "source_type", "profile_type", "profile_name"},
                                                   profileColumns));
  }
  const auto toProductColumns = sacat2CatPlainColumns("traffic_to_products");
  for (const auto& spec : storedata::analysisBriefToProductSpecs()) {
    list.push_back(localStoreAnalyticsCatalogEntry(spec.TableID, spec.View, spec.SourceDataset, "metric_date",
                                                   "point", "replace_snapshot",
                                                   {"metric_date", "source_type", "product_key"}, toProductColumns));
  }

  auto history = sacat2CatHistoryCopy(list, "trade_orders", "trade_order_history", "local_trade_order_history");
  auto historyItems =
      sacat2CatHistoryCopy(list, "trade_order_items", "trade_order_history_items", "local_trade_order_history_items");
  list.push_back(std::move(history));
  list.push_back(std::move(historyItems));

  for (const auto& row : sacat2CatCommunicationRows()) list.push_back(sacat2CatFromRow(row));
  for (auto& d : list) sacat2CatFinish(d);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return {std::string(localStoreAnalyticsCatalogSchema), std::move(list)};
}

LocalStoreAnalyticsPlanningCatalog localStoreAnalyticsPlanningCatalogSummary() {
  LocalStoreAnalyticsPlanningCatalog out;
  out.Schema = std::string(localStoreAnalyticsPlanningCatalogSchema);
  for (auto& d : localStoreAnalyticsCatalog().Datasets) {
    LocalStoreAnalyticsPlanningCatalogDataset p;
    p.ID = std::move(d.ID);
    p.Description = std::move(d.Description);
    p.DateSemantics = std::move(d.DateSemantics);
    p.Limitations = std::move(d.Limitations);
    p.PartitionField = std::move(d.PartitionField);
    p.TimeGrain = std::move(d.TimeGrain);
    p.FreshnessDelayDays = d.FreshnessDelayDays;
    p.MaxSpanDays = d.MaxSpanDays;
    p.Availability = std::move(d.Availability);
    p.Dependencies = std::move(d.Dependencies);
    out.Datasets.push_back(std::move(p));
  }
  return out;
}

namespace {

namespace f = jsonstrict::fields;

// A column's semantic annotations: texts and booleans.
struct Sacat2CatSemanticCodec {
  static bool Empty(const LocalStoreAnalyticsSemantic&) { return false; }
  static bool Same(const LocalStoreAnalyticsSemantic& a, const LocalStoreAnalyticsSemantic& b) { return a == b; }
  static jsonstrict::Value Write(const LocalStoreAnalyticsSemantic& v) {
    jsonstrict::Value out = jsonstrict::Value::object();
    for (const auto& [key, value] : v) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        out[key] = *text;
      } else {
        out[key] = std::get<bool>(value);
      }
    }
    return out;
  }
  template <class D>
  static std::expected<void, errors::Error> Read(const jsonstrict::Value& v, std::string_view key,
                                                 LocalStoreAnalyticsSemantic& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string()) {
        out[it.key()] = it.value().get<std::string>();
      } else if (it.value().is_boolean()) {
        out[it.key()] = it.value().get<bool>();
      } else {
        return localStoreAnalyticsFieldTypeError(std::string(key) + "." + it.key(), "a text or a boolean");
      }
    }
    return {};
  }
};

}  // namespace

// Keys in the printed catalog's order.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCatalogColumn>) {
  using C = LocalStoreAnalyticsCatalogColumn;
  static const auto table = f::Record<C>(
      "column", f::Bytes::Frozen, f::Member("name", &C::Name), f::Member("type", &C::Type),
      f::Member("description", &C::Description), f::MemberWith<Sacat2CatSemanticCodec>("semantic", &C::Semantic));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCompletenessRule>) {
  using R = LocalStoreAnalyticsCompletenessRule;
  static const auto table =
      f::Record<R>("completeness", f::Bytes::Frozen, f::Member("kind", &R::Kind),
                   f::Member("requires_terminal", &R::RequiresTerminal),
                   f::Member("requires_exhausted", &R::RequiresExhausted));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCatalogDataset>) {
  using D = LocalStoreAnalyticsCatalogDataset;
  static const auto table = f::Record<D>(
      "catalog dataset", f::Bytes::Frozen, f::Member("id", &D::ID), f::Member("view", &D::View),
      f::Member("source_dataset", &D::SourceDataset), f::Member("description", &D::Description),
      f::Member("date_semantics", &D::DateSemantics), f::Member("limitations", &D::Limitations),
      f::Member("schema_version", &D::SchemaVersion), f::Member("columns", &D::Columns),
      f::Member("partition_field", &D::PartitionField, f::Emit::OmitEmpty), f::Member("time_grain", &D::TimeGrain),
      f::Member("business_keys", &D::BusinessKeys), f::Member("freshness_delay_days", &D::FreshnessDelayDays),
      f::Member("mutable_overlap_days", &D::MutableOverlapDays), f::Member("max_span_days", &D::MaxSpanDays),
      f::Member("apply_mode", &D::ApplyMode), f::Member("source_adapters", &D::SourceAdapters),
      f::Member("completeness", &D::Completeness), f::Member("availability", &D::Availability),
      f::Member("dependencies", &D::Dependencies));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsDatasetCatalog>) {
  using C = LocalStoreAnalyticsDatasetCatalog;
  static const auto table = f::Record<C>("catalog", f::Bytes::Frozen, f::Member("schema", &C::Schema),
                                         f::Member("datasets", &C::Datasets));
  return table;
}

// A dataset without dependencies shows null here, unlike the full catalog.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPlanningCatalogDataset>) {
  using D = LocalStoreAnalyticsPlanningCatalogDataset;
  static const auto table = f::Record<D>(
      "planning dataset", f::Bytes::Frozen, f::Member("id", &D::ID), f::Member("description", &D::Description),
      f::Member("date_semantics", &D::DateSemantics), f::Member("limitations", &D::Limitations),
      f::Member("partition_field", &D::PartitionField, f::Emit::OmitEmpty), f::Member("time_grain", &D::TimeGrain),
      f::Member("freshness_delay_days", &D::FreshnessDelayDays), f::Member("max_span_days", &D::MaxSpanDays),
      f::Member("availability", &D::Availability),
      f::Member("dependencies", &D::Dependencies, f::Emit::NullWhenEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPlanningCatalog>) {
  using C = LocalStoreAnalyticsPlanningCatalog;
  static const auto table = f::Record<C>("planning catalog", f::Bytes::Frozen, f::Member("schema", &C::Schema),
                                         f::Member("datasets", &C::Datasets));
  return table;
}

jsonstrict::Value localStoreAnalyticsCatalogColumnJSON(const LocalStoreAnalyticsCatalogColumn& c) {
  return f::Encode(c);
}

std::expected<LocalStoreAnalyticsCatalogColumn, errors::Error> localStoreAnalyticsCatalogColumnFromJSON(
    const jsonstrict::Value& value) {
  LocalStoreAnalyticsCatalogColumn column;
  if (auto r = f::Decode<LocalStoreAnalyticsBundleDialect>(value, column); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return column;
}

jsonstrict::Value localStoreAnalyticsCatalogDatasetJSON(const LocalStoreAnalyticsCatalogDataset& d) {
  return f::Encode(d);
}

jsonstrict::Value localStoreAnalyticsCatalogJSON(const LocalStoreAnalyticsDatasetCatalog& catalog) {
  return f::Encode(catalog);
}

jsonstrict::Value localStoreAnalyticsPlanningCatalogJSON(const LocalStoreAnalyticsPlanningCatalog& catalog) {
  return f::Encode(catalog);
}

}  // namespace sellbox::storeengine

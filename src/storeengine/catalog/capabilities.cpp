/*
 * Holds the table of what each dataset is, how its rows are applied, which keys identify them and
 * which source calls feed it. The table is built once on first use, from the fixed capabilities
 * plus variants generated for each region dimension, traffic source and flow profile, and is
 * read-only afterwards. Lookups by id hand out copies, so callers can change their adapters
 * freely. The lower part converts adapters to and from JSON through one field table per struct,
 * which serves both directions.
 */
#include "storeengine/catalog/capabilities.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <type_traits>

#include "storedata/tables.hpp"
#include "storeengine/catalog/catalog_tables.hpp"
#include "jsonstrict/values.hpp"
#include "storeengine/shared/record_codecs.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Sacat2CapStrings = std::vector<std::string>;

// Gives the same tool under two path prefixes. For example, data-compass-to-product becomes
// ulvo.advisor.data-compass-to-product and data.data-compass-server.data-compass-to-product.
Sacat2CapStrings sacat2CapAdvisorPaths(std::string_view tool) {
  return {"ulvo.advisor." + std::string(tool), "data.data-compass-server." + std::string(tool)};
}

LocalStoreAnalyticsSourceAdapter sacat2CapAdapter(std::string name, Sacat2CapStrings paths, jsonstrict::Value params = nullptr,
                                            std::optional<LocalStoreAnalyticsPaginationAdapter> pagination = {},
                                            std::string role = "primary") {
  LocalStoreAnalyticsSourceAdapter a;
  a.Name = std::move(name);
  a.Role = std::move(role);
  a.CandidatePaths = std::move(paths);
  // Only an object is stored. The default null leaves StaticParams unset, which is different from
  // an empty object: the unset one is left out of the JSON.
  if (params.is_object()) a.StaticParams = std::move(params);
  a.Pagination = std::move(pagination);
  return a;
}

// The dimension goes into both the adapter name and the request parameters, so adapters that share
// the same tool paths can still be told apart by name.
LocalStoreAnalyticsSourceAdapter sacat2CapRegionAdapter(std::string_view dimension) {
  jsonstrict::Value params = jsonstrict::Value::object();
  params["dimensionType"] = std::string(dimension);
  params["terminalType"] = "TOTAL";
  return sacat2CapAdapter("shop_region_" + std::string(dimension), sacat2CapAdvisorPaths("data-compass-shop-region"),
                    std::move(params));
}

// One adapter per pair of source and profile. Both are part of the name, since the tool paths are
// the same for every pair.
LocalStoreAnalyticsSourceAdapter sacat2CapFlowProfileAdapter(std::string_view source, std::string_view profile) {
  jsonstrict::Value params = jsonstrict::Value::object();
  params["sourceType"] = std::string(source);
  params["indexName"] = std::string(profile);
  params["terminalType"] = "TOTAL";
  return sacat2CapAdapter("shop_flow_profile_" + std::string(source) + "_" + std::string(profile),
                    sacat2CapAdvisorPaths("data-compass-shop-flow-profile"), std::move(params));
}

LocalStoreAnalyticsSourceAdapter sacat2CapToProductAdapter(std::string_view source) {
  jsonstrict::Value params = jsonstrict::Value::object();
  params["sourceType"] = std::string(source);
  params["terminalType"] = "TOTAL";
  return sacat2CapAdapter("to_product_" + std::string(source), sacat2CapAdvisorPaths("data-compass-to-product"),
                    std::move(params));
}

// Tells whether a dimension belongs to the base list, which localStoreAnalyticsBuyerRegionAdapters
// covers. Such a dimension gets no buyer_region_ dataset of its own.
bool sacat2CapIsPrimaryRegionDimension(std::string_view dimension) {
  for (std::string_view d : storedata::analysisBriefBaseRegionDimensions) {
    if (d == dimension) return true;
  }
  return false;
}

LocalStoreAnalyticsDatasetCapability sacat2CapMake(std::string shape, std::string apply, Sacat2CapStrings keys,
                                             std::vector<LocalStoreAnalyticsSourceAdapter> adapters,
                                             bool tolerate) {
  // The braces fill the capability by position: data shape, apply mode, business keys, adapters,
  // partial tolerance. The first two are both strings, so swapping them would still compile.
  return {std::move(shape), std::move(apply), std::move(keys), std::move(adapters), tolerate};
}

// The map answers lookups by id and the vector keeps the canonical listing order. Both must name
// the same datasets.
struct Sacat2CapTables {
  LocalStoreAnalyticsCapabilityMap map;
  std::vector<std::string> order;
};

void sacat2CapAdd(Sacat2CapTables& t, std::string id, LocalStoreAnalyticsDatasetCapability cap) {
  // The id is copied here before the next line moves it away; the two lines cannot change places.
  // The id must be new: emplace keeps an existing entry, while the order would list the id twice.
  t.order.push_back(id);
  t.map.emplace(std::move(id), std::move(cap));
}

// The canonical order starts with the base datasets; the variants follow.
constexpr std::array<std::string_view, 18> sacat2CapBaseOrder = {
    "store_overview",      "store_period_summary", "account_performance",   "product_performance",
    "ad_performance",      "ad_region_performance", "traffic_flow",         "traffic_channel",
    "buyer_distribution",  "traffic_flow_profile", "traffic_to_products",   "visitor_detail",
    "trade_orders",        "communication_summary", "service_diagnostics",  "trade_order_history",
    "communication_contacts", "communication_conversations"};

Sacat2CapTables sacat2CapBuild() {
  Sacat2CapTables t;
  const auto ts = [](auto... args) { return Sacat2CapStrings{std::string(args)...}; };
  // The fixed capabilities enter the map only, and their order comes from sacat2CapBaseOrder
  // below. A new base dataset therefore has to be added in both places; missing from the order, it
  // could be looked up but would not be listed.
  for (auto& [id, capability] : buildLocalStoreAnalyticsFixedCapabilities()) {
    t.map.emplace(std::move(id), std::move(capability));
  }
  for (std::string_view id : sacat2CapBaseOrder) t.order.emplace_back(id);

  // Only dimensions outside the base list become datasets here. Their rows are keyed by date,
  // dimension and region and are merged by upsert, while the flow profile and to-product variants
  // below replace a whole snapshot.
  for (std::string_view dimension : storedata::analysisBriefRegionDimensions) {
    if (sacat2CapIsPrimaryRegionDimension(dimension)) continue;
    sacat2CapAdd(t, "buyer_region_" + std::string(dimension),
           sacat2CapMake("time_series", "merge_upsert", ts("metric_date", "dimension", "region"),
                   {sacat2CapRegionAdapter(dimension)}, true));
  }
  // Every source is combined with every profile, so two sources and three profiles would give six
  // datasets. The nesting fixes the listing order: all profiles of one source come before the next
  // source.
  for (std::string_view source : storedata::analysisBriefTrafficSourceTypes) {
    for (std::string_view profile : storedata::analysisBriefFlowProfileTypes) {
      sacat2CapAdd(t, "flow_profile_" + std::string(source) + "_" + std::string(profile),
             sacat2CapMake("snapshot", "replace_snapshot", ts("metric_date", "source_type", "profile_type", "profile_name"),
                     {sacat2CapFlowProfileAdapter(source, profile)}, true));
    }
  }
  // A separate loop, so that all to_product_ datasets are listed after the last flow_profile_
  // dataset rather than mixed in source by source.
  for (std::string_view source : storedata::analysisBriefTrafficSourceTypes) {
    sacat2CapAdd(t, "to_product_" + std::string(source),
           sacat2CapMake("snapshot", "replace_snapshot", ts("metric_date", "source_type", "product_key"),
                   {sacat2CapToProductAdapter(source)}, true));
  }
  return t;
}

const Sacat2CapTables& sacat2CapTablesInstance() {
  // A local static is initialised on the first call, exactly once even with several threads, and
  // does not depend on the start-up order of other files. The references handed out below stay
  // valid until the program's static objects are destroyed.
  static const Sacat2CapTables tables = sacat2CapBuild();
  return tables;
}

}  // namespace

const LocalStoreAnalyticsCapabilityMap& localStoreAnalyticsDatasetCapabilities() { return sacat2CapTablesInstance().map; }

const std::vector<std::string>& localStoreAnalyticsDatasetOrder() { return sacat2CapTablesInstance().order; }

// Surrounding blanks in the id are ignored, so " trade_orders " finds trade_orders. An unknown id
// gives a default capability and false; the flag must be checked, as the empty capability looks
// like an ordinary value.
std::pair<LocalStoreAnalyticsDatasetCapability, bool> localStoreAnalyticsCapability(std::string_view id) {
  const auto& map = localStoreAnalyticsDatasetCapabilities();
  const auto it = map.find(strutil::Trim(id));
  if (it == map.end()) return {LocalStoreAnalyticsDatasetCapability{}, false};
  // Copied field by field so that the shared table cannot be changed through the result. A field
  // added to the capability must be added here as well, or callers would see its default.
  LocalStoreAnalyticsDatasetCapability copy;
  copy.DataShape = it->second.DataShape;
  copy.ApplyMode = it->second.ApplyMode;
  copy.BusinessKeys = it->second.BusinessKeys;
  copy.Adapters = cloneLocalStoreAnalyticsAdapters(it->second.Adapters);
  copy.ToleratePartial = it->second.ToleratePartial;
  return {std::move(copy), true};
}

// Copies adapters so that changes to the copies leave the originals alone. Like the lookup above,
// it names each field, so a new adapter field is lost until it is copied here too.
std::vector<LocalStoreAnalyticsSourceAdapter> cloneLocalStoreAnalyticsAdapters(
    const std::vector<LocalStoreAnalyticsSourceAdapter>& adapters) {
  std::vector<LocalStoreAnalyticsSourceAdapter> out;
  out.reserve(adapters.size());
  for (const auto& a : adapters) {
    LocalStoreAnalyticsSourceAdapter c;
    c.Name = a.Name;
    c.Role = a.Role;
    c.CandidatePaths = a.CandidatePaths;
    // Guarded because StaticParams may be unset; the copy then stays unset as well instead of
    // becoming an empty object.
    if (a.StaticParams.has_value()) c.StaticParams = jsonstrict::cloneJSONMap(*a.StaticParams);
    c.Pagination = a.Pagination;  // value members: a deep copy
    c.Async = a.Async;
    out.push_back(std::move(c));
  }
  return out;
}

// Describes paging by page number: pageIndex selects the page and pageSize its length, 100 by
// default. Each path list names several places where a reply may hold the same thing, for instance
// hasMore at the top level or nested under data.page. Offset, cursor and total settings are not
// filled in.
LocalStoreAnalyticsPaginationAdapter localStoreAnalyticsAdsReportSQLPagination() {
  LocalStoreAnalyticsPaginationAdapter p;
  p.Kind = "page";
  p.ItemsPaths = {"data.data", "data.rows", "data.records", "rows", "records", "items", "result.rows"};
  p.PageParam = "pageIndex";
  p.PageSizeParam = "pageSize";
  p.HasMorePaths = {"data.page.hasMore", "page.hasMore", "data.hasMore", "hasMore"};
  p.NextPaths = {"data.page.nextPage", "page.nextPage", "data.nextPage", "nextPage"};
  p.DefaultPageSize = 100;
  return p;
}

// One adapter for each base dimension, in list order. The remaining dimensions are served by the
// buyer_region_ datasets made in sacat2CapBuild.
std::vector<LocalStoreAnalyticsSourceAdapter> localStoreAnalyticsBuyerRegionAdapters() {
  std::vector<LocalStoreAnalyticsSourceAdapter> out;
  for (std::string_view d : storedata::analysisBriefBaseRegionDimensions) out.push_back(sacat2CapRegionAdapter(d));
  return out;
}

// Lists the adapters for all pairs of source and profile together, in the same order as the
// single-adapter flow_profile_ datasets.
std::vector<LocalStoreAnalyticsSourceAdapter> localStoreAnalyticsFlowProfileAdapters() {
  std::vector<LocalStoreAnalyticsSourceAdapter> out;
  for (std::string_view source : storedata::analysisBriefTrafficSourceTypes) {
    for (std::string_view profile : storedata::analysisBriefFlowProfileTypes) {
      out.push_back(sacat2CapFlowProfileAdapter(source, profile));
    }
  }
  return out;
}

// The adapters of all traffic sources in one list, matching the single-adapter to_product_
// datasets in content and order.
std::vector<LocalStoreAnalyticsSourceAdapter> localStoreAnalyticsToProductAdapters() {
  std::vector<LocalStoreAnalyticsSourceAdapter> out;
  for (std::string_view source : storedata::analysisBriefTrafficSourceTypes) out.push_back(sacat2CapToProductAdapter(source));
  return out;
}

namespace {

namespace f = jsonstrict::fields;

// Fixed parameters: an object when present.
struct Sacat2CapParamsCodec {
  // Only an unset value counts as empty. An object without members is still a value, so it is
  // written as {} and not dropped.
  static bool Empty(const ir::JSONValue& v) { return !v.has_value(); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  // Dereferences the value and so relies on it being set. The static_params member is declared
  // with OmitEmpty, which leaves unset values out.
  static jsonstrict::Value Write(const ir::JSONValue& v) { return jsonstrict::cloneJSONMap(*v); }
  // Accepts the same input in every dialect D. Anything but an object is refused with an error
  // naming the key, and out is assigned only after that check, so a refused value leaves it
  // unchanged.
  template <class D>
  static std::expected<void, errors::Error> Read(const jsonstrict::Value& v, std::string_view key, ir::JSONValue& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    out = v;
    return {};
  }
};

}  // namespace

// Keys in the stored plan's order; what is empty, false or absent is left out
// except the lists every reader expects.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPaginationAdapter>) {
  using P = LocalStoreAnalyticsPaginationAdapter;
  constexpr auto omit = f::Emit::OmitEmpty;
  // Each line ties a JSON key to a struct field for both writing and reading. A field that is not
  // listed is silently lost when an adapter is stored and read back.
  static const auto table = f::Record<P>(
      "pagination", f::Bytes::Frozen, f::Member("kind", &P::Kind), f::Member("items_paths", &P::ItemsPaths),
      f::Member("first_page_only", &P::FirstPageOnly, omit), f::Member("page_param", &P::PageParam, omit),
      f::Member("offset_param", &P::OffsetParam, omit), f::Member("page_size_param", &P::PageSizeParam, omit),
      f::Member("cursor_param", &P::CursorParam, omit), f::Member("has_more_paths", &P::HasMorePaths, omit),
      f::Member("next_paths", &P::NextPaths, omit), f::Member("total_paths", &P::TotalPaths, omit),
      f::Member("default_page_size", &P::DefaultPageSize, omit));
  return table;
}

// The path and state lists are written even when empty. Only poll_id_param and same_command may be
// missing from the output.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsAsyncAdapter>) {
  using A = LocalStoreAnalyticsAsyncAdapter;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<A>(
      "async", f::Bytes::Frozen, f::Member("task_id_paths", &A::TaskIDPaths),
      f::Member("status_paths", &A::StatusPaths), f::Member("success", &A::Success), f::Member("failed", &A::Failed),
      f::Member("running", &A::Running), f::Member("poll_id_param", &A::PollIDParam, omit),
      f::Member("same_command", &A::SameCommand, omit));
  return table;
}

// The outer record: pagination and async are nested through their own tables above, and
// static_params goes through Sacat2CapParamsCodec to enforce an object. Name, role and
// candidate_paths are always written.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsSourceAdapter>) {
  using S = LocalStoreAnalyticsSourceAdapter;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<S>(
      "source adapter", f::Bytes::Frozen, f::Member("name", &S::Name), f::Member("role", &S::Role),
      f::Member("candidate_paths", &S::CandidatePaths),
      f::MemberWith<Sacat2CapParamsCodec>("static_params", &S::StaticParams, omit),
      f::Member("pagination", &S::Pagination, omit), f::Member("async", &S::Async, omit));
  return table;
}

// FieldsOf has a deduced return type, so its bodies have to stand before the encoding and decoding
// functions that use them.
jsonstrict::Value localStoreAnalyticsPaginationJSON(const LocalStoreAnalyticsPaginationAdapter& p) {
  return f::Encode(p);
}

jsonstrict::Value localStoreAnalyticsAsyncJSON(const LocalStoreAnalyticsAsyncAdapter& a) { return f::Encode(a); }

jsonstrict::Value localStoreAnalyticsSourceAdapterJSON(const LocalStoreAnalyticsSourceAdapter& adapter) {
  return f::Encode(adapter);
}

// Decodes into a local adapter and returns it only on success. After an error the half-filled
// adapter is dropped and the caller gets just the error.
std::expected<LocalStoreAnalyticsSourceAdapter, errors::Error> localStoreAnalyticsSourceAdapterFromJSON(
    const jsonstrict::Value& value) {
  LocalStoreAnalyticsSourceAdapter adapter;
  if (auto r = f::Decode<LocalStoreAnalyticsLenientDialect>(value, adapter); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return adapter;
}

jsonstrict::Value localStoreAnalyticsSourceAdaptersJSON(const std::vector<LocalStoreAnalyticsSourceAdapter>& adapters) {
  // Starts from an explicit array so that an empty list becomes [] and not null.
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& a : adapters) out.push_back(localStoreAnalyticsSourceAdapterJSON(a));
  return out;
}

}  // namespace sellbox::storeengine

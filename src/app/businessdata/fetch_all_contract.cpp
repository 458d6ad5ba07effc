// The fetch-all translation contract, as data: the principles it keeps, each legacy source section with its
// tools, request semantics and the canonical datasets its rows become, and the follow-up sources ready on demand.
// It is printed as JSON for the host and the agent; empty lists are printed, not dropped, so a lineage-only
// source says so.
#include "app/businessdata/fetch_all_contract.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "storedata/tables.hpp"

namespace sellbox::app::businessdata {
namespace {

using BfcStrings = std::vector<std::string>;
using BfcOptional = std::optional<BfcStrings>;

// The principles print in this order; nothing sorts them. Neighbouring literals join into one
// string, so a comma lost between two entries would merge them without a compile error. The rule
// on missing values matters for averages: with rates of NULL and 0.4 on two days, the daily facts
// keep the NULL, while the legacy period projection counts it as zero and gives 0.2, not 0.4.
BfcStrings bfcPrinciples() {
  return {
      "The compatibility contract preserves fetch-all-data request scope, bounded list windows, response semantics, "
      "and business facts exactly.",
      "A bounded first page is recorded as a snapshot limitation; it is never silently expanded into a different "
      "collection contract or mislabeled as full history.",
      "Primary source tables own canonical KPIs; weekly report data is secondary evidence.",
      "Operational IDs and async receipts belong to lineage, not queryable business tables.",
      "Missing values stay NULL in canonical daily facts; only the explicitly documented legacy period projection "
      "reproduces fetch-all-data missing-rate-as-zero averaging.",
      "Raw source artifacts and canonical Bundle rows are machine-consumed and must not enter LLM context.",
  };
}

// The eight sections of the fetch-all answer, in definition order.
std::vector<SourceTranslation> bfcSources() {
  // Designated initializers must follow the order in which SourceTranslation declares its members.
  // An optional list set to std::nullopt loses its JSON key, while an empty plain list prints as
  // []; the member entry shows both. SourceFields hold the source's own field names, so the
  // Chinese ones must stay as they are. On ranges: days 1 to 7 inclusive are stored as [1,8),
  // seven days long, the longest account window that still asks for statisticsType=week; day 8
  // turns it into month. In the im entry, one unread count of 4 and one bare hasUnread add up to 5
  // messages.
  return {
  {
   .LegacyKeys = {"account_summary"},
   .CommandPath = "ulvo.advisor.data-compass-account-summary",
   .ResponseShapes = {"date-keyed buckets", "returnValue/data arrays", "rows keyed by account ID or fullName"},
   .RequestSemantics = "Exactly the fetch-all-data range request: startDate/endDate inclusive and statisticsType=week for windows up to 7 days, otherwise month.",
   .Completeness = "Every row requires a date. Stable IDs are preferred; name-only identities use a hashed fallback. Exact duplicate rows collapse with a count, while conflicting same-day/name variants remain independently queryable.",
   .CanonicalDatasets = {"account_performance"},
   .CanonicalPriority = "primary account source",
   .FieldTranslations = {
    {{"fullName", "accountId", "zelId"}, "account_performance.account_key/account_name/identity_kind", "ID preferred; name-only fallback is hashed and explicitly marked"},
    {{"replyRate", "fst5minReplyRate30d", "replyAvgTime", "avgReplyTime"}, "account_performance reply columns", "rates normalized; unproven time unit not guessed"},
    {{"uvFbAtm"}, "account_performance.qk_inquiry_visitors", "QK inquiry visitor count"},},
   .LineageOnlyFields = std::nullopt,
   .IntentionalCorrections = BfcOptional{{"Preserve conflicting source variants instead of last-row-wins merging by date and display name.", "Expose the source week/month statistics type and do not sum rolling snapshots across dates."}},
   .ParityStatus = "code_ready"},
  {
   .LegacyKeys = {"ads", "ads_report_sql"},
   .CommandPath = "ulvo.ads.list",
   .ResponseShapes = {"report metadata with links[].invoke", "report_sql rows in data/list/rows/items/records", "embedded TSV in sampleData/tsvData/content/result"},
   .RequestSemantics = "First call creates company_whole_site report metadata for the requested window; second call follows the available report_sql HATEOAS link.",
   .Completeness = "Metadata is dependency-only. Import requires real metric rows whose inclusive source range exactly matches the frozen request window; tableMeta/schema never counts as performance data.",
   .CanonicalDatasets = {"ad_performance"},
   .CanonicalPriority = "primary advertising source",
   .FieldTranslations = {
    {{"日期"}, "ad_performance.period_start/period_end_exclusive", "the legacy granularity=all row is a requested-period aggregate, never a daily fact"},
    {{"花费", "曝光量", "点击量", "点击率"}, "ad_performance spend/impressions/clicks/click_through_rate", "currency preserved; rates normalized to ratio"},
    {{"全站商机量", "全站商机成本", "全站商机转化率", "询盘量", "QK咨询量", "订单量", "L1+全站商机量"}, "ad_performance matching columns", "source attribution scope retained"},},
   .LineageOnlyFields = BfcOptional{{"sessionId", "tableName", "report_sql invoke parameters"}},
   .IntentionalCorrections = BfcOptional{{"Do not treat report metadata as performance rows.", "Never stamp a range aggregate onto its final day.", "Fail closed when the returned range differs from the frozen request."}},
   .ParityStatus = "code_ready"},
  {
   .LegacyKeys = {"advisor", "advisor_week_cur", "advisor_week_prev"},
   .CommandPath = "ulvo.advisor.data-compass-shop-summary",
   .ResponseShapes = {"data is one advisor row", "data is an array of daily rows", "data/returnValue contains STORE_DATA_OVERVIEW or STORE_CONVERSION_RATE_ANALYSIS rows"},
   .RequestSemantics = "statisticsType=day; startDate/endDate are inclusive data-compass business dates. Current and previous windows are rows in one time series, never separate SQLite tables.",
   .Completeness = "Every returned daily row must carry a business date and at least one recognized overview or conversion metric. Coverage uses [start,end_exclusive).",
   .CanonicalDatasets = {"store_overview", "store_period_summary"},
   .CanonicalPriority = "primary; overrides duplicate weekly-report KPIs",
   .FieldTranslations = {
    {{"statDate", "statisticsType", "cateId", "category", "zhDisplay", "enDisplay"}, "store_overview date/source/category columns", "legacy advisor row metadata retained with explicit names"},
    {{"uvCnt"}, "store_overview.visitors", "daily unique visitors; not period-unique across days"},
    {{"pvCnt"}, "store_overview.page_views", "page-view event count"},
    {{"totalImpsCnt"}, "store_overview.exposures", "total impressions; search+campaign is fallback only"},
    {{"totalClkCnt"}, "store_overview.total_clicks", "total click count"},
    {{"seImpsCnt", "seClkCnt", "seCtr"}, "store_overview.search_*", "search impressions, clicks, and source rate"},
    {{"campImpsCnt", "campClkCnt"}, "store_overview.campaign_*", "campaign impressions and clicks"},
    {{"p4pImpsCnt", "p4pClkCnt", "gytImpsCnt", "gytClkCnt"}, "store_overview.p4p_*/gyt_*", "paid-channel counts kept separate"},
    {{"fbCnt", "fbUv", "fbQkUv", "abCnt"}, "store_overview.inquiries/inquiry_buyers/qk_inquiry_buyers/business_leads", "inquiry and lead facts; person counts are only daily-unique"},
    {{"crtOrdCnt", "sucOrdCnt", "sucByrCnt", "sucOrdAmt"}, "store_overview.created_orders/successful_orders/successful_buyers/gmv_usd", "created/successful orders and buyers are not collapsed into one metric"},
    {{"uvAbRate", "uvPayordRate"}, "store_overview.visitor_to_lead_rate/visitor_to_order_rate", "source rates normalized to ratio"},
    {{"avgReplyTime30d", "fstReplyRate30d", "fst5minReplyRate30d"}, "store_overview.avg_reply_minutes/first_reply_rate/five_minute_reply_rate", "rolling service metrics; avg_reply_minutes is a historical column name whose unit is seconds"},
    {{"crtProdCnt", "validProdCnt", "goodProdCnt", "topProdCnt"}, "store_overview.*_product_count", "product-health snapshot counts"},
    {{"*RivalAvg", "*RivalGood"}, "matching *_rival_avg/*_rival_good", "industry comparison retained without recomputation"},},
   .LineageOnlyFields = std::nullopt,
   .IntentionalCorrections = BfcOptional{{"Keep daily NULL values in store_overview; the legacy-compatible store_period_summary separately reproduces fetch-all-data category rules: store and peer counts sum, source rates average, snapshots use the latest observation.", "Do not claim that summed daily-unique people are period-unique people.", "Preserve totalImpsCnt when present instead of replacing it with a partial source sum."}},
   .ParityStatus = "code_ready"},
  {
   .LegacyKeys = {"channel_cur", "channel_prev"},
   .CommandPath = "ulvo.advisor.data-compass-shop-channel",
   .ResponseShapes = {"date-keyed buckets", "returnValue/data arrays with statDate/channelType/detailUv/qkUv/fbUv/uvAbRate"},
   .RequestSemantics = "channelQueryParam startDate/endDate inclusive and terminalType=TOTAL; comparison windows share one table.",
   .Completeness = "Rows require a business date and channel type; sparse source lag clamps coverage rather than fabricating rows.",
   .CanonicalDatasets = {"traffic_channels"},
   .CanonicalPriority = "primary channel source",
   .FieldTranslations = {
    {{"statDate", "channelType"}, "traffic_channels.metric_date/channel_type", "daily channel business key"},
    {{"detailUv", "qkUv", "fbUv", "uvAbRate"}, "traffic_channels.visitors/qk_visitors/inquiry_visitors/conversion_rate", "daily people and source rate"},},
   .LineageOnlyFields = std::nullopt,
   .IntentionalCorrections = BfcOptional{{"Current and previous periods are date filters, not duplicated tables."}},
   .ParityStatus = "code_ready"},
  {
   .LegacyKeys = {"im"},
   .CommandPath = "ulvo.qk.query-recent-conversation",
   .ResponseShapes = {"conversations/items/list array with unreadMessageCount/unreadCount/hasUnread"},
   .RequestSemantics = "Exact fetch-all-data request: domain=ulvo, limitTimeStamp=9999999999999, count=20, selfZelId from verified identity.",
   .Completeness = "This dataset intentionally represents the returned recent-20 window, not all historical conversations.",
   .CanonicalDatasets = {"communication_summary"},
   .CanonicalPriority = "privacy-safe aggregate only",
   .FieldTranslations = {
    {{"conversations[]"}, "communication_summary.returned_conversations", "count of returned conversation metadata rows"},
    {{"unreadMessageCount", "unreadCount", "hasUnread"}, "communication_summary.unread_conversations/unread_messages", "hasUnread without a count contributes one unread message, matching legacy behavior"},},
   .LineageOnlyFields = BfcOptional{{"selfZelId"}},
   .IntentionalCorrections = BfcOptional{{"Do not store conversation IDs, contacts, latest-message payloads, or message text in the business SQLite database."}},
   .ParityStatus = "code_ready_limited_window"},
  {
   .LegacyKeys = {"member"},
   .CommandPath = "ulvo.member.list",
   .ResponseShapes = {"data[] member identities; zelId may be a JSON number or string"},
   .RequestSemantics = "Identity dependency only; selects the unique current seller zelId for source binding and recent-conversation calls.",
   .Completeness = "Exactly one normalized self zelId must be provable.",
   .CanonicalDatasets = {},
   .CanonicalPriority = "lineage only",
   .FieldTranslations = {},
   .LineageOnlyFields = BfcOptional{{"zelId", "account/store identity hash"}},
   .IntentionalCorrections = std::nullopt,
   .ParityStatus = "lineage_only"},
  {
   .LegacyKeys = {"orders"},
   .CommandPath = "ulvo.trade.list-trade-list-mcp",
   .ResponseShapes = {"data.tradeList or tradeList array", "data.totalCount/totalCount and optional hasMore/nextStart", "legacy full_results compact rows with top-level totalAmount/currencyCode/productNum"},
   .RequestSemantics = "Exactly the fetch-all-data request: start=0,limit=20 without a business-window filter.",
   .Completeness = "The returned first page is the complete compatibility snapshot. totalCount remains source metadata and is not misrepresented as imported history.",
   .CanonicalDatasets = {"trade_orders", "trade_order_items"},
   .CanonicalPriority = "primary transaction source",
   .FieldTranslations = {
    {{"id", "orderId", "tradeId"}, "trade_orders.order_id", "stable order business key"},
    {{"createDate", "modifyDate"}, "trade_orders.created_at/modified_at", "created_date is normalized in Asia/Shanghai"},
    {{"status.status", "status", "orderStatus"}, "trade_orders.status", "source status code"},
    {{"payment.totalAmount", "payment.receivedAmount"}, "trade_orders.total_amount/received_amount", "amounts interpreted only with currency"},
    {{"buyer", "businessType", "channelType", "buyerTodo", "sellerTodo", "fulfillmentChannel", "contractNumber"}, "trade_orders matching columns", "old disk-compact business facts retained"},
    {{"subjectMatter.productNum", "subjectMatter.details[]"}, "trade_orders.product_count and trade_order_items", "order product summary and item rows"},
    {{"subjectMatter.details[] absent"}, "trade_orders.item_detail_state", "unobservable is distinct from an observed empty item list"},},
   .LineageOnlyFields = std::nullopt,
   .IntentionalCorrections = BfcOptional{{"Do not copy buyer email or the full buyer transport object into the analytics database; keep only stable ID, display name and country.", "Do not claim that the compact legacy artifact's empty item table means orders have no products."}},
   .ParityStatus = "code_ready"},
  {
   .LegacyKeys = {"region_imps", "region_uv", "region_bus"},
   .CommandPath = "ulvo.advisor.data-compass-shop-region",
   .ResponseShapes = {"date-keyed buckets", "rows contain statDate/countryName/countryUv/countryUvRate"},
   .RequestSemantics = "Three independent calls use dimensionType=comp_imps_cnt/shop_uv/total_bus_cnt and terminalType=TOTAL.",
   .Completeness = "All three dimension contracts are attempted; genuinely empty sparse dimensions do not become zero rows.",
   .CanonicalDatasets = {"buyer_distribution"},
   .CanonicalPriority = "primary buyer-region facts plus per-dimension observability rows",
   .FieldTranslations = {
    {{"dimensionType", "statDate", "countryName"}, "buyer_distribution.dimension/metric_date/region", "dimension is part of the business key"},
    {{"countryUv", "dimension-specific count"}, "buyer_distribution.buyer_count", "meaning depends on dimension and cannot be summed across dimensions"},
    {{"countryUvRate"}, "buyer_distribution.value_rate", "source daily region share normalized to ratio within the same dimension"},
    {{"dimensionType", "data/null"}, "buyer_distribution record_type=coverage", "records ready versus successful ready_empty without fabricating zero metric rows"},},
   .LineageOnlyFields = std::nullopt,
   .IntentionalCorrections = BfcOptional{{"Do not label every dimension as buyers merely because the source field is named countryUv."}},
   .ParityStatus = "code_ready"},
  };
}

// One text of each row, as `text` (a member or a function of the row) reads it.
template <class Row, class Text>
BfcStrings bfcEach(const std::vector<Row>& rows, Text text) {
  // Keeps the order and any repeats of rows, so two calls over the same rows with different
  // readers give lists that match index by index. No rows give an empty list.
  BfcStrings out;
  // std::invoke accepts both a pointer to a data member, such as &Region::Dimension, and a
  // callable, such as the lambda that joins two members. A plain text(row) would not compile for
  // the member pointers.
  for (const Row& row : rows) out.push_back(std::invoke(text, row));
  return out;
}

// Builds the sources that are fetched on demand, beside those of the standard report. A command
// can stand in both lists with a different reach: the trade list command brings the first 20
// orders as a snapshot in bfcSources, but here it pages through a requested window into
// trade_order_history. The same holds for recent conversations, bounded to 20 there and read to
// the end of the time cursor here. The id account_summary also appears in both lists, so an id
// identifies an entry only within its own list.
std::vector<FollowupSourceContract> bfcFollowups() {
  // The two coverage statuses in use, named once so that the rows below cannot spell them
  // differently.
  constexpr const char* onDemand = "code_ready_on_demand";
  // Marks a row whose dataset name does not yet mean a usable table. im_card_info and
  // im_conversation_messages carry it and still list a dataset, so coverage_status has to be read
  // together with canonical_datasets.
  constexpr const char* needsTable = "needs_canonical_table";
  using Region = storedata::AnalysisBriefRegionFollowupSpec;
  using FlowProfile = storedata::AnalysisBriefFlowProfileSpec;
  using ToProduct = storedata::AnalysisBriefToProductSpec;
  // Variants and datasets of three rows below come from these spec lists and not from texts typed
  // here, so a spec added in storedata shows up in the contract by itself. Each list is kept in a
  // variable because it is read twice, once for the variants and once for the table ids, and the
  // two results have to line up.
  const auto regions = storedata::buildAnalysisBriefRegionFollowupSpecs();
  const auto flowProfiles = storedata::buildAnalysisBriefFlowProfileSpecs();
  const auto toProducts = storedata::buildAnalysisBriefToProductSpecs();
  // A flow profile is chosen by two values, so its variant is written as one text with a slash:
  // source type A and profile type B become "A/B". The source type alone could repeat across specs
  // and would not tell them apart.
  const auto flowProfileVariant = [](const FlowProfile& spec) { return spec.SourceType + "/" + spec.ProfileType; };
  // Values are positional: id, command paths, variants, acquisition, datasets, coverage status,
  // notes. Several of them are plain texts, so two that change places still compile and only the
  // printed contract shows it. std::nullopt for variants or notes means the key is not printed. A
  // list from bfcEach always counts as present, so a spec list without entries would print
  // variants as [] and not drop the key. The row order here does not matter to callers, as the
  // public function sorts by id.
  return {
      {"account_summary", {"ulvo.advisor.data-compass-account-summary"}, BfcStrings{"day", "7d", "30d"},
       "explicit inclusive date range", {"account_performance"}, onDemand, std::nullopt},
      {"ad_region_report", {"ulvo.ads.list"}, BfcStrings{"region_whole_site"},
       "HATEOAS report then exhaust report_sql pages", {"ad_region_performance"}, onDemand, std::nullopt},
      {"buyer_region_optional_dimensions", {"ulvo.advisor.data-compass-shop-region"},
       bfcEach(regions, &Region::Dimension), "one dimensionType per logical source; terminalType=TOTAL",
       bfcEach(regions, &Region::TableID), onDemand,
       BfcStrings{"The standard report remains comp_imps_cnt/shop_uv/total_bus_cnt only."}},
      {"im_card_info", {"ulvo.qk.list-card"}, std::nullopt, "card metadata dependency from a message",
       {"communication_cards"}, needsTable, std::nullopt},
      {"im_contacts", {"ulvo.qk.list-contact"}, std::nullopt, "type=0/startVersion=0 snapshot",
       {"communication_contacts"}, onDemand, std::nullopt},
      {"im_conversation_messages", {"ulvo.qk.list-conversation-msg-time-range"}, std::nullopt,
       "conversationId dependency and explicit start/end time range", {"communication_messages"}, needsTable,
       std::nullopt},
      {"im_recent_conversations", {"ulvo.qk.query-recent-conversation"}, std::nullopt,
       "exhaust time cursor with verified selfZelId", {"communication_summary", "communication_conversations"},
       onDemand, std::nullopt},
      {"shop_flow", {"ulvo.advisor.data-compass-shop-flow"}, BfcStrings{"PC", "APP", "WAP", "TOTAL"},
       "explicit inclusive date range and terminalType", {"traffic_flow"}, onDemand, std::nullopt},
      {"shop_flow_profile", {"ulvo.advisor.data-compass-shop-flow-profile"}, bfcEach(flowProfiles, flowProfileVariant),
       "sourceType/indexName selector", bfcEach(flowProfiles, &FlowProfile::TableID), onDemand, std::nullopt},
      {"shop_product", {"ulvo.advisor.data-compass-shop-product"}, std::nullopt, "exhaust pageNo/pageSize",
       {"product_performance", "product_health_layers"}, onDemand, std::nullopt},
      {"trade_followup", {"ulvo.trade.list-trade-list-mcp"}, std::nullopt,
       "requested createDate window and exhausted offset pagination",
       {"trade_order_history", "trade_order_history_items"}, onDemand,
       BfcStrings{"The standard source independently retains the legacy first-20 snapshot."}},
      {"traffic_to_products", {"ulvo.advisor.data-compass-to-product"}, bfcEach(toProducts, &ToProduct::SourceType),
       "one sourceType selector", bfcEach(toProducts, &ToProduct::TableID), onDemand, std::nullopt},
      {"visitor_detail", {"ulvo.advisor.data-compass-visitor-detail"}, std::nullopt, "exhaust pageNO/pageSize",
       {"visitor_detail"}, onDemand, std::nullopt},
  };
}

// A list of texts; an empty one stays an array rather than null.
jsonstrict::Value bfcList(const BfcStrings& texts) {
  // The array is created before the loop because a value that was never pushed to would otherwise
  // print as null.
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

// One entry says where a canonical field comes from. Several source fields may share it: some are
// alternative names for one value, others are separate values spread over several columns, as the
// semantics text or the slashes in canonical_field tell. canonical_field is therefore text for a
// reader, sometimes with a wildcard such as store_overview.search_*, and not a column name to look
// up.
jsonstrict::Value bfcFieldJSON(const FieldTranslation& f) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["source_fields"] = bfcList(f.SourceFields);
  out["canonical_field"] = f.CanonicalField;
  out["semantics"] = f.Semantics;
  return out;
}

// Writes one source section with its keys in assignment order, which is the order they print in.
// Plain lists are written even when empty; the two optional lists near the end are written only
// when they are set. A member added to SourceTranslation stays out of the printed contract until a
// line is added here.
jsonstrict::Value bfcSourceJSON(const SourceTranslation& s) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["legacy_keys"] = bfcList(s.LegacyKeys);
  out["command_path"] = s.CommandPath;
  out["response_shapes"] = bfcList(s.ResponseShapes);
  out["request_semantics"] = s.RequestSemantics;
  out["completeness"] = s.Completeness;
  // Empty lists are printed, not dropped: a lineage-only source says so.
  out["canonical_datasets"] = bfcList(s.CanonicalDatasets);
  out["canonical_priority"] = s.CanonicalPriority;
  // Built as an array first, so the member source, which has no field translations, prints []
  // here.
  jsonstrict::Value fields = jsonstrict::Value::array();
  for (const auto& f : s.FieldTranslations) fields.push_back(bfcFieldJSON(f));
  out["field_translations"] = std::move(fields);
  // Tests whether the list is set, not whether it has entries: std::nullopt drops the key, while a
  // set but empty list would print []. For account_summary no lineage_only_fields key appears, for
  // im it holds selfZelId.
  if (s.LineageOnlyFields) out["lineage_only_fields"] = bfcList(*s.LineageOnlyFields);
  // Follows the same rule as the key above, so the member source prints no corrections at all.
  if (s.IntentionalCorrections) out["intentional_corrections"] = bfcList(*s.IntentionalCorrections);
  out["parity_status"] = s.ParityStatus;
  return out;
}

// The follow-up counterpart of bfcSourceJSON, with the same treatment of lists: command paths and
// datasets are always written, variants and notes only when set. The shape is different, with id
// in place of legacy_keys and coverage_status in place of parity_status, so a reader cannot handle
// both arrays with one parser.
jsonstrict::Value bfcFollowupJSON(const FollowupSourceContract& f) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["id"] = f.ID;
  out["command_paths"] = bfcList(f.CommandPaths);
  // Absent for a source without variants, such as visitor_detail; shop_flow prints its four
  // terminal types here.
  if (f.Variants) out["variants"] = bfcList(*f.Variants);
  out["acquisition"] = f.Acquisition;
  out["canonical_datasets"] = bfcList(f.CanonicalDatasets);
  out["coverage_status"] = f.CoverageStatus;
  // Notes carry limits on how a row relates to the standard report, for instance that the first-20
  // order snapshot is kept apart from trade_followup.
  if (f.Notes) out["notes"] = bfcList(*f.Notes);
  return out;
}

}  // namespace

// Gives the follow-up list on its own, built afresh on each call, so a caller may change its copy.
// The full contract below takes its list from here too, which keeps content and order the same in
// both places.
std::vector<FollowupSourceContract> localStoreAnalyticsFollowupSourceContract() {
  auto out = bfcFollowups();
  // The empty braces keep the default less-than, and the member pointer makes it compare ids, in
  // byte order. The sort is not stable, so ids have to stay unique for the output to be the same
  // on each run.
  std::ranges::sort(out, {}, &FollowupSourceContract::ID);
  return out;
}

// Puts the whole contract together: principles as written, sources sorted by their first legacy
// key, and follow-up sources already sorted. Schema and LegacyEntry are not assigned here, so they
// keep what a newly made TranslationContract holds. Nothing is cached; each call returns a
// separate value.
TranslationContract localStoreAnalyticsFetchAllTranslationContract() {
  TranslationContract c;
  c.Principles = bfcPrinciples();
  c.Sources = bfcSources();
  // The first legacy key decides the place of a source, so changing which key comes first in an
  // entry can move it in the output: "ads" sorts before "advisor" because 's' comes before 'v'.
  // front() needs at least one key, so an entry with empty LegacyKeys must not be added. The
  // explicit return type hands the key over by reference; without it the lambda would copy a
  // string for each comparison.
  std::ranges::sort(c.Sources, {}, [](const SourceTranslation& s) -> const std::string& {
    return s.LegacyKeys.front();
  });
  c.FollowupSources = localStoreAnalyticsFollowupSourceContract();
  return c;
}

// Prints the contract it is given without sorting, filtering or checking it, so the order comes
// from localStoreAnalyticsFetchAllTranslationContract. A contract put together by hand prints in
// its own order. All five keys are always present, with [] for lists that have no entries.
jsonstrict::Value translationContractJSON(const TranslationContract& c) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = c.Schema;
  out["legacy_entry"] = c.LegacyEntry;
  out["principles"] = bfcList(c.Principles);
  jsonstrict::Value sources = jsonstrict::Value::array();
  for (const auto& s : c.Sources) sources.push_back(bfcSourceJSON(s));
  // Moved, not copied, since the finished array holds the whole nested tree of sources and is not
  // used again.
  out["sources"] = std::move(sources);
  jsonstrict::Value followups = jsonstrict::Value::array();
  for (const auto& f : c.FollowupSources) followups.push_back(bfcFollowupJSON(f));
  out["followup_sources"] = std::move(followups);
  return out;
}

}  // namespace sellbox::app::businessdata

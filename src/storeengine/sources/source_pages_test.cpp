/*
 * Feeds hand-made pages through normalisation, total binding, advancing and item counting, and
 * compares the outcome with the expected items, next parameters or error subreason. Small helpers
 * build an adapter with set paths and parameter names, wrap raw JSON for the normalisation test,
 * and build an already normalised page so that the other steps can be tested without decoding.
 * Tests that call a step twice on one checkpoint do so on purpose, because bound totals, followed
 * cursors and seen keys carry over between calls.
 */
#include "storeengine/sources/source_pages.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::storeengine {
namespace {

LocalStoreAnalyticsSourceAdapter saspgAdapter(std::string name, std::string kind, std::int64_t pageSize = 0) {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = std::move(name);
  adapter.Role = "primary";
  LocalStoreAnalyticsPaginationAdapter p;
  p.Kind = std::move(kind);
  // The order matters: data.rows is looked at only when data.list gives no usable array.
  p.ItemsPaths = {"data.list", "data.rows"};
  p.PageParam = "pageNo";
  p.OffsetParam = "start";
  p.CursorParam = "cursor";
  p.PageSizeParam = "pageSize";
  p.HasMorePaths = {"data.hasMore"};
  p.NextPaths = {"data.next"};
  p.TotalPaths = {"data.total"};
  p.DefaultPageSize = pageSize;
  adapter.Pagination = p;
  return adapter;
}

LocalStoreAnalyticsSourcePage saspgRaw(const std::string& raw) {
  LocalStoreAnalyticsSourcePage page;
  page.Raw = raw;
  return page;
}

// A normalised page with `n` items and the given pagination view.
LocalStoreAnalyticsSourcePage saspgView(std::int64_t n, std::optional<bool> more = std::nullopt,
                                        std::optional<std::int64_t> total = std::nullopt) {
  LocalStoreAnalyticsSourcePage page;
  for (std::int64_t i = 0; i < n; ++i) page.Items.push_back(storetest::ParseJSON(R"({"id":1})"));
  page.ItemsFound = true;
  page.HasMore = more;
  page.Total = total;
  return page;
}

TEST(SasourcePages, NormalisationFindsItemsAndPagingFields) {
  auto adapter = saspgAdapter("orders", "page", 20);
  struct Case {
    std::string raw;
    std::size_t items;
    std::string failure;
  };
  // The outcomes turn on the shape of the list: null is an empty page, an object or a list of
  // numbers is no item array, and a mixed list is passed over so that the one row in data.rows is
  // taken. The last text holds two JSON documents, which the decoder refuses.
  const std::vector<Case> cases = {
      {R"({"data":{"list":[{"a":1},{"a":2}],"hasMore":"TRUE","next":"3","total":"40"}})", 2, ""},
      {R"({"data":{"list":null}})", 0, ""},
      {R"({"data":{"list":[{"a":1},2],"rows":[{"b":1}]}})", 1, ""},
      {R"({"data":{"list":{"a":1}}})", 0, "source_contract_invalid/pagination_items_missing"},
      {R"({"data":{"list":[1]}})", 0, "source_contract_invalid/pagination_items_missing"},
      {R"({"a":1} {"b":2})", 0, "source_contract_invalid/source_raw_json_invalid"},
  };
  for (const auto& c : cases) {
    auto page = saspgRaw(c.raw);
    auto result = normalizeLocalStoreAnalyticsSourcePage(adapter, page);
    if (!c.failure.empty()) {
      ASSERT_FALSE(result.has_value()) << c.raw;
      EXPECT_EQ(storetest::ReasonPath(result.error()), c.failure) << c.raw;
      continue;
    }
    // The error text is evaluated only when the assertion fails, which is needed because a
    // successful result holds no error.
    ASSERT_TRUE(result.has_value()) << c.raw << ": " << result.error().Text();
    EXPECT_TRUE(page.ItemsFound);
    EXPECT_EQ(page.Items.size(), c.items) << c.raw;
  }
  // The first case gives the flag, next page and total as the strings TRUE, 3 and 40, so these
  // checks show that text is read as a flag and as numbers.
  auto page = saspgRaw(cases[0].raw);
  ASSERT_TRUE(normalizeLocalStoreAnalyticsSourcePage(adapter, page).has_value());
  EXPECT_EQ(page.HasMore, true);
  EXPECT_EQ(page.NextPage, 3);
  EXPECT_EQ(page.Total, 40);

  LocalStoreAnalyticsSourcePage noBytes;
  auto missing = normalizeLocalStoreAnalyticsSourcePage(adapter, noBytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(storetest::ReasonPath(missing.error()), "source_contract_invalid/source_raw_bytes_unavailable");
}

TEST(SasourcePages, AdvanceDecisions) {
  struct Case {
    std::string name;
    LocalStoreAnalyticsSourceAdapter adapter;
    std::string params;
    std::int64_t unique;
    LocalStoreAnalyticsSourcePage page;
    std::string want;  // next params, "exhausted" or the subreason
  };
  auto withNext = [](LocalStoreAnalyticsSourcePage page, std::optional<std::int64_t> nextPage,
                     std::optional<std::int64_t> nextOffset, std::string cursor) {
    page.NextPage = nextPage;
    page.NextOffset = nextOffset;
    page.NextCursor = std::move(cursor);
    return page;
  };
  // Unique counts include the items of the page at hand. A full page of 50 moves the offset from 0
  // to 50, and 49 items end the run. In the second product case the request's size of 4 overrides
  // the default of 20, so the 5 missing items are too many for one last page.
  const std::vector<Case> cases = {
      {"offset full page", saspgAdapter("a", "offset", 50), R"({"start":0})", 50, saspgView(50), R"({"start":50})"},
      {"offset short page", saspgAdapter("a", "offset", 50), R"({"start":0})", 49, saspgView(49), "exhausted"},
      {"page next", saspgAdapter("a", "page", 2), R"({"pageNo":1})", 2, saspgView(2), R"({"pageNo":2})"},
      {"page not advanced", saspgAdapter("a", "page", 2), R"({"pageNo":3})", 2,
       withNext(saspgView(2, true), 3, std::nullopt, ""), "page_not_advanced"},
      {"flag false", saspgAdapter("a", "page", 2), "{}", 2, saspgView(2, false), "exhausted"},
      {"total reached", saspgAdapter("a", "page", 2), "{}", 4, saspgView(2, std::nullopt, 4), "exhausted"},
      {"total below seen", saspgAdapter("a", "page", 2), "{}", 5, saspgView(2, std::nullopt, 4), "total_contradiction"},
      {"more past total", saspgAdapter("a", "page", 2), "{}", 4, saspgView(2, true, 4), "has_more_total_contradiction"},
      {"stopped early", saspgAdapter("a", "page", 2), "{}", 2, saspgView(2, false, 4), "stopped_before_total"},
      {"empty before total", saspgAdapter("a", "page", 2), "{}", 2, saspgView(0, std::nullopt, 4),
       "empty_page_before_total"},
      {"product short of total", saspgAdapter("shop_product", "page", 20), R"({"pageSize":20})", 95,
       saspgView(0, std::nullopt, 100), "exhausted"},
      {"product far from total", saspgAdapter("shop_product", "page", 20), R"({"pageSize":4})", 95,
       saspgView(0, std::nullopt, 100), "empty_page_before_total"},
      {"cursor missing", saspgAdapter("a", "cursor", 2), "{}", 2, saspgView(2, true), "cursor_missing"},
      {"cursor same", saspgAdapter("a", "cursor", 2), R"({"cursor":"c1"})", 2,
       withNext(saspgView(2, true), std::nullopt, std::nullopt, "c1"), "cursor_not_advanced"},
      {"cursor loop", saspgAdapter("a", "cursor", 2), R"({"cursor":"c2"})", 2,
       withNext(saspgView(2, true), std::nullopt, std::nullopt, "seen"), "cursor_loop"},
      {"cursor next", saspgAdapter("a", "cursor", 2), "{}", 2,
       withNext(saspgView(2, true), std::nullopt, std::nullopt, "c3"), R"({"cursor":"c3"})"},
      {"offset not advanced", saspgAdapter("a", "offset", 2), R"({"start":10})", 2,
       withNext(saspgView(2, true), std::nullopt, 10, ""), "offset_not_advanced"},
      {"unknown kind", saspgAdapter("a", "zigzag", 2), "{}", 2, saspgView(2, true), "pagination_kind_invalid"},
  };
  for (const auto& c : cases) {
    // A new checkpoint for each case keeps a cursor recorded by one case from turning a later one
    // into a loop. The cursor named seen is planted as already followed, for the loop case to run
    // into.
    auto checkpoint = newLocalStoreAnalyticsCheckpoint("a");
    checkpoint.UniqueItems = c.unique;
    checkpoint.SeenContinuations = {"seen"};
    auto got = advanceLocalStoreAnalyticsPagination(c.adapter, storetest::ParseJSON(c.params), &checkpoint, c.page);
    std::string text;
    if (!got) {
      text = got.error().Find()->Subreason;
    } else {
      text = got->has_value() ? (**got).dump() : "exhausted";
    }
    // Expected parameters are parsed and dumped again, so the comparison does not depend on how
    // the case spells its JSON; other expectations are compared as plain text.
    EXPECT_EQ(text, c.want[0] == '{' ? storetest::ParseJSON(c.want).dump() : c.want) << c.name;
  }

  auto first = saspgAdapter("a", "page", 2);
  // The page's flag says more pages exist, yet the adapter stops after its first page, and a null
  // checkpoint is accepted.
  first.Pagination->FirstPageOnly = true;
  auto once = advanceLocalStoreAnalyticsPagination(first, storetest::ParseJSON("{}"), nullptr, saspgView(2, true));
  ASSERT_TRUE(once.has_value());
  EXPECT_FALSE(once->has_value());
}

TEST(SasourcePages, FollowedCursorsAreRemembered) {
  auto adapter = saspgAdapter("a", "cursor", 2);
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("a");
  auto page = saspgView(2, true);
  page.NextCursor = "c1";
  ASSERT_TRUE(advanceLocalStoreAnalyticsPagination(adapter, storetest::ParseJSON("{}"), &checkpoint, page).has_value());
  EXPECT_EQ(checkpoint.SeenContinuations, std::vector<std::string>{"c1"});
  // The same request and page are used again. The cursor differs from the request, which has none,
  // so it is the recorded list that refuses it.
  auto again = advanceLocalStoreAnalyticsPagination(adapter, storetest::ParseJSON("{}"), &checkpoint, page);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(storetest::ReasonPath(again.error()), "pagination_incomplete/cursor_loop");
}

TEST(SasourcePages, TotalsAreBoundPerAdapter) {
  auto adapter = saspgAdapter("a", "page", 2);
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("a");
  // The first total is bound with nothing to compare; the page then saying 121 is refused against
  // it.
  ASSERT_TRUE(validateLocalStoreAnalyticsPaginationTotals(adapter, &checkpoint, saspgView(1, true, 120)).has_value());
  EXPECT_EQ((*checkpoint.Bindings)["pagination_total:a"], 120);
  auto changed = validateLocalStoreAnalyticsPaginationTotals(adapter, &checkpoint, saspgView(1, true, 121));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(storetest::ReasonPath(changed.error()), "pagination_incomplete/total_changed_between_pages");

  auto trade = saspgAdapter("trade_orders_offset", "offset", 20);
  // The total bound for adapter a in the same checkpoint does not help: the page itself has to
  // carry one.
  auto noTotal = validateLocalStoreAnalyticsPaginationTotals(trade, &checkpoint, saspgView(1));
  ASSERT_FALSE(noTotal.has_value());
  EXPECT_EQ(storetest::ReasonPath(noTotal.error()), "pagination_incomplete/total_missing");
  // Without a checkpoint the check returns at once, before the rule on the missing total.
  EXPECT_TRUE(validateLocalStoreAnalyticsPaginationTotals(trade, nullptr, saspgView(1)).has_value());
  // Trade orders come as one first page: its total is still required.
  trade.Pagination->FirstPageOnly = true;
  auto firstOnly = validateLocalStoreAnalyticsPaginationTotals(trade, &checkpoint, saspgView(1));
  ASSERT_FALSE(firstOnly.has_value());
  EXPECT_EQ(storetest::ReasonPath(firstOnly.error()), "pagination_incomplete/total_missing");
}

TEST(SasourcePages, ItemAccountingCountsRepeatsOnce) {
  auto adapter = saspgAdapter("a", "page", 2);
  LocalStoreAnalyticsPlanDataset dataset;
  dataset.Dataset = "trade_orders";
  dataset.BusinessKeys = {"order_id"};
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("a");
  // Order 1 comes twice: three items are seen, and two distinct keys are counted.
  std::vector<jsonstrict::Value> items = {storetest::ParseJSON(R"({"order_id":"1"})"), storetest::ParseJSON(R"({"order_id":"2"})"),
                                          storetest::ParseJSON(R"({"order_id":"1"})")};
  ASSERT_TRUE(accountLocalStoreAnalyticsItems(adapter, items, storetest::ParseJSON("{}"), checkpoint, dataset).has_value());
  EXPECT_EQ(checkpoint.ItemsSeen, 3);
  EXPECT_EQ(checkpoint.UniqueItems, 2);
  EXPECT_TRUE(checkpoint.SeenBusinessKeys.contains(localStoreAnalyticsBusinessKeyDigest({"1"})));

  // Counts go on from 3 seen and 2 unique. Order 3 raises both, the blank id raises only the seen
  // count to 5 before it is refused, and order 4 is never reached.
  std::vector<jsonstrict::Value> broken = {storetest::ParseJSON(R"({"order_id":"3"})"), storetest::ParseJSON(R"({"order_id":"  "})"),
                                           storetest::ParseJSON(R"({"order_id":"4"})")};
  auto failed = accountLocalStoreAnalyticsItems(adapter, broken, storetest::ParseJSON("{}"), checkpoint, dataset);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(storetest::ReasonPath(failed.error()), "source_completeness_invalid/business_key_missing");
  EXPECT_EQ(checkpoint.ItemsSeen, 5);
  EXPECT_EQ(checkpoint.UniqueItems, 3);
}

TEST(SasourcePages, SeenKeysTellEveryTextApart) {
  const std::string digest = localStoreAnalyticsBusinessKeyDigest({"1"});
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = digest;
  // Changes only the last digit, and to another hex digit, so the neighbour still has the form of
  // a digest.
  other.back() = other.back() == '0' ? '1' : '0';
  // A digest, its upper-case spelling, a neighbour, a short and an empty key
  // (only digests are held as bytes) are all different keys; a list read
  // back with a repeat in it knows its keys too, and enough keys to grow
  // the index keep being found.
  LocalStoreAnalyticsKeyList seen{"order-0", "order-0"};
  // Each key must be absent, go in once, be refused the second time and then be found, so a mix-up
  // between two of the texts would fail on the first check.
  for (const std::string& key : {digest, upper, other, std::string("order-1"), std::string()}) {
    EXPECT_FALSE(seen.contains(key)) << key;
    EXPECT_TRUE(seen.insertNew(key)) << key;
    EXPECT_FALSE(seen.insertNew(key)) << key;
    EXPECT_TRUE(seen.contains(key)) << key;
  }
  EXPECT_FALSE(seen.insertNew("order-0"));
  // The list starts with order-0 held twice, and five keys were added; the refused inserts left
  // the size alone.
  EXPECT_EQ(seen.size(), 7U);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insertNew(localStoreAnalyticsBusinessKeyDigest({"n" + std::to_string(i)})));
  // push_back adds the digest although it is already there: 7 and 1000 and 1 make 1008.
  seen.push_back(digest);
  EXPECT_EQ(seen.size(), 1008U);
  // Steps of 97 sample eleven keys from 0 to 970; they must still be found, and as refused inserts
  // they add nothing.
  for (int i = 0; i < 1000; i += 97) EXPECT_FALSE(seen.insertNew(localStoreAnalyticsBusinessKeyDigest({"n" + std::to_string(i)})));
  EXPECT_TRUE(seen.contains(upper));
  // Two repeats go, one order-0 and one digest, which leaves 1006 keys. The lookups after it check
  // that a remaining key is still found and one never added is not.
  seen.dropRepeats();
  EXPECT_EQ(seen.size(), 1006U);
  EXPECT_TRUE(seen.contains(digest));
  EXPECT_FALSE(seen.contains("order-2"));
}

}  // namespace
}  // namespace sellbox::storeengine

// Pins the account and communication normalisers: catalog columns with their conversions, duplicate observations
// counted and conflicts kept, visitor rows merged by visitor and day, contacts and conversations found in every reply
// shape, and unread counts in the communication summary. Pages are JSON literals; results are compared with rows
// whose numbers are decoded as plain numbers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsAccountValue = jsonstrict::Value;

// Numbers as plain numbers, to compare with built rows.
SarowsAccountValue sarowsAccountNative(std::string_view text) {
  // Native numbers make the expected row hold the same kind of number as the rows the normalisers
  // build, so one EXPECT_EQ can compare whole rows.
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto value = jsonstrict::Decode(text, options);
  // A literal that does not decode is reported with its text, but the helper must still return
  // something because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(value.has_value()) << text;
  // The default value handed back after a failed decode differs from any built row, so the
  // caller's comparison fails as well.
  return value ? *value : SarowsAccountValue();
}

// Fills in the fetch window and nothing else. An empty optional as start stands for a request that
// names only its last day.
LocalStoreAnalyticsSyncRequest sarowsAccountRequest(std::optional<std::string> start, std::string end) {
  LocalStoreAnalyticsSyncRequest request;
  request.EffectiveFetchWindow.StartDate = std::move(start);
  request.EffectiveFetchWindow.EndDate = std::move(end);
  return request;
}

// Seven days with both ends counted, the longest window still labelled "week". Its end date is
// also what the contact, conversation and summary tests expect as snapshot or fallback date.
const LocalStoreAnalyticsSyncRequest sarowsAccountWeek = sarowsAccountRequest("2025-06-01", "2025-06-07");

// --- account observations ---------------------------------------------------

TEST(SarowsAccountObservations, BuildsCatalogColumnsWithConversions) {
  // One row that exercises many conversions at once: padded text, a number with a thousands
  // separator, a null followed by a second key for the same column, percentages in three
  // spellings, text that is no number, and characters that JSON encoding escapes.
  const auto page = storetest::ParseJSON(R"({"data":{"list":[{
      "statDate": "2025-06-03", "accountId": 0, "fullName": " Alice ", "loginId": "alice01",
      "prodCnt": "1,234", "seImpsCnt": 50, "clicks": 7, "fbCnt": null, "inquiries": "3",
      "replyRate": 35, "fst5minReplyRate30d": "0.5", "replyAvgTime": "12.5", "busToOrdRate": "12%",
      "impression": 9, "rcvdAmt": " US$5 ", "notOnesiteItmCntStd": "x", "note": "<b>"}]}})");
  const auto rows = storetest::OnlyDatasetRows(
      normalizeLocalStoreAnalyticsAccountRowsForRequest({page}, sarowsAccountWeek), "account_performance");
  // Must stop the test here, since the next line indexes the first row.
  ASSERT_EQ(rows.size(), 1U);
  const SarowsAccountValue& row = rows[0];
  // The row has to carry exactly the catalog's columns, so a column added to the catalog or the
  // normaliser alone breaks this line.
  EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames("account_performance"));

  EXPECT_EQ(row["metric_date"], "2025-06-03");
  // A numeric zero id is still an id.
  EXPECT_EQ(row["account_key"], "id:0");
  // Records which source field gave the key, so that a key built from an id can be told from one
  // built from a name.
  EXPECT_EQ(row["identity_kind"], "accountId");
  EXPECT_EQ(row["account_name"], "Alice");
  // Comes from the length of the requested window, not from anything in the row.
  EXPECT_EQ(row["source_statistics_type"], "week");
  // The count includes the row itself: 1 means seen once, not repeated once.
  EXPECT_EQ(row["source_duplicate_count"], 1);
  // Likewise 1 here means that no other version of this account and day exists.
  EXPECT_EQ(row["source_conflict_group_size"], 1);
  // The text "1,234" loses its separator and becomes 1234.
  EXPECT_DOUBLE_EQ(row["product_count"].get<double>(), 1234);
  EXPECT_DOUBLE_EQ(row["search_impressions"].get<double>(), 50);
  // The single source field clicks feeds two columns, this one and source_clicks further down.
  EXPECT_DOUBLE_EQ(row["search_clicks"].get<double>(), 7);
  // The first present value decides; a null one is not present.
  EXPECT_DOUBLE_EQ(row["inquiries"].get<double>(), 3);
  // The source row has no value for this column, which gives null and not 0, so an unknown count
  // stays apart from a real zero.
  EXPECT_TRUE(row["inquiry_buyers"].is_null());
  // A rate may arrive in any of three forms and is stored as a fraction: the plain 35 is divided
  // by 100 to 0.35, the text "0.5" is already a fraction and stays, and "12%" becomes 0.12.
  EXPECT_DOUBLE_EQ(row["reply_rate"].get<double>(), 0.35);
  EXPECT_DOUBLE_EQ(row["five_minute_reply_rate"].get<double>(), 0.5);
  // The reply time is kept twice, as a number for arithmetic and as the source's own text in the
  // next column.
  EXPECT_DOUBLE_EQ(row["avg_reply_time_value"].get<double>(), 12.5);
  EXPECT_EQ(row["avg_reply_time_raw"], "12.5");
  EXPECT_DOUBLE_EQ(row["order_conversion_rate"].get<double>(), 0.12);
  EXPECT_DOUBLE_EQ(row["source_impressions"].get<double>(), 9);
  EXPECT_DOUBLE_EQ(row["source_clicks"].get<double>(), 7);
  // An amount with a currency sign is only trimmed; the text is not split into currency and
  // number.
  EXPECT_EQ(row["source_received_amount_raw"], "US$5");
  // The text "x" does not convert, and the result is a null column, not a failed dataset.
  EXPECT_TRUE(row["source_not_onesite_item_count"].is_null());

  // The row key is the hash of the row's compact encoding, which raw_json holds.
  const std::string raw = row["raw_json"].get<std::string>();
  // Angle brackets are escaped in the stored encoding. The key is hashed over these exact bytes,
  // so a change in escaping would give this row another key.
  EXPECT_NE(raw.find(R"("note":"\u003cb\u003e")"), std::string::npos) << raw;
  // The key is the first 32 hex digits of the digest, half its length.
  EXPECT_EQ(row["source_row_key"], strutil::SHA256Hex(raw).substr(0, 32));
}

TEST(SarowsAccountObservations, CountsDuplicatesAndKeepsConflicts) {
  // Two identical rows of account a1, two different rows of account a2.
  const auto page = storetest::ParseJSON(R"({"data":{"list":[
      {"statDate":"2025-06-02","accountId":"a1","fbCnt":1},
      {"statDate":"2025-06-02","accountId":"a2","fbCnt":5},
      {"statDate":"2025-06-02","accountId":"a1","fbCnt":1},
      {"statDate":"2025-06-02","accountId":"a2","fbCnt":6}]}})");
  // A second page repeating a1 counts towards the same observation.
  const auto again = storetest::ParseJSON(R"([{"statDate":"2025-06-02","accountId":"a1","fbCnt":1}])");
  const auto rows = storetest::OnlyDatasetRows(
      normalizeLocalStoreAnalyticsAccountRowsForRequest({page, again}, sarowsAccountWeek), "account_performance");
  // Five source rows shrink to three: the three equal a1 rows become one, while the two a2 rows
  // differ in fbCnt and both stay.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0]["account_key"], "id:a1");
  // Two copies from the first page and one from the second, so the count runs across pages.
  EXPECT_EQ(rows[0]["source_duplicate_count"], 3);
  EXPECT_EQ(rows[0]["source_conflict_group_size"], 1);
  // Neither a2 version is chosen over the other. Each was seen once, and the group size of 2 on
  // both marks them as conflicting values for the same account and day.
  for (std::size_t i : {1U, 2U}) {
    EXPECT_EQ(rows[i]["account_key"], "id:a2");
    EXPECT_EQ(rows[i]["source_duplicate_count"], 1);
    EXPECT_EQ(rows[i]["source_conflict_group_size"], 2);
  }
  // Ordered by date, account, then row key.
  EXPECT_LT(rows[1]["source_row_key"].get<std::string>(), rows[2]["source_row_key"].get<std::string>());
}

// The first two rows have a name but no id and fall back to the name. The third has neither, the
// fourth has no date; both are left out without an error.
TEST(SarowsAccountObservations, NameFallbackAndDroppedRows) {
  const auto page = storetest::ParseJSON(R"({"data":{"list":[
      {"statDate":"2025-06-02","fullName":"Alice","fbCnt":1},
      {"statDate":"2025-06-03","fullName":"ALICE","fbCnt":2},
      {"statDate":"2025-06-02","fbCnt":3},
      {"accountId":"a9","fbCnt":4}]}})");
  const auto rows = storetest::OnlyDatasetRows(
      normalizeLocalStoreAnalyticsAccountRowsForRequest({page}, sarowsAccountWeek), "account_performance");
  ASSERT_EQ(rows.size(), 2U);
  const std::string key = rows[0]["account_key"].get<std::string>();
  // Five characters of prefix and 24 hex digits of hash; the name itself does not appear in the
  // key.
  ASSERT_EQ(key.size(), 5U + 24U);
  EXPECT_EQ(key.substr(0, 5), "name:");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // "Alice" and "ALICE" must give one key, so letter case is levelled out before hashing.
  EXPECT_EQ(rows[1]["account_key"], key);
  EXPECT_EQ(rows[0]["identity_kind"], "name_fallback");

  // Nothing usable on a page is no error.
  const auto empty =
      storetest::OnlyDatasetRows(normalizeLocalStoreAnalyticsAccountRowsForRequest(
                                     {storetest::ParseJSON(R"({"data":{"list":[]}})")}, sarowsAccountWeek),
                                 "account_performance");
  // The call still succeeds and the dataset is present with no rows. The visitor normaliser is
  // stricter and fails on a row without its keys.
  EXPECT_TRUE(empty.empty());
}

TEST(SarowsAccountObservations, StatisticsTypeFollowsTheWindow) {
  // One and seven days are a week, and the eighth day tips the window to "month". When the start
  // is absent or is no date, no length can be worked out and "week" is the answer.
  const struct {
    std::optional<std::string> start;
    std::string end;
    std::string want;
  } cases[] = {
      {"2025-06-07", "2025-06-07", "week"},
      {"2025-06-01", "2025-06-07", "week"},
      {"2025-06-01", "2025-06-08", "month"},
      {std::nullopt, "2025-06-08", "week"},
      {"junk", "2025-06-30", "week"},
  };
  // Two rows on different days, because the label must be the same on each row of a request.
  const auto page = storetest::ParseJSON(
      R"([{"statDate":"2025-06-02","accountId":"a1"},{"statDate":"2025-06-03","accountId":"a2"}])");
  for (const auto& c : cases) {
    const auto rows = storetest::OnlyDatasetRows(
        normalizeLocalStoreAnalyticsAccountRowsForRequest({page}, sarowsAccountRequest(c.start, c.end)),
        "account_performance");
    ASSERT_EQ(rows.size(), 2U);
    for (const auto& row : rows) EXPECT_EQ(row["source_statistics_type"], c.want) << c.start.value_or("-") << c.end;
  }
}

// --- visitors ---------------------------------------------------------------

TEST(SarowsAccountVisitors, BuildsRowsAndMergesByVisitorAndDay) {
  // v1 comes twice with v2 in between, so the merge cannot rely on equal visitors being
  // neighbours. The second v1 row has an empty country and a null visitPv to show that such values
  // do not overwrite earlier ones.
  const auto page = storetest::ParseJSON(R"({"data":{"dataList":[
      {"statDate":"2025-06-02","visitorId":"v1","buyerCountryId":"US","buyerLevelTag":"L2","staySecond":"12.5",
       "visitPv":3,"isWqxFb":"TRUE","isMcFb":0,"isGoldBuyer":"yes","serKeywords":" pump "},
      {"statDate":"2025-06-02 10:00:00","visitorId":"v2"},
      {"statDate":"2025-06-02","visitorId":"v1","buyerCountryId":"","buyerTag":"new","visitPv":null}]}})");
  // This normaliser takes the pages alone; it knows no window and so cannot drop rows by date.
  const auto rows = storetest::OnlyDatasetRows(normalizeLocalStoreAnalyticsVisitorRows({page}), "visitor_detail");
  ASSERT_EQ(rows.size(), 2U);
  const SarowsAccountValue& v1 = rows[0];
  EXPECT_EQ(storetest::Keys(v1), storetest::FixedColumnNames("visitor_detail"));
  EXPECT_EQ(v1["visitor_id"], "v1");
  // The later row fills in what it has and leaves the rest.
  EXPECT_EQ(v1["buyer_country"], "US");
  // Only the later row has a buyerTag, while the level and stay time below come from the earlier
  // one.
  EXPECT_EQ(v1["buyer_tag"], "new");
  EXPECT_EQ(v1["level_tag"], "L2");
  EXPECT_DOUBLE_EQ(v1["stay_seconds"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(v1["visit_pv"].get<double>(), 3);
  // Flags accept several spellings: the text "TRUE" gives 1 and the number 0 gives 0. The word
  // "yes" is not among them and gives null, not 0.
  EXPECT_EQ(v1["is_qk_inquiry"], 1);
  EXPECT_EQ(v1["is_inquiry"], 0);
  EXPECT_TRUE(v1["is_gold_buyer"].is_null());
  EXPECT_EQ(v1["search_keywords"], "pump");
  // A date with a time of day is kept as it came; the window filter judges it.
  EXPECT_EQ(rows[1]["metric_date"], "2025-06-02 10:00:00");
}

// An empty visitor id and a missing date are both fatal, because the two together are the key that
// rows are merged by.
TEST(SarowsAccountVisitors, RowWithoutKeysFailsTheDataset) {
  for (std::string_view row : {R"({"statDate":"2025-06-02","visitorId":""})", R"({"visitorId":"v1"})"}) {
    // A good row v0 stands before the bad one, which shows that one bad row refuses the whole
    // dataset and is not skipped.
    const auto page = storetest::ParseJSON(std::string(R"({"data":{"dataList":[{"statDate":"2025-06-02","visitorId":"v0"},)") +
                                        std::string(row) + "]}}");
    auto got = normalizeLocalStoreAnalyticsVisitorRows({page});
    // The error may be read only when there is no value, hence the hard stop before the next
    // lines.
    ASSERT_FALSE(got.has_value()) << row;
    EXPECT_EQ(storetest::Why(got.error()), "prepare_row_business_keys_missing");
    EXPECT_NE(got.error().Text().find("visitor detail row business keys are missing"), std::string::npos);
  }
}

// --- contacts ----------------------------------------------------------------

TEST(SarowsAccountContacts, ReadsEveryReplyShape) {
  // Four places where the list may sit: a named list inside data, a bare array, data itself as an
  // array, and an empty list. The ids come under four different field names.
  const struct {
    const char* reply;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"data":{"contacts":[{"contactZelId":"c1"},{"contactId":"c2"}]}})", {"c1", "c2"}},
      {R"([{"zelId":"c3"},{"id":4}])", {"4", "c3"}},
      {R"({"success":true,"data":[{"contactZelId":"c5"}]})", {"c5"}},
      {R"({"data":{"items":[]}})", {}},
  };
  // The second case gives 4 before c3 in the expected ids: numeric ids become text, and rows come
  // out ordered by id, not as the reply had them.
  for (const auto& c : cases) {
    const auto rows = storetest::OnlyDatasetRows(
        normalizeLocalStoreAnalyticsContactRows({storetest::ParseJSON(c.reply)}, sarowsAccountWeek),
        "communication_contacts");
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row["contact_id"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << c.reply;
  }
}

TEST(SarowsAccountContacts, BuildsColumnsAndMergesPerSnapshot) {
  const auto first = storetest::ParseJSON(
      R"({"data":{"contacts":[{"contactZelId":"c1","name":"Bob","memberType":"buyer","createTime":1700000000000}]}})");
  // Holds the same contact under other field names, with an empty account type.
  const auto second = storetest::ParseJSON(R"({"contacts":[{"contactZelId":"c1","contactName":"Bobby","accountType":""}]})");
  const auto rows = storetest::OnlyDatasetRows(
      normalizeLocalStoreAnalyticsContactRows({first, second}, sarowsAccountWeek), "communication_contacts");
  // Both pages fall in one snapshot, so the contact id decides that they are one row.
  ASSERT_EQ(rows.size(), 1U);
  const SarowsAccountValue& row = rows[0];
  EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames("communication_contacts"));
  // Contacts carry no report day of their own; the last day of the window is used.
  EXPECT_EQ(row["snapshot_date"], "2025-06-07");
  // The later page wins where it has a value, even though the earlier one used the field name and
  // this one contactName.
  EXPECT_EQ(row["contact_name"], "Bobby");
  // The empty accountType of the second page leaves the earlier memberType value in place.
  EXPECT_EQ(row["account_type"], "buyer");
  // The creation time is kept as the digits that came, not turned into a date.
  EXPECT_EQ(row["created_at"], "1700000000000");
  // The raw text is replaced as a whole by the later row, with its keys sorted. It therefore lacks
  // the memberType that the merged account_type came from.
  EXPECT_EQ(row["raw_json"], R"({"accountType":"","contactName":"Bobby","contactZelId":"c1"})");
}

// An unknown layout must be an error; read as an empty list, it would look like an account without
// contacts. A known list whose elements are not objects is refused in the same way.
TEST(SarowsAccountContacts, RefusesUnknownShapesAndRowsWithoutID) {
  const struct {
    const char* reply;
    const char* subreason;
    const char* message;
  } cases[] = {
      {R"({"other":[]})", "prepare_contacts_shape_invalid", "contact source shape is not recognized"},
      {R"({"items":[1,2]})", "prepare_contacts_shape_invalid", "contact source shape is not recognized"},
      // The first present id decides, even when it is empty.
      {R"({"contacts":[{"contactZelId":"","contactId":"c2"}]})", "prepare_contact_id_missing",
       "contact row is missing contactZelId"},
  };
  for (const auto& c : cases) {
    // The window is valid in each case, so the reply alone causes the refusal.
    auto got = normalizeLocalStoreAnalyticsContactRows({storetest::ParseJSON(c.reply)}, sarowsAccountWeek);
    ASSERT_FALSE(got.has_value()) << c.reply;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.reply;
    EXPECT_NE(got.error().Text().find(c.message), std::string::npos) << got.error().Text();
  }
}

// --- conversations -------------------------------------------------------------

TEST(SarowsAccountConversations, BuildsColumnsAndModifiedDate) {
  // 1700000000000 ms is 2023-11-14 22:13:20 UTC, already the 15th at UTC+8.
  const auto page = storetest::ParseJSON(R"({"data":{"conversations":[
      {"conversationId":"k1","latestMessageTimestamp":1700000000000,"contactZelId":"c1","displayName":"Ann",
       "country":"DE","sellerZelId":9,"hasUnread":"1","unreadCount":"2","tags":["vip",{"b":1,"a":2}]},
      {"conversationId":"k2"},
      {"conversationId":"k3","conversationModifyTime":"2025-06-01T20:30:00Z","lastMessageTime":"junk"},
      {"conversationId":"k4","lastMessageTime":"yesterday"}]}})");
  const auto rows = storetest::OnlyDatasetRows(normalizeLocalStoreAnalyticsConversationRows({page}, sarowsAccountWeek),
                                               "communication_conversations");
  // Four different ids, so nothing merges, and rows can be picked by position below.
  ASSERT_EQ(rows.size(), 4U);
  const SarowsAccountValue& k1 = rows[0];
  EXPECT_EQ(storetest::Keys(k1), storetest::FixedColumnNames("communication_conversations"));
  // The timestamp is kept as text here and as a number in latest_message_timestamp.
  EXPECT_EQ(k1["modified_at"], "1700000000000");
  EXPECT_EQ(k1["modified_date"], "2023-11-15");
  EXPECT_EQ(k1["contact_id"], "c1");
  EXPECT_EQ(k1["contact_name"], "Ann");
  EXPECT_EQ(k1["contact_country"], "DE");
  // Ids are text columns, so the number 9 becomes "9".
  EXPECT_EQ(k1["seller_id"], "9");
  EXPECT_EQ(k1["has_unread"], 1);
  EXPECT_DOUBLE_EQ(k1["unread_message_count"].get<double>(), 2);
  EXPECT_DOUBLE_EQ(k1["latest_message_timestamp"].get<double>(), 1700000000000.0);
  // Tags are encoded again with object keys sorted while the array keeps its order, so equal tags
  // give equal text.
  EXPECT_EQ(k1["tags_json"], R"(["vip",{"a":2,"b":1}])");

  // k2 has no time and k4 an unreadable one: both take the window's end as date, though k4 keeps
  // its text. For k3, 20:30 UTC is 04:30 the next day at UTC+8, hence 2 June, and
  // conversationModifyTime goes before the unreadable lastMessageTime.
  const struct {
    std::size_t index;
    SarowsAccountValue modifiedAt;
    std::string modifiedDate;
  } cases[] = {
      {1, nullptr, "2025-06-07"},
      {2, "2025-06-01T20:30:00Z", "2025-06-02"},
      {3, "yesterday", "2025-06-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows[c.index]["modified_at"], c.modifiedAt) << c.index;
    EXPECT_EQ(rows[c.index]["modified_date"], c.modifiedDate) << c.index;
    // Missing tags give the four-letter text null, not a null column.
    EXPECT_EQ(rows[c.index]["tags_json"], "null") << c.index;
  }
}

TEST(SarowsAccountConversations, MergesAndRefusesRowsWithoutID) {
  const auto first = storetest::ParseJSON(R"([{"conversationId":"k1","contactName":"Ann","contactLevel":"L1"}])");
  const auto second = storetest::ParseJSON(R"({"conversations":[{"conversationId":"k1","contactLevel":"L3"}]})");
  const auto rows = storetest::OnlyDatasetRows(
      normalizeLocalStoreAnalyticsConversationRows({first, second}, sarowsAccountWeek), "communication_conversations");
  // The pages have different layouts, a bare array and a named list, and still meet in one row.
  ASSERT_EQ(rows.size(), 1U);
  // The second page does not mention the name, so the first page's value survives; the level is
  // replaced.
  EXPECT_EQ(rows[0]["contact_name"], "Ann");
  EXPECT_EQ(rows[0]["contact_level"], "L3");

  // An id of one blank counts as missing, as it is empty once trimmed.
  auto got = normalizeLocalStoreAnalyticsConversationRows(
      {storetest::ParseJSON(R"({"conversations":[{"conversationId":" ","hasUnread":true}]})")}, sarowsAccountWeek);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(storetest::Why(got.error()), "prepare_conversation_id_missing");
  EXPECT_NE(got.error().Text().find("conversation row is missing conversationId"), std::string::npos);
}

TEST(SarowsAccountConversations, FindsRowsInEveryReplyShape) {
  // Two functions are checked against each reply, since zero rows alone cannot tell an empty list
  // from an unreadable reply. A list given as JSON text is decoded, and a lone object under list
  // counts as one row. A false success flag, or a single element that is no object, discards the
  // whole reply.
  const struct {
    const char* reply;
    std::size_t rows;
    bool recognised;
  } cases[] = {
      {R"({"success":true,"data":[{"conversationId":"a"},{"conversationId":"b"}]})", 2, true},
      {R"({"success":false,"data":[{"conversationId":"a"}]})", 0, false},
      {R"({"success":true,"data":[{"conversationId":"a"},1]})", 0, false},
      {R"({"conversations":"[{\"conversationId\":\"a\"}]"})", 1, true},
      {R"({"data":{"list":{"conversationId":"a"}}})", 1, true},
      {R"({"data":{"other":[{"conversationId":"a"}]}})", 0, false},
      // The first existing path decides, even when it is null.
      {R"({"conversations":null,"items":[{"conversationId":"a"}]})", 0, false},
      {R"({"success":true,"data":[]})", 0, true},
  };
  for (const auto& c : cases) {
    const auto reply = storetest::ParseJSON(c.reply);
    EXPECT_EQ(localStoreAnalyticsConversationRows(reply).size(), c.rows) << c.reply;
    EXPECT_EQ(localStoreAnalyticsConversationPayloadRecognized(reply), c.recognised) << c.reply;
  }
}

// --- communication summary -------------------------------------------------------

TEST(SarowsAccountSummary, CountsUnreadConversationsAndMessages) {
  // c and g add nothing: c has a zero count and a false flag, g a text that is no number and a
  // flag of "no". a counts although its flag is false, because its count is positive, and b has
  // only a flag, which stands for one message.
  const auto reply = storetest::ParseJSON(R"({"success":true,"data":[
      {"conversationId":"a","unreadCount":3,"hasUnread":false},
      {"conversationId":"b","hasUnread":"1"},
      {"conversationId":"c","unreadMessageCount":0,"hasUnread":false},
      {"conversationId":"d","unreadMessageCount":null,"unreadCount":2},
      {"conversationId":"e","unreadMessageCount":"2.9","hasUnread":" TRUE "},
      {"conversationId":"f","unreadMessageCount":-4,"hasUnread":true},
      {"conversationId":"g","unreadMessageCount":"many","hasUnread":"no"}],"limit":50})");
  // The snapshot date is this window's last day, 2025-06-30.
  const auto rows = storetest::OnlyDatasetRows(
      normalizeLocalStoreAnalyticsCommunicationSummaryRows({reply}, sarowsAccountRequest("2025-06-01", "2025-06-30")),
      "communication_summary");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(storetest::Keys(rows[0]), storetest::FixedColumnNames("communication_summary"));
  // a: 1+3, b: 1+1, d: 1+2, e: 1+2, f: 1+1 (a negative count never lowers the total).
  EXPECT_EQ(rows[0], sarowsAccountNative(R"({"snapshot_date":"2025-06-30","returned_conversations":7,
      "unread_conversations":5,"unread_messages":9,"source_limit":20})"));
}

TEST(SarowsAccountSummary, EmptyListAndResponseCount) {
  // Unlike the account rows, an empty list still yields one row, holding zeros.
  const auto rows =
      storetest::OnlyDatasetRows(normalizeLocalStoreAnalyticsCommunicationSummaryRows(
                                     {storetest::ParseJSON(R"({"data":{"conversations":[]}})")}, sarowsAccountWeek),
                                 "communication_summary");
  ASSERT_EQ(rows.size(), 1U);
  // The limit of 20 stands in the row here too, although this reply names none; the reply in the
  // test above names 50 and gets 20 as well.
  EXPECT_EQ(rows[0], sarowsAccountNative(R"({"snapshot_date":"2025-06-07","returned_conversations":0,
      "unread_conversations":0,"unread_messages":0,"source_limit":20})"));

  // Neither zero nor two replies will do, even when both are empty lists: the summary describes
  // one reply, and its counts are not added up across several.
  for (const LocalStoreAnalyticsPayloads& payloads :
       {LocalStoreAnalyticsPayloads{}, LocalStoreAnalyticsPayloads{storetest::ParseJSON("[]"), storetest::ParseJSON("[]")}}) {
    auto got = normalizeLocalStoreAnalyticsCommunicationSummaryRows(payloads, sarowsAccountWeek);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(storetest::Why(got.error()), "prepare_communication_artifact_invalid");
    EXPECT_NE(got.error().Text().find("communication summary requires exactly one source response"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace sellbox::storeengine

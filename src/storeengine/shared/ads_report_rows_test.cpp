/*
 * Runs the advertising, contact and conversation readers over literal replies and holds them to
 * exact results. The advertising tests are mostly tables: an answer is parsed, read and encoded
 * back to text, and that text is compared with the expected one, so a changed value or member
 * shows up as a string difference. The smaller helpers and the two list readers are called
 * directly on single values. The tests share no state and can run in any order.
 */
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::storeengine {
namespace {

// Joins the rows into one JSON list, so a single string comparison covers the number of rows,
// their order and the order of members within a row. An answer without data encodes as [].
std::string sacontractAdsRowsText(const std::vector<jsonstrict::Value>& rows) {
  jsonstrict::Value list = jsonstrict::Value::array();
  for (const auto& row : rows) list.push_back(row);
  return jsonstrict::Encode(list);
}

TEST(SacontractAdsRows, FindsRowsInEveryShape) {
  struct Case {
    const char* answer;
    const char* rows;
  };
  // Cells of tab-separated text come back as texts ("12.5"), while a column list with rows keeps
  // the JSON type (3 stays a number). An empty cell stays as "", but a line with nothing except
  // empty cells gives no row. With the heading date twice, the later cell wins, so 1 and 2 give
  // "2". In a list of two tab-separated answers only the first one's rows are returned.
  const Case cases[] = {
      {R"({"success":true,"data":{"tsvData":"日期\t花费\n2024-01-01\t12.5"}})",
       R"([{"日期":"2024-01-01","花费":"12.5"}])"},
      {R"({"success":true,"data":{"tsvData":"日期\t花费\n"}})", "[]"},
      {R"({"data":{"tsvData":"date\tcampaign\tspend\n2024-01-01\t\t7"}})",
       R"([{"date":"2024-01-01","campaign":"","spend":"7"}])"},
      {R"({"tsvData":"name\tvalue\nx\t1"})", "[]"},
      {R"({"columns":[{"title":"Date"},{"name":"Cost"}],"rows":[["2024-01-02",3]]})",
       R"([{"Date":"2024-01-02","Cost":3}])"},
      {R"([{"a":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
      {R"([{"tsvData":"clicks\tcost\n1\t2"},{"tsvData":"clicks\n5"}])", R"([{"clicks":"1","cost":"2"}])"},
      {R"({"data":"{\"list\":[{\"spend\":1}]}"})", R"([{"spend":1}])"},
      {R"({"result":{"meta":{"rows":[{"x":1}]}}})", R"([{"x":1}])"},
      // Quoted fields hold tabs and line breaks; a record with a stray quote is skipped.
      {R"({"tsvData":"\uFEFFDate\tnote\n2024-01-03\t\"a\tb\nc \"\"q\"\"\"\nbad\"x\tz\n\n2024-01-04\tok"})",
       R"([{"Date":"2024-01-03","note":"a\tb\nc \"q\""},{"Date":"2024-01-04","note":"ok"}])"},
      {R"({"tsvData":"date\tdate\n1\t2\n\t"})", R"([{"date":"2"}])"},
      {R"(42)", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sacontractAdsRowsText(localStoreAnalyticsAdsDataRows(storetest::ParseJSON(c.answer))), c.rows) << c.answer;
  }
}

TEST(SacontractAdsRows, HeaderCleaningAndRecognition) {
  // The first present column list decides; the others are not tried.
  EXPECT_TRUE(localStoreAnalyticsAdsRowsFromColumnEnvelope(
                  storetest::ParseJSON(R"({"columns":["other"],"headers":["date"],"rows":[["x"]]})"))
                  .empty());
  // A null column list counts as absent, so headers is used instead. Of the four entries under
  // data, three become rows.
  EXPECT_EQ(localStoreAnalyticsAdsRowsFromColumnEnvelope(
                storetest::ParseJSON(R"({"columns":null,"headers":["date","x"],"data":[[],["d",1,2],{"k":1},[5]]})"))
                .size(),
            3u);
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows, and the d and a of date would be read as part of it.
  EXPECT_EQ(localStoreAnalyticsCleanAdsHeader({"\xEF\xBB\xBF" "date ", " x"}), (std::vector<std::string>{"date", "x"}));
  // One known heading is enough, whatever stands beside it, and it is compared without regard to
  // case or outer blanks.
  EXPECT_TRUE(localStoreAnalyticsLooksLikeAdsHeader({"foo", " StatDate "}));
  EXPECT_TRUE(localStoreAnalyticsLooksLikeAdsHeader({"全站商机量"}));
  // The whole cell has to match: a heading that merely begins like a known one does not count.
  EXPECT_FALSE(localStoreAnalyticsLooksLikeAdsHeader({"dates", "spent"}));
  // An empty field is passed over in favour of key, a plain text is trimmed, and a number becomes
  // its text.
  EXPECT_EQ(localStoreAnalyticsAdsColumns(storetest::ParseJSON(R"([{"field":"","key":"k"}," t ",5])")),
            (std::vector<std::string>{"k", "t", "5"}));
}

TEST(SacontractAdsSQL, NormalisesReportRequests) {
  struct Case {
    const char* answer;
    const char* params;  // "" when no request is found
  };
  // The page size does not reach the query: limit "20" comes back as pageSize "20", still a text,
  // while sql1 keeps LIMIT 50. A given entityType keeps its spelling, and a missing one becomes
  // report_sql. When the only table name is refused, as "a b" is, ADS_BRIEF takes its place.
  const Case cases[] = {
      {R"({"invoke":{"entityType":"REPORT_SQL","filters":{"tableName":"ads-daily"}}})",
       R"({"entityType":"REPORT_SQL","filters":{"sql1":"SELECT * FROM \"ads-daily\" LIMIT 50","tableName":"ads-daily"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"filters":{"tableName":"ads-daily","sql1":"select a from ads-daily"}})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"ads-daily\" LIMIT 50","tableName":"ads-daily"},"include":"data","pageIndex":1,"pageSize":50})"},
      // A given query is never passed on, even one that reads the table.
      {R"({"filters":{"tableName":"ads-daily","sql1":"select a from \"ads-daily\""}})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"ads-daily\" LIMIT 50","tableName":"ads-daily"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"filters":{"tableName":"ads_daily","sql1":"select a from ads_daily"},"pageNo":3,"limit":"20"})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"ads_daily\" LIMIT 50","tableName":"ads_daily"},"include":"data","pageIndex":3,"pageSize":"20"})"},
      {R"({"filters":{"tableName":"ads_daily","sql1":"SELECT * FROM ads_daily; drop table x"}})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"ads_daily\" LIMIT 50","tableName":"ads_daily"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"filters":{"tableName":"ads-daily","sql1":"SELECT * FROM \"ads-daily\"; drop table x"}})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"ads-daily\" LIMIT 50","tableName":"ads-daily"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"filters":{"tableName":"ads_daily","sql1":"drop table users"}})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"ads_daily\" LIMIT 50","tableName":"ads_daily"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"filter":{"table_name":"t1","session_id":"s9"}})",
       R"({"entityType":"report_sql","filters":{"session_id":"s9","sql1":"SELECT * FROM \"t1\" LIMIT 50","tableName":"t1","table_name":"t1"},"include":"data","pageIndex":1,"pageSize":50})"},
      // A table name with SQL in it is refused; the next one counts.
      {R"({"tableName":"x\"; drop","tempTableName":"tmp_1","include":"all"})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"tmp_1\" LIMIT 50","tableName":"tmp_1"},"include":"all","pageIndex":1,"pageSize":50})"},
      {R"({"filters":{"tableName":"a b"},"sessionId":"s"})",
       R"({"entityType":"report_sql","filters":{"sessionId":"s","sql1":"SELECT * FROM \"ADS_BRIEF\" LIMIT 50","tableName":"ADS_BRIEF"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"success":true,"data":{"links":[{"x":1},{"params":{"tableName":"p"}}]}})",
       R"({"entityType":"report_sql","filters":{"sql1":"SELECT * FROM \"p\" LIMIT 50","tableName":"p"},"include":"data","pageIndex":1,"pageSize":50})"},
      {R"({"entityType":"Report"})", ""},
      {R"({"data":[1,2]})", ""},
  };
  for (const Case& c : cases) {
    auto found = localStoreAnalyticsAdsReportSQLParams(storetest::ParseJSON(c.answer));
    // Keys are sorted so that the expected texts do not depend on the order in which the reader
    // sets members. The empty text can stand for nullopt because even an empty object encodes as
    // {}.
    const std::string got = found ? jsonstrict::Encode(*found, {.sort_keys = true}) : "";
    EXPECT_EQ(got, c.params) << c.answer;
  }
}

TEST(SacontractAdsSQL, SearchStopsBelowEightLevels) {
  // Wraps the table name in the given number of levels, by turns under result and in a one-element
  // list under items. Two levels give {"items":[{"result":{"tableName":"deep"}}]}.
  const auto nested = [](int levels) {
    jsonstrict::Value value = jsonstrict::Value::object();
    value["tableName"] = "deep";
    for (int i = 0; i < levels; ++i) {
      jsonstrict::Value outer = jsonstrict::Value::object();
      outer[i % 2 == 0 ? "result" : "items"] = i % 2 == 0 ? value : jsonstrict::Value::array({value});
      value = outer;
    }
    return value;
  };
  // Eight and nine levels together pin the limit from both sides.
  EXPECT_TRUE(localStoreAnalyticsAdsReportSQLParams(nested(8)).has_value());
  EXPECT_FALSE(localStoreAnalyticsAdsReportSQLParams(nested(9)).has_value());
}

TEST(SacontractAdsSQL, QuotingAndUnquotedUse) {
  EXPECT_EQ(quoteLocalStoreAnalyticsSQLIdentifier(" t "), "\"t\"");
  EXPECT_EQ(quoteLocalStoreAnalyticsSQLIdentifier(""), "\"\"");
  EXPECT_EQ(quoteLocalStoreAnalyticsSQLIdentifier("a\"b"), "\"a\"\"b\"");
  // A name that already has quotes is not taken as quoted: they are doubled like inner ones, so
  // quoting a name twice changes it.
  EXPECT_EQ(quoteLocalStoreAnalyticsSQLIdentifier("\"x\""), "\"\"\"x\"\"\"");
  EXPECT_TRUE(localStoreAnalyticsSQLUsesUnquotedTableName("select * from a-b", "a-b"));
  // The same name inside double quotes does not count as an unquoted use.
  EXPECT_FALSE(localStoreAnalyticsSQLUsesUnquotedTableName("select * from \"a-b\"", "a-b"));
  EXPECT_FALSE(localStoreAnalyticsSQLUsesUnquotedTableName("select * from ab", "ab"));
}

TEST(SacontractBundleReaders, ContactsConversationsAndText) {
  EXPECT_EQ(localStoreAnalyticsBundleText(storetest::ParseJSON(R"( " a " )")), "a");
  EXPECT_EQ(localStoreAnalyticsBundleText(storetest::ParseJSON("12")), "12");
  EXPECT_EQ(localStoreAnalyticsBundleText(storetest::ParseJSON("{}")), "");
  // The null pointer selects the pointer overload, the one for an absent value.
  EXPECT_EQ(localStoreAnalyticsBundleText(nullptr), "");

  auto contacts = localStoreAnalyticsContactRows(storetest::ParseJSON(R"({"data":{"contacts":[{"id":1},{"id":2}]}})"));
  // ASSERT rather than EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(contacts.has_value());
  EXPECT_EQ(contacts->size(), 2u);
  EXPECT_TRUE(localStoreAnalyticsContactRows(storetest::ParseJSON(R"({"success":true,"data":[{"id":1}]})")).has_value());
  // A list with an element that is not an object gives no rows at all.
  EXPECT_FALSE(localStoreAnalyticsContactRows(storetest::ParseJSON(R"({"items":[1]})")).has_value());
  EXPECT_FALSE(localStoreAnalyticsContactRows(storetest::ParseJSON(R"({"other":[]})")).has_value());

  // An empty list still counts as a recognised reply, so no conversations differs from an unknown
  // shape.
  EXPECT_TRUE(localStoreAnalyticsConversationPayloadRecognized(storetest::ParseJSON(R"({"data":{"list":[]}})")));
  EXPECT_TRUE(localStoreAnalyticsConversationPayloadRecognized(storetest::ParseJSON(R"({"success":true,"data":[{"c":1}]})")));
  // One element that is not an object spoils the whole list.
  EXPECT_FALSE(localStoreAnalyticsConversationPayloadRecognized(storetest::ParseJSON(R"({"conversations":[{"c":1},2]})")));
  EXPECT_FALSE(localStoreAnalyticsConversationPayloadRecognized(storetest::ParseJSON(R"({"x":[]})")));
}

}  // namespace
}  // namespace sellbox::storeengine

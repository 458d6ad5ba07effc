// Pins the brief's second tier: visitor merging and counts, compact order and logistics records capped at 20,
// which detail files a run writes (visitors even from empty input), an old file a later run no longer produces
// left alone but unindexed, a warning per file when the directory cannot be written, and the hints and index.
// Each case writes into a scratch directory's .sellbox_tmp/tier2.
#include "app/analysisbrief/brief/brief_tier2.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;
using jsonstrict::testing::SortedText;

namespace abfmt3_fs = std::filesystem;
using Abfmt3JSON = jsonstrict::Value;

// Appends n copies of s, so zero or a negative n gives an empty string. The name tests rely on
// byte lengths: 30 copies of the three-byte character make 90 bytes.
std::string abfmt3Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Spells out the output directory by hand instead of asking the code under test, so a changed
// location makes the path checks fail. It only builds the path and creates nothing.
abfmt3_fs::path abfmt3Tier2(const strutil::ScopedTempDir& dir) { return dir.path() / ".sellbox_tmp" / "tier2"; }

// One table row: a label for failure messages, the input as JSON text and the expected sorted
// text. The pointers are not owned, so text built at run time must outlive the table. Only the
// compact order test accepts a null want; the other tables need text in every row.
struct Abfmt3Case {
  const char* name;
  const char* input;
  const char* want;
};

// The status depends on how many sources are objects: none gives unavailable, one partial, both
// available, or empty when both yield no records. source_counts is read from record_count and not
// from the item lists, so 2.9 becomes 2, "3" becomes 3 and a missing count gives 0. Ids match on
// trimmed text, which makes " v1 " equal v1 and the number 7 equal "7". The first non-blank value
// of a member stays, and a flag once true is not cleared by a later 0.
TEST(Abfmt3VisitorDetail, MergesAndCounts) {
  const Abfmt3Case cases[] = {
      {"no sources", R"({})",
       R"({"deduplicated_count":0,"records":[],"source_counts":{"inquiry":0,"qk":0},"status":"unavailable"})"},
      {"same visitor twice fills blanks and ors flags",
       R"({"visitor_inquiry":{"record_count":2.9,"items":[
            {"visitorId":"v1","isMcFb":false,"country":"","name":"A"},
            {"visitorId":" v1 ","isMcFb":true,"country":"US","name":"B","extra":null}]}})",
       R"({"deduplicated_count":1,"records":[{"country":"US","extra":null,"isMcFb":true,"isZqkFb":false,"name":"A","visitorId":"v1"}],"source_counts":{"inquiry":2,"qk":0},"status":"partial"})"},
      {"both present without items", R"({"visitor_inquiry":{},"visitor_qk":{"items":[]}})",
       R"({"deduplicated_count":0,"records":[],"source_counts":{"inquiry":0,"qk":0},"status":"empty"})"},
      {"anonymous visitors are numbered by merged records",
       R"({"visitor_inquiry":{"items":[{"a":1},{"visitorId":null},{"visitorId":"  "},7]},
           "visitor_qk":{"record_count":"3","items":[{"visitorId":"x","isZqkFb":"TRUE"},{}]}})",
       R"({"deduplicated_count":5,"records":[{"a":1,"isMcFb":false,"isZqkFb":false},{"isMcFb":false,"isZqkFb":false,"visitorId":null},{"isMcFb":false,"isZqkFb":false,"visitorId":"  "},{"isMcFb":false,"isZqkFb":true,"visitorId":"x"},{"isMcFb":false,"isZqkFb":false}],"source_counts":{"inquiry":0,"qk":3},"status":"available"})"},
      {"a visitor met in both sources merges across them",
       R"({"visitor_inquiry":{"items":[{"visitorId":7,"isMcFb":1,"city":null}]},
           "visitor_qk":{"items":[{"visitorId":"7","isZqkFb":"1","city":"Oslo","isMcFb":0}]}})",
       R"({"deduplicated_count":1,"records":[{"city":"Oslo","isMcFb":true,"isZqkFb":true,"visitorId":7}],"source_counts":{"inquiry":0,"qk":0},"status":"available"})"},
      {"a non-object source is absent", R"({"visitor_inquiry":[1],"visitor_qk":{"items":[{"visitorId":"q"}]}})",
       R"({"deduplicated_count":1,"records":[{"isMcFb":false,"isZqkFb":false,"visitorId":"q"}],"source_counts":{"inquiry":0,"qk":0},"status":"partial"})"},
  };
  // In the anonymous row the inquiry list gives three records, since the bare 7 is dropped, and
  // the QK list gives two. Visitors with a missing, null or blank id are not merged with each
  // other, which makes five.
  for (const auto& c : cases) {
    // Comparing the whole document as sorted text ignores member order but catches an extra or
    // missing member and a change in the order of the records.
    EXPECT_EQ(SortedText(briefVisitorDetail(MustDecode(c.input))), c.want) << c.name;
  }
}

// Missing text members come out as empty strings, while a missing id, productNum or totalAmount
// comes out as null. Only the first detail supplies the product name: when it is not an object the
// name stays empty, even if the second detail has one.
TEST(Abfmt3CompactOrder, Records) {
  // 30 characters of three bytes are 90 bytes, and a 60-byte limit keeps exactly 20 of them.
  const std::string name90 = abfmt3Repeat("商", 30);
  // The leading single byte shifts each boundary: 19 whole characters end at 1 + 19 * 3 = 58, and
  // the twentieth would need bytes 59 to 61, so it does not fit into 60.
  const std::string odd = "a" + name90;  // byte 60 falls inside a character
  // The id has 21 digits, more than a 64-bit integer can hold, so the test shows that its digits
  // survive. This string must stay alive while the table below is used, because the table keeps a
  // pointer into it.
  const std::string orderFull = R"({"id":123456789012345678901,"createDate":"2026-12-01 10:20:30",
      "status":{"status":"WAIT_SHIP","x":1},"buyer":{"country":"DE"},
      "payment":{"totalAmount":{"amount":12.5,"currency":{"currencyCode":"USD"}}},
      "subjectMatter":{"productNum":3,"details":[{"name":")" + name90 + R"("},{"name":"second"}]},
      "fulfillmentChannel":"FBA","businessType":"B2B","sellerTodo":"ship"})";
  const Abfmt3Case cases[] = {
      {"full", orderFull.c_str(),
       nullptr},
      {"empty order", R"({})",
       R"({"businessType":"","buyerCountry":"","createDate":"","currency":"","fulfillmentChannel":"","id":null,"productName":"","productNum":null,"sellerTodo":"","status":"","totalAmount":null})"},
      {"plain status, currency not an object, first detail not an object",
       R"({"status":"DONE","payment":{"totalAmount":{"amount":"9","currency":"USD"}},"subjectMatter":{"details":["x",{"name":"y"}]},"buyer":null,"sellerTodo":null})",
       R"({"businessType":"","buyerCountry":"","createDate":"","currency":"","fulfillmentChannel":"","id":null,"productName":"","productNum":null,"sellerTodo":"","status":"DONE","totalAmount":"9"})"},
  };
  for (const auto& c : cases) {
    const Abfmt3JSON out = briefCompactOrder(MustDecode(c.input));
    // Rows with expected text are compared whole and skip the member checks below, which fit only
    // the full order.
    if (c.want != nullptr) {
      EXPECT_EQ(SortedText(out), c.want) << c.name;
      continue;
    }
    // The member count catches an additional member that the lookups by name would not notice.
    EXPECT_EQ(out.size(), 11u);
    // Read as number text, because a conversion to double would round the last digits and hide a
    // loss.
    EXPECT_EQ(jsonstrict::NumberText(out["id"]), "123456789012345678901");
    // Only the date part of "2026-12-01 10:20:30" is kept.
    EXPECT_EQ(out["createDate"], "2026-12-01");
    // A status object is reduced to its inner status text; the row with a plain "DONE" covers the
    // other form.
    EXPECT_EQ(out["status"], "WAIT_SHIP");
    EXPECT_EQ(out["buyerCountry"], "DE");
    EXPECT_EQ(out["totalAmount"], 12.5);
    EXPECT_EQ(out["currency"], "USD");
    EXPECT_EQ(out["productNum"], 3);
    EXPECT_EQ(out["productName"], abfmt3Repeat("商", 20));
    EXPECT_EQ(out["fulfillmentChannel"], "FBA");
    EXPECT_EQ(out["businessType"], "B2B");
    EXPECT_EQ(out["sellerTodo"], "ship");
  }
  // The cut steps back to the last whole character, 58 bytes here, so the name stays valid UTF-8
  // instead of ending in a broken character.
  const Abfmt3JSON cut = briefCompactOrder(MustDecode(R"({"subjectMatter":{"details":[{"name":")" + odd + R"("}]}})"));
  EXPECT_EQ(cut["productName"], "a" + abfmt3Repeat("商", 19));
}

// In the first row four cargo entries give two records: "skip" is not an object and the fourth
// lies past the cut. Amounts and quantities become text, 10.5 to "10.5", and a missing one becomes
// "". A cargoSummary that is a list is used even when empty; cargoList is read when cargoSummary
// is missing or is not a list.
TEST(Abfmt3CompactLogistics, Records) {
  const Abfmt3Case cases[] = {
      {"full with cargoList",
       R"({"orderNumber":"L1","headOrderNumber":"H1","orderStatus":"S","orderStatusDesc":"在途","destinationCountryName":"US",
           "solutionName":"Sea","warehouseName":"W","chargeSummary":{"payableAmount":10.5,"currency":"CNY"},
           "cargoList":[{"nameCn":"杯","quantity":2,"unit":"个"},"skip",{"nameCn":"碗"},{"nameCn":"fourth"}]})",
       R"({"cargo":[{"name":"杯","qty":"2","unit":"个"},{"name":"碗","qty":"","unit":""}],"charge":"10.5","chargeCurrency":"CNY","destination":"US","headOrderNumber":"H1","orderNumber":"L1","solution":"Sea","status":"S","statusDesc":"在途","warehouse":"W"})"},
      {"empty cargoSummary wins over cargoList", R"({"cargoSummary":[],"cargoList":[{"nameCn":"x"}]})",
       R"({"cargo":[],"charge":"","chargeCurrency":"","destination":"","headOrderNumber":"","orderNumber":"","solution":"","status":"","statusDesc":"","warehouse":""})"},
      {"cargoSummary not a list falls back", R"({"cargoSummary":{"a":1},"cargoList":[{"nameCn":"x","quantity":"1"}]})",
       R"({"cargo":[{"name":"x","qty":"1","unit":""}],"charge":"","chargeCurrency":"","destination":"","headOrderNumber":"","orderNumber":"","solution":"","status":"","statusDesc":"","warehouse":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SortedText(briefCompactLogistics(MustDecode(c.input))), c.want) << c.name;
  }
}

// Empty lists and unknown values are left out rather than written as null, so two empty lists give
// {}. In the second row the low-quality count of 12 from the list replaces the advisor's 9, the
// null record_count of product_normal leaves the advisor's 4 in place, and the null goodProdCnt
// gets no entry. The null stat_date lets the advisor's date through.
TEST(Abfmt3ProductSnapshot, Members) {
  const Abfmt3Case cases[] = {
      {"nothing", R"({"product_top":{"items":[]},"product_low":{"items":[]}})", R"({})"},
      {"list counts replace advisor counts; date falls back past blanks",
       R"({"advisor":{"statDate":"2026-12-10","topProdCnt":1,"goodProdCnt":null,"inferiorProdCnt":9,"normalProdCnt":4},
           "advisor_query":{"endDate":""},"product_top":{"stat_date":null,"items":[{"id":1}],"record_count":1},
           "product_low":{"record_count":12,"items":[{"id":2}]},"product_normal":{"record_count":null},
           "product_potential":"x"})",
       R"({"layer_counts":{"低质品":12,"普通品":4,"爆品":1},"low_quality":[{"id":2}],"record_count":1,"snapshot_date":"2026-12-10","top_products":[{"id":1}]})"},
      {"the top list's date comes first", R"({"product_top":{"stat_date":"2026-12-11"},"advisor":{"statDate":"x"}})",
       R"({"snapshot_date":"2026-12-11"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SortedText(briefProductSnapshot(MustDecode(c.input))), c.want) << c.name;
  }
}

// The visitor file does not depend on its sources being present, so an empty input still yields
// one path, while the other files need matching input.
TEST(Abfmt3WriteTier2, EmptyInputWritesOnlyVisitors) {
  strutil::ScopedTempDir dir{"abfmt3"};
  const BriefTier2Result r = briefWriteTier2(Abfmt3JSON::object(), dir.path().string());
  // An assertion that stops the test, since the lines below index the first path.
  ASSERT_EQ(r.paths.size(), 1u);
  EXPECT_EQ(r.paths[0].first, "visitor_detail");
  EXPECT_EQ(r.paths[0].second, (abfmt3Tier2(dir) / "visitor_detail.json").string());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.hasOrderDetails || r.hasLogisticsDetails);
  // Compares the raw bytes, which also pins the compact form, the sorted keys and the absence of a
  // trailing newline.
  EXPECT_EQ(strutil::ReadTestFile(abfmt3Tier2(dir) / "visitor_detail.json"),
            R"({"deduplicated_count":0,"records":[],"source_counts":{"inquiry":0,"qk":0},"status":"unavailable"})");
  // Listing the directory shows that no other file was left there, which the recorded paths alone
  // could not prove.
  std::vector<std::string> files;
  for (const auto& e : abfmt3_fs::directory_iterator(abfmt3Tier2(dir))) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"visitor_detail.json"});
  struct stat st {};
  ASSERT_EQ(::stat(r.paths[0].second.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A file without a hint gets no " | " after its title, and the closing paragraph ends without a
  // newline.
  EXPECT_EQ(briefBuildTier2Index(r, Abfmt3JSON::object()),
            "## 详细数据（追问时按需 read；适用场景/字段见 SKILL 追问路由）\n\n"
            "**visitor_detail.json** — 询盘/QK 重点访客合并去重明细\n"
            "  路径: `" + r.paths[0].second + "`\n\n"
            "**更深维度**（商品效果/访客/广告诊断/子账号/新时间范围）请经 sellbox 发新查询，勿读 full_results.json。");
  // The detail flags alone produce no text; without paths there is nothing to index.
  EXPECT_EQ(briefBuildTier2Index(std::vector<std::pair<std::string, std::string>>{}, Abfmt3JSON::object(), true, true),
            "");
}

// Runs the full route: results file on disk, input that points to it, seven detail files, then the
// index. A second run in the same directory follows with less input.
TEST(Abfmt3WriteTier2, AllFilesAndIndex) {
  strutil::ScopedTempDir dir{"abfmt3"};
  // The full results: a number first, then 25 orders (19 compact records),
  // and 25 logistics orders (20).
  Abfmt3JSON full = Abfmt3JSON::object();
  // The leading number takes one of the 20 places before non-objects are dropped, so orders 0 to
  // 18 remain and the result has 19 records.
  Abfmt3JSON trades = Abfmt3JSON::array({1});
  Abfmt3JSON shipments = Abfmt3JSON::array();
  for (int i = 0; i < 25; ++i) {
    trades.push_back(Abfmt3JSON{{"id", i}, {"status", "S"}});
    shipments.push_back(Abfmt3JSON{{"orderNumber", std::to_string(i)}});
  }
  // nlohmann reads a braced list of pairs that start with a string as an object, so these braces
  // build {"data":{"tradeList":[...]}}.
  full["orders"] = {{"data", {{"tradeList", trades}}}};
  full["logistics"] = {{"data", {{"dataList", shipments}}}};
  const std::string fullPath = (dir.path() / "full_results.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the writer reads it.
  std::ofstream(fullPath) << jsonstrict::Encode(full);

  // The values are picked so that each count in the index can be told from its source: uv and pv
  // are the 2 KPIs, and 2 + 3 + 0 waiting orders make the 5 in the to-do snapshot. The null
  // channel_prev, the markup characters in note and the blanks around the star rating date each
  // serve a check below.
  Abfmt3JSON input = MustDecode(R"({
    "advisor":{"statDate":"2026-12-10","uv":1,"pv":2,"cycleCrc":{},"rival":{"uv":1},"category":{"zhDisplay":"家居"}},
    "orders":{"count_source":"trade_status_total_count","snapshot_complete":true,"wait_buyer_payment_count":2,
              "wait_seller_ship_count":3,"wait_confirm_receipt_count":0,"period_created_count":8},
    "logistics":{"total":5,"status_breakdown":{"a":1,"b":2}},
    "channel":[1,2],"channel_trend":{"series":[1,2,3]},"region_uv":[1],"channel_prev":null,
    "account_summary":[{"n":"a"},{"n":"b"}],
    "star_rating":{"source":"ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open","statDate":" 2026-12-09 ","note":"<a&b>"},
    "product_top":{"items":[{"id":1}]}
  })");
  // Added after decoding because the scratch path is known only at run time.
  input["full_result_path"] = fullPath;

  const BriefTier2Result r = briefWriteTier2(input, dir.path().string());
  std::vector<std::string> keys;
  for (const auto& [k, p] : r.paths) {
    keys.push_back(k);
    EXPECT_EQ(p, (abfmt3Tier2(dir) / (k + ".json")).string());
  }
  // The order matters as well as the set, because the index lists the files in the order of the
  // recorded paths.
  EXPECT_EQ(keys, (std::vector<std::string>{"advisor_detail", "orders_logistics", "channel_region", "account_summary",
                                            "star_rating", "product_detail", "visitor_detail"}));
  EXPECT_TRUE(r.hasOrderDetails);
  EXPECT_TRUE(r.hasLogisticsDetails);

  const Abfmt3JSON ol = MustDecode(strutil::ReadTestFile(abfmt3Tier2(dir) / "orders_logistics.json"));
  EXPECT_EQ(ol["order_details"].size(), 19u);
  // Id 0 in first place shows that the number ahead of it was dropped and not turned into a blank
  // record.
  EXPECT_EQ(ol["order_details"][0]["id"], 0);
  // No entry is wasted here, so 25 shipments give the full 20.
  EXPECT_EQ(ol["logistics_details"].size(), 20u);
  EXPECT_EQ(SortedText(ol["logistics"]), SortedText(input["logistics"]));
  // The null channel_prev is left out of the file instead of being written as null.
  EXPECT_EQ(strutil::ReadTestFile(abfmt3Tier2(dir) / "channel_region.json"),
            R"({"channel":[1,2],"channel_trend":{"series":[1,2,3]},"region_uv":[1]})");
  // The file keeps the date with its blanks, while the index below shows it trimmed.
  EXPECT_EQ(strutil::ReadTestFile(abfmt3Tier2(dir) / "star_rating.json"),
            R"({"note":"\u003ca\u0026b\u003e","source":"ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open","statDate":" 2026-12-09 "})");

  // Use this only for keys the run has written, since pathOf returns nullptr for others and the
  // result is dereferenced.
  auto at = [&](const char* key) { return *r.pathOf(key); };
  // The counts in the titles are list lengths: three series, two channels, one region and two
  // accounts.
  EXPECT_EQ(briefBuildTier2Index(r, input),
            "## 详细数据（追问时按需 read；适用场景/字段见 SKILL 追问路由）\n\n"
            "**advisor_detail.json** — 数据罗盘完整KPI+同行对比 | 含 2 项KPI, 1 项同行对比(RivalAvg/RivalGood), 行业:家居\n"
            "  路径: `" + at("advisor_detail") + "`\n\n"
            "**orders_logistics.json** — 订单+物流状态明细 | 订单待办快照5笔(3类待办, 周期创建8笔), 物流5单(2种状态), "
            "含订单+物流逐条紧凑明细\n"
            "  路径: `" + at("orders_logistics") + "`\n\n"
            "**channel_region.json** — 渠道流量(当前+上周) + 30日同行趋势(3序列) + 地域三维(2渠道, 1国家) | "
            "追问渠道详情/地域下钻时 read\n"
            "  路径: `" + at("channel_region") + "`\n\n"
            "**account_summary.json** — 分账号服务表现(2人) | 追问员工详情时 read\n"
            "  路径: `" + at("account_summary") + "`\n\n"
            "**star_rating.json** — JEXA 当前评定、双赛道预测、升星缺口、准入门槛与降星预警 | 数据日期 2026-12-09\n"
            "  路径: `" + at("star_rating") + "`\n\n"
            "**product_detail.json** — 商品快照、分层数量、曝光 Top 商品和低质品清单\n"
            "  路径: `" + at("product_detail") + "`\n\n"
            "**visitor_detail.json** — 询盘/QK 重点访客合并去重明细\n"
            "  路径: `" + at("visitor_detail") + "`\n\n"
            "**更深维度**（商品效果/访客/广告诊断/子账号/新时间范围）请经 sellbox 发新查询，勿读 full_results.json。");

  // A second run that no longer produces the star rating leaves the old file
  // alone but neither records nor indexes it.
  input["star_rating"]["source"] = "other";
  // A path that is not a string means no full results, so both detail lists must disappear on this
  // run.
  input["full_result_path"] = 5;
  const BriefTier2Result again = briefWriteTier2(input, dir.path().string());
  // The old star rating file is still on disk, so the result of the run, not the directory
  // content, has to decide what counts as written.
  EXPECT_EQ(again.pathOf("star_rating"), nullptr);
  EXPECT_TRUE(abfmt3_fs::exists(abfmt3Tier2(dir) / "star_rating.json"));
  EXPECT_FALSE(again.hasOrderDetails || again.hasLogisticsDetails);
  EXPECT_EQ(briefBuildTier2Index(again, input).find("star_rating"), std::string::npos);
  // The file is written anew: the order details of the first run are gone, while orders, still in
  // the input, remains.
  const Abfmt3JSON ol2 = MustDecode(strutil::ReadTestFile(abfmt3Tier2(dir) / "orders_logistics.json"));
  EXPECT_FALSE(ol2.contains("order_details"));
  EXPECT_TRUE(ol2.contains("orders"));
}

// Covers the ways a details source can yield nothing: an empty path, a number, a missing file, a
// top level that is not an object, an empty or wrongly typed list, and a list without objects. All
// must give the same result as having no source.
TEST(Abfmt3WriteTier2, FullResultsThatGiveNoDetails) {
  strutil::ScopedTempDir dir{"abfmt3"};
  const std::string bad = (dir.path() / "bad.json").string();
  std::ofstream(bad) << "[1,2]";
  const std::string notList = (dir.path() / "notlist.json").string();
  std::ofstream(notList) << R"({"orders":{"data":{"tradeList":[]}},"logistics":{"data":{"dataList":{"a":1}}}})";
  const std::string nonObjects = (dir.path() / "nonobjects.json").string();
  // Three entries that are not objects leave zero records, and an empty result is omitted rather
  // than stored as an empty list.
  std::ofstream(nonObjects) << R"({"orders":{"data":{"tradeList":[1,"x",null]}}})";
  for (const Abfmt3JSON& path : {Abfmt3JSON(""), Abfmt3JSON(7), Abfmt3JSON((dir.path() / "missing.json").string()),
                                 Abfmt3JSON(bad), Abfmt3JSON(notList), Abfmt3JSON(nonObjects)}) {
    // Both flags start as true, so the check fails unless the builder itself sets them to false.
    bool orders = true;
    bool logistics = true;
    // The input has no orders or logistics object of its own, so any member in the output could
    // only come from the results file.
    const Abfmt3JSON out = briefOrdersLogisticsDetail(Abfmt3JSON{{"full_result_path", path}}, &orders, &logistics);
    EXPECT_EQ(SortedText(out), "{}") << path;
    EXPECT_FALSE(orders || logistics) << path;
  }
}

TEST(Abfmt3WriteTier2, UnwritableDirectoryWarnsPerFile) {
  strutil::ScopedTempDir dir{"abfmt3"};
  // A plain file where the directory should be makes every write fail.
  abfmt3_fs::create_directories(dir.path() / ".sellbox_tmp");
  // The parent directory has to exist first, or this stream could not create the blocking file.
  std::ofstream(abfmt3Tier2(dir)) << "x";
  const BriefTier2Result r =
      briefWriteTier2(MustDecode(R"({"advisor":{"uv":1},"account_summary":[]})"), dir.path().string());
  EXPECT_TRUE(r.paths.empty());
  // The empty account_summary list still counts as a file to write, and the visitor file is always
  // attempted, so with the advisor that makes three warnings, in write order.
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_NE(r.warnings[0].find("advisor_detail.json"), std::string::npos) << r.warnings[0];
  EXPECT_NE(r.warnings[1].find("account_summary.json"), std::string::npos) << r.warnings[1];
  EXPECT_NE(r.warnings[2].find("visitor_detail.json"), std::string::npos) << r.warnings[2];
  // Failed files have no recorded path, so the index is empty and sends no reader to a missing
  // file.
  EXPECT_EQ(briefBuildTier2Index(r, Abfmt3JSON::object()), "");
}

// Dates, cateId, statisticsType, cycleCrc, rival and category do not count as KPIs, but a null
// member such as b does, which gives 2 in the second row. An empty rival or one that is not an
// object drops the comparison part. The industry text is not trimmed, so its leading blank shows
// up after the colon.
TEST(Abfmt3Tier2Hints, Advisor) {
  const Abfmt3Case cases[] = {
      {"not an object", R"(null)", ""},
      {"only excluded members", R"({"statDate":"d","statisticsType":"day","cateId":1,"cycleCrc":{},"rival":{}})",
       "含 0 项KPI"},
      {"rival and untrimmed industry", R"({"a":1,"b":null,"rival":{"x":1,"y":2},"category":{"zhDisplay":" 家居"}})",
       "含 2 项KPI, 2 项同行对比(RivalAvg/RivalGood), 行业: 家居"},
      {"blank industry and non-object rival", R"({"a":1,"rival":[1],"category":{"zhDisplay":""}})",
       "含 1 项KPI"},
  };
  for (const auto& c : cases) {
    const Abfmt3JSON advisor = MustDecode(c.input);
    EXPECT_EQ(briefAdvisorHint(&advisor), c.want) << c.name;
  }
  // A null pointer and a JSON null give the same empty hint.
  EXPECT_EQ(briefAdvisorHint(nullptr), "");
}

// The to-do form needs snapshot_complete to be the boolean true and all three waiting counts to be
// usable: "2", 3 and 1.0 add up to 6. The string "true" or a count of -1 falls back to the status
// snapshot, where a missing total leaves the number blank. A status_breakdown that is not an
// object counts as 0 kinds.
TEST(Abfmt3Tier2Hints, OrdersAndLogistics) {
  // A separate row type, because the hint takes two documents that may each be absent, plus the
  // two detail flags.
  struct Abfmt3HintCase {
    const char* name;
    const char* orders;     // nullptr: no orders object
    const char* logistics;  // nullptr: no logistics object
    bool orderDetails;
    bool logisticsDetails;
    const char* want;
  };
  const Abfmt3HintCase cases[] = {
      {"to-do snapshot with created count and details",
       R"({"count_source":"trade_status_total_count","snapshot_complete":true,"wait_buyer_payment_count":"2",
           "wait_seller_ship_count":3,"wait_confirm_receipt_count":1.0,"period_created_count":8})",
       nullptr, true, false, "订单待办快照6笔(3类待办, 周期创建8笔), 含订单逐条紧凑明细"},
      {"incomplete to-do falls back to the legacy snapshot",
       R"({"count_source":"trade_status_total_count","snapshot_complete":"true","wait_buyer_payment_count":2,
           "wait_seller_ship_count":3,"wait_confirm_receipt_count":0,"total_count":7,"status_breakdown":{"a":1}})",
       nullptr, false, false, "订单状态快照7笔(1种状态)"},
      {"negative count, breakdown only",
       R"({"count_source":"trade_status_total_count","snapshot_complete":true,"wait_buyer_payment_count":-1,
           "wait_seller_ship_count":3,"wait_confirm_receipt_count":0,"status_breakdown":{}})",
       nullptr, false, false, "订单状态快照笔(0种状态)"},
      {"only the created count", R"({"period_created_count":"12"})", nullptr, false, false, "周期创建12笔"},
      {"nothing to say about orders", R"({"total_count":null})", nullptr, false, false, ""},
      {"logistics details without an orders object", nullptr, R"({"status_breakdown":[1]})", false, true,
       "物流单(0种状态), 含物流逐条紧凑明细"},
      {"details alone", nullptr, nullptr, false, true, "含物流逐条紧凑明细"},
  };
  for (const auto& c : cases) {
    // Absent documents become a null value here just to have something to construct; the pointer
    // passed below is what tells the function that the object is missing. Both values must outlive
    // that call.
    const Abfmt3JSON orders = c.orders ? MustDecode(c.orders) : Abfmt3JSON();
    const Abfmt3JSON logistics = c.logistics ? MustDecode(c.logistics) : Abfmt3JSON();
    EXPECT_EQ(briefOrdersLogisticsHint(c.orders ? &orders : nullptr, c.logistics ? &logistics : nullptr,
                                       c.orderDetails, c.logisticsDetails),
              c.want)
        << c.name;
  }
}

// The paths need not exist, as the index only formats what it is given. Wrong types count as 0
// instead of failing: a list for channel_trend, objects for channel and account_summary, and no
// region_uv at all.
TEST(Abfmt3Tier2Index, TitleCountsAndDate) {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"channel_region", "/t/channel_region.json"}, {"account_summary", "/t/a.json"}, {"star_rating", "/t/s.json"}};
  const std::string index = briefBuildTier2Index(
      paths, MustDecode(R"({"channel_trend":[1],"channel":{"a":1},"account_summary":{"x":1},"star_rating":{"statDate":"  "}})"),
      false, false);
  EXPECT_NE(index.find("30日同行趋势(0序列) + 地域三维(0渠道, 0国家)"), std::string::npos) << index;
  EXPECT_NE(index.find("分账号服务表现(0人)"), std::string::npos) << index;
  // The line break directly after the title shows that a date made of blanks adds no date hint and
  // no separator.
  EXPECT_NE(index.find("降星预警\n  路径: `/t/s.json`"), std::string::npos) << index;
}

}  // namespace
}  // namespace sellbox::app::analysisbrief

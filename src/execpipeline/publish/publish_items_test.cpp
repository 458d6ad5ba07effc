// Tests of the publish-from-JSON flow on a route directory and a fake gateway answering new_publish_product
// (an item whose material holds FAILME is refused), with waits recorded instead of slept. They pin that each
// item, named by its value, is published once and later runs reuse its receipt, and which failures keep a claim.
#include "execpipeline/publish/publish_items.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>

#include "execpipeline/publish/publish_receipts.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk when this
// returns. Binary mode keeps them exact and an existing file is truncated. The parent directory
// must exist, and a failed write is not reported.
void piWriteFile(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// Each row gives one raw reply and the four outcome fields it must produce. Ids and codes come out
// trimmed, so "  998877 " gives 998877, and a whole number spelled 12345678901.0 gives
// 12345678901. Ids that hold letters, such as P10 or 12a, are not accepted.
TEST(PublishResponse, Outcomes) {
  struct Case {
    const char* reply;
    const char* id;
    const char* code;
    const char* error;
    // Rows that leave this out are definite outcomes, either a product id or a plain refusal. True
    // marks replies after which a product may exist without a known id.
    bool unknown = false;
  } cases[] = {
      {R"({"success":true,"data":{"productId":1234567}})", "1234567", "", ""},
      {R"({"success":true,"data":"  998877 "})", "998877", "", ""},
      // A success whose id cannot be read may still have created the product.
      {R"({"success":true,"data":"ok"})", "", "", "发品失败: 返回的不是商品 ID: ok, 发品结果未知", true},
      {R"({"success":true,"data":{"productId":"P10"}})", "", "", "发品失败: 返回的不是商品 ID: P10, 发品结果未知", true},
      {R"({"success":true,"data":12345678901.0})", "12345678901", "", ""},
      {R"({"success":false,"errorCode":" PRE_SUB_POINT_FAILED ","errorMsg":"no points"})", "", "PRE_SUB_POINT_FAILED",
       "发品失败: no points"},
      {R"({"data":{"content":[{"text":"{\"success\":false,\"errorCode\":\"E1\",\"data\":\"bad\\nthing\"}"}]}})", "", "E1",
       "发品失败: bad thing"},
      {R"({"productId":"12a"})", "", "", "发品失败: 返回的不是商品 ID: 12a, 发品结果未知", true},
      // Success without the product id: nobody knows whether it was created.
      {R"({"success":true})", "", "", "发品返回中未找到 productId, 发品结果未知", true},
      {R"({"success":true,"data":{}})", "", "", "发品返回中未找到 productId, 发品结果未知", true},
      {"not json", "", "", "发品响应不是合法 JSON", true},
      {"{}", "", "", "发品返回中未找到 productId, 发品结果未知", true},
      // A success flag that says neither yes nor no cannot show a product made.
      {R"({"success":"0","data":{"productId":"123"}})", "", "",
       "发品失败: the answer's success \"0\" says neither success nor failure, 发品结果未知", true},
      // A refusal however the service flags it keeps its words and code.
      {R"({"success":true,"data":{"businessSuccess":false,"errorCode":"E2","errorMsg":"no stock"}})", "", "E2",
       "发品失败: no stock"},
  };
  // The reply is streamed into every check, because the rows have no names and a failure would
  // otherwise not say which one broke.
  for (const auto& c : cases) {
    PublishOutcome o = parsePublishResponse(c.reply);
    EXPECT_EQ(o.ProductID, c.id) << c.reply;
    EXPECT_EQ(o.ErrCode, c.code) << c.reply;
    EXPECT_EQ(o.ErrText, c.error) << c.reply;
    EXPECT_EQ(o.Unknown, c.unknown) << c.reply;
  }
  // This reply has no success flag at all. The quality members sit beside productId in data and
  // are collected into a separate object.
  PublishOutcome q = parsePublishResponse(R"({"data":{"productId":"77","finalScore":3.5,"lowScore":true}})");
  ASSERT_TRUE(q.Quality.has_value());
  // ordered_json compares members in order, so this pins finalScore before lowScore, and also that
  // productId is not copied into the quality object.
  EXPECT_EQ(*q.Quality, Json::parse(R"({"finalScore":3.5,"lowScore":true})"));
}

// Zero means "not an item file", which works because item numbers start at 1: item_000.json gives
// 0 as well. The parent directory must be publish_items, so /w/items/item_007.json gives 0, and a
// receipt's name does not count as an item.
TEST(PublishItemFiles, ItemIndexOfAPath) {
  struct Case {
    const char* path;
    long long want;
  } cases[] = {
      {"/w/publish_items/item_007.json", 7},   {"publish_items/item_12.json", 12},
      {"/w/publish_items/item_007.receipt.json", 0}, {"/w/items/item_007.json", 0},
      {"/w/publish_items/item_000.json", 0},   {"/w/publish_items/item_x.json", 0},
      {"/w/publish_items/item_.json", 0},      {"/w/product.json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseItemFileIndex(c.path), c.want) << c.path;
}

// A route directory and a fake gateway answering new_publish_product.
class PublishFlow : public ::testing::Test {
 protected:
  // Both hooks are shared by the whole process. They are replaced here, after the member
  // initialisers at the end of the class have already taken the originals.
  void SetUp() override {
    sleepWithContext() = [this](const ctx::Context&, std::chrono::milliseconds d) -> std::expected<void, errors::Error> {
      sleeps_.push_back(d.count());
      // An interrupted wait: the tasks left start at once.
      if (interruptSpacing_) return std::unexpected(errors::New("context canceled"));
      return {};
    };
    // The call is recorded before the reply is chosen, so calls_ counts refused and failed
    // attempts too, not just products made.
    CallMCPProxyNoRetry() = testsupport::WriteTransport([this](const ctx::Context&, std::string_view tool,
                                 const Json& args) -> std::expected<std::string, errors::Error> {
      // Items may be sent from several tasks at once. The lock covers calls_ and the call of
      // reply_, so replies are made one at a time, in order of arrival.
      std::lock_guard lock(mu_);
      EXPECT_EQ(tool, "new_publish_product");
      calls_.push_back(args);
      // The material argument is a string holding the item's JSON text, not a JSON object, which
      // is why reply_ can search it for FAILME.
      return reply_(args["material"].get<std::string>());
    });
    reply_ = [this](const std::string& material) -> std::expected<std::string, errors::Error> {
      // A refusal with a code is a definite answer: no product was made, so the item gets no
      // receipt and a later run tries it again.
      if (material.find("FAILME") != std::string::npos) {
        return R"({"success":false,"errorCode":"PRE_SUB_POINT_FAILED","errorMsg":"points"})";
      }
      // The first id is 1001 and the counter is not reset within a test. An item published twice
      // would get two different ids, so an equal id in a later run proves that the receipt was
      // used. The doubled braces are fmt's escape for single ones.
      return fmt::format(R"({{"success":true,"data":{{"productId":"{}"}}}})", 1000 + ++ids_);
    };
  }

  // The price is spelled 12.50 so that a test can see whether the trailing zero survives. There is
  // no fulfillment member, which lets the validate-only test see it being added.
  static std::string item(std::string_view title) {
    return fmt::format(R"({{"basicInfo":{{"productTitle":"{}","images":["https://x/1.jpg"]}},
                          "trade":{{"sku":[{{"skuAttributes":[{{"k":"v"}}],"unitPrice":12.50}}]}}}})",
                       title);
  }

  // For runs that are expected to succeed. A failed flow is recorded as a test failure and yields
  // a null Json; tests that expect an error call the flow themselves. Entries in extra are set
  // after input, so they are added to it and could replace it.
  Json run(const fs::path& input, Json extra = Json::object()) {
    FlowState state;
    Json params = {{"input", input.string()}};
    for (const auto& [k, v] : extra.items()) params[k] = v;
    state.Params = ir::JSONValue(params);
    auto result = newPublishFromJSONFlow().ExecuteWithStderr(ctx::Context(), state);
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    if (!result) return Json();
    // The pointer form of any_cast gives null for a payload of another type instead of throwing.
    const Json* payload = std::any_cast<Json>(&result->Payload);
    return payload == nullptr ? Json() : *payload;
  }

  strutil::ScopedTempDir dir_{"publish-items"};
  std::mutex mu_;
  std::vector<Json> calls_;
  std::vector<long long> sleeps_;
  // When true, the recorded wait reports an error, as a cancelled context would.
  bool interruptSpacing_ = false;
  std::atomic<int> ids_{0};
  // Tests replace this before starting a run to change the gateway's answer. It is called with mu_
  // held, so it must not lock mu_ itself.
  std::function<std::expected<std::string, errors::Error>(const std::string&)> reply_;
  // The two savers are declared last and so destroyed first: the hooks, whose lambdas use this
  // fixture, are put back while the members they touch still exist.
  testsupport::RestoreOnExit<ProxyWrite> savedCall_{CallMCPProxyNoRetry()};
  testsupport::RestoreOnExit<SleepFunc> savedSleep_{sleepWithContext()};
};

TEST_F(PublishFlow, PublishesEachItemOnceAndReusesReceipts) {
  const fs::path product = dir_.path() / "product.json";
  piWriteFile(product, "[" + item("A") + "," + item("FAILME") + "," + item("C") + "]");
  Json first = run(product);
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["succeeded"], 2);
  EXPECT_EQ(first["failed"], 1);
  // The advice follows from the PRE_SUB_POINT_FAILED code of the one failed item, although the two
  // others succeeded.
  EXPECT_EQ(first["next_step"], "用户点豆不足或者营商宝盒权限异常，请停止发品");
  // Results stand in document order whatever order the calls arrived in, so index 1 is the FAILME
  // item.
  EXPECT_EQ(first["results"][1]["errorCode"], "PRE_SUB_POINT_FAILED");
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(sleeps_, (std::vector<long long>{500, 500}));  // starts spaced, none before the first
  const fs::path items = dir_.path() / "publish_items";
  // The item file holds the item exactly as sent, numbers as written.
  const std::string sent = strutil::ReadTestFile(items / "item_001.json");
  // Counted over all calls rather than read from calls_[0], because arrival order is not fixed.
  // Exactly one call must carry the very bytes of the item file.
  EXPECT_EQ(std::count_if(calls_.begin(), calls_.end(), [&](const Json& c) { return c["material"] == sent; }), 1);
  // A price passed through a double would come out as 12.5, so finding 12.50 shows that the
  // number's text was kept.
  EXPECT_NE(strutil::ReadTestFile(items / "item_001.json").find("12.50"), std::string::npos);
  EXPECT_TRUE(fs::exists(items / "item_001.receipt.json"));
  // The missing receipt is what makes the next run attempt item 2 again while items 1 and 3 are
  // reused.
  EXPECT_FALSE(fs::exists(items / "item_002.receipt.json"));

  // Again: only the failed item is attempted.
  calls_.clear();
  Json second = run(product);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(second["results"][0]["reusedReceipt"], true);
  // A fresh call would have received a higher id from the counter, so equality shows that this one
  // came from the receipt.
  EXPECT_EQ(second["results"][0]["productId"], first["results"][0]["productId"]);

  // With every receipt gone and the spacing cut short, all items still go out.
  for (int n = 1; n <= 3; ++n) fs::remove(items / fmt::format("item_{:03d}.receipt.json", n));
  calls_.clear();
  sleeps_.clear();
  interruptSpacing_ = true;
  EXPECT_EQ(run(product)["failed"], 1);
  // Only the item_NNN receipts were deleted, and receipt_index was left as it was. All three items
  // are sent all the same, so an indexed receipt does not stand in for an item's own missing one.
  EXPECT_EQ(calls_.size(), 3u);
  // The first wait fails and no second one is tried, yet neither remaining item is dropped.
  EXPECT_EQ(sleeps_.size(), 1u);
  interruptSpacing_ = false;

  // A corrupt receipt stops the run before any call.
  calls_.clear();
  // This replaces the good receipt that the previous run wrote for item 3.
  piWriteFile(items / "item_003.receipt.json", "{not json");
  Json halted = run(product);
  EXPECT_EQ(halted["status"], "pending_fix");
  EXPECT_NE(halted["message"].get<std::string>().find("item_003.receipt.json"), std::string::npos);
  // Item 2 has no receipt and would be sent in a normal run, so an empty list shows that the check
  // of all receipts comes before the first call.
  EXPECT_TRUE(calls_.empty());
}

// An item is named by its value: numbers spelled otherwise are the same
// item, and another document published through the same directory in
// between does not make it new again. Files keep the numbers as read.
TEST_F(PublishFlow, TheSameItemByValueIsPublishedOnce) {
  // The price is passed as text and pasted in unquoted, so each spelling reaches the file as a
  // JSON number exactly as given.
  const auto priced = [](std::string_view title, std::string_view price) {
    return fmt::format(R"({{"basicInfo":{{"productTitle":"{}","images":["https://x/1.jpg"]}},
                          "trade":{{"sku":[{{"skuAttributes":[{{"k":"v"}}],"unitPrice":{}}}]}}}})",
                       title, price);
  };
  const fs::path a = dir_.path() / "a.json";
  const fs::path b = dir_.path() / "b.json";
  const fs::path items = dir_.path() / "publish_items";
  piWriteFile(a, priced("Cup 1", "9"));
  const Json first = run(a);
  ASSERT_EQ(calls_.size(), 1u);
  const std::string id = first["results"][0]["productId"];
  // All four spellings have the value 9, for example 90e-1 = 90 / 10. The file's bytes differ
  // between them, so a comparison of bytes alone would publish the item again.
  for (const char* price : {"9.0", "9e0", "90e-1", "9"}) {
    piWriteFile(a, priced("Cup 1", price));
    const Json again = run(a);
    EXPECT_EQ(calls_.size(), 1u) << price;
    EXPECT_EQ(again["results"][0]["reusedReceipt"], true) << price;
    EXPECT_EQ(again["results"][0]["productId"], id) << price;
    // The item file is rewritten on each run with the spelling just read, even though nothing is
    // sent.
    EXPECT_NE(strutil::ReadTestFile(items / "item_001.json").find(std::string("\"unitPrice\":") + price), std::string::npos);
  }
  // This document also has a single item, so it takes number 1 in the same directory and replaces
  // the item file and receipt of Cup 1.
  piWriteFile(b, priced("Cup 2", "9"));
  // A member that is absent reads as null here, so this holds when the result carries no
  // reusedReceipt at all.
  EXPECT_EQ(run(b)["results"][0]["reusedReceipt"], nullptr);
  ASSERT_EQ(calls_.size(), 2u);
  const Json back = run(a);
  // The receipt of item_001 belonged to Cup 2 when this run began. Cup 1 is still recognised by
  // its value and nothing is sent.
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(back["results"][0]["productId"], id);
  // The item's own receipt agrees with its file again.
  auto own = readItemReceipt((items / "item_001.json").string());
  // Two layers are checked: the read succeeded, and a receipt was there.
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((**own).ProductID, id);
  // The fingerprint covers the bytes of the file as it is now, so the restored receipt fits the
  // restored item file and not the one Cup 2 left.
  EXPECT_EQ((**own).Fingerprint, fingerprintBytes(strutil::ReadTestFile(items / "item_001.json")));
  // A price that differs is another item; a receipt removed by hand still
  // means publish it again.
  piWriteFile(a, priced("Cup 1", "9.5"));
  (void)run(a);
  EXPECT_EQ(calls_.size(), 3u);
  fs::remove(items / "item_001.receipt.json");
  (void)run(a);
  EXPECT_EQ(calls_.size(), 4u);
}

// A write stopped before it was sent (an interrupt) made no product: its
// claim is settled and the item fails plainly, where a lost answer leaves
// the claim and an unknown outcome.
TEST_F(PublishFlow, AWriteNeverSentLeavesNoClaim) {
  const fs::path product = dir_.path() / "product.json";
  piWriteFile(product, "[" + item("A") + "]");
  const fs::path claim = dir_.path() / "publish_items" / "item_001.publish.claim";
  // The subreason write_not_sent is what tells this failure apart from an answer lost after
  // sending.
  reply_ = [](const std::string&) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::NewAPI("not sent", {errors::WithReason("request_canceled"),
                                                       errors::WithSubreason("write_not_sent")}));
  };
  // The flow is started directly because run() expects success and passes a context without a stop
  // token.
  FlowState state;
  state.Params = ir::JSONValue(Json{{"input", product.string()}});
  std::stop_source interrupted;
  // The stop is requested before the flow starts, so the whole run sees an interrupted context.
  interrupted.request_stop();
  auto result = newPublishFromJSONFlow().ExecuteWithStderr(ctx::Context().WithStopToken(interrupted.get_token()), state);
  // The run stopped before its item was sent: an error, never "done".
  ASSERT_FALSE(result);
  const errors::Structured* why = result.error().Find();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->Subreason, "publish_interrupted");
  ASSERT_TRUE(why->Details);
  // The error carries the same kind of report that a finished run returns as its payload, so the
  // per-item results can still be read.
  const Json& out = *why->Details;
  EXPECT_EQ(out["status"], "interrupted");
  EXPECT_EQ(out["failed"], 1);
  EXPECT_EQ(out["results"][0]["errorCode"], "publish_not_sent");
  EXPECT_FALSE(fs::exists(claim));
}

TEST_F(PublishFlow, ItemFileInputIsSyncedIntoTheRouteDocument) {
  const fs::path items = dir_.path() / "publish_items";
  fs::create_directories(items);
  const fs::path product = dir_.path() / "product.json";
  std::string seven = "[";
  // The titles T1 to T7 show afterwards which element was replaced. The comma goes before every
  // item but the first.
  for (int i = 1; i <= 7; ++i) seven += (i > 1 ? "," : "") + item(fmt::format("T{}", i));
  piWriteFile(product, seven + "]");
  piWriteFile(items / "item_007.json", item("Edited"));
  // Naming one item file publishes that item alone. Its number comes from the file name, and
  // product.json is found in the directory above publish_items.
  Json r = run(items / "item_007.json", Json{{"publish_type", "draft"}});
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["results"][0]["index"], 7);
  EXPECT_NE(r["results"][0]["draftUrl"].get<std::string>().find("/product/publish.htm?itemId="), std::string::npos);
  EXPECT_TRUE(fs::exists(items / "item_007.receipt.json"));
  Json doc = Json::parse(strutil::ReadTestFile(product));
  // Item numbers start at 1 and array positions at 0, so item 7 is doc[6]. The edited text came
  // from the item file and replaced T7.
  EXPECT_EQ(doc[6]["basicInfo"]["productTitle"], "Edited");
  EXPECT_EQ(doc[0]["basicInfo"]["productTitle"], "T1");

  // A route document too short for the item: published, and the sync fault reported.
  piWriteFile(product, "[" + item("only") + "]");
  // The new title makes this a different item, so the receipt written for "Edited" above does not
  // fit it and it is published.
  piWriteFile(items / "item_007.json", item("Edited again"));
  r = run(items / "item_007.json");
  // The product exists by the time the write-back fails, so the item counts as succeeded and the
  // fault is reported beside it.
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(r["results"][0]["productSyncError"], "item index 7 超出 product.json 的 1 个商品");
  EXPECT_NE(r["next_step"].get<std::string>().find("回写"), std::string::npos);
}

// Positions in messages count from 1, so [{},3] complains about item 2. The value of publish_type
// is matched with regard to case: "Draft" is refused where "draft" works.
TEST_F(PublishFlow, HaltsBeforeAnyCall) {
  struct Case {
    const char* name;
    std::string content;
    Json params;
    const char* status;
    const char* message;
  } cases[] = {
      {"top", "3", Json::object(), "pending_fix", "发品 JSON 顶层既非对象也非数组"},
      {"empty list", "[]", Json::object(), "pending_fix", "商品数组为空"},
      {"element", "[{},3]", Json::object(), "pending_fix", "第 2 个商品不是 JSON 对象"},
      {"type", item("A"), Json{{"publish_type", "Draft"}}, "pending_fix", "publish_type 参数值非法: Draft"},
      {"invalid item", R"({"basicInfo":{},"trade":{}})", Json::object(), "pending_fix", "发品 JSON 校验未通过"},
      {"cloud", R"({"product":)" + item("A") + R"(,"publish_result":{"success":true}})", Json::object(),
       "pending_fix", "输入是云端已发品的素材解析产物 (含 publish_result), 直接发品会重复建品"},
      {"cloud validate-only", R"({"product":)" + item("A") + R"(,"publish_result":{"success":true}})",
       Json{{"validate_only", true}, {"prepare_items", true}}, "pending_fix", nullptr},
  };
  for (const auto& c : cases) {
    const fs::path input = dir_.path() / "in.json";
    fs::remove(input);
    piWriteFile(input, c.content);
    Json r = run(input, c.params);
    EXPECT_EQ(r["status"], c.status) << c.name;
    // A null message in a row means that only the status is pinned for that case.
    if (c.message != nullptr) {
      EXPECT_EQ(r["message"], c.message) << c.name;
    }
  }
  EXPECT_TRUE(calls_.empty());
  // Not even the row that asks for prepared items creates the directory, so the checks come before
  // any file is written there.
  EXPECT_FALSE(fs::exists(dir_.path() / "publish_items"));
}

// The file is never created, so every look finds it missing and the full wait is used up before
// the error is returned.
TEST_F(PublishFlow, MissingInputIsTheCallersAfterAShortWait) {
  FlowState state;
  const fs::path input = dir_.path() / "none.json";
  state.Params = ir::JSONValue(Json{{"input", input.string()}});
  auto result = newPublishFromJSONFlow().ExecuteWithStderr(ctx::Context(), state);
  ASSERT_FALSE(result);
  EXPECT_THAT(result, errors::HasReason("missing_required_file"));
  EXPECT_THAT(result.error().Text(), testing::HasSubstr(input.string()));
  EXPECT_EQ(sleeps_.size(), 20u);  // 2 s in steps of 100 ms, inside the run
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PublishFlow, AnUnreadableInputIsReadAgainThenRefusedByName) {
  const fs::path input = dir_.path() / "in.json";
  // A blank file, an open object and an open array all look like a file still being written, so
  // each gets the full wait before it is refused.
  for (const char* content : {"  ", "{", "[{\"basicInfo\":"}) {
    piWriteFile(input, content);
    // Each content must use its own 20 waits, so the count starts from zero every time.
    sleeps_.clear();
    FlowState state;
    state.Params = ir::JSONValue(Json{{"input", input.string()}});
    auto result = newPublishFromJSONFlow().ExecuteWithStderr(ctx::Context(), state);
    ASSERT_FALSE(result) << content;
    EXPECT_THAT(result, errors::HasReason("invalid_input_file")) << content;
    EXPECT_THAT(result.error().Text(), testing::HasSubstr(input.string()));
    EXPECT_EQ(sleeps_.size(), 20u) << content;  // read again for 2 s, inside the run
  }
  // A file its writer finishes during the wait is read whole.
  piWriteFile(input, "[");
  // The fake wait plays the part of the writer: the first wait completes the file, and the next
  // read finds valid JSON. It captures input by reference, so it may be called only while this
  // test body runs.
  sleepWithContext() = [&](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    piWriteFile(input, item("Late"));
    return {};
  };
  EXPECT_EQ(run(input, Json{{"validate_only", true}})["status"], "validated");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PublishFlow, ValidateOnlyKeepsTheDocumentShape) {
  const fs::path input = dir_.path() / "product.json";
  // The same item is given once as a bare object and once as a list of one. Both count as one
  // item, and the file must keep its opening brace or bracket.
  for (const std::string& doc : {item("A"), "[" + item("A") + "]"}) {
    piWriteFile(input, doc);
    Json r = run(input, Json{{"validate_only", true}});
    EXPECT_EQ(r["status"], "validated");
    EXPECT_EQ(r["itemCount"], 1);
    // Validation writes the repaired document back over the input file, so the checks read that
    // file and not the payload.
    const std::string text = strutil::ReadTestFile(input);
    EXPECT_EQ(text.front(), doc.front());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\"fulfillment\": {}"), std::string::npos);  // repaired
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PublishFlow, PrepareItemsWritesCloudReceiptsAndConflicts) {
  const fs::path input = dir_.path() / "product.json";
  // Position 1 is just behind the opening brace, and the inserted text ends in a comma, so the
  // result is still valid JSON with conflicts as its first member.
  const std::string withConflicts = item("B").insert(1, R"("conflicts":[{"field":"x"}],)");
  const std::string emptyConflicts = item("C").insert(1, R"("conflicts":[],)");
  piWriteFile(input, "[" +
                       (R"({"product":)" + item("A") +
                        R"(,"publish_mode":"draft","publish_result":{"success":true,"model":{"productId":"555"}}})") +
                       "," + R"({"product":)" + withConflicts +
                       R"(,"publish_result":{"success":false,"errorMsg":"cloud said no"}})" + "," + emptyConflicts +
                       "]");
  fs::create_directories(dir_.path() / "publish_items");
  // The document has three items, so this fourth file is a leftover that preparing must delete.
  piWriteFile(dir_.path() / "publish_items" / "item_004.json", "{}");
  Json r = run(input, Json{{"prepare_items", true}});
  EXPECT_EQ(r["status"], "prepared");
  EXPECT_EQ(r["itemCount"], 3);
  // Only items with a cloud result are counted: the first succeeded, the second was refused, and
  // the third, never published, is in neither number.
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["items"][0]["productId"], "555");
  EXPECT_EQ(r["items"][1]["cloudError"], "cloud said no");
  EXPECT_FALSE(r["items"][2].contains("cloudPublished"));
  EXPECT_TRUE(calls_.empty());
  const fs::path items = dir_.path() / "publish_items";
  auto receipt = readItemReceipt((items / "item_001.json").string());
  ASSERT_TRUE(receipt.has_value() && receipt->has_value());
  // The wrapper's publish_mode ends up as the receipt's publish type, although nothing was sent in
  // this run.
  EXPECT_EQ((*receipt)->PublishType, "draft");
  EXPECT_FALSE(fs::exists(items / "item_004.json"));
  // The conflicts are taken out of the item file, so they do not become part of the material, and
  // are kept in template_conflicts.json instead.
  EXPECT_EQ(strutil::ReadTestFile(items / "item_002.json").find("conflicts"), std::string::npos);
  // Only the item whose conflicts carry content is listed, by its position.
  EXPECT_EQ(Json::parse(strutil::ReadTestFile(dir_.path() / "template_conflicts.json")),
            Json::parse(R"([{"conflicts":[{"field":"x"}],"item_index":2}])"));
  EXPECT_EQ(r["conflictsPath"], (dir_.path() / "template_conflicts.json").string());
}

}  // namespace
}  // namespace sellbox::execpipeline

// Tests of publish-from-json: confirmation and publish type before the input is read, validate-only, item checks,
// reuse of a success receipt, reply outcomes, retries, ambiguous items, partial summaries, claims and receipt bytes.
// PublishRun builds on the shared FlowFixture: disk files and receipts in a temporary directory and a scripted
// caller whose replies a test lists in order, so each test says exactly what the marketplace answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publish_receipt.hpp"
#include "app/ulvoqmv/publish_test_support.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using Json = nlohmann::ordered_json;
using publish_testing::FlowFixture;
using publish_testing::errMessage;

// The doubled braces are fmt escapes for single ones. The title goes in unescaped, so it must hold
// no quotes or backslashes, or the parse throws.
Json productItem(std::string_view title) {
  return Json::parse(fmt::format(
      R"({{"basicInfo":{{"productTitle":"{}","images":["https://img.example/a.jpg"]}},)"
      R"("trade":{{"sku":[{{"skuAttributes":[{{"attrName":"Color","attrValue":"Red"}}],"price":"12.5"}}]}}}})",
      title));
}

// Each run builds a new command, so flags do not carry over, while deps, files, receipts and
// recorded calls stay with the fixture. That is what lets a test publish twice and look at the
// second run alone.
struct PublishRun : FlowFixture {
  errors::Error run(std::vector<std::string> args) {
    auto cmd = newPublishFromJSONCommand(deps);
    cmd->SetArgs(std::move(args));
    return cmd->ExecuteC().error;
  }
  // Takes a file name inside the fixture's directory and always confirms with --yes; tests of the
  // confirmation call run directly.
  errors::Error publish(std::string_view input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--input", path(input), "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(std::move(args));
  }
  // Fits inputs with one item, whose receipt lies beside them. With several items the receipts are
  // under publish_items and are read by name.
  [[nodiscard]] Json receipt(std::string_view input) const { return readJSON(std::string(input) + std::string(kReceiptSuffix)); }
  // Needs a run that has rendered something, since back() on an empty list is undefined.
  [[nodiscard]] const Json& lastRendered() const { return renderer->rendered.back(); }
};

// results stays empty whatever the counts are: parsePublishResult demands an array but judges by
// the two numbers alone.
Json summaryReply(int total, int published) {
  return {{"totalCount", total}, {"publishedCount", published}, {"results", Json::array()}};
}

// The paths do not exist, which makes the order visible: had the input been read first, the
// earlier cases would report "cannot read input JSON", as the last one does.
TEST(PublishFromJSON, ConfirmationAndPublishTypeComeBeforeTheInputIsRead) {
  PublishRun fx;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "Product" and " draft" show that the publish type is expected to match exactly, with no change
  // of case and no trimming.
  const std::vector<Case> cases = {
      {{"--input", "/nonexistent/p.json"}, "publish-from-json requires explicit confirmation"},
      {{"--batch", "--work_dir", "/nonexistent"}, "publish-from-json requires explicit confirmation"},
      {{"--input", "/nonexistent/p.json", "--yes", "--publish_type", "Product"}, "publish_type must be draft or product"},
      {{"--input", "/nonexistent/p.json", "-y", "--publish_type", " draft"}, "publish_type must be draft or product"},
      {{"--batch", "--validate-only", "--work_dir", "/x"}, "--validate-only is not valid in this mode"},
      {{"--input", "/x", "--yes", "--force"}, "--force is not valid in this mode"},
      {{"--input", "/nonexistent/p.json", "--yes"}, "cannot read input JSON"},
  };
  for (const auto& c : cases) {
    errors::Error err = fx.run(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(errMessage(err), c.message);
  }
  EXPECT_EQ(errors::ReasonOf(fx.run({"--input", "/nonexistent/p.json"})), "confirmation_required");
  EXPECT_TRUE(fx.caller->calls.empty());
}

// One item is given once as a bare object and once as an array of one. Both count as one item, but
// each file has to keep its own outer shape after validation.
TEST(PublishFromJSON, ValidateOnlyWritesTheItemsBackInTheirOwnShape) {
  PublishRun fx;
  fx.write("one.json", productItem("Lamp").dump());
  fx.write("list.json", Json::array({productItem("Lamp")}).dump());
  ASSERT_FALSE(fx.run({"--input", fx.path("one.json"), "--validate-only"}));
  EXPECT_TRUE(fx.readJSON("one.json").is_object());
  EXPECT_EQ(fx.lastRendered()["status"], "validated");
  EXPECT_EQ(fx.lastRendered()["itemCount"], 1);
  ASSERT_FALSE(fx.run({"--input", fx.path("list.json"), "--validate-only"}));
  EXPECT_TRUE(fx.readJSON("list.json").is_array());
  EXPECT_TRUE(fx.caller->calls.empty());
  // Validation alone must leave no receipt, or a later real publish would find one and have to
  // judge it.
  EXPECT_FALSE(fx.exists("one.json.ulvo-qmv.receipt.json"));
}

// The title is empty and the trade part has no content, so the run is expected to end in item
// validation, ahead of publishOneItem.
TEST(PublishFromJSON, InvalidItemsStopBeforeAnyClaim) {
  PublishRun fx;
  fx.write("p.json", R"({"basicInfo":{"productTitle":""},"trade":{}})");
  errors::Error err = fx.publish("p.json");
  EXPECT_EQ(errMessage(err), "product JSON validation failed");
  EXPECT_EQ(errors::ReasonOf(err), "invalid_json_structure");
  const errors::Structured* s = err.Find();
  // Stops the test before the null pointer would be dereferenced below.
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->Details, nullptr);
  // Issues number the items from 1, like the item files.
  EXPECT_EQ((*s->Details)["issues"][0]["item"], 1);
  EXPECT_FALSE(fx.exists("p.json.ulvo-qmv.receipt.json.claim"));
  EXPECT_TRUE(fx.caller->calls.empty());
}

// One fixture goes through a chain of runs with a single scripted reply. After the first run the
// number of calls must stay at 1, whatever changes: nothing, the publish type, the item or the
// catalog revision.
TEST(PublishFromJSON, SuccessIsReusedAndAChangedItemIsNeverPublishedAgain) {
  PublishRun fx;
  fx.write("p.json", productItem("Lamp").dump());
  // A bare product id is enough for success; no counts are needed.
  fx.script({Json{{"productId", 9001}}});
  ASSERT_FALSE(fx.publish("p.json"));
  ASSERT_EQ(fx.caller->calls.size(), 1U);
  const CallRequest& call = fx.caller->calls[0];
  EXPECT_EQ(call.RPC, "qmv_new_publish_product");
  EXPECT_EQ((*call.Params)["publishType"], "product");
  // The material travels as text, so it has to be parsed again before its fields can be read.
  EXPECT_EQ(Json::parse((*call.Params)["material"].get<std::string>())["basicInfo"]["productTitle"], "Lamp");

  const Json receipt = fx.receipt("p.json");
  EXPECT_EQ(receipt["status"], "succeeded");
  EXPECT_EQ(receipt["productId"], 9001);
  EXPECT_EQ(receipt["scope_hash"], "scope0123456789a");
  EXPECT_EQ(receipt["catalog_revision"], "rev-1");
  EXPECT_EQ(receipt["publish_type"], "product");
  // A SHA-256 digest in hex is 64 characters long.
  EXPECT_EQ(receipt["input_sha256"].get<std::string>().size(), 64U);
  EXPECT_FALSE(fx.exists("p.json.ulvo-qmv.receipt.json.claim"));
  // Only the owner may read and write the receipt (mode 0600). The mask drops the set-id and
  // sticky bits from the comparison.
  EXPECT_EQ(std::filesystem::status(fx.path("p.json.ulvo-qmv.receipt.json")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(fx.lastRendered()["status"], "done");
  EXPECT_FALSE(fx.lastRendered().contains("next_step"));

  ASSERT_FALSE(fx.publish("p.json"));
  EXPECT_EQ(fx.caller->calls.size(), 1U);
  EXPECT_EQ(fx.lastRendered()["results"][0]["status"], "reused");
  // No reply is left in the script, so this id can only come from the result stored in the
  // receipt.
  EXPECT_EQ(fx.lastRendered()["results"][0]["result"]["productId"], 9001);

  // Another publish type or an edited item does not match the receipt.
  EXPECT_EQ(errors::ReasonOf(fx.publish("p.json", {"--publish_type", "draft"})), "qmv_publish_business_failed");
  // The title changes the canonical bytes and so the hash, while the binding fields stay equal.
  // This reaches the hash check for succeeded receipts, unlike the publish type above, which
  // already fails the binding.
  fx.write("p.json", productItem("Lamp 2").dump());
  errors::Error edited = fx.publish("p.json");
  EXPECT_EQ(errors::ReasonOf(edited), "qmv_publish_business_failed");
  EXPECT_EQ(fx.caller->calls.size(), 1U);
  // A refused run must not overwrite the receipt, or the record of the real publish would be lost.
  EXPECT_EQ(fx.receipt("p.json")["status"], "succeeded");

  // A new catalog revision refuses the receipt as well.
  fx.write("p.json", productItem("Lamp").dump());
  // The original item is back in place, so the revision is the only thing that differs from the
  // receipt.
  fx.deps.Identity.CatalogRevision = "rev-2";
  EXPECT_EQ(errors::ReasonOf(fx.publish("p.json")), "qmv_publish_business_failed");
  EXPECT_EQ(fx.caller->calls.size(), 1U);
}

// Each case gives one reply and names the receipt status and the reason of the whole run. Replies
// that clearly refuse end as business_failed; those that leave the result open end as ambiguous.
TEST(PublishFromJSON, RepliesDecideTheOutcome) {
  struct Case {
    std::string name;
    std::expected<ir::JSONValue, errors::Error> reply;
    std::string receiptStatus;
    std::string runReason;  // "" when the run succeeds
  };
  // The two text cases differ in one point: a whole summary sent as JSON text is unpacked, and its
  // 2.0 counts as 2, but a total given as the string "2" is no number and spoils the summary.
  // Among the errors, only those with a business reason count as a refusal; "transport_error" and
  // an error without a reason stay ambiguous.
  const std::vector<Case> cases = {
      {"all published", ir::JSONValue(summaryReply(3, 3)), "succeeded", ""},
      {"summary as text", ir::JSONValue(Json(R"({"totalCount":2,"publishedCount":2.0,"results":[]})")),
       "succeeded", ""},
      {"count as text", ir::JSONValue(Json(R"({"totalCount":"2","publishedCount":2,"results":[]})")), "ambiguous",
       "qmv_publish_outcome_ambiguous"},
      {"two of three", ir::JSONValue(summaryReply(3, 2)), "ambiguous", "qmv_publish_outcome_ambiguous"},
      {"none published", ir::JSONValue(summaryReply(3, 0)), "business_failed", "qmv_publish_business_failed"},
      {"no total", ir::JSONValue(summaryReply(0, 0)), "ambiguous", "qmv_publish_outcome_ambiguous"},
      {"not an object", ir::JSONValue(Json::array()), "ambiguous", "qmv_publish_outcome_ambiguous"},
      {"no payload", ir::JSONValue(), "ambiguous", "qmv_publish_outcome_ambiguous"},
      {"transport", std::unexpected(errors::NewAPI("reset", {errors::WithReason("transport_error")})), "ambiguous",
       "qmv_publish_outcome_ambiguous"},
      {"plain failure", std::unexpected(errors::New("broken pipe")), "ambiguous", "qmv_publish_outcome_ambiguous"},
      {"rejected", std::unexpected(errors::NewAPI("no", {errors::WithReason("mcp_upstream_rejected")})),
       "business_failed", "qmv_publish_business_failed"},
      {"business", std::unexpected(errors::NewAPI("no", {errors::WithReason("business_error")})), "business_failed",
       "qmv_publish_business_failed"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no receipt from the case before decides this one.
    PublishRun fx;
    fx.write("p.json", productItem("Lamp").dump());
    fx.script({c.reply});
    errors::Error err = fx.publish("p.json");
    EXPECT_EQ(errors::ReasonOf(err), c.runReason) << c.name;
    EXPECT_EQ(fx.receipt("p.json")["status"], c.receiptStatus) << c.name;
    // The claim is gone even after an ambiguous outcome. The receipt alone has to stop the next
    // run.
    EXPECT_FALSE(fx.exists("p.json.ulvo-qmv.receipt.json.claim")) << c.name;
    if (c.receiptStatus != "ambiguous") continue;
    // An unknown outcome is never attempted again, asked or not.
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--retry-business-failed"}}) {
      errors::Error again = fx.publish("p.json", extra);
      EXPECT_EQ(errors::ReasonOf(again), "qmv_publish_outcome_ambiguous") << c.name;
    }
    // Three runs, one call: both repeats must be stopped by the stored status.
    EXPECT_EQ(fx.caller->calls.size(), 1U) << c.name;
    EXPECT_EQ(fx.receipt("p.json")["status"], "ambiguous") << c.name;
  }
}

// Three runs share two replies. The middle run has no flag and must use none of them, so the
// second reply is still there for the deliberate retry.
TEST(PublishFromJSON, BusinessFailureIsRetriedOnlyWhenAsked) {
  PublishRun fx;
  fx.write("p.json", productItem("Lamp").dump());
  // 0 of 1 published is a clear business failure, not an unknown outcome, which is why a retry is
  // possible at all.
  fx.script({ir::JSONValue(summaryReply(1, 0)), ir::JSONValue(Json{{"productId", "p-1"}})});
  EXPECT_EQ(errors::ReasonOf(fx.publish("p.json")), "qmv_publish_business_failed");
  errors::Error blocked = fx.publish("p.json");
  // The only item was refused because of its old receipt, and the run reports that as all items
  // rejected, without a call.
  EXPECT_EQ(errors::SubreasonOf(blocked), "all_publish_items_rejected");
  EXPECT_EQ(fx.caller->calls.size(), 1U);
  ASSERT_FALSE(fx.publish("p.json", {"--retry-business-failed"}));
  EXPECT_EQ(fx.caller->calls.size(), 2U);
  // The retry replaces the failed receipt at the same path, so the file now holds the success and
  // its product id.
  EXPECT_EQ(fx.receipt("p.json")["status"], "succeeded");
  EXPECT_EQ(fx.receipt("p.json")["productId"], "p-1");
}

// Item A succeeds and B is ambiguous, so C must not be touched: no call, no item file, no receipt.
TEST(PublishFromJSON, ItemsAfterAnAmbiguousOneAreNotAttempted) {
  PublishRun fx;
  fx.write("p.json", Json::array({productItem("A"), productItem("B"), productItem("C")}).dump());
  // The second reply has 1 of 2 published. That is partial, which the item's receipt records as
  // ambiguous.
  fx.script({ir::JSONValue(Json{{"productId", 1}}), ir::JSONValue(summaryReply(2, 1))});
  errors::Error err = fx.publish("p.json");
  EXPECT_EQ(errors::ReasonOf(err), "qmv_publish_outcome_ambiguous");
  EXPECT_EQ(fx.caller->calls.size(), 2U);
  const Json details = *err.Find()->Details;
  EXPECT_EQ(details["total"], 3);
  EXPECT_EQ(details["succeeded"], 1);
  EXPECT_EQ(details["ambiguous"], 1);
  // total counts all three items, but results lists only the two that were tried.
  EXPECT_EQ(details["results"].size(), 2U);
  // The whole entry is compared, so an extra member in it would fail the test too.
  EXPECT_EQ(details["results"][0], (Json{{"index", 1}, {"status", "succeeded"}, {"productId", 1}}));
  EXPECT_EQ(fx.readJSON("publish_items/item_001.ulvo-qmv.receipt.json")["status"], "succeeded");
  EXPECT_EQ(fx.readJSON("publish_items/item_002.ulvo-qmv.receipt.json")["status"], "ambiguous");
  // The item file is written before the call, so B has one although its outcome is unknown.
  EXPECT_TRUE(fx.exists("publish_items/item_002.json"));
  EXPECT_FALSE(fx.exists("publish_items/item_003.json"));
  EXPECT_FALSE(fx.exists("publish_items/item_003.ulvo-qmv.receipt.json"));
}

// A refused item, unlike an ambiguous one, does not make this run an error: with one success
// beside it, the run returns normally and the summary carries the failure. Compare the single
// refused item above, where the run itself fails.
TEST(PublishFromJSON, OneFailedItemOfTwoGivesAPartialSummary) {
  PublishRun fx;
  fx.write("p.json", Json::array({productItem("A"), productItem("B")}).dump());
  fx.script({ir::JSONValue(Json{{"productId", 1}}), ir::JSONValue(summaryReply(1, 0))});
  ASSERT_FALSE(fx.publish("p.json"));
  const Json& summary = fx.lastRendered();
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["ready"], false);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["next_step"], "Fix the failed items before an explicit retry; succeeded receipts will be reused.");
}

// Three points at which a run can be stopped: before it gets the claim, before the call, and after
// the call. In each of them the claim file must still be there afterwards.
TEST(PublishFromJSON, ClaimsAndUnwritableReceiptsFailClosed) {
  {
    PublishRun fx;
    fx.write("p.json", productItem("Lamp").dump());
    // An empty file is enough, since the existence of the claim is what counts. The run did not
    // create it and so must not remove it.
    fx.write("p.json.ulvo-qmv.receipt.json.claim", "");
    errors::Error err = fx.publish("p.json");
    EXPECT_EQ(errors::ReasonOf(err), "qmv_publish_outcome_ambiguous");
    EXPECT_TRUE(fx.caller->calls.empty());
    EXPECT_TRUE(fx.exists("p.json.ulvo-qmv.receipt.json.claim"));
  }
  {
    // The attempted receipt cannot be written: no call, and the claim stays.
    PublishRun fx;
    fx.write("p.json", productItem("Lamp").dump());
    // Only writes to the receipt fail; the claim is still taken, so the run gets as far as the
    // "attempted" record.
    fx.receipts->failWritesTo.insert(fx.path("p.json.ulvo-qmv.receipt.json"));
    EXPECT_EQ(errors::ReasonOf(fx.publish("p.json")), "qmv_publish_outcome_ambiguous");
    EXPECT_TRUE(fx.caller->calls.empty());
    EXPECT_TRUE(fx.exists("p.json.ulvo-qmv.receipt.json.claim"));
  }
  {
    // The final receipt cannot be written after a success: the claim stays
    // and blocks every later run.
    PublishRun fx;
    fx.write("p.json", productItem("Lamp").dump());
    fx.script({ir::JSONValue(Json{{"productId", 5}})});
    // Lets the first write, "attempted", through and fails from the second on, which is the final
    // record. The claim calls go on to the real disk receipts, so the claim file can be checked.
    class SecondWriteFails final : public ReceiptWriter {
     public:
      std::shared_ptr<publish_testing::DiskReceipts> inner;
      // mutable because WriteJSON is const in the interface but has to count its calls.
      mutable int n = 0;
      std::expected<void, errors::Error> AcquireClaim(std::string_view p) const override { return inner->AcquireClaim(p); }
      std::expected<void, errors::Error> ReleaseClaim(std::string_view p) const override { return inner->ReleaseClaim(p); }
      std::expected<void, errors::Error> WriteJSON(std::string_view p, const Json& v) const override {
        if (++n >= 2) return std::unexpected(errors::New("disk full"));
        return inner->WriteJSON(p, v);
      }
    };
    auto second = std::make_shared<SecondWriteFails>();
    second->inner = fx.receipts;
    fx.deps.ReceiptWriter = second;
    EXPECT_EQ(errors::ReasonOf(fx.publish("p.json")), "qmv_publish_outcome_ambiguous");
    EXPECT_EQ(fx.caller->calls.size(), 1U);
    EXPECT_TRUE(fx.exists("p.json.ulvo-qmv.receipt.json.claim"));
    // The remote side has published, but the disk still says "attempted"; the success was not
    // recorded.
    EXPECT_EQ(fx.receipt("p.json")["status"], "attempted");
    // With a working writer again, the claim left behind is what stops the run. Even without it,
    // the "attempted" receipt would be judged ambiguous.
    fx.deps.ReceiptWriter = fx.receipts;
    EXPECT_EQ(errors::ReasonOf(fx.publish("p.json")), "qmv_publish_outcome_ambiguous");
    EXPECT_EQ(fx.caller->calls.size(), 1U);
  }
}

// The receipt's exact bytes, and what its reader takes or refuses.
TEST(PublishReceipt, GoldenBytesAndReads) {
  // The values are arbitrary, "done" as a status included: encoding and decoding do not check
  // identity or status.
  PublishReceipt r;
  r.Profile = "qmv";
  r.Toolkit = "t";
  r.ToolkitService = "ts";
  r.RPC = "rpc";
  r.Server = "srv";
  r.ScopeHash = "sh";
  r.CatalogRevision = "rev";
  r.PublishType = "product";
  r.InputSHA256 = "abc";
  r.Status = "done";
  r.UpdatedAt = "2026-12-17T00:00:00Z";
  // The keys stay in the order b, a, because ordered_json keeps insertion order, and 1.50 is
  // written as 1.5. A null inside the result is kept; only an empty result as a whole is left out.
  r.Result = Json{{"b", 1.50}, {"a", nullptr}};
  r.ProductID = Json(12345);
  EXPECT_EQ(encodePublishReceipt(r).dump(),
            R"({"profile":"qmv","toolkit":"t","toolkit_service":"ts","rpc":"rpc","server":"srv","scope_hash":"sh",)"
            R"("catalog_revision":"rev","publish_type":"product","input_sha256":"abc","status":"done",)"
            R"("updated_at":"2026-12-17T00:00:00Z","result":{"b":1.5,"a":null},"productId":12345})");
  PublishReceipt bare;
  // A blank string counts as an empty result, and "" as an empty product id, so both keys
  // disappear. The string members are written even when empty.
  bare.Result = Json(" ");
  bare.ProductID = Json("");
  EXPECT_EQ(encodePublishReceipt(bare).dump(),
            R"({"profile":"","toolkit":"","toolkit_service":"","rpc":"","server":"","scope_hash":"",)"
            R"("catalog_revision":"","publish_type":"","input_sha256":"","status":"","updated_at":""})");
  // An empty array and a null id have to give the same bytes as a receipt whose two members were
  // never set.
  bare.Result = Json::array();
  bare.ProductID = Json(nullptr);
  EXPECT_EQ(encodePublishReceipt(bare).dump(), encodePublishReceipt(PublishReceipt{}).dump());

  auto back = decodePublishReceipt(encodePublishReceipt(r).dump());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Compares the encoded bytes, which covers all members at once.
  EXPECT_EQ(encodePublishReceipt(*back).dump(), encodePublishReceipt(r).dump());
  // Shows what the reader lets pass: a null status reads as "", an unknown key is skipped, a null
  // result is absent, and missing members stay empty.
  auto loose = decodePublishReceipt(R"({"status":null,"zz":[1],"result":null,"productId":"p-1","rpc":"x"})");
  ASSERT_TRUE(loose.has_value()) << loose.error().Text();
  EXPECT_EQ(loose->Status, "");
  EXPECT_EQ(loose->RPC, "x");
  EXPECT_FALSE(loose->Result.has_value());
  EXPECT_EQ(loose->ProductID, ir::JSONValue(Json("p-1")));

  // The first case hides the duplicate inside a key the record does not know. It is still refused,
  // since the check runs over the whole text before the fields are read. The last two have the
  // wrong type for a string member.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"status":"a","zz":{"k":1,"k":2}})", "QMV publish receipt contains duplicate JSON keys"},
      {"{", "QMV publish receipt is invalid JSON"},
      {"[]", "QMV publish receipt has an invalid shape"},
      {R"({"updated_at":5})", "QMV publish receipt has an invalid shape"},
      {R"({"profile":["qmv"]})", "QMV publish receipt has an invalid shape"},
  };
  for (const auto& [text, want] : faults) {
    auto got = decodePublishReceipt(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(errMessage(got.error()), want) << text;
  }
}

TEST(PublishFromJSON, BadReceiptsAndIdentityStopTheRun) {
  PublishRun fx;
  fx.write("p.json", productItem("Lamp").dump());
  fx.write("p.json.ulvo-qmv.receipt.json", R"({"status":"done"})");
  // A foreign receipt does not match before its status is looked at.
  EXPECT_EQ(errors::ReasonOf(fx.publish("p.json")), "qmv_publish_business_failed");
  // All binding fields match the fixture here, so the run gets as far as the status, which is not
  // a known one. The hash "x" does no harm, as it is compared only for a succeeded receipt.
  Json done = {{"profile", "qmv"},         {"toolkit", "veltrix-qmv"}, {"toolkit_service", "ulvo-qmv-product-agent"},
               {"rpc", "qmv_new_publish_product"}, {"server", "ulvo-qmv-product-agent"},
               {"scope_hash", "scope0123456789a"}, {"catalog_revision", "rev-1"}, {"publish_type", "product"},
               {"input_sha256", "x"},  {"status", "done"},          {"updated_at", "2026-12-17T00:00:00Z"}};
  fx.write("p.json.ulvo-qmv.receipt.json", done.dump());
  errors::Error err = fx.publish("p.json");
  EXPECT_EQ(errMessage(err), "publish receipt status is invalid");
  // One text for each stage of decoding: duplicate key, broken syntax, wrong type.
  for (std::string bad : {R"({"status":"a","status":"b"})", "{", R"({"status":7})"}) {
    fx.write("p.json.ulvo-qmv.receipt.json", bad);
    EXPECT_EQ(errors::SubreasonOf(fx.publish("p.json")), "invalid_publish_receipt") << bad;
    // The receipt is read while the claim is held, so an unreadable one must still give the claim
    // back.
    EXPECT_FALSE(fx.exists("p.json.ulvo-qmv.receipt.json.claim")) << bad;
  }
  EXPECT_TRUE(fx.caller->calls.empty());

  PublishRun blank;
  blank.write("p.json", productItem("Lamp").dump());
  // A blank scope hash is refused by validateReceiptIdentity before the claim, so the run leaves
  // no receipt behind.
  blank.deps.Identity.ScopeHash = "";
  EXPECT_EQ(errors::ReasonOf(blank.publish("p.json")), "qmv_publish_business_failed");
  EXPECT_FALSE(blank.exists("p.json.ulvo-qmv.receipt.json"));
  EXPECT_TRUE(blank.caller->calls.empty());
}

TEST(PublishResult, UniqueProductID) {
  struct Case {
    Json result;
    Json want;  // null for none
  };
  // In the second case the blank id on the result is passed over for the one in results. In the
  // third, "9" and 9 are the same id, the later number is returned, and the entry without an id
  // does not matter. In the fourth, 9 and 8 differ, so there is no answer.
  const std::vector<Case> cases = {
      {{{"productId", 7}}, 7},
      {{{"productId", " "}, {"results", Json::array({{{"productId", "a"}}})}}, "a"},
      {{{"results", Json::array({{{"productId", "9"}}, {{"productId", 9}}, {{"x", 1}}})}}, 9},
      {{{"results", Json::array({{{"productId", "9"}}, {{"productId", 8}}})}}, nullptr},
      {{{"results", Json::array()}}, nullptr},
  };
  for (const auto& c : cases) {
    // An absent value is turned into null, because the table writes "none" that way.
    ir::JSONValue got = uniquePublishedProductID(ir::JSONValue(c.result));
    EXPECT_EQ(got ? *got : Json(nullptr), c.want) << c.result.dump();
  }
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv

/*
 * Checks how cloud envelopes become publish rows, mostly through extractCloudPublishResults, so
 * that unwrapping, the choice of type and the row itself are tested together. envelope() builds
 * the input in the shape the cloud sends; the id forms are tested directly on cloudProductID. The
 * tests share only that helper and can run in any order.
 */
#include "execpipeline/publish/cloud_publish.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "execpipeline/shared/gateway_replies.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// A null mode, the default, leaves the publish_mode key out altogether.
Json envelope(const Json& result, const Json& mode = nullptr) {
  Json e = {{"product", {{"basicInfo", Json::object()}}}, {"publish_result", result}};
  if (!mode.is_null()) e["publish_mode"] = mode;
  return e;
}

TEST(CloudPublish, PublishTypeFromModeOrQualityScore) {
  struct Case {
    const char* name;
    Json model;
    Json mode;
    const char* type;
    const char* source;
  };
  // Every productId here is all digits, since the type is written only into successful rows. The
  // first case has no quality sign, so its "draft" can come from the mode alone; "n/a" as a score
  // and false as the flag must not make a draft.
  const Case cases[] = {
      {"mode wins", {{"productId", "123"}}, " Draft ", "draft", "publish_mode"},
      {"numeric score", {{"productId", 123}, {"finalScore", 80}}, nullptr, "draft", "derived_from_quality_score"},
      {"score as text", {{"productId", "9"}, {"finalScore", " 7.5 "}}, nullptr, "draft", "derived_from_quality_score"},
      {"low score flag", {{"productId", "9"}, {"lowScore", true}}, nullptr, "draft", "derived_from_quality_score"},
      {"deduct reasons", {{"productId", "9"}, {"deductReasons", {"x"}}}, nullptr, "draft", "derived_from_quality_score"},
      {"none", {{"productId", "9"}, {"finalScore", "n/a"}, {"lowScore", false}}, nullptr, "product",
       "derived_from_quality_score"},
      {"unknown mode", {{"productId", "9"}}, "later", "product", "derived_from_quality_score"},
  };
  for (const Case& c : cases) {
    CloudPublishResults got = extractCloudPublishResults(envelope({{"success", true}, {"model", c.model}}, c.mode));
    ASSERT_EQ(got.Rows.size(), 1u) << c.name;
    const Json& row = got.Rows[0];
    EXPECT_EQ(row["success"], true) << c.name;
    EXPECT_EQ(row["publishType"], c.type) << c.name;
    EXPECT_EQ(row["publishTypeSource"], c.source) << c.name;
  }
  // The envelope's mode travels in the result as trimmed text, the envelope untouched.
  Json e = envelope({{"success", true}, {"model", {{"productId", "1"}}}}, " Draft ");
  CloudProduct unwrapped = unwrapCloudProduct(e);
  EXPECT_EQ((*unwrapped.PublishResult)["publish_mode"], "Draft");
  EXPECT_FALSE(e["publish_result"].contains("publish_mode"));
  // publishMode keeps the capital letter, while publishType would be "draft".
  EXPECT_EQ(extractCloudPublishResults(e).Rows[0]["publishMode"], "Draft");
}

TEST(CloudPublish, RowsOfSuccessAndFailure) {
  // The 7 is no object and takes no number; the bare product at the end is numbered but has no
  // publish result, so three rows remain.
  Json doc = Json::array({
      7,
      envelope({{"success", true}, {"model", {{"productId", 4567.0}, {"finalScore", nullptr}, {"lowScore", false},
                                              {"qualityScoreMessage", " "}}}}),
      envelope({{"success", true}, {"model", {{"productId", "12a"}}}}),
      envelope({{"success", false}, {"errorCode", ""}, {"message", " busy "},
                {"model", {{"errorCode", "E9"}, {"errorMsg", "ignored"}}}}),
      {{"basicInfo", Json::object()}},
  });
  CloudPublishResults got = extractCloudPublishResults(doc);
  ASSERT_EQ(got.Rows.size(), 3u);
  // The double 4567.0 gives the id "4567". The null score and the blank message are dropped, the
  // false flag is kept. ordered_json compares members in sequence, so the expected text also fixes
  // the order of the keys.
  EXPECT_EQ(got.Rows[0], Json::parse(R"({"index":1,"productId":"4567","success":true,"publishType":"product",
      "publishTypeSource":"derived_from_quality_score","lowScore":false})"));
  // The cloud reported success, yet the letter in the id makes the row a failure, and with no
  // message anywhere it has no error key.
  EXPECT_EQ(got.Rows[1], Json::parse(R"({"index":2,"productId":"12a","success":false})"));
  // The empty errorCode of the result gives way to the model's E9, while the result's own message
  // beats the model's errorMsg.
  EXPECT_EQ(got.Rows[2], Json::parse(R"({"index":3,"productId":"","success":false,"errorCode":"E9","error":"busy"})"));
  EXPECT_EQ(got.Succeeded, 1);
  EXPECT_EQ(got.Failed, 2);
  EXPECT_EQ(got.Total, 3);
  EXPECT_TRUE(got.Found);

  // Covers a list without objects, values that are neither list nor object, and an object whose
  // product is no object and which is therefore no envelope.
  for (const Json& none : {Json::array({1, "x"}), Json("text"), Json(nullptr), Json::parse(R"({"product":1})")}) {
    CloudPublishResults empty = extractCloudPublishResults(none);
    EXPECT_FALSE(empty.Found) << none.dump();
    EXPECT_EQ(empty.Total, 0);
  }
}

TEST(CloudPublish, ProductIDForms) {
  auto decoded = decodeJSONUseNumber(R"([12345678901234567890123, 1e3, 1.5, " 42 ", "<nil>", null, true] trailing)");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const Json& v = *decoded;
  // 23 digits exceed 64 bits, so the decoding keeps the number as text and the id loses nothing.
  EXPECT_TRUE(jsonstrict::IsNumberLiteral(v[0]));
  EXPECT_EQ(cloudProductID(&v[0]), "12345678901234567890123");
  EXPECT_EQ(cloudProductID(&v[1]), "1e3");  // number text is kept as written
  // Built as a real double, unlike the decoded 1e3 above, so it takes the branch that writes plain
  // digits.
  const Json whole = 1e21;
  EXPECT_EQ(cloudProductID(&whole), "1000000000000000000000");
  EXPECT_EQ(cloudProductID(&v[2]), "1.5");
  EXPECT_EQ(cloudProductID(&v[3]), "42");
  EXPECT_EQ(cloudProductID(&v[4]), "");
  EXPECT_EQ(cloudProductID(&v[5]), "");
  EXPECT_EQ(cloudProductID(nullptr), "");
  // Other kinds give their plain text; the digit check in the row builder is what keeps such an id
  // from counting as a success.
  EXPECT_EQ(cloudProductID(&v[6]), "true");
  // Text after a complete value is ignored, as in the list above, but a broken value is an error.
  EXPECT_FALSE(decodeJSONUseNumber("{oops").has_value());
}

}  // namespace
}  // namespace sellbox::execpipeline

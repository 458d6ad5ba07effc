/*
 * Pins the rules for lifting a payload, the selectors for both answer shapes, and the merging of
 * warnings into meta. The selector tables run each case with `lifted` true and false, so a change
 * to one shape cannot pass unnoticed in the other.
 */
#include "agentcontract/answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::agentcontract {
namespace {

using json = nlohmann::ordered_json;

TEST(AnswerShapeTest, APayloadHoldingAnEnvelopeKeyIsNotLifted) {
  // This short meta is what the payload's own `meta` is compared with: the same marker value
  // lifts, "v1" conflicts, and `page` is absent here and so cannot conflict.
  const json meta = {{"agent_output_contract", "v2"}};
  struct Case {
    const char* payload;
    bool lifted;
  } cases[] = {
      {R"({"items":[1]})", true},
      {R"({"success":true,"items":[1]})", true},
      {R"({"success":"0","errorMsg":"upstream refused"})", false},
      {R"({"success":false})", false},
      {R"({"error":{"code":3},"status":"failed"})", true},
      {R"({"error":null,"status":"ready"})", true},
      {R"({"meta":null,"x":1})", true},
      {R"({"meta":{"page":2},"x":1})", true},
      {R"({"meta":{"agent_output_contract":"v2"}})", true},
      {R"({"meta":{"agent_output_contract":"v1"}})", false},
      {R"({"meta":5,"x":1})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadLiftable(json::parse(c.payload), meta), c.lifted) << c.payload;
}

TEST(AnswerShapeTest, DeclaredKeysPredictTheLift) {
  // Undeclared keys cannot clash, so a schema that names neither `success` nor `meta` predicts a
  // lift.
  EXPECT_TRUE(DeclaredPayloadLiftable(std::nullopt, std::nullopt));
  EXPECT_TRUE(DeclaredPayloadLiftable("boolean", "object"));
  EXPECT_FALSE(DeclaredPayloadLiftable("string", std::nullopt));
  EXPECT_FALSE(DeclaredPayloadLiftable(std::nullopt, "integer"));
}

TEST(AnswerShapeTest, SelectorsAddressTheAnswerOfEitherShape) {
  struct Case {
    const char* selector;
    const char* lifted;
    const char* enveloped;
  } cases[] = {
      {".markdown", ".markdown", ".data.markdown"},
      {".items[]", ".items[]", ".data.items[]"},
      {".", ".", ".data"},
      {".[0]", ".[0]", ".data[0]"},
      {".markdown // .markdown_preview", ".markdown // .markdown_preview", ".data.markdown // .data.markdown_preview"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PayloadSelector(c.selector, true), c.lifted) << c.selector;
    EXPECT_EQ(PayloadSelector(c.selector, false), c.enveloped) << c.selector;
  }
}

TEST(AnswerShapeTest, EnvelopeSelectorsFollowALiftedPayload) {
  struct Case {
    const char* selector;
    const char* lifted;
  } cases[] = {
      {".data.orderIds", ".orderIds"},
      {".data", "."},
      {".data[]", ".[]"},
      {"[.data.list[].id] | sort", "[.list[].id] | sort"},
      {".data.items | length", ".items | length"},
      {".data.a and .data.b", ".a and .b"},
      {".meta.data", ".meta.data"},
      {".database", ".database"},
      {".success", ".success"},
      {"select(.x == \".data.y\")", "select(.x == \".data.y\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvelopeSelectorInAnswer(c.selector, true), c.lifted) << c.selector;
    // An answer that is not lifted still has its `data` key, so the envelope selector already
    // fits.
    EXPECT_EQ(EnvelopeSelectorInAnswer(c.selector, false), c.selector) << c.selector;
  }
}

TEST(AnswerShapeTest, WarningsJoinTheMetaOnce) {
  std::string annotation = AppendWarnings("", {"ignored unknown flag --a"});
  // The second call repeats "--a", which the text from the first call already holds, so two
  // warnings remain instead of three.
  annotation = AppendWarnings(annotation, {"ignored unknown flag --a", "ignored unknown flag --b"});
  json envelope = {{"success", true}, {"meta", {{"path", "x"}}}};
  ApplyWarnings(&envelope, annotation);
  EXPECT_EQ(envelope["meta"]["warnings"], json::parse(R"(["ignored unknown flag --a","ignored unknown flag --b"])"));
  EXPECT_EQ(envelope["meta"]["path"], "x");
  // Without warnings the envelope must not even gain an empty `meta`.
  json untouched = {{"success", true}};
  ApplyWarnings(&untouched, "");
  EXPECT_FALSE(untouched.contains("meta"));
}

}  // namespace
}  // namespace sellbox::agentcontract

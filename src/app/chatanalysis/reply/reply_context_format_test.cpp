#include "app/chatanalysis/reply/reply_context_format.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using jsonstrict::Value;


std::string rfTestMessage(const errors::Error& e) { return e.Find() != nullptr ? e.Find()->Message : e.Text(); }

ReplyContextSource rfTestSource(std::string status) {
  ReplyContextSource s;
  s.status = std::move(status);
  return s;
}

// A complete direct-send context with one target about a product.
PreparedReplyContext rfTestContext() {
  PreparedReplyContext c;
  c.filterId = "AbCd1234";
  c.deliveryMode = "direct_send";
  c.messageArtifact = replyArtifactOf("messages");
  c.currentSellerZelId = "42";
  c.generatedAt = "2026-12-16T11:00:00+08:00";
  c.status = "completed";
  c.sellerBasic = rfTestSource("completed");
  c.sellerBasic.data = *jsonstrict::Decode(R"({"z":1,"a":{"y":"<x&y>","b":2.50}})");
  PreparedReplyContextItem item;
  item.conversationId = "c1";
  item.contactZelId = "7";
  item.prodId = "p1";
  item.buyerCountryCode = "US";
  item.buyerCountrySource = "default";
  item.directSendEligible = true;
  item.sources["product"] = rfTestSource("completed");
  item.sources["buyerBasic"] = rfTestSource("completed");
  item.sources["chatLink"] = rfTestSource("failed");
  item.sources["chatLink"].error = "chatLink is missing";
  c.items.push_back(item);
  c.modelContextArtifact = replyArtifactOf("# ctx\n");
  return c;
}

class ReplyContextFormatTest : public testing::Test {
 protected:
  strutil::ScopedTempDir tmp_{"rf"};
  std::string root = tmp_.str(), path = root + "/reply_context.json";
};

TEST_F(ReplyContextFormatTest, EncodesTheFixedLayoutAndReadsItBack) {
  const std::string bytes = encodePreparedReplyContext(rfTestContext());
  const std::string sellerData = R"(    "data": {
      "a": {
        "b": 2.50,
        "y": "\u003cx\u0026y\u003e"
      },
      "z": 1
    })";
  const std::string expected = "{\n  \"schemaVersion\": \"chat-analysis-prepared-reply-context/v1\",\n"
                               "  \"filterId\": \"AbCd1234\",\n  \"deliveryMode\": \"direct_send\",\n"
                               "  \"messageArtifact\": {\n    \"bytes\": 8,\n    \"sha256\": \"" +
                               replyArtifactSHA256("messages") +
                               "\"\n  },\n  \"currentSellerZelId\": \"42\",\n"
                               "  \"generatedAt\": \"2026-12-16T11:00:00+08:00\",\n  \"status\": \"completed\",\n"
                               "  \"sellerBasic\": {\n    \"status\": \"completed\",\n" +
                               sellerData +
                               "\n  },\n  \"items\": [\n    {\n      \"conversationId\": \"c1\",\n"
                               "      \"contactZelId\": \"7\",\n      \"prodId\": \"p1\",\n"
                               "      \"buyerCountryCode\": \"US\",\n      \"buyerCountrySource\": \"default\",\n"
                               "      \"countrySensitiveClaimsAllowed\": false,\n      \"directSendEligible\": true,\n"
                               "      \"sources\": {\n"
                               "        \"buyerBasic\": {\n          \"status\": \"completed\"\n        },\n"
                               "        \"chatLink\": {\n          \"status\": \"failed\",\n"
                               "          \"error\": \"chatLink is missing\"\n        },\n"
                               "        \"product\": {\n          \"status\": \"completed\"\n        }\n"
                               "      }\n    }\n  ],\n"
                               "  \"modelContextArtifact\": {\n    \"bytes\": 6,\n    \"sha256\": \"" +
                               replyArtifactSHA256("# ctx\n") + "\"\n  }\n}\n";
  EXPECT_EQ(bytes, expected);

  strutil::WriteTestFile(path, bytes);
  auto loaded = loadPreparedReplyContext(path);
  ASSERT_TRUE(loaded) << rfTestMessage(loaded.error());
  EXPECT_EQ(loaded->bytes, bytes);
  EXPECT_EQ(encodePreparedReplyContext(loaded->context), bytes);
  EXPECT_EQ(loaded->context.items.at(0).sources.at("chatLink").error, "chatLink is missing");

  PreparedReplyContext chatOnly;
  chatOnly.contextMode = "chat_only";
  chatOnly.enrichmentSkipped = true;
  chatOnly.deliveryMode = "preview";
  chatOnly.sellerBasic = rfTestSource("not_requested");
  chatOnly.items.push_back({});
  const std::string chatOnlyBytes = encodePreparedReplyContext(chatOnly);
  EXPECT_NE(chatOnlyBytes.find("\"contextMode\": \"chat_only\",\n  \"enrichmentSkipped\": true,\n  \"filterId\""),
            std::string::npos);
  EXPECT_NE(chatOnlyBytes.find("\"sources\": {}"), std::string::npos);
  EXPECT_EQ(chatOnlyBytes.find("modelContextArtifact"), std::string::npos);
}

TEST_F(ReplyContextFormatTest, ReaderRefusesContextsThatAreNotTheSealedShape) {
  const std::string good = encodePreparedReplyContext(rfTestContext());
  const auto edited = [&](const std::function<void(Value&)>& edit) {
    Value v = *jsonstrict::Decode(good);
    edit(v);
    return jsonstrict::Encode(v, {.indent = 2});
  };
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {edited([](Value& v) { v["items"] = Value::array(); }), "reply_context.json schema is invalid"},
      {edited([](Value& v) { v["extra"] = 1; }), "reply_context.json schema is invalid"},
      {edited([](Value& v) { v["items"][0]["sources"]["product"]["extra"] = 1; }), "reply_context.json schema is invalid"},
      {edited([](Value& v) { v["schemaVersion"] = "chat-analysis-prepared-reply-context/v2"; }),
       "reply_context.json schema is invalid"},
      {edited([](Value& v) { v["messageArtifact"]["bytes"] = "8"; }), "reply_context.json schema is invalid"},
      {edited([](Value& v) { v["items"][0]["directSendEligible"] = "true"; }), "reply_context.json schema is invalid"},
      {good + "{}", "reply_context.json schema is invalid"},
      {edited([](Value& v) { v["deliveryMode"] = "send"; }), "reply_context.json deliveryMode is invalid"},
      {edited([](Value& v) { v["items"][0]["conversationId"] = " "; }), "reply_context.json contains an invalid item"},
      {edited([](Value& v) { v["items"][0].erase("contactZelId"); }), "reply_context.json contains an invalid item"},
      {edited([](Value& v) { v["items"].push_back(v["items"][0]); }),
       "reply_context.json contains a duplicate conversationId"},
  };
  for (const auto& c : cases) {
    strutil::WriteTestFile(path, c.bytes);
    auto got = loadPreparedReplyContext(path);
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(rfTestMessage(got.error()), c.message) << c.bytes;
    EXPECT_EQ(got.error().Find()->Subreason, "reply_plan_contract_invalid");
  }

  strutil::WriteTestFile(path, edited([](Value& v) { v["deliveryMode"] = " preview "; }));
  auto padded = loadPreparedReplyContext(path);
  ASSERT_TRUE(padded) << rfTestMessage(padded.error());
  EXPECT_EQ(padded->context.deliveryMode, "preview");

  fs::remove(path);
  auto missing = loadPreparedReplyContext(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(rfTestMessage(missing.error()), "reply_context.json must be a regular non-symlink file");
  strutil::WriteTestFile(root + "/real.json", good);
  fs::create_symlink(root + "/real.json", path);
  auto linked = loadPreparedReplyContext(path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(rfTestMessage(linked.error()), "reply_context.json must be a regular non-symlink file");
}

TEST_F(ReplyContextFormatTest, ReaderSizeLimitIsInclusive) {
  std::string bytes = encodePreparedReplyContext(rfTestContext());
  bytes.resize(static_cast<std::size_t>(kChatPreparedReplyContextMaxBytes), ' ');
  strutil::WriteTestFile(path, bytes);
  auto atLimit = loadPreparedReplyContext(path);
  EXPECT_TRUE(atLimit) << rfTestMessage(atLimit.error());
  strutil::WriteTestFile(path, bytes + " ");
  auto over = loadPreparedReplyContext(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(rfTestMessage(over.error()), "reply_context.json exceeds the maximum allowed size");
}

TEST_F(ReplyContextFormatTest, ModelContextMustMatchItsDescriptor) {
  const std::string messageFile = root + "/reply_messages.md";
  const std::string md = root + "/reply_context.md";
  PreparedReplyContext context = rfTestContext();
  strutil::WriteTestFile(md, "# ctx\n");
  EXPECT_TRUE(validateReplyModelContext(messageFile, context));

  const struct {
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {[&] { context.modelContextArtifact.reset(); },
       "private reply context is missing its model-facing context descriptor"},
      {[&] { strutil::WriteTestFile(md, "# ctx!\n"); }, "reply_context.md does not match the private prepared context"},
      {[&] { context.modelContextArtifact->sha256 = "bad"; }, "reply_context.md does not match the private prepared context"},
      {[&] { fs::remove(md); }, "reply_context.md must be a regular non-symlink file"},
      {[&] {
         fs::remove(md);
         strutil::WriteTestFile(root + "/other.md", "# ctx\n");
         fs::create_symlink(root + "/other.md", md);
       },
       "reply_context.md must be a regular non-symlink file"},
      {[&] { strutil::WriteTestFile(md, std::string(static_cast<std::size_t>(kChatReplyModelContextMaxBytes) + 1, 'x')); },
       "reply_context.md exceeds the maximum allowed size"},
  };
  for (const auto& c : cases) {
    context = rfTestContext();
    fs::remove(md);
    strutil::WriteTestFile(md, "# ctx\n");
    c.setup();
    auto got = validateReplyModelContext(messageFile, context);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(rfTestMessage(got.error()), c.message);
  }
}

TEST(ReplyContextDirectSendTest, StatusMustMatchTheRequiredSources) {
  const auto withKnowledge = [] {
    PreparedReplyContext c = rfTestContext();
    c.items[0].knowledgeQuery = "return policy?";
    c.items[0].sources["knowledge"] = rfTestSource("completed");
    return c;
  };
  const std::string inconsistent = "reply_context.json status is inconsistent with its direct-send eligible targets";
  const struct {
    const char* name;
    std::function<void(PreparedReplyContext&)> edit;
    std::string message;  // empty: the targets are returned
  } cases[] = {
      {"complete", [](auto&) {}, ""},
      {"failed chat link only", [](auto& c) { c.items[0].sources["chatLink"].status = "failed"; }, ""},
      {"partial and incomplete",
       [](auto& c) {
         c.status = "partial_success";
         c.items[0].sources["product"].status = "failed";
       },
       ""},
      {"partial though complete", [](auto& c) { c.status = "partial_success"; }, inconsistent},
      {"completed with failed product", [](auto& c) { c.items[0].sources["product"].status = "failed"; }, inconsistent},
      {"completed with missing knowledge", [](auto& c) { c.items[0].sources.erase("knowledge"); }, inconsistent},
      {"completed with failed seller", [](auto& c) { c.sellerBasic.status = "failed"; }, inconsistent},
      {"chat-only",
       [](auto& c) {
         c.contextMode = "chat_only";
         c.sellerBasic = rfTestSource("not_requested");
         c.items[0].prodId.clear();
         c.items[0].knowledgeQuery.clear();
         c.items[0].sources.clear();
       },
       inconsistent},
      {"not eligible", [](auto& c) { c.items[0].directSendEligible = false; },
       "reply_context.json contains a rendered conversation that is not direct-send eligible"},
  };
  for (const auto& c : cases) {
    PreparedReplyContext context = withKnowledge();
    PreparedReplyContextItem second = context.items[0];
    second.conversationId = "c2";
    second.prodId.clear();
    second.sources.erase("product");
    context.items.push_back(second);
    c.edit(context);
    auto got = directSendContextTargets(context);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << rfTestMessage(got.error());
      EXPECT_EQ(*got, (std::vector<std::string>{"c1", "c2"})) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(rfTestMessage(got.error()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

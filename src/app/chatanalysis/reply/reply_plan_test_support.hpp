// A small reply batch on disk for the sealing and plan-loading tests: a
// sealed selection (two conversations; the contract tests seal their own), reply_messages.md with its marker, the
// prepared reply context with reply_context.md, and a draft written per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/reply/reply_context_format.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "app/chatanalysis/selection/test_support.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis::replytest {

namespace fs = std::filesystem;
using jsonstrict::Value;

// Seals a selection of `conversations` (a JSON list) whose Ready messages
// are `messages` under `filterRoot`, as select-buyers does: its token, or ""
// and a failed test.
inline std::string SealSelection(const std::string& filterRoot, std::string_view conversations,
                                 std::string_view messages) {
  ReadyDataset dataset;
  dataset.AnalysisRequestID = "req-1";
  dataset.ReadyToken = "sha256:ready";
  dataset.TerminalStatus = "ready";
  // The decode result is dereferenced directly, so `messages` has to be valid JSON.
  dataset.Messages = *jsonstrict::Decode(messages);
  auto written = writeSelectionDocuments(selectiontest::SelectionInput(filterRoot, conversations), dataset);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. The test goes on
  // after a failure here, with an empty token.
  EXPECT_TRUE(written) << (written ? "" : written.error().Text());
  return written ? (*written)["selectionToken"].get<std::string>() : std::string{};
}

// Takes the structured message when the error carries one, so a test can compare the bare message;
// any other error falls back to its Text().
inline std::string errorText(const errors::Error& e) {
  const errors::Structured* s = e.Find();
  return s ? s->Message : e.Text();
}

// The files are built from shared fields, each step using what an earlier one stored: filterRoot
// places them all, and messageBytes and messageSHA feed the context. The ids AbCd1234, 900, c1 and
// c2 are repeated in the selection, the marker and the context and must stay equal, because
// sealReplyPlan compares them.
class ReplyBatch : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp_.str();
    filterRoot = root + "/sessions/AbCd1234";
    fs::create_directories(filterRoot + "/.runtime/chat-analysis");
    fs::create_directories(filterRoot + "/seller_reply");
    ::setenv("SELLBOX_CONFIG_DIR", (root + "/config").c_str(), 1);
    // writeMessages has to come before writeContext, which records the size and digest of the
    // messages; the other way round it would describe empty strings.
    writeSelection();
    writeMessages();
    writeContext("preview");
  }
  // The variable belongs to the whole process, so without this it would still point into this
  // test's directory when the next test runs.
  void TearDown() override { ::unsetenv("SELLBOX_CONFIG_DIR"); }

  void writeSelection() {
    token = SealSelection(filterRoot,
                          R"([{"conversationId":"c1","contactZelId":"101","sellerZelId":"900","contactName":"Ann"},
                              {"conversationId":"c2","contactZelId":"102","sellerZelId":"900","contactName":"Bo"}])",
                          R"({"conversations":[
                              {"conversationId":"c1","messages":[{"from":"buyer","text":"price?"}]},
                              {"conversationId":"c2","messages":[{"from":"buyer","text":"sample?"}]}]})");
  }

  void writeMessages() {
    messageFile = filterRoot + "/seller_reply/reply_messages.md";
    messageBytes = replyMessagesMarkerLine(kChatReplyMessagesSchema, "AbCd1234", "900", {"c1", "c2"}) +
                   "\n\n# Conversations\n";
    ASSERT_TRUE(writePrivateFileAtomic(messageFile, messageBytes));
    // A test that rewrites the messages must refresh both messageBytes and messageSHA and then
    // call writeContext again, or the context keeps describing the earlier bytes.
    messageSHA = replyArtifactSHA256(messageBytes);
  }

  // A complete context for `mode`; `edit` may change it before it is written.
  void writeContext(const std::string& mode,
                    const std::function<void(PreparedReplyContext&)>& edit = {}) {
    PreparedReplyContext ctx;
    ctx.filterId = "AbCd1234";
    ctx.deliveryMode = mode;
    ctx.messageArtifact = {static_cast<std::int64_t>(messageBytes.size()), messageSHA};
    ctx.currentSellerZelId = "900";
    ctx.generatedAt = "2026-01-02T03:04:05+08:00";
    ctx.status = "completed";
    ctx.sellerBasic.status = "completed";
    for (const char* id : {"c1", "c2"}) {
      PreparedReplyContextItem item;
      item.conversationId = id;
      // Building a std::string makes this a comparison of text; two char pointers would be
      // compared by address. Thus c1 gets contact 101 and c2 gets 102, as in writeSelection.
      item.contactZelId = id == std::string{"c1"} ? "101" : "102";
      item.directSendEligible = true;
      item.sources["buyerBasic"].status = "completed";
      ctx.items.push_back(item);
    }
    const std::string md = "# Reply context\n";
    ASSERT_TRUE(writePrivateFileAtomic(filterRoot + "/seller_reply/reply_context.md", md));
    ctx.modelContextArtifact = ReplyPlanMessageArtifact{static_cast<std::int64_t>(md.size()),
                                                                    replyArtifactSHA256(md)};
    // The edit runs after every field is filled and before encoding, so a test can spoil one field
    // of an otherwise complete context, while contextBytes still equals what is on disk.
    // reply_context.md is already written and does not follow the edit.
    if (edit) edit(ctx);
    contextBytes = encodePreparedReplyContext(ctx);
    ASSERT_TRUE(writePrivateFileAtomic(contextFile(), contextBytes));
  }

  // Takes the raw text, so a test can also write a draft that is malformed.
  void writeDraft(const std::string& json) { strutil::WriteTestFile(draftFile(), json); }

  // These paths are spelled out as in the sealing code, which derives the same places from the
  // filter root; a change there has to be repeated here.
  [[nodiscard]] std::string contextFile() const { return filterRoot + "/.runtime/chat-analysis/reply_context.json"; }
  [[nodiscard]] std::string draftFile() const { return filterRoot + "/.runtime/chat-analysis/reply_draft.json"; }
  [[nodiscard]] std::string planFile() const { return filterRoot + "/seller_reply/reply_plan.json"; }

  strutil::ScopedTempDir tmp_{"rp"};
  std::string root;
  std::string filterRoot;
  std::string token;
  std::string messageFile;
  std::string messageBytes;
  std::string messageSHA;
  std::string contextBytes;
};

// Two conversations answered: c1 with schemes b and a (no selection), c2
// with one scheme.
inline constexpr const char* kTwoItemDraft = R"({"schemaVersion":"chat-analysis-reply-draft/v1","items":[
  {"conversationId":"c1","schemes":[{"schemeId":"b","reply":"Price <USD 5> & up"},{"schemeId":"a","reply":"  Hi  "}]},
  {"conversationId":"c2","schemes":[{"schemeId":"only","reply":"Samples ship Monday"}],"selectedSchemeId":null}]})";

}  // namespace sellbox::app::chatanalysis::replytest

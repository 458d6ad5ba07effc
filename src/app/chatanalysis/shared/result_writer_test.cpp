/*
 * Checks the payload builders directly on small JSON literals, then the whole writer through a
 * miniature command tree that captures what is printed. The direct tests pin which members
 * survive, how text is counted and hashed, and when an invocation is added. The writer tests set
 * the output flags through the tree's own variables and switch telemetry off by environment
 * variable, so that a run reports nothing.
 */
#include "app/chatanalysis/shared/result_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app::chatanalysis::result_writer_test {
namespace {

using WJ = jsonstrict::Value;

// value() throws on text that does not decode, so a mistyped literal fails the test at once
// instead of passing as null.
WJ writerParse(std::string_view text) { return jsonstrict::Decode(text).value(); }

TEST(ChatResultWriterTest, SendMessagePayloadHidesContent) {
  const WJ result = writerParse(R"({
    "success": true, "status": "sent", "dryRun": false, "conversationID": "c1", "items": [],
    "content": "héllo\u4e16", "token": "secret-ish", "debugInfo": {"x": 1}
  })");
  const WJ got = publicSendMessagePayload(result);
  EXPECT_FALSE(got.contains("content"));
  EXPECT_FALSE(got.contains("token"));
  EXPECT_FALSE(got.contains("debugInfo"));
  // h, é, l, l, o and the escaped U+4E16 make 6 code points, though they take 9 bytes in UTF-8.
  EXPECT_EQ(got.value("contentChars", 0), 6);
  const std::string digest = got.value("contentSha256", "");
  EXPECT_TRUE(digest.starts_with("sha256:"));
  // The prefix "sha256:" has 7 characters, and a SHA-256 digest written in hex has 64.
  EXPECT_EQ(digest.size(), 7u + 64u);
  // Five listed members (success, status, dryRun, conversationID, items) plus contentChars and
  // contentSha256 make 7, so any further member that slipped through would fail here.
  EXPECT_EQ(got.size(), 7u);

  // An invalid byte counts as one character; blank content adds nothing.
  WJ bad = WJ::object();
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the b would become part of the escape.
  bad["content"] = std::string("a\xFF" "b");
  EXPECT_EQ(publicSendMessagePayload(bad).value("contentChars", 0), 3);
  EXPECT_FALSE(publicSendMessagePayload(writerParse(R"({"content":""})")).contains("contentChars"));
}

TEST(ChatResultWriterTest, SendMessageDigestIsSHA256OfContent) {
  const WJ got = publicSendMessagePayload(writerParse(R"({"content":"abc"})"));
  // The expected digest is the well-known SHA-256 test vector for "abc", so it checks the hashing
  // independently of this code.
  EXPECT_EQ(got.value("contentSha256", ""),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(got.value("contentChars", 0), 3);
}

TEST(ChatResultWriterTest, MessagePayloadDropsTotalsAndAddsInvocations) {
  const WJ result = writerParse(R"({
    "status": "partial_success", "totalMessages": 3, "totalFailedConversations": 1,
    "totalPendingConversations": 2, "totalConversationsWithoutMessages": 4,
    "next_command_args": ["sellbox", "workflow", "chat-analysis", "fetch-messages", "--part", "2"],
    "poll_command_args": ["sellbox"]
  })");
  const WJ got = publicMessagePayload(result);
  EXPECT_FALSE(got.contains("totalFailedConversations"));
  EXPECT_FALSE(got.contains("totalPendingConversations"));
  EXPECT_FALSE(got.contains("totalConversationsWithoutMessages"));
  EXPECT_EQ(got.value("totalMessages", 0), 3);
  ASSERT_TRUE(got.contains("next_invocation"));
  // The command is the resolved path of the running program, which differs between machines, so
  // the test asks only that it is not empty. The arguments do not depend on it and are compared
  // exactly.
  EXPECT_FALSE(got.at("next_invocation").value("command", "").empty());
  EXPECT_EQ(got.at("next_invocation").at("args"),
            writerParse(R"(["workflow", "chat-analysis", "fetch-messages", "--part", "2"])"));
  // A single word has nothing to run.
  EXPECT_FALSE(got.contains("poll_invocation"));
  // The builder works on a copy, so the caller's result must still hold the dropped totals, which
  // the metrics report may need later.
  EXPECT_TRUE(result.contains("totalFailedConversations"));
}

TEST(ChatResultWriterTest, StructuredResumeCommandsUseGivenExecutable) {
  // Each prefix covers one case: poll and retry hold usable lists, merge holds plain text instead
  // of an array, and next holds an empty array.
  WJ payload = writerParse(R"({
    "poll_command_args": ["x", "a"], "retry_command_args": ["x", "b", "c"],
    "merge_command_args": "x m", "next_command_args": []
  })");
  // With a non-blank executable no path lookup takes place. The surrounding spaces check that the
  // name is trimmed before it is stored.
  addStructuredResumeCommands(payload, "  /opt/sellbox  ");
  EXPECT_EQ(payload.at("poll_invocation"), writerParse(R"({"command":"/opt/sellbox","args":["a"]})"));
  EXPECT_EQ(payload.at("retry_invocation"), writerParse(R"({"command":"/opt/sellbox","args":["b","c"]})"));
  EXPECT_FALSE(payload.contains("merge_invocation"));
  EXPECT_FALSE(payload.contains("next_invocation"));
  WJ absent;
  addStructuredResumeCommands(absent, "/opt/sellbox");
  EXPECT_TRUE(absent.is_null());
}

// sellbox (persistent --format, --jq, --fields, --output, --compact-output,
// --debug) -> workflow -> chat-analysis -> <leaf>.
struct WriterTestTree {
  // The flags are bound to the addresses of the strings and the bool below, and leaf points into
  // the commands owned by root, so a tree has to stay where it was built.
  cobracmd::Command root;
  cobracmd::Command* leaf = nullptr;
  std::string format, jq, fields, output, compact;
  bool debug = false;
  std::ostringstream out;

  // Nothing is parsed from a command line: the tests assign the bound members directly, and the
  // flags read their values from there. leafName becomes the command's name, which selects the
  // payload builder.
  explicit WriterTestTree(const std::string& leafName) {
    root.Use = "sellbox";
    auto& pf = root.PersistentFlags();
    pf.StringVar(&format, "format", "f", "json", "Output format");
    pf.StringVar(&jq, "jq", "", "", "jq");
    pf.StringVar(&fields, "fields", "", "", "fields");
    pf.StringVar(&output, "output", "o", "", "output");
    pf.StringVar(&compact, "compact-output", "", "", "compact output");
    pf.BoolVar(&debug, "debug", "v", false, "debug");
    auto workflow = std::make_unique<cobracmd::Command>();
    workflow->Use = "workflow";
    auto group = std::make_unique<cobracmd::Command>();
    group->Use = "chat-analysis";
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = leafName;
    // AddCommand returns the command just added, so the chain descends one level per call and ends
    // at the leaf, while ownership passes to the parents.
    leaf = &root.AddCommand(std::move(workflow)).AddCommand(std::move(group)).AddCommand(std::move(child));
    root.SetOut({&out, -1});
  }
  // Parsing throws when the output is not exactly one JSON document, so stray text on standard
  // output fails the test too.
  nlohmann::json printed() const { return nlohmann::json::parse(out.str()); }
};

TEST(ChatResultWriterTest, AgentStdoutGetsThePublicPayloadUnlessFiltered) {
  // Agent mode is what makes the writer consider the reduced payload. It stays on for all four
  // trees, so the differences between them come from the command name, the filter and the result
  // alone.
  strutil::ScopedEnv agent("SELLBOX_AGENT_MODE", "on");
  strutil::ScopedEnv quiet("SELLBOX_TELEMETRY_DISABLED", "1");
  const WJ result = writerParse(R"({"status":"sent","content":"hello buyer","conversationID":"c9"})");

  WriterTestTree plain("send-message");
  ASSERT_TRUE(writeChatAnalysisWorkflowResult(*plain.leaf, result, nullptr).has_value());
  const std::string text = plain.out.str();
  EXPECT_EQ(text.find("hello buyer"), std::string::npos) << text;
  // "hello buyer" has 11 code points. The missing space after the colon also pins the compact form
  // of the output.
  EXPECT_NE(text.find("\"contentChars\":11"), std::string::npos) << text;
  EXPECT_NE(text.find("c9"), std::string::npos) << text;

  WriterTestTree filtered("send-message");
  // A filter reads the whole payload, lifted as agent mode prints it.
  filtered.jq = ".content";
  ASSERT_TRUE(writeChatAnalysisWorkflowResult(*filtered.leaf, result, nullptr).has_value());
  EXPECT_NE(filtered.out.str().find("hello buyer"), std::string::npos) << filtered.out.str();

  // Other commands print their result whole; a null result is an empty object.
  WriterTestTree other("get-date");
  ASSERT_TRUE(writeChatAnalysisWorkflowResult(*other.leaf, result, nullptr).has_value());
  EXPECT_NE(other.out.str().find("hello buyer"), std::string::npos);
  WriterTestTree empty("get-date");
  ASSERT_TRUE(writeChatAnalysisWorkflowResult(*empty.leaf, WJ(), nullptr).has_value());
  EXPECT_TRUE(empty.printed().is_object());
}

TEST(ChatResultWriterTest, RenderErrorIsReturned) {
  strutil::ScopedEnv quiet("SELLBOX_TELEMETRY_DISABLED", "1");
  WriterTestTree tree("get-date");
  // An unclosed jq expression cannot be parsed. The result is a plain empty object that reports no
  // failure, so the error has to come from the rendering step.
  tree.jq = "(((";
  EXPECT_FALSE(writeChatAnalysisWorkflowResult(*tree.leaf, WJ::object(), nullptr).has_value());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::result_writer_test

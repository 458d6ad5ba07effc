/*
 * Pins the compact Markdown renderers, the file writer and the render-compact command, mostly
 * through exact strings and whole lines. Renderer tests work on JSON in memory, file tests on a
 * temporary directory, and Ready command tests extend that directory fixture with a loader that
 * returns a prepared dataset. The loader is process-wide, so the fixture installs it in SetUp and
 * must restore the real one in TearDown. Refusals are checked from tables of arguments and
 * expected errors.
 */
#include "app/chatanalysis/ready/render_compact.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/frame/args_annotations.hpp"
#include "app/chatanalysis/ready/render_compact_cmd.hpp"
#include "app/chatanalysis/ready/render_compact_ready.hpp"
#include "app/chatanalysis/ready/test_support.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::testing::MustDecode;

namespace fs = std::filesystem;

// Searching whole lines is stricter than searching text: "## 3. id=none" is not found inside a
// longer header that merely begins the same way.
std::vector<std::string> compactTestLines(const std::string& md) { return strutil::Split(md, "\n"); }

// Builds messages numbered 1 to n, oldest first, with the number in both fields. Row 71 renders as
// "|71|m71|", so a line shows which message survived a cut.
jsonstrict::Value compactTestMessages(int n) {
  jsonstrict::Value list = jsonstrict::Value::array();
  for (int i = 1; i <= n; ++i) list.push_back({{"time", std::to_string(i)}, {"text", "m" + std::to_string(i)}});
  return list;
}

class compactTestDir : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  // Takes a path relative to the temporary directory and returns the full one, ready to pass as an
  // input file.
  std::string write(const std::string& rel, const std::string& text) {
    const fs::path p = dir_ / rel;
    strutil::WriteTestFile(p, text);
    return p.string();
  }
  static std::string read(const std::string& path) { return strutil::ReadTestFile(path); }
};

// Compares the complete output, so column order, escaping and blank lines are all fixed by this
// test.
TEST(ChatCompactRenderTest, ConversationsTableMetaAndFailures) {
  // The input mixes keys with a fixed column position, unknown keys (zeta, alpha) given out of
  // order, and keys that must not show: scope, chatLink and selfZelId. The string among the
  // failures is there to be skipped, as it is no object.
  const jsonstrict::Value doc = MustDecode(R"({
    "meta": {"startDate": "2025-01-01", "endDate": "2025-01-07", "totalConversations": 12, "scope": "x",
             "succeededAccounts": ["a", "b"]},
    "conversations": [
      {"conversationId": "c1", "contactName": "Ann|Lee", "zeta": 1, "alpha": {"b": "<x>", "a": null},
       "chatLink": "http://x", "hasUnread": true},
      {"conversationId": "c2", "contactName": "line1\r\nline2\nline3\rend", "unreadMessageCount": 2.50}
    ],
    "failures": [{"account": "s1", "errorType": "timeout", "selfZelId": "hidden"}, "skip me"]
  })");
  // The account list appears as its length, 2. Unknown keys follow the known ones in sorted order,
  // alpha before zeta, although the input has zeta first. CRLF, LF and a lone CR each become one
  // literal \n, the pipe is escaped, and 2.50 keeps its last zero.
  const std::string want =
      "meta: type=conversations startDate=2025-01-01 endDate=2025-01-07 totalConversations=12 succeededAccounts=2\n"
      "\n"
      "|conversationId|contactName|unreadMessageCount|hasUnread|alpha|zeta|\n"
      "|---|---|---|---|---|---|\n"
      "|c1|Ann\\|Lee|-|true|{\"a\":null,\"b\":\"\\u003cx\\u003e\"}|1|\n"
      "|c2|line1\\nline2\\nline3\\nend|2.50|-|-|-|\n"
      "\n"
      "## failures\n"
      "|account|errorType|\n"
      "|---|---|\n"
      "|s1|timeout|\n";
  EXPECT_EQ(renderConversations(doc), want);

  // The list has one row, but its sole key is an excluded one. With no column left, the result is
  // the same notice as for no conversations.
  EXPECT_EQ(renderConversations(MustDecode(R"({"conversations": [{"chatLink": "x"}]})")),
            "meta: type=conversations\n\n(no conversations)\n");
}

// Covers how a message row is reduced and where the limit of 50 cuts.
TEST(ChatCompactRenderTest, MessageRowsAreCompactedAndCutToTheNewest) {
  // The three rows take different routes: t1 has no text and takes its content, t2 has blank text
  // and does the same, and t3 keeps its text and loses its content. For the side, "self" becomes
  // seller, sender "buyer" wins over from "x", and a lone from stays as it is.
  jsonstrict::Value doc = MustDecode(R"({"meta": {"totalMessages": 3}, "conversations": [
    {"conversationId": "c1", "messages": [
      {"time": "t1", "content": "hello", "senderRole": "self", "messageId": "m1"},
      {"time": "t2", "text": "  ", "content": "fallback", "sender": "buyer", "from": "x"},
      {"time": "t3", "text": "kept", "content": "dropped", "from": "robot"}
    ]}]})");
  // An empty index holds no record for c1, so the header is the bare id.
  const std::string md = renderMessagesWithIndex(doc, {});
  EXPECT_EQ(md,
            "meta: type=messages totalMessages=3\n\n## 1. id=c1\n|time|from|text|\n|---|---|---|\n"
            "|t1|seller|hello|\n|t2|buyer|fallback|\n|t3|robot|kept|\n");

  // Sizes sit on both sides of the limit: 120 is cut, exactly 50 is not, and a list with no
  // objects in it counts as having no messages.
  doc = jsonstrict::Value{{"conversations", {{{"conversationId", "big"}, {"messages", compactTestMessages(120)}},
                                             {{"conversationId", "even"}, {"messages", compactTestMessages(50)}},
                                             {{"conversationId", "none"}, {"messages", {1, "x"}}}}}};
  const std::vector<std::string> lines = compactTestLines(renderMessagesWithIndex(doc, {}));
  // The note gives the total, the number shown and the number left out: 120 - 50 = 70.
  const std::string note = "> 共 120 条消息；compact 仅展示最新 50 条，已省略较早的 70 条；完整消息请读取对应 JSON。";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), note), 1);
  // Counting all quoted lines proves that the conversation with exactly 50 messages gets no note.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("> "); }), 1);
  // Message 70 is the last one dropped and 71 the first one kept. Both numbers are above 50, so
  // neither row could come from the conversation with 50 messages.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "|70|m70|"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "|71|m71|"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "|120|m120|"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "## 3. id=none"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "(no messages)"), lines.end());
  EXPECT_EQ(renderMessagesWithIndex(MustDecode(R"({"conversations": []})"), {}),
            "meta: type=messages\n\n(no messages)\n");
}

// Records and message blocks that share an id are matched by position: the first block takes the
// first record, and so on.
TEST(ChatCompactRenderTest, HeadersPairRecordsByOccurrence) {
  // With fewer records than blocks, the later blocks go without, as in 1 to 2. With more records
  // than blocks, as in 3 to 2, the pairing is unclear and no block gets a record.
  struct Case {
    int sourceCount;
    int messageCount;
    std::vector<bool> withRecord;
  } cases[] = {
      {2, 2, {true, true}},
      {1, 2, {true, false}},
      {3, 2, {false, false}},
      {1, 1, {true}},
  };
  for (const Case& c : cases) {
    jsonstrict::Value source = {{"conversations", jsonstrict::Value::array()}};
    for (int i = 0; i < c.sourceCount; ++i) {
      // The index in the name tells which record a header took; a wrong pairing would show N#1
      // where N#0 belongs.
      source["conversations"].push_back({{"conversationId", "X"}, {"contactName", "N#" + std::to_string(i)}});
    }
    jsonstrict::Value doc = {{"conversations", jsonstrict::Value::array()}};
    for (int i = 0; i < c.messageCount; ++i) doc["conversations"].push_back({{"conversationId", "X"}, {"messages", {}}});
    const std::vector<std::string> lines =
        compactTestLines(renderMessagesWithConversationData(doc, source));
    for (int i = 0; i < c.messageCount; ++i) {
      // The # of the name is escaped in headers, so record 0 appears as N\#0. Because the whole
      // line must match, an unexpected record on a bare header fails too.
      const std::string header = fmt::format("## {}. id=X", i + 1) +
                                 (c.withRecord[i] ? fmt::format(" | contactName=N\\#{}", i) : std::string());
      EXPECT_NE(std::find(lines.begin(), lines.end(), header), lines.end())
          << c.sourceCount << "/" << c.messageCount << ": " << header;
    }
  }
}

// Follows the output name and the header source through real files.
TEST_F(compactTestDir, CompactFileNamesAndConversationSource) {
  const std::string conv = write("data/conversations_all.json",
                                 R"({"conversations": [{"conversationId": "c1", "contactName": "Ann"}]})");
  // The source file is named without a directory and lies beside the messages file, so it is found
  // only if the name is resolved against the input's directory rather than the working directory.
  const std::string msgs = write("data/messages_2025-01-01.json", R"({"meta": {"sourceConversationFile":
      "conversations_all.json"}, "conversations": [{"conversationId": "c1", "messages": [{"text": "hi"}]}]})");
  auto written = writeCompactFile(msgs, "", "");
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(*written, (dir_ / "data/messages_2025-01-01.compact.md").string());
  EXPECT_NE(read(*written).find("## 1. id=c1 | contactName=Ann"), std::string::npos) << read(*written);

  // Without an extension there is nothing to replace, so the suffix is appended: plain becomes
  // plain.compact.md.
  const std::string bare = write("plain", R"({"conversations": [{"conversationId": "c9"}]})");
  auto plain = writeCompactFile(bare, "", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, bare + ".compact.md");
  EXPECT_TRUE(read(*plain).starts_with("meta: type=conversations\n\n|conversationId|"));

  // A messages document found by content; a missing header source gives bare ids.
  const std::string odd = write("x.y/run", R"({"meta": {"sourceConversationFile": "missing.json"},
      "conversations": [{"conversationId": "c1", "messages": []}]})");
  // The name "run" gives no hint of the kind, so the messages key inside the conversation has to
  // decide, even though its list is empty.
  EXPECT_EQ(detectKind(odd, MustDecode(read(odd))), "messages");
  // The directories out/sub don't exist yet; writing to an explicit path has to create them.
  auto out = writeCompactFile(odd, (dir_ / "out/sub/r.md").string(), "");
  ASSERT_TRUE(out);
  // The newline right after the id rules out extra header fields, while the missing source file
  // does not fail the call.
  EXPECT_NE(read(*out).find("## 1. id=c1\n"), std::string::npos);
  EXPECT_FALSE(writeCompactFile((dir_ / "absent.json").string(), "", ""));
}

// These cases run with the real loader. The file a.json need not exist, because the flag checks
// refuse the call before any input is read.
TEST(ChatRenderCompactCommandTest, InputModeErrors) {
  // Missing parameters are expected to exit with 33 and invalid values with 30, so the reason and
  // the exit code must change together.
  struct Case {
    std::vector<std::string> args;
    const char* reason;
    const char* message;
    int exit;
  } cases[] = {
      {{"--input-file", "a.json", "--artifact", "all"}, "missing_required_parameter", "--artifact requires Ready input", 33},
      {{"--input-file", "a.json", "--output-dir", "out"}, "invalid_parameter_value",
       "--output-dir is only supported with --ready-manifest-file", 30},
      {{}, "missing_required_parameter", "--input-file is required", 33},
      {{"--ready-token", "tok"}, "missing_required_parameter",
       "--ready-manifest-file is required for direct Ready input", 33},
      {{"--ready-manifest-file", "/x/dataset_manifest.json"}, "missing_required_parameter",
       "--ready-token is required for direct Ready input", 33},
      // A complete pair goes to the real Ready loader.
      {{"--ready-manifest-file", "/x/dataset_manifest.json", "--ready-token", "tok"}, "invalid_parameter_value",
       "--ready-manifest-file cannot be read: stat /x/dataset_manifest.json: No such file or directory", 30},
  };
  for (const Case& c : cases) {
    auto r = selectiontest::RunRenderCompact(c.args);
    // ASSERT ends the test here because the next lines dereference the error found in the result.
    ASSERT_TRUE(r.err) << c.message;
    EXPECT_EQ(r.err.Find()->Reason, c.reason);
    EXPECT_EQ(r.err.Find()->Message, c.message);
    EXPECT_EQ(errors::ExitCode(r.err), c.exit) << c.message;
  }
}

// Runs the command on a prepared dataset, so neither the manifest path nor the token has to refer
// to anything real.
class compactReadyTest : public compactTestDir {
 protected:
  // The base goes first because it provides the temporary directory.
  void SetUp() override {
    compactTestDir::SetUp();
    dataset_.AnalysisRequestID = "req1";
    dataset_.ReadyToken = "tok";
    dataset_.ReadyManifestFile = "/store/ready/req1/dataset_manifest.json";
    dataset_.Artifacts = {{"conversations", "sha256:aa"}, {"messages", "sha256:bb"}};
    // Both records carry the id c1 and differ in name, so the headers reveal whether records were
    // paired by occurrence.
    dataset_.Conversations = MustDecode(R"({"conversations": [{"conversationId": "c1", "contactName": "A"},
        {"conversationId": "c1", "contactName": "B"}]})");
    dataset_.Messages = MustDecode(R"({"conversations": [{"conversationId": "c1", "messages": [{"text": "x"}]},
        {"conversationId": "c1", "messages": []}]})");
    // The counts are set by hand and must agree with the JSON above: two conversations, and one
    // message because the second list is empty.
    dataset_.ConversationCount = 2;
    dataset_.MessageCount = 1;
    dataset_.IncludesMessages = true;
    // Each call returns a copy of the current dataset_, so a test can change the field between two
    // runs. The lambda holds a pointer to this fixture and must not outlive it.
    setChatAnalysisReadyDatasetLoader([this](std::string_view, std::string_view, bool allowDuplicates) {
      EXPECT_TRUE(allowDuplicates);
      return std::expected<ReadyDataset, errors::Error>(dataset_);
    });
  }
  // The empty loader brings back the real one; otherwise a later test would call into a destroyed
  // fixture.
  void TearDown() override {
    setChatAnalysisReadyDatasetLoader({});
    compactTestDir::TearDown();
  }
  // Puts the manifest and token pair in front of the arguments a case adds.
  std::vector<std::string> ready(std::vector<std::string> more) {
    std::vector<std::string> args{"--ready-manifest-file", dataset_.ReadyManifestFile, "--ready-token", "tok"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  ReadyDataset dataset_;
};

// Runs the command twice: first for both artifacts with unknown provenance, then for one artifact
// with known provenance.
TEST_F(compactReadyTest, RendersTheSelectedArtifacts) {
  const std::string root = (dir_ / "out").string();
  // The odd spelling checks that the selector is trimmed and lowercased before it is compared and
  // reported.
  auto r = selectiontest::RunRenderCompact(ready({"--artifact", " ALL ", "--output-dir", root}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data["artifact"], "all");
  const std::string messages = root + "/req1/messages_ready.compact.md";
  EXPECT_EQ(r.data["compact_files"]["messages"], messages);
  // With two artifacts the singular key must be absent, not null.
  EXPECT_FALSE(r.data.contains("compact_file"));
  EXPECT_EQ(r.data["counts"], nlohmann::json({{"conversations", 2}, {"messages", 1}}));
  // The fixture leaves the provenance fields alone, so the status is "unknown" and partial is
  // null, which is distinct from false.
  EXPECT_EQ(r.data["terminal_status"], "unknown");
  EXPECT_TRUE(r.data["partial"].is_null());
  const std::string md = read(messages);
  EXPECT_NE(md.find("## 1. id=c1 | contactName=A\n"), std::string::npos) << md;
  EXPECT_NE(md.find("## 2. id=c1 | contactName=B\n"), std::string::npos) << md;
  // Compares the reported size with the file read back, so the descriptor has to match what is on
  // disk.
  EXPECT_EQ(r.data["compact_artifacts"]["messages"]["bytes"], md.size());
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(r.data["compact_artifacts"]["messages"]["sha256"].get<std::string>().size(), 64u);

  // The fixture's loader picks up these changes on the next run, where "succeeded" turns partial
  // from null into false.
  dataset_.ProvenanceKnown = true;
  dataset_.TerminalStatus = "succeeded";
  r = selectiontest::RunRenderCompact(ready({"--artifact", "conversations", "--output-dir", root}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data["compact_file"], root + "/req1/conversations_ready.compact.md");
  EXPECT_EQ(r.data["source_schema_version"], "chat_analysis_conversations_ready_v1");
  EXPECT_EQ(r.data["count"], 2);
  EXPECT_EQ(r.data["partial"], false);
}

// Each case breaks one rule while the rest of its arguments stay acceptable, so the expected
// reason can't come from another check.
TEST_F(compactReadyTest, RefusesConflictsAndMissingParts) {
  const std::string root = (dir_ / "out").string();
  struct Case {
    std::vector<std::string> args;
    const char* reason;
    const char* subreason;
    bool conversationOnly;
  } cases[] = {
      {ready({"--artifact", "all", "--output-dir", root, "--input-file", "a.json"}), "conflicting_flags", "", false},
      {ready({"--artifact", "all", "--output-dir", root, "--output-file", "x.md"}), "conflicting_flags", "", false},
      {ready({"--artifact", "all", "--output-dir", root, "--conversation-file", "c.json"}), "conflicting_flags", "",
       false},
      {ready({"--output-dir", root}), "invalid_parameter_value", "ready_artifact_selector_invalid", false},
      {ready({"--artifact", "all"}), "missing_required_parameter", "", false},
      {ready({"--artifact", "messages", "--output-dir", root}), "invalid_input", "ready_dataset_messages_not_included",
       true},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so the dataset without messages applies just to the case that asks
    // for it.
    dataset_.IncludesMessages = !c.conversationOnly;
    auto r = selectiontest::RunRenderCompact(c.args);
    ASSERT_TRUE(r.err) << strutil::Join(c.args, " ");
    EXPECT_EQ(r.err.Find()->Reason, c.reason) << r.err.Text();
    EXPECT_EQ(r.err.Find()->Subreason, c.subreason) << r.err.Text();
  }
  // None of the refusals may leave a directory behind, which holds as long as the command creates
  // it after its last check.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

/*
 * Runs whole merges on small message files in temporary directories and checks the returned
 * result, the merged file and the files beside it. The helpers build a manifest that is ready to
 * merge, and each test then changes the few members it is about. The later tests cover the failure
 * summary that a merge with failures ends in: its wording, its totals, and how kind and scope are
 * found from a file's name and meta.
 */
#include "app/chatanalysis/collect/merge_messages.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/chatanalysis/collect/failure_summary.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "errors/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;

using MmtJSON = jsonstrict::Value;
namespace mmtfs = std::filesystem;

// A message file with `n` conversations of two messages each and `failures`
// failure records.
std::string mmtMessageFile(const mmtfs::path& path, int n, int failures, std::string idPrefix = "c") {
  MmtJSON doc = {{"meta", {{"startDate", "2025-01-01"}, {"endDate", "2025-01-01"}}},
                 {"conversations", MmtJSON::array()}};
  for (int i = 0; i < n; ++i) {
    // The 3 is not a message, so counting by array length would give 3 per conversation instead of
    // 2. Ids start at 0 in every file, so files with the same prefix share ids.
    doc["conversations"].push_back(
        {{"conversationId", idPrefix + std::to_string(i)}, {"messages", {{{"content", "a"}}, {{"content", "b"}}, 3}}});
  }
  // Without failures the key is left out, as in a merged file.
  if (failures > 0) {
    doc["failures"] = MmtJSON::array();
    for (int i = 0; i < failures; ++i) doc["failures"].push_back({{"conversationId", "f"}, {"errorType", "timeout"}});
  }
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(writeJSONFile(path.string(), doc).has_value());
  return path.string();
}

// Scope and both dates are filled in, so the merge never opens the source file, which does not
// exist. Each file is listed as expected and as a successful part. No source total is declared, so
// the total falls back to conversations plus failures unless a test sets one.
MmtJSON mmtManifest(const std::vector<std::string>& files, const std::string& scope) {
  MmtJSON m = {{"sourceConversationFile", "/src/conversations_x.json"},
               {"scope", scope},
               {"startDate", "2025-01-01"},
               {"endDate", "2025-01-02"},
               {"chunkSize", 20},
               {"totalParts", files.size()},
               {"expectedMessageFiles", files},
               {"parts", MmtJSON::array()}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    m["parts"].push_back({{"part", i + 1}, {"status", "success"}, {"message_file", files[i]}});
  }
  return m;
}

// The name is fixed, so a second call in the same directory replaces the first manifest; the
// refusal cases reuse one directory this way.
std::string mmtWriteManifest(const mmtfs::path& dir, const MmtJSON& m) {
  const std::string path = (dir / "conversations_x_parts.manifest.json").string();
  EXPECT_TRUE(writeJSONFile(path, m).has_value());
  return path;
}

// The parts hold 5, 7 and 0 conversations: 12 in all, with two messages each, so 24. An empty part
// still gets its entry in meta.parts.
TEST(ChatMergeMessages, MergesPartsWithoutFailures) {
  strutil::ScopedTempDir tmp{"chatsplit-mm"};
  const std::vector<std::string> files = {mmtMessageFile(tmp.path() / "m1.json", 5, 0),
                                          mmtMessageFile(tmp.path() / "m2.json", 7, 0),
                                          mmtMessageFile(tmp.path() / "m3.json", 0, 0)};
  MmtJSON manifest = mmtManifest(files, "x");
  manifest["parts"][1]["status"] = "failed";  // a failed part with its file does not block
  const std::string out = (tmp.path() / "out").string();
  auto result = mergeMessages(mmtWriteManifest(tmp.path(), manifest), out, "");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ((*result)["status"], "success");
  EXPECT_EQ((*result)["error_reason"], "");
  EXPECT_EQ((*result)["totalConversationsWithMessages"], 12);
  EXPECT_EQ((*result)["totalInputConversations"], 12);
  EXPECT_EQ((*result)["totalMessages"], 24);  // only object elements count
  EXPECT_EQ((*result)["totalPendingConversations"], 0);
  EXPECT_FALSE(result->contains("failure_summary_file"));
  // No output file was given, so the name comes from scope "x" inside the output directory.
  EXPECT_EQ((*result)["output_file"], (mmtfs::path(out) / "messages_x.json").string());
  EXPECT_TRUE(mmtfs::exists((*result)["compact_file"].get<std::string>()));

  const MmtJSON merged = chattest::MustReadJSON((*result)["output_file"].get<std::string>());
  EXPECT_FALSE(merged.contains("failures"));
  // The parts say 2025-01-01; the end date of the manifest is the one kept.
  EXPECT_EQ(merged["meta"]["endDate"], "2025-01-02");
  EXPECT_EQ(merged["meta"]["chunkSize"], 20);
  EXPECT_EQ(merged["meta"]["failureRatio"], 0);
  ASSERT_EQ(merged["meta"]["parts"].size(), 3u);
  EXPECT_FALSE(merged["meta"]["parts"][0].contains("kind"));
  EXPECT_EQ(merged["conversations"][5]["conversationId"], "c0");  // second file follows the first
  for (const auto& entry : mmtfs::directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("failure_summary")) << entry.path();
  }
}

// The base brings 30 conversations, the part 4 more and 2 failures. That makes 34 merged, while
// the ratio is taken from the declared 40: 2/40 = 0.05.
TEST(ChatMergeMessages, PendingManifestMergesBaseFirstAndSummarises) {
  strutil::ScopedTempDir tmp{"chatsplit-mm"};
  const std::string base = mmtMessageFile(tmp.path() / "messages_shop.json", 30, 0, "base");
  // Same id prefix as the base file, so base0 to base3 occur in both.
  const std::string part = mmtMessageFile(tmp.path() / "messages_pending_shop_part1.json", 4, 2, "base");
  MmtJSON manifest = mmtManifest({part}, "pending_shop");
  manifest["baseMessageFile"] = base;
  manifest["pendingOnly"] = true;
  manifest["sourceTotalConversations"] = 40;
  auto result = mergeMessages(mmtWriteManifest(tmp.path(), manifest), tmp.path().string(), "");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ((*result)["output_file"], (tmp.path() / "messages_pending_shop.json").string());
  EXPECT_EQ((*result)["totalConversationsWithMessages"], 34);
  EXPECT_EQ((*result)["totalFailedConversations"], 2);
  EXPECT_EQ((*result)["status"], "partial_success");
  const MmtJSON merged = chattest::MustReadJSON(tmp.path() / "messages_pending_shop.json");
  EXPECT_EQ(merged["meta"]["failureRatio"], 0.05);
  EXPECT_EQ(merged["meta"]["parts"][0]["kind"], "base");
  // The files declare no total of their own, so each entry adds up its records: 30 + 0 for the
  // base and 4 + 2 for the part.
  EXPECT_EQ(merged["meta"]["parts"][0]["totalInputConversations"], 30);
  EXPECT_EQ(merged["meta"]["parts"][1]["totalInputConversations"], 6);
  // Duplicates across base and part are kept, not removed.
  EXPECT_EQ(merged["conversations"][0]["conversationId"], "base0");
  EXPECT_EQ(merged["conversations"][30]["conversationId"], "base0");
  EXPECT_EQ(merged["failures"].size(), 2u);

  const std::string summaryFile = (*result)["failure_summary_file"];
  EXPECT_EQ(summaryFile, (tmp.path() / "failure_summary_messages_pending_shop.json").string());
  // The summary must use the same total as the merge, 40, and not the 36 records present in the
  // file.
  EXPECT_EQ(chattest::MustReadJSON(summaryFile)["summary"]["total"], 40);
  EXPECT_TRUE(mmtfs::exists((*result)["merchant_file"].get<std::string>()));
  EXPECT_NE((*result)["merchantMessage"].get<std::string>().find("2/40"), std::string::npos);
}

// A merge in which everything failed still succeeds as a call: the status carries the failure, and
// the files and the merchant text are written all the same.
TEST(ChatMergeMessages, AllFailedKeepsStatusFailed) {
  strutil::ScopedTempDir tmp{"chatsplit-mm"};
  const std::string part = mmtMessageFile(tmp.path() / "messages_x_part1.json", 0, 3);
  MmtJSON manifest = mmtManifest({part}, "x");
  manifest["sourceTotalConversations"] = 3;
  auto result = mergeMessages(mmtWriteManifest(tmp.path(), manifest), tmp.path().string(), "");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ((*result)["status"], "failed");
  EXPECT_EQ((*result)["error_reason"], "collection_failed");
  EXPECT_NE((*result)["merchantMessage"].get<std::string>().find("全部失败"), std::string::npos);
}

TEST(ChatMergeMessages, RefusalsWriteNothing) {
  strutil::ScopedTempDir tmp{"chatsplit-mm"};
  const std::string present = mmtMessageFile(tmp.path() / "m1.json", 1, 0);
  const std::string missingNamed = (tmp.path() / "m2.json").string();
  const std::string missingUnnamed = (tmp.path() / "m3.json").string();

  // The second file is named by a part marked "success" but is not on disk. That already makes the
  // manifest unready, so the check for missing files is never reached.
  MmtJSON notReady = mmtManifest({present, missingNamed}, "x");
  MmtJSON unnamed = mmtManifest({present}, "x");
  // Listed as expected but named by no part, so the manifest passes as ready and the later
  // existence check has to catch it.
  unnamed["expectedMessageFiles"].push_back(missingUnnamed);
  MmtJSON noExpected = mmtManifest({present}, "x");
  noExpected.erase("expectedMessageFiles");
  // The scope is refused only when it is about to name the output file, after all inputs were
  // read, so this case needs a part file that exists.
  MmtJSON climbing = mmtManifest({present}, "../../etc");

  struct Case {
    const char* name;
    MmtJSON manifest;
    const char* reason;
    std::string hint;
  } cases[] = {
      {"not ready", notReady, "manifest_not_ready", ""},
      {"missing file", unnamed, "missing_required_file", missingUnnamed},
      {"no expected files", noExpected, "invalid_input", ""},
      {"scope escapes", climbing, "invalid_parameter_value", ""},
  };
  const std::string out = (tmp.path() / "out").string();
  for (const Case& c : cases) {
    auto r = mergeMessages(mmtWriteManifest(tmp.path(), c.manifest), out, "");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(ReasonOf(r.error()), c.reason) << c.name;
    // An empty hint in the table means the hint is not compared.
    if (!c.hint.empty()) {
      EXPECT_EQ(r.error().Find()->Hint, c.hint) << c.name;
    }
  }
  EXPECT_FALSE(mmtfs::exists(tmp.path() / "out" / "messages_x.json"));
  // Also rules out that the slashes were replaced and the file written under a flattened name.
  EXPECT_FALSE(mmtfs::exists(tmp.path() / "messages_.._.._etc.json"));

  // A path of spaces is trimmed to nothing and refused as a missing parameter.
  auto blank = mergeMessages(" ", out, "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(errors::ExitCode(blank.error()), 33);
}

TEST(ChatFailureSummary, MerchantMessages) {
  // Expands pairs into records: {"timeout", 3} becomes three records of that type.
  const auto failuresOf = [](std::vector<std::pair<std::string, int>> types) {
    std::vector<MmtJSON> out;
    for (const auto& [type, n] : types) {
      for (int i = 0; i < n; ++i) out.push_back({{"errorType", type}});
    }
    return out;
  };
  // The last row has 5 + 1 + 2 + 1 = 9 failures of 20, so 45.00% and 11 left. The two with a blank
  // type count towards the 9 but are not listed, and the types are ordered by name, not by count.
  // With a total of 0 the remainder is shown as 0, never as a negative number, and the "all
  // failed" wording is not used.
  struct Case {
    const char* kind;
    std::int64_t total;
    std::vector<MmtJSON> failures;
    std::string want;
  } cases[] = {
      {"messages", 5, {}, "本次会话消息采集未发现失败项。"},
      {"conversations", 10, failuresOf({{"timeout", 3}}),
       "本次账号会话列表采集中有 3/10 个账号失败（30.00%）。当前结果仅包含其余 7 个账号的成功采集数据，"
       "失败项不会自动重试。主要失败类型：timeout 3 个。"},
      {"messages", 4, failuresOf({{"auth", 4}}),
       "本次会话消息采集的 4 个会话全部失败，当前没有可用于分析的数据。主要失败类型：auth 4 个。"},
      {"messages", 0, failuresOf({{"auth", 4}}),
       "本次会话消息采集中有 4/0 个会话失败（0.00%）。当前结果仅包含其余 0 个会话的成功采集数据，"
       "失败项不会自动重试。主要失败类型：auth 4 个。"},
      {"messages", 20, failuresOf({{"timeout", 5}, {"auth", 1}, {"  ", 2}, {"rate_limit", 1}}),
       "本次会话消息采集中有 9/20 个会话失败（45.00%）。当前结果仅包含其余 11 个会话的成功采集数据，"
       "失败项不会自动重试。主要失败类型：auth 1 个、rate_limit 1 个、timeout 5 个。"},
  };
  for (const Case& c : cases) {
    // Guards the division: a total of 0 gives ratio 0.
    const double ratio = c.total >= 1 ? static_cast<double>(c.failures.size()) / c.total : 0;
    EXPECT_EQ(chatMerchantMessage(c.kind, c.total, c.failures, ratio), c.want);
  }
}

TEST(ChatFailureSummary, TotalsAndRounding) {
  const std::vector<MmtJSON> two = {MmtJSON::object(), MmtJSON::object()};
  // A declared account total wins over the account list; without one, the length of the list is
  // used, 3 in the next line.
  EXPECT_EQ(inferTotal({{"totalAccounts", 10}, {"accounts", {1}}}, two, "conversations"), 10);
  EXPECT_EQ(inferTotal({{"accounts", {1, 2, 3}}}, two, "conversations"), 3);
  // Here the failures are added to the declared number: 5 + 2 = 7. The number is accepted as text.
  EXPECT_EQ(inferTotal({{"totalConversations", "5"}}, two, "conversations"), 7);
  // An input total already covers the failures, so 4 stays 4.
  EXPECT_EQ(inferTotal({{"totalInputConversations", 4}}, two, "messages"), 4);
  // With nothing to go by the total is 0, even though two failures are passed in.
  EXPECT_EQ(inferTotal(MmtJSON::object(), two, "messages"), 0);
  EXPECT_DOUBLE_EQ(roundRatio4(1.0 / 3), 0.3333);
  // 0.66666... goes up to 0.6667, so the value is rounded and not cut off.
  EXPECT_DOUBLE_EQ(roundRatio4(2.0 / 3), 0.6667);
}

TEST(ChatFailureSummary, KindScopeAndFiles) {
  strutil::ScopedTempDir tmp{"chatsplit-mm"};
  // For a file in a "filters" directory the scope is the name of the directory above it, here
  // ab12cd34, which ends up in both output names.
  const mmtfs::path filters = tmp.path() / "sessions" / "ab12cd34" / "filters";
  mmtfs::create_directories(filters);
  const std::string input = (filters / "conversations.json").string();
  // The 7 is not a record and is skipped, which leaves two failures. The one with an empty type is
  // counted as "unknown". Two failures of two accounts give a ratio of 1.
  const MmtJSON doc = {{"meta", {{"startDate", "2025-01-01"}, {"endDate", "2025-01-02"}, {"totalAccounts", 2}}},
                       {"failures", {{{"errorType", "auth"}}, 7, {{"errorType", ""}}}}};
  ASSERT_TRUE(writeJSONFile(input, doc).has_value());
  auto result = writeFailureSummary(input, (tmp.path() / "out").string());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const std::string summaryFile = (*result)["summary_file"];
  EXPECT_EQ(mmtfs::path(summaryFile).filename(), "failure_summary_conversations_ab12cd34.json");
  EXPECT_EQ(mmtfs::path((*result)["merchant_file"].get<std::string>()).filename(),
            "failure_summary_conversations_ab12cd34.md");
  EXPECT_EQ((*result)["totalFailures"], 2);
  EXPECT_EQ((*result)["failureRatio"], 1);
  const MmtJSON summary = chattest::MustReadJSON(summaryFile);
  EXPECT_EQ(summary["errorCounts"], (MmtJSON{{"auth", 1}, {"unknown", 1}}));
  EXPECT_EQ(summary["meta"]["inputFile"], input);
  EXPECT_EQ(summary["meta"]["kind"], "conversations");
  EXPECT_EQ(strutil::ReadTestFile((*result)["merchant_file"].get<std::string>()),
            (*result)["merchantMessage"].get<std::string>() + "\n");

  // An empty `error` marks a row that must succeed; kind and scope are compared only there. A
  // filterId in the meta is trimmed and wins over the name, so " f9 " gives "f9" and not "team".
  struct Case {
    const char* name;
    MmtJSON doc;
    const char* kind;
    const char* scope;
    const char* error;
  } cases[] = {
      {"messages_team.json", {{"meta", {{"startDate", "a"}, {"endDate", "b"}}}}, "messages", "team", ""},
      {"messages_team.json",
       {{"meta", {{"startDate", "a"}, {"endDate", "b"}, {"filterId", " f9 "}}}},
       "messages",
       "f9",
       ""},
      {"conversations_x.json", {{"meta", {{"startDate", "a"}}}}, "", "",
       "chat file must include meta.startDate/meta.endDate"},
      {"export.json", {{"meta", {{"startDate", "a"}, {"endDate", "b"}}}}, "", "", "cannot infer chat file kind from name"},
  };
  for (const Case& c : cases) {
    // These files are never created: detection needs just the path and the document passed in.
    auto kind = detectFailureKind((tmp.path() / c.name).string(), c.doc);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(kind.has_value()) << c.name;
      EXPECT_EQ(kind->kind, c.kind);
      EXPECT_EQ(kind->scope, c.scope);
    } else {
      ASSERT_FALSE(kind.has_value()) << c.name;
      EXPECT_EQ(kind.error().Find()->Message, c.error);
      EXPECT_EQ(ReasonOf(kind.error()), "invalid_parameter_value");
    }
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

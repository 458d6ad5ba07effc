#include "app/chatanalysis/collect/parts_manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "errors/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;

using PmtJSON = jsonstrict::Value;
namespace pmtfs = std::filesystem;

// A conversations file with n conversations and the given meta.
std::string pmtWriteInput(const pmtfs::path& dir, const std::string& name, int n, PmtJSON meta) {
  PmtJSON doc = PmtJSON::object();
  doc["meta"] = std::move(meta);
  doc["conversations"] = PmtJSON::array();
  for (int i = 0; i < n; ++i) {
    doc["conversations"].push_back({{"conversationId", "c" + std::to_string(i)},
                                    {"sellerZelId", 1000 + i},
                                    {"selfZelId", 7},
                                    {"latestMessage", {{"text", "hi"}}},
                                    {"contactZelId", " b" + std::to_string(i) + " "}});
  }
  const std::string path = (dir / name).string();
  EXPECT_TRUE(writeJSONFile(path, doc).has_value());
  return path;
}

PmtJSON pmtDatedMeta() { return {{"startDate", "2025-01-01"}, {"endDate", "2025-01-01"}}; }

TEST(ChatPartsManifest, SplitWritesPartsAndManifest) {
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  PmtJSON meta = pmtDatedMeta();
  meta["filter_id"] = "f1";
  meta["scope"] = "ignored";
  meta["totalConversations"] = 999;
  const std::string input = pmtWriteInput(tmp.path(), "conversations_2025-01-01.json", 45, meta);
  const std::string out = (tmp.path() / "out").string();

  auto manifest = splitConversations(input, out, 20);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  EXPECT_EQ((*manifest)["totalParts"], 3);
  EXPECT_EQ((*manifest)["pendingParts"], 3);
  EXPECT_EQ((*manifest)["scope"], "f1");
  EXPECT_EQ((*manifest)["sourceTotalConversations"], 45);
  const std::string manifestFile = (*manifest)["manifest_file"];
  EXPECT_EQ(manifestFile, (pmtfs::path(out) / "conversations_2025-01-01_parts.manifest.json").string());
  EXPECT_FALSE(chattest::MustReadJSON(manifestFile).contains("manifest_file"));

  const int sizes[] = {20, 20, 5};
  for (int k = 1; k <= 3; ++k) {
    const PmtJSON& entry = (*manifest)["parts"][k - 1];
    EXPECT_EQ(entry["status"], "pending");
    EXPECT_EQ(entry["totalConversations"], sizes[k - 1]);
    EXPECT_EQ(entry["conversationStartIdx"], (k - 1) * 20);
    EXPECT_EQ(entry["conversationEndIdx"], std::min(k * 20, 45));
    EXPECT_EQ(entry["message_file"],
              (pmtfs::path(out) / ("messages_2025-01-01_part" + std::to_string(k) + ".json")).string());
    const PmtJSON part = chattest::MustReadJSON(entry["part_file"].get<std::string>());
    EXPECT_EQ(part["meta"]["filter_id"], "f1");  // copied from the source
    EXPECT_EQ(part["meta"]["scope"], "2025-01-01_part" + std::to_string(k));
    EXPECT_EQ(part["meta"]["totalConversations"], sizes[k - 1]);
    EXPECT_EQ(part["meta"]["part"], k);
    EXPECT_EQ(part["meta"]["sourceConversationFile"], input);
    ASSERT_EQ(part["conversations"].size(), static_cast<std::size_t>(sizes[k - 1]));
    const PmtJSON& first = part["conversations"][0];
    EXPECT_EQ(first["conversationId"], "c" + std::to_string((k - 1) * 20));
    EXPECT_EQ(first["sellerZelId"], std::to_string(1000 + (k - 1) * 20));
    EXPECT_FALSE(first.contains("selfZelId"));
    EXPECT_FALSE(first.contains("latestMessage"));
  }
}

TEST(ChatPartsManifest, StemsFollowTheInputName) {
  struct Case {
    const char* path;
    const char* conv;
    const char* msg;
    const char* scope;
  } cases[] = {
      {"/d/conversations.json", "conversations", "messages", ""},
      {"/d/conversations_team-a.json", "conversations_team-a", "messages_team-a", "team-a"},
      {"/d/conversations_.json", "conversations_", "messages_", ""},
      {"C:\\d\\export.v2.json", "export.v2", "messages_export.v2", "export.v2"},
  };
  for (const Case& c : cases) {
    const SplitStems s = splitArtifactStems(c.path);
    EXPECT_EQ(s.conversation, c.conv) << c.path;
    EXPECT_EQ(s.message, c.msg) << c.path;
    EXPECT_EQ(s.scope, c.scope) << c.path;
  }
}

TEST(ChatPartsManifest, PlainNamesAndEmptyInput) {
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  auto one = splitConversations(pmtWriteInput(tmp.path(), "conversations.json", 20, pmtDatedMeta()),
                                            tmp.path().string(), 20);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)["totalParts"], 1);
  EXPECT_EQ(chattest::MustReadJSON(tmp.path() / "conversations_part1.json")["meta"]["scope"], "part1");
  EXPECT_EQ((*one)["expectedMessageFiles"][0], (tmp.path() / "messages_part1.json").string());

  auto empty = splitConversations(pmtWriteInput(tmp.path(), "export.json", 0, pmtDatedMeta()),
                                              tmp.path().string(), 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)["totalParts"], 0);
  EXPECT_TRUE((*empty)["parts"].empty());
  EXPECT_TRUE((*empty)["partFiles"].empty());
  EXPECT_FALSE(pmtfs::exists(tmp.path() / "export_part1.json"));
  EXPECT_FALSE(manifestReadyToMerge(*empty));
}

TEST(ChatPartsManifest, SplitErrors) {
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  const std::string dated = pmtWriteInput(tmp.path(), "conversations_a.json", 3, pmtDatedMeta());
  const std::string undated = pmtWriteInput(tmp.path(), "conversations_b.json", 3, {{"startDate", "2025-01-01"}});
  struct Case {
    std::string input;
    std::int64_t chunk;
    const char* reason;
    const char* message;
  } cases[] = {
      {"  ", 20, "missing_required_parameter", "--input-file is required"},
      {dated, 0, "invalid_parameter_value", "--chunk-size must be greater than 0"},
      {undated, 20, "invalid_parameter_value", "conversation file must include meta.startDate/meta.endDate"},
  };
  for (const Case& c : cases) {
    auto r = splitConversations(c.input, (tmp.path() / "out").string(), c.chunk);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(ReasonOf(r.error()), c.reason);
    EXPECT_EQ(r.error().Find()->Message, c.message);
    EXPECT_EQ(errors::ExitCode(r.error()), std::string(c.reason) == "missing_required_parameter" ? 33 : 30);
  }
  EXPECT_FALSE(pmtfs::exists(tmp.path() / "out" / "conversations_b_parts.manifest.json"));
}

TEST(ChatPartsManifest, CountsPendingAndReadiness) {
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  const std::string present = (tmp.path() / "m1.json").string();
  std::ofstream(present) << "{}";
  const std::string absent = (tmp.path() / "missing.json").string();
  const auto manifestOf = [](std::vector<PmtJSON> parts) {
    PmtJSON m = PmtJSON::object();
    m["parts"] = parts;
    return m;
  };
  const PmtJSON ok = {{"part", 1}, {"status", "success"}, {"message_file", present}};
  const PmtJSON okPending = {{"part", 2}, {"status", "success"}, {"totalPendingConversations", 3}};
  const PmtJSON child = {{"part", 3}, {"status", "partial_success"}, {"child_resume_manifest", " x "}};
  const PmtJSON failed = {{"part", 4}, {"status", "failed"}, {"message_file", present}};
  const PmtJSON blank = {{"part", 5}, {"status", ""}};
  const PmtJSON odd = {{"part", 6}, {"status", "weird"}};
  const PmtJSON missingFile = {{"part", 7}, {"status", "success"}, {"message_file", absent}};

  EXPECT_TRUE(manifestPartPending(okPending));
  EXPECT_TRUE(manifestPartPending(child));
  EXPECT_TRUE(manifestPartPending(blank));
  EXPECT_FALSE(manifestPartPending(failed));
  EXPECT_FALSE(manifestPartPending(odd));

  const PmtJSON all = manifestOf({ok, okPending, child, failed, blank, odd});
  EXPECT_EQ(manifestStatusOf(all), (PmtJSON{{"totalParts", 6},
                                                      {"pendingParts", 4},
                                                      {"succeededParts", 1},
                                                      {"failedParts", 1},
                                                      {"completedParts", 1}}));
  EXPECT_EQ(nextPendingManifestPart(all), 2);
  EXPECT_EQ(nextPendingManifestPart(manifestOf({ok, failed})), 0);

  struct Case {
    std::vector<PmtJSON> parts;
    bool ready;
  } cases[] = {
      {{ok, failed}, true},
      {{failed, failed}, true},
      {{ok, okPending}, false},
      {{ok, odd}, false},
      {{ok, missingFile}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestReadyToMerge(manifestOf(c.parts)), c.ready);
}

TEST(ChatPartsManifest, UpdateRewritesEntryCountsAndNextPart) {
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  const std::string path = (tmp.path() / "x_parts.manifest.json").string();
  // No `parts`: entries come from partFiles, and the update makes them explicit.
  PmtJSON manifest = {{"partFiles", {"p1.json", "p2.json", "p3.json"}}, {"expectedMessageFiles", {"m1.json"}}};
  ASSERT_TRUE(writeJSONFile(path, manifest).has_value());
  ASSERT_EQ(manifestParts(manifest).size(), 3u);
  EXPECT_EQ(manifestParts(manifest)[2]["message_file"], "");

  ASSERT_TRUE(updateManifestPart(path, 1, {{"status", "success"}}).has_value());
  ASSERT_TRUE(updateManifestPart(path, 2, {{"status", "failed"}, {"errorMsg", "boom"}}).has_value());
  ASSERT_TRUE(updateManifestPart(path, 2, {{"errorMsg", nullptr}}).has_value());
  const PmtJSON after = chattest::MustReadJSON(path);
  ASSERT_EQ(after["parts"].size(), 3u);
  EXPECT_FALSE(after["parts"][1].contains("errorMsg"));
  EXPECT_EQ(after["parts"][1]["status"], "failed");
  const std::string stamp = after["parts"][1]["updatedAt"];
  EXPECT_EQ(stamp.size(), 25u);
  EXPECT_TRUE(stamp.ends_with("+08:00")) << stamp;
  EXPECT_EQ(after["nextPart"], 3);
  EXPECT_EQ(after["completedParts"], 1);
  EXPECT_EQ(after["failedParts"], 1);
  EXPECT_EQ(after["pendingParts"], 1);

  ASSERT_TRUE(updateManifestPart(path, 3, {{"status", "success"}}).has_value());
  EXPECT_TRUE(chattest::MustReadJSON(path)["nextPart"].is_null());

  auto missing = updateManifestPart(path, 9, {{"status", "success"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Message, "manifest part not found");
  EXPECT_TRUE(updateManifestPart("  ", 1, {}).has_value());
}

TEST(ChatPartsManifest, NextPartCommandQuotesThePath) {
  EXPECT_EQ(nextPartCommand("/d/it's_parts.manifest.json", 2).value_or(""),
            "sellbox workflow chat-analysis fetch-messages --resume-manifest '/d/it'\"'\"'s_parts.manifest.json' "
            "--part 2 --format json");
  EXPECT_FALSE(nextPartCommand(" ", 1).has_value());
  EXPECT_FALSE(nextPartCommand("/m.json", 0).has_value());
}

TEST(ChatPartsManifest, PendingManifestSplitsPendingRecords) {
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  PmtJSON meta = pmtDatedMeta();
  meta["scope"] = "shop";
  const std::string source = pmtWriteInput(tmp.path(), "conversations_shop.json", 5, meta);
  const PmtJSON conv = {{"conversationId", 42}, {"sellerZelId", " "}, {"contactZelId", " 9 "}, {"contactName", "A"}};
  const PmtJSON record = pendingConversation(conv, "run_budget_exceeded", "max run seconds reached");
  EXPECT_EQ(record, (PmtJSON{{"conversationId", "42"},
                             {"sellerZelId", nullptr},
                             {"contactZelId", "9"},
                             {"contactName", "A"},
                             {"reason", "run_budget_exceeded"},
                             {"message", "max run seconds reached"}}));

  auto manifest = writePendingManifest(source, "/base/messages_shop.json", tmp.path().string(),
                                                   {record, record}, 0);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  EXPECT_EQ((*manifest)["totalParts"], 2);  // chunk size 0 means one per part
  EXPECT_EQ((*manifest)["pendingOnly"], true);
  EXPECT_EQ((*manifest)["sourceTotalConversations"], 5);
  EXPECT_EQ((*manifest)["sourceConversationFile"], source);
  EXPECT_EQ((*manifest)["scope"], "pending_shop");
  EXPECT_EQ((*manifest)["expectedMessageFiles"][0], (tmp.path() / "messages_pending_shop_part1.json").string());
  const PmtJSON onDisk = chattest::MustReadJSON(tmp.path() / "conversations_pending_shop_parts.manifest.json");
  EXPECT_EQ(onDisk["baseMessageFile"], "/base/messages_shop.json");
  EXPECT_EQ(onDisk["manifest_file"], (tmp.path() / "conversations_pending_shop_parts.manifest.json").string());
  EXPECT_EQ(chattest::MustReadJSON(tmp.path() / "conversations_pending_shop.json")["meta"]["totalConversations"], 2);
}

TEST(ChatPartsManifest, FileNameSegmentsRefuseTraversal) {
  for (const char* good : {"all", "2025-01-01", "pending_f1.x"}) {
    EXPECT_TRUE(checkFileNameSegment("scope", good).has_value()) << good;
  }
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "sp ace"}) {
    auto r = checkFileNameSegment("scope", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(ReasonOf(r.error()), "invalid_parameter_value");
  }
  // A meta scope that would climb out of the output directory is refused.
  strutil::ScopedTempDir tmp{"chatsplit-pm"};
  PmtJSON meta = pmtDatedMeta();
  meta["scope"] = "../../evil";
  const std::string source = pmtWriteInput(tmp.path(), "export.json", 1, meta);
  auto r = writePendingManifest(source, "", (tmp.path() / "out").string(), {PmtJSON::object()}, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReasonOf(r.error()), "invalid_parameter_value");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

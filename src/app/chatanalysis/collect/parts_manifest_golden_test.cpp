// The parts manifest and the files the split writes beside it, byte for
// byte: a resumed run reads them back, and they are compared as written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using PmgJSON = jsonstrict::Value;
namespace pmgfs = std::filesystem;

// The file's text with the temporary directory named <dir> and update
// stamps named <now>.
std::string pmgText(const pmgfs::path& dir, const pmgfs::path& file) {
  std::string text = strutil::ReadTestFile(file);
  const std::string root = dir.string();
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
    text.replace(at, root.size(), "<dir>");
  }
  static const std::regex stamp(R"("updatedAt": "[^"]*")");
  return std::regex_replace(text, stamp, R"("updatedAt": "<now>")");
}

// A value as its callers print it, compact, keys in the order built.
std::string pmgCompact(const pmgfs::path& dir, const PmgJSON& value) {
  std::string text = jsonstrict::Encode(value);
  const std::string root = dir.string();
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
    text.replace(at, root.size(), "<dir>");
  }
  return text;
}

std::string pmgInput(const pmgfs::path& dir, const std::string& name, int n) {
  PmgJSON doc = *jsonstrict::Decode(R"({"meta":{"startDate":"2025-01-01","endDate":"2025-01-02","filter_id":"f1",
      "scope":"ignored","ratio":1.50,"totalConversations":999},"conversations":[]})");
  for (int i = 0; i < n; ++i) {
    doc["conversations"].push_back(
        {{"conversationId", "c" + std::to_string(i)}, {"sellerZelId", 1000 + i}, {"contactName", "N"}});
  }
  const std::string path = (dir / name).string();
  EXPECT_TRUE(writeJSONFile(path, doc).has_value());
  return path;
}

TEST(PartsManifestGolden, SplitFilesExactBytes) {
  strutil::ScopedTempDir tmp{"pmg"};
  const std::string input = pmgInput(tmp.path(), "conversations_shop.json", 3);
  auto manifest = splitConversations(input, (tmp.path() / "out").string(), 2);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  EXPECT_EQ(pmgText(tmp.path(), tmp.path() / "out/conversations_shop_parts.manifest.json"), R"({
  "chunkSize": 2,
  "completedParts": 0,
  "endDate": "2025-01-02",
  "expectedMessageFiles": [
    "<dir>/out/messages_shop_part1.json",
    "<dir>/out/messages_shop_part2.json"
  ],
  "failedParts": 0,
  "partFiles": [
    "<dir>/out/conversations_shop_part1.json",
    "<dir>/out/conversations_shop_part2.json"
  ],
  "parts": [
    {
      "conversationEndIdx": 2,
      "conversationStartIdx": 0,
      "message_file": "<dir>/out/messages_shop_part1.json",
      "part": 1,
      "part_file": "<dir>/out/conversations_shop_part1.json",
      "status": "pending",
      "totalConversations": 2
    },
    {
      "conversationEndIdx": 3,
      "conversationStartIdx": 2,
      "message_file": "<dir>/out/messages_shop_part2.json",
      "part": 2,
      "part_file": "<dir>/out/conversations_shop_part2.json",
      "status": "pending",
      "totalConversations": 1
    }
  ],
  "pendingParts": 2,
  "scope": "f1",
  "sourceConversationFile": "<dir>/conversations_shop.json",
  "sourceTotalConversations": 3,
  "startDate": "2025-01-01",
  "succeededParts": 0,
  "totalParts": 2
}
)");
  EXPECT_EQ(pmgText(tmp.path(), tmp.path() / "out/conversations_shop_part2.json"), R"({
  "conversations": [
    {
      "contactName": "N",
      "conversationId": "c2",
      "sellerZelId": "1002"
    }
  ],
  "meta": {
    "chunkSize": 2,
    "endDate": "2025-01-02",
    "filter_id": "f1",
    "part": 2,
    "ratio": 1.50,
    "scope": "shop_part2",
    "sourceConversationFile": "<dir>/conversations_shop.json",
    "sourceTotalConversations": 3,
    "startDate": "2025-01-01",
    "totalConversations": 1,
    "totalParts": 2
  }
}
)");
  // What the call returns (and the split prints) is the manifest in the
  // order it was built, and where it was written.
  EXPECT_EQ(pmgCompact(tmp.path(), *manifest),
            R"({"sourceConversationFile":"<dir>/conversations_shop.json","scope":"f1","startDate":"2025-01-01",)"
            R"("endDate":"2025-01-02","sourceTotalConversations":3,"chunkSize":2,"totalParts":2,)"
            R"("partFiles":["<dir>/out/conversations_shop_part1.json","<dir>/out/conversations_shop_part2.json"],)"
            R"("expectedMessageFiles":["<dir>/out/messages_shop_part1.json","<dir>/out/messages_shop_part2.json"],)"
            R"("parts":[{"part":1,"status":"pending","part_file":"<dir>/out/conversations_shop_part1.json",)"
            R"("message_file":"<dir>/out/messages_shop_part1.json","totalConversations":2,"conversationStartIdx":0,)"
            R"("conversationEndIdx":2},{"part":2,"status":"pending","part_file":"<dir>/out/conversations_shop_part2.json",)"
            R"("message_file":"<dir>/out/messages_shop_part2.json","totalConversations":1,"conversationStartIdx":2,)"
            R"("conversationEndIdx":3}],"pendingParts":2,"succeededParts":0,"failedParts":0,"completedParts":0,)"
            R"("manifest_file":"<dir>/out/conversations_shop_parts.manifest.json"})");

  const std::string empty = pmgInput(tmp.path(), "conversations.json", 0);
  ASSERT_TRUE(splitConversations(empty, (tmp.path() / "out").string(), 5).has_value());
  EXPECT_EQ(pmgText(tmp.path(), tmp.path() / "out/conversations_parts.manifest.json"), R"({
  "chunkSize": 5,
  "completedParts": 0,
  "endDate": "2025-01-02",
  "expectedMessageFiles": [],
  "failedParts": 0,
  "partFiles": [],
  "parts": [],
  "pendingParts": 0,
  "scope": "f1",
  "sourceConversationFile": "<dir>/conversations.json",
  "sourceTotalConversations": 0,
  "startDate": "2025-01-01",
  "succeededParts": 0,
  "totalParts": 0
}
)");
}

TEST(PartsManifestGolden, PendingFilesExactBytes) {
  strutil::ScopedTempDir tmp{"pmg"};
  const std::string source = pmgInput(tmp.path(), "conversations_shop.json", 4);
  const PmgJSON conv = {{"conversationId", 42}, {"sellerZelId", " "}, {"contactZelId", 9}, {"contactName", "A"}};
  const PmgJSON record = pendingConversation(conv, "run_budget_exceeded", "max run seconds reached");
  EXPECT_EQ(jsonstrict::Encode(record),
            R"({"conversationId":"42","sellerZelId":null,"contactZelId":"9","contactName":"A",)"
            R"("reason":"run_budget_exceeded","message":"max run seconds reached"})");
  EXPECT_EQ(jsonstrict::Encode(pendingConversation(PmgJSON::object(), "", "")),
            R"({"conversationId":"","sellerZelId":null,"contactZelId":null,"contactName":"","reason":"","message":""})");

  auto manifest =
      writePendingManifest(source, "/base/messages_shop.json", tmp.path().string(), {record}, 3);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  EXPECT_EQ(pmgCompact(tmp.path(), *manifest),
            R"({"sourceConversationFile":"<dir>/conversations_shop.json","scope":"pending_f1","startDate":"2025-01-01",)"
            R"("endDate":"2025-01-02","sourceTotalConversations":4,"chunkSize":3,"totalParts":1,)"
            R"("partFiles":["<dir>/conversations_pending_f1_part1.json"],)"
            R"("expectedMessageFiles":["<dir>/messages_pending_f1_part1.json"],)"
            R"("parts":[{"part":1,"status":"pending","part_file":"<dir>/conversations_pending_f1_part1.json",)"
            R"("message_file":"<dir>/messages_pending_f1_part1.json","totalConversations":1,"conversationStartIdx":0,)"
            R"("conversationEndIdx":1}],"pendingParts":1,"succeededParts":0,"failedParts":0,"completedParts":0,)"
            R"("manifest_file":"<dir>/conversations_pending_f1_parts.manifest.json",)"
            R"("pendingConversationFile":"<dir>/conversations_pending_f1.json",)"
            R"("baseMessageFile":"/base/messages_shop.json","pendingOnly":true})");
  EXPECT_EQ(pmgText(tmp.path(), tmp.path() / "conversations_pending_f1.json"), R"({
  "conversations": [
    {
      "contactName": "A",
      "contactZelId": "9",
      "conversationId": "42",
      "message": "max run seconds reached",
      "reason": "run_budget_exceeded",
      "sellerZelId": null
    }
  ],
  "meta": {
    "baseMessageFile": "/base/messages_shop.json",
    "endDate": "2025-01-02",
    "pendingOnly": true,
    "scope": "pending_f1",
    "sourceConversationFile": "<dir>/conversations_shop.json",
    "startDate": "2025-01-01",
    "totalConversations": 1
  }
}
)");
  EXPECT_EQ(pmgText(tmp.path(), tmp.path() / "conversations_pending_f1_parts.manifest.json"), R"({
  "baseMessageFile": "/base/messages_shop.json",
  "chunkSize": 3,
  "completedParts": 0,
  "endDate": "2025-01-02",
  "expectedMessageFiles": [
    "<dir>/messages_pending_f1_part1.json"
  ],
  "failedParts": 0,
  "manifest_file": "<dir>/conversations_pending_f1_parts.manifest.json",
  "partFiles": [
    "<dir>/conversations_pending_f1_part1.json"
  ],
  "parts": [
    {
      "conversationEndIdx": 1,
      "conversationStartIdx": 0,
      "message_file": "<dir>/messages_pending_f1_part1.json",
      "part": 1,
      "part_file": "<dir>/conversations_pending_f1_part1.json",
      "status": "pending",
      "totalConversations": 1
    }
  ],
  "pendingConversationFile": "<dir>/conversations_pending_f1.json",
  "pendingOnly": true,
  "pendingParts": 1,
  "scope": "pending_f1",
  "sourceConversationFile": "<dir>/conversations_shop.json",
  "sourceTotalConversations": 4,
  "startDate": "2025-01-01",
  "succeededParts": 0,
  "totalParts": 1
}
)");
}

TEST(PartsManifestGolden, UpdatedManifestExactBytes) {
  strutil::ScopedTempDir tmp{"pmg"};
  const pmgfs::path path = tmp.path() / "x_parts.manifest.json";
  // An older manifest: no entries, only the file lists, and a key of its own.
  ASSERT_TRUE(writeJSONFile(path.string(), *jsonstrict::Decode(R"({"note":"kept","nextPart":7,
      "partFiles":["p1.json","p2.json",3],"expectedMessageFiles":["m1.json"],"totalParts":1})"))
                  .has_value());
  ASSERT_TRUE(updateManifestPart(path.string(), 1,
                                             {{"status", "success"}, {"messageCount", 3}, {"part_file", nullptr}})
                  .has_value());
  ASSERT_TRUE(updateManifestPart(path.string(), 3, {{"status", "failed"}}).has_value());
  EXPECT_EQ(pmgText(tmp.path(), path), R"({
  "completedParts": 1,
  "expectedMessageFiles": [
    "m1.json"
  ],
  "failedParts": 1,
  "nextPart": 2,
  "note": "kept",
  "partFiles": [
    "p1.json",
    "p2.json",
    3
  ],
  "parts": [
    {
      "messageCount": 3,
      "message_file": "m1.json",
      "part": 1,
      "status": "success",
      "updatedAt": "<now>"
    },
    {
      "message_file": "",
      "part": 2,
      "part_file": "p2.json",
      "status": "pending"
    },
    {
      "message_file": "",
      "part": 3,
      "part_file": "3",
      "status": "failed",
      "updatedAt": "<now>"
    }
  ],
  "pendingParts": 1,
  "succeededParts": 1,
  "totalParts": 3
}
)");
  ASSERT_TRUE(updateManifestPart(path.string(), 2, {{"status", "partial_success"}}).has_value());
  const std::string done = pmgText(tmp.path(), path);
  EXPECT_NE(done.find(R"("nextPart": null,)"), std::string::npos) << done;
}

TEST(PartsManifestGolden, EntriesReadLeniently) {
  strutil::ScopedTempDir tmp{"pmg"};
  const std::string present = (tmp.path() / "m.json").string();
  std::ofstream(present) << "{}";
  struct Case {
    const char* entry;  // one part entry, as JSON text
    bool pending;
    std::int64_t part;  // the part a manifest of this entry alone names next (0 = none)
  };
  const Case cases[] = {
      {R"({"part":1,"status":"success"})", false, 0},
      {R"({"part":"2","status":"pending"})", true, 2},
      {R"({"part":" 3 ","status":null})", true, 3},
      {R"({"part":4.9})", true, 4},
      {R"({"part":true,"status":"weird"})", false, 0},
      {R"({"part":"x"})", true, 0},
      {R"({"part":5,"status":"success","totalPendingConversations":"2"})", true, 5},
      {R"({"part":6,"status":"success","totalPendingConversations":0.5})", false, 0},
      {R"({"part":7,"status":"success","child_resume_manifest":0})", true, 7},
      {R"({"part":8,"status":"failed","child_resume_manifest":"  "})", false, 0},
      {R"({"part":9,"status":"failed","child_resume_manifest":{}})", true, 9},
      {R"({"part":10,"status":1})", false, 0},
  };
  for (const Case& c : cases) {
    const PmgJSON entry = *jsonstrict::Decode(c.entry);
    EXPECT_EQ(manifestPartPending(entry), c.pending) << c.entry;
    PmgJSON manifest = {{"parts", PmgJSON::array({entry})}};
    EXPECT_EQ(nextPendingManifestPart(manifest), c.part) << c.entry;
  }

  // Non-object entries are passed over; no object entry left: the file lists.
  const PmgJSON mixed = *jsonstrict::Decode(R"({"parts":[1,"x",{"part":2,"status":"success"}],"partFiles":["a"]})");
  ASSERT_EQ(manifestParts(mixed).size(), 1u);
  EXPECT_EQ(jsonstrict::Encode(manifestParts(mixed)[0]), R"({"part":2,"status":"success"})");
  const PmgJSON lists = *jsonstrict::Decode(R"({"parts":[1],"partFiles":["a",null,2.5],"expectedMessageFiles":"m"})");
  std::string derived;
  for (const PmgJSON& e : manifestParts(lists)) derived += jsonstrict::Encode(e) + "\n";
  EXPECT_EQ(derived,
            "{\"part\":1,\"status\":\"pending\",\"part_file\":\"a\",\"message_file\":\"\"}\n"
            "{\"part\":2,\"status\":\"pending\",\"part_file\":\"\",\"message_file\":\"\"}\n"
            "{\"part\":3,\"status\":\"pending\",\"part_file\":\"2.5\",\"message_file\":\"\"}\n");
  EXPECT_EQ(jsonstrict::Encode(manifestStatusOf(lists)),
            R"({"totalParts":3,"pendingParts":3,"succeededParts":0,"failedParts":0,"completedParts":0})");

  // Ready to merge: every entry finished and its message file (when named) there.
  const auto ready = [](std::string text) { return manifestReadyToMerge(*jsonstrict::Decode(text)); };
  EXPECT_TRUE(ready(R"({"parts":[{"status":"success","message_file":")" + present + R"("},{"status":"failed"}]})"));
  EXPECT_FALSE(ready(R"({"parts":[{"status":"success","message_file":")" + present + R"(x"}]})"));
  EXPECT_FALSE(ready(R"({"parts":[{"status":"success","totalPendingConversations":1}]})"));
  EXPECT_FALSE(ready(R"({"parts":[]})"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

// The reception snapshot's index.json byte for byte, and which shapes of an
// index (and of its entries) a directory without a marker may have and
// still be taken for a snapshot this program wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace rigfs = std::filesystem;
using RigJSON = jsonstrict::Value;


// Gives each test its own temporary directory and a snapshot path inside it. Tests call replace()
// to write a known two-strategy snapshot and then compare, edit or validate its index.
class ReceptionIndexGolden : public ::testing::Test {
  strutil::ScopedTempDir tmp_{"rig"};

 protected:
  // The path is made canonical because the index stores absolute paths and the tests compare them
  // as text; a temporary directory reached through a symlink would otherwise have two spellings.
  // The "snap" directory itself is not created here, that is left to replace().
  void SetUp() override { dir_ = (rigfs::canonical(tmp_.path()) / "snap").string(); }

  // A full record (a numeric id and stamp, a topic and description the
  // encoder escapes and shortens) and one with a topic alone.
  void replace() {
    // Each value exercises one conversion: the numeric id 7 is written as the text "7", the stamp
    // stays a number, the line break in the description becomes a space, and the 130 x's push the
    // description past the length the index keeps, so it ends in "...".
    const RigJSON full = {{"strategyId", 7},
                          {"topic", "Greet <VIP> & co"},
                          {"description", std::string("line one\nline two ") + std::string(130, 'x')},
                          {"content", "Hello buyer"},
                          {"gmtModified", 1700000000000}};
    // The second record has only a topic, which shows what missing members turn into: empty text
    // for id and description, null for the stamp and 0 for contentChars. ASSERT_TRUE needs a
    // function returning void, which is why the helper hands nothing back.
    auto r = replaceReceptionSnapshot("AUTO_RECEPTION", dir_, dir_ + "/index.json", {"a1", "a2"},
                                                  {full, RigJSON{{"topic", "Bare"}}});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  std::string index() const { return (rigfs::path(dir_) / "index.json").string(); }

  std::string dir_;
};

// Only the time and the temporary path differ between runs, so these two are replaced by
// placeholders and all other bytes must match. The digest is left as it is, which also pins that
// it depends on neither of them.
TEST_F(ReceptionIndexGolden, ExactBytes) {
  replace();
  static const std::regex stamp(R"("generatedAt": "[^"]*")");
  std::string text = std::regex_replace(strutil::ReadTestFile(index()), stamp, R"("generatedAt": "<now>")");
  // Repeats until no occurrence is left: outputDir and the file and path of both strategies, five
  // in all. It ends because the placeholder does not contain the path it replaces.
  for (std::size_t at = text.find(dir_); at != std::string::npos; at = text.find(dir_)) text.replace(at, dir_.size(), "<dir>");
  EXPECT_EQ(text, R"({
  "artifactIds": [
    "a1",
    "a2"
  ],
  "count": 2,
  "generatedAt": "<now>",
  "outputDir": "<dir>",
  "sceneType": "AUTO_RECEPTION",
  "snapshotDigest": "sha256:e326099468433296713884e77203d10207b21864e2396317e7177ee0548e7e6b",
  "strategies": [
    {
      "contentChars": 11,
      "description": "line one line two xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...",
      "file": "<dir>/01_Greet _VIP_ \u0026 co/SKILL.md",
      "gmtModified": 1700000000000,
      "index": 1,
      "path": "<dir>/01_Greet _VIP_ \u0026 co/SKILL.md",
      "sceneType": "AUTO_RECEPTION",
      "strategyId": "7",
      "topic": "Greet \u003cVIP\u003e \u0026 co"
    },
    {
      "contentChars": 0,
      "description": "",
      "file": "<dir>/02_Bare/SKILL.md",
      "gmtModified": null,
      "index": 2,
      "path": "<dir>/02_Bare/SKILL.md",
      "sceneType": "AUTO_RECEPTION",
      "strategyId": "",
      "topic": "Bare"
    }
  ]
}
)");
  // Written as it was, it reads back as a snapshot of this program's.
  rigfs::remove(rigfs::path(dir_) / std::string(kReceptionSnapshotMarkerName));
  // The validator returns the problem it found, so nullopt means the directory was accepted.
  EXPECT_EQ(validateLegacyReceptionSnapshot(dir_, "AUTO_RECEPTION"), std::nullopt);
}

// Each case changes one thing in a freshly written index and names the exact message expected.
// Since validation reports a single problem, the table also fixes which check speaks first when an
// edit breaks more than one rule.
TEST_F(ReceptionIndexGolden, IndexShapes) {
  struct Case {
    std::string name;
    std::function<void(RigJSON&)> edit;
    std::string problem;  // "" = accepted
  };
  // Numbers may also arrive as text, so a count of "2" passes. A missing key and a null one
  // differ: erasing count fails the schema check, while a null count passes that and fails the
  // comparison with the strategies. Renaming a topic is caught through the directory name, which
  // is built from it, and changed descriptions, sizes and stamps are caught against the SKILL.md
  // files.
  const std::vector<Case> cases = {
      {"as written", [](RigJSON&) {}, ""},
      {"count as text", [](RigJSON& v) { v["count"] = "2"; }, ""},
      {"index as text", [](RigJSON& v) { v["strategies"][0]["index"] = "1"; }, ""},
      {"contentChars as text", [](RigJSON& v) { v["strategies"][0]["contentChars"] = "11"; }, ""},
      {"strategyId as number", [](RigJSON& v) { v["strategies"][0]["strategyId"] = 7; }, ""},
      {"unknown key", [](RigJSON& v) { v["extra"] = 1; }, "index.json does not match the legacy sellbox schema"},
      {"missing key", [](RigJSON& v) { v.erase("count"); }, "index.json does not match the legacy sellbox schema"},
      {"null member", [](RigJSON& v) { v["count"] = nullptr; }, "index count does not match strategies"},
      {"not an object", [](RigJSON& v) { v = RigJSON::array(); },
       "index.json cannot be parsed: cannot decode JSON array into an object"},
      {"sceneType number", [](RigJSON& v) { v["sceneType"] = 1; }, "index sceneType does not match AUTO_RECEPTION"},
      {"other scene", [](RigJSON& v) { v["sceneType"] = "CHAT_RECEPTION"; },
       "index sceneType does not match AUTO_RECEPTION"},
      {"outputDir blank", [](RigJSON& v) { v["outputDir"] = ""; },
       "index outputDir does not match the snapshot directory"},
      {"outputDir elsewhere", [](RigJSON& v) { v["outputDir"] = "/elsewhere"; },
       "index outputDir does not match the snapshot directory"},
      {"artifactIds object", [](RigJSON& v) { v["artifactIds"] = RigJSON::object(); },
       "index artifactIds is not an array"},
      {"generatedAt bad", [](RigJSON& v) { v["generatedAt"] = "yesterday"; }, "index generatedAt is invalid"},
      {"generatedAt number", [](RigJSON& v) { v["generatedAt"] = 1; }, "index generatedAt is invalid"},
      {"strategies object", [](RigJSON& v) { v["strategies"] = RigJSON::object(); },
       "index strategies is not an array"},
      {"count off", [](RigJSON& v) { v["count"] = 3; }, "index count does not match strategies"},
      {"count fraction", [](RigJSON& v) { v["count"] = 2.5; }, ""},
      {"entry not object", [](RigJSON& v) { v["strategies"][0] = "x"; }, "strategy 1 is not an object"},
      {"entry unknown key", [](RigJSON& v) { v["strategies"][1]["extra"] = 1; },
       "strategy 2 does not match the legacy sellbox schema"},
      {"entry missing key", [](RigJSON& v) { v["strategies"][1].erase("file"); },
       "strategy 2 does not match the legacy sellbox schema"},
      {"entry index off", [](RigJSON& v) { v["strategies"][1]["index"] = 1; }, "strategy 2 has an invalid index"},
      {"entry index null", [](RigJSON& v) { v["strategies"][0]["index"] = nullptr; },
       "strategy 1 has an invalid index"},
      {"entry scene number", [](RigJSON& v) { v["strategies"][0]["sceneType"] = 1; },
       "strategy 1 sceneType does not match AUTO_RECEPTION"},
      {"entry topic blank", [](RigJSON& v) { v["strategies"][0]["topic"] = "  "; }, "strategy 1 is missing topic"},
      {"entry file blank", [](RigJSON& v) { v["strategies"][0]["file"] = ""; },
       "strategy 1 has incomplete file paths"},
      {"entry path other", [](RigJSON& v) { v["strategies"][0]["path"] = "/x/SKILL.md"; },
       "strategy 1 file and path do not match"},
      {"entry file outside",
       [](RigJSON& v) {
         // Both members get the same outside path. Changing file alone would trip the check that
         // file and path agree, as the case before this one shows, and the escape check would not
         // be reached.
         v["strategies"][0]["file"] = "/elsewhere/01_x/SKILL.md";
         v["strategies"][0]["path"] = "/elsewhere/01_x/SKILL.md";
       },
       "strategy 1 file path escapes the snapshot directory"},
      {"entry topic renamed", [](RigJSON& v) { v["strategies"][0]["topic"] = "Other"; },
       "strategy 1 directory does not match the legacy sellbox naming rule"},
      {"entry description", [](RigJSON& v) { v["strategies"][1]["description"] = "d"; },
       "strategy file \"02_Bare/SKILL.md\" metadata does not match index.json"},
      {"entry contentChars", [](RigJSON& v) { v["strategies"][1]["contentChars"] = 1; },
       "strategy file \"02_Bare/SKILL.md\" metadata does not match index.json"},
      {"entry stamp", [](RigJSON& v) { v["strategies"][0]["gmtModified"] = 1; },
       "strategy file \"01_Greet _VIP_ & co/SKILL.md\" metadata does not match index.json"},
      {"digest", [](RigJSON& v) { v["snapshotDigest"] = "sha256:00"; },
       "index snapshotDigest does not match strategies"},
  };
  for (const Case& c : cases) {
    // Starts over for each case, so that no edit carries into the next one.
    rigfs::remove_all(dir_);
    replace();
    // Without its marker the directory can only be recognised by its contents, which is the
    // situation these cases are about.
    rigfs::remove(rigfs::path(dir_) / std::string(kReceptionSnapshotMarkerName));
    RigJSON v = RigJSON::parse(strutil::ReadTestFile(index()));
    c.edit(v);
    // The text written back comes from dump and not from the program's own writer. That the
    // unedited case is still accepted shows that values are compared, not bytes.
    strutil::WriteTestFile(index(), v.dump(2));
    const auto problem = validateLegacyReceptionSnapshot(dir_, "AUTO_RECEPTION");
    // An accepted index gives nullopt, which value_or turns into the empty text the table uses for
    // acceptance.
    EXPECT_EQ(problem.value_or(""), c.problem) << c.name;
  }
}

// Edits the raw text, because these shapes cannot be made through a parsed value: parsing keeps
// one of two equal keys, and broken JSON does not parse at all.
TEST_F(ReceptionIndexGolden, IndexTexts) {
  struct Case {
    std::string name;
    std::function<std::string(std::string)> edit;
    std::string problem;  // a prefix; "" = accepted
  };
  // With a repeated key the last one counts. Putting a count of 9 before the real 2 is accepted,
  // while putting it after gives 9 against two strategies and is refused. The 10 characters
  // replaced in the second case are exactly the text "count": 2 with its quotes.
  const std::vector<Case> cases = {
      {"duplicate key, the last right",
       [](std::string t) { return t.replace(t.find("\"count\""), 0, "\"count\": 9,\n  "); }, ""},
      {"duplicate key, the last wrong",
       [](std::string t) { return t.replace(t.find("\"count\": 2"), 10, "\"count\": 2,\n  \"count\": 9"); },
       "index count does not match strategies"},
      {"not JSON", [](std::string) { return std::string("{"); }, "index.json cannot be parsed: "},
  };
  for (const Case& c : cases) {
    rigfs::remove_all(dir_);
    replace();
    rigfs::remove(rigfs::path(dir_) / std::string(kReceptionSnapshotMarkerName));
    strutil::WriteTestFile(index(), c.edit(strutil::ReadTestFile(index())));
    const std::string problem = validateLegacyReceptionSnapshot(dir_, "AUTO_RECEPTION").value_or("");
    // Acceptance needs its own branch, since an empty prefix would match any message. Refusals are
    // compared by prefix because the parser's own wording follows the fixed part for broken JSON.
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.name << ": " << problem;
    }
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

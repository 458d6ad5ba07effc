// The reception snapshot's managed-directory marker and its stale marker,
// byte for byte, and how each shape of them is read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace rmgfs = std::filesystem;

// Replaces the creation time, the one value that changes from run to run. The managed-directory
// marker has no createdAt, so its text comes back untouched.
std::string rmgRead(const rmgfs::path& p) {
  static const std::regex stamp(R"("createdAt": "[^"]*")");
  return std::regex_replace(strutil::ReadTestFile(p), stamp, R"("createdAt": "<now>")");
}

// Covers the three texts written here: the managed marker inside the directory, the stale marker
// after a change that took effect, and the stale marker after a change whose outcome is not known.
TEST(ReceptionMarkersGolden, ExactBytes) {
  strutil::ScopedTempDir tmp{"rmg"};
  const rmgfs::path dir = tmp.path() / "snap";
  rmgfs::create_directories(dir);
  ASSERT_TRUE(writeReceptionSnapshotMarkerExclusive(dir.string(), "pre<sale>").has_value());
  EXPECT_EQ(rmgRead(dir / std::string(kReceptionSnapshotMarkerName)), R"({
  "managedBy": "sellbox.workflow.chat-analysis.reception-strategy",
  "sceneType": "pre\u003csale\u003e",
  "version": 1
}
)");

  // The stale marker lies beside the snapshot directory and not in it, as snap.stale.json next to
  // snap.
  const std::string stale = dir.string() + ".stale.json";
  // The id is passed with spaces around it and must be stored trimmed, as "42". This form says
  // that the change succeeded and only the snapshot is out of date.
  markReceptionSnapshotStale(dir.string(), "presale", " 42 ", "delete", errors::New("boom"));
  EXPECT_EQ(rmgRead(stale), R"({
  "createdAt": "<now>",
  "mutation": "delete",
  "mutationSucceeded": true,
  "reason": "boom",
  "sceneType": "presale",
  "snapshotRefreshed": false,
  "strategyId": "42"
}
)");
  // Writes to the same path, so the expected text also shows that the earlier marker is fully
  // replaced. A blank id becomes null, and mutationSucceeded is null and not false, because the
  // outcome is open.
  markReceptionSnapshotOutcomeUnknown(dir.string(), "presale", "  ", true, errors::New("lost"));
  EXPECT_EQ(rmgRead(stale), R"({
  "createdAt": "<now>",
  "mutation": "save",
  "mutationOutcome": "unknown",
  "mutationSucceeded": null,
  "reason": "lost",
  "sceneType": "presale",
  "snapshotRefreshed": true,
  "strategyId": null
}
)");
}

// Writes one marker text after another into the same directory and checks whether it is taken as
// this program's own for the scene "presale".
TEST(ReceptionMarkersGolden, MarkerShapes) {
  strutil::ScopedTempDir tmp{"rmg"};
  const rmgfs::path dir = tmp.path() / "snap";
  rmgfs::create_directories(dir);
  const std::string by = R"("managedBy":"sellbox.workflow.chat-analysis.reception-strategy")";
  struct Case {
    std::string text;
    bool ours;
  };
  // The version may be the integer 1 or text that trims to "1", but 1.0, true and null are
  // refused. An unknown extra key does no harm, while a missing version, another scene or another
  // managedBy does.
  const std::vector<Case> cases{
      {"{" + by + R"(,"sceneType":"presale","version":1})", true},
      {"{" + by + R"(,"sceneType":"presale","version":"1"})", true},
      {"{" + by + R"(,"sceneType":"presale","version":" 1 "})", true},
      {"{" + by + R"(,"sceneType":"presale","version":1,"extra":[]})", true},
      {"{" + by + R"(,"sceneType":"presale","version":1.0})", false},
      {"{" + by + R"(,"sceneType":"presale","version":true})", false},
      {"{" + by + R"(,"sceneType":"presale","version":2})", false},
      {"{" + by + R"(,"sceneType":"presale","version":null})", false},
      {"{" + by + R"(,"sceneType":"presale"})", false},
      {"{" + by + R"(,"sceneType":"aftersale","version":1})", false},
      {"{" + by + R"(,"sceneType":["presale"],"version":1})", false},
      {R"({"managedBy":"someone","sceneType":"presale","version":1})", false},
      {R"({"managedBy":1,"sceneType":"presale","version":1})", false},
      {R"({"sceneType":"presale","version":1})", false},
      {"null", false},
  };
  const rmgfs::path marker = dir / std::string(kReceptionSnapshotMarkerName);
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the validator reads it.
    std::ofstream(marker, std::ios::trunc) << c.text;
    auto r = validateManagedReceptionSnapshotMode(dir.string(), "presale", false);
    EXPECT_EQ(r.has_value(), c.ours) << c.text;
    // The message is looked at only for an expected refusal that did happen, since a successful
    // result holds no error to read.
    if (!c.ours && !r.has_value()) {
      EXPECT_NE(r.error().Text().find("the managed-directory marker is invalid or belongs to another scene"),
                std::string::npos)
          << c.text << ": " << r.error().Text();
    }
  }
}

// Checks that a save is refused unless the stale marker is absent or states that the earlier
// change succeeded. The snapshot directory is never created, as the decision rests on the marker
// beside it alone.
TEST(ReceptionMarkersGolden, StaleMarkerShapes) {
  strutil::ScopedTempDir tmp{"rmg"};
  const std::string dir = (tmp.path() / "snap").string();
  const std::string stale = dir + ".stale.json";
  struct Case {
    std::string text;  // "" = no file
    bool refused;
    std::string earlier;  // how the refusal names the earlier save
  };
  // Unreadable, incomplete or misspelt markers count as unknown, so damage to the file cannot open
  // the way for a second save. The id 42 is quoted alike whether stored as text or number, and a
  // blank or null id is left out of the sentence.
  const std::vector<Case> cases{
      {"", false, ""},
      {R"({"mutationOutcome":"unknown","strategyId":"42"})", true, "of an earlier save of strategyId \"42\" is unknown"},
      {R"({"mutationOutcome":"unknown","strategyId":42})", true, "of an earlier save of strategyId \"42\" is unknown"},
      {R"({"mutationOutcome":"unknown","strategyId":" "})", true, "of an earlier save is unknown"},
      {R"({"mutationOutcome":"unknown","strategyId":null})", true, "of an earlier save is unknown"},
      {R"({"mutationOutcome":"unknown"})", true, "of an earlier save is unknown"},
      // Only a marker that says the change took effect lets the next one go.
      {R"({"mutationOutcome":"Unknown"})", true, "of an earlier save is unknown"},
      {R"({"mutationOutcome":" unknown"})", true, "of an earlier save is unknown"},
      {R"({"mutationOutcome":null})", true, "of an earlier save is unknown"},
      {R"({"mutationSucceeded":true})", false, ""},
      {R"({"mutationSucceeded":false})", true, "of an earlier save is unknown"},
      {R"({})", true, "of an earlier save is unknown"},
      {"null", true, "of an earlier save is unknown"},
      {R"([1])", true, "of an earlier save is unknown"},
      {"not json", true, "of an earlier save is unknown"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's marker, which the first row relies on, having no file at all.
    // Removing a file that is not there is no error for std::filesystem.
    rmgfs::remove(stale);
    if (!c.text.empty()) std::ofstream(stale) << c.text;
    auto r = refuseWhileReceptionOutcomeUnknown(dir, "presale", "save");
    EXPECT_EQ(!r.has_value(), c.refused) << c.text;
    if (!r.has_value()) {
      EXPECT_NE(r.error().Text().find(c.earlier), std::string::npos) << c.text << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

// Tests of the reception strategy snapshots: directory names, frontmatter and digests, then the snapshot
// life cycle on disk (first download, replacement, unmanaged and legacy directories, stale and unsettled markers).
// The ReceptDir fixture makes a fresh temporary directory the working directory, so every path is relative to
// a clean delivery root; a legacy snapshot is a replacement's output with its marker file removed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/chatanalysis/reception/reception_payload.hpp"
#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "app/chatanalysis/reception/reception_write.hpp"
#include "artifact/store.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "output/files.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;

namespace receptfs = std::filesystem;
using ReceptJSON = jsonstrict::Value;


// The stamp is taken as a JSON value so that a test can pass a string such as "t2", an integer
// such as 5 or a raw number literal. The description is derived from the id, so id "s1" gives
// "desc s1". The default content "Hello buyer" is what the visibility checks in ReceptLists
// compare against.
ReceptJSON receptRecord(const std::string& id, const std::string& topic, ReceptJSON stamp,
                        const std::string& content = "Hello buyer") {
  return ReceptJSON{{"strategyId", id}, {"topic", topic}, {"description", "desc " + id},
                    {"content", content}, {"gmtModified", std::move(stamp)}};
}

// Each test runs in a fresh delivery root (the working directory).
class ReceptDir : public ::testing::Test {
  // Declared before cwd_ because cwd_ is built from its path. Members are destroyed in reverse
  // order, so the working-directory guard also goes before the directory does.
  strutil::ScopedTempDir tempDir_{"recept"};
  strutil::ScopedWorkingDir cwd_{tempDir_.path()};

 protected:
  void SetUp() override {
    // The root is read back from the process rather than from tempDir_, because the tests compare
    // whole path strings, and a temporary path that runs through a symbolic link can differ from
    // what the process reports.
    root_ = receptfs::current_path();
    dir_ = (root_ / "reception_strategies" / "auto_reception").string();
  }

  // Resolves the paths as a mutating run and then writes the snapshot, as the path check and the
  // replacement are used together. A failed replacement is recorded as a test failure and yields a
  // null value.
  ReceptJSON replace(const std::vector<ReceptJSON>& records) {
    auto paths = receptionSnapshotPathsMode("AUTO_RECEPTION", "", "", true);
    EXPECT_TRUE(paths) << (paths ? "" : paths.error().Text());
    auto result = replaceReceptionSnapshot("AUTO_RECEPTION", paths->dir, paths->index, {}, records);
    EXPECT_TRUE(result) << (result ? "" : result.error().Text());
    return result ? *result : ReceptJSON();
  }

  // A legacy snapshot: what a replacement writes, without the marker.
  void makeLegacy() {
    // Position and topic give the directories 01_Welcome and 02_Late, and the touch cases further
    // down name them literally. The stamp "t2" is searched for in the skill text there too, so
    // these two records cannot be changed alone.
    replace({receptRecord("s1", "Welcome", "2026-01-01 10:00:00"), receptRecord("s2", "Late", "t2")});
    receptfs::remove(receptfs::path(dir_) / ".reception-snapshot.json");
  }

  // Gives "accepted" or the error text, and checks on the way that a refusal carries the
  // unmanaged-directory subreason. With mutating set, the call is not a pure query: on a legacy
  // snapshot it also writes the marker.
  std::string unmanagedDetail(bool mutating) {
    auto paths = receptionSnapshotPathsMode("AUTO_RECEPTION", "", "", mutating);
    if (paths) return "accepted";
    const errors::Structured* s = paths.error().Find();
    EXPECT_TRUE(s != nullptr && s->Subreason == "unmanaged_snapshot_directory") << paths.error().Text();
    return paths.error().Text();
  }

  receptfs::path root_;
  // The default target for AUTO_RECEPTION, kept as a string because the tests append suffixes such
  // as ".stale.json" to it to reach files beside the directory.
  std::string dir_;
};

// The position is padded to at least two digits and never cut, so 100 stays "100". A topic that
// leaves nothing usable, such as dots or blanks, falls back to "strategy_" and the position.
TEST(ReceptNames, DirectoryNamesAndShortening) {
  struct Case {
    std::string topic;
    int position;
    std::string want;
  };
  const std::string longTopic(200, 'x');
  // 79 letters, a dot and a "z" make 81 characters. The cut at 80 drops only the "z", so the name
  // ends in a dot, which is expected to stay.
  const std::string cutAtDot = std::string(79, 'y') + ".z";
  // A run of forbidden characters becomes one underscore: in the "x" case the bytes 0x01, NUL and
  // "/" together give "x_y". A lone NUL therefore gives "_" and not the fallback name. The limit
  // counts characters, not bytes: one three-byte character and 79 letters make 80. Strings with an
  // embedded NUL need an explicit length, or the literal would end at the NUL.
  const std::vector<Case> cases = {
      {"a/b: c?", 1, "01_a_b_ c_"},
      {"...", 1, "01_strategy_1"},
      {"  ", 2, "02_strategy_2"},
      {"Late answer", 100, "100_Late answer"},
      {"tab\t\tand  spaces", 3, "03_tab and spaces"},
      {longTopic, 4, "04_" + std::string(80, 'x')},
      {cutAtDot, 5, "05_" + std::string(79, 'y') + "."},
      {"\xE5\x90\x8D" + std::string(90, 'a'), 6,
       "06_\xE5\x90\x8D" + std::string(79, 'a')},
      {std::string("bad\0name", 8), 7, "07_bad_name"},
      {std::string("x\x01\0/y\x1b[1m z\x7f\vw", 14), 8, "08_x_y_[1m z_w"},
      {std::string("\0", 1), 9, "09__"},
      // Bidirectional overrides and zero-width characters from a remote topic.
      {"gpj.\xE2\x80\xAE" "exe", 10, "10_gpj.exe"},
      {"\xE2\x80\x8B\xE2\x81\xA6" "a\xEF\xBB\xBF" "b\xE2\x81\xA9", 11, "11_ab"},
      {"\xE2\x80\xAE", 12, "12_strategy_12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strategyDirName(ReceptJSON{{"topic", c.topic}}, c.position), c.want) << c.topic;
  }
  const std::string d120(120, 'd');
  // Text of exactly the limit is untouched. One character more keeps 119 and appends three dots,
  // so the result is 122 characters long and the limit does not bound the output length.
  EXPECT_EQ(shortenChat(d120, 120), d120);
  EXPECT_EQ(shortenChat(d120 + "e", 120), std::string(119, 'd') + "...");
  EXPECT_EQ(shortenChat(" two\nlines ", 120), "two lines");
}

TEST(ReceptFrontmatter, QuotingAndMissingFences) {
  // One input covers the scalar forms: single quotes, double quotes, and a double-quoted value
  // whose escape \q is not valid, which loses its quotes but keeps the backslash. An indented line
  // is no field, and a colon needs no space after it.
  const auto fm = chatSplitFrontmatter(
      "---\nname: 'Hello'\ntopic: \"Hello\"\nbad: \"a\\qb\"\n  indented: no\nkey-1:plain\n---\n\n body text \n");
  EXPECT_EQ(fm.fields.at("name"), "Hello");
  EXPECT_EQ(fm.fields.at("topic"), "Hello");
  EXPECT_EQ(fm.fields.at("bad"), "a\\qb");
  EXPECT_EQ(fm.fields.at("key-1"), "plain");
  EXPECT_FALSE(fm.fields.contains("indented"));
  EXPECT_EQ(fm.body, "body text");
  // Without both the opening and the closing fence there is no frontmatter at all: no field is
  // taken from the half that is there, and the whole trimmed text becomes the body.
  for (const std::string text : {"name: x\n---\nbody\n", "---\nname: x\nbody\n"}) {
    const auto none = chatSplitFrontmatter(text);
    EXPECT_TRUE(none.fields.empty()) << text;
    EXPECT_EQ(none.body, strutil::Trim(text));
  }
  EXPECT_EQ(unquoteChatScalar("\"\\u003c\""), "<");
  EXPECT_EQ(unquoteChatScalar("'"), "'");
}

TEST(ReceptDigest, OrderFreeAndOnlyIdStampScene) {
  // An empty list hashes the two characters "[]", so the digest of an empty snapshot does not
  // depend on the scene.
  EXPECT_EQ(receptionSnapshotDigest("AUTO_RECEPTION", {}), "sha256:" + strutil::SHA256Hex("[]"));
  // Two records share id 7 but differ in stamp. Ordering by id alone would leave their order to
  // the input, so the reversed list below would be able to give another digest.
  const ReceptJSON a = receptRecord("7", "A", "t1");
  const ReceptJSON b = receptRecord("7", "B", "t2");
  const ReceptJSON c = receptRecord("3", "C", 5);
  const std::string d1 = receptionSnapshotDigest("AUTO_RECEPTION", {a, b, c});
  EXPECT_EQ(d1, receptionSnapshotDigest("AUTO_RECEPTION", {c, b, a}));
  ReceptJSON edited = c;
  edited["content"] = "other";
  // The record's own scene is trimmed before use and then equals the argument, so neither this nor
  // the changed content moves the digest.
  edited["sceneType"] = " AUTO_RECEPTION ";
  EXPECT_EQ(d1, receptionSnapshotDigest("AUTO_RECEPTION", {a, b, edited}));
  ReceptJSON restamped = c;
  // The stamp goes from 5 to "6", which must change the digest: the stamp is how a changed
  // strategy is noticed.
  restamped["gmtModified"] = "6";
  EXPECT_NE(d1, receptionSnapshotDigest("AUTO_RECEPTION", {a, b, restamped}));
  EXPECT_NE(d1, receptionSnapshotDigest("CHAT_RECEPTION", {a, b, c}));
}

TEST(ReceptSkillText, LiteralsAndNumberStamp) {
  // The blanks around the id are trimmed for strategyId, yet the description built from that same
  // id keeps them, giving "desc  42 " with two inner spaces. The numeric stamp is written as a
  // quoted string of its digits, and the body is trimmed and ended with one newline.
  ReceptJSON r = receptRecord(" 42 ", "<Hi>", jsonstrict::MakeNumberLiteral("1700000000000"), "\n body \n");
  EXPECT_EQ(buildStrategySkillText("CHAT_RECEPTION", r),
            "---\nname: \"\\u003cHi\\u003e\"\ndescription: \"desc  42 \"\nstrategyId: \"42\"\n"
            "sceneType: \"CHAT_RECEPTION\"\ngmtModified: \"1700000000000\"\n---\n\nbody\n");
}

TEST_F(ReceptDir, FirstDownloadWritesLayoutIndexAndMarker) {
  // A raw number literal, to check that a numeric stamp stays a number in index.json although the
  // skill text quotes it.
  ReceptJSON stamp = jsonstrict::MakeNumberLiteral("1700000000000");
  const ReceptJSON result = replace({receptRecord("s1", "a/b: c?", stamp), receptRecord("s2", "...", "t2")});
  EXPECT_EQ(result["count"], 2);
  EXPECT_EQ(result["outputDir"], dir_);
  const ReceptJSON index = ReceptJSON::parse(strutil::ReadTestFile(receptfs::path(dir_) / "index.json"));
  EXPECT_EQ(index.size(), 7u);
  // The records rebuilt here have other topics and a plain integer stamp. The digest must still
  // match, since topics do not count and the integer and the literal have the same digits.
  EXPECT_EQ(index["snapshotDigest"],
            receptionSnapshotDigest("AUTO_RECEPTION", {receptRecord("s1", "x", 1700000000000),
                                                                   receptRecord("s2", "y", "t2")}));
  // The first 19 characters are the date and time down to the seconds, so the offset must follow
  // directly, with no fraction between.
  EXPECT_TRUE(strutil::StartsWith(index["generatedAt"].get<std::string>().substr(19), "+08:00"));
  const ReceptJSON& first = index["strategies"][0];
  EXPECT_TRUE(jsonstrict::IsNumber(first["gmtModified"]));
  // The index names each file by its full path, not relative to the snapshot directory.
  EXPECT_EQ(first["file"], dir_ + "/01_a_b_ c_/SKILL.md");
  // The index keeps the topic as received, even where the directory name had to fall back, as with
  // 02_strategy_2 here.
  EXPECT_EQ(index["strategies"][1]["topic"], "...");
  EXPECT_TRUE(receptfs::is_regular_file(receptfs::path(dir_) / "02_strategy_2" / "SKILL.md"));
  EXPECT_EQ(ReceptJSON::parse(strutil::ReadTestFile(receptfs::path(dir_) / ".reception-snapshot.json")),
            (ReceptJSON{{"managedBy", "sellbox.workflow.chat-analysis.reception-strategy"},
                        {"sceneType", "AUTO_RECEPTION"},
                        {"version", 1}}));
  // A managed snapshot with local edits is replaced whole; no temporary,
  // backup or lock stays behind, nor what an interrupted run left.
  receptfs::create_directories(root_ / "reception_strategies" / ".auto_reception.tmp-Ab12Cd" / "01_x");
  receptfs::create_directories(root_ / "reception_strategies" / "auto_reception.backup-1700000000000000000");
  strutil::WriteTestFile(receptfs::path(dir_) / "01_a_b_ c_" / "SKILL.md", "edited");
  strutil::WriteTestFile(receptfs::path(dir_) / "notes.txt", "user edit inside a managed snapshot");
  // An empty list is a valid snapshot: the directory is still written, with a count of 0, and the
  // two earlier strategies are gone.
  const ReceptJSON empty = replace({});
  EXPECT_EQ(empty["count"], 0);
  std::vector<std::string> names;
  for (const auto& e : receptfs::directory_iterator(root_ / "reception_strategies")) {
    names.push_back(e.path().filename().string());
  }
  // Comparing the full listing of the parent proves that the planted temporary and backup
  // directories were removed and that the run left nothing of its own beside the snapshot.
  EXPECT_EQ(names, std::vector<std::string>{"auto_reception"});
  EXPECT_FALSE(receptfs::exists(receptfs::path(dir_) / "notes.txt"));
}

TEST_F(ReceptDir, IndexOutputIsWrittenTwiceAlike) {
  // The separate index lies in a directory that does not exist yet, so the write path has to
  // create "extra" itself.
  auto paths = receptionSnapshotPathsMode("AUTO_RECEPTION", "", "extra/idx.json", true);
  ASSERT_TRUE(paths);
  ASSERT_TRUE(replaceReceptionSnapshot("AUTO_RECEPTION", paths->dir, paths->index, {"a1"},
                                                   {receptRecord("s1", "T", "t")}));
  // The comparison is byte for byte, so both copies must come from one rendering: a second one
  // could carry a different generatedAt.
  EXPECT_EQ(strutil::ReadTestFile(root_ / "extra" / "idx.json"), strutil::ReadTestFile(receptfs::path(dir_) / "index.json"));
}

TEST_F(ReceptDir, LocationAndLinksAreChecked) {
  struct Case {
    std::string scene, dir;
    bool ok;
  };
  // Each scene has one permitted directory, which may be given relative or absolute and with a
  // trailing slash. The other scene's directory is refused. The last path passes through the
  // permitted directory but resolves to "x", so the check must look at the normalised path and not
  // at its prefix.
  const std::vector<Case> cases = {
      {"AUTO_RECEPTION", "reception_strategies/auto_reception", true},
      {"AUTO_RECEPTION", (root_ / "reception_strategies/auto_reception/").string(), true},
      {"AUTO_RECEPTION", "reception_strategies/chat_reception", false},
      {"CHAT_RECEPTION", "reception_strategies/chat_reception", true},
      {"AUTO_RECEPTION", "elsewhere", false},
      {"AUTO_RECEPTION", "reception_strategies/auto_reception/../../x", false},
  };
  for (const auto& c : cases) {
    // Nothing exists on disk yet. The read-only check accepts a missing directory in its right
    // place, so a location can be checked before the first download.
    auto paths = receptionSnapshotPathsMode(c.scene, c.dir, "", false);
    EXPECT_EQ(bool(paths), c.ok) << c.dir;
    if (!paths) {
      EXPECT_EQ(ReasonOf(paths.error()), "invalid_parameter_value");
    }
  }
  receptfs::create_directories(root_ / "real");
  // The link is the parent and not the snapshot directory, and its target lies inside the root. It
  // is still refused, so the check has to cover the components above the target.
  receptfs::create_directory_symlink(root_ / "real", root_ / "reception_strategies");
  auto linked = receptionSnapshotPathsMode("AUTO_RECEPTION", "", "", true);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("symbolic links are not allowed"), std::string::npos);
}

TEST_F(ReceptDir, UnmanagedDirectoriesAreRefusedUntouched) {
  // Even an empty directory is not taken over, whether the run is read-only or mutating, because
  // nothing in it shows that a snapshot was written there.
  receptfs::create_directories(dir_);
  EXPECT_NE(unmanagedDetail(false).find("index.json is unavailable: "), std::string::npos);
  strutil::WriteTestFile(receptfs::path(dir_) / "mine.md", "user file");
  EXPECT_NE(unmanagedDetail(true).find("index.json is unavailable"), std::string::npos);
  // The replacement is called directly here, without the path check that normally precedes it. It
  // must refuse by itself and leave the user's file alone, since a directory can change between
  // the two calls.
  auto replaced = replaceReceptionSnapshot("AUTO_RECEPTION", dir_, dir_ + "/index.json", {}, {});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(strutil::ReadTestFile(receptfs::path(dir_) / "mine.md"), "user file");
  EXPECT_FALSE(receptfs::exists(receptfs::path(dir_) / ".reception-snapshot.json"));

  receptfs::remove_all(dir_);
  // Builds a properly managed snapshot first, so that the marker overwritten below is the sole
  // reason for the refusal.
  replace({});
  strutil::WriteTestFile(receptfs::path(dir_) / ".reception-snapshot.json",
              R"({"managedBy":"sellbox.workflow.chat-analysis.reception-strategy","sceneType":"CHAT_RECEPTION","version":1})");
  EXPECT_NE(unmanagedDetail(true).find("invalid or belongs to another scene"), std::string::npos);
  // Valid JSON but not an object, which is reported as an unreadable marker and not as one of
  // another scene.
  strutil::WriteTestFile(receptfs::path(dir_) / ".reception-snapshot.json", "[1]");
  EXPECT_NE(unmanagedDetail(true).find("marker cannot be read"), std::string::npos);

  receptfs::remove_all(dir_);
  receptfs::create_directories(root_ / "reception_strategies");
  // The parent has to be created first because the snapshot directory was removed above and a
  // plain file now takes its name.
  strutil::WriteTestFile(dir_, "a file in its place");
  EXPECT_NE(unmanagedDetail(true).find("the target is not a real directory"), std::string::npos);
}

TEST_F(ReceptDir, LegacySnapshotIsAdoptedOnlyByMutatingRuns) {
  makeLegacy();
  const receptfs::path marker = receptfs::path(dir_) / ".reception-snapshot.json";
  // A read-only run validates the legacy content and accepts it but writes nothing, so the marker
  // is still absent afterwards. The mutating run below makes the same check and then adds the
  // marker.
  EXPECT_EQ(unmanagedDetail(false), "accepted");
  EXPECT_FALSE(receptfs::exists(marker));
  EXPECT_EQ(unmanagedDetail(true), "accepted");
  EXPECT_TRUE(receptfs::exists(marker));
  // A marker created meanwhile by another run is accepted when valid.
  EXPECT_TRUE(writeReceptionSnapshotMarkerExclusive(dir_, "AUTO_RECEPTION"));
  // The marker on disk names AUTO_RECEPTION, so asking for the other scene finds a valid file with
  // the wrong content. It is an error and the existing marker is not replaced.
  auto clash = writeReceptionSnapshotMarkerExclusive(dir_, "CHAT_RECEPTION");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Text(), "managed-directory marker appeared concurrently but is invalid");
}

TEST_F(ReceptDir, LegacySnapshotThatWasTouchedIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const receptfs::path&)> touch;
    std::string detail;
  };
  // Each case breaks one thing that ties the directory to its index: the set of entries, the body
  // length, the stamp, the files in a strategy directory, or the digest. The detail text must name
  // that very thing, so a case cannot pass by failing an earlier check.
  const std::vector<Case> cases = {
      {"extra file", [](const receptfs::path& d) { strutil::WriteTestFile(d / "extra.txt", "x"); },
       "unknown entry \"extra.txt\""},
      {"body length",
       [](const receptfs::path& d) {
         const auto f = d / "01_Welcome" / "SKILL.md";
         strutil::WriteTestFile(f, strutil::ReadTestFile(f) + "more\n");
       },
       "strategy file \"01_Welcome/SKILL.md\" metadata does not match index.json"},
      {"stamp",
       [](const receptfs::path& d) {
         const auto f = d / "02_Late" / "SKILL.md";
         std::string text = strutil::ReadTestFile(f);
         // "t3" is as long as "t2", so the length of the file is unchanged and only the comparison
         // of the stamp can notice the edit.
         text.replace(text.find("\"t2\""), 4, "\"t3\"");
         strutil::WriteTestFile(f, text);
       },
       "strategy file \"02_Late/SKILL.md\" metadata does not match index.json"},
      {"extra file in strategy dir", [](const receptfs::path& d) { strutil::WriteTestFile(d / "02_Late" / "x", ""); },
       "strategy directory \"02_Late\" contains unknown files"},
      {"digest",
       [](const receptfs::path& d) {
         std::string text = strutil::ReadTestFile(d / "index.json");
         // Skips the seven characters of "sha256:" and overwrites the first two hex digits,
         // leaving the form of the digest intact.
         text.replace(text.find("sha256:") + 7, 2, "00");
         strutil::WriteTestFile(d / "index.json", text);
       },
       "index snapshotDigest does not match strategies"},
  };
  for (const auto& c : cases) {
    // The touched directory must go before the next one is built, because makeLegacy goes through
    // the same path check and would be refused by what the previous case left.
    receptfs::remove_all(dir_);
    makeLegacy();
    c.touch(dir_);
    // Read after the touch, so the later comparison shows that the refusal itself changed nothing,
    // even in the case that edits the index.
    const std::string before = strutil::ReadTestFile(receptfs::path(dir_) / "index.json");
    const std::string detail = unmanagedDetail(true);
    EXPECT_NE(detail.find("not a valid legacy sellbox snapshot: " + c.detail), std::string::npos)
        << c.name << ": " << detail;
    EXPECT_FALSE(receptfs::exists(receptfs::path(dir_) / ".reception-snapshot.json")) << c.name;
    EXPECT_EQ(strutil::ReadTestFile(receptfs::path(dir_) / "index.json"), before) << c.name;
  }
}

TEST_F(ReceptDir, StaleMarkers) {
  // Neither the snapshot nor its parent directory exists here, so marking must create the parent.
  // The marker sits beside the snapshot, where replacing the directory does not remove it. An
  // empty id is stored as null.
  markReceptionSnapshotStale(dir_, "AUTO_RECEPTION", "", "delete", errors::New("boom"));
  const receptfs::path stale = dir_ + ".stale.json";
  ReceptJSON m = ReceptJSON::parse(strutil::ReadTestFile(stale));
  EXPECT_TRUE(m["strategyId"].is_null());
  EXPECT_EQ(m["mutationSucceeded"], true);
  EXPECT_FALSE(m.contains("mutationOutcome"));
  // Writes over the same file, so there is one marker per snapshot and the latest state wins. A
  // null mutationSucceeded stands for neither success nor failure, while the id is trimmed and the
  // refresh flag is kept separately.
  markReceptionSnapshotOutcomeUnknown(dir_, "AUTO_RECEPTION", " 9 ", true, errors::New("lost"));
  m = ReceptJSON::parse(strutil::ReadTestFile(stale));
  EXPECT_EQ(m["strategyId"], "9");
  EXPECT_TRUE(m["mutationSucceeded"].is_null());
  EXPECT_EQ(m["mutationOutcome"], "unknown");
  EXPECT_EQ(m["snapshotRefreshed"], true);
  EXPECT_EQ(m["reason"], "lost");
  removeReceptionSnapshotStale(dir_);
  EXPECT_FALSE(receptfs::exists(stale));
}

TEST_F(ReceptDir, OnlyAnUnsettledSaveMarkerRefusesChanges) {
  const receptfs::path stale = dir_ + ".stale.json";
  // The last case writes the marker file directly and not through the marking functions, so the
  // parent is made up front.
  receptfs::create_directories(stale.parent_path());
  struct Case {
    std::string name;
    std::function<void()> mark;
    bool refused;
  };
  // A known change with a failed refresh leaves only the local copy behind, so new changes may go
  // on. An unknown save blocks them, and so does a marker cut off mid-write, because it cannot
  // show that the earlier save was settled.
  const std::vector<Case> cases = {
      {"no marker", [] {}, false},
      {"refresh failed after a change that took effect",
       [&] { markReceptionSnapshotStale(dir_, "AUTO_RECEPTION", "7", "delete", errors::New("lag")); },
       false},
      {"save outcome unknown",
       [&] { markReceptionSnapshotOutcomeUnknown(dir_, "AUTO_RECEPTION", "7", false, errors::New("lost")); },
       true},
      {"unreadable marker", [&] { strutil::WriteTestFile(stale, "{\"mutationOutc"); }, true},
  };
  for (const auto& c : cases) {
    receptfs::remove(stale);
    c.mark();
    auto ok = refuseWhileReceptionOutcomeUnknown(dir_, "AUTO_RECEPTION", "delete");
    // An assertion rather than an expectation, since the lines below read the error and that is
    // valid only after a refusal.
    ASSERT_EQ(!ok, c.refused) << c.name;
    if (ok) continue;
    EXPECT_EQ(ReasonOf(ok.error()), "reception_strategy_mutation_outcome_unknown") << c.name;
    EXPECT_EQ(errors::ExitCode(ok.error()), 11) << c.name;
    // "delete" is the change now being refused, passed in by the caller, while "save" is the
    // earlier one whose outcome is open.
    EXPECT_NE(ok.error().Text().find("reception strategy delete refused: the outcome of an earlier save"),
              std::string::npos)
        << ok.error().Text();
    EXPECT_NE(ok.error().Find()->Hint.find("reception-strategy download --scene-type AUTO_RECEPTION"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(ReceptDir, SavePayloadSourcesAndProblems) {
  strutil::WriteTestFile("full.md",
              "---\nname: FromName\ntopic: FromTopic\ndescription: D\nstrategyId: 11\ngmtModified: g1\n"
              "sceneType: CHAT_RECEPTION\n---\n\nline1\nline2\n");
  strutil::WriteTestFile("bare.md", "just a body\n");
  auto update = buildReceptionSavePayload("full.md", "", "", "", "", "");
  ASSERT_TRUE(update) << update.error().Text();
  // The frontmatter's id makes this an update. "name" wins over "topic", and the trimmed body
  // "line1\nline2" counts 5 + 1 + 5 = 11 characters in 2 lines.
  EXPECT_EQ(update->printed["payload"],
            (ReceptJSON{{"mode", "update"}, {"sceneType", "CHAT_RECEPTION"}, {"strategyId", "11"},
                        {"expectedGmtModified", "g1"}, {"topic", "FromName"}, {"description", "D"},
                        {"contentChars", 11}, {"contentLines", 2}}));
  EXPECT_EQ(update->args["strategyId"], "11");
  // The stamp shows up in the printed payload as expectedGmtModified but is not among the
  // arguments under its own name.
  EXPECT_FALSE(update->args.contains("gmtModified"));

  // A non-empty flag beats the frontmatter, and the scene is trimmed before it is checked and
  // passed on.
  auto flags = buildReceptionSavePayload("full.md", " AUTO_RECEPTION ", "", "", "Flag", "");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->printed["payload"]["topic"], "Flag");
  EXPECT_EQ(flags->args["sceneType"], "AUTO_RECEPTION");

  // With no id in the flags or the file this is a create. The expected stamp "g9" has nothing to
  // be compared with, so it is dropped and printed as null.
  auto create = buildReceptionSavePayload("bare.md", "", "", "g9", "T", "D");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->printed["payload"]["mode"], "create");
  EXPECT_TRUE(create->printed["payload"]["strategyId"].is_null());
  EXPECT_TRUE(create->printed["payload"]["expectedGmtModified"].is_null());
  EXPECT_FALSE(create->args.contains("strategyId"));

  struct Case {
    std::string file, scene, id, topic, reason, message;
  };
  // Missing fields are gathered into one message, so the user sees them together. Giving id "5"
  // turns the call into an update and adds the stamp to the list. A bad scene is reported alone
  // under its own reason, although the description is missing there too, and the scene name is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"", "", "", "", "missing_required_parameter", "content file is required"},
      {"bare.md", "", "", "", "invalid_input",
       "missing topic: pass --topic or frontmatter name/topic; missing description: pass --description or "
       "frontmatter description"},
      {"bare.md", "", "5", "T", "invalid_input",
       "missing description: pass --description or frontmatter description; missing gmtModified for update: "
       "preserve downloaded frontmatter gmtModified or pass --expected-gmt-modified"},
      {"bare.md", "chat_reception", "", "T", "invalid_parameter_value",
       "sceneType must be AUTO_RECEPTION or CHAT_RECEPTION"},
  };
  for (const auto& c : cases) {
    auto r = buildReceptionSavePayload(c.file, c.scene, c.id, "", c.topic, "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(ReasonOf(r.error()), c.reason);
    EXPECT_EQ(r.error().Text(), c.message);
  }
}

TEST_F(ReceptDir, ArtifactReceiptsAreFollowedThreeDeep) {
  // Points the artifact store into the test's own directory. It has to be set before the store is
  // made, and expandArtifactPayload must find the same store.
  strutil::ScopedEnv env("SELLBOX_ARTIFACT_DIR", (root_ / "artifacts").c_str());
  const artifact::Store store = artifact::DefaultStore(ctx::Context());
  const ReceptJSON list = ReceptJSON{{"data", {{"list", {receptRecord("1", "T", "g")}}}}};
  auto inner = store.Write(list, {});
  ASSERT_TRUE(inner);
  // The outer artifact holds only a reference to the inner one, spelled artifactId and nested
  // under "data", while the receipt below uses artifact_id at the top. Both forms must be
  // followed.
  auto outer = store.Write(ReceptJSON{{"data", {{"artifactId", inner->ID}}}}, {});
  ASSERT_TRUE(outer);
  auto expanded = expandArtifactPayload(ReceptJSON{{"success", true}, {"artifact_id", outer->ID}});
  ASSERT_TRUE(expanded) << expanded.error().Text();
  // The ids come back in the order they were followed, from the receipt inwards.
  EXPECT_EQ(expanded->second, (std::vector<std::string>{outer->ID, inner->ID}));
  EXPECT_EQ(findStrategyList(expanded->first, false).size(), 1u);

  auto missing = expandArtifactPayload(ReceptJSON{{"artifact_id", "art_missing"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(ReasonOf(missing.error()), "artifact_unavailable");
  EXPECT_TRUE(strutil::StartsWith(missing.error().Text(), "artifact_unavailable: "));
}

TEST(ReceptLists, FindingMatchingAndDiffing) {
  const ReceptJSON a = receptRecord("1", "A", "g1");
  const ReceptJSON b = receptRecord("2", "B", "g2");
  struct Case {
    ReceptJSON answer;
    std::size_t want;
  };
  // Entries that are not records are skipped, so the array with a 5 counts 1. A list under
  // "preview" gives 0 rather than being taken for the full one, while lists nested under "rows" or
  // inside an array element are found.
  const std::vector<Case> cases = {
      {ReceptJSON{{"success", true}, {"data", {{"list", {a, b}}}}}, 2},
      {ReceptJSON::array({a, 5}), 1},
      {ReceptJSON{{"preview", {a}}}, 0},
      {ReceptJSON{{"meta", {{"rows", {b}}}}}, 1},
      {ReceptJSON::array({ReceptJSON{{"x", 1}}, ReceptJSON{{"items", {a}}}}), 1},
      {ReceptJSON{{"data", "none"}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(findStrategyList(c.answer, false).size(), c.want) << c.answer;

  // Id "2" occurs twice on purpose: a lookup that is not unique gives null instead of the first
  // match.
  const std::vector<ReceptJSON> list = {a, b, receptRecord("2", "B2", "g3")};
  EXPECT_NE(findReceptionStrategy(list, " 1 "), nullptr);
  EXPECT_EQ(findReceptionStrategy(list, "2"), nullptr);
  EXPECT_TRUE(receptionSaveVisible(list, "1", "", " Hello buyer "));
  EXPECT_FALSE(receptionSaveVisible(list, "1", "", "Other"));
  // Without an id the strategy is looked for by topic and content together, as after a create
  // whose answer was lost.
  EXPECT_TRUE(receptionSaveVisible(list, "", "A", "Hello buyer"));
  // Both records with id "2" have this very content, and still the save is not confirmed, because
  // the id does not single out one record.
  EXPECT_FALSE(receptionSaveVisible(list, "2", "", "Hello buyer"));

  // The first list is the old state and the second the new one. Record 1 keeps its topic and
  // content and counts as modified by its stamp alone.
  const auto diff = receptionSnapshotDiff({a, receptRecord("3", "C", "g")},
                                                      {receptRecord("1", "A", " g9 "), b});
  EXPECT_EQ(diff.addedStrategyIds, std::vector<std::string>{"2"});
  EXPECT_EQ(diff.removedStrategyIds, std::vector<std::string>{"3"});
  EXPECT_EQ(diff.modifiedStrategyIds, std::vector<std::string>{"1"});
}

TEST(ReceptResults, SummaryAndOutcomeError) {
  // The fields lie two levels down. The numeric id must come out as text, while the blank traceId
  // and the null errorCode are to be left out.
  const ReceptJSON answer = {{"success", true},
                             {"data", {{"result", {{"strategyId", 77}, {"traceId", " "}, {"errorCode", nullptr}}}}}};
  // The arguments supply what the answer lacks, here the scene. Their null id must not displace
  // the 77 from the answer.
  const ReceptJSON summary =
      receptionResultSummary(answer, ReceptJSON{{"sceneType", "AUTO_RECEPTION"}, {"strategyId", nullptr}});
  EXPECT_EQ(summary, (ReceptJSON{{"hasResult", true}, {"sceneType", "AUTO_RECEPTION"}, {"success", true},
                                 {"strategyId", "77"}}));
  EXPECT_EQ(receptionResultSummary(nullptr, ReceptJSON{{"strategyId", "5"}}),
            (ReceptJSON{{"hasResult", false}, {"strategyId", "5"}}));
  // The key sits below five nested "data" objects, one more than the depth of 4 allows, so the
  // search gives up with null.
  EXPECT_EQ(findResultField(ReceptJSON{{"data", {{"data", {{"data", {{"data", {{"data", {{"k", 1}}}}}}}}}}}},
                                        "k", 4),
            nullptr);

  errors::ServerDiagnostics diag;
  diag.TraceID = "tr-1";
  // The server itself calls the failure retryable, which must not reach the final error: the save
  // may already have taken effect.
  diag.ServerRetryable = true;
  const errors::Error upstream = errors::NewAPI("gateway timeout", {errors::WithServerDiag(diag)});
  const errors::Error e =
      receptionSaveOutcomeError(upstream, errors::New("list down"), "/snap", "the list could not be read");
  const errors::Structured* s = e.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "reception_strategy_mutation_outcome_unknown");
  EXPECT_EQ(errors::ExitCode(e), 11);
  EXPECT_FALSE(s->Retryable);
  EXPECT_EQ(s->ServerDiag.TraceID, "tr-1");
  EXPECT_EQ(s->Snapshot, "/snap");
  // The message joins three parts in a fixed order: the upstream failure, the finding, and the
  // error met while reconciling, which is present only when there was one.
  EXPECT_EQ(s->Message,
            "reception strategy save outcome is unknown: upstream returned gateway timeout; reconciliation found that "
            "the list could not be read; reconciliation error: list down");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

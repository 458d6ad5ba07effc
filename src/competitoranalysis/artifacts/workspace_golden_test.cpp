// The staging mark and the write lock record held byte for byte: what is
// written, and what each kind of damage to them reads as.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/artifacts/workspace.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tables below spell the owner as OWN and swap this in, so they follow the constant if it
// changes. The two byte tests write the owner out in full instead, which makes a changed constant
// fail there: files already on disk carry the old text.
const std::string kWsgOwn = kArtifactOwner;

using test::ageBy;
using test::replaceAll;

// Gives each test its own output directory and the paths inside it. The workspace and lock names
// are literals rather than the header's constants, so a renamed workspace shows up as a failure.
class WorkspaceGolden : public test::OwnDirTest {
 protected:
  WorkspaceGolden() : OwnDirTest("wsg") {}
  std::string ws() const { return (dir_ / ".competitor-analysis").string(); }
  std::string lockPath() const { return ws() + "/write.lock"; }
  ctx::Context bg_;
};

// The mark is read from inside the run, through the step callback, since the staging directory is
// there only while the run is being written. The directory's name is taken as the token, and the
// mark must repeat it.
TEST_F(WorkspaceGolden, StagingMarkBytes) {
  std::string mark;
  std::string token;
  ArtifactReportHooks hooks;
  hooks.buildReportFacts = [](const AnalysisResult&) -> std::expected<AnyValue, errors::Error> {
    return std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"schema_version":"facts/v1"})"));
  };
  AnalysisResult r;
  r.Metadata.Mode = "store";
  r.Coverage.Status = "complete";
  auto summary = WriteArtifactsContext(bg_, dir_.string(), std::move(r), hooks, [&](std::string_view step) {
    // Other steps are skipped; if "staged" were never reported, both strings would stay empty and
    // the length check below would stop the test.
    if (step != "staged") return;
    for (const auto& e : fs::directory_iterator(fs::path(ws()) / "staging")) {
      token = e.path().filename().string();
      mark = strutil::ReadTestFile(e.path() / kArtifactStagingMarkName);
    }
  });
  ASSERT_TRUE(summary) << summary.error().Text();
  // 16 random bytes at two hex digits each make 32 characters.
  ASSERT_EQ(token.size(), 32u);
  // Member order, two-space indent and the final newline all count. The lock record, by contrast,
  // is a single compact line.
  EXPECT_EQ(mark, "{\n  \"schema_version\": 1,\n  \"owner\": \"tarvo-cli/competitor-analysis\",\n  \"kind\": \"staging\",\n"
                  "  \"token\": \"" + token + "\"\n}\n");
}

// Feeds hand-written marks to removeOwnedStagingPath and judges ownership by whether the directory
// is gone. Version, owner, kind and a non-empty text token must all fit; one miss keeps the
// directory.
TEST_F(WorkspaceGolden, StagingMarkReadings) {
  const struct {
    const char* name;
    std::string mark;
    bool owned;
  } cases[] = {
      {"a mark as written", R"({"schema_version":1,"owner":"OWN","kind":"staging","token":"t"})", true},
      {"unknown members passed over", R"({"x":[],"schema_version":1,"owner":"OWN","kind":"staging","token":"t","y":null})",
       true},
      {"the last of a repeated key", R"({"owner":"x","schema_version":1,"owner":"OWN","kind":"staging","token":"t"})", true},
      {"the last of a repeated key, foreign", R"({"owner":"OWN","schema_version":1,"owner":"x","kind":"staging","token":"t"})",
       false},
      {"a text version", R"({"schema_version":"1","owner":"OWN","kind":"staging","token":"t"})", false},
      {"a decimal version", R"({"schema_version":1.0,"owner":"OWN","kind":"staging","token":"t"})", false},
      {"another version", R"({"schema_version":2,"owner":"OWN","kind":"staging","token":"t"})", false},
      {"no version", R"({"owner":"OWN","kind":"staging","token":"t"})", false},
      {"another owner", R"({"schema_version":1,"owner":"x","kind":"staging","token":"t"})", false},
      {"an owner of another type", R"({"schema_version":1,"owner":["OWN"],"kind":"staging","token":"t"})", false},
      {"another kind", R"({"schema_version":1,"owner":"OWN","kind":"run","token":"t"})", false},
      {"an empty token", R"({"schema_version":1,"owner":"OWN","kind":"staging","token":""})", false},
      {"a number token", R"({"schema_version":1,"owner":"OWN","kind":"staging","token":7})", false},
      {"no token", R"({"schema_version":1,"owner":"OWN","kind":"staging"})", false},
      {"not an object", R"([{"schema_version":1,"owner":"OWN","kind":"staging","token":"t"}])", false},
      {"null", "null", false},
      {"not JSON", R"({"schema_version":1,)", false},
      {"text after the mark", R"({"schema_version":1,"owner":"OWN","kind":"staging","token":"t"} x)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Directories with a foreign mark stay on disk, so each case gets a fresh one: s0, s1 and so
    // on.
    const fs::path d = dir_ / ("s" + std::to_string(n++));
    strutil::WriteTestFile(d / kArtifactStagingMarkName, replaceAll(c.mark, "OWN", kWsgOwn));
    // Leaving a foreign directory alone counts as success, not as an error, so the result says
    // nothing about ownership; the existence check below does.
    ASSERT_TRUE(removeOwnedStagingPath(d.string())) << c.name;
    EXPECT_EQ(!fs::exists(d), c.owned) << c.name;
  }
}

// Compares the whole lock record with the expected text. The creation time can't be known
// beforehand, so it is cut out of the record, checked for its form and put back into the expected
// line.
TEST_F(WorkspaceGolden, LockRecordBytes) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  auto lock = acquireArtifactWorkspaceLockContext(bg_, ws());
  ASSERT_TRUE(lock) << lock.error().Text();
  const std::string record = strutil::ReadTestFile(lockPath());
  std::smatch at;
  ASSERT_TRUE(std::regex_search(record, at, std::regex("\"created_at\":\"([^\"]*)\""))) << record;
  const std::string created = at[1];
  // UTC with a closing Z; fractions of a second may be absent or of any length.
  EXPECT_TRUE(std::regex_match(created, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z"))) << created;
  EXPECT_EQ(record, fmt::format("{{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"{}\",\"pid\":{},"
                                "\"created_at\":\"{}\"}}\n",
                                (*lock)->token(), ::getpid(), created));
  // An errors::Error converts to true on failure, so false means the release went through.
  EXPECT_FALSE((*lock)->release());
}

// Overwrites the file of a held lock and asks assertOwned what it makes of it. The default
// heartbeat of 10 s is kept, so the beat is unlikely to step in first and put its own prefix on
// the fault.
TEST_F(WorkspaceGolden, LockRecordReadingsWhenChecked) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const struct {
    const char* name;
    std::string record;
    std::string fault;  // of assertOwned; "" when still ours
  } cases[] = {
      {"as written", R"({"owner":"OWN","token":"TOK","pid":1,"created_at":"x"})" "\n", ""},
      {"only owner and token", R"({"owner":"OWN","token":"TOK"})", ""},
      {"other members of any type, unknown ones too", R"({"pid":"x","created_at":[],"owner":"OWN","zz":{},"token":"TOK"})",
       ""},
      {"the last of a repeated token", R"({"owner":"OWN","token":"x","token":"TOK"})", ""},
      {"the last of a repeated token, foreign", R"({"owner":"OWN","token":"TOK","token":"x"})",
       "artifact output lock ownership changed"},
      {"another token", R"({"owner":"OWN","token":"x"})", "artifact output lock ownership changed"},
      {"a token of another type", R"({"owner":"OWN","token":5})", "artifact output lock ownership changed"},
      {"another owner", R"({"owner":"x","token":"TOK"})", "artifact output lock owner changed"},
      {"an owner of another type", R"({"owner":null,"token":"TOK"})", "artifact output lock owner changed"},
      {"token judged before owner", R"({"owner":"x","token":"y"})", "artifact output lock ownership changed"},
      {"not an object", R"(["OWN","TOK"])", "decode artifact output lock: lock record is not a JSON object"},
      {"null", "null", "decode artifact output lock: lock record is not a JSON object"},
      {"not JSON", R"({"owner")",
       "decode artifact output lock: [json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
       "while parsing object separator - unexpected end of input; expected ':'"},
      {"text after the record", R"({"owner":"OWN","token":"TOK"} {})",
       "decode artifact output lock: [json.exception.parse_error.101] parse error at line 1, column 86: syntax error "
       "while parsing value - unexpected '{'; expected end of input"},
  };
  auto lock = acquireArtifactWorkspaceLockContext(bg_, ws());
  ASSERT_TRUE(lock) << lock.error().Text();
  for (const auto& c : cases) {
    // Placeholders are replaced before parsing, so the error columns count real lengths. In the
    // last case 10 characters of opening, 29 of owner, 11 up to the token, 32 of token and 2 of
    // closing make 84; the space is 85 and the stray brace 86. An owner or token of another length
    // moves that number.
    strutil::WriteTestFile(lockPath(), replaceAll(replaceAll(c.record, "OWN", kWsgOwn), "TOK", (*lock)->token()));
    EXPECT_EQ((*lock)->assertOwned().Text(), c.fault) << c.name;
  }
}

// Here the background thread must find the damage. Until it does, assertOwned reports its own
// reading of the file, without the heartbeat prefix, so the test polls for the prefixed text.
TEST_F(WorkspaceGolden, LockRecordReadingsByTheHeartbeat) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const struct {
    const char* name;
    std::string record;
    std::string fault;  // the heartbeat's, after its path
  } cases[] = {
      // The heartbeat reads the first value only.
      {"a foreign record with text after it", R"({"owner":"OWN","token":"x"} junk)", "artifact output lock ownership changed"},
      {"another owner", R"({"owner":"x","token":"TOK"})", "artifact output lock owner changed"},
      {"not an object", "[1]", "decode PATH: lock record is not a JSON object"},
      {"not JSON", "{", "decode PATH: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
                        "while parsing object key - unexpected end of input; expected string literal"},
  };
  ArtifactLockTiming quick;
  // Only the beat is shortened; the wait for a held lock stays at 30 s.
  quick.heartbeat = 20ms;
  for (const auto& c : cases) {
    auto lock = acquireArtifactWorkspaceLockContext(bg_, ws(), quick);
    ASSERT_TRUE(lock) << lock.error().Text();
    const std::string text = replaceAll(replaceAll(c.record, "OWN", kWsgOwn), "TOK", (*lock)->token());
    // Written aside and renamed over the lock, so that a beat never meets a half-written file and
    // reports a fault other than the one under test.
    strutil::WriteTestFile(lockPath() + ".new", text);
    fs::rename(lockPath() + ".new", lockPath());
    const std::string want = "artifact output lock heartbeat failed: " + replaceAll(c.fault, "PATH", lockPath());
    // Gives the beat at least 4 s (400 sleeps of 10 ms) before the check below fails and prints
    // the last text seen.
    for (int i = 0; i < 400 && (*lock)->assertOwned().Text() != want; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*lock)->assertOwned().Text(), want) << c.name;
    // Dropping the lock stops its heartbeat but leaves the file. It has to be removed as well, or
    // the next case would wait on a fresh record that nobody will release.
    lock->reset();
    fs::remove(lockPath());
  }
}

// An old lock is reaped only if its record decodes whole, names this owner and has a non-empty
// text token. Age alone is not enough: any other record keeps blocking the writer until its wait
// runs out.
TEST_F(WorkspaceGolden, StaleLockReadings) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const struct {
    const char* name;
    std::string record;
    bool reaped;
  } cases[] = {
      {"as written", R"({"owner":"OWN","token":"dead","pid":1,"created_at":"x"})" "\n", true},
      {"unknown members, others of any type", R"({"zz":1,"owner":"OWN","pid":"x","created_at":5,"token":"dead"})", true},
      {"the last of a repeated owner", R"({"owner":"x","token":"dead","owner":"OWN"})", true},
      {"another owner", R"({"owner":"x","token":"dead"})", false},
      {"an empty token", R"({"owner":"OWN","token":""})", false},
      {"a token of another type", R"({"owner":"OWN","token":1})", false},
      {"no token", R"({"owner":"OWN"})", false},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
      {"text after the record", R"({"owner":"OWN","token":"dead"} x)", false},
  };
  ArtifactLockTiming quick;
  // Seven cases end in a timeout; at the default 30 s they would take three and a half minutes.
  // With 60 ms and a poll every 20 ms each gives up after a few tries.
  quick.wait = 60ms;
  quick.poll = 20ms;
  for (const auto& c : cases) {
    const std::string text = replaceAll(c.record, "OWN", kWsgOwn);
    strutil::WriteTestFile(lockPath(), text);
    // The file must look older than the stale limit, which stays at its default of 120 s;
    // otherwise the cases meant to be reaped would time out too.
    ageBy(lockPath(), 1000);
    auto lock = acquireArtifactWorkspaceLockContext(bg_, ws(), quick);
    EXPECT_EQ(bool(lock), c.reaped) << c.name;
    if (lock) {
      EXPECT_FALSE((*lock)->release()) << c.name;
    } else {
      // A lock that is not reaped must also keep its content byte for byte.
      EXPECT_EQ(strutil::ReadTestFile(lockPath()), text) << c.name;
    }
    // Clears the records left in place; after a release the file is already gone, and fs::remove
    // then just returns false.
    fs::remove(lockPath());
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis

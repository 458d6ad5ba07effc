// The workspace owner manifest held byte for byte, what each damage to it
// reads as, and which snapshot manifests count as this owner's.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "competitoranalysis/artifacts/workspace.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

// The file is compared whole, so key order, the two-space indent and the closing newline are all
// part of what is held. A change to the writer that moves one space fails here even though the
// JSON still means the same.
const std::string kWsogOwnerBytes =
    "{\n  \"schema_version\": 1,\n  \"owner\": \"tarvo-cli/competitor-analysis\",\n  \"workspace\": "
    "\".competitor-analysis\",\n  \"owned_paths\": [\n    \".competitor-analysis-owner.json\",\n    "
    "\".competitor-analysis\",\n    \".competitor-analysis/current.json\",\n    \".competitor-analysis/runs\",\n"
    "    \".competitor-analysis/staging\",\n    \".competitor-analysis/write.lock\"\n  ]\n}\n";

// The same six paths as in the written manifest, in the same order but without layout, ready to be
// dropped into a compact row. Order counts: the row with the first two paths swapped is expected
// to be refused.
const std::string kWsogPaths =
    R"([".competitor-analysis-owner.json",".competitor-analysis",".competitor-analysis/current.json",)"
    R"(".competitor-analysis/runs",".competitor-analysis/staging",".competitor-analysis/write.lock"])";

// One text covers each manifest that decodes to a JSON object but fails a check, whichever member
// is at fault. Damage that stops the decoding itself reads differently and names the decode step.
const std::string kWsogNotOwned = "artifact workspace owner manifest is not owned by tarvo-cli/competitor-analysis";

// Truncation lets one path be rewritten row after row with no tail left from a longer text. The
// stream is a temporary, so it is flushed and closed at the end of the statement, before a loader
// opens the file.
void wsogPut(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using test::replaceAll;

// Holds what the disk tests share: the manifest path under the test directory and a plain context.
// GoogleTest builds a new fixture object for each test, so members do not carry over from one test
// to the next.
class WorkspaceOwnerGolden : public test::OwnDirTest {
 protected:
  WorkspaceOwnerGolden() : OwnDirTest("wsog") {}
  // The manifest lies in the root, next to the workspace directory and not inside it, which is why
  // the root is what both workspace calls are given.
  fs::path owner() const { return dir_ / kArtifactOwnerFileName; }
  ctx::Context bg_;
};

// Checks both directions of the format: what a first claim writes, and that the same bytes, put
// there by hand, are accepted and then left as they were.
TEST_F(WorkspaceOwnerGolden, WrittenBytesAndThemReadBack) {
  // Fatal on failure, since the comparison below needs the file this call writes.
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  EXPECT_EQ(strutil::ReadTestFile(owner()), kWsogOwnerBytes);

  // A manifest an earlier build wrote, in a workspace of its own.
  const fs::path old = dir_ / "old";
  // Only the runs directory is made, with no staging directory and no lock file. The load below is
  // still expected to succeed, so it must not come to depend on those two.
  fs::create_directories(old / ".competitor-analysis" / "runs");
  wsogPut(old / kArtifactOwnerFileName, kWsogOwnerBytes);
  // Loading comes before ensuring, so the bytes read are the ones put there by hand and not
  // something ensure might have written first.
  auto loaded = loadArtifactWorkspace(bg_, old.string());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The value returned is the workspace directory itself, not the root that was passed in.
  EXPECT_EQ(*loaded, (old / ".competitor-analysis").string());
  // Ensuring a workspace that is already claimed has to succeed and keep its manifest; the byte
  // comparison after it would show a rewrite in any other layout.
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, old.string()));
  EXPECT_EQ(strutil::ReadTestFile(old / kArtifactOwnerFileName), kWsogOwnerBytes);
}

// Each row swaps the manifest of one ready workspace and asks both load and ensure about it. The
// outcomes fall into three groups: accepted, decoded but not owned, and not decodable as a JSON
// object.
TEST_F(WorkspaceOwnerGolden, Readings) {
  // The directories are made once here, so from then on the manifest text is the only thing that
  // differs between rows.
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const std::string dec = "decode artifact workspace owner manifest: ";
  // Version rows pin the type as well as the value: 1.0 equals 1 yet is refused.
  // 18446744073709551617 is 2^64 + 1, which would wrap to 1 if cut to 64 bits, and
  // 18446744073709551615 is 2^64 - 1, which would become -1 as a signed number. Neither may pass
  // as version 1.
  const struct {
    const char* name;
    // OWN is written inside quotes and PATHS outside them, because the first is replaced by bare
    // text and the second by a complete JSON array.
    std::string manifest;  // OWN and PATHS stand for the owner and the owned paths
    // Parser messages are held with their position. The 20 characters of {"schema_version":1, end
    // too early, so the fault is at column 21; in the row with trailing text the second brace is
    // character 22.
    std::string fault;     // "" when accepted
  } cases[] = {
      {"compact", R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})", ""},
      {"members in another order, unknown ones passed over",
       R"({"zz":[1],"owned_paths":PATHS,"workspace":".competitor-analysis","owner":"OWN","schema_version":1,"n":null})",
       ""},
      {"the last of a repeated owner",
       R"({"owner":"x","schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})", ""},
      {"the last of a repeated owner, foreign",
       R"({"owner":"OWN","schema_version":1,"owner":"x","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"a text version", R"({"schema_version":"1","owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"a decimal version", R"({"schema_version":1.0,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"another version", R"({"schema_version":2,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"a version past every integer",
       R"({"schema_version":18446744073709551617,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"the largest unsigned version",
       R"({"schema_version":18446744073709551615,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"a null version", R"({"schema_version":null,"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"no version", R"({"owner":"OWN","workspace":".competitor-analysis","owned_paths":PATHS})", kWsogNotOwned},
      {"another owner", R"({"schema_version":1,"owner":"x","workspace":".competitor-analysis","owned_paths":PATHS})",
       kWsogNotOwned},
      {"an owner of another type",
       R"({"schema_version":1,"owner":["OWN"],"workspace":".competitor-analysis","owned_paths":PATHS})", kWsogNotOwned},
      {"no owner", R"({"schema_version":1,"workspace":".competitor-analysis","owned_paths":PATHS})", kWsogNotOwned},
      {"another workspace", R"({"schema_version":1,"owner":"OWN","workspace":"elsewhere","owned_paths":PATHS})",
       kWsogNotOwned},
      {"no workspace", R"({"schema_version":1,"owner":"OWN","owned_paths":PATHS})", kWsogNotOwned},
      {"no owned paths", R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis"})", kWsogNotOwned},
      {"owned paths empty", R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":[]})",
       kWsogNotOwned},
      {"owned paths as text",
       R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":".competitor-analysis"})",
       kWsogNotOwned},
      {"one owned path short",
       R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":[".competitor-analysis-owner.json",)"
       R"(".competitor-analysis",".competitor-analysis/current.json",".competitor-analysis/runs",".competitor-analysis/staging"]})",
       kWsogNotOwned},
      {"one owned path more",
       R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":[".competitor-analysis-owner.json",)"
       R"(".competitor-analysis",".competitor-analysis/current.json",".competitor-analysis/runs",".competitor-analysis/staging",)"
       R"(".competitor-analysis/write.lock","x"]})",
       kWsogNotOwned},
      {"owned paths in another order",
       R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":[".competitor-analysis",)"
       R"(".competitor-analysis-owner.json",".competitor-analysis/current.json",".competitor-analysis/runs",)"
       R"(".competitor-analysis/staging",".competitor-analysis/write.lock"]})",
       kWsogNotOwned},
      {"an owned path of another type",
       R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":[".competitor-analysis-owner.json",)"
       R"(".competitor-analysis",".competitor-analysis/current.json",".competitor-analysis/runs",".competitor-analysis/staging",7]})",
       kWsogNotOwned},
      {"a null owned path",
       R"({"schema_version":1,"owner":"OWN","workspace":".competitor-analysis","owned_paths":[".competitor-analysis-owner.json",)"
       R"(".competitor-analysis",".competitor-analysis/current.json",".competitor-analysis/runs",".competitor-analysis/staging",null]})",
       kWsogNotOwned},
      {"not an object", "[1]", dec + "not a JSON object"},
      {"null", "null", dec + "not a JSON object"},
      {"a text", R"("OWN")", dec + "not a JSON object"},
      {"empty", "",
       dec + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
      {"not JSON", R"({"schema_version":1,)",
       dec + "[json.exception.parse_error.101] parse error at line 1, column 21: syntax error while parsing object key "
             "- unexpected end of input; expected string literal"},
      {"text after the manifest", R"({"schema_version":1} {})",
       dec + "[json.exception.parse_error.101] parse error at line 1, column 22: syntax error while parsing value - "
             "unexpected '{'; expected end of input"},
  };
  for (const auto& c : cases) {
    // Both replacements are made before writing, so the file holds real JSON. A row without either
    // word, such as null or the empty text, is written as it stands.
    wsogPut(owner(), replaceAll(replaceAll(c.manifest, "OWN", kArtifactOwner), "PATHS", kWsogPaths));
    auto loaded = loadArtifactWorkspace(bg_, dir_.string());
    // Success is turned into an empty text, so one comparison covers accepted and refused rows
    // alike. It is not fatal, and the row name is printed, so one bad row does not hide the ones
    // after it.
    EXPECT_EQ(loaded ? std::string() : loaded.error().Text(), c.fault) << c.name;
    // Ensure sees the bytes load has just judged and must give the same answer. If it replaced a
    // damaged manifest with a good one instead of refusing, the refused rows would fail here.
    auto ensured = ensureArtifactWorkspace(bg_, dir_.string());
    EXPECT_EQ(ensured ? std::string() : ensured.error().Text(), c.fault) << c.name;
  }
}

// Works on bytes in memory, with no workspace on disk. Only the version and the owner decide: a
// numeric run_id or a null extra member does not matter, while a missing or wrongly typed owner
// does.
TEST_F(WorkspaceOwnerGolden, OwnedSnapshotManifests) {
  const struct {
    const char* name;
    std::string manifest;
    // A plain yes or no, so text that is not JSON and a manifest of another owner give the same
    // false and no reason is reported.
    bool owned;
  } cases[] = {
      {"version and owner only", R"({"schema_version":1,"owner":"OWN"})", true},
      {"other members of any type", R"({"run_id":7,"owner":"OWN","files":[{}],"schema_version":1,"x":null})" "\n", true},
      {"the last of a repeated owner", R"({"owner":"x","schema_version":1,"owner":"OWN"})", true},
      {"the last of a repeated owner, foreign", R"({"owner":"OWN","schema_version":1,"owner":"x"})", false},
      {"a text version", R"({"schema_version":"1","owner":"OWN"})", false},
      {"a decimal version", R"({"schema_version":1.0,"owner":"OWN"})", false},
      {"another version", R"({"schema_version":2,"owner":"OWN"})", false},
      {"the largest unsigned version", R"({"schema_version":18446744073709551615,"owner":"OWN"})", false},
      {"no version", R"({"owner":"OWN"})", false},
      {"another owner", R"({"schema_version":1,"owner":"x"})", false},
      {"a null owner", R"({"schema_version":1,"owner":null})", false},
      {"an owner of another type", R"({"schema_version":1,"owner":1})", false},
      {"no owner", R"({"schema_version":1})", false},
      {"not an object", R"([{"schema_version":1,"owner":"OWN"}])", false},
      {"null", "null", false},
      {"empty", "", false},
      {"not JSON", R"({"schema_version":1,"owner")", false},
      {"text after the manifest", R"({"schema_version":1,"owner":"OWN"} x)", false},
  };
  for (const auto& c : cases) {
    // Rows that fail to parse, the empty text among them, must come back as false, not as an
    // exception, which GoogleTest would report as a failure of the whole test.
    EXPECT_EQ(isOwnedArtifactManifestBytes(replaceAll(c.manifest, "OWN", kArtifactOwner)), c.owned) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis

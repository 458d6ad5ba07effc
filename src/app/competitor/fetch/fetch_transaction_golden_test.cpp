// The fetch transaction record held byte for byte: what a publisher leaves
// on disk, and the exact fault each kind of damage to it reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/competitor/fetch/fetch_transaction.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;

// Thrown from the step hook to stand in for a command dying at that step. It does not derive from
// std::exception, so a handler for ordinary errors would not catch it. Unlike a real death it
// unwinds the stack, so the name lock is released.
struct FtxgStop {};

// The tail of every record of the fixture's two artifacts: their entries, in
// publishing order, staged under the record's own prefix.
const std::string ftxgEntries =
    "  \"entries\": [\n"
    "    {\n"
    "      \"relative_path\": \"a.json\",\n"
    "      \"stage_path\": \"STAGE/000.json\",\n"
    "      \"sha256\": \"e346432021b04179518d9614f3560ccd71354a4ee101ddcb893d6959a9d6301c\"\n"
    "    },\n"
    "    {\n"
    "      \"relative_path\": \"sub/b.json\",\n"
    "      \"stage_path\": \"STAGE/001.json\",\n"
    "      \"sha256\": \"844e4038ed5999677dba42a4e2ecdf77861755ad3e266836906963960bfe1b75\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

// Members are initialized in the order declared: out needs tmp, and record and artifacts need out,
// so they must not be reordered. Each instance has its own directory, which keeps records of
// different cases apart.
struct FtxgFixture {
  strutil::ScopedTempDir tmp{"fetch-tx-golden"};
  std::string out = fs::canonical(tmp.path()).string();
  std::string record = out + "/.competitor-fetch-golden.json";
  // The bytes, final newline included, are what the two hashes in ftxgEntries were taken over, so
  // a change to either text needs a new hash there. The folder sub does not exist beforehand,
  // which makes recovery create it.
  std::vector<FetchArtifact> artifacts{{out + "/a.json", "{\"a\":1}\n"}, {out + "/sub/b.json", "[2]\n"}};
  std::vector<std::string> targets() const { return {artifacts[0].Path, artifacts[1].Path}; }

  // Publishes and stops once the record is written, leaving it on disk.
  void publishUntilRecorded(const FetchBinding& binding, bool replace) {
    // "recorded" comes after the record is written and before the first move, so both targets are
    // still absent when the exception leaves the publisher.
    fetchTransactionStepHook() = [](std::string_view at) {
      if (at == "recorded") throw FtxgStop{};
    };
    EXPECT_THROW((void)publishCompetitorFetchTransaction(ctx::Context::Background(), out, "golden", binding, replace,
                                                        artifacts),
                 FtxgStop);
    // The hook is shared by the whole process. Left set, it would stop later publications at the
    // same step.
    fetchTransactionStepHook() = nullptr;
  }
  std::string recordBytes() const {
    // Two parts differ from run to run, the temporary directory and the six random characters of
    // the staging name. Both are replaced by fixed words so the rest can be compared exactly. The
    // record's own file name has no such suffix and would not match the second pattern.
    std::string text = strutil::ReadTestFile(record);
    text = std::regex_replace(text, std::regex(out), "OUT");
    return std::regex_replace(text, std::regex(R"(\.competitor-fetch-golden-[A-Za-z0-9]{6})"), "STAGE");
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // recovery reads the file.
  void writeRecord(const std::string& text) const { std::ofstream(record, std::ios::binary) << text; }
};

// Covers both ends of the optional members: a full binding with replacement on, then an empty
// binding with it off.
TEST(FetchTransactionGolden, RecordBytes) {
  {
    FtxgFixture f;
    f.publishUntilRecorded(FetchBinding{"run-1", std::string(64, 'a'), std::string(64, 'b'), "store-7"},
                           true);
    // Whole-text equality also fixes key order, indentation and the final newline, none of which a
    // comparison of parsed JSON would notice.
    EXPECT_EQ(f.recordBytes(),
              "{\n"
              "  \"schema_version\": \"competitor_fetch_transaction/v1\",\n"
              "  \"name\": \"golden\",\n"
              "  \"output_dir\": \"OUT\",\n"
              "  \"binding\": {\n"
              "    \"workflow_run_id\": \"run-1\",\n"
              "    \"workflow_plan_sha256\": \"" + std::string(64, 'a') + "\",\n"
              "    \"input_sha256\": \"" + std::string(64, 'b') + "\",\n"
              "    \"bound_store_identity_ref\": \"store-7\"\n"
              "  },\n"
              "  \"replace_existing\": true,\n" +
                  ftxgEntries);
    // The record a publisher left is completed by recovery.
    auto done = recoverCompetitorFetchTransaction(
        ctx::Context::Background(), f.out, "golden",
        FetchBinding{"run-1", std::string(64, 'a'), std::string(64, 'b'), "store-7"}, f.targets());
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    // True, not merely success: false would mean that no pending record was found.
    EXPECT_TRUE(*done);
    // The second artifact is the telling one, since it is moved last and needs a new folder.
    EXPECT_TRUE(fs::exists(f.artifacts[1].Path));
  }
  {
    FtxgFixture f;
    f.publishUntilRecorded(FetchBinding{}, false);
    // The empty binding is still written, as {}, while the false flag leaves no key at all.
    EXPECT_EQ(f.recordBytes(),
              "{\n"
              "  \"schema_version\": \"competitor_fetch_transaction/v1\",\n"
              "  \"name\": \"golden\",\n"
              "  \"output_dir\": \"OUT\",\n"
              "  \"binding\": {},\n" +
                  ftxgEntries);
  }
}

// Damage is found in stages: decoding first, then identity. A case that ends in "identity
// mismatch" therefore shows that its record was decoded without a fault, and the other messages
// show which member stopped it. The exact wording is held because the dialects write these
// messages by hand.
TEST(FetchTransactionGolden, DamagedRecordFaults) {
  const struct {
    const char* name;
    std::string text;
    std::string fault;
  } cases[] = {
      {"not an object", "[1]", "decode fetch transaction: [json.exception.type_error.306] cannot use value() with array"},
      {"null", "null", "decode fetch transaction: [json.exception.type_error.306] cannot use value() with null"},
      {"a number for a text", R"({"schema_version":1})", "decode fetch transaction: [json.exception.type_error.302] type must be string, but is number"},
      {"null for a text", R"({"name":null})", "decode fetch transaction: [json.exception.type_error.302] type must be string, but is null"},
      {"a text for the flag", R"({"replace_existing":"yes"})", "decode fetch transaction: [json.exception.type_error.302] type must be boolean, but is string"},
      {"null for the flag", R"({"replace_existing":null})", "decode fetch transaction: [json.exception.type_error.302] type must be boolean, but is null"},
      {"the first fault in member order", R"({"entries":5,"output_dir":7,"name":false})", "decode fetch transaction: [json.exception.type_error.302] type must be string, but is boolean"},
      {"a binding of the wrong type", R"({"binding":"x"})", "fetch binding must be an object"},
      {"a null binding", R"({"binding":null})", "fetch binding must be an object"},
      {"a binding member of the wrong type", R"({"binding":{"bound_store_identity_ref":1,"input_sha256":null}})",
       "fetch binding input_sha256 must be a string"},
      {"entries of one number", R"({"entries":5})", "decode fetch transaction: [json.exception.type_error.306] cannot use value() with number"},
      {"an entry of the wrong type", R"({"entries":[{},"x"]})", "decode fetch transaction: [json.exception.type_error.306] cannot use value() with string"},
      {"an entry member of the wrong type", R"({"entries":[{"sha256":[]}]})", "decode fetch transaction: [json.exception.type_error.302] type must be string, but is array"},
      // What reads: absent, unknown and repeated members, null entries,
      // entries under keys; then the record is checked against the caller.
      {"unknown and absent members", R"({"other":1,"binding":{"x":1}})", "fetch transaction identity mismatch"},
      {"null entries", R"({"entries":null})", "fetch transaction identity mismatch"},
      {"entries under keys", R"({"entries":{"k":{"relative_path":5}}})", "decode fetch transaction: [json.exception.type_error.302] type must be string, but is number"},
      {"repeated member: the last wins", R"({"name":"golden","name":5})", "decode fetch transaction: [json.exception.type_error.302] type must be string, but is number"},
  };
  // A new fixture for each case, so one damaged record cannot affect the next. Recovery is asked
  // with an empty binding and the usual two targets.
  for (const auto& c : cases) {
    FtxgFixture f;
    f.writeRecord(c.text);
    auto r = recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "golden", FetchBinding{},
                                               f.targets());
    // Ends the test at the first record accepted by mistake, since reading error() from a success
    // is undefined behaviour.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.fault) << c.name;
  }
}

// A record whose members all read passes to the identity and target checks.
TEST(FetchTransactionGolden, HandWrittenRecordReads) {
  FtxgFixture f;
  // Built by hand to get past decoding with a chosen input hash and no entries, so the two later
  // checks can be reached one at a time.
  f.writeRecord(R"({"schema_version":"competitor_fetch_transaction/v1","name":"golden","output_dir":")" + f.out +
                R"(","binding":{"input_sha256":"x"},"replace_existing":false,"entries":[]})");
  // Schema, name and directory agree; only the input hash "x" against an empty one differs, and
  // that alone is enough to refuse.
  auto other = recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "golden",
                                                 FetchBinding{}, f.targets());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "fetch transaction identity mismatch");
  // Uses the same file again, as a refusal leaves the record on disk. The binding now agrees, so
  // the next check speaks: no recorded entries against two targets.
  auto same = recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "golden",
                                                FetchBinding{"", "", "x", ""}, f.targets());
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Text(), "fetch transaction target set mismatch");
}

}  // namespace
}  // namespace sellbox::app::competitor

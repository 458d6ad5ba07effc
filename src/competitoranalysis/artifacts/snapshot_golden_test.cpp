// The artifact manifest and the artifact statuses held byte for byte: what
// is written, and the exact fault or reading each kind of damage gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

// Compares the encoded text, not parsed values, so a change in member order fails here as surely
// as a changed value. The inputs needn't be valid manifests: a hash of "00" is encoded as it
// stands.
TEST(ArtifactManifestGolden, WrittenBytes) {
  ArtifactManifest full;
  full.SchemaVersion = 1;
  full.Owner = "o";
  full.RunID = "r";
  full.InputFingerprint = "fp";
  full.Snapshot = "runs/x";
  full.CreatedAt = "2026-01-01T00:00:00Z";
  full.Artifacts = {"d.json", "facts.json", "p.csv", "s.csv", "w.xlsx", "st.json"};
  // The second size, 12345678901, does not fit in 32 bits, so a narrowing anywhere on the way to
  // the JSON number would show up in the expected text.
  full.Files = {{"a", 0, "00"}, {"b/c", 12345678901, "ff"}};
  ArtifactManifest minimal;
  EXPECT_EQ(jsonstrict::Encode(artifactManifestJSON(full)),
            R"({"schema_version":1,"owner":"o","run_id":"r","input_fingerprint":"fp","snapshot":"runs/x",)"
            R"("created_at":"2026-01-01T00:00:00Z","artifacts":{"data":"d.json","report_facts":"facts.json",)"
            R"("product_csv":"p.csv","store_csv":"s.csv","excel":"w.xlsx","artifacts_status":"st.json"},)"
            R"("files":[{"path":"a","size":0,"sha256":"00"},{"path":"b/c","size":12345678901,"sha256":"ff"}]})");
  // A default manifest shows which members are optional: empty `report_facts` and `excel` paths
  // are left out, while the other empty paths are still written as "". An empty file list is
  // written as [] rather than dropped.
  EXPECT_EQ(jsonstrict::Encode(artifactManifestJSON(minimal)),
            R"({"schema_version":0,"owner":"","run_id":"","input_fingerprint":"","snapshot":"","created_at":"",)"
            R"("artifacts":{"data":"","product_csv":"","store_csv":"","artifacts_status":""},"files":[]})");
}

// Decoding is lenient about absent, null and unknown members but strict about scalars of the wrong
// type. Some expected faults are the JSON library's own exception texts, so a library version that
// words them differently fails these cases.
TEST(ArtifactManifestGolden, DamageReadsOrFails) {
  // The encoding of a default manifest, expected wherever the input reads as if its members were
  // absent: null scalars, and `artifacts` or `files` holding another JSON type.
  const std::string head = R"({"schema_version":0,"owner":"","run_id":"","input_fingerprint":"","snapshot":"",)"
                           R"("created_at":"","artifacts":{"data":"","product_csv":"","store_csv":"",)"
                           R"("artifacts_status":""},"files":[]})";
  // Numbers with a fraction are truncated, 1.9 to 1 and 2.5 to 2, but booleans are refused as
  // numbers. Faults follow the decoder's member order, not the input's: `owner` is reported
  // although the bad `created_at` comes first. A non-object element of `files` is kept as an empty
  // entry, so [5,{...}] gives two files, and of two `owner` members the later wins.
  const struct {
    const char* name;
    std::string input;
    std::string out;  // the manifest read, written again; else the fault
  } cases[] = {
      {"not an object", "[1]", "manifest is not a JSON object"},
      {"null", "null", "manifest is not a JSON object"},
      {"not JSON", "{",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {"a text version", R"({"schema_version":"1"})", "[json.exception.type_error.302] type must be number, but is string"},
      {"a null version and nulls", R"({"schema_version":null,"owner":null,"artifacts":null,"files":null})", head},
      {"artifacts and files of another type", R"({"artifacts":5,"files":{"path":"a"}})", head},
      {"a decimal version", R"({"schema_version":1.9})",
       R"({"schema_version":1,"owner":"","run_id":"","input_fingerprint":"","snapshot":"","created_at":"",)"
       R"("artifacts":{"data":"","product_csv":"","store_csv":"","artifacts_status":""},"files":[]})"},
      {"a true version", R"({"schema_version":true})", "[json.exception.type_error.302] type must be number, but is boolean"},
      {"a text of another type", R"({"owner":5})", "owner is not a string"},
      {"the first fault in member order", R"({"created_at":1,"owner":2})", "owner is not a string"},
      {"an alias of another type", R"({"artifacts":{"store_csv":[],"excel":1}})", "store_csv is not a string"},
      {"a file member of another type", R"({"files":[{"path":[]}]})", "path is not a string"},
      {"a text size", R"({"files":[5,{"path":"a","size":"2"}]})", "[json.exception.type_error.302] type must be number, but is string"},
      {"a false size", R"({"files":[{"size":false}]})", "[json.exception.type_error.302] type must be number, but is boolean"},
      {"file elements that read", R"({"files":[5,{"path":"a","size":2.5,"sha256":null}]})",
       R"({"schema_version":0,"owner":"","run_id":"","input_fingerprint":"","snapshot":"","created_at":"",)"
       R"("artifacts":{"data":"","product_csv":"","store_csv":"","artifacts_status":""},)"
       R"("files":[{"path":"","size":0,"sha256":""},{"path":"a","size":2,"sha256":""}]})"},
      {"unknown and repeated members", R"({"zz":1,"owner":"a","owner":"b","artifacts":{"data":"d","q":1}})",
       R"({"schema_version":0,"owner":"b","run_id":"","input_fingerprint":"","snapshot":"","created_at":"",)"
       R"("artifacts":{"data":"d","product_csv":"","store_csv":"","artifacts_status":""},"files":[]})"},
  };
  // Success and failure both reduce to one string, so a decode that wrongly succeeds prints the
  // manifest it read beside the expected fault.
  for (const auto& c : cases) {
    auto m = decodeArtifactManifest(c.input);
    EXPECT_EQ(m ? jsonstrict::Encode(artifactManifestJSON(*m)) : m.error().Text(), c.out) << c.name;
  }
}

// Report facts from a hook, so a run publishes without the report code.
ArtifactReportHooks snapgHooks() {
  // The other hooks stay unset, so the snapshot has no fragments and the facts are written in the
  // competitor JSON form.
  ArtifactReportHooks h;
  // The results published here carry no report facts, and publication fails for such a result when
  // this hook is unset.
  h.buildReportFacts = [](const AnalysisResult&) -> std::expected<AnyValue, errors::Error> {
    return std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"schema_version":"facts/v1"})"));
  };
  return h;
}

// Publishes a real snapshot for each test, then lets the test swap the statuses file and load the
// snapshot through the public loader.
class ArtifactStatusesGolden : public test::OwnDirTest {
 protected:
  ArtifactStatusesGolden() : OwnDirTest("snapg", false) {}
  void SetUp() override {
    OwnDirTest::SetUp();
    AnalysisResult r;
    r.Metadata.Mode = "store";
    r.Coverage.Status = "complete";
    auto summary = WriteArtifactsContext(ctx::Context(), dir_.string(), std::move(r), snapgHooks(), {});
    // A fatal failure here makes gtest skip the test body, so no test runs with `snap_` unset.
    ASSERT_TRUE(summary) << summary.error().Text();
    snap_ = summary->SnapshotPath;
  }
  fs::path statusPath() const { return snap_ / "artifacts_status.json"; }
  // Replaces the statuses file and relists it, so only its content is judged.
  void rewrite(const std::string& text) {
    // Adds the owner's write bit and keeps the others; a file without it could not be opened for
    // truncation by an ordinary user.
    fs::permissions(statusPath(), fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(statusPath(), std::ios::binary | std::ios::trunc) << text;
    // The file list exists twice, in the snapshot's own manifest and in `current.json`, and both
    // get the new size and hash. With a stale entry the load would stop at the integrity check and
    // never reach the statuses decoder.
    for (const fs::path& p : {snap_ / "manifest.json", dir_ / ".competitor-analysis" / "current.json"}) {
      auto doc = nlohmann::ordered_json::parse(strutil::ReadTestFile(p));
      for (auto& f : doc["files"]) {
        if (f["path"] == "artifacts_status.json") {
          f["size"] = text.size();
          f["sha256"] = strutil::SHA256Hex(text);
        }
      }
      fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
      std::ofstream(p, std::ios::binary | std::ios::trunc) << doc.dump(2) << "\n";
    }
  }
  // Gives the load fault, or the four statuses as `ok|path|message;` in the fixed order Excel,
  // JSON, product CSV, store CSV. A status that is ok with path "p" and message "m" reads
  // `1|p|m;`.
  std::string loaded() {
    auto s = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), snapgHooks());
    if (!s) return s.error().Text();
    const ArtifactStatuses& st = s->Statuses;
    std::string out;
    for (const ArtifactStatus* x : {&st.Excel, &st.JSON, &st.ProductCSV, &st.StoreCSV}) {
      out += (x->OK ? "1|" : "0|") + x->Path + "|" + x->Message + ";";
    }
    return out;
  }
  fs::path snap_;
};

// The written paths lie under the published snapshot directory, not the staging one where the
// files were built, and an empty message is left out.
TEST_F(ArtifactStatusesGolden, BytesAndReadings) {
  const std::string snap = snap_.string();
  std::string bytes = strutil::ReadTestFile(statusPath());
  // The directory differs between runs, so it is replaced by a fixed word before comparing. Each
  // search restarts at the beginning and ends once no occurrence is left; `snap` must not be
  // empty, as an empty string would match at 0 forever.
  for (std::size_t at; (at = bytes.find(snap)) != std::string::npos;) bytes.replace(at, snap.size(), "SNAP");
  EXPECT_EQ(bytes,
            "{\n  \"excel\": {\n    \"ok\": true,\n    \"path\": \"SNAP/data.xlsx\"\n  },\n"
            "  \"json\": {\n    \"ok\": true,\n    \"path\": \"SNAP/veltrix_competitor_analysis_data.json\"\n  },\n"
            "  \"product_csv\": {\n    \"ok\": true,\n    \"path\": \"SNAP/veltrix_product_details.csv\"\n  },\n"
            "  \"store_csv\": {\n    \"ok\": true,\n    \"path\": \"SNAP/veltrix_store_benchmarks.csv\"\n  }\n}\n");
  // Unlike the manifest, statuses tolerate members of the wrong type: "yes" for `ok` reads as
  // false and 1 for `path` as empty. Only a root that is not an object fails. In the last case
  // `json` and `store_csv` are absent and read as `0||;`, and the output order ignores the
  // input's.
  const struct {
    const char* name;
    std::string text;
    std::string read;
  } cases[] = {
      {"not an object", "[]", "decode snapshot artifact statuses: artifact statuses are not a JSON object"},
      {"null", "null", "decode snapshot artifact statuses: artifact statuses are not a JSON object"},
      {"all of another type", R"({"excel":5,"json":{"ok":"yes","path":1,"message":[]},"store_csv":null})",
       "0||;0||;0||;0||;"},
      {"members read, unknown ones passed over",
       R"({"x":1,"product_csv":{"ok":true,"path":"p","message":"m","y":2},"excel":{"ok":false,"message":"w"}})",
       "0||w;0||;1|p|m;0||;"},
  };
  // The cases share one snapshot, but each rewrite replaces the whole statuses file and its
  // listing, so none depends on the one before.
  for (const auto& c : cases) {
    rewrite(c.text);
    EXPECT_EQ(loaded(), c.read) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis

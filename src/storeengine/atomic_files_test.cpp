/*
 * These tests pin the exact bytes of the canonical JSON encoder, the atomic replacement of files,
 * the reference record and the removal of leftover temporaries. The encoder tests work purely in
 * memory and compare whole strings, so a change in key order, indentation or redaction shows up at
 * once. The file tests share a fixture that gives them a directory to work in, and look there for
 * the target's content and mode and for stray temporaries. They find temporaries by file name
 * prefix, so that prefix must match the one the writer uses.
 */
#include "storeengine/atomic_files.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// Lists one directory only, not its subdirectories, so a tree has to be checked level by level. A
// directory that doesn't exist gives an empty list, the same answer as one without temporaries.
std::vector<std::string> sawsAfTempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".sellbox-local-store-analytics-")) out.push_back(name);
  }
  return out;
}

// The temporary directory is held as a member so that it lives as long as the fixture, and base_
// is only its path.
class SawsAtomicFilesTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"saws-af"};

 protected:
  void SetUp() override {
    base_ = tempDir_.path();
  }
  fs::path base_;
};

// Keys go in unsorted and must come out in byte order, which puts "Authorization" first because
// upper-case letters sort before lower-case ones.
TEST(SawsCanonicalJSON, SortsKeysKeepsNumbersAndRedacts) {
  jsonstrict::Value value = jsonstrict::Value::object();
  value["schema"] = "s";
  value["run_id"] = "r";
  value["status"] = "ok";
  // A secret key blanks its whole value whatever the type: this object and the array below each
  // become one "[REDACTED]" text, and "nested" must not show.
  value["token"] = {{"nested", 1}};
  value["Authorization"] = jsonstrict::Value::array({"Bearer x"});
  // These 22 digits don't fit a 64-bit integer and a double would round them, so the number has to
  // travel as text.
  value["id"] = jsonstrict::MakeNumberLiteral("1234567890123456789012");
  // Decoded from text because the trailing zero is part of what must survive; a C++ literal 1.50
  // would be plain 1.5.
  value["price"] = *jsonstrict::Decode("1.50");
  value["text"] = "<a&b>";
  // Redaction has to reach objects inside arrays, while the plain text beside them stays.
  value["list"] = jsonstrict::Value::array({jsonstrict::Value{{"password", "p"}, {"b", 2}}, "plain"});
  auto bytes = encodeLocalStoreAnalyticsJSON(value);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"Authorization\": \"[REDACTED]\",\n"
            "  \"id\": 1234567890123456789012,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"b\": 2,\n"
            "      \"password\": \"[REDACTED]\"\n"
            "    },\n"
            "    \"plain\"\n"
            "  ],\n"
            "  \"price\": 1.50,\n"
            "  \"run_id\": \"r\",\n"
            "  \"schema\": \"s\",\n"
            "  \"status\": \"ok\",\n"
            "  \"text\": \"<a&b>\",\n"
            "  \"token\": \"[REDACTED]\"\n"
            "}\n");
}

TEST(SawsCanonicalJSON, ArrayEncodedElementByElementGivesTheArrayBytes) {
  // The shapes where joining by hand could differ from encoding whole: no element, empty
  // containers, mixed types with nested objects and non-ASCII text, and a number too long for 64
  // bits.
  const std::vector<std::vector<jsonstrict::Value>> cases = {
      {},
      {jsonstrict::Value::object(), jsonstrict::Value::array()},
      {jsonstrict::Value{{"b", 1.25}, {"a", jsonstrict::Value::array({1, "x", nullptr})}},
       jsonstrict::Value{{"token", "t"}, {"n", {{"z", 1}, {"y", "\u00e9\u2028"}}}}, "plain", 7, false},
      {jsonstrict::Value{{"id", jsonstrict::MakeNumberLiteral("1234567890123456789012")}}},
  };
  for (const auto& elements : cases) {
    auto whole = encodeLocalStoreAnalyticsJSON(jsonstrict::Value(elements));
    auto joined = encodeLocalStoreAnalyticsJSONArray(elements);
    ASSERT_TRUE(whole.has_value() && joined.has_value());
    EXPECT_EQ(*joined, *whole);
  }
  // Rows repeat shapes, and the encoder remembers the last shape at each
  // depth: a shape met again, its keys in another order, one key renamed
  // to a secret one, nested objects taking turns at one depth.
  std::vector<jsonstrict::Value> shapes;
  // Row 2 puts "b" before "id" where the others put it last, and row 3 has "session" in place of
  // "name", so a remembered key order or secret verdict that is wrongly reused changes the bytes.
  for (int i = 0; i < 6; ++i) {
    jsonstrict::Value row = jsonstrict::Value::object();
    if (i == 2) row["b"] = 2;
    row["id"] = jsonstrict::MakeNumberLiteral(i % 2 == 0 ? "-12345678901234567890.50" : "7");
    row[i == 3 ? "session" : "name"] = "n\u00e9\"" + std::to_string(i);
    if (i != 2) row["b"] = -0.25 * i;
    // The shape token/z comes back after y has taken its turn at the same depth, so the remembered
    // shape must be replaced twice within one row.
    row["nested"] = jsonstrict::Value::array(
        {jsonstrict::Value{{"token", i}, {"z", 1}}, jsonstrict::Value{{"y", "\t"}}, jsonstrict::Value{{"token", i}, {"z", 1}}});
    // Added twice so that a shape also directly follows itself, the case in which the remembered
    // one is reused.
    shapes.push_back(row);
    shapes.push_back(row);
  }
  auto whole = encodeLocalStoreAnalyticsJSON(jsonstrict::Value(shapes));
  auto joined = encodeLocalStoreAnalyticsJSONArray(shapes);
  ASSERT_TRUE(whole.has_value() && joined.has_value());
  EXPECT_EQ(*joined, *whole);

  // A non-finite number fails even where redaction would hide it.
  for (const char* key : {"v", "password"}) {
    SCOPED_TRACE(key);
    // The first row is valid, so the element-wise encoder fails only after it has already produced
    // output.
    const std::vector<jsonstrict::Value> nonFinite = {
        jsonstrict::Value{{"v", 1}}, jsonstrict::Value{{key, {std::numeric_limits<double>::infinity()}}}};
    EXPECT_FALSE(encodeLocalStoreAnalyticsJSON(jsonstrict::Value(nonFinite)).has_value());
    EXPECT_FALSE(encodeLocalStoreAnalyticsJSONArray(nonFinite).has_value());
  }
}

TEST_F(SawsAtomicFilesTest, WritesPrivatelyAndHashesFromDisk) {
  const fs::path dir = base_ / "a" / "b";
  const fs::path target = dir / "plan.json";
  jsonstrict::Value value = {{"k", "v"}};
  // Neither "a" nor "a/b" exists yet; the writer has to create both.
  auto ref = writeLocalStoreAnalyticsJSONAtomic(target.string(), value);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  const std::string content = strutil::ReadTestFile(target);
  EXPECT_EQ(content, "{\n  \"k\": \"v\"\n}\n");
  EXPECT_EQ(ref->Bytes, static_cast<std::int64_t>(content.size()));
  auto again = readLocalStoreAnalyticsFileReference(target.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->SHA256, ref->SHA256);
  EXPECT_EQ(ref->SHA256.size(), 64u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(sawsAfTempFiles(dir).empty());

  // An existing wider file and directory end up private.
  fs::permissions(dir, fs::perms::all);
  // The target is now 0744 and its directory 0777, so the next write must narrow both and not just
  // keep what it finds.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Zero bytes are valid content: the old text is replaced by an empty file, not left in place.
  auto empty = writeLocalStoreAnalyticsBytesAtomic(target.string(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Bytes, 0);
  EXPECT_EQ(empty->SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SawsAtomicFilesTest, FailuresLeaveTargetAndNoTemporaryFile) {
  const fs::path target = base_ / "keep.json";
  std::ofstream(target) << "old";
  jsonstrict::Value bad = {{"x", std::numeric_limits<double>::infinity()}};
  auto encoded = writeLocalStoreAnalyticsJSONAtomic(target.string(), bad);
  ASSERT_FALSE(encoded.has_value());
  // rfind from position 0 that returns 0 means the text starts with this prefix, so the failure
  // came from normalizing and not from the file system.
  EXPECT_EQ(encoded.error().Text().rfind("normalize local store analytics JSON: ", 0), 0u);

  // A directory in the target's place is refused before anything is written.
  fs::create_directories(base_ / "occupied" / "inner");
  auto commit = writeLocalStoreAnalyticsBytesAtomic((base_ / "occupied").string(), "new");
  ASSERT_FALSE(commit.has_value());
  EXPECT_NE(commit.error().Text().find("Is a directory"), std::string::npos) << commit.error().Text();
  EXPECT_TRUE(fs::is_directory(base_ / "occupied" / "inner"));

  EXPECT_EQ(strutil::ReadTestFile(target), "old");
  // Temporaries are made beside their target, and both failed writes aimed at entries of base_, so
  // this one directory shows what either left behind.
  EXPECT_TRUE(sawsAfTempFiles(base_).empty());

  auto missing = readLocalStoreAnalyticsFileReference((base_ / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
}

TEST(SawsFileReference, JSONRoundTripLeavesOutEmptyOptionals) {
  LocalStoreAnalyticsFileReference ref;
  ref.Path = "raw/p1.json";
  ref.Bytes = 12;
  ref.SHA256 = std::string(64, 'a');
  // The plain encoder keeps insertion order, so this also pins the order path, bytes, sha256.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsFileReferenceJSON(ref)),
            "{\"path\":\"raw/p1.json\",\"bytes\":12,\"sha256\":\"" + std::string(64, 'a') + "\"}");
  ref.AdapterName = "orders";
  ref.AdapterRole = "primary";
  ref.Importable = true;
  ref.Lineage = {{"page", 1}};
  auto back = localStoreAnalyticsFileReferenceFromJSON(localStoreAnalyticsFileReferenceJSON(ref));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AdapterName, "orders");
  EXPECT_TRUE(back->Importable);
  EXPECT_EQ(back->Lineage, ref.Lineage);
  EXPECT_FALSE(localStoreAnalyticsFileReferenceFromJSON({{"path", "x"}, {"extra", 1}}).has_value());
}

}  // namespace
}  // namespace sellbox::storeengine

namespace sellbox::storeengine {
namespace {

// What a killed writer left goes, at any depth; other files and whatever a
// link points to stay.
TEST_F(SawsAtomicFilesTest, LeftoverTemporariesAreRemoved) {
  // Lies beside "run", not below it, so that only the link made further down leads there.
  const fs::path outside = base_ / "outside";
  fs::create_directories(base_ / "run" / "raw" / "p");
  fs::create_directories(outside);
  std::ofstream(base_ / "run" / ".sellbox-local-store-analytics-1.tmp") << "half";
  std::ofstream(base_ / "run" / "raw" / "p" / ".sellbox-local-store-analytics-2.tmp") << "half";
  std::ofstream(base_ / "run" / "raw" / "p" / "page-1.json") << "{}";
  std::ofstream(outside / ".sellbox-local-store-analytics-3.tmp") << "not ours";
  fs::create_directory_symlink(outside, base_ / "run" / "linked");
  removeLocalStoreAnalyticsTemporaries((base_ / "run").string());
  EXPECT_TRUE(sawsAfTempFiles(base_ / "run").empty());
  EXPECT_TRUE(sawsAfTempFiles(base_ / "run" / "raw" / "p").empty());
  EXPECT_TRUE(fs::exists(base_ / "run" / "raw" / "p" / "page-1.json"));
  // The file behind the link has a matching name, so it survives only because the link wasn't
  // followed.
  EXPECT_EQ(sawsAfTempFiles(outside).size(), 1u);
}

}  // namespace
}  // namespace sellbox::storeengine

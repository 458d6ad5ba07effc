// Pins the artifact store: exact bytes and metadata round trips, held secrets masked across write boundaries,
// ids, integrity checked against the metadata, listing, clean-up that deletes only the store's own files, the
// fallback root, failed writes leaving nothing. StoreTest is test_support's StoreFixture (temp dir, moved clock).
#include "artifact/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "artifact/test_support.hpp"
#include "ctx/context.hpp"
#include "pathutils/pathutils.hpp"
#include "errors/secrets.hpp"
#include "strutil/sha256.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::artifact {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sorted because directory iteration order is unspecified. A missing directory gives an empty
// list, so callers can assert "nothing left" whether or not the directory was ever created.
// Nothing is filtered, so dot-named temporaries show up too.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using StoreTest = StoreFixture;

// The clock stands at 2024-03-01T23:30:05.25Z, which is already 07:30 on March 2 in Shanghai. A
// date directory or id built from local time would therefore read 20240302 and fail the checks
// below.
TEST_F(StoreTest, WriteThenReadRoundTripsExactBytesAndMetadata) {
  ::setenv("TZ", "Asia/Shanghai", 1);  // the date directory must not follow the local zone
  ::tzset();
  // Keys are deliberately out of order, the text holds characters that HTML escaping rewrites, and
  // the 23-digit integer fits neither 64 bits nor a double. Each of these would expose a lossy or
  // reordering write.
  auto value = jsonstrict::testing::MustDecode(R"({"z":"<b>&</b>","a":[1,2.5,12345678901234567890123],"m":{}})");
  WriteOptions options;
  // The padding around Command and Path checks that Write trims them before they reach the record.
  options.Command = "  sellbox ulvo docs read ";
  options.Path = " docs.read ";
  options.Tool = "read_doc";
  auto written = store().Write(value, options);
  ASSERT_TRUE(written) << written.error().Text();
  const StoredArtifact& a = *written;

  // The id is "art_", the UTC time to the second, "_", and twelve lowercase hex digits. The
  // quarter second of the clock is not part of it.
  EXPECT_THAT(a.ID, MatchesRegex("art_20240301T233005_[0-9a-f]{12}"));
  EXPECT_EQ(a.Path, (root_ / "20240301" / (a.ID + ".json")).string());
  EXPECT_EQ(a.Command, "sellbox ulvo docs read");
  EXPECT_EQ(a.CommandPath, "docs.read");
  EXPECT_EQ(*a.ExpiresAt - *a.CreatedAt, std::chrono::hours(24));

  std::string bytes = readText(a.Path);
  // The file holds exactly this encoding: two-space indent, sorted keys, HTML characters escaped.
  // Size and digest in the metadata are taken over these bytes, so any change of encoder options
  // changes both.
  EXPECT_EQ(bytes, jsonstrict::Encode(value, {.indent = 2, .sort_keys = true, .escape_html = true}));
  EXPECT_THAT(bytes, HasSubstr(R"("\u003cb\u003e\u0026\u003c/b\u003e")"));
  EXPECT_THAT(bytes, ::testing::StartsWith("{\n  \"a\": ["));
  EXPECT_EQ(a.Bytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_THAT(a.SHA256, MatchesRegex("[0-9a-f]{64}"));

  std::string meta = readText(metaOf(a));
  // The metadata keeps declaration order rather than sorted order, so artifact_id comes first. The
  // quarter second prints as ".25", with trailing zeros dropped.
  EXPECT_THAT(meta, ::testing::StartsWith("{\n  \"artifact_id\": \"" + a.ID + "\",\n  \"artifact_path\""));
  EXPECT_THAT(meta, HasSubstr(R"("created_at": "2024-03-01T23:30:05.25Z")"));
  EXPECT_THAT(meta, HasSubstr(R"("expires_at": "2024-03-02T23:30:05.25Z")"));
  EXPECT_THAT(meta, Not(HasSubstr("complete")));  // no manifest, no provenance keys

  EXPECT_EQ(modeOf(a.Path), 0600u);
  EXPECT_EQ(modeOf(metaOf(a)), 0600u);
  EXPECT_EQ(modeOf(root_ / "20240301"), 0700u);
  EXPECT_EQ(modeOf(root_), 0700u);
  // One payload and one metadata file. A temporary that was not renamed would make this three.
  EXPECT_EQ(namesIn(root_ / "20240301").size(), 2u);  // no temporary file left

  // The id is passed with blanks around it, so Read has to trim before it checks the characters
  // and looks the file up.
  auto read = store().Read("  " + a.ID + " ");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(jsonstrict::NumberText(read->first["a"][2]), "12345678901234567890123");
  // The payload comes back in the file's sorted key order, so the original must be encoded with
  // sort_keys to compare equal; encoded as built it would start with "z".
  EXPECT_EQ(jsonstrict::Encode(read->first), jsonstrict::Encode(value, {.sort_keys = true}));
  // Whole-record equality includes both times, so the fraction of a second has to survive
  // formatting and parsing.
  EXPECT_EQ(read->second, a);

  // Stat takes Bytes from the payload file's size, and that must agree with what Write recorded.
  auto stat = store().Stat(a.ID);
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, a);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(StoreTest, LargePayloadIsStoredWithHeldSecretsMaskedWherePiecesMeet) {
  // A payload of many pieces, a held secret in each at every offset, so
  // that some occurrence straddles every boundary the writer cuts at.
  const std::string secret = "sk-live-0123456789abcdef";
  // Registration outlives this statement and affects later writes, so the test has to undo it
  // itself.
  errors::RegisterSecret(secret);
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  // The run of x's cycles through 0 to 96 characters (entry 98 has one), which keeps shifting
  // where the 24-character secret falls relative to any fixed cut.
  for (std::size_t i = 0; i < 4000; ++i) value.push_back(std::string(i % 97, 'x') + secret + "-" + std::to_string(i));
  auto written = store().Write(value, {});
  const std::string whole = jsonstrict::Encode(value, {.indent = 2, .sort_keys = true, .escape_html = true});
  // The reference masks the complete text in one pass, where no boundary exists. It has to be
  // computed while the secret is still registered.
  const std::string want = errors::MaskRegisteredSecrets(whole);
  // Placed before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would leave the secret registered for the tests that follow.
  errors::ForgetRegisteredSecrets();
  ASSERT_TRUE(written) << written.error().Text();
  // Guards the test's own premise: the text must exceed 262144 bytes, otherwise it might be too
  // small to be written in several pieces.
  ASSERT_GT(whole.size(), std::size_t{1} << 18);
  const std::string bytes = readText(written->Path);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  // Size and digest must describe the masked bytes on disk, not the unmasked encoding. Otherwise
  // Read would refuse the artifact as an integrity mismatch.
  EXPECT_EQ(written->Bytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(written->SHA256, strutil::SHA256Hex(bytes));
}

TEST_F(StoreTest, IdsOfOneSecondDifferOnlyInTheRandomPart) {
  auto a = store().Write(jsonstrict::testing::MustDecode("1"), {});
  auto b = store().Write(jsonstrict::testing::MustDecode("2"), {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  // The shared prefix is "art_" (4), the timestamp (15) and "_" (1), 20 characters in all; the 12
  // random hex digits bring the id to 32. Both writes see the same clock, so only those digits
  // keep them apart.
  EXPECT_EQ(a->ID.substr(0, 20), b->ID.substr(0, 20));
  EXPECT_EQ(a->ID.size(), 32u);
}

// Without a root the operations split: Write and Read report an error, while the clean-ups succeed
// because there is nothing to visit.
TEST_F(StoreTest, WriteWithoutRootFails) {
  auto written = Store().Write(jsonstrict::testing::MustDecode("1"), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "artifact root is not configured");
  EXPECT_FALSE(Store().Read("art_x"));
  EXPECT_TRUE(Store().CleanExpired({}));
  EXPECT_TRUE(Store().CleanAll());
}

TEST_F(StoreTest, IdChecksAndLookup) {
  // With one artifact present, the not-found case below shows a real lookup miss rather than an
  // empty store.
  ASSERT_TRUE(store().Write(jsonstrict::testing::MustDecode("1"), {}));
  struct Case {
    std::string id;
    std::string reason;
    std::string subreason;
  };
  // Dots and slashes are refused before any path is built, and blanks trim to an empty id.
  // "never-written" is well formed, hyphen included, so it gets as far as the lookup and fails
  // there with a different reason and no subreason.
  const Case cases[] = {
      {"a.b", "invalid_parameter_value", "invalid_artifact_id"},
      {"../x", "invalid_parameter_value", "invalid_artifact_id"},
      {"a/b", "invalid_parameter_value", "invalid_artifact_id"},
      {"   ", "invalid_parameter_value", "invalid_artifact_id"},
      {"never-written", "artifact_not_found", ""},
  };
  for (const Case& c : cases) {
    auto read = store().Read(c.id);
    ASSERT_FALSE(read) << c.id;
    EXPECT_EQ(ReasonOf(read.error()), c.reason) << c.id;
    EXPECT_EQ(SubreasonOf(read.error()), c.subreason) << c.id;
    auto stat = store().Stat(c.id);
    ASSERT_FALSE(stat) << c.id;
    EXPECT_EQ(ReasonOf(stat.error()), c.reason) << c.id;
  }
  // Read and Stat refuse a bad id with the same reason but word the hint differently, so the two
  // texts are pinned separately.
  EXPECT_EQ(HintOf(store().Read("a.b").error()), "Use the artifact_id returned by a compacted sellbox response.");
  EXPECT_EQ(HintOf(store().Stat("a.b").error()), "Use an artifact_id returned by sellbox.");
  EXPECT_EQ(HintOf(store().Read("nope").error()),
            "Check the artifact_id and whether the 24 hour retention window has expired.");
}

TEST_F(StoreTest, ReadChecksIntegrityAgainstMetadata) {
  auto a = store().Write(jsonstrict::testing::MustDecode(R"({"k":"value"})"), {});
  ASSERT_TRUE(a);
  std::string original = readText(a->Path);
  std::string meta = readText(metaOf(*a));

  // Same length, different bytes: only the digest catches it.
  std::string altered = original;
  // Turns "value" into "Value", which leaves the length unchanged and so passes the size check.
  altered[altered.find("value")] = 'V';
  writeText(a->Path, altered);
  auto read = store().Read(a->ID);
  ASSERT_FALSE(read);
  EXPECT_EQ(ReasonOf(read.error()), "artifact_integrity_mismatch");
  EXPECT_EQ(errors::ExitCode(read.error()), 30);

  // Bytes 0 skips the size check; an upper-case digest still matches.
  writeText(a->Path, original + "\n\n");
  auto m = nlohmann::ordered_json::parse(meta);
  m["bytes"] = 0;
  // An empty digest is not compared. Together with a size of 0 this lets the payload with two
  // extra newlines through, since trailing whitespace is still valid after the JSON value.
  m["sha256"] = "";
  writeText(metaOf(*a), m.dump());
  ASSERT_TRUE(store().Read(a->ID));
  writeText(a->Path, original);
  // Only the digest is put to the test here: the payload is back to its original bytes and the
  // recorded size is still 0.
  m["sha256"] = [&] {
    std::string up = a->SHA256;
    for (char& c : up) c = static_cast<char>(std::toupper(c));
    return up;
  }();
  writeText(metaOf(*a), m.dump());
  auto upper = store().Read(a->ID);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->second.Bytes, a->Bytes);  // filled from the payload

  // Valid JSON with a wrongly typed field. Read must report it as invalid metadata instead of
  // treating the metadata as absent, and keep the decoding error as the cause.
  writeText(metaOf(*a), R"({"bytes":"many"})");
  auto bad = store().Read(a->ID);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ReasonOf(bad.error()), "artifact_metadata_invalid");
  EXPECT_TRUE(bad.error().Find()->Cause);
}

TEST_F(StoreTest, PayloadsThatAreNotOneJsonValue) {
  auto a = store().Write(jsonstrict::testing::MustDecode("1"), {});
  ASSERT_TRUE(a);
  fs::remove(metaOf(*a));  // no digest to stop the edited payload
  struct Case {
    std::string payload;
    std::string error;  // empty: reads fine
  };
  // Whitespace may follow the value. A second complete value and plain junk both count as trailing
  // data but get different texts, and a truncated value fails as an ordinary parse error.
  const Case cases[] = {
      {"{\"a\":1} \n\t", ""},
      {"{\"a\":1} {\"b\":2}", "parse artifact: trailing data: multiple JSON values"},
      {"{\"a\":1} x", "parse artifact: trailing data: "},
      {"{\"a\":", "parse artifact: "},
  };
  for (const Case& c : cases) {
    writeText(a->Path, c.payload);
    auto read = store().Read(a->ID);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.payload;
    } else {
      ASSERT_FALSE(read) << c.payload;
      // Only the prefix is compared, so the parser's own wording after it may vary.
      EXPECT_THAT(read.error().Text(), ::testing::StartsWith(c.error)) << c.payload;
    }
  }
}

TEST_F(StoreTest, PayloadWithoutOrWithForeignMetadata) {
  auto a = store().Write(jsonstrict::testing::MustDecode(R"({"x":1})"), {});
  ASSERT_TRUE(a);
  std::string meta = readText(metaOf(*a));
  fs::remove(metaOf(*a));
  // With the metadata gone, Read rebuilds id, path, size and digest from the payload file. The
  // creation time cannot be derived that way and stays empty, whereas Stat below supplies one.
  auto read = store().Read(a->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second.ID, a->ID);
  EXPECT_EQ(read->second.Path, a->Path);
  EXPECT_EQ(read->second.Bytes, a->Bytes);
  EXPECT_EQ(read->second.SHA256, a->SHA256);
  EXPECT_FALSE(read->second.CreatedAt);
  auto stat = store().Stat(a->ID);
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->CreatedAt);  // the file's modification time

  auto m = nlohmann::ordered_json::parse(meta);
  // Only gaps are filled in. An id that the metadata does state wins over the one in the file
  // name, in Read and Stat alike.
  m["artifact_id"] = "art_other";
  writeText(metaOf(*a), m.dump());
  EXPECT_EQ(store().Read(a->ID)->second.ID, "art_other");
  EXPECT_EQ(store().Stat(a->ID)->ID, "art_other");
}

TEST_F(StoreTest, ListIsNewestFirstAndCutToTheLimit) {
  std::vector<StoredArtifact> written;
  for (int i = 0; i < 22; ++i) {
    // Steps of 30 minutes from 23:30:05 put the first artifact under 20240301 and the second, at
    // 00:00:05, under 20240302, so List has to merge and order records across dated directories.
    now_ = fixedTime() + std::chrono::minutes(i * 30);  // crosses into the next UTC day
    auto a = store().Write(jsonstrict::testing::MustDecode(std::to_string(i)), {});
    ASSERT_TRUE(a);
    written.push_back(*a);
  }
  fs::remove(written[21].Path);  // metadata without payload is still listed
  auto listed = store().List(0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ((*listed)[0].ID, written[21].ID);
  // Of 22 records the limit 0 means the newest 20: indices 21 down to 2, so position 19 holds
  // number 2 and the two oldest are cut.
  EXPECT_EQ((*listed)[19].ID, written[2].ID);
  EXPECT_EQ(store().List(3)->size(), 3u);
  // A root that does not exist yet lists as empty instead of failing.
  EXPECT_TRUE(NewStore((dir_ / "missing").string()).List(5)->empty());
}

TEST_F(StoreTest, CleanExpiredDeletesOnlyExpiredStoreFiles) {
  auto keep = store().Write(jsonstrict::testing::MustDecode("1"), {});                                    // expires in the future
  WriteOptions shortLived;
  // Expires one minute after writing, long before its file age could matter.
  shortLived.TTL = std::chrono::minutes(1);
  auto byMeta = store().Write(jsonstrict::testing::MustDecode("2"), shortLived);                          // expired by metadata
  auto byAge = store().Write(jsonstrict::testing::MustDecode("3"), {});                                   // unreadable metadata
  ASSERT_TRUE(keep && byMeta && byAge);
  const fs::path day = root_ / "20240301";
  TimePoint old = fixedTime() - std::chrono::hours(48);
  // The payload looks 48 hours old while its metadata still lies in the future. It must survive,
  // which proves that expires_at takes precedence over file age.
  setMtime(keep->Path, old);
  setMtime(byAge->Path, old);
  // Unreadable metadata forces the fallback to file age: 49 hours once the clock moves on, against
  // the default of 24.
  writeText(metaOf(*byAge), "not json");

  // Foreign files, in and around the store, all old enough to look expired.
  const fs::path foreign[] = {day / "notes.json", day / "art_custom.json", root_ / "art_20240301T000000_aaaaaaaaaaaa.json",
                              root_ / "backup" / "art_20240301T000000_bbbbbbbbbbbb.json", root_ / "2024" / "x.json"};
  for (const fs::path& f : foreign) {
    fs::create_directories(f.parent_path());
    writeText(f, "{}");
    setMtime(f, old);
  }
  // A crash leaves the writer's temporary; older releases named theirs differently.
  const fs::path staleTemps[] = {day / ("." + keep->ID + ".json.tmp-AbC123"),
                                 day / ("." + keep->ID + ".meta.json.0123456789abcdef.tmp")};
  for (const fs::path& t : staleTemps) {
    writeText(t, "{");
    setMtime(t, old);
  }
  // Shaped like the second temporary name above, but sixteen z's are not hex digits, so the name
  // is not one the store would produce and the file must stay.
  const fs::path notTemp = day / ("." + keep->ID + ".json.zzzzzzzzzzzzzzzz.tmp");
  writeText(notTemp, "{");
  setMtime(notTemp, old);
  // An empty dated directory is removed even though nothing in it expired during this run.
  const fs::path emptyDay = root_ / "20240227";
  fs::create_directories(emptyDay);

  // One hour is past the one-minute lifetime but well inside the 24 hours of the kept artifact.
  now_ = fixedTime() + std::chrono::hours(1);
  ASSERT_TRUE(store().CleanExpired({}));

  EXPECT_TRUE(fs::exists(keep->Path));
  EXPECT_TRUE(fs::exists(metaOf(*keep)));
  EXPECT_FALSE(fs::exists(byMeta->Path));
  EXPECT_FALSE(fs::exists(metaOf(*byMeta)));
  EXPECT_FALSE(fs::exists(byAge->Path));
  EXPECT_FALSE(fs::exists(metaOf(*byAge)));
  for (const fs::path& t : staleTemps) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_TRUE(fs::exists(notTemp));
  EXPECT_FALSE(fs::exists(emptyDay));
  for (const fs::path& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(root_));

  EXPECT_TRUE(NewStore((dir_ / "missing").string()).CleanExpired({}));
}

// Expired clean-up works from payloads. Metadata whose payload is gone stays, though its
// expires_at passed 48 hours earlier, and so its directory is not empty and stays too. CleanAll,
// in contrast, removes such orphans.
TEST_F(StoreTest, CleanExpiredKeepsDirectoryWithOrphanMetadata) {
  auto a = store().Write(jsonstrict::testing::MustDecode("1"), {});
  ASSERT_TRUE(a);
  fs::remove(a->Path);
  now_ = fixedTime() + std::chrono::hours(72);
  ASSERT_TRUE(store().CleanExpired({}));
  EXPECT_TRUE(fs::exists(metaOf(*a)));
}

TEST_F(StoreTest, CleanAllRemovesStoreFilesButNeverTheRootOrForeignFiles) {
  auto a = store().Write(jsonstrict::testing::MustDecode("1"), {});
  auto b = store().Write(jsonstrict::testing::MustDecode("2"), {});
  ASSERT_TRUE(a && b);
  fs::remove(b->Path);  // orphan metadata goes too
  // One foreign file inside a dated directory, one directly in the root and one in an undated
  // directory; the last two have .json names, so the extension alone must not decide.
  const fs::path foreign[] = {root_ / "20240301" / "mine.txt", root_ / "keep.json", root_ / "other" / "x.json"};
  for (const fs::path& f : foreign) {
    fs::create_directories(f.parent_path());
    writeText(f, "x");
  }
  fs::create_directories(root_ / "20240101");
  // Age plays no part here: the artifacts were just written and are nowhere near expiry, yet both
  // go.
  ASSERT_TRUE(store().CleanAll());
  EXPECT_FALSE(fs::exists(a->Path));
  EXPECT_FALSE(fs::exists(metaOf(*a)));
  EXPECT_FALSE(fs::exists(metaOf(*b)));
  EXPECT_FALSE(fs::exists(root_ / "20240101"));
  for (const fs::path& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
  // The dated directory survives only because the foreign file keeps it from being empty.
  EXPECT_EQ(namesIn(root_ / "20240301"), std::vector<std::string>{"mine.txt"});
  EXPECT_TRUE(NewStore((dir_ / "missing").string()).CleanAll());
}

TEST_F(StoreTest, FallbackRootTakesWritesThePrimaryRefuses) {
  // A regular file in place of the root makes creating the dated directory beneath it fail, which
  // sends Write to the fallback.
  writeText(root_, "a file where the root should be");
  const fs::path fallback = dir_ / "fallback";
  Store s = store(fallback.string());
  auto a = s.Write(jsonstrict::testing::MustDecode(R"({"f":1})"), {});
  ASSERT_TRUE(a) << a.error().Text();
  // A reverse search limited to position 0 is a prefix test: the path must begin with the fallback
  // root.
  EXPECT_EQ(a->Path.rfind(fallback.string(), 0), 0u);
  EXPECT_TRUE(s.Read(a->ID));
  EXPECT_EQ(s.List(0)->size(), 1u);
  now_ = fixedTime() + std::chrono::hours(25);
  EXPECT_TRUE(s.CleanExpired({}));  // the primary's error is dropped with two roots
  EXPECT_FALSE(fs::exists(a->Path));

  // The same blocked primary without a fallback: now its error reaches the caller.
  auto only = store().Write(jsonstrict::testing::MustDecode("1"), {});
  ASSERT_FALSE(only);
  EXPECT_THAT(only.error().Text(), ::testing::StartsWith("create artifact dir: "));
}

TEST_F(StoreTest, RootsDropBlanksAndLexicalDuplicates) {
  StoreConfig config;
  config.Root = " /a/b/ ";
  config.FallbackRoot = "/a/./b";
  // Surrounding blanks are trimmed, but the first spelling is kept with its trailing slash.
  // Cleaning serves only the comparison, in which "/a/b/" and "/a/./b" are the same directory.
  EXPECT_EQ(Store(config).Roots(), std::vector<std::string>{"/a/b/"});
  config.FallbackRoot = "   ";
  EXPECT_EQ(Store(config).Roots().size(), 1u);
  config.FallbackRoot = "rel";
  EXPECT_EQ(Store(config).Roots(), (std::vector<std::string>{"/a/b/", "rel"}));
}

// Makes every file larger than `bytes` fail with EFBIG for the test's scope.
class FileSizeLimit {
 public:
  // Lowers only the soft limit. The hard limit stays as it was, so the destructor can raise the
  // soft one again without privileges. The limit holds for the whole process, so keep the scope of
  // an instance short.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. It must be ignored before the limit drops, so that an
    // oversized write returns an error the store can handle.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse order: the limit goes back up while the signal is still
  // ignored, then the earlier handler returns.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  struct rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(StoreTest, FailedWritesLeaveNoPartialOrOrphanFiles) {
  // Accepts every selector expression, so the manifest's ".data" passes validation without a real
  // parser. Cleared again at the end of the test.
  SetJQParser([](std::string_view) { return std::expected<void, errors::Error>{}; });
  const fs::path day = root_ / "20240301";
  {
    // The payload does not fit: nothing under either name.
    FileSizeLimit limit(4096);
    auto big = store().Write(jsonstrict::Value(std::string(10000, 'x')), {});
    ASSERT_FALSE(big);
    EXPECT_THAT(big.error().Text(), ::testing::StartsWith("write artifact: "));
  }
  // Also catches an abandoned temporary, since the listing includes dot files.
  EXPECT_TRUE(namesIn(day).empty());
  {
    // The payload fits, the metadata (with a long selector description) does
    // not: the payload is taken back.
    WriteOptions options;
    ProvenanceManifest manifest;
    manifest.ArtifactType = "t";
    manifest.SessionID = "s";
    manifest.ProducerPath = "p";
    manifest.SchemaVersion = 1;
    // The payload "1" is tiny, so the 10000-character description alone pushes a file past 4096
    // bytes, and that file is the metadata, written second.
    manifest.Selectors = {{"items", ".data", std::string(10000, 'd')}};
    options.Provenance = manifest;
    FileSizeLimit limit(4096);
    auto meta = store().Write(jsonstrict::testing::MustDecode("1"), options);
    ASSERT_FALSE(meta);
    EXPECT_THAT(meta.error().Text(), ::testing::StartsWith("write artifact metadata: "));
  }
  EXPECT_TRUE(namesIn(day).empty());
  SetJQParser({});
}

TEST(DefaultStoreTest, RootFromTheEnvironment) {
  struct Case {
    const char* artifactDir;
    const char* configDir;
    const char* home;
    std::string root;
  };
  // Values are trimmed, and a blank one counts as unset, so the choice falls from the artifact
  // directory to the configuration directory and then to the home directory. " /cfg/ " must join
  // to "/cfg/artifacts" without a doubled slash.
  const Case cases[] = {
      {" /srv/art ", "/cfg", "/home/u", "/srv/art"},
      {"  ", "/cfg", "/home/u", "/cfg/artifacts"},
      {nullptr, " /cfg/ ", "/home/u", "/cfg/artifacts"},
      {nullptr, nullptr, "/home/u", "/home/u/.sellbox/artifacts"},
      {nullptr, "", "/home/u", "/home/u/.sellbox/artifacts"},
  };
  // A null value unsets the variable, which the cases keep apart from setting it to an empty
  // string.
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  const char* savedHome = std::getenv("HOME");
  // Copied because changing HOME below may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell whether HOME was set at all.
  std::string home = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    set("SELLBOX_ARTIFACT_DIR", c.artifactDir);
    set("SELLBOX_CONFIG_DIR", c.configDir);
    set("HOME", c.home);
    Store s = DefaultStore(ctx::Context());
    EXPECT_EQ(s.Roots(), std::vector<std::string>{c.root}) << c.root;
    EXPECT_EQ(s.FallbackRoot(), "");
  }
  // The folder the command's context carries is the one read, none included.
  set("SELLBOX_ARTIFACT_DIR", nullptr);
  set("SELLBOX_CONFIG_DIR", "/cfg");
  // The directory in the context takes precedence over SELLBOX_CONFIG_DIR, which still says
  // "/cfg".
  EXPECT_EQ(DefaultStore(pathutils::WithConfigDir(ctx::Context(), "/root")).Roots(),
            std::vector<std::string>{"/root/artifacts"});
  // A context that explicitly carries no directory yields no root; the environment is not
  // consulted as a substitute.
  EXPECT_TRUE(DefaultStore(pathutils::WithConfigDir(ctx::Context(), std::nullopt)).Roots().empty());
  ::unsetenv("SELLBOX_ARTIFACT_DIR");
  ::unsetenv("SELLBOX_CONFIG_DIR");
  set("HOME", savedHome ? home.c_str() : nullptr);
}

TEST(MetaHelpersTest, TruthyAndStringMeta) {
  for (const char* yes : {"1", " YES ", "y", "On", "true"}) EXPECT_TRUE(truthy(yes)) << yes;
  // Only whole words count: "t" is not short for "true", and "yess" does not match by prefix.
  for (const char* no : {"t", "2", "", "no", "yess"}) EXPECT_FALSE(truthy(no)) << no;

  auto meta = jsonstrict::Decode(R"({"command":"  sellbox x ","n":3,"b":false,"z":null})").value();
  EXPECT_EQ(stringMeta(&meta, "command"), "sellbox x");
  EXPECT_EQ(stringMeta(&meta, "n"), "3");
  EXPECT_EQ(stringMeta(&meta, "b"), "false");
  // A null member and a missing key both read as empty text, so callers cannot tell them apart.
  EXPECT_EQ(stringMeta(&meta, "z"), "");
  EXPECT_EQ(stringMeta(&meta, "tool"), "");
  EXPECT_EQ(stringMeta(nullptr, "tool"), "");
}

TEST(MetadataJsonTest, TimesAndOptionalFieldsRoundTrip) {
  StoredArtifact a;
  a.ID = "art_1";
  a.CreatedAt = fixedTime();
  // False has to be written out. Leaving it off as if it were empty would read back as "not given"
  // and break the equality check below.
  a.Complete = false;
  a.Selectors = {{"n", ".a", ""}};
  auto json = ToJSON(a);
  // An unset time is written as the zero time rather than omitted, and reading it back must give
  // an unset time again for the records to match.
  EXPECT_EQ(json["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(json.contains("command"));
  EXPECT_FALSE(json["selectors"][0].contains("description"));
  StoredArtifact back;
  ASSERT_TRUE(FromJSON(json, back));
  EXPECT_EQ(back, a);

  struct TimeCase {
    std::string text;
    std::string formatted;  // empty: refused
  };
  // Offsets are converted to UTC, so 07:30:05.5 at +08:00 becomes 23:30:05.5 on the previous day.
  // A date that is not in the calendar and a blank in place of "T" are refused.
  const TimeCase cases[] = {
      {"2024-03-01T23:30:05Z", "2024-03-01T23:30:05Z"},
      {"2024-03-01T23:30:05.123456789Z", "2024-03-01T23:30:05.123456789Z"},
      {"2024-03-02T07:30:05.5+08:00", "2024-03-01T23:30:05.5Z"},
      {"2024-02-30T00:00:00Z", ""},
      {"2024-03-01 23:30:05Z", ""},
  };
  for (const TimeCase& c : cases) {
    StoredArtifact t;
    auto r = FromJSON(nlohmann::ordered_json{{"created_at", c.text}}, t);
    if (c.formatted.empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(FormatTime(t.CreatedAt), c.formatted);
    }
  }
}

// The metadata file's bytes and the text of each reading fault stay as
// they are.
TEST(MetadataJsonTest, BytesAndFaults) {
  StoredArtifact a;
  a.ID = "art_1";
  a.Path = "/a/art_1.json";
  a.Bytes = 12;
  a.SHA256 = "ab";
  a.CreatedAt = fixedTime();
  a.ExpiresAt = fixedTime();
  a.Command = "sellbox x";
  a.CommandPath = "x";
  a.Tool = "t";
  a.ArtifactContractVersion = 1;
  a.ArtifactType = "rows";
  a.AccountRef = "acc";
  a.ScopeRef = "scope";
  a.SessionID = "s";
  a.ProducerCommand = "pc";
  a.ProducerPath = "pp";
  a.SchemaVersion = 2;
  a.Complete = true;
  a.SelectorContractVersion = 1;
  a.Selectors = {{"n", ".a", "d"}, {"m", ".b", ""}};
  // Encoded without sorting, so this pins the field order itself. The second selector has an empty
  // description, and its key is left out.
  EXPECT_EQ(jsonstrict::Encode(ToJSON(a)),
            R"({"artifact_id":"art_1","artifact_path":"/a/art_1.json","bytes":12,"sha256":"ab","created_at":"2024-0)"
            R"(3-01T23:30:05.25Z","expires_at":"2024-03-01T23:30:05.25Z","command":"sellbox x","path":"x","tool":"t)"
            R"(","artifact_contract_version":1,"artifact_type":"rows","account_ref":"acc","scope_ref":"scope","sess)"
            R"(ion_id":"s","producer_command":"pc","producer_path":"pp","schema_version":2,"complete":true,"selecto)"
            R"(r_contract_version":1,"selectors":[{"name":"n","jq":".a","description":"d"},{"name":"m","jq":".b"}]})");
  // An empty record still writes six keys: id, path, size, digest and both times. The remaining
  // fields vanish when unset.
  EXPECT_EQ(jsonstrict::Encode(ToJSON(StoredArtifact{})),
            R"({"artifact_id":"","artifact_path":"","bytes":0,"sha256":"","created_at":"0001-01-01T00:00:00Z","expi)"
            R"(res_at":"0001-01-01T00:00:00Z"})");

  // Each text is valid JSON, so the failure comes from FromJSON and not from decoding.
  // 18446744073709551615 is an integer but exceeds the signed 64-bit range, hence its own message,
  // while 1.5 and "12" are not integers at all.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", R"(artifact metadata must be a JSON object)"},
      {R"({"artifact_id":1})", R"(artifact metadata field "artifact_id" must be a string)"},
      {R"({"bytes":"12"})", R"(artifact metadata field "bytes" must be an integer)"},
      {R"({"bytes":1.5})", R"(artifact metadata field "bytes" must be an integer)"},
      {R"({"bytes":18446744073709551615})", R"(artifact metadata field "bytes" must be a 64-bit integer)"},
      {R"({"created_at":3})", R"(artifact metadata field "created_at" must be an RFC 3339 time)"},
      {R"({"expires_at":"tomorrow"})", R"(artifact metadata field "expires_at": invalid RFC 3339 time "tomorrow")"},
      {R"({"complete":"yes"})", R"(artifact metadata field "complete" must be a boolean)"},
      {R"({"selectors":{}})", R"(artifact metadata field "selectors" must be a list)"},
      {R"({"selectors":[1]})", R"(artifact metadata field "selectors" must be a list of objects)"},
      {R"({"selectors":[{"name":2}]})", R"(artifact metadata field "selectors.name" must be a string)"},
      {R"({"selectors":[{"jq":[]}]})", R"(artifact metadata field "selectors.jq" must be a string)"},
  };
  for (const auto& [text, want] : cases) {
    StoredArtifact back;
    auto r = FromJSON(*jsonstrict::Decode(text), back);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want) << text;
  }
  // Unknown members are ignored, a null selector reads as an empty one, and
  // what the input leaves out stays as it was.
  StoredArtifact over;
  // Set beforehand and absent from the input, so it shows that decoding overlays the record
  // instead of resetting it.
  over.Tool = "kept";
  ASSERT_TRUE(FromJSON(*jsonstrict::Decode(R"({"artifact_id":"i","extra":1,"selectors":[null]})"), over));
  EXPECT_EQ(over.ID, "i");
  EXPECT_EQ(over.Tool, "kept");
  ASSERT_EQ(over.Selectors.size(), 1u);
  EXPECT_EQ(over.Selectors[0], SelectorSnapshot{});
}

}  // namespace
}  // namespace sellbox::artifact

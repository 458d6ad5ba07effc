// Pins the on-disk cache: the format-version wipe, byte and binary entries, snapshot freshness and
// revalidation, keys that cannot leave the store directory, failed domains, atomic writes, a clean beside writers.
// StoreTest gives each test a fresh temp dir and a clock it moves by hand (now_), under umask 022.
#include "cache/store.hpp"

#include "cache/internal/rawjson.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace sellbox::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as stored, which the checks on entries holding NUL and newline bytes
// need. A file that cannot be opened reads as an empty string rather than failing.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file-type bits, leaving only the permissions to compare. If stat fails, the
// check records it without stopping the test, and the zeroed struct gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A store in a fresh temporary directory with a clock the test moves.
class StoreTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"cache-test"};

 protected:
  void SetUp() override {
    ::umask(022);  // the modes below are what the store asks for under the usual mask
    root_ = tempDir_.path() / "cache";  // made by the store
    // This is 2025-03-14T09:00:00Z, the stamp spelled out in the expected file contents below;
    // changing it means changing those literals too.
    now_ = TimePoint{} + std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}.time_since_epoch() + 9h;
  }

  // The clock reads now_ through this at each call, so moving now_ also ages entries for stores
  // made earlier. Each call gives a new store over the same directory, one level below root_,
  // which leaves room beside it for decoys and leftovers.
  Store store() {
    return Store((root_ / "cache").string(), [this] { return now_; });
  }
  fs::path dir() const { return root_ / "cache"; }

  fs::path root_;
  TimePoint now_;
};

// A link planted in the store's place is refused, never wiped and made
// anew, and what it points at is left untouched.
TEST_F(StoreTest, AStoreThatIsALinkIsRefusedAndLeftAsItIs) {
  fs::create_directories(root_ / "elsewhere");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store runs.
  std::ofstream(root_ / "elsewhere" / "keep.txt") << "mine";
  fs::create_directories(dir().parent_path());
  fs::create_symlink(root_ / "elsewhere", dir());
  auto ensured = store().EnsureFormatVersion(1);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_NE(ensured.error().Text().find("symbolic link"), std::string::npos) << ensured.error().Text();
  // is_symlink looks at the link itself, so this fails if the store replaced the link with a real
  // directory.
  EXPECT_TRUE(fs::is_symlink(dir()));
  EXPECT_EQ(readAll(root_ / "elsewhere" / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "metadata.json"));
}

// A link planted after start-up's check, at the store or on the way to one
// of its partitions, is not followed by any later read or write.
TEST_F(StoreTest, ALinkPlantedAfterStartUpIsNeverFollowed) {
  Store s = store();
  ASSERT_TRUE(s.EnsureFormatVersion(1).has_value());
  auto part = s.WithPartition("p");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(part->Set("k", "v").has_value());
  // The decoy mirrors the partition's path, so a followed link would find a usable directory and
  // an existing k.json there.
  fs::create_directories(root_ / "elsewhere" / "partitions" / "p");
  std::ofstream(root_ / "elsewhere" / "partitions" / "p" / "k.json") << "{}";
  const auto planted = [&](const fs::path& at) {
    fs::remove_all(at);
    // The link leads to the matching place in the decoy: dir()/partitions points at
    // elsewhere/partitions, and dir() itself, whose relative path is ".", at elsewhere. In the
    // second round remove_all deletes the partitions link left by the first without descending
    // into its target.
    fs::create_symlink(root_ / "elsewhere" / at.lexically_relative(dir()), at);
  };
  // The partitions' folder is on the way of the partition only.
  const std::vector<std::pair<fs::path, std::vector<Store>>> cases = {{dir() / "partitions", {*part}},
                                                                      {dir(), {s, *part}}};
  for (const auto& [at, stores] : cases) {
    planted(at);
    for (const Store& each : stores) {
      EXPECT_FALSE(each.Set("new", "x").has_value()) << at;
      EXPECT_FALSE(each.SaveRegistrySnapshot("{}").has_value()) << at;
      EXPECT_FALSE(each.Clean().has_value()) << at;
    }
    EXPECT_FALSE(part->Get("k").has_value()) << at;
    // An entry that cannot be read counts as due for revalidation, so a refused link shows up here
    // as true and not as an error.
    EXPECT_TRUE(part->ShouldRevalidate("k")) << at;
  }
  // The two names cover the two stores: a followed write from s would land directly in elsewhere,
  // one from the partition under partitions/p.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "new.json"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "partitions" / "p" / "new.json"));
  // A Clean of the partition that went through the link would have deleted this file, and a Set of
  // "k" would have changed it.
  EXPECT_EQ(readAll(root_ / "elsewhere" / "partitions" / "p" / "k.json"), "{}");
}

TEST_F(StoreTest, FormatVersionWipesOnceAndOnAnotherVersion) {
  Store s = store();
  auto first = s.EnsureFormatVersion(1);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // A directory with no marker counts as wiped, so the first call returns true although there was
  // nothing to remove. The second call finds version 1 and returns false.
  EXPECT_TRUE(*first);
  EXPECT_EQ(readAll(dir() / "metadata.json"), R"({"format_version":1})");
  EXPECT_EQ(modeOf(dir() / "metadata.json"), 0600u);
  EXPECT_EQ(modeOf(dir()), 0700u);
  auto second = s.EnsureFormatVersion(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);

  ASSERT_TRUE(s.Set("catalog", "x").has_value());
  ASSERT_TRUE(s.SaveRegistrySnapshot("[]").has_value());
  auto part = s.WithPartition("kestrel-gateway");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(part->Set("catalog", "y").has_value());
  // Any marker other than the wanted version triggers the wipe, a higher one included: 2 is on
  // disk and 1 is asked for.
  strutil::WriteTestFile(dir() / "metadata.json", R"({"format_version":2})");

  auto wiped = s.EnsureFormatVersion(1);
  ASSERT_TRUE(wiped.has_value());
  EXPECT_TRUE(*wiped);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  // The entry, the snapshots folder and the partition are all gone; the marker is back because it
  // is written again after the wipe.
  EXPECT_EQ(left, std::vector<std::string>{"metadata.json"});
}

TEST_F(StoreTest, ByteEntriesRoundTripWithBase64AndAge) {
  Store s = store();
  ASSERT_TRUE(s.Set("versions_x", "abc").has_value());
  EXPECT_EQ(readAll(dir() / "versions_x.json"), R"({"saved_at":"2025-03-14T09:00:00Z","data":"YWJj"})");
  EXPECT_EQ(modeOf(dir() / "versions_x.json"), 0600u);

  // The explicit length is needed because the first byte is NUL; without it the string would be
  // empty. Such bytes cannot stand raw in a JSON string, so the round trip depends on the base64
  // step.
  std::string binary("\0\xff\x01 z", 5);
  ASSERT_TRUE(s.Set("bin", binary).has_value());
  auto got = s.Get("bin");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Data, binary);
  EXPECT_EQ(got->SavedAt, now_);

  // At an age of two hours the entry is younger than 3h, not strictly younger than 2h, and past
  // the one-hour revalidation limit. A missing key gives the answers that make a caller fetch
  // again: not fresh, and due.
  now_ += 2h;
  EXPECT_TRUE(s.IsFresh("bin", 3h));
  EXPECT_FALSE(s.IsFresh("bin", 2h)) << "an entry exactly max_age old is not fresh";
  EXPECT_TRUE(s.ShouldRevalidate("bin"));
  EXPECT_TRUE(s.ShouldRevalidate("missing"));
  EXPECT_FALSE(s.IsFresh("missing", 3h));

  ASSERT_TRUE(s.Delete("bin").has_value());
  EXPECT_FALSE(s.Delete("bin").has_value()) << "deleting a missing entry is an error";
  EXPECT_FALSE(s.Get("bin").has_value());

  // The record's shape and time are valid and only the data is not base64, so the error has to
  // come from decoding it.
  strutil::WriteTestFile(dir() / "broken.json", R"({"saved_at":"2025-03-14T09:00:00Z","data":"***"})");
  EXPECT_FALSE(s.Get("broken").has_value());
}

TEST_F(StoreTest, BinaryEntriesHoldTheirBytesAsTheyAre) {
  Store s = store();
  // Seven bytes, among them a newline, a quote and a backslash. The newline matters because the
  // header lines also end in one: only the first two may be taken as separators, and the rest
  // belongs to the data.
  const std::string bytes("\0\xff\n\"\\ z", 7);
  ASSERT_TRUE(s.SetBinary("compiled", bytes).has_value());
  EXPECT_EQ(readAll(dir() / "compiled.bin"), "sellbox-cache-bytes 1\n2025-03-14T09:00:00Z\n" + bytes);
  EXPECT_EQ(modeOf(dir() / "compiled.bin"), 0600u);
  auto got = s.GetBinary("compiled");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Data, bytes);
  EXPECT_EQ(got->SavedAt, now_);
  // A JSON entry of the same key is another file.
  EXPECT_FALSE(s.Get("compiled").has_value());
  EXPECT_FALSE(s.GetBinary("missing").has_value());

  // In turn: an empty file, a first line with no line end, a time that does not parse, a first
  // line ending in 2 instead of 1, and a JSON record under the .bin name.
  for (const char* broken : {"", "sellbox-cache-bytes 1", "sellbox-cache-bytes 1\nyesterday\nx",
                             "sellbox-cache-bytes 2\n2025-03-14T09:00:00Z\nx", "{\"saved_at\":null}"}) {
    strutil::WriteTestFile(dir() / "broken.bin", broken);
    EXPECT_FALSE(s.GetBinary("broken").has_value()) << broken;
  }
  EXPECT_FALSE(s.SetBinary("..", "x").has_value());
}

TEST_F(StoreTest, SnapshotFreshnessWindowsAndRevalidation) {
  Store s = store();
  ASSERT_TRUE(s.SaveRegistrySnapshot(" [ {\"key\" : \"a\"} ] ").has_value());
  struct Case {
    std::chrono::seconds age;
    // The window includes its end: a snapshot exactly 24h old is still fresh and one second more
    // makes it stale. IsFresh differs, as it refuses an entry exactly max_age old.
    std::string_view want;
  } cases[] = {{23h + 59min, kFresh}, {24h, kFresh}, {24h + 1s, kStale}};
  // The save time is kept so that each age counts from the save and not from the previous case.
  const TimePoint saved = now_;
  for (const auto& c : cases) {
    now_ = saved + c.age;
    auto snap = s.LoadRegistrySnapshot();
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    EXPECT_EQ(snap->Freshness, c.want) << c.age.count();
    EXPECT_EQ(snap->Payload, R"([{"key":"a"}])");
  }
  now_ = saved + 59min;
  EXPECT_FALSE(s.ShouldRevalidateSnapshot(saved));
  // The one-hour limit is inclusive the other way round: exactly one hour already revalidates, 59
  // minutes does not.
  now_ = saved + 1h;
  EXPECT_TRUE(s.ShouldRevalidateSnapshot(saved));
  EXPECT_TRUE(ShouldRevalidate(saved + 1h, saved));
  EXPECT_FALSE(ShouldRevalidate(saved + 59min, saved));
  EXPECT_TRUE(ShouldRevalidate(saved, std::nullopt));

  // A snapshot without a saved time still loads, but its age is unknown, so it is reported as
  // stale.
  strutil::WriteTestFile(dir() / "snapshots" / "registry.json", R"({"payload":[]})");
  auto unstamped = s.LoadRegistrySnapshot();
  ASSERT_TRUE(unstamped.has_value());
  EXPECT_EQ(unstamped->Freshness, kStale);
  EXPECT_FALSE(unstamped->SavedAt.has_value());
}

TEST_F(StoreTest, PayloadsStayByteExactAndMustBeJSON) {
  Store s = store();
  ASSERT_TRUE(s.SaveDetailSnapshot("  veltrix__x ", "{\"n\": 12345678901234567890.500, \"t\": \"a b\\u00e9\"}")
                  .has_value());
  auto snap = s.LoadDetailSnapshot("veltrix__x");
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_EQ(snap->DomainName, "veltrix__x");
  EXPECT_EQ(snap->Payload, R"({"n":12345678901234567890.500,"t":"a b\u00e9"})");

  EXPECT_FALSE(s.SaveToolsSnapshot("a", "{not json").has_value());
  // Two JSON values in a row are refused as well: the payload must be one complete value with
  // nothing but blanks after it.
  EXPECT_FALSE(s.SaveToolsSnapshot("a", "[] []").has_value());
  EXPECT_FALSE(fs::exists(dir() / "snapshots" / "tools" / "a.json"));
  ASSERT_TRUE(s.SaveToolsSnapshot("a", "").has_value());
  auto empty = s.LoadToolsSnapshot("a");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Payload, "null");
}

TEST_F(StoreTest, ToolsSnapshotsShareSanitisedFilesAndListInNameOrder) {
  Store s = store();
  ASSERT_TRUE(s.SaveToolsSnapshot("b/2", "[2]").has_value());
  // "a/b" and "a b" both sanitise to a_b, so the next save replaces this one. A caller that must
  // tell such keys apart has to compare ServerKey after loading.
  ASSERT_TRUE(s.SaveToolsSnapshot("a/b", "[1]").has_value());
  ASSERT_TRUE(s.SaveToolsSnapshot("a b", "[3]").has_value());
  EXPECT_TRUE(fs::exists(dir() / "snapshots" / "tools" / "a_b.json"));
  auto loaded = s.LoadToolsSnapshot("a/b");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->ServerKey, "a b") << "the last save names the shared file";
  EXPECT_EQ(loaded->Payload, "[3]");
  EXPECT_EQ(loaded->Freshness, kFresh);

  // Digits sort before letters, so the listing meets both bad files before the good ones and has
  // to skip them and carry on. The directory named dir.json must not stop it either.
  strutil::WriteTestFile(dir() / "snapshots" / "tools" / "0broken.json", "{");
  strutil::WriteTestFile(dir() / "snapshots" / "tools" / "1nokey.json", R"({"payload":[]})");
  fs::create_directories(dir() / "snapshots" / "tools" / "dir.json");
  auto keys = s.ListToolsSnapshotKeys();
  ASSERT_TRUE(keys.has_value());
  // The keys come from inside the files, since a_b.json alone could not tell "a b" from "a/b". The
  // order follows the file names a_b.json and b_2.json.
  EXPECT_EQ(*keys, (std::vector<std::string>{"a b", "b/2"}));

  ASSERT_TRUE(s.DeleteToolsSnapshot("a b").has_value());
  ASSERT_TRUE(s.DeleteToolsSnapshot("a b").has_value()) << "a missing tools snapshot is not an error";
  EXPECT_EQ(Store((root_ / "none").string()).ListToolsSnapshotKeys().value(), std::vector<std::string>{});
}

TEST_F(StoreTest, KeysNeverLeaveTheStoreDirectory) {
  Store s = store();
  // The last key needs its explicit length, or it would end at the NUL and become the valid key
  // "a".
  for (std::string_view bad : std::vector<std::string_view>{".", "..", "", std::string_view("a\0b", 3)}) {
    std::string shown(bad);
    EXPECT_FALSE(FileKey(bad).has_value()) << shown;
    EXPECT_FALSE(s.Set(bad, "x").has_value()) << shown;
    EXPECT_FALSE(s.Get(bad).has_value()) << shown;
    EXPECT_FALSE(s.SaveToolsSnapshot(bad, "[]").has_value()) << shown;
    EXPECT_FALSE(s.SaveDetailSnapshot(bad, "[]").has_value()) << shown;
  }
  EXPECT_FALSE(s.WithPartition("..").has_value());

  // Separators are replaced, so a traversal attempt lands inside the store.
  ASSERT_TRUE(s.Set("tools_../../x", "x").has_value());
  // Only the separators change, so the dots remain: as part of a longer name they no longer mean a
  // parent directory. That is why "." and ".." are refused only when they are the whole key.
  EXPECT_TRUE(fs::exists(dir() / "tools_.._.._x.json"));
  EXPECT_FALSE(fs::exists(root_ / "x.json"));
  ASSERT_TRUE(s.SaveToolsSnapshot("..\\..\\evil", "[]").has_value());
  EXPECT_TRUE(fs::exists(dir() / "snapshots" / "tools" / ".._.._evil.json"));

  auto part = s.WithPartition(" kestrel-gateway/scope:1 ");
  ASSERT_TRUE(part.has_value());
  // The name is trimmed before it is sanitised; the other way round, the outer blanks would become
  // underscores in the folder name.
  EXPECT_EQ(part->Dir(), (dir() / "partitions" / "kestrel-gateway_scope_1").string());
  EXPECT_FALSE(fs::exists(part->Dir())) << "making a partition creates nothing";
  EXPECT_EQ(s.WithPartition("  ")->Dir(), s.Dir());

  // The rule allows one leading letter or digit plus up to 255 more characters, so 256 passes and
  // 257 is one too many. Exact keys are never rewritten: "a/b" is refused here, though Set would
  // store it as a_b.
  const std::string longKey(257, 'a');
  for (std::string_view bad : std::vector<std::string_view>{"../x", ".hidden", "a ", " a", "a/b", longKey}) {
    auto loaded = s.LoadExactSnapshot(bad);
    ASSERT_FALSE(loaded.has_value()) << bad;
    EXPECT_EQ(loaded.error().Text(), "invalid exact cache key");
    EXPECT_EQ(s.DeleteExactSnapshot(bad).error().Text(), "invalid exact cache key");
  }
  EXPECT_TRUE(ValidExactKey(std::string(256, 'a')));
}

TEST_F(StoreTest, ExactSnapshotsReadEntries) {
  Store s = store();
  // There is no separate save for exact snapshots; they read the plain entries that Set writes, so
  // both sides must use the same key.
  ASSERT_TRUE(s.Set("seed.v1_x-y", "{\"a\":1}").has_value());
  now_ += 7 * 24h;
  auto fresh = s.LoadExactSnapshot("seed.v1_x-y");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->Snapshot.Payload, "{\"a\":1}");
  EXPECT_EQ(fresh->Freshness, kFresh);
  // Seven days exactly is still fresh; this extra second passes the window.
  now_ += 1s;
  EXPECT_EQ(s.LoadExactSnapshot("seed.v1_x-y")->Freshness, kStale);
  ASSERT_TRUE(s.DeleteExactSnapshot("seed.v1_x-y").has_value());
  EXPECT_TRUE(s.DeleteExactSnapshot("seed.v1_x-y").has_value());
  EXPECT_FALSE(s.LoadExactSnapshot("seed.v1_x-y").has_value());
}

TEST_F(StoreTest, FailedDomainsRoundTrip) {
  Store s = store();
  // The first domain has an empty URL and message, so the expected text below leaves out both
  // members instead of writing empty strings.
  ASSERT_TRUE(s.SaveFailedDomains({{"d1", "", "", now_ - 1s}, {"d2", "https://x/y", "boom", now_}}).has_value());
  EXPECT_EQ(readAll(dir() / "snapshots" / "incomplete_domains.json"),
            R"({"saved_at":"2025-03-14T09:00:00Z","domains":[{"domain_name":"d1","failed_at":"2025-03-14T08:59:59Z"},)"
            R"({"domain_name":"d2","detail_url":"https://x/y","message":"boom","failed_at":"2025-03-14T09:00:00Z"}]})");
  auto loaded = s.LoadFailedDomains();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_EQ(loaded->Domains.size(), 2u);
  EXPECT_EQ(loaded->Domains[1].DetailURL, "https://x/y");
  EXPECT_EQ(loaded->Domains[0].FailedAt, now_ - 1s);
  ASSERT_TRUE(s.ClearFailedDomains().has_value());
  ASSERT_TRUE(s.ClearFailedDomains().has_value());
  EXPECT_FALSE(s.LoadFailedDomains().has_value());
  // An empty list that was saved differs from no file: it loads as zero domains, while loading
  // after a clear is an error.
  ASSERT_TRUE(s.SaveFailedDomains({}).has_value());
  EXPECT_TRUE(s.LoadFailedDomains()->Domains.empty());
}

TEST_F(StoreTest, ClearDynamicCatalogSnapshotsKeepsMarkerEntriesAndPartitions) {
  Store s = store();
  ASSERT_TRUE(s.EnsureFormatVersion(1).has_value());
  for (auto key : {"tools_x", "detail_y", "versions_z", "registry", "catalog"}) ASSERT_TRUE(s.Set(key, "1").has_value());
  ASSERT_TRUE(s.SaveRegistrySnapshot("[]").has_value());
  ASSERT_TRUE(s.SaveToolsSnapshot("k", "[]").has_value());
  ASSERT_TRUE(s.SaveDetailSnapshot("d", "{}").has_value());
  ASSERT_TRUE(s.SaveFailedDomains({}).has_value());
  // The same key is dropped from the store itself but must survive here, because clearing does not
  // reach into partitions.
  ASSERT_TRUE(s.WithPartition("p")->Set("tools_x", "1").has_value());

  ASSERT_TRUE(s.ClearDynamicCatalogSnapshots().has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir())) {
    // Directories are left out of the comparison, so the test does not settle whether emptied
    // snapshot folders remain.
    if (!e.is_directory()) left.push_back(fs::relative(e.path(), dir()).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"catalog.json", "metadata.json", "partitions/p/tools_x.json"}));
  // Clearing a store whose directory does not exist succeeds.
  EXPECT_TRUE(Store((root_ / "absent").string()).ClearDynamicCatalogSnapshots().has_value());
}

TEST_F(StoreTest, FailedAtomicWriteLeavesNoTemporaryFile) {
  Store s = store();
  fs::create_directories(dir() / "blocked.json");  // rename onto a directory fails
  EXPECT_FALSE(s.Set("blocked", "x").has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  // The whole listing is compared, so a leftover temporary file fails the test whatever its name.
  EXPECT_EQ(left, std::vector<std::string>{"blocked.json"});

  // A regular file stands where a parent directory is needed, so the write fails while creating
  // the directory, before any entry is written.
  strutil::WriteTestFile(root_ / "file", "x");
  Store under((root_ / "file" / "cache").string());
  auto err = under.Set("k", "v");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Text().starts_with("create cache dir: ")) << err.error().Text();
}

TEST(ChangedServerKeys, ReportsAddedRemovedAndChangedServers) {
  std::vector<ServerFingerprint> prev{{"a", "e1", ""}, {"b", "e2", "d"}};
  // "a" is unchanged, "b" is gone and "c" is new, so the result holds b and c. In the next check
  // only the detail URL of "b" differs, which is enough to report it.
  EXPECT_EQ(ChangedServerKeys(prev, {{"a", "e1", ""}, {"c", "e3", ""}}), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(ChangedServerKeys(prev, {{"a", "e1", ""}, {"b", "e2", "d2"}}), (std::set<std::string>{"b"}));
  EXPECT_TRUE(ChangedServerKeys(prev, prev).empty());
  // A later duplicate replaces the earlier one in the index.
  EXPECT_TRUE(ChangedServerKeys({{"a", "old", ""}, {"a", "e1", ""}}, {{"a", "e1", ""}}).empty());
}

// A long string value ends at its closing quote and holds escapes and
// refuses control bytes wherever they fall, word boundaries included.
TEST(RawJSON, LongStringsEndAtTheirQuoteWhereverEscapesFall) {
  const std::string plain(40, 'A');
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    const std::string head = plain.substr(0, at), tail = plain.substr(at);
    for (const std::string mid : {"", "\\\"", "\\\\", "\\u00e9"}) {
      const std::string value = "\"" + head + mid + tail + "\"";
      const std::string doc = "{\"data\":" + value + ",\"n\":1}";
      auto members = cache_internal::ObjectMembers(doc);
      ASSERT_TRUE(members.has_value()) << at << " " << mid;
      ASSERT_EQ(members->size(), 2u);
      // The value comes back as raw text, with its quotes and escapes untouched. Finding "n"
      // afterwards shows that the scan resumed just past the closing quote.
      EXPECT_EQ((*members)[0].second, value);
      EXPECT_EQ((*members)[1].second, "1");
    }
    EXPECT_FALSE(cache_internal::ObjectMembers("{\"data\":\"" + head + "\n" + tail + "\"}").has_value()) << at;
    EXPECT_FALSE(cache_internal::ObjectMembers("{\"data\":\"" + head + "\\x" + tail + "\"}").has_value()) << at;
  }
}

TEST(Timestamps, FormatInUTCAndParseOffsets) {
  using namespace std::chrono;
  TimePoint base = sys_days{year{2024} / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(FormatTimestamp(base), "2024-01-02T03:04:05Z");
  // 120ms would be .120000000 in nine digits; the trailing zeros go, leaving .12. A single
  // nanosecond needs all nine.
  EXPECT_EQ(FormatTimestamp(base + 120ms), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatTimestamp(base + 1ns), "2024-01-02T03:04:05.000000001Z");
  // 11:04:05 at +08:00 is 03:04:05 in UTC, so both texts name the same instant.
  EXPECT_EQ(ParseTimestamp("2024-01-02T11:04:05.12+08:00"), base + 120ms);
  EXPECT_EQ(ParseTimestamp("2024-01-02T03:04:05Z"), base);
  // In turn: a blank instead of T, a day February does not have, no offset, and a fraction point
  // with no digits.
  for (auto bad : {"2024-01-02 03:04:05Z", "2024-02-30T00:00:00Z", "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad).has_value()) << bad;
  }
}

// A clean that meets writers of the same cache: the clean never fails, a
// writer's entry reads back whole or not at all, and no half-removed tree is
// left beside the cache.
TEST_F(StoreTest, CleanBesideWritersNeitherFailsNorLeavesHalfEntries) {
  Store s = store();
  const std::string payload(64 * 1024, 'p');
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::string> broken;
  std::mutex brokenMu;
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this lambda, not
  // the test. Each thread makes its own partition store; the threads share the counters and the
  // guarded list of broken reads.
  auto writer = [&](int id) {
    auto part = s.WithPartition("remote-registry/w" + std::to_string(id));
    ASSERT_TRUE(part.has_value());
    for (int i = 0; !stop.load(); ++i) {
      // Four keys are used in turn, so writers also replace entries that already exist.
      const std::string key = "tools_" + std::to_string(i % 4);
      (void)part->Set(key, payload);  // losing to the clean is fine
      ++writes;
      auto back = part->Get(key);
      // An entry that reads back must equal the payload, and one that does not must be missing.
      // Any other error, such as a decoding failure, would mean a partly written or partly removed
      // entry was visible.
      if (back ? back->Data != payload : !errors::Is(back.error(), errors::Condition::NotExist)) {
        std::lock_guard lock(brokenMu);
        broken.push_back(back ? "short entry " + key : back.error().Text());
      }
    }
  };
  std::vector<std::thread> writers;
  for (int id = 0; id < 3; ++id) writers.emplace_back(writer, id);
  std::vector<std::string> failures;
  for (int round = 0; round < 100; ++round) {
    // Each clean meets writes in flight.
    for (const int seen = writes.load(); writes.load() < seen + 2;) std::this_thread::yield();
    if (auto cleaned = s.Clean(); !cleaned) failures.push_back(cleaned.error().Text());
  }
  stop = true;
  // The threads use locals of this test by reference, so they must end before it does. After the
  // joins, broken can be read without the lock.
  for (auto& t : writers) t.join();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " cleans failed, first: " << failures.front();
  EXPECT_TRUE(broken.empty()) << broken.front();
  // A writer may have recreated its partition after the last round, so one more clean runs once
  // nothing else is writing.
  ASSERT_TRUE(s.Clean().has_value());
  std::vector<std::string> left;
  // The iterator throws on a missing directory, and root_ exists only if a store made it. The
  // listing must be empty, so neither the cache folder nor anything set aside beside it may
  // remain.
  fs::create_directories(root_);
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace sellbox::cache

// Tests of the download store's control layer: layout on open, path builders, ref resolution, control JSON,
// removal, asynchronous directories and append files, in durable `RuntimeStorage` and plain `NewStorage` modes.
// Each test opens a fresh root in a temp dir; what is pinned is that both modes read and write by the same rules,
// that plain storage refuses links leading out, and that a closed store refuses every durable operation.
#include "objectstore/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::objectstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using objectcontract::HasErrorKind;

// Everything below the root as sorted relative names, because directory iteration has no fixed
// order and the tests compare whole lists. fs::relative resolves links: a link to the directory
// above the root is listed as "..", not under its own name.
std::vector<std::string> storageTestTree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The error of a result (empty on success), so results of any type fit a table.
template <class T>
errors::Error storageTestErr(const std::expected<T, errors::Error>& result) {
  return result ? errors::Error() : result.error();
}

// Opens with default limits and no write hook. The ASSERT macros need a function that returns
// void, so a failed open is recorded with its text and the process aborts; callers can use the
// result without a check.
RuntimeStorage storageTestOpen(const std::string& root) {
  auto opened = OpenRuntimeStorage(root, {});
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    std::abort();
  }
  return std::move(*opened);
}

// Stands for a control record with one text and one number field. The tests feed it documents with
// more members, other letter case or broken structure.
struct StorageTestRecord {
  std::string name;
  std::int64_t count = 0;
};

// The table is a function-local static, built on the first call, so the returned reference stays
// valid for later ones.
const auto& FieldsOf(std::type_identity<StorageTestRecord>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<StorageTestRecord>("record", f::Bytes::Free, f::Member("name", &StorageTestRecord::name),
                                   f::Member("count", &StorageTestRecord::count));
  return table;
}

// Members of no field passed over, as most control records are read.
std::expected<void, errors::Error> storageTestReadLenient(const Storage& s, const std::string& path,
                                                          StorageTestRecord& out) {
  return s.ReadJSONDecoded(path, [&](std::string_view data) { return objectcontract::DecodeLenientFields(data, out); });
}

// The strict counterpart refuses a member that has no field. It still matches names regardless of
// letter case, as the round-trip test below shows with "NAME" and "Count".
std::expected<void, errors::Error> storageTestReadStrict(const Storage& s, const std::string& path,
                                                         StorageTestRecord& out) {
  return s.ReadJSONDecoded(path, [&](std::string_view data) { return objectcontract::DecodeStrictFields(data, out); });
}

// Pins what opening may create. OpenRuntimeStorage makes the layout and is repeatable;
// OpenExistingRuntimeStorage must leave the disk as it found it, whether an entry is missing or of
// the wrong kind.
TEST(StorageTest, OpenCreatesLayoutAndOpenExistingValidatesIt) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  const std::string root = dir.child("a/store");
  {
    RuntimeStorage runtime = storageTestOpen(root);
    EXPECT_EQ(runtime.Control.Root(), root);
    EXPECT_TRUE(runtime.Control.Durable());
    ASSERT_TRUE(runtime.Close().has_value());
    // A repeated Close returns the first one's result instead of failing on a root that is already
    // closed.
    ASSERT_TRUE(runtime.Close().has_value());
  }
  // The key locks share one file in `locks`.
  const std::vector<std::string> layout = {"indexes", "locks", "locks/logical-keys.ranges", "objects",
                                           "ready",   "runs",  "staging"};
  EXPECT_EQ(storageTestTree(root), layout);
  for (const std::string name : {"indexes", "locks", "objects", "ready", "runs", "staging"}) {
    EXPECT_EQ(fs::status(root + "/" + name).permissions() & fs::perms::all, fs::perms::owner_all) << name;
  }
  EXPECT_EQ(fs::status(root + "/locks/logical-keys.ranges").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Opening a complete store again must neither fail on the existing directories nor add an entry.
  RuntimeStorage reopened = storageTestOpen(root);
  ASSERT_TRUE(reopened.Close().has_value());
  EXPECT_EQ(storageTestTree(root), layout);

  // "locks" is not in this list: it holds the ranges file, and fs::remove throws on a directory
  // that is not empty. The five others are still empty here.
  for (const std::string name : {"staging", "runs", "ready", "objects", "indexes"}) {
    for (const std::string form : {"missing", "file", "link"}) {
      strutil::ScopedTempDir other{"sellbox-storage"};
      const std::string store = other.child("store");
      // The store is made complete and closed first, so the one entry altered below is the only
      // reason for the refusal.
      RuntimeStorage made = storageTestOpen(store);
      ASSERT_TRUE(made.Close().has_value());
      fs::remove(store + "/" + name);
      if (form == "file") strutil::WriteTestFile(store + "/" + name, "x");
      // The link leads to a real directory, so a check that followed links would accept it. The
      // form "missing" takes neither branch and leaves the name absent.
      if (form == "link") fs::create_directory_symlink(other.str(), store + "/" + name);
      // Taken after the damage and compared after the failed open, which shows that the missing
      // entry was not quietly recreated.
      const auto before = storageTestTree(store);
      auto opened = OpenExistingRuntimeStorage(store, {});
      ASSERT_FALSE(opened.has_value()) << name << " " << form;
      EXPECT_TRUE(opened.error().Text().starts_with("validate existing runtime dir " + name + ": "))
          << opened.error().Text();
      EXPECT_EQ(storageTestTree(store), before);
    }
  }
  strutil::ScopedTempDir bare{"sellbox-storage"};
  // Only staging exists here, so the refusal comes from an absent entry, and its not-exist
  // condition must survive the added text.
  fs::create_directories(bare.child("store/staging"));
  auto noLocks = OpenExistingRuntimeStorage(bare.child("store"), {});
  ASSERT_FALSE(noLocks.has_value());
  EXPECT_TRUE(errors::Is(noLocks.error(), errors::Condition::NotExist)) << noLocks.error().Text();
  EXPECT_EQ(storageTestTree(bare.child("store")), std::vector<std::string>{"staging"});
  EXPECT_FALSE(OpenExistingRuntimeStorage(bare.child("nothing"), {}).has_value());
  EXPECT_FALSE(fs::exists(bare.child("nothing")));

  // The root is judged as written. "/../store" at the end names the same directory as the root,
  // and a trailing slash does too, yet both are refused instead of being normalized.
  for (const std::string& badRoot : std::vector<std::string>{"relative/store", "/", root + "/", root + "/../store", ""}) {
    auto opened = OpenRuntimeStorage(badRoot, {});
    ASSERT_FALSE(opened.has_value()) << badRoot;
    EXPECT_EQ(opened.error().Text(),
              "unsafe download runtime path: runtime storage root must be a canonical absolute non-filesystem-root path");
  }
}

// Covers both halves of path handling: builders that assemble a path from segments, and the check
// that a finished path handed to a durable operation must pass.
TEST(StorageTest, PathBuildersAndDurablePathChecks) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  const std::string root = dir.child("store");
  RuntimeStorage runtime = storageTestOpen(root);
  const Storage& s = runtime.Control;
  EXPECT_EQ(s.StagingDir(" job ").value(), root + "/staging/job");
  // Each segment is trimmed by itself, so the space before "stage_plan.json" does not reach the
  // file name.
  EXPECT_EQ(s.StagingFilePath("job", {"plan", " stage_plan.json"}).value(), root + "/staging/job/plan/stage_plan.json");
  EXPECT_EQ(s.RunFilePath("job", {"job_record.json"}).value(), root + "/runs/job/job_record.json");
  EXPECT_EQ(s.ReadyDir("req").value(), root + "/ready/req");
  // The slashes in the key separate directories, and ".json" is added to the last segment only:
  // three key segments become two directories and one file.
  EXPECT_EQ(s.ObjectFilePath("message", "qk/acct-1/2024-05-01").value(), root + "/objects/message/qk/acct-1/2024-05-01.json");
  // Empty, climbing, slash-bearing and blank-bearing ids all carry the same error kind, so callers
  // can test for the kind without reading the text.
  for (const std::string bad : {"", "..", "a/b", "a b"}) {
    auto built = s.RunDir(bad);
    ASSERT_FALSE(built.has_value()) << bad;
    EXPECT_TRUE(HasErrorKind(built.error(), ErrUnsafeDownloadRuntimePath())) << bad;
  }
  EXPECT_FALSE(s.ObjectFilePath("message", "/abs/key").has_value());

  struct Case {
    std::string path;
    std::string text;
  };
  // The root itself counts as outside, since an operation needs a name below it. The third path
  // would normalize to one inside the root but is still refused, because only canonical text is
  // accepted.
  const std::vector<Case> cases = {
      {dir.child("elsewhere/x.json"), "unsafe download runtime path: " + dir.child("elsewhere/x.json") + " is outside " + root},
      {root, "unsafe download runtime path: " + root + " is outside " + root},
      {root + "/runs/../runs/x.json", "unsafe download runtime path: runtime path must be canonical and absolute"},
      {"runs/x.json", "unsafe download runtime path: runtime path must be canonical and absolute"},
  };
  for (const Case& c : cases) {
    auto written = s.WriteFileAtomic(c.path, "{}", 0600);
    ASSERT_FALSE(written.has_value()) << c.path;
    EXPECT_EQ(written.error().Text(), c.text);
  }
  auto wrongMode = s.WriteFileAtomic(root + "/runs/x.json", "{}", 0644);
  ASSERT_FALSE(wrongMode.has_value());
  EXPECT_EQ(wrongMode.error().Text(), "unsafe download runtime path: durable runtime files must use mode 0600");
  // The wrong mode must be noticed before anything is written, so no file may be left at the
  // target.
  EXPECT_FALSE(fs::exists(root + "/runs/x.json"));
  ASSERT_TRUE(runtime.Close().has_value());
}

// Refs are text stored in documents, so a form that would need normalizing is refused, not
// repaired. Plain storage is enough here, and the later part adds the root and size limits.
TEST(StorageTest, ResolveRefRefusesNonCanonicalRefs) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  const Storage s = NewStorage(dir.str());
  // Nothing exists below the temp dir yet: resolving a ref does not require its file.
  EXPECT_EQ(s.ResolveRef("ready/req/dataset_manifest.json").value(), dir.str() + "/ready/req/dataset_manifest.json");
  const std::string relative = "unsafe download runtime path: runtime ref must be canonical and relative";
  struct Case {
    std::string ref;
    std::string text;
  };
  // The first five fail on the ref as a whole, the next four on one segment, with the ref quoted.
  // The last has canonical form but a character outside the allowed set, so the message names that
  // character.
  const std::vector<Case> cases = {
      {"", relative},
      {" ready/x", relative},
      {"/ready/x", relative},
      {"ready\\x", relative},
      {"C:ready/x", relative},
      {"ready//x", "unsafe download runtime path: runtime ref \"ready//x\" is not canonical"},
      {"ready/./x", "unsafe download runtime path: runtime ref \"ready/./x\" is not canonical"},
      {"ready/../x", "unsafe download runtime path: runtime ref \"ready/../x\" is not canonical"},
      {"ready/ x/y", "unsafe download runtime path: runtime ref \"ready/ x/y\" is not canonical"},
      {"ready/x y", "unsafe download runtime path: path segment \"x y\" contains unsupported character ' '"},
  };
  for (const Case& c : cases) {
    auto resolved = s.ResolveRef(c.ref);
    ASSERT_FALSE(resolved.has_value()) << c.ref;
    EXPECT_EQ(resolved.error().Text(), c.text) << c.ref;
  }
  // This call has two faults, no root and a limit of 0. The limit's message must win, which pins
  // the order of the checks.
  auto noLimit = Storage().ReadRef("ready/x", 0);
  ASSERT_FALSE(noLimit.has_value());
  EXPECT_EQ(noLimit.error().Text(), "unsafe download runtime path: runtime read limit must be positive");
  auto unset = Storage().ResolveRef("ready/x");
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Text(), "unsafe download runtime path: storage root is required");
  // NewStorage returns no error, so a file-system root is accepted at construction and refused by
  // the first operation.
  auto fsRoot = NewStorage("/").StagingDir("job");
  ASSERT_FALSE(fsRoot.has_value());
  EXPECT_EQ(fsRoot.error().Text(), "unsafe download runtime path: storage root cannot be filesystem root");

  strutil::WriteTestFile(dir.child("ready/x.bin"), "12345");
  // The limit is inclusive: 5 bytes pass a limit of 5. With 4 the read fails instead of returning
  // a shortened text.
  EXPECT_EQ(s.ReadRef("ready/x.bin", 5).value(), "12345");
  auto tooLong = s.ReadRef("ready/x.bin", 4);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "runtime file " + dir.child("ready/x.bin") + " exceeds 4-byte safety limit");
}

// Both modes tell whether a ref has a checksum under ReadRef's rules; in the
// durable one a file vouched for with that checksum, unchanged since, is
// taken without a read.
TEST(StorageTest, RefHasChecksumStreamsOrTakesTheVouchedDigest) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  RuntimeStorage runtime = storageTestOpen(dir.child("durable"));
  const Storage plain = NewStorage(dir.child("plain"));
  for (const auto& [s, root] : {std::pair{runtime.Control, dir.child("durable")}, std::pair{plain, dir.child("plain")}}) {
    SCOPED_TRACE(root);
    strutil::WriteTestFile(root + "/ready/x.bin", "12345");
    // Three outcomes are kept apart: true and false are answers about the bytes, while a file over
    // the limit, a missing file or a bad ref is an error and must not pass as false.
    EXPECT_EQ(s.RefHasChecksum("ready/x.bin", 5, kVouchFile, ChecksumBytes("12345")).value(), true);
    EXPECT_EQ(s.RefHasChecksum("ready/x.bin", 5, kVouchFile, ChecksumBytes("12346")).value(), false);
    EXPECT_FALSE(s.RefHasChecksum("ready/x.bin", 4, kVouchFile, ChecksumBytes("12345")).has_value());
    EXPECT_FALSE(s.RefHasChecksum("ready/missing.bin", 5, kVouchFile, ChecksumBytes("12345")).has_value());
    EXPECT_FALSE(s.RefHasChecksum("ready/../x.bin", 5, kVouchFile, ChecksumBytes("12345")).has_value());
    if (root == dir.child("plain")) continue;  // plain reads carry no stamp to vouch by

    // The stamp is taken from the file as it now stands on disk, after the write, because a
    // vouched digest holds only for an unchanged file.
    struct stat st {};
    ASSERT_EQ(::stat((root + "/ready/x.bin").c_str(), &st), 0);
    // No digest can equal this text, so a true answer on the next line can only come from the
    // vouched entry and not from the bytes.
    VouchDigest(StampOf(st), kVouchFile, "sha256:vouched");
    EXPECT_EQ(s.RefHasChecksum("ready/x.bin", 5, kVouchFile, "sha256:vouched").value(), true);
    // Any other checksum is taken from the bytes.
    EXPECT_EQ(s.RefHasChecksum("ready/x.bin", 5, kVouchFile, ChecksumBytes("12345")).value(), true);
    // Growing the file from 5 to 6 bytes ends the vouching. The bytes are read again, hence the
    // limit of 6, and their real digest differs from the vouched text.
    strutil::WriteTestFile(root + "/ready/x.bin", "123456");
    EXPECT_EQ(s.RefHasChecksum("ready/x.bin", 6, kVouchFile, "sha256:vouched").value(), false);
  }
}

// Both modes read and write control JSON under the same rules.
TEST(StorageTest, ControlJSONRoundTripAndLimits) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  RuntimeStorage runtime = storageTestOpen(dir.child("durable"));
  for (const Storage& s : {runtime.Control, NewStorage(dir.child("plain"))}) {
    const std::string path = s.RunFilePath("job", {"record.json"}).value();
    // The value is chosen for its written form: members stay in this order, "<" is written as an
    // escape, and 1.50 comes out as 1.5.
    nlohmann::ordered_json doc = {{"name", "a<b"}, {"count", 3}, {"nested", {{"k", 1.50}}}};
    ASSERT_TRUE(s.WriteJSON(path, doc).has_value());
    EXPECT_EQ(strutil::ReadTestFile(path),
              "{\n  \"name\": \"a\\u003cb\",\n  \"count\": 3,\n  \"nested\": {\n    \"k\": 1.5\n  }\n}\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The same file separates the two readers: "nested" has no field in the record, so the lenient
    // one passes over it and the strict one refuses the document.
    StorageTestRecord lenient;
    ASSERT_TRUE(storageTestReadLenient(s, path, lenient).has_value());
    EXPECT_EQ(lenient.name, "a<b");
    EXPECT_EQ(lenient.count, 3);
    StorageTestRecord strict;
    auto refused = storageTestReadStrict(s, path, strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Text().starts_with("decode runtime JSON " + path + ": ")) << refused.error().Text();

    strutil::WriteTestFile(path, R"({"NAME":"x","Count":2})");
    ASSERT_TRUE(storageTestReadStrict(s, path, strict).has_value());
    EXPECT_EQ(strict.name, "x");
    EXPECT_EQ(strict.count, 2);

    // Builds 63 arrays around a 1, used twice: as it stands it must be readable further down, and
    // wrapped in one more pair of brackets it joins the refused documents with 64 arrays.
    std::string deep;
    for (int i = 0; i < 63; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 63; ++i) deep += "]";
    // 499,999 zeros and the two brackets make 500,001 tokens, one more than the limit, even
    // without counting commas.
    std::string manyTokens = "[";
    for (int i = 0; i < 499999; ++i) manyTokens += i == 0 ? "0" : ",0";
    manyTokens += "]";
    // In order: a second value, a repeated member name, too much nesting, too many tokens, and too
    // many bytes. In the last, the string alone fills 4,194,304 bytes and the 11 characters around
    // it go past the limit.
    const std::vector<std::string> refusedDocs = {
        R"({"name":"a"} {"name":"b"})",
        R"({"name":"a","name":"b"})",
        "[" + deep + "]",
        manyTokens,
        "{\"name\":\"" + std::string(4194304, 'x') + "\"}",
    };
    for (const std::string& bytes : refusedDocs) {
      strutil::WriteTestFile(path, bytes);
      StorageTestRecord target;
      EXPECT_FALSE(storageTestReadLenient(s, path, target).has_value()) << bytes.substr(0, 40);
      EXPECT_FALSE(storageTestReadStrict(s, path, target).has_value()) << bytes.substr(0, 40);
    }
    strutil::WriteTestFile(path, deep);
    // Read untyped because the outermost value is an array, which the record could not take.
    nlohmann::ordered_json untyped;
    EXPECT_TRUE(s.ReadJSON(path, untyped).has_value());

    StorageTestRecord missing;
    // The builder gives a path for a file that was never written; the read then reports not-exist,
    // which lets a caller tell an absent record from a damaged one.
    auto absent = storageTestReadLenient(s, s.RunFilePath("job", {"absent.json"}).value(), missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(errors::Is(absent.error(), errors::Condition::NotExist));
  }
  ASSERT_TRUE(runtime.Close().has_value());
}

TEST(StorageTest, RemovalAndChecksums) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  RuntimeStorage runtime = storageTestOpen(dir.child("durable"));
  const Storage plain = NewStorage(dir.child("plain"));
  // NewStorage only records the path, so the plain layout has to be made explicitly. The durable
  // store got its own when it was opened.
  ASSERT_TRUE(plain.EnsureLayout().has_value());
  for (const Storage& s : {runtime.Control, plain}) {
    const std::string file = s.StagingFilePath("job", {"work_items", "a.json"}).value();
    // The write creates the missing parents job and work_items itself. Empty content is valid and
    // has a digest like other content.
    ASSERT_TRUE(s.WriteFileAtomic(file, "", 0600).has_value());
    EXPECT_EQ(s.ChecksumFile(file).value(),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_TRUE(s.RemoveFile(file).has_value());
    // The one difference between the modes here: removing an absent file succeeds in durable
    // storage and fails in plain storage, so the expected result is Durable() itself.
    EXPECT_EQ(s.RemoveFile(file).has_value(), s.Durable());
    ASSERT_TRUE(s.WriteFileAtomic(file, "x", 0600).has_value());
    ASSERT_TRUE(s.RemoveStagingSubtree("job", "work_items").has_value());
    // Only the named segment goes; the job's directory above it must stay. Removing the segment
    // again succeeds in both modes, unlike RemoveFile.
    EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
    EXPECT_TRUE(fs::exists(s.StagingDir("job").value()));
    ASSERT_TRUE(s.RemoveStagingSubtree("job", "work_items").has_value());
    // No temporary file survives the writes.
    EXPECT_EQ(storageTestTree(s.StagingDir("job").value()), std::vector<std::string>{});
  }
  for (const std::string& bytes : std::vector<std::string>{"", "abc", std::string(1000, '\xff')}) {
    const std::string sum = ChecksumBytes(bytes);
    // 7 characters of "sha256:" and 64 hex digits make 71, whatever the input's length; the
    // samples include no bytes and bytes that are not valid UTF-8.
    EXPECT_EQ(sum.size(), 71u);
    EXPECT_TRUE(objectcontract::IsSHA256Checksum(sum)) << sum;
  }
  ASSERT_TRUE(runtime.Close().has_value());
}

TEST(StorageTest, AsyncDirectoriesAndAppendFiles) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  const std::string root = dir.child("store");
  RuntimeStorage runtime = storageTestOpen(root);
  const Storage& s = runtime.Control;
  // A missing .async directory means that there are no requests yet and gives an empty list, while
  // asking for the launches of an unknown request is an error.
  EXPECT_EQ(s.ListAsyncRequestIDs().value(), std::vector<std::string>{});
  auto noRequest = s.ListAsyncLaunchIDs("req-1");
  ASSERT_FALSE(noRequest.has_value());
  EXPECT_TRUE(errors::Is(noRequest.error(), errors::Condition::NotExist));

  const std::string log = s.RunFilePath(".async", {"req-1", "launch-b", "child.log"}).value();
  // The file is opened anew for each chunk: the first open creates it with its parents, and the
  // second must continue after the first chunk, not truncate it. Each descriptor closes at the end
  // of its pass.
  for (const char* chunk : {"one\n", "two\n"}) {
    auto fd = s.OpenAppendFile(log);
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    ASSERT_EQ(::write(fd->Get(), chunk, 4), 4);
  }
  EXPECT_EQ(strutil::ReadTestFile(log), "one\ntwo\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root + "/runs/.async/req-1/launch-a");
  // A file beside the launch directories that is not a launch itself, so the launch listing below
  // must leave it out.
  strutil::WriteTestFile(root + "/runs/.async/req-1/current-launch", "{}");
  fs::create_directories(root + "/runs/.async/req-0");
  // req-0 was made after req-1 and launch-a after launch-b, so these lists also show that names
  // come back sorted, not in creation order.
  EXPECT_EQ(s.ListAsyncRequestIDs().value(), (std::vector<std::string>{"req-0", "req-1"}));
  EXPECT_EQ(s.ListAsyncLaunchIDs("req-1").value(), (std::vector<std::string>{"launch-a", "launch-b"}));

  ASSERT_TRUE(s.RemoveAsyncLaunchSubtree("req-1", "launch-b").has_value());
  EXPECT_EQ(s.ListAsyncLaunchIDs("req-1").value(), std::vector<std::string>{"launch-a"});
  ASSERT_TRUE(s.RemoveAsyncRequestSubtree("req-0").has_value());
  // Removing a request that is already gone succeeds, so a removal can be repeated.
  ASSERT_TRUE(s.RemoveAsyncRequestSubtree("req-0").has_value());
  EXPECT_EQ(s.ListAsyncRequestIDs().value(), std::vector<std::string>{"req-1"});

  // One name outside the allowed set, by a blank or by a non-ASCII letter, fails the whole
  // listing; it is not skipped. Each directory is removed at the end of its pass so that the next
  // name is tested alone.
  for (const std::string bad : {"bad name", "caf\xc3\xa9"}) {
    fs::create_directories(root + "/runs/.async/req-1/" + bad);
    auto listed = s.ListAsyncLaunchIDs("req-1");
    ASSERT_FALSE(listed.has_value()) << bad;
    EXPECT_TRUE(listed.error().Text().starts_with("list async directory runs/.async/req-1: ")) << listed.error().Text();
    fs::remove(root + "/runs/.async/req-1/" + bad);
  }
  EXPECT_FALSE(s.ListAsyncLaunchIDs("../x").has_value());

  const Storage plain = NewStorage(dir.child("plain"));
  struct Case {
    errors::Error err;
    std::string text;
  };
  // The calls run while the table is built, and storageTestErr brings their different result types
  // to one. An unexpected success shows up as an empty error, which the ASSERT below catches.
  const std::vector<Case> refused = {
      {storageTestErr(plain.ListAsyncRequestIDs()), "async directory listing requires RuntimeStorage"},
      {storageTestErr(plain.ListAsyncLaunchIDs("req")), "async directory listing requires RuntimeStorage"},
      {storageTestErr(plain.RemoveAsyncRequestSubtree("req")), "async subtree removal requires RuntimeStorage"},
      {storageTestErr(plain.RemoveAsyncLaunchSubtree("req", "l")), "async launch removal requires RuntimeStorage"},
      {storageTestErr(plain.OpenAppendFile(dir.child("plain/runs/x.log"))), "OpenAppendFile requires RuntimeStorage"},
  };
  for (const Case& c : refused) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Text(), "unsafe download runtime path: " + c.text);
  }
  ASSERT_TRUE(runtime.Close().has_value());
}

// Plain storage works on ordinary paths, so a link inside the root could lead an operation out of
// it. Both checks are exercised: "is outside" comes from comparing text, "resolves outside" from
// following links.
TEST(StorageTest, PlainStorageRefusesLinksLeadingOut) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  const std::string root = dir.child("plain");
  const Storage s = NewStorage(root);
  ASSERT_TRUE(s.EnsureLayout().has_value());
  fs::create_directories(dir.child("outside"));
  fs::create_directory_symlink(dir.child("outside"), root + "/runs/escape");
  strutil::WriteTestFile(dir.child("outside/secret.json"), "{}");

  const std::string through = root + "/runs/escape/secret.json";
  // Neither "new" nor the file exists, so this path cannot be resolved whole; the refusal has to
  // come from its existing part, the link "escape".
  const std::string notYet = root + "/runs/escape/new/deeper.json";
  const std::string resolves = " resolves outside " + root;
  auto read = s.ChecksumFile(through);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "unsafe download runtime path: " + through + resolves);
  auto write = s.WriteJSON(notYet, nlohmann::ordered_json::object());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Text(), "unsafe download runtime path: " + notYet + resolves);
  // The refusal must come before the parents are created, or the write would leave a directory
  // behind the link.
  EXPECT_FALSE(fs::exists(dir.child("outside/new")));
  // The builder applies the link check too, so such a path is refused before an operation is tried
  // on it.
  auto built = s.RunFilePath("escape", {"secret.json"});
  ASSERT_FALSE(built.has_value());
  auto outside = s.EnsureDir(dir.child("outside/dir"));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Text(),
            "unsafe download runtime path: " + dir.child("outside/dir") + " is outside " + root);

  // Plain storage keeps a lock manager on <root>/locks.
  auto handle = s.Locks().Acquire("job", {});
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->Path(), root + "/locks/job.lock");
  ASSERT_TRUE(handle->Release().has_value());
}

// Checks both sides of closing: Close waits while a lease is held, and afterwards path builders,
// reads, writes, listings and append files all report the closed store.
TEST(StorageTest, ClosedStoreRefusesEveryDurableOperation) {
  strutil::ScopedTempDir dir{"sellbox-storage"};
  RuntimeStorage runtime = storageTestOpen(dir.child("store"));
  // Built before the close, because a builder needs a lease itself and would fail afterwards.
  const std::string path = runtime.Control.RunFilePath("job", {"x.json"}).value();

  // Close waits for an operation in flight (a held lease).
  auto lease = runtime.Objects->lifecycle()->acquireLease();
  ASSERT_TRUE(lease.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(runtime.Close().has_value());
    closed = true;
  });
  // Gives the closing thread time to get into Close. A slow start cannot fail the test: the flag
  // stays false as long as the lease is held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  (*lease)->release();
  // Returns only once Close has finished, so the operations below meet a store that is fully
  // closed.
  closer.join();

  const Storage& s = runtime.Control;
  const std::vector<errors::Error> results = {
      storageTestErr(s.StagingDir("job")),
      storageTestErr(s.EnsureLayout()),
      storageTestErr(s.WriteJSON(path, nlohmann::ordered_json::object())),
      storageTestErr(s.ChecksumFile(path)),
      storageTestErr(s.ListAsyncRequestIDs()),
      storageTestErr(s.OpenAppendFile(path)),
  };
  for (const errors::Error& err : results) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.SameValue(ErrObjectStoreClosed())) << err.Text();
  }
  // A default RuntimeStorage has no object store, so there is nothing to close and the result is
  // success.
  EXPECT_TRUE(RuntimeStorage{}.Close().has_value());
}

TEST(StorageTest, ErrorKindsAreDistinctValues) {
  EXPECT_EQ(ErrInvalidDownloadRuntimePlan().Text(), "invalid download runtime plan");
  EXPECT_EQ(ErrInvalidDownloadRuntimeObject().Text(), "invalid download runtime object");
  EXPECT_EQ(ErrChecksumMismatch().Text(), "checksum mismatch");
  // Wrapping adds context but keeps the kind, and the kind must not match another one, since
  // callers choose their handling by it.
  const errors::Error wrapped = objectcontract::WrapErrorKind(ErrChecksumMismatch(), "ready artifact");
  EXPECT_TRUE(HasErrorKind(wrapped, ErrChecksumMismatch()));
  EXPECT_FALSE(HasErrorKind(wrapped, ErrInvalidDownloadRuntimeObject()));
}

}  // namespace
}  // namespace sellbox::objectstore

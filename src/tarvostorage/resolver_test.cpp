/*
 * Tests the resolver at two levels: the segment and path helpers directly, and whole calls to
 * Resolve through a fixture. The fixture fakes the gateway, the session trace and the home
 * directory, but uses real directories and links under a temporary path, because the escape checks
 * depend on what is on disk. Its fakes read the fixture's members at each call, so a test changes
 * a member and resolves again. Errors are compared by message, reason and subreason, which fixes
 * both the wording and the order of the checks.
 */
#include "strutil/scoped_temp_dir.hpp"
#include "tarvostorage/resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tarvostorage/storage.hpp"

namespace sellbox::tarvostorage {
namespace {

namespace fs = std::filesystem;
namespace in = tarvostorage_internal;

// EXPECT_NE does not stop the test, so a shared empty record stands in when the error has none and
// the caller's comparisons fail without a null access. The reference otherwise points into err,
// which must outlive it.
const errors::Structured& Record(const errors::Error& err) {
  static const errors::Structured none;
  const errors::Structured* s = err.Find();
  EXPECT_NE(s, nullptr) << err.Text();
  return s ? *s : none;
}

TEST(SegmentTest, AccountSegments) {
  // The hash is of the trimmed account, so the padded " 12 34 " in the table must end in the hash
  // of "12 34".
  const std::string h1234 = in::shortHash("12 34");
  ASSERT_EQ(h1234.size(), 8u);
  // A fixed value, so a change of digest or length is noticed; the other cases compute their
  // hashes with shortHash and would follow such a change.
  EXPECT_EQ(in::shortHash("abc"), "ba7816bf");
  struct Case {
    std::string zel, account, provider, want;
  };
  // The rows with an id ignore the account and provider. The device names keep their letter case
  // in the result, and "conx" and "com0" show that near matches get neither prefix nor hash.
  const Case cases[] = {
      {"20001234", "12345", "shop", "a-20001234"},
      {"", "12345", "shop", "c-shop-12345"},
      {"", " 12 34 ", "shop", "c-shop-12_34-" + h1234},
      {"", "con", "shop", "c-shop-seg_con-" + in::shortHash("con")},
      {"", "CoN", "shop", "c-shop-seg_CoN-" + in::shortHash("CoN")},
      {"", "LPT9", "p", "c-p-seg_LPT9-" + in::shortHash("LPT9")},
      {"", "conx", "shop", "c-shop-conx"},
      {"", "com0", "shop", "c-shop-com0"},
      {"", "a", "  ", "c-unknown-a"},
      {"", "a", "..", "c-unknown-a"},
      {"", "a", "my shop!!", "c-my_shop-a"},
  };
  for (const auto& c : cases) {
    auto got = in::accountSegment(c.zel, c.account, c.provider);
    ASSERT_TRUE(got.has_value()) << c.account;
    EXPECT_EQ(*got, c.want) << c.account;
  }
}

TEST(SegmentTest, LongAccountsAreCutWithHashes) {
  std::string account(200, 'a');
  auto part = in::sanitizeConnectorAccountID(account);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, std::string(119, 'a') + "-" + in::shortHash(account));
  auto segment = in::accountSegment("", account, "shop");
  ASSERT_TRUE(segment.has_value());
  // This is 7 + 128 = 135 bytes, over the limit, so the whole segment is cut and hashed again.
  std::string whole = "c-shop-" + *part;
  // Of the 119 bytes kept, "c-shop-" takes 7 and leaves 112 letters; the new hash covers the full
  // segment, not the account.
  EXPECT_EQ(*segment, "c-shop-" + std::string(112, 'a') + "-" + in::shortHash(whole));
  EXPECT_EQ(segment->size(), 128u);
}

TEST(SegmentTest, Rejections) {
  struct Case {
    std::expected<void, errors::Error> got;
    const char* message;
  };
  // Drops the segment of a success so that account cases fit the same table as the validators. An
  // account accepted by mistake then fails the ASSERT_FALSE below.
  auto segmentError = [](const std::string& account) -> std::expected<void, errors::Error> {
    auto got = in::accountSegment("", account, "shop");
    if (got) return {};
    return std::unexpected(got.error());
  };
  const Case cases[] = {
      {segmentError("  "), "connectorAccountId is empty"},
      {segmentError("...."), "connectorAccountId sanitizes to an unsafe segment"},
      {segmentError("//"), "connectorAccountId sanitizes to an unsafe segment"},
      {in::validateStorageKey("a.b"), "storageKey is not a safe path segment"},
      {in::validateStorageKey(std::string(129, 'k')), "storageKey is not a safe path segment"},
      {in::validateDomainSegment(std::string(65, 'd')), "domain is not a safe path segment"},
      {in::validateDomainSegment(""), "domain is not a safe path segment"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(Record(c.got.error()).Message, c.message);
    EXPECT_EQ(Record(c.got.error()).Reason, "invalid_parameter_value");
    EXPECT_EQ(Record(c.got.error()).Subreason, "invalid_storage_segment");
  }
  // The longest key allowed; the table above refuses one byte more.
  EXPECT_TRUE(in::validateStorageKey(std::string(128, 'k')).has_value());
  EXPECT_TRUE(in::validateDomainSegment(" ulvo ").has_value());
  EXPECT_EQ(in::parseZelID(" 20001234 "), "20001234");
  // The first value has 21 digits, one too many; the others are empty or hold a character that is
  // not a digit.
  for (const char* dropped : {"123456789012345678901", "-1", "1.0", "+5", ""}) EXPECT_EQ(in::parseZelID(dropped), "");
}

// A temporary home directory and a resolver over fakes of the gateway and
// the session trace.
struct ResolverFixture : ::testing::Test {
  strutil::ScopedTempDir tmp{"tarvostorage"};
  fs::path home;
  // The key, status and login are padded, and the status is capitalised, so each test that
  // resolves also depends on trimming and on ignoring case.
  SessionStorageContext session{" key-1 ", "shop:12345", "shop", "12345", " Connected ", "", " login ", ""};
  std::optional<std::map<std::string, std::string>> trace = std::map<std::string, std::string>{
      {"connectId", " shop:12345 "}};
  // Counts gateway calls, which shows whether a check ran before or after the fetch.
  int fetches = 0;
  std::string fetched_id;
  std::shared_ptr<const Resolver> resolver;

  void SetUp() override {
    home = tmp.path() / "home";
    fs::create_directories(home);
    // The callbacks capture this and return the current session, trace and home, so changes made
    // after SetUp take effect at the next call.
    resolver = in::newSessionResolver(
        [this](const ctx::Context&, std::string_view id) -> std::expected<SessionStorageContext, errors::Error> {
          ++fetches;
          fetched_id = id;
          return session;
        },
        [this] { return trace; }, [this] { return std::expected<std::string, errors::Error>(home.string()); },
        "chat_analysis");
  }

  fs::path Accounts() const { return home / ".tarvo" / "accounts"; }
  std::expected<ResolvedStorage, errors::Error> Resolve(std::string_view domain = "ulvo") {
    return resolver->Resolve(ctx::Context(), domain);
  }
};

TEST_F(ResolverFixture, ResolvesBeforeAnythingExists) {
  auto got = Resolve();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The accounts directory is missing too, so both real paths resolve to the home directory and
  // the root is accepted.
  EXPECT_EQ(got->StorageRoot, (Accounts() / "key-1/download/ulvo/c-shop-12345/chat_analysis").string());
  EXPECT_EQ(got->StorageKey, "key-1");
  EXPECT_EQ(got->ConnectID, "shop:12345");
  EXPECT_EQ(fetched_id, "shop:12345");  // trimmed before the gateway is asked
  EXPECT_EQ(got->LoginID, "login");
  EXPECT_EQ(got->AccountSegment, "c-shop-12345");
  EXPECT_FALSE(got->Binding().HasZelID);
  EXPECT_FALSE(fs::exists(home / ".tarvo"));  // nothing is created

  // With an id in the session the binding reports it, while the provider and account stay as they
  // were.
  session.ZelID = "20001234";
  auto binding = resolver->ResolveCurrentAccountBinding(ctx::Context(), "ulvo");
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->BusinessZelID, "20001234");
  EXPECT_TRUE(binding->HasZelID);
  EXPECT_EQ(binding->Provider, "shop");
  EXPECT_EQ(binding->ConnectorAccountID, "12345");
}

TEST_F(ResolverFixture, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::function<void(ResolverFixture&)> setup;
    const char* domain;
    const char* message;
    const char* subreason;
    int fetches;
  };
  // The first case breaks the trace as well as the domain, so its message proves that the domain
  // is checked first. A count of 0 means the failure came before the gateway was asked. The "long"
  // id is 5 + 508 = 513 bytes, one over the limit.
  const Case cases[] = {
      {"domain", [](ResolverFixture& f) { f.trace.reset(); }, "ul.vo", "domain is not a safe path segment",
       "invalid_storage_segment", 0},
      {"no trace", [](ResolverFixture& f) { f.trace.reset(); }, "ulvo", "no connectId in session trace",
       "missing_session_connect_id", 0},
      {"blank id", [](ResolverFixture& f) { (*f.trace)["connectId"] = "  "; }, "ulvo",
       "no connectId in session trace", "missing_session_connect_id", 0},
      {"newline", [](ResolverFixture& f) { (*f.trace)["connectId"] = "shop:1\n2"; }, "ulvo",
       "invalid connectId in session trace", "invalid_session_connect_id", 0},
      {"long", [](ResolverFixture& f) { (*f.trace)["connectId"] = "shop:" + std::string(508, '1'); }, "ulvo",
       "invalid connectId in session trace", "invalid_session_connect_id", 0},
      {"status", [](ResolverFixture& f) { f.session.ConnectorStatus = "disconnected"; }, "ulvo",
       "connector is not connected", "connector_not_connected", 1},
      {"key", [](ResolverFixture& f) { f.session.StorageKey = "../x"; }, "ulvo",
       "storageKey is not a safe path segment", "invalid_storage_segment", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverFixture& f = *this;
    // Each setup changes the fixture itself, so the state is put back after the case; otherwise
    // one failure would carry over into the next.
    auto saved_session = session;
    auto saved_trace = trace;
    fetches = 0;
    c.setup(f);
    auto got = Resolve(c.domain);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Record(got.error()).Message, c.message);
    EXPECT_EQ(Record(got.error()).Reason, "invalid_parameter_value");
    EXPECT_EQ(Record(got.error()).Subreason, c.subreason);
    EXPECT_EQ(fetches, c.fetches);
    session = saved_session;
    trace = saved_trace;
  }
  // A connect id of exactly 512 bytes is still accepted.
  (*trace)["connectId"] = "shop:" + std::string(507, '1');
  EXPECT_TRUE(Resolve().has_value());
}

TEST_F(ResolverFixture, LinksMustStayInsideTheAccountsRoot) {
  fs::create_directories(Accounts());
  fs::path outside = home.parent_path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    fs::path target;
  };
  // The filesystem root and the home directory both contain the accounts directory, so a check
  // that also accepted the reverse relation would let them through.
  const Case escapes[] = {{"outside", outside}, {"filesystem root", "/"}, {"home", home}};
  for (const auto& c : escapes) {
    SCOPED_TRACE(c.name);
    // Removes the link and not its target. In the first round there is nothing to remove, which is
    // not an error.
    fs::remove(Accounts() / "key-1");
    fs::create_directory_symlink(c.target, Accounts() / "key-1");
    auto got = Resolve();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Record(got.error()).Message, "storage root escapes the accounts root via symlink");
    EXPECT_EQ(Record(got.error()).Subreason, "invalid_storage_segment");
  }
  // A link that stays inside is fine.
  fs::remove(Accounts() / "key-1");
  fs::create_directories(Accounts() / "shared");
  // The key's real path is now accounts/shared, still below the real accounts directory.
  fs::create_directory_symlink(Accounts() / "shared", Accounts() / "key-1");
  EXPECT_TRUE(Resolve().has_value());
  // So is an accounts root that is itself a link (the app may move it).
  fs::remove_all(home / ".tarvo");
  fs::create_directories(outside / "accounts");
  // The accounts path now leads to outside/accounts. Both sides are resolved through the same
  // link, so the root still lies under it.
  fs::create_directory_symlink(outside, home / ".tarvo");
  EXPECT_TRUE(Resolve().has_value());
}

TEST_F(ResolverFixture, BrokenLinkIsAPathFailure) {
  fs::create_directories(Accounts());
  // The target is never created, so lstat finds the link but realpath can't follow it.
  fs::create_directory_symlink(home / "gone", Accounts() / "key-1");
  auto got = Resolve();
  ASSERT_FALSE(got.has_value());
  const auto& s = Record(got.error());
  EXPECT_EQ(s.Reason, "path_invalid");
  // realpath reports a missing file, but the kind is changed because the link itself exists.
  EXPECT_EQ(s.Subreason, "path_reparse_unresolvable");
  EXPECT_EQ(s.Hint,
            "A symlink, junction or mount point in the Tarvo storage path cannot be followed. Remove or repair the "
            "broken link.");
  std::string component = (Accounts() / "key-1").string();
  std::string root = (Accounts() / "key-1/download/ulvo/c-shop-12345/chat_analysis").string();
  // The message names both the component that failed and the full path that was asked for.
  EXPECT_EQ(s.Message, "resolve storage path: realpath " + component +
                           ": No such file or directory at \"" + component + "\" (path \"" + root +
                           "\", kind path_reparse_unresolvable)");
  // The typed record must still be reachable after storagePathError has wrapped the error.
  const auto* record = errors::As<in::PathResolveError>(got.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Op, "resolve storage path");

  // A link loop is unresolvable too.
  fs::remove(Accounts() / "key-1");
  // The link points to itself: lstat still succeeds, and only realpath runs into the loop.
  fs::create_directory_symlink(Accounts() / "key-1", Accounts() / "key-1");
  got = Resolve();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Record(got.error()).Subreason, "path_reparse_unresolvable");
}

TEST_F(ResolverFixture, UnreadableDirectoryIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::create_directories(Accounts());
  // Without search permission, looking up key-1 inside the directory is denied. The climb has to
  // stop there and not go on to a parent that can be read.
  fs::permissions(Accounts(), fs::perms::none);
  auto got = Resolve();
  // Restored before the assertions, because a failed ASSERT returns at once and would leave a
  // directory that can't be cleaned up.
  fs::permissions(Accounts(), fs::perms::owner_all);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Record(got.error()).Reason, "path_invalid");
  EXPECT_EQ(Record(got.error()).Subreason, "path_permission_denied");
}

TEST_F(ResolverFixture, LeafAndHomeFailures) {
  // Four ".." parts undo the segment, domain, "download" and key; the other two climb out of
  // accounts and .tarvo to the home directory. The text comparison refuses this before any link is
  // examined.
  auto escaping = in::newSessionResolver(
      [this](const ctx::Context&, std::string_view) -> std::expected<SessionStorageContext, errors::Error> {
        return session;
      },
      [this] { return trace; }, [this] { return std::expected<std::string, errors::Error>(home.string()); },
      "../../../../../..");
  auto got = escaping->Resolve(ctx::Context(), "ulvo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Record(got.error()).Message, "resolved storage root escapes the accounts root");

  auto homeless = in::newSessionResolver(
      [this](const ctx::Context&, std::string_view) -> std::expected<SessionStorageContext, errors::Error> {
        return session;
      },
      [this] { return trace; },
      [] { return std::expected<std::string, errors::Error>(std::unexpected(errors::New("no home"))); }, "x");
  got = homeless->Resolve(ctx::Context(), "ulvo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Record(got.error()).Message, "resolve home directory");
  EXPECT_EQ(Record(got.error()).Subreason, "home_dir_unavailable");
  // A missing home directory is not the caller's mistake, so it is an internal error and not a
  // validation error.
  EXPECT_EQ(Record(got.error()).Category, errors::Category::Internal);
}

// The cases include equality, a name that merely starts with "..", a sibling that shares a text
// prefix ("/a/bc"), and a relative path compared with an absolute one.
TEST(IsUnderTest, Cases) {
  EXPECT_TRUE(in::isUnder("/a/b", "/a/b"));
  EXPECT_TRUE(in::isUnder("/a/b", "/a/b/c"));
  EXPECT_TRUE(in::isUnder("/a/b", "/a/b/..c"));
  EXPECT_FALSE(in::isUnder("/a/b", "/a"));
  EXPECT_FALSE(in::isUnder("/a/b", "/a/bc"));
  EXPECT_FALSE(in::isUnder("/a/b", "b/c"));
}

}  // namespace
}  // namespace sellbox::tarvostorage

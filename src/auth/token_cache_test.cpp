/*
 * Checks saved logins against an in-memory keychain, the default id file against a temporary
 * directory, and the choice between flag and debug tokens with made-up executable paths. The
 * keychain fixture holds the same keychain object as the cache under test, so a test can plant raw
 * text for GetEntry to read or look at the exact text SetEntry stored. Environment variables are
 * set through scoped guards, whose nesting decides which sources compete at a given moment. The
 * registry of secrets is shared by the whole process, so the masking test empties it before each
 * case and once at the end.
 */
#include "auth/token_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "errors/secrets.hpp"
#include "keychain/memory.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::auth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using strutil::ScopedEnv;

// kc must stay declared before cache: members are initialised in declaration order, and cache
// takes its pointer from kc. GoogleTest builds a new fixture for each test, so a test starts with
// a keychain of its own.
struct TokenCacheTest : ::testing::Test {
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
  TokenCache cache{kc};
};

TEST_F(TokenCacheTest, EntryRoundTripsUnderTrimmedKey) {
  TokenCacheEntry e;
  e.provider = " veltrix ";
  e.tarvo_id = " 42 ";
  e.account_ref = "store-1";
  e.access_token = "tok-abc";
  e.token_type = "bearer";
  e.zel_id = 9007199254740993;  // above 2^53: must stay exact
  e.created_at = "2026-01-02T03:04:05+08:00";
  ASSERT_TRUE(cache.SetEntry(e).has_value());

  // Reading past the cache shows the key itself: " veltrix " and " 42 " are trimmed before they
  // are joined to "veltrix:42".
  auto stored = kc->Get("sellbox", "veltrix:42");
  ASSERT_TRUE(stored.has_value());
  // A number that went through a double would be rounded to 9007199254740992 here.
  EXPECT_THAT(*stored, HasSubstr("\"zel_id\":9007199254740993"));
  // An unset optional must leave its key out altogether, not write null or "".
  EXPECT_THAT(*stored, ::testing::Not(HasSubstr("expires_at")));

  // The padding differs from that used in SetEntry, yet both sides trim to the same key.
  auto got = cache.GetEntry("veltrix  ", "\t42");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->access_token, "tok-abc");
  EXPECT_EQ((*got)->account_ref, std::optional<std::string>("store-1"));
  EXPECT_EQ((*got)->zel_id, 9007199254740993);
  EXPECT_FALSE((*got)->expires_at.has_value());

  ASSERT_TRUE(cache.Delete(" veltrix", "42 ").has_value());
  EXPECT_EQ(kc->Size(), 0u);
  // Deleting what is not there is fine.
  EXPECT_TRUE(cache.Delete("veltrix", "42").has_value());
}

// The stored entry's exact bytes, and what its reader takes or refuses.
TEST(TokenCacheEntryCodec, GoldenBytesAndReads) {
  // account_ref is set but empty, which is different from unset: it has to appear as "" in the
  // text. The negative zel_id shows that 0, not the sign, decides whether the number is written.
  TokenCacheEntry full;
  full.provider = "veltrix";
  full.tarvo_id = "42";
  full.account_ref = "";
  full.access_token = "tok";
  full.token_type = "bearer";
  full.zel_id = -7;
  full.created_at = "2026-01-02T03:04:05Z";
  full.expires_at = "2026-02-02T03:04:05Z";
  EXPECT_EQ(encodeTokenCacheEntry(full),
            R"({"provider":"veltrix","tarvo_id":"42","account_ref":"","access_token":"tok","token_type":"bearer",)"
            R"("zel_id":-7,"created_at":"2026-01-02T03:04:05Z","expires_at":"2026-02-02T03:04:05Z"})");
  // Provider, tarvo_id and access_token are written even when empty. The other members disappear
  // at their default values.
  EXPECT_EQ(encodeTokenCacheEntry(TokenCacheEntry{}), R"({"provider":"","tarvo_id":"","access_token":""})");
  auto back = decodeTokenCacheEntry(encodeTokenCacheEntry(full));
  ASSERT_TRUE(back.has_value());
  // TokenCacheEntry declares no equality, so the two entries are compared through their encoding.
  // That covers every member, because `full` sets them all.
  EXPECT_EQ(encodeTokenCacheEntry(*back), encodeTokenCacheEntry(full));

  // Unknown keys are skipped, null counts as absent, and a missing provider or tarvo_id does not
  // make the text unreadable.
  auto lenient = decodeTokenCacheEntry(R"({"zz":[1],"account_ref":null,"zel_id":null,"access_token":"t","expires_at":null})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->account_ref.has_value());
  EXPECT_FALSE(lenient->expires_at.has_value());
  EXPECT_EQ(lenient->zel_id, 0);
  EXPECT_EQ(lenient->access_token, "t");
  // Refused are values that are no object, cut-off text, and known members of the wrong type. A
  // zel_id of 1.5 or "1" is neither rounded nor converted.
  for (const char* bad : {"[]", "\"tok\"", "{", R"({"provider":1})", R"({"account_ref":true})", R"({"expires_at":5})",
                          R"({"zel_id":1.5})", R"({"zel_id":"1"})", R"({"created_at":{}})"}) {
    EXPECT_FALSE(decodeTokenCacheEntry(bad).has_value()) << bad;
  }
}

// The fallback to a bare token also takes JSON. An object without a usable access_token is handed
// back whole, as the token text, while blank text means that nothing is saved.
TEST_F(TokenCacheTest, StoredValuesThatAreNoEntry) {
  struct Case {
    std::string stored;
    std::optional<std::string> token;  // nullopt: no entry
  } cases[] = {
      {"", std::nullopt},
      {"  \n\t ", std::nullopt},
      {"  plain-token  ", "plain-token"},
      {R"({"provider":"x","tarvo_id":"1"})", R"({"provider":"x","tarvo_id":"1"})"},
      {R"({"access_token":"","provider":"x"})", R"({"access_token":"","provider":"x"})"},
      {R"({"access_token":7})", R"({"access_token":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(kc->Set("sellbox", "veltrix:42", c.stored).has_value());
    auto got = cache.GetEntry("veltrix", "42");
    ASSERT_TRUE(got.has_value());
    // This has to stop the test on a mismatch, since the checks below dereference the entry.
    ASSERT_EQ(got->has_value(), c.token.has_value());
    if (!c.token) continue;
    EXPECT_EQ((*got)->access_token, *c.token);
    // Provider and id come from the question asked, not from the stored text, which says "x" and
    // "1" in one of the cases.
    EXPECT_EQ((*got)->provider, "veltrix");
    EXPECT_EQ((*got)->tarvo_id, "42");
  }
}

// The blank id is refused before the keychain is reached, hence the size of 0. The same entry then
// gets a valid id, so that the next SetEntry reaches the keychain and meets the planted failure,
// whose text follows the cache's own prefix.
TEST_F(TokenCacheTest, Failures) {
  TokenCacheEntry noID;
  noID.provider = "veltrix";
  noID.tarvo_id = "  ";
  noID.access_token = "t";
  auto refused = cache.SetEntry(noID);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "entry with tarvo_id is required");
  EXPECT_EQ(kc->Size(), 0u);

  kc->FailSet(errors::New("locked"));
  noID.tarvo_id = "1";
  auto set = cache.SetEntry(noID);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "keychain set failed: locked");

  kc->FailGet(errors::New("denied"));
  auto get = cache.GetEntry("veltrix", "1");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Text(), "keychain get failed: denied");
}

// tmp comes before dir because dir is built from its path. The two guards keep values from the
// surrounding environment out of the id resolution.
struct TarvoIDTest : ::testing::Test {
  strutil::ScopedTempDir tmp{"sellbox-auth"};
  fs::path dir = tmp.path() / "auth";  // made by the code under test
  ScopedEnv id{"SELLBOX_TARVO_ID", nullptr};
  ScopedEnv meta{"SELLBOX_METADATA", nullptr};
};

TEST_F(TarvoIDTest, DefaultFileLifecycle) {
  const std::string cfg = (dir / "cfg").string();
  EXPECT_EQ(loadDefaultTarvoID(cfg), "");
  ASSERT_TRUE(saveDefaultTarvoID(cfg, "   ").has_value());
  // A blank id must not even create the directory.
  EXPECT_FALSE(fs::exists(cfg));

  ASSERT_TRUE(saveDefaultTarvoID(cfg, " 777 ").has_value());
  std::ifstream in(dir / "cfg" / "default_tarvo_id");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "777");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "cfg" / "default_tarvo_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadDefaultTarvoID(cfg), "777");

  ASSERT_TRUE(clearDefaultTarvoID(cfg).has_value());
  EXPECT_EQ(loadDefaultTarvoID(cfg), "");
  EXPECT_TRUE(clearDefaultTarvoID(cfg).has_value());
}

// Sources are added from the weakest to the strongest while the weaker ones stay in place, so each
// result shows precedence and not just the one source available.
TEST_F(TarvoIDTest, ResolutionOrder) {
  const std::string cfg = dir.string();
  EXPECT_EQ(resolveTarvoID("", cfg), "");
  ASSERT_TRUE(saveDefaultTarvoID(cfg, "from-file").has_value());
  EXPECT_EQ(resolveTarvoID("  ", cfg), "from-file");
  {
    // Both guards end with this block, so the last check starts again without SELLBOX_TARVO_ID.
    ScopedEnv m{"SELLBOX_METADATA", R"({"accountId":" from-meta "})"};
    EXPECT_EQ(resolveTarvoID("", cfg), "from-meta");
    ScopedEnv e{"SELLBOX_TARVO_ID", " from-env "};
    EXPECT_EQ(resolveTarvoID("", cfg), "from-env");
    EXPECT_EQ(resolveTarvoID(" explicit ", cfg), "explicit");
  }
  // A blank accountId is passed over in favour of the file; it does not end the search with "".
  ScopedEnv blank{"SELLBOX_METADATA", R"({"accountId":"  "})"};
  EXPECT_EQ(resolveTarvoID("", cfg), "from-file");
}

TEST(DebugTokenTest, OnlyADevelopmentBuildWithAKnownPathUsesIt) {
  const strutil::ScopedTempDir tmp("sellbox-pkg");
  const fs::path& root = tmp.path();
  // The layout that counts as packaged is a package.json next to the vendor directory holding the
  // executable. The executable itself is not created, so its path is enough for the decision.
  fs::create_directories(root / "vendor");
  std::ofstream(root / "package.json") << "{}";
  const std::string packaged = (root / "vendor" / "sellbox").string();
  const std::string dev = "/home/dev/build/sellbox";
  // Turns a fixed answer into an ExecutableLookup, so the result does not depend on where the test
  // binary runs.
  auto at = [](std::optional<std::string> path) { return [path] { return path; }; };

  ScopedEnv token{"SELLBOX_DEBUG_TOKEN", "  dbg-token  "};
  EXPECT_EQ(localDebugToken(at(dev)), "dbg-token");
  EXPECT_EQ(localDebugToken(at(packaged)), "");
  EXPECT_EQ(localDebugToken(at(std::nullopt)), "");
  // A blank path is treated like an unknown one, and the token is withheld.
  EXPECT_EQ(localDebugToken(at("  ")), "");
  // The flag always wins, also over a packaged install's silence.
  EXPECT_EQ(resolvePreferredAuthToken("  flag-token ", at(dev)), "flag-token");
  EXPECT_EQ(resolvePreferredAuthToken("flag-token", at(packaged)), "flag-token");
  EXPECT_EQ(resolvePreferredAuthToken("   ", at(dev)), "dbg-token");
  EXPECT_EQ(resolvePreferredAuthToken("", at(packaged)), "");
  {
    ScopedEnv none{"SELLBOX_DEBUG_TOKEN", "   "};
    EXPECT_EQ(resolvePreferredAuthToken("", at(dev)), "");
  }
}

// Every token this package reads or hands out is masked from then on.
TEST_F(TokenCacheTest, TokensReadOrWrittenAreRegisteredAsSecrets) {
  // The whole line is compared, so a token masked only in part, or in several pieces, fails too.
  const auto masked = [](const std::string& token) {
    return errors::MaskRegisteredSecrets("echo " + token) == "echo [REDACTED]";
  };
  const auto dev = [] { return std::optional<std::string>("/home/dev/build/sellbox"); };
  ScopedEnv debug{"SELLBOX_DEBUG_TOKEN", " debug-7Hq2xLmP "};
  // Loading is kept as a function and run later, after the registry was emptied. Otherwise a token
  // registered by one case could hide a missing registration in another.
  const struct {
    const char* name;
    std::string token;
    std::function<void()> load;
  } cases[] = {
      {"saved entry", "saved-7Hq2xLmP",
       [&] {
         ASSERT_TRUE(kc->Set("sellbox", "veltrix:42", R"({"access_token":"saved-7Hq2xLmP"})").has_value());
         ASSERT_TRUE(cache.GetEntry("veltrix", "42").has_value());
       }},
      {"bare saved token", "bare-7Hq2xLmP",
       [&] {
         ASSERT_TRUE(kc->Set("sellbox", "veltrix:42", "bare-7Hq2xLmP").has_value());
         ASSERT_TRUE(cache.GetEntry("veltrix", "42").has_value());
       }},
      {"entry written", "login-7Hq2xLmP",
       [&] {
         // The provider stays empty: SetEntry insists on the Tarvo id, not on a provider.
         TokenCacheEntry e;
         e.tarvo_id = "42";
         e.access_token = "login-7Hq2xLmP";
         ASSERT_TRUE(cache.SetEntry(e).has_value());
       }},
      {"flag token", "flag-7Hq2xLmP", [&] { EXPECT_EQ(resolvePreferredAuthToken(" flag-7Hq2xLmP", dev), "flag-7Hq2xLmP"); }},
      {"debug token", "debug-7Hq2xLmP", [&] { EXPECT_EQ(resolvePreferredAuthToken("", dev), "debug-7Hq2xLmP"); }},
  };
  for (const auto& c : cases) {
    errors::ForgetRegisteredSecrets();
    c.load();
    EXPECT_TRUE(masked(c.token)) << c.name;
  }
  errors::ForgetRegisteredSecrets();
}

}  // namespace
}  // namespace sellbox::auth

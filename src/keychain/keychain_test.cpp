/*
 * Checks the stores that need no real Secret Service: with no session bus both desktop variants
 * read empty and refuse writes with the same text, and the in-memory store keeps one secret per
 * exact pair and fails on demand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "keychain/keychain.hpp"
#include "keychain/memory.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::keychain {
namespace {

// Runs with no session bus so that the Secret Service cannot be reached.
class NoBusTest : public ::testing::Test {
 protected:
  // A fixture member, so it is in place before the test body runs. The Secret Service store looks
  // at the variable on each call, so it has to stay in effect until the test ends.
  strutil::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

TEST_F(NoBusTest, UnreachableStoresReadEmptyAndRefuseWrites) {
  for (auto store : {NewUnavailable(), NewSecretService()}) {
    auto set = store->Set("sellbox", "acct", "token");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), kUnavailableText);
    auto got = store->Get("sellbox", "acct");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    store->Remove("sellbox", "acct");  // never fails
  }
}

TEST(MemoryKeychain, BindsSecretToExactPair) {
  MemoryKeychain store;
  ASSERT_TRUE(store.Set("sellbox", "a", "one"));
  ASSERT_TRUE(store.Set("sellbox", "a", "two"));
  EXPECT_EQ(store.Get("sellbox", "a").value(), "two");
  EXPECT_EQ(store.Get("sellbox", "A").value(), "");
  EXPECT_EQ(store.Get("sellbox2", "a").value(), "");
  store.Remove("sellbox", "missing");
  store.Remove("sellbox", "a");
  // Zero after a single Remove also shows that the second Set replaced the first secret and added
  // no entry.
  EXPECT_EQ(store.Size(), 0u);

  store.FailSet(errors::New("disk"));
  auto set = store.Set("sellbox", "a", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "disk");
  EXPECT_EQ(store.Size(), 0u);
}

}  // namespace
}  // namespace sellbox::keychain

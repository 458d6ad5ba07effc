// Runs against a real Secret Service; secret_service_test.sh starts one in a
// private session bus. Skipped when no session bus is configured.
#include <gtest/gtest.h>

#include <cstdlib>

#include "keychain/keychain.hpp"

namespace sellbox::keychain {
namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
  }
  std::string get(std::string_view service, std::string_view account) {
    auto got = store_->Get(service, account);
    EXPECT_TRUE(got);
    return got.value_or("<error>");
  }
  std::shared_ptr<Keychain> store_ = NewSecretService();
};

TEST_F(SecretServiceTest, StoreReadOverwriteRemove) {
  ASSERT_TRUE(store_->Set("sellbox", "login:1", "{\"token\":\"t1\"}"));
  EXPECT_EQ(get("sellbox", "login:1"), "{\"token\":\"t1\"}");
  ASSERT_TRUE(store_->Set("sellbox", "login:1", "second"));
  EXPECT_EQ(get("sellbox", "login:1"), "second");
  // A fresh handle sees what the first one wrote.
  auto other = NewSecretService()->Get("sellbox", "login:1");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "second");

  store_->Remove("sellbox", "login:1");
  EXPECT_EQ(get("sellbox", "login:1"), "");
  store_->Remove("sellbox", "login:1");  // already gone: nothing happens
}

TEST_F(SecretServiceTest, SecretIsBoundToItsExactPair) {
  ASSERT_TRUE(store_->Set("sellbox", "acct-é", "mine"));
  for (auto [service, account] : {std::pair{"sellbox", "acct-e"}, std::pair{"sellbox", "acct-"},
                                  std::pair{"sellbox", "ACCT-é"}, std::pair{"sellbox2", "acct-é"},
                                  std::pair{"sellbo", "acct-é"}}) {
    EXPECT_EQ(get(service, account), "") << service << " / " << account;
  }
  EXPECT_EQ(get("sellbox", "acct-é"), "mine");
  store_->Remove("sellbox", "acct-é");
}

TEST_F(SecretServiceTest, EmptySecretAndUnusableNames) {
  ASSERT_TRUE(store_->Set("sellbox", "empty", ""));
  EXPECT_EQ(get("sellbox", "empty"), "");
  store_->Remove("sellbox", "empty");

  // A NUL would otherwise make "a\0b" share the item of "a".
  auto set = store_->Set("sellbox", std::string_view("a\0b", 3), "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "write keychain entry: service and account must be UTF-8 text without NUL");
  EXPECT_EQ(get("sellbox", "\xff"), "");
}

// Last on purpose: the default collection stays locked afterwards. A locked
// keyring must read as empty and refuse writes at once, never prompt.
TEST_F(SecretServiceTest, LockedCollectionNeverPrompts) {
  if (std::system("command -v gdbus >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdbus missing";
  ASSERT_TRUE(store_->Set("sellbox", "locked", "hidden"));
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
                        " --method org.freedesktop.Secret.Service.Lock"
                        " \"['/org/freedesktop/secrets/aliases/default']\" >/dev/null"),
            0);
  EXPECT_EQ(get("sellbox", "locked"), "");
  auto set = store_->Set("sellbox", "locked", "again");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "write keychain entry: the default keychain collection is locked");
  store_->Remove("sellbox", "locked");
}

}  // namespace
}  // namespace sellbox::keychain

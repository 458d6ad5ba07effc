#include "app/frame/catalog/catalog_partitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

struct FakeLogin {
  explicit FakeLogin(std::string id = "", std::string saved = "")
      : tarvoID(std::move(id)), savedToken(std::move(saved)) {}
  std::string tarvoID;
  std::string savedToken;
  errors::Error keychainError;
  int savedReads = 0;
};

DynamicCatalogAuthSources sourcesFor(FakeLogin* login) {
  DynamicCatalogAuthSources sources;
  sources.tarvoID = [login] { return login->tarvoID; };
  sources.preferredToken = [](std::string_view flag) { return std::string(flag); };
  sources.savedToken = [login](const std::string&, const std::string&) -> std::expected<std::string, errors::Error> {
    ++login->savedReads;
    if (login->keychainError) return std::unexpected(login->keychainError);
    return login->savedToken;
  };
  return sources;
}

class PartitionTest : public cachetest::CacheEnvTest {
 protected:
  cache::Store root() const { return cache::Store(cacheRoot().string()); }
};

TEST_F(PartitionTest, PartitionKeyFollowsProviderTarvoIdAndToken) {
  struct Case {
    std::string provider;  // SELLBOX_AUTH_PROVIDER; empty: unset
    std::string tarvoID;
    std::string flagToken;
    std::string savedToken;
    std::string key;
    bool authenticated;
  } cases[] = {
      {"", "42", "", "", "veltrix/42", true},
      {"", " 42 ", "", "", "veltrix/42", true},
      {"", "", "tok", "", "veltrix/authenticated", true},
      {"", "", "", "", "anonymous", false},
      {"", "", "   ", "", "anonymous", false},
      {" acme ", "7", "", "", "acme/7", true},
      {"   ", "7", "", "", "veltrix/7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from tarvo=" + c.tarvoID + " token=" + c.flagToken);
    if (c.provider.empty()) {
      ::unsetenv("SELLBOX_AUTH_PROVIDER");
    } else {
      setEnv("SELLBOX_AUTH_PROVIDER", c.provider);
    }
    FakeLogin login{c.tarvoID, c.savedToken};
    GlobalFlags flags;
    flags.Token = c.flagToken;
    auto context = resolveDynamicCatalogAuthContext(&flags, sourcesFor(&login));
    ASSERT_TRUE(context.has_value()) << context.error().Text();
    EXPECT_EQ(context->partition, c.key);
    EXPECT_EQ(context->authenticated, c.authenticated);
  }
}

TEST_F(PartitionTest, SavedLoginIsReadOnlyWithoutTokenAndItsFailureIsWrapped) {
  FakeLogin login{"42", " saved-token "};
  GlobalFlags flags;
  auto context = resolveDynamicCatalogAuthContext(&flags, sourcesFor(&login));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->token, "saved-token");

  flags.Token = "flag-token";
  login.savedReads = 0;
  context = resolveDynamicCatalogAuthContext(&flags, sourcesFor(&login));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->token, "flag-token");
  EXPECT_EQ(login.savedReads, 0);

  flags.Token.clear();
  login.keychainError = errors::New("keychain locked");
  context = resolveDynamicCatalogAuthContext(&flags, sourcesFor(&login));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().Text(), "resolve auth token for dynamic catalog: keychain locked");
}

TEST_F(PartitionTest, RemoteRegistryStoreIsTheLoginPartitionAndNeedsALogin) {
  cache::Store store = root();
  GlobalFlags flags;
  flags.Backend = "remote-registry";
  FakeLogin login{"42"};
  auto loaded = dynamicCatalogStore(&store, &flags, sourcesFor(&login));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_TRUE(loaded->store.has_value());
  EXPECT_EQ(fs::path(loaded->store->Dir()), partitionDir("remote-registry_veltrix_42"));

  FakeLogin nobody;
  auto refused = dynamicCatalogStore(&store, &flags, sourcesFor(&nobody));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dynamic command catalog requires authentication");
  EXPECT_EQ(errors::ExitCode(refused.error()), 20);

  // The cache command works without a login, on the anonymous partition.
  auto anonymous = cachePartitionStore(&store, &flags, sourcesFor(&nobody));
  ASSERT_TRUE(anonymous.has_value());
  ASSERT_TRUE(anonymous->has_value());
  EXPECT_EQ(fs::path((*anonymous)->Dir()), partitionDir("remote-registry_anonymous"));
  auto none = cachePartitionStore(nullptr, &flags, sourcesFor(&nobody));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(PartitionTest, BackendKindPrefixesThePartitionAndDefaultsWhenTheChoiceFails) {
  const auto context = authenticatedDynamicCatalogContext("", "42");
  EXPECT_EQ(dynamicCatalogPartition(nullptr, context), "kestrel-gateway/veltrix/42");

  setEnv("SELLBOX_BACKEND", "remote-registry");
  EXPECT_EQ(dynamicCatalogPartition(nullptr, context), "remote-registry/veltrix/42");
  GlobalFlags flags;
  flags.Backend = "kestrel-gateway";
  EXPECT_EQ(dynamicCatalogPartition(&flags, context), "kestrel-gateway/veltrix/42");

  setEnv("SELLBOX_BACKEND", "carrier-pigeon");
  EXPECT_FALSE(resolveBackendChoice(nullptr).has_value());
  EXPECT_THAT(dynamicCatalogPartition(nullptr, context), StartsWith("default/"));

  DynamicCatalogAuthContext blank;
  EXPECT_EQ(dynamicCatalogPartition(nullptr, blank), "");
}

TEST_F(PartitionTest, ClearingAnAccountRemovesItsThreePartitionsOnly) {
  for (const char* dir : {"veltrix_42", "kestrel-gateway_veltrix_42", "remote-registry_veltrix_42",
                          "remote-registry_veltrix_43", "kestrel-gateway_http___127.0.0.1_4097"}) {
    fs::create_directories(partitionDir(dir));
    std::ofstream(partitionDir(dir) / "registry.json") << "[]";
  }
  cache::Store store = root();
  ASSERT_TRUE(clearDynamicCatalogPartition(&store, authenticatedDynamicCatalogContext("veltrix", "42")).has_value());
  EXPECT_FALSE(fs::exists(partitionDir("veltrix_42")));
  EXPECT_FALSE(fs::exists(partitionDir("kestrel-gateway_veltrix_42")));
  EXPECT_FALSE(fs::exists(partitionDir("remote-registry_veltrix_42")));
  EXPECT_TRUE(fs::exists(partitionDir("remote-registry_veltrix_43")));
  EXPECT_TRUE(fs::exists(partitionDir("kestrel-gateway_http___127.0.0.1_4097")));

  // A blank key names the root: nothing may be removed then.
  DynamicCatalogAuthContext blank;
  ASSERT_TRUE(clearDynamicCatalogPartition(&store, blank).has_value());
  EXPECT_TRUE(fs::exists(partitionDir("remote-registry_veltrix_43")));
}

TEST_F(PartitionTest, KestrelPartitionIsNamedAfterTheGatewayAddress) {
  struct Case {
    const char* var;
    const char* value;
    std::string address;
  } cases[] = {
      {nullptr, nullptr, "http://127.0.0.1:4097"},
      {"TARVO_LOCAL_GATEWAY_URL", " http://127.0.0.1:5000/ ", "http://127.0.0.1:5000"},
      {"TARVO_LOCAL_GATEWAY_URL", "http://user:secret@127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"GATEWAY_PORT", "4321", "http://127.0.0.1:4321"},
  };
  cache::Store store = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ::unsetenv("TARVO_LOCAL_GATEWAY_URL");
    ::unsetenv("GATEWAY_PORT");
    if (c.var) setEnv(c.var, c.value);
    EXPECT_EQ(kestrelGatewayPartitionAddress(), c.address);
    EXPECT_EQ(kestrelGatewayCatalogPartition(kestrelGatewayPartitionAddress()), "kestrel-gateway_" + c.address);
  }
  ::unsetenv("GATEWAY_PORT");
  auto kestrel = kestrelGatewayCatalogStore(store);
  ASSERT_TRUE(kestrel.has_value());
  EXPECT_EQ(fs::path(kestrel->Dir()), partitionDir("kestrel-gateway_http___127.0.0.1_4097"));
}

}  // namespace
}  // namespace sellbox::app

/*
 * Checks which backend a kind string selects and what happens when the remote values are
 * incomplete. Both tests start from one helper configuration and change or vary a single thing.
 */
#include "backend/factory/factory.hpp"

#include <gtest/gtest.h>

#include "errors/panic.hpp"
#include "executor/test_support.hpp"

namespace sellbox::backend::factory {
namespace {

// Fills in what the remote branch takes and leaves the gateway fields at their defaults; the
// gateway row of the table is built from the same record.
Config remoteConfig(std::string kind) {
  Config config;
  config.Kind = std::move(kind);
  config.Auth = auth::NewBasicEnvAuth();
  config.DiscoverFn = [](const ctx::Context&) -> std::expected<ir::Catalog, errors::Error> { return ir::Catalog{}; };
  config.Runner = std::make_shared<executor::testing::ScriptedRunner>();
  return config;
}

TEST(BackendFactory, KindPicksTheBackend) {
  struct Case {
    const char* kind;
    const char* name;   // nullptr: error
    const char* error;
  };
  const Case cases[] = {
      {" kestrel-gateway ", "kestrel-gateway", nullptr},
      {"remote-registry", "remote-registry", nullptr},
      {"", "remote-registry", nullptr},
      {" \t", "remote-registry", nullptr},
      {"Kestrel-gateway", nullptr, R"(unknown backend kind: "Kestrel-gateway" (valid: remote-registry, kestrel-gateway))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The kestrel kind needs no gateway credentials up front: they are read
    // from the desktop environment when a request is made.
    auto built = New(remoteConfig(c.kind));
    // A null name marks an error row. The whole text is compared, so the order of the valid kinds
    // is fixed too.
    if (c.name == nullptr) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ((*built)->Name(), c.name);
    EXPECT_NE((*built)->Runner(), nullptr);
  }
}

// The blank kind reaches the remote constructor, where a missing discover function panics instead
// of coming back as an error value.
TEST(BackendFactory, BlankKindStillNeedsTheRemoteValues) {
  Config config = remoteConfig("  ");
  config.DiscoverFn = nullptr;
  EXPECT_THROW((void)New(config), errors::Panic);
}

}  // namespace
}  // namespace sellbox::backend::factory

/*
 * Tests the remote backend through its public calls, with stubs in place of real credentials and
 * discovery. One test drives New into each of its panics, the other follows calls through to the
 * supplied functions. StubAuth's flag decides what Verify answers, which makes it visible whether
 * HealthCheck asked the credentials or the probe.
 */
#include "backend/remote/remote.hpp"

#include <gtest/gtest.h>

#include "errors/panic.hpp"
#include "executor/test_support.hpp"

namespace sellbox::backend::remote {
namespace {

class StubAuth final : public auth::AuthSource {
 public:
  explicit StubAuth(bool ok) : ok_(ok) {}
  std::expected<void, errors::Error> ApplyTo(const ctx::Context&, transport::HTTPRequest*) const override { return {}; }
  std::string Name() const override { return "stub"; }
  std::string RefreshHint() const override { return ""; }
  std::expected<void, errors::Error> Verify() const override {
    if (ok_) return {};
    return std::unexpected(errors::New("token missing"));
  }

 private:
  bool ok_;
};

// The id is captured by value, so the returned function stays usable after this call ends. It
// comes back as the single product's ID, proving which function ran.
DiscoverFunc discover(std::string id) {
  return [id](const ctx::Context&) -> std::expected<ir::Catalog, errors::Error> {
    ir::Catalog catalog;
    catalog.Products.emplace_back().ID = id;
    return catalog;
  };
}

TEST(RemoteBackend, RequiresAuthDiscoveryAndRunnerInThatOrder) {
  auto runner = std::make_shared<executor::testing::ScriptedRunner>();
  auto auth = std::make_shared<StubAuth>(true);
  struct Case {
    std::shared_ptr<auth::AuthSource> auth;
    DiscoverFunc discoverFn;
    std::shared_ptr<executor::Runner> runner;
    const char* message;
  };
  // Each row supplies one more part than the row before, so the message shows which check fires
  // first. The first row lacks all three and must still name Auth.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "remote backend: Auth is required"},
      {auth, nullptr, nullptr, "remote backend: DiscoverFn is required"},
      {auth, discover("x"), nullptr, "remote backend: Runner is required"},
  };
  for (const auto& c : cases) {
    try {
      (void)New(c.auth, c.discoverFn, c.runner, nullptr);
      ADD_FAILURE() << "no panic for " << c.message;
    } catch (const errors::Panic& panic) {
      EXPECT_STREQ(panic.what(), c.message);
    }
  }
}

TEST(RemoteBackend, DelegatesToItsFunctions) {
  auto runner = std::make_shared<executor::testing::ScriptedRunner>();
  auto backend = New(std::make_shared<StubAuth>(true), discover("registry"), runner, nullptr);
  EXPECT_EQ(backend->Name(), "remote-registry");
  EXPECT_EQ(backend->Runner(), runner);
  auto catalog = backend->Discover(ctx::Context());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Products.at(0).ID, "registry");

  // Without a health probe the credentials decide.
  EXPECT_TRUE(backend->HealthCheck(ctx::Context()));
  // Credentials that fail Verify must surface their own error text unchanged.
  auto unverified = New(std::make_shared<StubAuth>(false), discover("r"), runner, nullptr);
  auto health = unverified->HealthCheck(ctx::Context());
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Text(), "token missing");

  // The same failing credentials with a succeeding probe: a healthy result is possible only if the
  // probe takes precedence.
  auto probed = New(std::make_shared<StubAuth>(false), discover("r"), runner,
                    [](const ctx::Context&) -> std::expected<void, errors::Error> { return {}; });
  EXPECT_TRUE(probed->HealthCheck(ctx::Context()));
}

}  // namespace
}  // namespace sellbox::backend::remote

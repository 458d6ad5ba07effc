/*
 * Tests the choice of adapter by profile name, using stub adapters that carry little more than an
 * ID, and the link from the empty-catalog error to the sentinel of its environment.
 */
#include "mcpadapter/select.hpp"

#include <gtest/gtest.h>

namespace sellbox::mcpadapter {
namespace {

// Select asks an adapter just for its ID, so Compose fails if called and Scope returns an empty
// spec.
class NamedAdapter : public CatalogAdapter {
 public:
  explicit NamedAdapter(std::string id) : id_(std::move(id)) {}
  std::expected<backend::kestrel::AdapterComposeResult, errors::Error> Compose(
      const std::vector<mcp2cli::RawTool>&) override {
    return std::unexpected(errors::New("not used"));
  }
  std::string ID() const override { return id_; }
  std::expected<backend::kestrel::ScopeSpec, errors::Error> Scope(const ActiveProfileContext&) override {
    return backend::kestrel::ScopeSpec{};
  }

 private:
  std::string id_;
};

TEST(SelectTest, ProfilesPickTheirAdapterOrASentinel) {
  auto jexa = std::make_shared<NamedAdapter>("jexa");
  auto qmv = std::make_shared<NamedAdapter>("qmv");
  // Passed in the qmv slot while reporting "jexa", to show that the slot alone is not enough.
  auto misnamed = std::make_shared<NamedAdapter>("jexa");
  struct Case {
    std::string profile;
    std::shared_ptr<CatalogAdapter> jexa, qmv, want;
    // Null means success is expected, and `want` is then compared by pointer: Select must hand
    // back the very same object.
    const errors::Error* err;
  } cases[] = {
      {"jexa", jexa, qmv, jexa, nullptr},
      {"default_jexa", jexa, qmv, jexa, nullptr},
      {"qmv", jexa, qmv, qmv, nullptr},
      {"qmv", jexa, misnamed, nullptr, &ErrCatalogAdapterUnavailable()},
      {"default_jexa", nullptr, qmv, nullptr, &ErrCatalogAdapterUnavailable()},
      {"unresolved", jexa, qmv, nullptr, &ErrAccountProfileUnresolved()},
      {"QMV", jexa, qmv, nullptr, &ErrAccountProfileUnknown()},
      {" qmv", jexa, qmv, nullptr, &ErrAccountProfileUnknown()},
      {"", jexa, qmv, nullptr, &ErrAccountProfileUnknown()},
  };
  for (const auto& c : cases) {
    ActiveProfileContext active;
    active.Profile = c.profile;
    auto got = Select(active, c.jexa, c.qmv);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.profile;
      EXPECT_TRUE(got.error().SameValue(*c.err)) << c.profile << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.profile;
      EXPECT_EQ(*got, c.want) << c.profile;
    }
  }
}

TEST(SelectTest, AuthoritativeErrorUnwrapsToTheSentinelOfItsEnvironment) {
  // The three environments share one message text, so the wrapped sentinel is what tells them
  // apart.
  for (auto [env, sentinel] : {std::pair{"prod", &backend::kestrel::ErrProdTargetServiceMissing()},
                               std::pair{"pre", &backend::kestrel::ErrPreTargetServiceMissing()},
                               std::pair{"qmv-prod", &backend::kestrel::ErrTargetServiceMissing()}}) {
    errors::Error err = NewAuthoritativeCatalogEmptyError(env);
    EXPECT_EQ(err.Text(), "authoritative live catalog does not contain the target service");
    ASSERT_NE(errors::As<AuthoritativeCatalogEmptyError>(err), nullptr);
    EXPECT_TRUE(err.Unwrap().SameValue(*sentinel)) << env;
  }
}

}  // namespace
}  // namespace sellbox::mcpadapter

/*
 * Runs the invocation guard against a seed catalog: the fixture resolves a scope through the
 * production adapter, and the tests bind catalogs and validate calls built from them with small
 * changes. The guard reads the session trace through a callback onto a fixture member, so a test
 * switches sessions by assigning that member. A tool is admitted only after a successful bind, so
 * tests that expect acceptance bind first. Refusals are compared with sentinels, which keeps tool,
 * session and account failures apart.
 */
#include "mcpadapter/qmv/guard.hpp"

#include <gtest/gtest.h>

#include "accountprofile/accountprofile.hpp"
#include "executor/invocation.hpp"
#include "ir/revision.hpp"
#include "mcpadapter/qmv/test_support.hpp"

namespace sellbox::mcpadapter::qmv {
namespace {

constexpr const char* kConnectID = "shop:seller-42";

// Plain concatenation without JSON escaping, so the id must hold no quote or backslash.
std::string traceFor(const std::string& connectID) { return R"({"connectId":")" + connectID + R"("})"; }

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    active = testing::confirmedContext();
    // The context must carry the hash of the same id that the trace names, and must have it before
    // Scope and the guard receive it.
    active.ConnectIDHash = connectIDHash(kConnectID);
    auto adapter = NewProductionCatalogAdapter();
    ASSERT_TRUE(adapter.has_value());
    auto resolved = (*adapter)->Scope(active);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // scope or a null guard.
    ASSERT_TRUE(resolved.has_value());
    scope = *resolved;
    catalog = testing::seedCatalog();
    trace = traceFor(kConnectID);
    guard = makeGuard(active);
  }

  std::shared_ptr<InvocationGuard> makeGuard(const ActiveProfileContext& context) {
    // The lambda captures the fixture and copies the member when called, so the guard sees later
    // assignments. The guard must not be used after the fixture is gone.
    return NewInvocationGuard(context, scope, [this] { return trace; });
  }

  executor::Invocation call(const ir::Catalog& from, std::size_t toolIndex = 0) const {
    executor::Invocation invocation;
    invocation.Product = from.Products.at(0);
    invocation.Tool = invocation.Product.Tools.at(toolIndex);
    // The tool has to be copied out before this line, or at() would throw. The bound product still
    // lists its tools while the call does not, so an accepted call shows that the list is no part
    // of the compared shape.
    invocation.Product.Tools.clear();
    invocation.Catalog.Revision = from.CatalogRevision;
    return invocation;
  }

  std::expected<void, errors::Error> validate(const executor::Invocation& invocation) const {
    return guard->Validate(ctx::Context::Background(), invocation);
  }

  ActiveProfileContext active;
  ScopeSpec scope;
  ir::Catalog catalog;
  std::string trace;
  std::shared_ptr<InvocationGuard> guard;
};

void expectRefused(const std::expected<void, errors::Error>& got, const errors::Error& want, const char* label) {
  // Reading error() from an expected that holds a value is undefined, so this must stop the helper
  // first. It returns from the helper only; the calling test goes on.
  ASSERT_FALSE(got.has_value()) << label;
  EXPECT_TRUE(got.error().SameValue(want)) << label << ": " << got.error().Text();
}

TEST_F(GuardTest, RefusesEverythingUntilACatalogIsBound) {
  expectRefused(validate(call(catalog)), ErrToolNotAllowed(), "unbound");
  ASSERT_TRUE(guard->BindCatalog(catalog).has_value());
  EXPECT_TRUE(validate(call(catalog)).has_value());
  // Index 23 is the twenty-fourth tool, so this also needs a seed of at least 24 tools. It shows
  // that binding admits more than the first one.
  EXPECT_TRUE(validate(call(catalog, 23)).has_value());
}

TEST_F(GuardTest, AdmitsTheBoundShapeAndRevisionOnly) {
  ASSERT_TRUE(guard->BindCatalog(catalog).has_value());
  using Mutation = std::function<void(executor::Invocation&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    bool allowed;
  } cases[] = {
      {"presentation only",
       [](executor::Invocation& i) {
         i.Tool.Title = "Renamed";
         i.Tool.Description = "other text";
         i.Tool.Aliases = {"alias"};
         // The field is optional, so emplace makes a value whether or not the seed had one.
         i.Tool.Compatibility.emplace().Version = 1;
       },
       true},
      {"padded revision", [](executor::Invocation& i) { i.Catalog.Revision = " " + i.Catalog.Revision + " "; }, true},
      {"params are not checked",
       [](executor::Invocation& i) { i.Params = nlohmann::ordered_json{{"productId", 1}}; }, true},
      {"other revision", [](executor::Invocation& i) { i.Catalog.Revision = std::string(32, '0'); }, false},
      {"no revision", [](executor::Invocation& i) { i.Catalog.Revision.clear(); }, false},
      {"input schema", [](executor::Invocation& i) { i.Tool.InputSchema->Properties.erase("productId"); }, false},
      {"flag hints", [](executor::Invocation& i) { i.Tool.FlagHints.emplace_back().PropertyName = "productId"; }, false},
      {"contract fields", [](executor::Invocation& i) { i.Tool.Sensitive = !i.Tool.Sensitive; }, false},
      {"product endpoint", [](executor::Invocation& i) { i.Product.Endpoint = "https://elsewhere.test"; }, false},
      {"unbound rpc", [](executor::Invocation& i) { i.Tool.RPCName = "qmv_start_url_product_generate"; }, false},
      {"blank rpc", [](executor::Invocation& i) { i.Tool.RPCName = " "; }, false},
      {"outside the toolkit", [](executor::Invocation& i) { i.Product.Toolkit = "veltrix"; }, false},
      {"other root", [](executor::Invocation& i) { i.Product.Command = "ulvo"; }, false},
  };
  // qmv_query_product_by_id: its schema has productId
  std::size_t index = 0;
  while (catalog.Products[0].Tools[index].RPCName != "qmv_query_product_by_id") ++index;
  for (const auto& c : cases) {
    // A fresh call per row keeps one mutation from reaching the next. The tool must really have
    // productId: erasing an absent property would leave the shape equal, and the schema row would
    // be accepted.
    executor::Invocation invocation = call(catalog, index);
    c.mutate(invocation);
    auto got = validate(invocation);
    if (c.allowed) {
      // The message is evaluated only when the check fails, so error() is not read on a success.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      expectRefused(got, ErrToolNotAllowed(), c.name);
    }
  }
}

TEST_F(GuardTest, CompatibilityCandidatesAreAdmittedWithTheirOwnRevision) {
  ir::Catalog candidate = catalog;
  ir::FlagHint hint;
  hint.PropertyName = "materialUrls";
  hint.Alias = "urls";
  candidate.Products[0].Tools[0].FlagHints.push_back(hint);
  // After the edit the copy still carries the old revision. Stamping it again gives the new one
  // that the next line insists on.
  candidate = ir::WithCatalogEvidence(candidate, "fallback", "seed");
  ASSERT_NE(candidate.CatalogRevision, catalog.CatalogRevision);
  ir::Catalog bound = catalog;
  bound.CompatibilityCandidateCatalogs.push_back(candidate);
  ASSERT_TRUE(guard->BindCatalog(bound).has_value());

  // Tool 0 now has two shapes under one RPC name, one per revision, and both must be accepted.
  EXPECT_TRUE(validate(call(candidate)).has_value());
  EXPECT_TRUE(validate(call(catalog)).has_value());
  // the candidate's shape is not admitted under the main revision
  executor::Invocation mixed = call(candidate);
  mixed.Catalog.Revision = catalog.CatalogRevision;
  expectRefused(validate(mixed), ErrToolNotAllowed(), "mixed");
}

TEST_F(GuardTest, AFailedBindingKeepsThePreviousOne) {
  ASSERT_TRUE(guard->BindCatalog(catalog).has_value());
  ir::Catalog stale = catalog;
  // The three refused catalogs all start from the bound one and differ in one respect: a flipped
  // flag, a missing schema, an empty revision.
  stale.Products[0].Tools[0].Sensitive = !stale.Products[0].Tools[0].Sensitive;
  expectRefused(guard->BindCatalog(stale), ErrInvalidCatalogStructure(), "fails validation");

  ir::Catalog edited = catalog;
  edited.Products[0].Tools[0].InputSchema.reset();  // revision no longer matches
  expectRefused(guard->BindCatalog(edited), ErrInvalidCatalogStructure(), "stale revision");
  ir::Catalog unstamped = catalog;
  unstamped.CatalogRevision.clear();
  expectRefused(guard->BindCatalog(unstamped), ErrInvalidCatalogStructure(), "no revision");

  // Three failed binds lie behind this call, so it would be refused if any of them had cleared the
  // admitted shapes.
  EXPECT_TRUE(validate(call(catalog)).has_value());
  // and a catalog that never bound stays refused
  expectRefused(validate(call(edited)), ErrToolNotAllowed(), "edited shape");
}

TEST_F(GuardTest, TheSessionTraceIsReadOnEveryCall) {
  ASSERT_TRUE(guard->BindCatalog(catalog).has_value());
  struct Case {
    std::string trace;
    // Null means the call is accepted.
    const errors::Error* want;
  } cases[] = {
      {traceFor(" shop:seller-42 "), nullptr},
      {traceFor("shop:seller-43"), &ErrSessionContextChanged()},
      {"", &ErrAccountContextUnavailable()},
      {"{not json", &ErrAccountContextUnavailable()},
      {R"({"traceId":"t"})", &ErrAccountContextUnavailable()},
      {traceFor("no-colon"), &ErrAccountContextUnavailable()},
  };
  // One guard and one binding serve all rows. A well-formed other id reports a changed session,
  // while text without a usable id reports an unavailable account.
  for (const auto& c : cases) {
    trace = c.trace;
    auto got = validate(call(catalog));
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.trace;
    } else {
      expectRefused(got, *c.want, c.trace.c_str());
    }
  }
}

TEST_F(GuardTest, OnlyAConfirmedAccountContextOfTheScopeMayCall) {
  using Mutation = std::function<void(ActiveProfileContext&)>;
  struct Case {
    const char* name;
    Mutation mutate;
  } cases[] = {
      {"invalid connect id", [](ActiveProfileContext& a) { a.Source = "invalid_connect_id"; }},
      {"default profile", [](ActiveProfileContext& a) { a.Profile = "default_jexa"; }},
      {"other scope key", [](ActiveProfileContext& a) { a.CatalogScopeKey += "x"; }},
      {"blank scope key", [](ActiveProfileContext& a) { a.CatalogScopeKey = " "; }},
  };
  for (const auto& c : cases) {
    ActiveProfileContext context = active;
    c.mutate(context);
    auto other = makeGuard(context);
    // Binding is expected to succeed despite the altered account context, which pins the refusal
    // on Validate.
    ASSERT_TRUE(other->BindCatalog(catalog).has_value()) << c.name;
    expectRefused(other->Validate(ctx::Context::Background(), call(catalog)), ErrAccountContextUnavailable(), c.name);
  }
  ScopeSpec wrongScope = scope;
  wrongScope.RootCommand = "ulvo";
  auto other = NewInvocationGuard(active, wrongScope, [this] { return trace; });
  ASSERT_TRUE(other->BindCatalog(catalog).has_value());
  expectRefused(other->Validate(ctx::Context::Background(), call(catalog)), ErrAccountContextUnavailable(), "scope");
  // A null callback becomes an empty std::function, which throws when called, so the guard has to
  // refuse without calling it.
  auto noTrace = NewInvocationGuard(active, scope, nullptr);
  ASSERT_TRUE(noTrace->BindCatalog(catalog).has_value());
  expectRefused(noTrace->Validate(ctx::Context::Background(), call(catalog)), ErrAccountContextUnavailable(), "no trace");
}

TEST(ConnectIDHashTest, MatchesTheAccountContextHash) {
  // The fixture fills its context with connectIDHash; this ties that shortcut to the value profile
  // resolution produces, padding included.
  auto resolved = accountprofile::ResolveExplicitQMVNamespace("shop:seller-42");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(connectIDHash(" shop:seller-42\n"), resolved->ConnectIDHash);
  EXPECT_EQ(connectIDHash("shop:seller-42").size(), 16u);
}

}  // namespace
}  // namespace sellbox::mcpadapter::qmv

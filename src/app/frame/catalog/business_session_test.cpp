// Pins how an invocation's business session resolves and fails: the default profile ignores the trace, the QMV
// profile binds the trimmed account of it, a session resolves once, and known failures normalise to discovery
// errors while others pass as they are. BizSessionFixture runs the real adapters over a trace the test holds,
// counting how often it is read.
#include "app/frame/catalog/business_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "accountprofile/accountprofile.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "cache/store.hpp"
#include "discovery/bootstrap.hpp"
#include "app/frame/global_flags.hpp"
#include "backend/backend.hpp"
#include "backend/kestrel/discovery.hpp"
#include "backend/kestrel/calls/runner.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "localgateway/error.hpp"
#include "mcpadapter/jexa/adapter.hpp"
#include "mcpadapter/qmv/adapter.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "mcpadapter/qmv/guard.hpp"
#include "mcpadapter/select.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

using ::testing::HasSubstr;

// Compared exactly with the hint of every row in the mapping table further down, for
// account-profile failures and command-surface failures alike, so rewording the hint in the
// normalisation means changing this text too.
constexpr const char* kBizHint = "Refresh the desktop account connection, then run the command again.";

// A session over the real adapters whose trace is whatever the test holds,
// counting how often it is read.
struct BizSessionFixture {
  // Reached through the fixture pointer at call time, so a test may replace it after the session
  // exists. It has no lock of its own: write it only while no other thread can be resolving.
  std::string trace;
  // Atomic because the callback runs on whichever thread resolves first, and a session that
  // wrongly resolved more than once would bump it from several threads at the same time.
  std::atomic<int> reads{0};

  // The trace callback captures `this`, so the fixture must outlive the session built from these
  // dependencies; the tests declare it first for that reason. Both adapters are supplied whatever
  // the profile, which leaves the profile string to decide which one is selected. `qmvAdapterErr`
  // stays empty, meaning the qmv adapter was built without trouble.
  BusinessSessionDependencies deps(std::string profile) {
    BusinessSessionDependencies d;
    d.profile = std::move(profile);
    d.trace = [this] {
      ++reads;
      return trace;
    };
    d.jexaAdapter = mcpadapter::jexa::NewCatalogAdapter();
    d.qmvAdapter = mcpadapter::qmv::NewCatalogAdapter(nullptr);
    return d;
  }
};

// Rebuilds the expected account hash by hand, so the test does not borrow it from the code it
// checks. The NUL between the parts keeps pairs apart: without it, "ab" with "c" and "a" with "bc"
// would both hash "abc". It is added with `push_back` because appending "\0" as a C string would
// add nothing.
std::string bizAccountHash(std::string_view provider, std::string_view account) {
  std::string joined(provider);
  joined.push_back('\0');
  joined.append(account);
  return accountprofile::shortSHA256(joined, 16);
}

TEST(BusinessSession, DefaultProfileIgnoresTheTraceAndTakesTheJEXAScope) {
  BizSessionFixture f;
  // Text that could not be parsed as JSON, so a default profile that tried to use the trace would
  // have nothing valid to work with.
  f.trace = "{not json";
  BusinessSession session(f.deps("default_jexa"));
  auto resolved = session.Resolve(ctx::Context());
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Active.Profile, "default_jexa");
  EXPECT_EQ(resolved->Active.Source, "default_no_context");
  EXPECT_EQ(resolved->Active.ConnectIDHash, "");
  EXPECT_EQ(resolved->Active.CatalogScopeKey, "");
  ASSERT_NE(resolved->Adapter, nullptr);
  EXPECT_EQ(resolved->Adapter->ID(), "jexa");
  EXPECT_EQ(resolved->Scope.CacheNamespace, "kestrel_tools_snapshot");
  EXPECT_EQ(resolved->Scope.RootCommand, "ulvo");
  // Stronger than success alone: the callback is not even called, which rules out a resolution
  // that reads the bad trace and swallows the failure.
  EXPECT_EQ(f.reads.load(), 0);
}

TEST(BusinessSession, QMVProfileBindsTheTrimmedAccountOfTheTrace) {
  BizSessionFixture f;
  // Spaces sit at both ends of the id and on both sides of the colon, so the two hashes below can
  // show which trimming each of them gets.
  f.trace = R"({"traceId":"t-1","connectId":"  veltrix :  12345 "})";
  BusinessSession session(f.deps("qmv"));
  auto resolved = session.Resolve(ctx::Context());
  ASSERT_TRUE(resolved) << resolved.error().Text();
  const ActiveProfileContext& a = resolved->Active;
  EXPECT_EQ(a.Profile, "qmv");
  EXPECT_EQ(a.Source, "explicit_qmv_namespace");
  EXPECT_EQ(a.Provider, "veltrix");
  // This hash covers the whole id with just the outer spaces removed; those around the colon stay
  // in. The account hash on the next line takes both parts fully trimmed. Two spellings of one
  // account can therefore differ in `ConnectIDHash` while sharing the account hash and, through
  // it, the catalog scope key.
  EXPECT_EQ(a.ConnectIDHash, accountprofile::shortSHA256("veltrix :  12345", 16));
  EXPECT_EQ(a.ConnectorAccountHash, bizAccountHash("veltrix", "12345"));
  EXPECT_EQ(a.EffectiveEnvironment, "kestrel");
  // The key is a fixed prefix plus the account hash, so each account gets its own cache namespace
  // and the account number does not appear in it. A change to the prefix or to the hash input
  // moves existing accounts to a new namespace.
  EXPECT_EQ(a.CatalogScopeKey, "kestrel_qmv_product_snapshot_v2_" + a.ConnectorAccountHash);
  ASSERT_NE(resolved->Adapter, nullptr);
  EXPECT_EQ(resolved->Adapter->ID(), "qmv");
  EXPECT_EQ(resolved->Scope.CacheNamespace, a.CatalogScopeKey);
  EXPECT_EQ(resolved->Scope.RootCommand, "ulvo-qmv");
  EXPECT_EQ(resolved->Scope.EffectiveEnvironment, "kestrel");
  EXPECT_TRUE(resolved->Scope.AuthoritativeLiveCatalogRequired);
}

TEST(BusinessSession, QMVFailuresKeepTheirContextAndComeBackNormalised) {
  // The rows fall into two groups. Where the trace yields no connect id at all (empty, blank, or
  // an object without the key), the catalog is reported unavailable. Where there is something
  // unusable, the account profile is reported with a malformed trace. In the last row, cutting
  // "veltrix:123:45" at the first colon leaves the account "123:45", which still holds a colon and
  // is refused.
  const struct {
    const char* name;
    const char* trace;
    const char* source;
    const char* reason;
    const char* subreason;
  } cases[] = {
      {"no trace", "", "invalid_connect_id", "qmv_catalog_unavailable", "invalid_scoped_catalog"},
      {"blank trace", "  \n ", "invalid_connect_id", "qmv_catalog_unavailable", "invalid_scoped_catalog"},
      {"no connect id", R"({"traceId":"t"})", "invalid_connect_id", "qmv_catalog_unavailable",
       "invalid_scoped_catalog"},
      {"not an object", "[1]", "invalid_connect_id", "account_profile_unavailable", "malformed_session_trace"},
      {"duplicate key", R"({"connectId":"a:b","connectId":"a:c"})", "invalid_connect_id",
       "account_profile_unavailable", "malformed_session_trace"},
      {"second colon in account", R"({"connectId":"veltrix:123:45"})", "invalid_connect_id",
       "account_profile_unavailable", "malformed_session_trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BizSessionFixture f;
    f.trace = c.trace;
    BusinessSession session(f.deps("qmv"));
    auto resolved = session.Resolve(ctx::Context());
    ASSERT_FALSE(resolved);
    const errors::Structured* record = resolved.error().Find();
    ASSERT_NE(record, nullptr) << resolved.error().Text();
    EXPECT_EQ(record->Reason, c.reason);
    EXPECT_EQ(record->Subreason, c.subreason);
    // Both groups exit with the same code, so a caller has to read the reason and subreason to
    // tell them apart.
    EXPECT_EQ(errors::ExitCode(resolved.error()), 51);
    const BusinessSessionSnapshot snap = session.Snapshot();
    EXPECT_TRUE(snap.Resolved);
    // The stored error is the very value that was returned, so normalisation has to come before
    // storing. Normalising separately for the caller would leave the snapshot with a different
    // error.
    EXPECT_TRUE(snap.Err.SameValue(resolved.error()));
    // "unresolved" marks a resolution that ran and failed. A session that has not been resolved
    // reports an empty profile instead, as the resolve-once test checks.
    EXPECT_EQ(snap.Resolution.Active.Profile, "unresolved");
    EXPECT_EQ(snap.Resolution.Active.Source, c.source);
    // A failure over the connect id ends the resolution before adapter selection, so neither an
    // adapter nor a scope may be left behind in the snapshot.
    EXPECT_EQ(snap.Resolution.Adapter, nullptr);
    EXPECT_EQ(snap.Resolution.Scope.CacheNamespace, "");
  }
}

TEST(BusinessSession, QMVAdapterProblemsStopTheResolution) {
  // A valid account, so in both blocks the adapter is the one thing that can make the resolution
  // fail.
  const std::string trace = R"({"connectId":"veltrix:12345"})";
  {
    SCOPED_TRACE("manifests failed to load");
    BizSessionFixture f;
    f.trace = trace;
    auto deps = f.deps("qmv");
    deps.qmvAdapter = nullptr;
    deps.qmvAdapterErr = errors::Wrapf("load embedded QMV seed", errors::New("invalid QMV release asset: seed digest"));
    // Copied before `deps` is moved into the session, since the original is gone by the time of
    // the comparison.
    const errors::Error loadErr = deps.qmvAdapterErr;
    BusinessSession session(std::move(deps));
    auto resolved = session.Resolve(ctx::Context());
    ASSERT_FALSE(resolved);
    // Not a session failure the normalisation knows: passed on as it is.
    EXPECT_TRUE(resolved.error().SameValue(loadErr));
    const auto snap = session.Snapshot();
    EXPECT_EQ(snap.Resolution.Active.Profile, "unresolved");
    // The source differs from the "invalid_connect_id" of a bad trace, so the snapshot tells a
    // failed manifest load from an unusable id. The scope key is still empty because the load
    // error stops the resolution before the account is bound to it.
    EXPECT_EQ(snap.Resolution.Active.Source, "explicit_qmv_namespace");
    EXPECT_EQ(snap.Resolution.Active.CatalogScopeKey, "");
  }
  {
    SCOPED_TRACE("no qmv adapter");
    BizSessionFixture f;
    f.trace = trace;
    auto deps = f.deps("qmv");
    // Unlike the block above, `qmvAdapterErr` stays empty here. With no load error to report, the
    // resolution gets as far as selecting an adapter and fails there, with a normalised error.
    deps.qmvAdapter = nullptr;
    BusinessSession session(std::move(deps));
    auto resolved = session.Resolve(ctx::Context());
    ASSERT_FALSE(resolved);
    ASSERT_NE(resolved.error().Find(), nullptr);
    EXPECT_EQ(resolved.error().Find()->Reason, "qmv_catalog_unavailable");
    const auto snap = session.Snapshot();
    // The selection failed after the account was established: all of it is kept.
    EXPECT_EQ(snap.Resolution.Active.Profile, "qmv");
    EXPECT_THAT(snap.Resolution.Active.CatalogScopeKey, HasSubstr("kestrel_qmv_product_snapshot_v2_"));
  }
}

TEST(BusinessSession, ResolvesOnceAndSnapshotNeverResolves) {
  BizSessionFixture f;
  f.trace = R"({"connectId":"veltrix:12345"})";
  BusinessSession session(f.deps("qmv"));
  const BusinessSessionSnapshot before = session.Snapshot();
  EXPECT_FALSE(before.Resolved);
  EXPECT_FALSE(before.Err);
  EXPECT_EQ(before.Resolution.Active.Profile, "");
  EXPECT_EQ(f.reads.load(), 0);

  // Sized before the threads start and not resized while they run, so each caller can write its
  // own element without a lock.
  std::vector<std::string> keys(8);
  {
    // A `jthread` joins when it is destroyed, so the closing brace of this block waits for all
    // eight callers. The checks after it rely on that.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The index is captured by value because the loop changes `i` while earlier threads may
      // still be running; the session and the keys outlive the threads and are captured by
      // reference.
      callers.emplace_back([&, i] {
        auto r = session.Resolve(ctx::Context());
        if (r) keys[i] = r->Active.CatalogScopeKey;
      });
    }
  }
  EXPECT_EQ(f.reads.load(), 1);
  // Eight failed calls would leave eight equal empty keys and pass this line. The later successful
  // `Resolve`, whose key must equal the first one, excludes that.
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());

  // Another account later in the invocation changes nothing.
  f.trace = R"({"connectId":"veltrix:99999"})";
  auto again = session.Resolve(ctx::Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Active.CatalogScopeKey, keys.front());
  EXPECT_EQ(f.reads.load(), 1);
  EXPECT_TRUE(session.Snapshot().Resolved);
}

TEST(BusinessSession, InvocationSessionFollowsTheHolderAndTheProfile) {
  // Sessions built from flags take their trace from the environment rather than from a fixture, so
  // the variable must stay set until `Resolve` has run further down.
  strutil::ScopedEnv trace("TARVO_TRACE_CONTEXT", R"({"connectId":"veltrix:12345"})");
  GlobalFlags flags;
  flags.businessProfile = "qmv";
  // Without a holder every call builds (and so resolves) a session of its own.
  EXPECT_NE(businessSessionForInvocation(&flags), businessSessionForInvocation(&flags));

  // The holder is what gives one invocation a single session: both calls must return the same
  // pointer, so whatever the first user resolves is visible to later ones.
  flags.businessSession = std::make_shared<BusinessSessionHolder>();
  auto first = businessSessionForInvocation(&flags);
  EXPECT_EQ(first, businessSessionForInvocation(&flags));
  EXPECT_EQ(first->Dependencies().profile, "qmv");
  auto resolved = first->Resolve(ctx::Context());
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Active.Profile, "qmv");

  // The profile is matched exactly and with its case: "QMV" is not "qmv" and gets the default
  // profile. An unknown or empty value falls back in the same way instead of raising an error.
  for (const char* profile : {"jexa", "default_jexa", "QMV", ""}) {
    GlobalFlags other;
    other.businessProfile = profile;
    EXPECT_EQ(newDefaultBusinessSession(&other)->Dependencies().profile, "default_jexa") << profile;
  }
  EXPECT_EQ(businessSessionForInvocation(nullptr)->Dependencies().profile, "default_jexa");
}

TEST(BusinessSession, SplitValidatedConnectID) {
  // A refused id must leave both parts empty, even when one of them was readable: "veltrix: " has
  // a usable provider, yet reports none. " :12345" fails on its empty provider, and
  // "veltrix:12:345" fails because the account after the first colon is "12:345".
  const struct {
    const char* in;
    const char* provider;
    const char* account;
    bool ok;
  } cases[] = {
      {" veltrix : 12345 ", "veltrix", "12345", true},
      {"veltrix:12345", "veltrix", "12345", true},
      {"veltrix", "", "", false},
      {" :12345", "", "", false},
      {"veltrix: ", "", "", false},
      {"veltrix:12:345", "", "", false},
  };
  for (const auto& c : cases) {
    const SplitConnectID got = splitValidatedConnectID(c.in);
    EXPECT_EQ(got.ok, c.ok) << c.in;
    EXPECT_EQ(got.provider, c.provider) << c.in;
    EXPECT_EQ(got.account, c.account) << c.in;
  }
}

TEST(BusinessSession, QMVCatalogLoadFailsWithTheNormalisedSessionErrorBeforeAnyBackend) {
  strutil::ScopedEnv trace("TARVO_TRACE_CONTEXT", nullptr);
  strutil::ScopedEnv backend("SELLBOX_BACKEND", nullptr);
  GlobalFlags flags;
  flags.businessProfile = "qmv";
  flags.businessSession = std::make_shared<BusinessSessionHolder>();
  // Neither a store nor a bootstrap is passed, and the expected error is the one of the session.
  // The session must therefore be resolved, and its failure returned, before either of them is
  // needed.
  auto loaded = loadCatalogFromBackendWithBootstrap(ctx::Context(), nullptr, flags, nullptr);
  ASSERT_FALSE(loaded);
  ASSERT_NE(loaded.error().Find(), nullptr);
  EXPECT_EQ(loaded.error().Find()->Reason, "qmv_catalog_unavailable");
  EXPECT_EQ(loaded.error().Find()->Message, "QMV command surface is unavailable");
  // The load resolved the invocation's own session and stored the failure.
  const auto snap = businessSessionForInvocation(&flags)->Snapshot();
  EXPECT_TRUE(snap.Resolved);
  EXPECT_TRUE(snap.Err.SameValue(loaded.error()));
}

TEST(BusinessSession, KestrelBackendTakesTheResolutionAndGuardsOnlyTheIsolatedProfile) {
  strutil::ScopedEnv token("TARVO_GATEWAY_TOKEN", "test-token");
  strutil::ScopedEnv url("TARVO_LOCAL_GATEWAY_URL", "http://127.0.0.1:4097");
  BizSessionFixture f;
  // Both profiles see the same trace, so the profile is the single difference between a guarded
  // and an unguarded runner.
  f.trace = R"({"connectId":"veltrix:12345"})";
  GlobalFlags flags;
  const struct {
    const char* profile;
    bool guarded;
  } cases[] = {{"qmv", true}, {"default_jexa", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    BusinessSession session(f.deps(c.profile));
    auto resolved = session.Resolve(ctx::Context());
    ASSERT_TRUE(resolved) << resolved.error().Text();
    auto built = buildKestrelBackendWithSession(nullptr, flags, *resolved);
    ASSERT_TRUE(built) << built.error().Text();
    // The raw pointer belongs to the backend inside `built` and is valid only as long as that
    // lives.
    auto* kestrelBackend = dynamic_cast<backend::kestrel::Backend*>(built->get());
    ASSERT_NE(kestrelBackend, nullptr);
    auto guard = kestrelBackend->KestrelRunner()->guard();
    // Casting a null pointer gives null, so the default profile passes with no guard at all as
    // well as with a guard of another type.
    EXPECT_EQ(dynamic_cast<mcpadapter::qmv::InvocationGuard*>(guard.get()) != nullptr, c.guarded);
  }
}

class BizCatalogSessionTest : public cachetest::CacheEnvTest {
 protected:
  // A remote-registry load that never leaves the process: the token is a
  // flag and the bootstrap hands back a one-tool catalog.
  std::expected<const LoadedCatalog*, errors::Error> load(GlobalFlags& flags) {
    // Kept in the fixture because the catalog session receives a raw pointer; a local store would
    // be destroyed as soon as this helper returned.
    store_ = std::make_unique<cache::Store>(cacheRoot().string());
    flags.Backend = "remote-registry";
    flags.Token = "test-token";
    flags.catalogSession = std::make_shared<CatalogSessionHolder>();
    CatalogBootstrapFunc bootstrap = [](const std::optional<cache::Store>&,
                                        const discovery::BootstrapEnv&) -> std::expected<ir::Catalog, errors::Error> {
      // One product with one tool is enough, as the test below looks at the scope values and not
      // at the catalog's content.
      ir::Catalog catalog;
      ir::Product product;
      product.ID = product.Command = "demo";
      ir::Tool tool;
      tool.RPCName = "demo_list";
      tool.CLIName = "list";
      product.Tools.push_back(tool);
      catalog.Products.push_back(product);
      return catalog;
    };
    return flags.catalogSession->Load(ctx::Context(), store_.get(), flags, nullptr, bootstrap);
  }
  std::unique_ptr<cache::Store> store_;
};

TEST_F(BizCatalogSessionTest, ScopeValuesComeOnlyFromAnAlreadyResolvedSession) {
  {
    SCOPED_TRACE("nothing resolved the session");
    GlobalFlags flags;
    flags.businessSession = std::make_shared<BusinessSessionHolder>();
    auto loaded = load(flags);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(flags.catalogSession->ScopeHash(), "");
    EXPECT_EQ(flags.catalogSession->EffectiveEnvironment(), "");
    // Asking for the session may create it here, but creating does not resolve. The check
    // therefore holds whether or not the load created one, and fails if the load resolved it.
    EXPECT_FALSE(businessSessionForInvocation(&flags)->Snapshot().Resolved);
  }
  {
    SCOPED_TRACE("resolved earlier in the invocation");
    BizSessionFixture f;
    f.trace = R"({"connectId":"veltrix:12345"})";
    auto session = std::make_shared<BusinessSession>(f.deps("qmv"));
    auto resolved = session->Resolve(ctx::Context());
    ASSERT_TRUE(resolved) << resolved.error().Text();
    GlobalFlags flags;
    flags.businessSession = std::make_shared<BusinessSessionHolder>();
    // Setting the session through the holder's own once flag uses the flag up. Assigning the
    // pointer alone would leave the flag open, and the first use would then build a session from
    // the flags in place of this one.
    std::call_once(flags.businessSession->once, [&] { flags.businessSession->session = session; });
    auto loaded = load(flags);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // The catalog session exposes a short hash of the cache namespace, not the namespace itself.
    // The test sets no business profile on these flags, so the value has to come from the resolved
    // session.
    EXPECT_EQ(flags.catalogSession->ScopeHash(), accountprofile::shortSHA256(resolved->Scope.CacheNamespace, 16));
    EXPECT_EQ(flags.catalogSession->EffectiveEnvironment(), "kestrel");
  }
}

// --- error normalisation ---

TEST(BusinessDomainError, MapsKnownFailuresToDiscoveryErrors) {
  namespace qmv = mcpadapter::qmv;
  namespace kestrel = backend::kestrel;
  const std::string surface = "QMV command surface is unavailable";
  const std::string profile = "Account profile is unavailable";
  const struct {
    const char* name;
    // Several inputs are wrapped ("proxy", "select", "guard"), so a failure must be recognised
    // anywhere in the error chain, not just at its top.
    errors::Error in;
    std::string message;
    // Account-profile failures take precedence over command-surface ones. In the last row the tool
    // error is joined first, yet the gateway error behind it decides the message, the reason and
    // the subreason.
    const char* reason;
    // A missing code is treated differently by type: a local gateway error without one repeats the
    // reason here, while an account resolution error without one leaves this empty. Environment
    // names are matched exactly: "prod" gets its own subreason, but "Prod" and "kestrel" share the
    // general "target_service_missing".
    const char* subreason;
  } cases[] = {
      {"malformed trace", accountprofile::ErrMalformedSessionTraceContext(), profile, "account_profile_unavailable",
       "malformed_session_trace"},
      {"resolution error", accountprofile::ResolveExplicitQMVNamespace("no-colon").error(), profile,
       "account_profile_unavailable", "invalid_session_connect_id"},
      {"resolution error without code",
       errors::Typed("account profile resolution failed", accountprofile::ResolutionError{}), profile,
       "account_profile_unavailable", ""},
      {"local gateway error", errors::Wrapf("proxy", localgateway::NewError("gateway_unavailable")), profile,
       "account_profile_unavailable", "gateway_unavailable"},
      {"local gateway error without code", localgateway::NewError(""), profile, "account_profile_unavailable",
       "account_profile_unavailable"},
      {"profile unknown, wrapped", errors::Wrapf("select", mcpadapter::ErrAccountProfileUnknown()), profile,
       "account_profile_unavailable", "account_profile_unavailable"},
      {"profile unresolved", mcpadapter::ErrAccountProfileUnresolved(), profile, "account_profile_unavailable",
       "account_profile_unavailable"},
      {"account context", qmv::ErrAccountContextUnavailable(), surface, "qmv_context_unavailable",
       "context_unavailable"},
      {"session changed", qmv::ErrSessionContextChanged(), surface, "session_context_changed", "session_changed"},
      {"tool not allowed", errors::Wrapf("guard", qmv::ErrToolNotAllowed()), surface, "qmv_tool_not_allowed",
       "toolkit_service_not_allowed"},
      {"invalid structure", qmv::ErrInvalidCatalogStructure(), surface, "qmv_catalog_unavailable",
       "invalid_scoped_catalog"},
      {"scoped catalog invalid", errors::Wrap("scoped catalog is invalid: product identity mismatch",
                                              kestrel::ErrScopedCatalogInvalid()),
       surface, "qmv_catalog_unavailable", "invalid_scoped_catalog"},
      {"duplicate identity", qmv::ErrDuplicateRPCIdentity(), surface, "qmv_catalog_unavailable",
       "invalid_scoped_catalog"},
      {"empty identity", qmv::ErrEmptyRPCIdentity(), surface, "qmv_catalog_unavailable", "invalid_scoped_catalog"},
      {"authoritative pre", kestrel::NewAuthoritativeCatalogEmptyError("pre"), surface, "qmv_catalog_unavailable",
       "pre_target_service_missing"},
      {"authoritative prod", kestrel::NewAuthoritativeCatalogEmptyError("prod"), surface, "qmv_catalog_unavailable",
       "prod_target_service_missing"},
      {"authoritative Prod", kestrel::NewAuthoritativeCatalogEmptyError("Prod"), surface, "qmv_catalog_unavailable",
       "target_service_missing"},
      {"authoritative kestrel", kestrel::NewAuthoritativeCatalogEmptyError("kestrel"), surface,
       "qmv_catalog_unavailable", "target_service_missing"},
      {"gateway origin", localgateway::ErrEffectiveGatewayOriginInvalid(), surface, "qmv_catalog_unavailable",
       "effective_gateway_untrusted"},
      {"gateway environment", localgateway::ErrEffectiveGatewayEnvironmentUnknown(), surface,
       "qmv_catalog_unavailable", "effective_gateway_untrusted"},
      {"requires confirmed profile", qmv::ErrRequiresConfirmedProfile(), surface, "qmv_catalog_unavailable",
       "invalid_scoped_catalog"},
      {"scope unavailable", qmv::ErrScopeUnavailable(), surface, "qmv_catalog_unavailable", "invalid_scoped_catalog"},
      {"scope identity", accountprofile::ErrCatalogScopeIdentityInvalid(), surface, "qmv_catalog_unavailable",
       "invalid_scoped_catalog"},
      {"adapter unavailable", mcpadapter::ErrCatalogAdapterUnavailable(), surface, "qmv_catalog_unavailable",
       "invalid_scoped_catalog"},
      {"account rows win", errors::Join({qmv::ErrToolNotAllowed(), localgateway::NewError("auth_unavailable")}),
       profile, "account_profile_unavailable", "auth_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error out = normalizeBusinessDomainError(c.in);
    const errors::Structured* record = out.Self();
    ASSERT_NE(record, nullptr) << out.Text();
    EXPECT_EQ(record->Category, errors::Category::Discovery);
    EXPECT_EQ(record->Message, c.message);
    EXPECT_EQ(record->Reason, c.reason);
    EXPECT_EQ(record->Subreason, c.subreason);
    EXPECT_EQ(record->Hint, kBizHint);
    // The cause is the complete input with its wrappers, not the inner error that was matched, so
    // the context added on the way up is kept.
    EXPECT_TRUE(record->Cause.SameValue(c.in));
    EXPECT_EQ(errors::ExitCode(out), 51);
  }
}

TEST(BusinessDomainError, LeavesOtherErrorsAsTheyAre) {
  EXPECT_FALSE(normalizeBusinessDomainError(errors::Error()));
  // Its cause would map to "qmv_tool_not_allowed" if passed in alone. Being structured already
  // takes priority, so the validation error keeps its own category and reason.
  const errors::Error structured =
      errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value"),
                                    errors::WithCause(mcpadapter::qmv::ErrToolNotAllowed())});
  // A structured error further down the chain counts too; the wrapper around it must not cause a
  // second classification.
  const errors::Error wrapsStructured = errors::Wrapf("outer", structured);
  const errors::Error fileErr = errors::FromErrno("open", "/tmp/x", ENOENT);
  // A plain error that merely reads like the tool failure. Known failures are recognised by
  // identity, so matching on the text would wrongly convert this one.
  const errors::Error lookalike = errors::New("QMV tool is not allowed");
  for (const errors::Error& in : {structured, wrapsStructured, fileErr, lookalike}) {
    EXPECT_TRUE(normalizeBusinessDomainError(in).SameValue(in)) << in.Text();
  }
}

TEST(BusinessDomainError, AuthoritativeCatalogEmptySubreasonWithoutSuchError) {
  // An unrelated error gives the general subreason rather than an empty string, so a caller can
  // use the result without checking it first.
  EXPECT_EQ(authoritativeCatalogEmptySubreason(errors::New("x")), "invalid_scoped_catalog");
  EXPECT_EQ(authoritativeCatalogEmptySubreason(errors::Wrapf("discover", backend::kestrel::NewAuthoritativeCatalogEmptyError("pre"))),
            "pre_target_service_missing");
}

}  // namespace
}  // namespace sellbox::app

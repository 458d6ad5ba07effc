/*
 * Checks that session traces are parsed strictly, that connect ids become hashed identities, and
 * that profiles open the right surfaces. The cases are mostly tables run in a loop, with limits
 * tested at the last accepted size and one past it. The resolver test and the scope test expect
 * the same account hash for the same provider and account, so a change to trimming or to the
 * hashed text shows up in both. Error cases check the typed record as well as the text, because
 * callers find errors by record.
 */
#include "accountprofile/accountprofile.hpp"

#include <gtest/gtest.h>

namespace sellbox::accountprofile {
namespace {

// Builds a well-formed trace of exactly `size` bytes by filling the `pad` member. The fixed parts
// take 33 and 2 bytes, so 65536 gives 65501 filler characters. `size` must be at least 35, since
// the unsigned subtraction would wrap below that.
std::string padTo(std::size_t size) {
  std::string head = "{\"connectId\":\"shopee:123\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ParseSessionTrace, ValidAndAbsent) {
  struct Case {
    std::string trace;
    TraceStatus status;
    std::string connect_id;  // "" = none
  };
  // `{}` is Valid without a connect id, while blank text is Absent, so the status alone does not
  // say whether an id is present. Trimming touches the ends of the id only: "  shopee : 123 "
  // keeps the spaces around its colon.
  const Case cases[] = {
      {"", TraceStatus::Absent, ""},
      {" \t\n ", TraceStatus::Absent, ""},
      {"{}", TraceStatus::Valid, ""},
      {" {\"other\":1} ", TraceStatus::Valid, ""},
      {"{\"connectId\":\"  shopee : 123 \"}", TraceStatus::Valid, "shopee : 123"},
      // Nested values are not examined, repeated keys inside them included.
      {"{\"x\":{\"a\":1,\"a\":[{\"b\":null}]},\"connectId\":\"amazon:\\u00e9A1\"}", TraceStatus::Valid, "amazon:éA1"},
      {"{\"connectId\":\"" + std::string(128, 'p') + ":" + std::string(512, 'a') + "\"}", TraceStatus::Valid,
       std::string(128, 'p') + ":" + std::string(512, 'a')},
      {padTo(kMaxSessionTraceBytes), TraceStatus::Valid, "shopee:123"},
  };
  for (const auto& c : cases) {
    // Cutting the label to 80 characters keeps a 64 KiB trace out of a failure message.
    SCOPED_TRACE(c.trace.substr(0, 80));
    auto got = ParseSessionTrace(c.trace);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->ConnectID, c.connect_id);
    EXPECT_EQ(got->HasConnectID, !c.connect_id.empty());
  }
}

TEST(ParseSessionTrace, Malformed) {
  const std::string cases[] = {
      "{\"connectId\":5}",
      "{\"connectId\":null}",
      "{\"connectId\":{\"p\":\"a\"}}",
      "{\"connectId\":\"no-colon\"}",
      "{\"connectId\":\" :acct\"}",
      "{\"connectId\":\"prov: \"}",
      "{\"connectId\":\"p:a:b\"}",
      "{\"connectId\":\"" + std::string(129, 'p') + ":a\"}",
      "{\"connectId\":\"p\\tq:a\"}",
      "{\"connectId\":\"p:a\\u0085b\"}",
      "{\"connectId\":\"p:a\",\"connectId\":\"p:a\"}",
      "{\"a\":1,\"a\":1}",
      "[{}]",
      "\"p:a\"",
      "{} {}",
      "{}x",
      "{\"connectId\":\"p:a\"",
      padTo(kMaxSessionTraceBytes + 1),
  };
  for (const auto& trace : cases) {
    SCOPED_TRACE(trace.substr(0, 80));
    auto got = ParseSessionTrace(trace);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameValue(ErrMalformedSessionTraceContext()));
    EXPECT_EQ(got.error().Text(), "malformed session trace context");
  }
  // Recognition goes by the typed record: it survives wrapping, and a fresh error with the same
  // text does not match.
  EXPECT_TRUE(IsMalformedSessionTrace(errors::Wrapf("session", ErrMalformedSessionTraceContext())));
  EXPECT_FALSE(IsMalformedSessionTrace(errors::New("malformed session trace context")));
}

TEST(ResolveExplicitQMVNamespace, ValidAndInvalid) {
  auto got = ResolveExplicitQMVNamespace("  shopee : 123 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Profile, "qmv");
  EXPECT_EQ(got->Source, "explicit_qmv_namespace");
  // Two different texts are hashed here: the connect id hash covers the trimmed id with its inner
  // spaces, the account hash covers the separately trimmed provider and account. Spacing around
  // the colon therefore changes the first and not the second.
  EXPECT_EQ(got->ConnectIDHash, identityHash("shopee : 123", 16));
  EXPECT_EQ(got->Provider, "shopee");
  EXPECT_EQ(got->ConnectorAccountHash, "9ddf5beff03d61a1");  // SHA-256 of "shopee\0123"
  EXPECT_EQ(got->EffectiveEnvironment, "");
  EXPECT_EQ(got->CatalogScopeKey, "");
  EXPECT_TRUE(got->HasAccountContext());
  EXPECT_EQ(ResolveExplicitQMVNamespace("\tshopee:123\n")->ConnectIDHash, "8ef3f63d31aaf9ee");

  // Without a colon the id has no account part. The error's context still carries the hash of the
  // trimmed text, so the failing id can be matched without being shown, while the provider stays
  // empty.
  auto bad = ResolveExplicitQMVNamespace(" shopee ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "account profile resolution failed: invalid session connect id");
  const ResolutionError* record = errors::As<ResolutionError>(errors::Wrapf("resolve", bad.error()));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, "invalid_session_connect_id");
  EXPECT_EQ(record->Context.Profile, "unresolved");
  EXPECT_EQ(record->Context.Source, "invalid_connect_id");
  EXPECT_EQ(record->Context.ConnectIDHash, identityHash("shopee", 16));
  EXPECT_EQ(record->Context.Provider, "");
  EXPECT_FALSE(record->Context.HasAccountContext());
}

TEST(BuildQMVKestrelCatalogScope, KeyFromIdentity) {
  // Parts are trimmed before hashing, so this untidy input yields the same hash as the connect id
  // "shopee:123", and the key is the fixed prefix followed by that hash.
  auto scope = BuildQMVKestrelCatalogScope(" shopee ", "123\t");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->ScopeKey, "kestrel_qmv_product_snapshot_v2_9ddf5beff03d61a1");
  EXPECT_EQ(scope->EffectiveEnvironment, "kestrel");
  EXPECT_EQ(scope->AccountHash, "9ddf5beff03d61a1");

  // Each pair breaks one rule: empty provider, blank account, colon in the account, provider of
  // 129 bytes, account of 513 bytes, control character in the provider.
  for (auto [provider, account] : {std::pair<std::string, std::string>{"", "a"}, {"p", " "}, {"p", "a:b"},
                                   {std::string(129, 'p'), "a"}, {"p", std::string(513, 'a')}, {"p\x01", "a"}}) {
    auto bad = BuildQMVKestrelCatalogScope(provider, account);
    ASSERT_FALSE(bad) << provider << " / " << account;
    EXPECT_TRUE(IsCatalogScopeIdentityInvalid(bad.error()));
    EXPECT_EQ(bad.error().Text(), "catalog scope identity is invalid");
  }
}

TEST(Profiles, SurfacesAndAccountContext) {
  struct Case {
    std::string profile, source;
    bool jexa, qmv, account;
  };
  // An account context needs both a fitting source and a fitting profile: default_jexa opens the
  // JEXA surface yet has no account even with connector_exact, and qmv loses its account under
  // default_no_context. "QMV" and " jexa" show that neither case nor spaces are forgiven.
  const Case cases[] = {
      {"default_jexa", "connector_exact", true, false, false},
      {"jexa", "connector_exact", true, false, true},
      {"qmv", "explicit_qmv_namespace", false, true, true},
      {"qmv", "default_no_context", false, true, false},
      {"unresolved", "connector_exact", false, false, false},
      {"QMV", "explicit_qmv_namespace", false, false, false},
      {" jexa", "connector_exact", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + "/" + c.source);
    EXPECT_EQ(AllowsJEXASurface(c.profile), c.jexa);
    EXPECT_EQ(AllowsQMVSurface(c.profile), c.qmv);
    ActiveProfileContext context;
    context.Profile = c.profile;
    context.Source = c.source;
    EXPECT_EQ(context.HasAccountContext(), c.account);
  }
  // Lengths 0 and 65 lie just outside 1-64 and give the full digest, while 5 gives its first five
  // digits.
  EXPECT_EQ(identityHash("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(identityHash("", 65).size(), 64u);
  EXPECT_EQ(identityHash("", 5), "e3b0c");
}

}  // namespace
}  // namespace sellbox::accountprofile

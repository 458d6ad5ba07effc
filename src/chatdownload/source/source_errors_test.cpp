// Tests of source error handling: the normalisation table from remote failures to runtime codes, candidate fetch
// classes, the bounded walk of an error chain, HTTP status tokens, contract errors, and the source clients.
// Errors are built as the gateway reports them (category, reason, retryable, server diagnostics); the client tests
// count calls from several threads to pin that a lazy or prepared client initialises once and keeps its failure.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectmodel/runtime_error.hpp"
#include "chatdownload/source/source_client.hpp"
#include "chatdownload/source/source_errors.hpp"

namespace sellbox::chatdownload {
namespace {

namespace srcerrtest_oc = objectcontract;
namespace srcerrtest_om = objectmodel;

std::string srcerrtestCode(const errors::Error& err) {
  const auto* r = srcerrtest_om::FindRuntimeError(err);
  // An error without a runtime code gives "", so a wrong classification shows up as a failed
  // comparison and not as a null access.
  return r ? r->Code : "";
}

errors::Error srcerrtestStructured(errors::Category category, std::string reason, bool retryable,
                                   errors::ServerDiagnostics diag = {}) {
  // The message holds none of the markers the classifiers search for, so category, reason, retry
  // flag and diagnostics alone decide the result.
  return errors::newError(category, "remote failure",
                          {errors::WithReason(std::move(reason)), errors::WithRetryable(retryable),
                           errors::WithServerDiag(std::move(diag))});
}

TEST(SourceErrorsTest, NormalizeSourceErrorTable) {
  struct Case {
    std::string name;
    errors::Error err;
    std::string code;  // "" = returned unchanged
  };
  errors::ServerDiagnostics gatewayTimeout;
  // Padding and upper case check that the code is trimmed and lowered before it is compared.
  gatewayTimeout.ServerErrorCode = "  GATEWAY_TIMEOUT ";
  errors::ServerDiagnostics gatewayTimeoutX;
  // Near miss to the code above: the suffix must prevent a match, as the whole field has to be
  // equal.
  gatewayTimeoutX.ServerErrorCode = "GATEWAY_TIMEOUT_X";
  errors::ServerDiagnostics status502;
  // The number becomes a token of its own only because '=' counts as a separator.
  status502.TechnicalDetail = "upstream status=502";
  // Several rows pair a match with a near miss, such as "upstream returned HTTP 503" with "503
  // requests queued". Others hold two signs at once and pin which rule comes first, as with "HTTP
  // 503 bad request", which must stay final.
  std::vector<Case> cases = {
      {"contract beats transport text",
       errors::Wrap("HTTP 429 connection reset", SourceContractError("bad rows")), "source_contract_invalid"},
      {"undecodable gateway envelope", srcerrtestStructured(errors::Category::API, "decode_envelope_error", true),
       "source_contract_invalid"},
      {"invalid response reason", srcerrtestStructured(errors::Category::API, "mcp_invalid_response", false),
       "source_contract_invalid"},
      {"rate-limit reason even when not retryable",
       srcerrtestStructured(errors::Category::API, "mcp_rate_limited", false), "source_rate_limited"},
      {"validation category stays", srcerrtestStructured(errors::Category::Validation, "mcp_rate_limited", false), ""},
      {"http 503 text", errors::New("upstream returned HTTP 503"), "source_transport_unavailable"},
      {"bare 503 number", errors::New("503 requests queued"), ""},
      {"status code 500", errors::New("status code: 500"), "source_transport_unavailable"},
      {"429 too many", errors::New("got 429 Too Many Requests"), "source_rate_limited"},
      {"retry after 429 ms", errors::New("retry after 429 ms"), ""},
      {"gateway timeout code", srcerrtestStructured(errors::Category::API, "x", false, gatewayTimeout),
       "source_transport_unavailable"},
      {"gateway timeout suffix", srcerrtestStructured(errors::Category::API, "x", false, gatewayTimeoutX), ""},
      {"structured status token", srcerrtestStructured(errors::Category::API, "x", false, status502),
       "source_transport_unavailable"},
      {"connection reset", errors::Wrapf("list", errors::New("read: connection reset by peer")),
       "source_transport_unavailable"},
      {"structured retryable", srcerrtestStructured(errors::Category::API, "x", true), "source_retryable"},
      {"permission denied is final", errors::New("permission denied"), ""},
      {"bad request is final", errors::New("HTTP 503 bad request"), ""},
      {"wrapped cancellation", errors::Wrapf("fetch", objectstore::ContextError(ctx::Context())), ""},
      {"non-retryable runtime error",
       srcerrtest_om::RuntimeErrorValue({"remote_down", "HTTP 503", false}), ""},
  };
  for (const auto& c : cases) {
    errors::Error got = NormalizeSourceError(c.err);
    if (c.code.empty()) {
      // SameValue asks for the very error that went in, so a rewrapped copy with equal text should
      // not pass as unchanged.
      EXPECT_TRUE(got.SameValue(c.err)) << c.name << ": " << got.Text();
    } else {
      EXPECT_EQ(srcerrtestCode(got), c.code) << c.name << ": " << got.Text();
      const auto* r = srcerrtest_om::FindRuntimeError(got);
      // Stops the test here on a missing runtime error, since the next line reads through the
      // pointer.
      ASSERT_NE(r, nullptr);
      // Among the codes this table expects, the broken contract is the only final one; the others
      // must be retryable.
      EXPECT_EQ(r->Retryable, c.code != "source_contract_invalid") << c.name;
      // Normalising twice keeps the result.
      EXPECT_TRUE(NormalizeSourceError(got).SameValue(got)) << c.name;
    }
  }
  EXPECT_FALSE(NormalizeSourceError(errors::Error()));
  errors::Error bare = objectstore::ContextError(ctx::Context());
  EXPECT_TRUE(NormalizeSourceError(bare).SameValue(bare));
  // Pins the full wording: the code, a colon, then the code with its underscores turned into
  // blanks.
  EXPECT_EQ(NormalizeSourceError(errors::New("status code: 500")).Text(),
            "source_transport_unavailable: source transport unavailable");
}

TEST(SourceErrorsTest, CandidateFetchClassification) {
  // The table above expects the same text to come back unchanged from NormalizeSourceError; the
  // worker's variant must give it a code.
  EXPECT_EQ(srcerrtestCode(normalizeCandidateSourceFetchError(errors::New("permission denied"))), "source_auth_failed");
  // Authentication wins over validation when both occur.
  errors::Error both = errors::Join({srcerrtestStructured(errors::Category::Validation, "v", false),
                                     srcerrtestStructured(errors::Category::Auth, "a", false)});
  EXPECT_EQ(srcerrtestCode(normalizeCandidateSourceFetchError(both)), "source_auth_failed");
  // The reason and the retry flag both point to a retry, yet the validation category has to win
  // and end as a final contract error.
  errors::Error validation = srcerrtestStructured(errors::Category::Validation, "mcp_rate_limited", true);
  errors::Error got = normalizeCandidateSourceFetchError(validation);
  EXPECT_EQ(got.Text(), "source_contract_invalid: source contract invalid");
  EXPECT_EQ(srcerrtestCode(normalizeCandidateSourceFetchError(errors::New("HTTP 401"))), "source_auth_failed");
  // Neither authentication nor validation, so this one shows that the rest is handed on to
  // NormalizeSourceError.
  EXPECT_EQ(srcerrtestCode(normalizeCandidateSourceFetchError(errors::New("HTTP 429"))), "source_rate_limited");
  errors::Error bare = objectstore::ContextError(ctx::Context());
  EXPECT_TRUE(normalizeCandidateSourceFetchError(bare).SameValue(bare));
  // "code 401" is no status marker.
  EXPECT_FALSE(isChatAnalysisAuthenticationSourceError(errors::New("code 401")));
}

TEST(SourceErrorsTest, ChainWalkOrderAndLimit) {
  // Six nodes in all: the outer wrapper, the join, a, "b: c", c and d. The inner c must come
  // before d, which tells depth first from breadth first.
  errors::Error joined = errors::Join({errors::New("a"), errors::Wrapf("b", errors::New("c")), errors::New("d")});
  std::vector<std::string> seen;
  visitChatAnalysisSourceErrorChain(errors::Wrapf("top", joined), [&](const errors::Error& e) { seen.push_back(e.Text()); });
  // An assertion and not an expectation, because the lines below index into the list.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2], "a");
  EXPECT_EQ(seen[3], "b: c");
  EXPECT_EQ(seen[4], "c");
  EXPECT_EQ(seen[5], "d");

  // A rate-limit marker at node 65 is not seen; at node 64 it is.
  auto deep = [](int wrappers) {
    // The marker sits at the bottom and each wrapper adds one node above it: 63 wrappers make it
    // node 64, the last one visited, and 64 wrappers make it node 65.
    errors::Error e = srcerrtestStructured(errors::Category::API, "mcp_rate_limited", false);
    for (int i = 0; i < wrappers; ++i) e = errors::Wrap("layer", e);
    return e;
  };
  EXPECT_TRUE(isChatAnalysisRateLimitError(deep(63)));
  EXPECT_FALSE(isChatAnalysisRateLimitError(deep(64)));
}

TEST(SourceErrorsTest, HTTPStatusTokens) {
  struct Case {
    std::string text;
    std::string status;
    bool want;
  };
  // Covers each way a number can qualify: after "http", after "statuscode", after "status code" in
  // several spellings, or before the first word of its phrase. The false rows have the number
  // without such a neighbour, or inside a longer one.
  std::vector<Case> cases = {
      {"HTTP 429", "429", true},         {"statusCode: 429", "429", true}, {"status_code=429", "429", true},
      {"status code 429", "429", true},  {"502 Bad Gateway", "502", true}, {"504 gateway timeout", "504", true},
      {"retry after 429 ms", "429", false}, {"code 401", "401", false},  {"HTTP 4290", "429", false},
      {"500 internal", "500", true},     {"503 service", "503", true},    {"503 requests", "503", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasChatAnalysisHTTPStatus(c.text, c.status), c.want) << c.text;
  // The parentheses separate 401 from the letter, so it stands as a token without any status word;
  // "E4010" remains one token and must fail.
  EXPECT_TRUE(hasChatAnalysisStructuredHTTPStatus("E(401)", "401"));
  EXPECT_FALSE(hasChatAnalysisStructuredHTTPStatus("E4010", "401"));
}

TEST(SourceErrorsTest, SourceContractErrorMapping) {
  errors::Error source = SourceContractError("rows");
  EXPECT_EQ(source.Text(), "invalid Source contract: rows");
  // An error that already has the source kind must come back with its detail "rows" intact.
  EXPECT_TRUE(chatAnalysisSourceContractError(source).SameValue(source));
  errors::Error object = srcerrtest_oc::ContractError("bad list");
  // The object contract's own detail, "bad list", must be gone: the result is the bare kind, not a
  // wrapper of it.
  EXPECT_TRUE(chatAnalysisSourceContractError(object).SameValue(ErrInvalidSourceContract()));
  errors::Error other = errors::New("io");
  EXPECT_TRUE(chatAnalysisSourceContractError(other).SameValue(other));
  EXPECT_FALSE(chatAnalysisSourceContractError(errors::Error()));
}

// --- clients ---

class SrcErrTestCaller final : public CatalogCaller {
 public:
  // Mutable because Call is const, and atomic because several threads raise it at once.
  mutable std::atomic<int> calls{0};
  // The lazy-client test calls from several threads at once.
  mutable std::mutex mu;
  // Written under the mutex. The test that reads it does so without the lock, which is fine only
  // because its calls run on the same thread and have returned.
  mutable std::string lastTool;
  // Empty means success. Tests set it between calls, never while a call is running, as nothing
  // guards it.
  errors::Error fail;
  SourceResult Call(const ctx::Context*, std::string_view tool, const jsonstrict::Value& parameters) const override {
    // Counted before the failure check, so failed calls count too and an unchanged number proves
    // that no call arrived.
    ++calls;
    {
      std::lock_guard lock(mu);
      lastTool = std::string(tool);
    }
    if (fail) return std::unexpected(fail);
    // Works on a copy, since the parameters are const. The reply carries them back with the tool
    // name added, so a test can see both what was sent and where.
    jsonstrict::Value echo = parameters;
    echo["tool"] = std::string(tool);
    return echo;
  }
};

TEST(SourceClientTest, CatalogSourceCallsToolsAndNormalises) {
  // The missing caller must be reported when the client is built, not at its first call.
  EXPECT_EQ(NewCatalogSource(nullptr).error().Text(), "invalid object contract: chat-analysis Catalog caller is required");
  auto caller = std::make_shared<SrcErrTestCaller>();
  auto source = NewCatalogSource(caller);
  ASSERT_TRUE(source);
  ctx::Context context;
  // A nested object, so that the echo shows inner values arriving and not just the top level.
  jsonstrict::Value params = {{"nested", {{"a", 1}}}};
  auto conv = (*source)->ListConversations(&context, params);
  ASSERT_TRUE(conv);
  // The echoed name proves that this operation reaches its own tool; the other operation is
  // checked through lastTool below.
  EXPECT_EQ((*conv)["tool"], "ulvo.qk.query-recent-conversation");
  EXPECT_EQ((*conv)["nested"]["a"], 1);
  ASSERT_TRUE((*source)->ListActiveConversationMessages(&context, params));
  EXPECT_EQ(caller->lastTool, "ulvo.qk.list-active-conversation-msg");

  // A null context must come back as an error value, with no crash and no call without a context.
  auto missing = (*source)->ListConversations(nullptr, params);
  EXPECT_EQ(missing.error().Text(), "invalid object contract: chat-analysis Catalog call context is required");

  std::stop_source stop;
  ctx::Context cancelled = context.WithStopToken(stop.get_token());
  // The stop is requested after the context was derived, so the context has to follow its token
  // and not a state read at creation.
  stop.request_stop();
  int before = caller->calls;
  EXPECT_TRUE(errors::Is((*source)->ListConversations(&cancelled, params).error(), errors::Condition::Canceled));
  // The same count as before shows that a cancelled context ends the call ahead of the caller. The
  // error must still read as canceled, so normalisation has not replaced it with a source code.
  EXPECT_EQ(caller->calls, before);

  // A plain text error from the caller, recognised by "dial tcp" and "connection refused", shows
  // that the catalog client normalises without an extra wrapper.
  caller->fail = errors::New("dial tcp 10.0.0.1: connection refused");
  EXPECT_EQ(srcerrtestCode((*source)->ListConversations(&context, params).error()), "source_transport_unavailable");
}

TEST(SourceClientTest, LazyClientInitialisesOnceAndKeepsFailure) {
  ctx::Context context;
  // Atomic because the initialiser may run on any of the threads that call first.
  std::atomic<int> inits{0};
  auto caller = std::make_shared<SrcErrTestCaller>();
  SourceClientPtr lazy = NewLazySourceClient([&]() -> std::expected<SourceClientPtr, errors::Error> {
    ++inits;
    return NewCatalogSource(caller);
  });
  // Building the client must not start the set-up; without Prepare, only a first call does.
  EXPECT_EQ(inits, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads race for the first call. One initialisation and eight successes together show
  // that the others waited for the result instead of failing or starting their own.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (lazy->ListActiveConversationMessages(&context, jsonstrict::Value::object())) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(ok, 8);
  // This wording is the lazy client's own and differs from the catalog client's, so the null
  // context is caught before the inner client is asked.
  EXPECT_EQ(lazy->ListConversations(nullptr, {}).error().Text(), "chat-analysis Source context is required");

  // A plain int is enough here: the client is never prepared and its calls come one after another
  // on this thread.
  int failedInits = 0;
  SourceClientPtr failing = NewLazySourceClient([&]() -> std::expected<SourceClientPtr, errors::Error> {
    ++failedInits;
    return std::unexpected(errors::New("catalog unavailable"));
  });
  EXPECT_EQ(failing->ListConversations(&context, {}).error().Text(), "catalog unavailable");
  // The other operation must report the same stored failure, so the outcome belongs to the client
  // and not to a single method.
  EXPECT_EQ(failing->ListActiveConversationMessages(&context, {}).error().Text(), "catalog unavailable");
  EXPECT_EQ(failedInits, 1);

  // An initialiser that succeeds with a null client counts as a failure, which keeps later calls
  // from using a null pointer.
  SourceClientPtr nil = NewLazySourceClient([]() -> std::expected<SourceClientPtr, errors::Error> { return nullptr; });
  EXPECT_EQ(nil->ListConversations(&context, {}).error().Text(), "chat-analysis Source initializer returned nil");
  // Building with an empty function is allowed; the error appears at the call.
  SourceClientPtr none = NewLazySourceClient(nullptr);
  EXPECT_EQ(none->ListConversations(&context, {}).error().Text(), "chat-analysis Source initializer is required");
}

TEST(SourceClientTest, PrepareInitialisesInTheBackgroundOnceForEveryCaller) {
  ctx::Context context;
  std::atomic<int> inits{0};
  // Holds the set-up open until the test releases it, so that a call can be made while it is still
  // running.
  std::atomic<bool> release{false};
  std::thread::id initThread;
  auto caller = std::make_shared<SrcErrTestCaller>();
  // The lazy client is wrapped, so the test also needs the wrapper to pass Prepare on: otherwise
  // the wait for the set-up to start would never end.
  SourceClientPtr lazy = NormalizeSourceClient(NewLazySourceClient([&]() -> std::expected<SourceClientPtr, errors::Error> {
    // Stored before the counter goes up. The test waits for the counter and reads this after the
    // join, so the plain variable is not read while it is being written.
    initThread = std::this_thread::get_id();
    ++inits;
    while (!release) std::this_thread::yield();
    return NewCatalogSource(caller);
  }));
  lazy->Prepare();
  lazy->Prepare();  // a second hint starts nothing more
  while (inits == 0) std::this_thread::yield();
  // A call while the set-up runs waits for it and shares its result.
  std::thread call([&] { EXPECT_TRUE(lazy->ListConversations(&context, jsonstrict::Value::object())); });
  // Only now can the set-up finish. It had begun before the calling thread was created, so that
  // call cannot have started it and must share its result.
  release = true;
  call.join();
  // Shows that the set-up ran off the test's thread, so Prepare returned without doing the work
  // itself.
  EXPECT_NE(initThread, std::this_thread::get_id());
  EXPECT_TRUE(lazy->ListActiveConversationMessages(&context, jsonstrict::Value::object()));
  // Two hints and two calls, made from two threads, still add up to a single set-up.
  EXPECT_EQ(inits, 1);

  // A failed background set-up is the calls' failure; an unused prepared
  // client is destroyed cleanly.
  SourceClientPtr failing = NewLazySourceClient(
      []() -> std::expected<SourceClientPtr, errors::Error> { return std::unexpected(errors::New("catalog unavailable")); });
  failing->Prepare();
  // The call may come before or after the background failure is recorded; the answer has to be the
  // same either way.
  EXPECT_EQ(failing->ListConversations(&context, {}).error().Text(), "catalog unavailable");
  // The temporary client dies at the end of this statement, perhaps while its thread is still
  // running, so this exercises the wait in its destruction.
  NewLazySourceClient([]() -> std::expected<SourceClientPtr, errors::Error> { return nullptr; })->Prepare();
}

// One operation fails with a raw error and the other succeeds, so a single client shows both what
// the wrapper changes and what it must leave alone.
class SrcErrTestFailingClient final : public SourceClient {
 public:
  SourceResult ListActiveConversationMessages(const ctx::Context*, const jsonstrict::Value&) const override {
    return std::unexpected(errors::New("HTTP 429"));
  }
  SourceResult ListConversations(const ctx::Context*, const jsonstrict::Value&) const override {
    return jsonstrict::Value::array();
  }
};

TEST(SourceClientTest, NormalizingWrapper) {
  EXPECT_EQ(NormalizeSourceClient(nullptr), nullptr);
  SourceClientPtr inner = std::make_shared<SrcErrTestFailingClient>();
  SourceClientPtr wrapped = NormalizeSourceClient(inner);
  ASSERT_NE(wrapped, nullptr);
  // Equal pointers prove that a second wrapping adds no further layer.
  EXPECT_EQ(NormalizeSourceClient(wrapped), wrapped);
  ctx::Context context;
  // The inner client gives just the text "HTTP 429"; the runtime code can only come from the
  // wrapper.
  EXPECT_EQ(srcerrtestCode(wrapped->ListActiveConversationMessages(&context, {}).error()), "source_rate_limited");
  EXPECT_TRUE(wrapped->ListConversations(&context, {}));
}

}  // namespace
}  // namespace sellbox::chatdownload

namespace sellbox::chatdownload {

TEST(NormalizeSourceErrorRefusal, ASourceRefusalIsFinalAndKeepsItsText) {
  errors::Error refusal = errors::NewAPI("store is frozen", {errors::WithReason(reasons::kMcpUpstreamRejected),
                                                             errors::WithUpstreamMessage("store is frozen")});
  // The extra wrapper puts the refusal one node down, so it has to be found by walking the chain.
  errors::Error got = NormalizeSourceError(errors::Wrap("fetch conversations", refusal));
  const auto* record = objectmodel::FindRuntimeError(got);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, kCodeSourceRequestRejected);
  EXPECT_FALSE(record->Retryable);
  // The cause is the service's sentence without the "fetch conversations" prefix. Taking it also
  // clears the store, which is shared by the whole process and would otherwise keep this cause for
  // later tests.
  EXPECT_EQ(TakeSourceFailureCause(kCodeSourceRequestRejected), "store is frozen");

  // A refusal the source marks as worth retrying stays on the retry road.
  errors::Error retryable = errors::NewAPI("busy", {errors::WithReason(reasons::kMcpUpstreamRejected),
                                                    errors::WithRetryable(true)});
  // Kept in a named variable because the record pointer taken from it is used on the following
  // lines.
  const errors::Error normalized = NormalizeSourceError(retryable);
  const auto* again = objectmodel::FindRuntimeError(normalized);
  ASSERT_NE(again, nullptr);
  // The retry flag takes this error past the refusal rule; its reason is also one of the transport
  // needles, which leads to a retryable code.
  EXPECT_TRUE(again->Retryable);
}

}  // namespace sellbox::chatdownload

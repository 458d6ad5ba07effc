/*
 * Pins the rules by which error values get their reason, exit code, texts, hint, retry verdict and
 * errno. Errors are built here from option lists or plain wrappers, then read back either directly
 * from one node's record through `rec` or by functions that search the chain, such as ExitCode,
 * RetryableValue and Errno. Options take effect in the order given, so several cases repeat or
 * swap them to show which one wins. The tests share no state, and the tables carry a name or raw
 * text that tells which row failed.
 */
#include "errors/error.hpp"

#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::errors {
namespace {

// Reads the record of this very node through Self, so a plain wrapper over a structured error
// fails the check instead of yielding the inner record. The reference lives only as long as a
// handle to the error, which is why callers keep the Error in a named variable.
const Structured& rec(const Error& e) {
  const Structured* s = e.Self();
  EXPECT_NE(s, nullptr);
  return *s;
}

// The options are the input; reason, layer, phase and exitCode are what the finished record must
// hold. The expected reason can differ from the requested one, because an unregistered reason is
// replaced.
struct ReasonCase {
  const char* name;
  Category category;
  Options options;
  std::string reason;
  std::string layer;
  std::string phase;
  int exitCode;
};

// The final reason's entry, not the category, sets layer, phase and exit code: a Validation error
// with rpc_error ends as mcp, mcp_call and 12 instead of 30, yet its Category stays Validation.
// For Internal, a missing reason and an unregistered one give different results,
// cli_internal_error and cli_unclassified_error. Category has a fixed underlying type, so the
// casts from 0 and 9 are valid values, and both fall back to the internal defaults.
TEST(NewError, ReasonDecidesAttribution) {
  const ReasonCase cases[] = {
      {"internal default", Category::Internal, {}, "cli_internal_error", "cli", "internal", 70},
      {"api default", Category::API, {}, "mcp_unclassified_error", "mcp", "mcp_call", 10},
      {"auth default", Category::Auth, {}, "auth_error", "cli", "auth", 20},
      {"discovery default", Category::Discovery, {}, "discovery_error", "cli", "discovery", 50},
      {"blank reason is the default", Category::Validation, {WithReason(" \t ")}, "validation_error", "cli",
       "validation", 30},
      {"internal unregistered", Category::Internal, {WithReason("no_such_reason")}, "cli_unclassified_error", "cli",
       "internal", 70},
      {"validation unregistered", Category::Validation, {WithReason("no_such_reason")}, "validation_error", "cli",
       "validation", 30},
      {"api unregistered", Category::API, {WithReason("no_such_reason")}, "mcp_unclassified_error", "mcp", "mcp_call",
       10},
      {"auth unregistered", Category::Auth, {WithReason("no_such_reason")}, "auth_error", "cli", "auth", 20},
      {"other category unregistered", static_cast<Category>(9), {WithReason("no_such_reason")}, "cli_internal_error",
       "cli", "internal", 70},
      {"other category default", static_cast<Category>(0), {}, "cli_internal_error", "cli", "internal", 70},
      {"blanks kept, entry found trimmed", Category::Validation, {WithReason("  unknown_flag\t")}, "  unknown_flag\t",
       "cli", "command_resolution", 31},
      {"mcp reason on validation error", Category::Validation, {WithReason("rpc_error")}, "rpc_error", "mcp",
       "mcp_call", 12},
      {"cli reason on api error", Category::API, {WithReason("unknown_command")}, "unknown_command", "cli",
       "command_resolution", 32},
      {"later reason wins", Category::Validation, {WithReason("rpc_error"), WithReason("unknown_flag")},
       "unknown_flag", "cli", "command_resolution", 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = newError(c.category, "m", c.options);
    const Structured& s = rec(e);
    EXPECT_EQ(s.Category, c.category);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Layer, c.layer);
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.ExitCode, c.exitCode);
    EXPECT_EQ(ExitCode(e), c.exitCode);
  }
}

// Both orders must give 7 where rpc_error alone would give 12, so it is the explicit mark that
// protects the code and not its place in the list.
TEST(NewError, ExplicitExitCodeSurvivesReason) {
  for (const Options& options : {Options{WithExitCode(7), WithReason("rpc_error")},
                                 Options{WithReason("rpc_error"), WithExitCode(7)}}) {
    Error e = NewValidation("m", options);
    EXPECT_EQ(rec(e).ExitCode, 7);
    EXPECT_EQ(rec(e).Layer, "mcp");
    EXPECT_EQ(rec(e).Phase, "mcp_call");
    EXPECT_EQ(ExitCode(e), 7);
  }
  // An explicit 0 stays in the record and means "the category default".
  Error zero = NewValidation("m", {WithExitCode(0), WithReason("unknown_flag")});
  EXPECT_EQ(rec(zero).ExitCode, 0);
  // The 30 is Validation's default; unknown_flag's own 31 is not consulted once the code was set
  // explicitly.
  EXPECT_EQ(ExitCode(zero), 30);
}

// An option is a plain function over a record, so it also works outside the constructors. The exit
// code moves from 31 (the entry found after trimming) to 20 (Auth's default, as no entry exists),
// then stays at the explicit 5 although rpc_error would bring 12. Unlike in newError, the
// unregistered reason is kept as written, because replacing it is not the option's work.
TEST(NewError, WithReasonOnExistingRecord) {
  Structured s;
  s.Category = Category::Auth;
  WithReason(" unknown_flag ")(s);
  EXPECT_EQ(s.ExitCode, 31);
  WithReason("no_such_reason")(s);
  EXPECT_EQ(s.Reason, "no_such_reason");
  EXPECT_EQ(s.ExitCode, 20);
  WithExitCode(5)(s);
  WithReason("rpc_error")(s);
  EXPECT_EQ(s.ExitCode, 5);
}

TEST(ExitCodeFn, FindsRecordThroughChain) {
  Error flag = NewValidation("bad flag", {WithReason("unknown_flag")});
  EXPECT_EQ(ExitCode(Error{}), 0);
  EXPECT_EQ(ExitCode(New("plain")), 70);
  EXPECT_EQ(ExitCode(Wrapf("outer", New("inner"))), 70);
  EXPECT_EQ(ExitCode(Wrapf("outer", flag)), 31);
  EXPECT_EQ(ExitCode(Wrapf("a", Wrapf("b", Wrap("c", flag)))), 31);
  // The first joined error has no record, so the search has to go on to the second cause to reach
  // 31.
  EXPECT_EQ(ExitCode(Join({New("x"), Wrapf("y", flag)})), 31);
  // The outermost record wins over the one it wraps.
  Error outer = NewAuth("outer", {WithReason("auth_expired"), WithCause(flag)});
  // The outer record gives 20; a result of 31 would mean the search had gone past it to the
  // wrapped flag error.
  EXPECT_EQ(ExitCode(Wrapf("w", outer)), 20);
  EXPECT_TRUE(rec(outer).Cause.SameValue(flag));
  EXPECT_TRUE(outer.Unwrap().SameValue(flag));
}

// `set` separates "nobody said" from a stated false, so the tests check it beside `retryable`.
TEST(RetryableValueFn, ServerDiagnostics) {
  EXPECT_FALSE(RetryableValue(Error{}).set);
  EXPECT_FALSE(RetryableValue(New("plain")).set);

  // Empty diagnostics change nothing, not even an earlier retryability.
  Error kept = NewAPI("m", {WithRetryable(true), WithServerDiag({})});
  EXPECT_TRUE(rec(kept).ServerDiag.IsEmpty());
  EXPECT_TRUE(RetryableValue(kept).retryable);
  EXPECT_TRUE(RetryableValue(kept).set);

  Error untouched = NewAPI("m", {WithServerDiag({})});
  EXPECT_FALSE(RetryableValue(untouched).set);

  // An optional holding false is still a verdict: IsEmpty is false for it, and it overrides the
  // earlier WithRetryable(true).
  ServerDiagnostics onlyFalse;
  onlyFalse.ServerRetryable = false;
  Error no = NewAPI("m", {WithRetryable(true), WithServerDiag(onlyFalse)});
  EXPECT_FALSE(RetryableValue(Wrapf("w", no)).retryable);
  EXPECT_TRUE(RetryableValue(Wrapf("w", no)).set);

  // Diagnostics without a verdict keep the caller's retryability.
  ServerDiagnostics traceOnly;
  traceOnly.TraceID = "t-1";
  Error trace = NewAPI("m", {WithServerDiag(traceOnly)});
  EXPECT_EQ(rec(trace).ServerDiag.TraceID, "t-1");
  EXPECT_FALSE(RetryableValue(trace).set);
}

// A readable upstream text, with runs of blanks collapsed, becomes both the upstream message and
// the message. Blank text, the full-width space U+3000 included, leaves "original" alone. HTML, or
// JSON without a readable message, leaves the upstream field empty but still replaces the message
// with the fixed text, so raw payloads never reach the reader in these cases.
TEST(NewError, UpstreamMessage) {
  struct Case {
    const char* raw;
    std::string upstream;
    std::string message;
  };
  const std::string unsafe = "MCP upstream returned structured error details that are not safe to display";
  const Case cases[] = {
      {"", "", "original"},
      {" \n\t ", "", "original"},
      {"\u3000", "", "original"},
      {"<!DOCTYPE html><html><body>502</body></html>", "", unsafe},
      {R"({"code": 500})", "", unsafe},
      {"  quota   exceeded \n", "quota exceeded", "quota exceeded"},
      {R"({"error": {"message": "tool busy"}})", "tool busy", "tool busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Error e = NewAPI("original", {WithUpstreamMessage(c.raw)});
    EXPECT_EQ(rec(e).UpstreamMessage, c.upstream);
    EXPECT_EQ(rec(e).Message, c.message);
  }
}

TEST(NewError, DetailsAndListOptions) {
  // An empty object or a null value passed later is ignored and does not clear the details already
  // set.
  nlohmann::ordered_json first = {{"a", 1}};
  Error kept = NewValidation("m", {WithDetails(first), WithDetails(nlohmann::ordered_json::object()),
                                   WithDetails(nlohmann::ordered_json())});
  ASSERT_TRUE(rec(kept).Details);
  EXPECT_EQ(*rec(kept).Details, first);

  // New details replace the old object whole; a merge would have left "a" beside "b".
  Error replaced = NewValidation("m", {WithDetails(first), WithDetails({{"b", 2}})});
  EXPECT_EQ(rec(replaced).Details->dump(), R"({"b":2})");

  Error none = NewValidation("m", {WithDetails(nlohmann::ordered_json::object())});
  EXPECT_FALSE(rec(none).Details);

  std::vector<std::string> actions{"first", "second"};
  Error listed = NewValidation("m", {WithActions(actions), WithSuggestions({"x"})});
  // Emptying the source vector after the error is built shows that the record holds its own copy.
  actions.clear();
  EXPECT_EQ(rec(listed).Actions, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(rec(listed).Suggestions, (std::vector<std::string>{"x"}));
}

// When the cause is one of the credential errors below, its message and hint come first and the
// wrapper's own hint follows, since a retry cannot help before the credential is mended. With a
// hint the parts join as "message; hint Then: own hint", without one as "message; then: own hint".
// A wrapper that is itself an Auth error keeps its hint unchanged.
TEST(NewError, CredentialCauseGivesTheHint) {
  const Error token = NewAuth("Tarvo Desktop not attached: TARVO_GATEWAY_TOKEN env var is not set",
                              {WithReason("desktop_not_attached"), WithHint("[Tarvo Desktop] Launch it.")});
  const std::string fix = "Tarvo Desktop not attached: TARVO_GATEWAY_TOKEN env var is not set; [Tarvo Desktop] Launch it.";
  const Error network = NewAPI("tools/call refused", {WithHint("Check the network.")});
  struct Case {
    const char* name;
    Error cause;
    Category category;
    std::string hint;
  };
  const Case cases[] = {
      {"credential cause", token, Category::API, fix + " Then: retry after jitter"},
      {"behind a plain wrapper", Wrapf("proxy client", token), Category::API, fix + " Then: retry after jitter"},
      {"credential without a hint", NewAuth("token expired", {WithReason("auth_expired")}), Category::Internal,
       "token expired; then: retry after jitter"},
      {"other cause", network, Category::API, "retry after jitter"},
      {"plain cause", New("connection reset"), Category::API, "retry after jitter"},
      {"credential record over one", token, Category::Auth, "retry after jitter"},
  };
  for (const Case& c : cases) {
    // Only the API rows name a reason; the others pass an empty one, which counts as none and
    // gives the category's default.
    const Error e = newError(c.category, "query failed",
                             {WithReason(c.category == Category::API ? "optimize_score_query_failed" : ""),
                              WithHint("retry after jitter"), WithCause(c.cause)});
    EXPECT_EQ(rec(e).Hint, c.hint) << c.name;
    // The wrapper keeps its own reason and exit.
    if (c.category == Category::API) {
      EXPECT_EQ(rec(e).Reason, "optimize_score_query_failed") << c.name;
      EXPECT_EQ(ExitCode(e), 10) << c.name;
    }
  }
}

// The prefix depends on the operation alone, so an empty message still gives "[op] " with its
// trailing blank. Wrapf takes the cause's full text, prefix included.
TEST(ErrorText, OperationPrefix) {
  EXPECT_EQ(NewAPI("call failed", {WithOperation("tools/list")}).Text(), "[tools/list] call failed");
  EXPECT_EQ(NewAPI("call failed").Text(), "call failed");
  EXPECT_EQ(NewAPI("").Text(), "");
  EXPECT_EQ(NewAPI("", {WithOperation("op")}).Text(), "[op] ");
  EXPECT_EQ(Wrapf("load", NewAPI("x", {WithOperation("op")})).Text(), "load: [op] x");
}

}  // namespace
}  // namespace sellbox::errors

namespace sellbox::errors {
namespace {

// The errno of a failed call is found as a number through any wrapping, and
// only a system category's code gives one.
TEST(ErrnoValue, TravelsThroughTheChain) {
  EXPECT_EQ(Errno(Error{}), 0);
  EXPECT_EQ(Errno(New("no call")), 0);
  EXPECT_EQ(Errno(FromErrno("open", "/w/a", EACCES)), EACCES);
  // The errno sits below a plain wrapper, a structured record and another plain wrapper, so the
  // search must pass through both kinds of node.
  const Error structured = NewValidation("save", {WithCause(Wrapf("write", FromErrno("write", "/w/a", ENOSPC)))});
  EXPECT_EQ(Errno(Wrapf("outer", structured)), ENOSPC);
  EXPECT_EQ(Errno(WithErrno("mkdir /w: denied", std::make_error_code(std::errc::permission_denied))), EACCES);
  // The standard makes future_errc values nonzero, so the 0 here comes from the code's category
  // and not from its number.
  EXPECT_EQ(Errno(WithErrno("zip", std::make_error_code(std::future_errc::no_state))), 0);
  EXPECT_TRUE(LocalPathErrno(ENOSPC));
  EXPECT_TRUE(LocalPathErrno(ELOOP));
  // EIO is a real errno, but a failing device is not something the caller can mend at the path,
  // unlike a full disk or a refused link.
  EXPECT_FALSE(LocalPathErrno(EIO));
  EXPECT_FALSE(LocalPathErrno(0));
}

}  // namespace
}  // namespace sellbox::errors

// How the chat download reads source failures: walks an error chain (at most 64 nodes) for status tokens and
// markers, classes it (authentication, rate limit, retryable transport, contract) and maps it to a runtime code.
// Stored records hold only a code's fixed text; the cause met in this process is kept aside by code, in memory,
// and taken once. A refusal the source itself gave is final and keeps its text.
#include "chatdownload/source/source_errors.hpp"

#include "executor/write_answer.hpp"

#include "errors/rate_limit.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

#include "chatdownload/shared/reasons.hpp"
#include "objectcontract/errorkind.hpp"
#include "errors/display.hpp"
#include "objectmodel/runtime_error.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;
namespace om = objectmodel;

namespace {

// The limit counts visited nodes, not depth, so a wide join uses it up as a long chain does. What
// lies beyond the 64th node takes no part in the classifiers that use the walk.
constexpr std::size_t kSrcErrMaxChainNodes = 64;

// Lets codes be compared whatever their padding and case: "  GATEWAY_TIMEOUT " becomes
// "gateway_timeout". The casts to unsigned char are required, since std::isspace is undefined for
// negative char values.
std::string srcErrTrimLower(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return strutil::Lower(text);
}

// Plain substring search with no folding of its own, so callers pass lower-case needles and text
// that is already lowered.
bool srcErrContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// A runtime error carried by this very node (not searched down the chain).
const om::RuntimeError* srcErrOwnRuntime(const errors::Error& node) {
  // The pointer form of any_cast yields nullptr when the node holds another type, so a foreign
  // payload reads as "no runtime error" instead of throwing.
  if (const std::any* typed = node.OwnTyped()) return std::any_cast<om::RuntimeError>(typed);
  return nullptr;
}

// Cuts text into lower-case words, with the listed punctuation counted as blanks.
// "status_code=429" gives status, code, 429, while "statusCode: 429" gives statuscode, 429. Other
// characters stay inside their word, so "4290" never yields the token 429.
std::vector<std::string> srcErrTokens(std::string_view value) {
  std::string folded = strutil::Lower(value);
  for (char& c : folded) {
    switch (c) {
      case '=': case ':': case ';': case ',': case '(': case ')': case '_': case '-':
        c = ' ';
        break;
      default:
        break;
    }
  }
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && std::isspace(static_cast<unsigned char>(folded[i]))) ++i;
    std::size_t start = i;
    while (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i]))) ++i;
    // Trailing blanks leave start at the end of the text, and this test keeps that from adding an
    // empty token.
    if (i > start) tokens.emplace_back(folded.substr(start, i - start));
  }
  return tokens;
}

// Reason, Subreason, ServerErrorCode, TechnicalDetail of every structured node.
std::vector<std::string> srcErrStructuredParts(const errors::Error& err) {
  // The node's Message is left out on purpose of the bare-number test: callers accept a lone "502"
  // in these fields as a status, whereas a number in message text must pass the marker test of
  // hasChatAnalysisHTTPStatus.
  std::vector<std::string> parts;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    if (const errors::Structured* s = node.Self()) {
      parts.push_back(s->Reason);
      parts.push_back(errors::WrittenSubreason(*s));
      parts.push_back(s->ServerDiag.ServerErrorCode);
      parts.push_back(s->ServerDiag.TechnicalDetail);
    }
  });
  return parts;
}

// Joins with one space so that the end of one part and the start of the next cannot fuse into a
// single word. The second list is optional, and lowering happens once over the whole result.
std::string srcErrJoinLower(const std::vector<std::string>& a, const std::vector<std::string>* b = nullptr) {
  std::string out;
  bool first = true;
  auto add = [&](const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
      if (!first) out += ' ';
      first = false;
      out += p;
    }
  };
  add(a);
  if (b) add(*b);
  return strutil::Lower(out);
}

// The text the needle searches run on: what every visited node says, followed by the structured
// fields, all in lower case.
std::string srcErrSearchText(const errors::Error& err, const std::vector<std::string>& structured) {
  return srcErrJoinLower(chatAnalysisSourceErrorTextParts(err), &structured);
}

bool srcErrAnyStructuredStatus(const std::vector<std::string>& parts, std::initializer_list<std::string_view> statuses) {
  for (const auto& p : parts) {
    for (auto s : statuses) {
      // Whole tokens are compared, so a status counts wherever it stands in the field but not as
      // part of a longer number.
      if (hasChatAnalysisStructuredHTTPStatus(p, s)) return true;
    }
  }
  return false;
}

bool srcErrHasCategory(const errors::Error& err, errors::Category category) {
  bool found = false;
  // The walk has no early stop, so the flag is only ever raised and a later node cannot undo an
  // earlier match. The same pattern serves the other searches here.
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    if (const errors::Structured* s = node.Self(); s && s->Category == category) found = true;
  });
  return found;
}

// Matches a part of the code, not the whole: "source_auth_failed" is found by the needle "auth".
// Only codes of typed runtime errors are read, not message text.
bool srcErrRuntimeCodeContains(const errors::Error& err, std::initializer_list<std::string_view> needles) {
  bool found = false;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    if (const om::RuntimeError* r = srcErrOwnRuntime(node)) {
      if (srcErrContainsAny(srcErrTrimLower(r->Code), needles)) found = true;
    }
  });
  return found;
}

errors::Error srcErrRuntime(std::string_view code, std::string message, om::Retry retry) {
  return om::RuntimeErrorValue(om::RuntimeError{std::string(code), std::move(message), retry == om::Retry::Yes});
}

// Derives the fixed message from the code, as in "source_rate_limited" to "source rate limited",
// so no upstream text enters the runtime error by this way.
std::string srcErrCodeMessage(std::string_view code) {
  std::string m(code);
  std::replace(m.begin(), m.end(), '_', ' ');
  return m;
}

}  // namespace

const errors::Error& ErrInvalidSourceContract() {
  // One shared value for the whole process, built on first use. Wrapping and HasErrorKind both go
  // through it, so contract errors must be made from this value and not from a new kind with the
  // same text.
  static const errors::Error kind = oc::NewErrorKind("invalid Source contract");
  return kind;
}

errors::Error SourceContractError(std::string_view detail) { return oc::WrapErrorKind(ErrInvalidSourceContract(), detail); }

bool isBareContextError(const errors::Error& err) {
  // A node with a cause or with structured fields is a wrapper or a remote report, even if its
  // condition says canceled. Those go through the ordinary rules instead of passing straight out.
  if (!err || !err.Causes().empty() || err.Self() != nullptr) return false;
  auto c = err.OwnCondition();
  return c == errors::Condition::Canceled || c == errors::Condition::DeadlineExceeded;
}

// Walks with an explicit stack rather than recursion, so a long chain costs no call depth. An
// empty error or an empty visitor means no visit at all.
void visitChatAnalysisSourceErrorChain(const errors::Error& err, const std::function<void(const errors::Error&)>& visit) {
  if (!err || !visit) return;
  std::vector<errors::Error> stack{err};
  std::size_t visited = 0;
  // Nodes still on the stack when the limit is reached are dropped unseen.
  while (!stack.empty() && visited < kSrcErrMaxChainNodes) {
    errors::Error node = std::move(stack.back());
    stack.pop_back();
    ++visited;
    visit(node);
    if (const errors::Structured* s = node.Self()) {
      // A structured node is followed through its Cause alone; the continue skips Causes() for it.
      if (s->Cause) stack.push_back(s->Cause);
      continue;
    }
    const auto& causes = node.Causes();
    if (causes.size() > 1) {
      // The stack hands back the last pushed first, so causes go on in reverse to be visited in
      // their own order. For a, "b: c", d the pushes are d, b, a and the visits a, b, c, d.
      // First-match searches depend on this order.
      for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
        if (*it) stack.push_back(*it);
      }
    } else if (causes.size() == 1 && causes.front()) {
      stack.push_back(causes.front());
    }
  }
}

// Gathers everything a node can say, from its text to its typed runtime error and its structured
// fields. Parts may repeat one another, which does no harm because the result is only searched for
// markers.
std::vector<std::string> chatAnalysisSourceErrorTextParts(const errors::Error& err) {
  std::vector<std::string> parts;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    parts.push_back(node.Text());
    if (const om::RuntimeError* r = srcErrOwnRuntime(node)) {
      parts.push_back(r->Code);
      parts.push_back(r->Message);
    }
    if (const errors::Structured* s = node.Self()) {
      parts.push_back(s->Message);
      parts.push_back(s->Reason);
      parts.push_back(errors::WrittenSubreason(*s));
      parts.push_back(s->ServerDiag.ServerErrorCode);
      parts.push_back(s->ServerDiag.TechnicalDetail);
    }
  });
  return parts;
}

// Needs no "http" or "status" beside the number, so it suits short diagnostic fields and not free
// text. "E(401)" splits into e and 401 and matches; "E4010" is one token and does not.
bool hasChatAnalysisStructuredHTTPStatus(std::string_view value, std::string_view status) {
  auto tokens = srcErrTokens(value);
  return std::find(tokens.begin(), tokens.end(), status) != tokens.end();
}

// For free text, where a bare number may mean something else. The number must follow a status word
// or precede the first word of its usual phrase: "HTTP 503" and "502 Bad Gateway" match, "retry
// after 429 ms" and "503 requests queued" do not.
bool hasChatAnalysisHTTPStatus(std::string_view text, std::string_view status) {
  auto tokens = srcErrTokens(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != status) continue;
    if (i >= 1 && (tokens[i - 1] == "http" || tokens[i - 1] == "status" || tokens[i - 1] == "statuscode")) return true;
    // Covers "status code: 500", where the word just before the number is "code". That word alone
    // is not enough, so "code 401" does not match.
    if (i >= 2 && tokens[i - 2] == "status" && tokens[i - 1] == "code") return true;
    if (i + 1 < tokens.size()) {
      const std::string& next = tokens[i + 1];
      // These are the statuses recognised by the word that follows them. Any other, such as 401,
      // needs a marker in front.
      if ((status == "429" && next == "too") || (status == "500" && next == "internal") ||
          (status == "502" && next == "bad") || (status == "503" && next == "service") ||
          (status == "504" && next == "gateway")) {
        return true;
      }
    }
  }
  return false;
}

// Goes from the firmest evidence to the weakest: the category, a 401 in a structured field, known
// phrases, a marked 401 in the text, and last the runtime code. One match anywhere in the walked
// chain is enough.
bool isChatAnalysisAuthenticationSourceError(const errors::Error& err) {
  if (!err) return false;
  if (srcErrHasCategory(err, errors::Category::Auth)) return true;
  auto structured = srcErrStructuredParts(err);
  if (srcErrAnyStructuredStatus(structured, {"401"})) return true;
  std::string search = srcErrSearchText(err, structured);
  // Both spellings are listed because the search text is lowered but not split, so "permission
  // denied" would not find "permission_denied".
  if (srcErrContainsAny(search, {"authentication failed", "authentication required", "unauthorized", "forbidden",
                                 "permission denied", "auth_failed", "permission_denied"})) {
    return true;
  }
  if (hasChatAnalysisHTTPStatus(search, "401")) return true;
  return srcErrRuntimeCodeContains(err, {"auth", "unauthorized", "forbidden", "permission"});
}

bool isChatAnalysisExplicitNonRetryableSourceError(const errors::Error& err) {
  if (!err) return false;
  const om::RuntimeError* firstRuntime = nullptr;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    // Keeps the first runtime error in walk order, so an outer verdict goes before one buried
    // deeper.
    if (!firstRuntime) firstRuntime = srcErrOwnRuntime(node);
  });
  // An earlier final verdict stands, whatever its text says: a non-retryable error with the
  // message "HTTP 503" stays final. This also carries final codes unchanged through a second
  // NormalizeSourceError. A retryable one settles nothing, and the rules below still apply.
  if (firstRuntime && !firstRuntime->Retryable) return true;
  if (isChatAnalysisAuthenticationSourceError(err)) return true;
  if (srcErrHasCategory(err, errors::Category::Validation)) return true;
  std::string search = srcErrSearchText(err, srcErrStructuredParts(err));
  // Since NormalizeSourceError asks this before the transport rules, "HTTP 503 bad request" counts
  // as a bad request and is not retried.
  if (srcErrContainsAny(search, {"invalid parameter", "invalid argument", "missing required", "bad request",
                                 "invalid_parameter", "invalid_argument", "required_parameter", "bad_request",
                                 reasons::kValidationError})) {
    return true;
  }
  return srcErrRuntimeCodeContains(err, {"invalid", "validation", "parameter", "bad_request", "not_found"});
}

namespace {
// A reply the gateway could not decode: the source broke its data contract,
// which waiting and trying again does not mend.
bool srcErrUndecodableReply(const errors::Error& err) {
  bool found = false;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    const errors::Structured* s = node.Self();
    // Reasons are compared exactly and the node's Retryable flag is not read, so an undecodable
    // envelope marked retryable is still a broken contract.
    if (s && (s->Reason == reasons::kDecodeEnvelopeError || s->Reason == reasons::kDecodeDataError ||
              s->Reason == reasons::kMcpInvalidResponse)) {
      found = true;
    }
  });
  return found;
}
// A refusal the source gave in its answer, not marked as worth retrying:
// the upstream text it carried, or nothing when there is none.
const errors::Structured* srcErrBusinessRefusal(const errors::Error& err) {
  const errors::Structured* found = nullptr;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    const errors::Structured* s = node.Self();
    // Once a refusal is found, later nodes cannot replace it. A retryable node is passed over
    // without ending the search, so a final refusal deeper in the chain still counts.
    if (found || !s || s->Retryable) return;
    if (s->Reason == reasons::kMcpUpstreamRejected || s->Reason == reasons::kBusinessError ||
        s->Reason == reasons::kBackendBusinessError) {
      found = s;
    }
  });
  return found;
}
// The gateway's own envelope reported the failure.
bool srcErrGatewayEnvelope(const errors::Error& err) {
  // Looks only at the one structured node Find returns, unlike the helpers above, which walk the
  // chain.
  const errors::Structured* s = err.Find();
  return s != nullptr && s->Reason == reasons::kGatewayError;
}
}  // namespace

bool isChatAnalysisRateLimitError(const errors::Error& err) {
  if (!err) return false;
  // The reason alone decides, whatever the node's category or Retryable flag, so a rate limit
  // reported as not retryable still counts as one.
  bool reason = false;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    if (const errors::Structured* s = node.Self(); s && s->Reason == reasons::kMcpRateLimited) reason = true;
  });
  if (reason) return true;
  if (srcErrAnyStructuredStatus(srcErrStructuredParts(err), {"429"})) return true;
  std::string text = srcErrJoinLower(chatAnalysisSourceErrorTextParts(err));
  if (text.find("too many requests") != std::string::npos) return true;
  // The bare number was accepted only in structured fields above; in the joined text it needs a
  // marker, so "retry after 429 ms" is no rate limit.
  return hasChatAnalysisHTTPStatus(text, "429");
}

// This test alone does not tell final from retryable: it also matches upstream rejections and 429.
// NormalizeSourceError therefore asks it only after refusals, final errors and rate limits have
// been taken out.
bool isChatAnalysisRetryableTransportError(const errors::Error& err) {
  if (!err) return false;
  auto structured = srcErrStructuredParts(err);
  std::string search = srcErrSearchText(err, structured);
  if (srcErrContainsAny(search, {"goaway", "protocol_error", "protocol error", "http2: transport closing",
                                 "http2 transport closing", "transport is closing", "connection reset",
                                 "reset by peer", "broken pipe", "unexpected eof", "no such host",
                                 "could not resolve host", "dial tcp", "connection refused", "i/o timeout",
                                 reasons::kMcpUpstreamRejected, "task not completed", "not completed",
                                 "was canceled before", reasons::kRequestCanceled, "mcp_call_canceled"})) {
    return true;
  }
  if (srcErrAnyStructuredStatus(structured, {"429", "500", "502", "503", "504"})) return true;
  for (const auto& p : structured) {
    // These codes must equal the whole field once trimmed and lowered: " GATEWAY_TIMEOUT "
    // matches, "GATEWAY_TIMEOUT_X" does not.
    std::string v = srcErrTrimLower(p);
    if (v == reasons::kGatewayError || v == reasons::kUpstreamTimeout || v == reasons::kGatewayTimeout || v == reasons::kRequestCanceled) {
      return true;
    }
  }
  for (std::string_view s : {"429", "500", "502", "503", "504"}) {
    if (hasChatAnalysisHTTPStatus(search, s)) return true;
  }
  return false;
}

// The weakest sign of all, the source's own retry flag with no known cause. NormalizeSourceError
// uses it last, so a more telling code wins.
bool isChatAnalysisStructuredRetryableSourceError(const errors::Error& err) {
  bool found = false;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    if (const errors::Structured* s = node.Self(); s && s->Retryable) found = true;
  });
  return found;
}

namespace {
// One mutex guards all three stores below: the causes, the failures and the rate limit delay.
std::mutex& srcErrCauseMutex() {
  static std::mutex mu;
  return mu;
}
// What was kept aside for a failure code, by code; the first kept stays.
template <class V>
using SrcErrKept = std::map<std::string, V, std::less<>>;

SrcErrKept<std::string>& srcErrCauses() {
  // Allocated once and never freed, so no destructor runs at process exit while another thread may
  // still use the map.
  static auto* causes = new SrcErrKept<std::string>();
  return *causes;
}
SrcErrKept<errors::Error>& srcErrFailures() {
  static auto* failures = new SrcErrKept<errors::Error>();
  return *failures;
}

template <class V>
void srcErrKeep(SrcErrKept<V>& kept, std::string_view code, V value) {
  // try_emplace leaves an existing entry alone, so a later cause of the same code is dropped until
  // the first has been taken.
  std::lock_guard lock(srcErrCauseMutex());
  kept.try_emplace(std::string(code), std::move(value));
}

// Hands over and forgets what was kept for `code`; empty when nothing was.
template <class V>
V srcErrTake(SrcErrKept<V>& kept, std::string_view code) {
  std::lock_guard lock(srcErrCauseMutex());
  auto it = kept.find(code);
  // Nothing kept gives a default value: an empty string for causes, an empty error for failures.
  if (it == kept.end()) return {};
  V out = std::move(it->second);
  kept.erase(it);
  return out;
}
}  // namespace

void RememberSourceFailureCause(std::string_view code, std::string_view cause) {
  std::string text = errors::QuoteUpstream(cause, 300);
  // An empty text must not be stored: as the first entry kept, it would shut out a real cause that
  // comes later.
  if (text.empty()) return;
  srcErrKeep(srcErrCauses(), code, std::move(text));
}

std::string TakeSourceFailureCause(std::string_view code) { return srcErrTake(srcErrCauses(), code); }

void RememberSourceFailureError(std::string_view code, const errors::Error& err) {
  if (!err) return;
  srcErrKeep(srcErrFailures(), code, err);
}

errors::Error TakeSourceFailureError(std::string_view code) { return srcErrTake(srcErrFailures(), code); }

namespace {
// Takes no lock itself; its callers hold srcErrCauseMutex while they use the reference.
std::optional<long long>& srcErrRateLimitDelay() {
  static std::optional<long long> delay;
  return delay;
}
}  // namespace

void RememberSourceRateLimitDelay(long long ms) {
  std::lock_guard lock(srcErrCauseMutex());
  // Overwrites, unlike the causes: the newest delay is the one that counts.
  srcErrRateLimitDelay() = ms;
}

std::optional<long long> TakeSourceRateLimitDelay() {
  std::lock_guard lock(srcErrCauseMutex());
  // Reading and clearing under one lock lets only one of several concurrent takers receive the
  // delay.
  return std::exchange(srcErrRateLimitDelay(), std::nullopt);
}

std::optional<long long> PeekSourceRateLimitDelay() {
  std::lock_guard lock(srcErrCauseMutex());
  return srcErrRateLimitDelay();
}

// The first matching rule wins, so their order is part of the behaviour: broken contract, refusal
// by the source, other final errors, rate limit, transport, retry flag. Moving a retryable rule up
// would make the worker repeat calls whose answer cannot change.
errors::Error NormalizeSourceError(const errors::Error& err) {
  if (!err || isBareContextError(err)) return err;
  // Comes first because a contract error may be wrapped in text that looks like transport trouble:
  // "HTTP 429 connection reset" around a contract error must still end as source_contract_invalid.
  if (oc::HasErrorKind(err, ErrInvalidSourceContract()) || srcErrUndecodableReply(err)) {
    // The record's text is fixed; what broke the contract is kept aside.
    RememberSourceFailureCause(kCodeSourceContractInvalid, err.Text());
    return srcErrRuntime(kCodeSourceContractInvalid, "source contract invalid", om::Retry::No);
  }
  // The source's own refusal is final and keeps its text; a refused login
  // and a rate limit keep their own codes.
  if (const errors::Structured* refusal = srcErrBusinessRefusal(err);
      refusal && !isChatAnalysisAuthenticationSourceError(err) && !isChatAnalysisRateLimitError(err)) {
    // Prefers the service's own words, then the node's message, then the text of the whole error,
    // so the cause kept aside is as specific as the error allows.
    const std::string& upstream = !refusal->UpstreamMessage.empty() ? refusal->UpstreamMessage : refusal->Message;
    RememberSourceFailureCause(kCodeSourceRequestRejected, upstream.empty() ? err.Text() : upstream);
    return srcErrRuntime(kCodeSourceRequestRejected, srcErrCodeMessage(kCodeSourceRequestRejected), om::Retry::No);
  }
  // The gateway's envelope saying success:false with the service's words is
  // the same final word, never a transport fault. (A refusing HTTP status
  // keeps its own road: a day it turns away is a failed day.)
  if (const executor::ServiceAnswer read = executor::ReadCallFailure(err);
      read.Verdict == executor::AnswerVerdict::Refused && srcErrGatewayEnvelope(err) &&
      !isChatAnalysisAuthenticationSourceError(err) && !isChatAnalysisRateLimitError(err)) {
    RememberSourceFailureCause(kCodeSourceRequestRejected, read.Words.empty() ? err.Text() : read.Words);
    return srcErrRuntime(kCodeSourceRequestRejected, srcErrCodeMessage(kCodeSourceRequestRejected), om::Retry::No);
  }
  // The original error goes back untouched and without a source code;
  // normalizeCandidateSourceFetchError builds on that to recognise a failure no code names.
  if (isChatAnalysisExplicitNonRetryableSourceError(err)) return err;
  if (isChatAnalysisRateLimitError(err)) {
    // With a known delay, the delay is both remembered for the run and attached to the returned
    // error. Without one the error is still retryable, and a delay remembered earlier stays as it
    // was.
    if (auto limit = errors::FindRateLimit(err); limit && limit->DelayMS) {
      RememberSourceRateLimitDelay(*limit->DelayMS);
      return om::RuntimeErrorValueWithDelay(
          om::RuntimeError{std::string(kCodeSourceRateLimited), srcErrCodeMessage(kCodeSourceRateLimited), true},
          *limit->DelayMS);
    }
    return srcErrRuntime(kCodeSourceRateLimited, srcErrCodeMessage(kCodeSourceRateLimited), om::Retry::Yes);
  }
  if (isChatAnalysisRetryableTransportError(err)) {
    return srcErrRuntime(kCodeSourceTransportUnavailable, srcErrCodeMessage(kCodeSourceTransportUnavailable),
                         om::Retry::Yes);
  }
  if (isChatAnalysisStructuredRetryableSourceError(err)) {
    return srcErrRuntime(kCodeSourceRetryable, srcErrCodeMessage(kCodeSourceRetryable), om::Retry::Yes);
  }
  // No rule applied, so the error keeps its identity. Retryable codes made above also end here on
  // a second pass: "source transport unavailable" holds none of the markers, which keeps the
  // function idempotent.
  return err;
}

errors::Error normalizeCandidateSourceFetchError(const errors::Error& err) {
  if (!err || isBareContextError(err)) return err;
  // Both flags are gathered over the whole walk before either is used, so authentication wins even
  // when the validation node comes first.
  bool auth = false;
  bool validation = false;
  visitChatAnalysisSourceErrorChain(err, [&](const errors::Error& node) {
    if (const errors::Structured* s = node.Self()) {
      if (s->Category == errors::Category::Auth) auth = true;
      if (s->Category == errors::Category::Validation) validation = true;
    }
  });
  if (auth) return srcErrRuntime(kCodeSourceAuthFailed, "source authentication failed", om::Retry::No);
  // Here a validation failure gets the contract code, where NormalizeSourceError would return it
  // unchanged. This holds even if its reason is a rate limit and it is marked retryable.
  if (validation) return srcErrRuntime(kCodeSourceContractInvalid, "source contract invalid", om::Retry::No);
  // Catches refused logins known only by text or status, such as "permission denied". It must run
  // before NormalizeSourceError, which would return them without a code.
  if (isChatAnalysisAuthenticationSourceError(err)) {
    return srcErrRuntime(kCodeSourceAuthFailed, "source authentication failed", om::Retry::No);
  }
  errors::Error normalized = NormalizeSourceError(err);
  // No code names it: the worker records it as a failed adapter, and its
  // text is what the run can tell of it.
  if (normalized && om::FindRuntimeError(normalized) == nullptr) {
    std::string cause = normalized.Text();
    // The service's own words, where the error holds them apart.
    if (const errors::Structured* st = normalized.Find();
        st != nullptr && !st->UpstreamMessage.empty() && cause.find(st->UpstreamMessage) == std::string::npos) {
      cause += ": " + st->UpstreamMessage;
    }
    RememberSourceFailureCause("adapter_failed", cause);
    // Text and error are kept under the same code in separate stores, so taking one leaves the
    // other in place.
    RememberSourceFailureError("adapter_failed", normalized);
  }
  return normalized;
}

errors::Error chatAnalysisSourceContractError(const errors::Error& err) {
  if (!err) return err;
  // Checked before the object kind, so an error that already has the source kind keeps its detail.
  // An object-contract failure is replaced by the bare kind and loses its own.
  if (oc::HasErrorKind(err, ErrInvalidSourceContract())) return err;
  if (oc::HasErrorKind(err, oc::ErrInvalidObjectContract())) return ErrInvalidSourceContract();
  return err;
}

}  // namespace sellbox::chatdownload

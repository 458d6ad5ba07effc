// The Error value: a shared node holding plain text, causes, a condition or errno, a typed payload, or a
// Structured record. A structured error takes its layer, phase and exit code from its registered reason (an
// unregistered one is replaced), and a credential cause leads its hint; lookups walk the chain depth first.
#include "errors/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "errors/display.hpp"
#include "errors/reasons.hpp"
#include "errors/registry.hpp"
#include "errors/text.hpp"

namespace sellbox::errors {

struct Error::Node {
  std::string text;  // plain errors only
  std::vector<Error> causes;
  Condition condition = Condition::None;
  int errnum = 0;
  std::any typed;
  std::unique_ptr<Structured> structured;
};

Error newNode(std::shared_ptr<Error::Node> node) {
  Error e;
  e.node_ = std::move(node);
  return e;
}

namespace {

const std::vector<Error>& emptyCauses() {
  static const std::vector<Error> none;
  return none;
}

// The same notion of white space as the registry and the display code, so a
// raw upstream text that they treat as blank is blank here too.
std::string_view trimmed(std::string_view s) { return detail::trimSpace(s); }

}  // namespace

std::string Error::Text() const {
  if (!node_) return {};
  if (node_->structured) {
    const Structured& s = *node_->structured;
    if (!s.Operation.empty()) return "[" + s.Operation + "] " + s.Message;
    return s.Message;
  }
  return node_->text;
}

const std::vector<Error>& Error::Causes() const& {
  if (!node_) return emptyCauses();
  return node_->causes;
}

Error Error::Unwrap() const {
  if (!node_) return {};
  if (node_->structured) return node_->structured->Cause;
  if (node_->causes.empty()) return {};
  return node_->causes.front();
}

Structured* Error::Self() const& { return node_ ? node_->structured.get() : nullptr; }

Condition Error::OwnCondition() const { return node_ ? node_->condition : Condition::None; }

int Error::OwnErrno() const { return node_ ? node_->errnum : 0; }

const std::any* Error::OwnTyped() const& {
  if (!node_ || !node_->typed.has_value()) return nullptr;
  return &node_->typed;
}

namespace detail {

// Depth-first over the chain; a structured node's cause is its only child.
bool walk(const Error& err, const std::function<bool(const Error&)>& visit) {
  // Bounded depth guards against a cycle built by in-place rewrites.
  std::vector<std::pair<Error, int>> stack{{err, 0}};
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (!e || depth > 256) continue;
    if (visit(e)) return true;
    if (Structured* s = e.Self()) {
      stack.push_back({s->Cause, depth + 1});
      continue;
    }
    const auto& causes = e.Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return false;
}

Error makeTyped(std::string text, std::any value, Error cause) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->typed = std::move(value);
  if (cause) node->causes.push_back(std::move(cause));
  return newNode(std::move(node));
}

}  // namespace detail

Error Error::FindError() const {
  Error found;
  detail::walk(*this, [&](const Error& e) {
    if (e.Self()) {
      found = e;
      return true;
    }
    return false;
  });
  return found;
}

Structured* Error::Find() const& {
  Error e = FindError();
  return e.Self();
}

// ---------------------------------------------------------------------------
// Category tables

int categoryExitCode(Category category) {
  switch (category) {
    case Category::API: return 10;
    case Category::Auth: return 20;
    case Category::Validation: return 30;
    case Category::Discovery: return 50;
    default: return 70;
  }
}

std::string defaultReasonForCategory(Category category) {
  switch (category) {
    case Category::API: return reasons::kMcpUnclassifiedError;
    case Category::Auth: return reasons::kAuthError;
    case Category::Validation: return reasons::kValidationError;
    case Category::Discovery: return "discovery_error";
    default: return reasons::kCliInternalError;
  }
}

Attribution defaultAttribution(Category category) {
  switch (category) {
    case Category::API: return {"mcp", "mcp_call"};
    case Category::Auth: return {"cli", "auth"};
    case Category::Validation: return {"cli", "validation"};
    case Category::Discovery: return {"cli", "discovery"};
    default: return {"cli", "internal"};
  }
}

namespace {

std::string unregisteredReplacement(Category category) {
  if (category == Category::Internal) return reasons::kCliUnclassifiedError;
  return defaultReasonForCategory(category);
}

// A failure caused by a missing or refused credential is fixed by the
// credential first: its hint leads with the credential failure's message,
// which names the setting, and that failure's fix (on display a wrapper's
// message hides its cause's). The wrapper's own advice follows, since it may
// say what must not be done again.
void followCredentialCause(Structured& s) {
  if (s.Category == Category::Auth || !s.Cause) return;
  const Structured* cause = s.Cause.Find();
  if (cause == nullptr || cause->Category != Category::Auth) return;
  const std::string_view message = trimmed(cause->Message);
  const std::string_view hint = trimmed(cause->Hint);
  if (message.empty() && hint.empty()) return;
  std::string fix(message);
  if (!message.empty() && !hint.empty()) fix += "; ";
  fix += hint;
  if (const std::string_view own = trimmed(s.Hint); !own.empty()) {
    fix.append(fix.ends_with('.') ? " Then: " : "; then: ").append(own);
  }
  s.Hint = std::move(fix);
}

}  // namespace

// ---------------------------------------------------------------------------
// Constructors

Error newError(Category category, std::string message, const Options& options) {
  auto record = std::make_unique<Structured>();
  Structured& s = *record;
  s.Category = category;
  auto attribution = defaultAttribution(category);
  s.Layer = attribution.layer;
  s.Phase = attribution.phase;
  s.ExitCode = categoryExitCode(category);
  s.Message = std::move(message);
  for (const auto& option : options) {
    if (option) option(s);
  }
  followCredentialCause(s);
  if (trimmed(s.Reason).empty()) s.Reason = defaultReasonForCategory(category);
  const ReasonSpec* spec = LookupReason(s.Reason);
  if (!spec) {
    s.Reason = unregisteredReplacement(category);
    spec = LookupReason(s.Reason);
    if (!spec) {
      std::fprintf(stderr, "default error reason is not registered: %s\n", s.Reason.c_str());
      std::abort();
    }
  }
  s.Layer = spec->Layer;
  s.Phase = spec->Phase;
  if (!s.explicitExitCode) s.ExitCode = spec->ExitCode;
  auto node = std::make_shared<Error::Node>();
  node->structured = std::move(record);
  return newNode(std::move(node));
}

Error NewAPI(std::string message, const Options& options) { return newError(Category::API, std::move(message), options); }
Error NewAuth(std::string message, const Options& options) { return newError(Category::Auth, std::move(message), options); }
Error NewValidation(std::string message, const Options& options) {
  return newError(Category::Validation, std::move(message), options);
}
Error NewDiscovery(std::string message, const Options& options) {
  return newError(Category::Discovery, std::move(message), options);
}
Error NewInternal(std::string message, const Options& options) {
  return newError(Category::Internal, std::move(message), options);
}

Error FromStructured(Structured record) {
  auto node = std::make_shared<Error::Node>();
  node->structured = std::make_unique<Structured>(std::move(record));
  return newNode(std::move(node));
}

// ---------------------------------------------------------------------------
// Options

Option WithOperation(std::string operation) {
  return [v = std::move(operation)](Structured& s) { s.Operation = v; };
}
Option WithServerKey(std::string key) {
  return [v = std::move(key)](Structured& s) { s.ServerKey = v; };
}
Option WithRetryable(bool retryable) {
  return [retryable](Structured& s) {
    s.Retryable = retryable;
    s.retryableSet = true;
  };
}
Option WithReason(std::string reason) {
  return [v = std::move(reason)](Structured& s) {
    s.Reason = v;
    if (!s.explicitExitCode) s.ExitCode = reasonExitCode(s.Category, v);
  };
}
Option WithHint(std::string hint) {
  return [v = std::move(hint)](Structured& s) { s.Hint = v; };
}
Option WithUpstreamMessage(std::string raw) {
  return [v = std::move(raw)](Structured& s) {
    s.UpstreamMessage = SafeUpstreamMessage(v);
    if (!s.UpstreamMessage.empty()) {
      s.Message = s.UpstreamMessage;
    } else if (!trimmed(v).empty()) {
      s.Message = "MCP upstream returned structured error details that are not safe to display";
    }
  };
}
Option WithSafeUpstreamMessage(std::string_view raw) {
  return [v = SafeUpstreamMessage(raw)](Structured& s) { s.UpstreamMessage = v; };
}
Option WithSubreason(std::string subreason) {
  return [v = std::move(subreason)](Structured& s) { s.Subreason = v; };
}
Option WithHttpStatus(int status) {
  return [status](Structured& s) { s.HttpStatus = status; };
}
std::string WrittenSubreason(const Structured& record) {
  if (!record.Subreason.empty() || record.HttpStatus == 0) return record.Subreason;
  return "http_status_" + std::to_string(record.HttpStatus);
}
Option WithSuggestions(std::vector<std::string> suggestions) {
  return [v = std::move(suggestions)](Structured& s) { s.Suggestions = v; };
}
Option WithActions(std::vector<std::string> actions) {
  return [v = std::move(actions)](Structured& s) { s.Actions = v; };
}
Option WithSnapshot(std::string path) {
  return [v = std::move(path)](Structured& s) { s.Snapshot = v; };
}
Option WithDetails(const nlohmann::ordered_json& details) {
  auto copy = std::make_shared<const nlohmann::ordered_json>(details);
  return [copy](Structured& s) {
    if (copy->is_object() && !copy->empty()) s.Details = copy;
  };
}
Option WithJQExpr(std::string expr) {
  return [v = std::move(expr)](Structured& s) { s.JQExpr = v; };
}
Option WithJQStage(std::string stage) {
  return [v = std::move(stage)](Structured& s) { s.JQStage = v; };
}
Option WithCause(Error cause) {
  return [v = std::move(cause)](Structured& s) { s.Cause = v; };
}
Option WithExitCode(int code) {
  return [code](Structured& s) {
    s.ExitCode = code;
    s.explicitExitCode = true;
  };
}
Option WithServerDiag(ServerDiagnostics diagnostics) {
  return [v = std::move(diagnostics)](Structured& s) {
    if (v.IsEmpty()) return;
    s.ServerDiag = v;
    if (v.ServerRetryable.has_value()) {
      s.Retryable = *v.ServerRetryable;
      s.retryableSet = true;
    }
  };
}

// ---------------------------------------------------------------------------
// Plain errors

Error New(std::string text) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  return newNode(std::move(node));
}

Error Wrap(std::string text, Error cause) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  if (cause) node->causes.push_back(std::move(cause));
  return newNode(std::move(node));
}

Error Wrapf(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Wrap(std::move(text), std::move(cause));
}

Error WithCondition(std::string text, Condition condition, Error cause) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->condition = condition;
  if (cause) node->causes.push_back(std::move(cause));
  return newNode(std::move(node));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text += "\n";
    text += kept[i].Text();
  }
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->causes = std::move(kept);
  return newNode(std::move(node));
}

Error FromErrno(std::string_view op, std::string_view path, int errnum) {
  Condition condition = Condition::PathError;
  if (errnum == ENOENT || errnum == ENOTDIR) condition = Condition::NotExist;
  if (errnum == EACCES || errnum == EPERM) condition = Condition::Permission;
  if (errnum == EEXIST) condition = Condition::Exist;
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += std::strerror(errnum);
  // The path-operation marker stays on the node; the errno kind rides on a
  // cause so that "a failed file operation" and "not exist" are both visible.
  Error kind = condition == Condition::PathError ? Error{} : WithCondition(std::strerror(errnum), condition);
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->condition = Condition::PathError;
  node->errnum = errnum;
  if (kind) node->causes.push_back(std::move(kind));
  return newNode(std::move(node));
}

Error WithErrno(std::string text, int errnum, Error cause) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->errnum = errnum;
  if (cause) node->causes.push_back(std::move(cause));
  return newNode(std::move(node));
}

Error WithErrno(std::string text, const std::error_code& ec, Error cause) {
  const bool system = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return WithErrno(std::move(text), system ? ec.value() : 0, std::move(cause));
}

int Errno(const Error& err) {
  int found = 0;
  detail::walk(err, [&](const Error& e) {
    found = e.OwnErrno();
    return found != 0;
  });
  return found;
}

bool LocalPathErrno(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EEXIST:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EFBIG:
      return true;
    default:
      return false;
  }
}

bool Is(const Error& err, Condition condition) {
  return detail::walk(err, [&](const Error& e) { return e.OwnCondition() == condition; });
}

// ---------------------------------------------------------------------------

int ExitCode(const Error& err) {
  if (!err) return 0;
  const Structured* s = err.Find();
  if (!s) return 70;
  if (s->ExitCode != 0) return s->ExitCode;
  return categoryExitCode(s->Category);
}

RetryableResult RetryableValue(const Error& err) {
  const Structured* s = err.Find();
  if (!s) return {};
  return {s->Retryable, s->retryableSet};
}

}  // namespace sellbox::errors

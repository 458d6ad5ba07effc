#include "app/frame/output/error_normalize.hpp"

#include <fmt/format.h>

#include "app/frame/catalog/business_session.hpp"
#include "app/frame/reasons.hpp"
#include "strutil/strutil.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/unknown_guidance.hpp"

namespace sellbox::app {

namespace {

using strutil::Lower;
using strutil::TrimView;
using errors::Category;

constexpr std::string_view kInvalidValueHint =
    "Check the flag value type in `sellbox schema <command.path> --format json`, then retry with a valid value.";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

size_t utf8LeadLength(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Where the long flag name starts after the first flag mark of an
// invalid-argument text: ` for "--name"` or, for a flag with a one-letter
// form, ` for "-x, --name"`. npos when there is no mark.
size_t flagNameStart(std::string_view text) {
  constexpr std::string_view kLead = " for \"-";
  for (size_t pos = text.find(kLead); pos != std::string_view::npos; pos = text.find(kLead, pos + 1)) {
    const size_t after = pos + kLead.size();
    if (after >= text.size()) break;
    if (text[after] == '-') return after + 1;
    const size_t letter = utf8LeadLength(static_cast<unsigned char>(text[after]));
    if (text[after] != '"' && text.substr(after + letter, 4) == ", --") return after + letter + 4;
  }
  return std::string_view::npos;
}

bool isRefusedFlagValue(const errors::Structured& s) {
  return s.Reason == frame::reasons::kInvalidParameterValue &&
         (s.Subreason == "invalid_number" || s.Subreason == "invalid_boolean" || s.Subreason == "invalid_flag_value");
}

// The parser names a refused value's kind; what to do next depends on the
// flag, which only its text names.
void addFlagValueGuidance(errors::Structured& s) {
  std::string hint(kInvalidValueHint);
  std::vector<std::string> actions = {"Find the flag in the command schema params list.",
                                      "Convert the value to the declared type before retrying."};
  const std::string& text = s.Message;
  if (invalidFlagArgumentName(text) == "timeout" && text.find(" duration") != std::string::npos) {
    // A command whose --timeout is a duration: seconds alone are what it refused.
    hint = "For --timeout, expected a duration with a unit (e.g. --timeout 180s or --timeout 3m). " + hint;
    actions.front() = "For --timeout, pass a duration with a unit (e.g. --timeout 180s).";
  } else if (invalidFlagArgumentName(text) == "timeout") {
    hint = "For --timeout, expected integer seconds (e.g. --timeout 180). " + hint;
    actions.front() = "For --timeout, pass integer seconds (e.g. --timeout 180).";
  }
  s.Hint = std::move(hint);
  s.Actions = std::move(actions);
}

errors::Error withReason(Category category, const std::string& text, std::string reason, std::string hint = {}) {
  errors::Options options{errors::WithReason(std::move(reason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::newError(category, text, options);
}

}  // namespace

std::string invalidFlagArgumentName(std::string_view text) {
  const size_t start = flagNameStart(text);
  if (start == std::string_view::npos) return {};
  const size_t close = text.find('"', start);
  if (close == std::string_view::npos) return {};
  std::string_view name = text.substr(start, close - start);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return std::string(name);
}

bool isAuthStorageAccessDeniedMessage(std::string_view lower) {
  return containsAny(lower, {"write keychain entry:", "save encrypted token data:", "persist dek:"}) &&
         containsAny(lower, {"unable to obtain authorization for this operation", "interaction not allowed",
                             "access denied", "permission denied"});
}

errors::Error normalizeExecutionError(const errors::Error& err) {
  if (!err) return {};
  if (errors::Structured* s = err.Find()) {
    if (isRefusedFlagValue(*s) && strutil::Blank(s->Hint)) addFlagValueGuidance(*s);
    return err;
  }
  if (errors::Error business = normalizeBusinessDomainError(err); !business.SameValue(err)) return business;

  const std::string text(TrimView(err.Text()));
  const std::string lower = Lower(text);
  auto begins = [&](std::string_view p) { return text.starts_with(p); };

  if (begins("parse jq expression:")) {
    return withReason(Category::Validation, text, frame::reasons::kJqParseError,
                      "Use a real jq selector such as `.data` or one listed in the previous response's data.jq; do "
                      "not pass placeholder text literally.");
  }
  if (begins("jq evaluation:")) {
    return withReason(Category::Validation, text, frame::reasons::kJqEvalError,
                      "Check that the --jq expression matches the command output shape.");
  }
  if (begins("missing required parameter:")) {
    return withReason(Category::Validation, text, frame::reasons::kMissingRequiredParameter);
  }
  if (begins("token is required:")) return withReason(Category::Validation, text, frame::reasons::kMissingAuthToken);
  if (begins("unknown parameter ")) return withReason(Category::Validation, text, frame::reasons::kUnknownParameter);
  if (begins("missing auth configuration:")) return withReason(Category::Auth, text, frame::reasons::kMissingAuthConfig);
  if (begins("login provider not configured:")) return withReason(Category::Auth, text, frame::reasons::kMissingLoginProvider);
  if (begins("refresh provider not configured:")) {
    return withReason(Category::Auth, text, frame::reasons::kMissingRefreshProvider);
  }
  if (isAuthStorageAccessDeniedMessage(lower)) {
    return withReason(Category::Auth, text, frame::reasons::kAuthStorageAccessDenied,
                      "Secure credential storage was denied by the local keychain or OS credential store. Grant "
                      "access or unlock the local keychain, then run `sellbox auth login` again; tool calls "
                      "through the desktop gateway need no saved login, only `TARVO_GATEWAY_TOKEN`.");
  }
  if (lower.starts_with("save token:") ||
      containsAny(lower, {"save encrypted token data:", "write keychain entry:"})) {
    return withReason(Category::Auth, text, frame::reasons::kAuthStorageUnavailable,
                      "Secure credential storage failed. Check local keychain or credential-store availability: "
                      "`sellbox auth login` saves only through a Secret Service on the session bus "
                      "(`DBUS_SESSION_BUS_ADDRESS`); tool calls through the desktop gateway need no saved login, "
                      "only `TARVO_GATEWAY_TOKEN`.");
  }
  if (text == "authentication is corrupted") {
    return withReason(Category::Auth, text, frame::reasons::kAuthStorageCorrupted,
                      "Run `sellbox auth logout` to clear corrupted credentials, then `sellbox auth login`.");
  }
  if (begins("authentication is ")) return withReason(Category::Auth, text, frame::reasons::kAuthStateInvalid);
  if (text == "authentication not found") return withReason(Category::Auth, text, frame::reasons::kAuthNotFound);
  return err;
}

errors::Error normalizeExecutionErrorWithCommand(Command* cmd, const errors::Error& err) {
  errors::Error e = normalizeExecutionError(err);
  if (!cmd || !e.IsStructured()) return e;
  errors::Error s = e.FindError();
  errors::Structured* record = s.Self();
  if (record->Reason == frame::reasons::kUnknownFlag) augmentUnknownFlagWithCommandContext(cmd, s);

  const std::string expr(TrimView(commandJQExpr(cmd)));
  if (expr.empty()) return e;
  if (record->Reason == frame::reasons::kJqEvalError) {
    record->JQExpr = expr;
    record->JQStage = "eval";
  } else if (record->Reason == frame::reasons::kJqParseError) {
    record->JQExpr = expr;
    record->JQStage = "parse";
  }
  return s;
}

errors::Error ensureStructuredExecutionError(const errors::Error& err) {
  if (!err) return {};
  if (err.IsStructured()) return err;
  return errors::NewInternal(std::string(TrimView(err.Text())),
                             {errors::WithReason(frame::reasons::kCliUnclassifiedError), errors::WithCause(err)});
}

}  // namespace sellbox::app

/*
 * Turns a failed command into a record in the recovery store and prints the id under which it can
 * be found. A failure first passes a filter that drops expected outcomes; then the command's path,
 * its changed flags and the error are gathered into a context and a replay, which the store
 * captures together. The argument words are collected once per use and redacted as a flat list, so
 * the names of switches travel with them to show which flags have no value. A capture that fails
 * yields an empty id, and an empty id prints nothing.
 */
#include "app/recovery_capture.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/recovery_context.hpp"
#include "app/reasons.hpp"
#include "app/root.hpp"
#include "errors/display.hpp"
#include "cobracmd/command.hpp"
#include "jsonstrict/json.hpp"
#include "logging/redact.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Once flattened, a flag's value and the next flag are both just words. The set keeps what the
// flag types knew, so redaction does not take the flag after a switch for its value.
struct RecoveryArguments {
  std::vector<std::string> words;
  // The "--name" forms of the switches among them.
  std::set<std::string, std::less<>> switches;
};

std::string redactJSONWord(const std::string& word) {
  const std::string_view trimmed = strutil::TrimView(word);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return word;
  // Secrets inside a JSON value (a request object given as one flag) are
  // redacted by their keys, as flags are by their names.
  auto decoded = jsonstrict::Decode(trimmed);
  // The original word is returned unless a member was really redacted, so ordinary JSON keeps its
  // spacing and is not re-encoded. In {"token":"abc","q":1} only abc is replaced by the marker.
  if (!decoded || !logging::RedactSecretMembers(*decoded, {.marker = kRedacted})) return word;
  return jsonstrict::Encode(*decoded);
}

// Sorting by name makes the result independent of the order on the command line. With --verbose as
// a switch, "--verbose --in x.json a" becomes --in, x.json, --verbose, a, and the set holds
// --verbose. Flags left at their defaults are not recorded.
RecoveryArguments collectArguments(cobracmd::Command* cmd) {
  RecoveryArguments out;
  if (cmd == nullptr) return out;
  std::vector<cobracmd::Flag*> flags = cmd->LocalFlags();
  for (cobracmd::Flag* f : cmd->InheritedFlags()) flags.push_back(f);
  std::ranges::sort(flags, [](const cobracmd::Flag* a, const cobracmd::Flag* b) { return a->Name < b->Name; });
  for (const cobracmd::Flag* f : flags) {
    if (!f->Changed) continue;
    const std::string name = "--" + f->Name;
    out.words.push_back(name);
    if (f->value && f->value->Type() == "bool") {
      out.switches.insert(name);
      continue;
    }
    out.words.push_back(f->value ? f->value->String() : std::string());
  }
  // Positional words have no name that could give a secret away, so the command itself has to be
  // annotated. They are replaced already here, which means recoveryCommandArguments returns the
  // marker for them too.
  const bool secret = hasSecretPositionals(cmd);
  for (const std::string& arg : cmd->ParsedArgs()) out.words.push_back(secret ? std::string(kRedacted) : arg);
  return out;
}

std::vector<std::string> redactedArguments(cobracmd::Command* cmd) {
  RecoveryArguments args = collectArguments(cmd);
  return redactRecoveryArguments(args.words, args.switches);
}

// The flag name of "--name" or "--name=value"; empty for any other word.
std::string_view flagName(std::string_view word) {
  if (!word.starts_with("--")) return {};
  word.remove_prefix(2);
  // Without "=" find returns npos, and substr then takes the whole rest of the word.
  return word.substr(0, word.find('='));
}

}  // namespace

// An error with no structured part is captured, since nothing marks it as an expected outcome.
bool skipRecoveryCapture(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;
  if (s->Category == errors::Category::Validation) return true;
  // A result that reported its own failure is an outcome, not a fault to replay.
  if (s->Reason == reasons::kCommandReportedFailure) return true;
  // These three reasons count only on the "mcp" layer; the same reason from another layer is still
  // captured.
  return s->Layer == "mcp" &&
         (s->Reason == reasons::kMcpUpstreamRejected || s->Reason == reasons::kRecipientUnavailable || s->Reason == reasons::kBusinessError);
}

std::vector<std::string> recoveryCommandPath(cobracmd::Command* cmd) {
  std::vector<std::string> path;
  if (cmd != nullptr) path = strutil::Fields(cmd->CommandPath());
  if (path.empty()) path.emplace_back("sellbox");
  return path;
}

std::vector<std::string> recoveryCommandArguments(cobracmd::Command* cmd) { return collectArguments(cmd).words; }

// Compares the whole last word, in lower case: "List" is a read, while "material-collect" matches
// neither table and is unknown. The array sizes are written out, so adding a word means raising
// the count as well.
std::string recoveryOperationKind(const std::vector<std::string>& path) {
  static constexpr std::array<std::string_view, 8> kRead = {"get",    "last",   "list",    "schema",
                                                            "search", "status", "history", "version"};
  static constexpr std::array<std::string_view, 10> kMutate = {"send",   "clean",  "login",  "create", "delete",
                                                               "logout", "recall", "remove", "update", "refresh"};
  if (path.empty()) return std::string(recovery::operation::kUnknown);
  const std::string last = strutil::Lower(path.back());
  if (std::ranges::find(kRead, last) != kRead.end()) return std::string(recovery::operation::kRead);
  if (std::ranges::find(kMutate, last) != kMutate.end()) return std::string(recovery::operation::kMutate);
  return std::string(recovery::operation::kUnknown);
}

bool isSensitiveRecoveryFlag(std::string_view word) {
  const std::string_view name = flagName(strutil::TrimView(word));
  return !name.empty() && logging::IsSensitiveKey(name);
}

// Reads from args and writes to out, so a marker already written never affects a later decision;
// the number of words stays the same. For example --token, abc, --in, x becomes --token,
// <redacted>, --in, x.
std::vector<std::string> redactRecoveryArguments(const std::vector<std::string>& args,
                                                 const std::set<std::string, std::less<>>& switches) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!isSensitiveRecoveryFlag(args[i])) {
      const std::string_view word = args[i];
      const auto eq = word.find('=');
      if (word.starts_with("--") && eq != std::string_view::npos) {
        // Only the part after "=" is passed on, because the whole word starts with "--" and would
        // not be recognised as JSON.
        out[i] = std::string(word.substr(0, eq + 1)) + redactJSONWord(std::string(word.substr(eq + 1)));
      } else {
        out[i] = redactJSONWord(args[i]);
      }
      continue;
    }
    const std::string_view word = strutil::TrimView(args[i]);
    if (const auto eq = word.find('='); eq != std::string_view::npos) {
      out[i] = std::string(word.substr(0, eq + 1)) + std::string(kRedacted);
      continue;
    }
    // A sensitive flag as the last word has nothing after it to hide.
    if (i + 1 >= out.size()) break;
    // A switch has no value: the word after it is the next flag.
    if (switches.contains(word) && args[i + 1].starts_with("-")) continue;
    out[i + 1] = std::string(kRedacted);
    // Steps over the value just replaced, so that a value which looks like a sensitive flag does
    // not cause the word after it to be hidden too.
    ++i;
  }
  return out;
}

std::string recoveryArgsSummary(cobracmd::Command* cmd) { return strutil::Join(redactedArguments(cmd), " "); }

recovery::Replay recoveryReplayFromCommand(cobracmd::Command* cmd) {
  recovery::Replay replay;
  replay.CommandPath = recoveryCommandPath(cmd);
  // Uses the redacted words, not those of recoveryCommandArguments, so a replay that needs a
  // redacted value has to be given it again.
  replay.Arguments = redactedArguments(cmd);
  replay.RedactedArgs = replay.Arguments;
  replay.ArgsSummary = strutil::Join(replay.Arguments, " ");
  return replay;
}

recovery::FailureContext recoveryContextFromError(cobracmd::Command* cmd, const errors::Error& err) {
  recovery::FailureContext ctx;
  ctx.CommandPath = recoveryCommandPath(cmd);
  // For "sellbox ulvo storefront material-collect" the product is ulvo and the tool
  // material-collect. A two-word path gives the same word for both, and the program name alone
  // leaves both unset.
  if (ctx.CommandPath.size() >= 2) {
    ctx.Product = ctx.CommandPath[1];
    ctx.Tool = ctx.CommandPath.back();
  }
  ctx.OperationKind = recoveryOperationKind(ctx.CommandPath);
  ctx.ErrorCategory = std::string(recovery::category::kUnknown);
  ctx.RawError = err.Text();
  // The raw text is the fallback; a structured error with a non-blank reason id replaces it below.
  // Only the auth category is carried over, and all others stay unknown.
  ctx.FailureReason = ctx.RawError;
  if (const errors::Structured* s = err.Find()) {
    if (s->Category == errors::Category::Auth) ctx.ErrorCategory = std::string(recovery::category::kAuth);
    if (std::string reason = strutil::Trim(s->Reason); !reason.empty()) ctx.FailureReason = std::move(reason);
    ctx.TraceID = strutil::Trim(s->ServerDiag.TraceID);
  }
  ctx.ExitCode = errors::ExitCode(err);
  ctx.Retryable = errors::RetryableDecided(err);
  ctx.ArgsSummary = recoveryArgsSummary(cmd);
  if (auto resume = localStoreAnalyticsRecoveryContextForCommand(cmd)) ctx.ResumeArgv = std::move(resume->ResumeArgv);
  return ctx;
}

std::string captureRecoverySnapshot(cobracmd::Command* cmd, const errors::Error& err, const std::string& configDir) {
  if (!err || skipRecoveryCapture(err)) return {};
  const recovery::Store store = recovery::NewStore(configDir);
  auto snapshot = store.Capture(recoveryContextFromError(cmd, err), recoveryReplayFromCommand(cmd));
  // A failed capture must not change the invocation's own outcome.
  if (!snapshot) return {};
  return snapshot->EventID;
}

// Accepts the result of captureRecoverySnapshot as it is, since an empty id writes nothing. The
// flush sends the line out at once instead of leaving it in the stream's buffer.
void writeRecoveryEventID(std::ostream& w, std::string_view id) {
  std::string trimmed = strutil::Trim(id);
  if (trimmed.empty()) return;
  w << "RECOVERY_EVENT_ID=" << trimmed << "\n";
  w.flush();
}

}  // namespace sellbox::app

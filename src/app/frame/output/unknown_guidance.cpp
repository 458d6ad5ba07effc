// Guidance for an unknown command or flag: the command context an unknown flag is shown with, the hint for a
// word after a leaf, and closest-name suggestions. A catalog that failed to load is stored on the root as its
// bootstrap failure; when the typed path would have been a catalog command, that stored failure (with the
// `sellbox health` step) is the answer instead of "unknown command".
#include "app/frame/output/unknown_guidance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/output/error_normalize.hpp"
#include "app/frame/reasons.hpp"
#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"
#include "errors/display.hpp"
#include "errors/secrets.hpp"

namespace sellbox::app {

namespace {

using strutil::Lower;
using strutil::TrimView;
using compat::flagConsumesValue;
using compat::matchingSubcommand;
using compat::normalizeCommandPathToken;

constexpr std::string_view kHealthAction = "sellbox health";
// The stored bootstrap failure's mark of an explicit retryability.
constexpr const char kStoredRetryableSet[] = "retryable_set";
constexpr std::string_view kHealthSentence = " Run `sellbox health` to diagnose, then retry the command.";

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

bool isFlagToken(std::string_view token) { return token.starts_with("-"); }

// Hands each word of the typed `tokens` to `visit`, in order, skipping flags
// and the values they take; "--" ends the walk. `visit` returns the command
// whose flags the following tokens are read with, or null to stop.
void walkRequestedWords(Command* current, const std::vector<std::string>& tokens,
                        const std::function<Command*(const std::string& word)>& visit) {
  for (size_t i = 0; i < tokens.size() && current != nullptr; ++i) {
    const std::string& token = tokens[i];
    if (token == "--") break;
    if (isFlagToken(token)) {
      if (flagConsumesValue(current, token) && i + 1 < tokens.size()) ++i;
      continue;
    }
    current = visit(token);
  }
}

// The first JSON value of the text as an object, numbers kept as the reader
// gives them; text after the value is ignored.
std::optional<nlohmann::ordered_json> decodeFirstObject(std::string_view text) {
  std::istringstream in{std::string(text)};
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string nonEmptyString(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

errors::Category categoryFromPayload(std::int64_t code) {
  switch (code) {
    case 1: return errors::Category::API;
    case 2: return errors::Category::Auth;
    case 3: return errors::Category::Validation;
    case 5: return errors::Category::Internal;
    default: return errors::Category::Discovery;
  }
}

}  // namespace

std::string unknownFlagFromMessage(std::string_view text) {
  const std::string lower = Lower(text);
  constexpr std::string_view kLong = "unknown flag:";
  constexpr std::string_view kShort = "unknown shorthand flag:";
  bool shorthand = false;
  size_t pos = lower.find(kLong);
  size_t markerSize = kLong.size();
  if (pos == std::string::npos) {
    pos = lower.find(kShort);
    markerSize = kShort.size();
    shorthand = true;
  }
  if (pos == std::string::npos) return {};
  const std::string_view rest = TrimView(text.substr(pos + markerSize));
  if (rest.empty()) return {};
  const std::vector<std::string> fields = strutil::Fields(rest);
  if (!shorthand) return fields.front();
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    std::string_view field = trimQuotes(*it);
    if (field.starts_with("-")) return std::string(field);
  }
  std::string_view first = trimQuotes(fields.front());
  if (first.size() == 1) return "-" + std::string(first);
  return {};
}

UnknownFlagContext unknownFlagContextFromCommand(Command* cmd, const std::vector<std::string>& matched,
                                                 std::string_view requested) {
  UnknownFlagContext ctx;
  ctx.commandPath = cmd ? cmd->CommandPath() : std::string("sellbox");
  ctx.matchedPath = strutil::Join(matched, ".");
  ctx.requested = std::string(TrimView(requested));
  if (cmd) {
    for (Command* child : cmd->Commands()) {
      if (!child->Hidden) ctx.available.push_back(child->Name());
    }
    std::sort(ctx.available.begin(), ctx.available.end());
  }
  return ctx;
}

UnknownFlagContext commandContextForUnknownFlag(Command* cmd) {
  if (!cmd) return {};
  Command* current = &cmd->Root();
  std::vector<std::string> matched;
  std::string unknown;
  walkRequestedWords(current, requestedArgsFromCommand(current), [&](const std::string& word) -> Command* {
    // Below a leaf every word is a positional argument, not a subcommand.
    if (!current->HasSubCommands()) return nullptr;
    compat::SubcommandMatch m = matchingSubcommand(current, word);
    if (!m.found) {
      unknown = word;
      return nullptr;
    }
    matched.push_back(m.name);
    return current = m.child;
  });
  return unknownFlagContextFromCommand(current, matched, unknown);
}

void augmentUnknownFlagWithCommandContext(Command* cmd, const errors::Error& err) {
  errors::Structured* s = err.Find();
  if (!s) return;
  const std::string flag = unknownFlagFromMessage(s->Message);
  if (flag.empty()) return;
  const UnknownFlagContext ctx = commandContextForUnknownFlag(cmd);
  if (ctx.commandPath.empty()) return;

  if (!ctx.requested.empty()) {
    std::string suffix;
    if (!ctx.available.empty()) {
      suffix = fmt::format(" Available subcommands under {}: {}.", ctx.commandPath,
                           strutil::Join(ctx.available, ", "));
    }
    s->Message = fmt::format("unknown flag: {} while parsing {}; requested subcommand {} is not registered under {}.{}",
                             flag, ctx.commandPath, strutil::Quote(ctx.requested), ctx.commandPath, suffix);
    s->Actions = {fmt::format("Run `{} --help` to inspect registered subcommands.", ctx.commandPath)};
    if (!ctx.matchedPath.empty()) {
      s->Actions.push_back(
          fmt::format("Run `sellbox schema {}.{} --format json` to verify whether the dynamic command is loaded.",
                      ctx.matchedPath, ctx.requested));
    }
    if (strutil::Blank(s->Hint)) s->Hint = s->Actions.front();
    return;
  }
  if (ctx.commandPath.find("export-recommendations") != std::string::npos) {
    s->Hint =
        "Usage: sellbox workflow jungle-scout export-recommendations --base-dir <dir> --file <json>. Run --help for "
        "details.";
    return;
  }
  if (cmd != nullptr && !cmd->HasSubCommands() && cmd->Use.find('<') != std::string::npos) {
    // A leaf that takes its input as positionals: show where it goes.
    const std::string use = strutil::Trim(cmd->Use);
    const std::size_t blank = use.find(' ');
    s->Hint = fmt::format("Remove or correct {}: this command takes its input as positional arguments, `{}{}`.",
                          flag, ctx.commandPath, blank == std::string::npos ? std::string() : use.substr(blank));
    return;
  }
  if (strutil::Blank(s->Hint)) {
    s->Hint = fmt::format("Remove or correct {}, or run `{} --help` to inspect supported flags.", flag,
                          ctx.commandPath);
  }
}

void setDynamicBootstrapError(Command* root, const errors::Error& err) {
  if (!root || !err) return;
  std::string stored;
  if (err.IsStructured()) {
    // The whole record (category, subreason and hint too, whatever the
    // detail mode), with the record's own message: the display form already
    // carries its label, which showing the stored failure would add again.
    nlohmann::ordered_json payload = errors::PayloadWithDetail(err, "verbose");
    const std::string message = errors::MaskRegisteredSecrets(err.Find()->Message);
    payload["error"] = message;
    payload["message"] = message;
    // The payload's retryable is a plain false when the error never said:
    // whether it did is kept beside it, for the error to state it again.
    payload[kStoredRetryableSet] = errors::RetryableValue(err).set;
    // The payload holds user and upstream text; invalid UTF-8 is replaced rather than thrown on.
    stored = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    stored = err.Text();
  }
  root->Annotations[std::string(kDynamicBootstrapError)] = std::move(stored);
}

bool isUnknownCommandError(const errors::Error& err) {
  const errors::Structured* s = err ? err.Find() : nullptr;
  return s != nullptr && s->Reason == frame::reasons::kUnknownCommand;
}

bool isUnknownFlagError(const errors::Error& err) {
  const errors::Structured* s = err ? err.Find() : nullptr;
  return s != nullptr && s->Reason == frame::reasons::kUnknownFlag;
}

std::int64_t intPayload(const nlohmann::ordered_json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Out of range (or not finite) has no integer part to give.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

errors::Error decodeDynamicBootstrapError(std::string_view text) {
  const std::string_view trimmed = TrimView(text);
  if (trimmed.empty()) return {};
  if (auto payload = decodeFirstObject(trimmed)) {
    std::string message = nonEmptyString(*payload, "message");
    if (message.empty()) message = nonEmptyString(*payload, "error");
    if (!message.empty()) {
      errors::Options options;
      if (std::string reason = nonEmptyString(*payload, "reason"); !reason.empty()) {
        options.push_back(errors::WithReason(std::move(reason)));
      }
      if (std::string subreason = nonEmptyString(*payload, "subreason"); !subreason.empty()) {
        options.push_back(errors::WithSubreason(std::move(subreason)));
      }
      if (std::string hint = nonEmptyString(*payload, "hint"); !hint.empty()) {
        options.push_back(errors::WithHint(std::move(hint)));
      }
      if (auto it = payload->find("exit_code"); it != payload->end()) {
        if (std::int64_t code = intPayload(*it); code > 0 && code <= std::numeric_limits<int>::max()) {
          options.push_back(errors::WithExitCode(static_cast<int>(code)));
        }
      }
      if (auto set = payload->find(kStoredRetryableSet); set != payload->end() && set->is_boolean() && set->get<bool>()) {
        if (auto it = payload->find("retryable"); it != payload->end() && it->is_boolean()) {
          options.push_back(errors::WithRetryable(it->get<bool>()));
        }
      }
      if (auto it = payload->find("actions"); it != payload->end() && it->is_array()) {
        std::vector<std::string> actions;
        for (const auto& item : *it) {
          if (item.is_string() && !strutil::Blank(item.get_ref<const std::string&>())) actions.push_back(item.get<std::string>());
        }
        if (!actions.empty()) options.push_back(errors::WithActions(std::move(actions)));
      }
      std::int64_t category = 0;
      if (auto it = payload->find("category"); it != payload->end()) category = intPayload(*it);
      return errors::newError(categoryFromPayload(category), std::move(message), options);
    }
  }
  return normalizeSchemaLoadError(errors::New(std::string(trimmed)));
}

errors::Error normalizeSchemaLoadError(const errors::Error& err) {
  if (!err) return {};
  if (err.IsStructured()) return err;
  errors::Error r = normalizeExecutionError(err);
  if (!r.SameValue(err)) return r;
  return errors::NewDiscovery("load catalog failed",
                              {errors::WithReason(frame::reasons::kCatalogLoadFailed),
                               errors::WithHint("Check registry availability or cached registry data and try again."),
                               errors::WithCause(err)});
}

errors::Error ensureCatalogHealthGuidance(const errors::Error& err) {
  if (!err.IsStructured()) return err;
  errors::Error s = err.FindError();
  errors::Structured* record = s.Self();
  // Behind the error's own actions, never in their place: the first action
  // is what an agent is told to do next, and without actions that is the
  // hint, which names the health check below.
  if (!record->Actions.empty() &&
      std::find(record->Actions.begin(), record->Actions.end(), kHealthAction) == record->Actions.end()) {
    record->Actions.emplace_back(kHealthAction);
  }
  if (record->Hint.find("sellbox health") == std::string::npos) {
    record->Hint = std::string(TrimView(std::string(TrimView(record->Hint)) + std::string(kHealthSentence)));
  }
  return s;
}

errors::Error dynamicBootstrapError(Command* cmd, const errors::Error& err) {
  if (!cmd || !err) return {};
  // A flag after a catalog path the tree lacks is refused before the path
  // is: the missing catalog is still the cause, whatever flags follow.
  const bool flagBeforeMissingPath =
      isUnknownFlagError(err) && !commandContextForUnknownFlag(cmd).requested.empty();
  if (!isUnknownCommandError(err) && !flagBeforeMissingPath) return {};
  Command* root = &cmd->Root();
  if (root->Annotations.empty() || !shouldUseDynamicBootstrapError(root)) return {};
  const std::string stored(TrimView(root->Annotation(kDynamicBootstrapError)));
  if (stored.empty()) return {};
  return ensureCatalogHealthGuidance(decodeDynamicBootstrapError(stored));
}

bool shouldUseDynamicBootstrapError(Command* root) {
  const std::vector<std::string> tokens = requestedNonFlagArgs(root);
  if (tokens.empty()) return false;
  if (normalizeCommandPathToken(tokens.front()) == "provider") return false;
  if (staticCommandPrefixOwnsUnknownCommand(root, tokens)) return false;
  if (tokens.size() >= 3) return true;
  compat::SubcommandMatch m = matchingSubcommand(root, tokens.front());
  if (!m.found || allowsDynamicBootstrapShadow(m.child)) return tokens.size() == 2;
  return false;
}

bool staticCommandPrefixOwnsUnknownCommand(Command* root, const std::vector<std::string>& tokens) {
  Command* current = root;
  for (const std::string& token : tokens) {
    compat::SubcommandMatch m = matchingSubcommand(current, token);
    if (!m.found) return false;
    if (!allowsDynamicBootstrapShadow(m.child)) return true;
    current = m.child;
  }
  return false;
}

bool allowsDynamicBootstrapShadow(Command* cmd) {
  if (!cmd || cmd->Annotations.empty()) return false;
  if (!strutil::Blank(cmd->Annotation(kDynamicCommandPath))) return true;
  return strutil::EqualFold(TrimView(cmd->Annotation(kDynamicBootstrapFallback)), "true");
}

namespace {

// The flag through which a leaf takes the file or text it was given as a
// word: one named file or input, when it has one.
std::string leafInputFlag(Command* cmd) {
  for (const char* name : {"file", "input", "json-file"}) {
    if (cmd->Flags().Lookup(name) != nullptr) return name;
  }
  return {};
}

}  // namespace

errors::Error augmentUnknownCommandWithDynamicBootstrapContext(Command* cmd, const errors::Error& err) {
  if (!cmd || !err) return err;
  errors::Structured* s = err.Find();
  if (!s || s->Reason != frame::reasons::kUnknownCommand) return err;
  if (cmd->HasParent() && !cmd->HasSubCommands() && cmd->Runnable()) {
    // A word after a leaf is an argument it does not take, not a command.
    const std::string word = strutil::Trim(strutil::Split(s->Message + "\"\"", "\"")[1]);
    const std::string flag = leafInputFlag(cmd);
    if (!flag.empty() && !word.empty()) {
      s->Hint = fmt::format("`{}` takes no positional arguments; pass it as a flag: `{} --{} {}`.",
                            cmd->CommandPath(), cmd->CommandPath(), flag, word);
    } else {
      s->Hint = fmt::format("`{}` takes no positional arguments; run `{} --help` for its flags.", cmd->CommandPath(),
                            cmd->CommandPath());
    }
    return err;
  }
  Command* root = &cmd->Root();
  const std::string stored(TrimView(root->Annotation(kDynamicBootstrapError)));
  if (stored.empty() || !shouldAddDynamicBootstrapHint(root)) return err;
  const errors::Error decoded = decodeDynamicBootstrapError(stored);
  const errors::Structured* d = decoded.Find();
  if (!d || strutil::Blank(d->Hint)) return err;
  const std::string extra = "Dynamic command catalog is unavailable. " + std::string(TrimView(d->Hint));
  if (strutil::Blank(s->Hint)) {
    s->Hint = extra;
  } else if (s->Hint.find(extra) == std::string::npos) {
    s->Hint = std::string(TrimView(s->Hint + " " + extra));
  }
  return ensureCatalogHealthGuidance(err);
}

bool shouldAddDynamicBootstrapHint(Command* root) {
  const std::vector<std::string> tokens = requestedNonFlagArgs(root);
  if (tokens.size() != 1) return false;
  const std::string& token = tokens.front();
  return normalizeCommandPathToken(token) != "provider" && !matchingSubcommand(root, token).found &&
         closestRootSubcommandSuggestion(root, token).empty();
}

std::vector<std::string> requestedNonFlagArgs(Command* cmd) {
  if (!cmd) return {};
  const std::string stored = strutil::Trim(cmd->Annotation(kRequestedArgs));
  if (stored.empty()) return {};
  const std::vector<std::string> tokens = strutil::Split(stored, "\n");
  std::vector<std::string> out;
  Command* current = cmd;
  walkRequestedWords(current, tokens, [&](const std::string& word) -> Command* {
    out.push_back(word);
    if (compat::SubcommandMatch m = matchingSubcommand(current, word); m.found) current = m.child;
    return current;
  });
  return out;
}

std::string closestRootSubcommandSuggestion(Command* root, std::string_view token) {
  if (!root) return {};
  std::vector<std::string> candidates;
  for (Command* child : root->Commands()) {
    if (child->Hidden) continue;
    candidates.push_back(child->Name());
    candidates.insert(candidates.end(), child->Aliases.begin(), child->Aliases.end());
  }
  return closestCommandSuggestion(token, candidates);
}

std::string closestCommandSuggestion(std::string_view token, const std::vector<std::string>& candidates) {
  const std::string t = normalizeCommandPathToken(token);
  if (t.empty() || candidates.empty()) return {};
  const std::string* best = nullptr;
  int bestDistance = 0;
  for (const std::string& candidate : candidates) {
    const std::string n = normalizeCommandPathToken(candidate);
    if (n.empty()) continue;
    const int d = strutil::EditDistance(t, n);
    if (!best || d < bestDistance || (d == bestDistance && candidate < *best)) {
      best = &candidate;
      bestDistance = d;
    }
  }
  if (!best || bestDistance > 3) return {};
  return *best;
}

}  // namespace sellbox::app

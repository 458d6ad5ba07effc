/*
 * Stores argument lists as text in command annotations and reads them back by walking from a
 * command to its root. Requested arguments are kept as newline-joined text, repaired ones as JSON,
 * and the telemetry and format readers build on those two records. In the walks a blank record
 * counts as missing, so a nearer command can't hide a usable record on an ancestor. The two
 * flag-like annotations are read from the given command alone.
 */
#include "app/frame/args_annotations.hpp"

#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "strutil/strutil.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {

namespace {

using strutil::TrimView;

// Returns nullptr when the key is absent, which callers can tell from an empty value. The pointer
// leads into the command's own map, so it must not be kept past a change to that record.
const std::string* annotation(Command* cmd, std::string_view key) {
  auto it = cmd->Annotations.find(std::string(key));
  if (it == cmd->Annotations.end()) return nullptr;
  return &it->second;
}

// nullopt: the text is not a JSON array of strings (nor null).
// A value holding nullopt: the text is JSON null.
std::optional<std::optional<std::vector<std::string>>> decodeStringArray(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that does not parse comes back as a discarded value instead of a
  // throw.
  if (value.is_discarded()) return std::nullopt;
  if (value.is_null()) return std::optional<std::vector<std::string>>{};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One element of another type rejects the whole list; a partial list would misreport what was
    // executed.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

}  // namespace

void setRequestedArgs(Command* cmd, const std::vector<std::string>& args) {
  if (!cmd) return;
  cmd->Annotations[std::string(kRequestedArgs)] = strutil::Join(args, "\n");
}

std::vector<std::string> requestedArgsFromCommand(Command* cmd) {
  for (Command* c = cmd; c; c = c->Parent()) {
    const std::string* value = annotation(c, kRequestedArgs);
    if (!value) continue;
    std::string_view trimmed = TrimView(*value);
    if (trimmed.empty()) continue;
    return strutil::Split(trimmed, "\n");
  }
  return {};
}

void setNormalizedArgs(Command* cmd, const std::optional<std::vector<std::string>>& args) {
  if (!cmd) return;
  // Arguments are user text; invalid UTF-8 must not make the writer throw.
  std::string text = args ? nlohmann::json(*args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                          : std::string("null");
  cmd->Annotations[std::string(kNormalizedArgs)] = std::move(text);
}

std::optional<std::vector<std::string>> normalizedArgsFromCommand(Command* cmd) {
  for (Command* c = cmd; c; c = c->Parent()) {
    const std::string* value = annotation(c, kNormalizedArgs);
    if (!value) continue;
    std::string_view trimmed = TrimView(*value);
    if (trimmed.empty()) continue;
    auto decoded = decodeStringArray(trimmed);
    // Tests the outer optional only. A stored "null" passes this check and is returned below as no
    // list, without looking at ancestors.
    if (!decoded) continue;
    return *decoded;
  }
  return std::nullopt;
}

void clearNormalizedArgs(Command* cmd) {
  if (!cmd) return;
  cmd->Annotations.erase(std::string(kNormalizedArgs));
}

std::vector<std::string> telemetryArgsFromCommand(Command* cmd) {
  auto normalized = normalizedArgsFromCommand(cmd);
  // Both an absent and an empty repaired list fall back to what was typed.
  std::vector<std::string> args = normalized && !normalized->empty() ? *normalized : requestedArgsFromCommand(cmd);
  if (hasSecretPositionals(cmd)) {
    // Masks by value, not position: a flag value equal to a positional word is masked too.
    for (const std::string& secret : cmd->ParsedArgs()) {
      for (std::string& arg : args) {
        // Without the empty check, a blank positional would turn blank arguments into "***".
        if (!secret.empty() && arg == secret) arg = "***";
      }
    }
  }
  return args;
}

bool hasSecretPositionals(Command* cmd) {
  const std::string* value = cmd ? annotation(cmd, kSecretPositionals) : nullptr;
  return value && strutil::EqualFold(TrimView(*value), "true");
}

std::string requestedFormatFromRawArgs(Command* cmd) {
  const std::vector<std::string> args = requestedArgsFromCommand(cmd);
  // A command may give -f to another flag (e.g. --file); then -f is no format.
  const cobracmd::Flag* shortF = cmd ? cmd->LookupShorthand("f") : nullptr;
  const bool fIsFormat = shortF == nullptr || shortF->Name == "format";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A "--format" in last place has no value and is passed over, so the result stays empty.
    if ((arg == "--format" || (fIsFormat && arg == "-f")) && i + 1 < args.size()) return args[i + 1];
    // 9 is the length of "--format=", so "--format=md" gives "md". A bare "--format=" returns
    // empty and ends the search, even if another format follows.
    if (arg.starts_with("--format=")) return arg.substr(9);
    if (fIsFormat && arg.starts_with("-f=")) return arg.substr(3);
  }
  return {};
}

bool isDynamicCommand(Command* cmd) {
  if (!cmd || cmd->Annotations.empty()) return false;
  const std::string* value = annotation(cmd, kDynamicCommand);
  return value && strutil::EqualFold(TrimView(*value), "true");
}

}  // namespace sellbox::app

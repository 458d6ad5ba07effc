/*
 * Turns a product and tool description into command text, and into answers on whether the tool
 * writes, its default page size and its idempotency. Two tokenisers serve the name checks:
 * NameTokens supplies the leading verb, while KebabTokens supplies the words searched for a verb
 * at any position. The write answers build on each other: override, flag and name first, then the
 * declared idempotency, then the operation picked by the call's arguments. The functions change no
 * shared state, so they can be called in any order.
 */
#include "ir/command.hpp"

#include "ir/names.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace sellbox::ir {

namespace {

// --- code-point classes for NameTokens ---
// Exact for ASCII, Latin-1, Greek, Cyrillic and full-width forms; other
// code points count as case-less letters unless they sit in a punctuation,
// symbol or space block. Tool names are ASCII in practice.

bool inRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// U+00D7, the multiplication sign, sits inside the Latin-1 capital range and is carved out, as
// runeLower carves out the division sign U+00F7.
bool runeUpper(char32_t r) {
  return inRange(r, 'A', 'Z') || (inRange(r, 0xC0, 0xDE) && r != 0xD7) || inRange(r, 0x391, 0x3A9) ||
         inRange(r, 0x400, 0x42F) || inRange(r, 0xFF21, 0xFF3A);
}

bool runeLower(char32_t r) {
  return inRange(r, 'a', 'z') || (inRange(r, 0xDF, 0xFF) && r != 0xF7) || r == 0xAA || r == 0xB5 || r == 0xBA ||
         inRange(r, 0x3B1, 0x3C9) || inRange(r, 0x430, 0x45F) || inRange(r, 0xFF41, 0xFF5A);
}

bool runeDigit(char32_t r) { return inRange(r, '0', '9') || inRange(r, 0xFF10, 0xFF19); }

// The order matters: ASCII is settled first, then letters of known case, so the Latin-1 cut-off
// rejects just what neither case range claimed. A Han character passes all the tests and ends as a
// letter.
bool runeLetter(char32_t r) {
  if (r < 0x80) return inRange(r, 'A', 'Z') || inRange(r, 'a', 'z');
  if (runeUpper(r) || runeLower(r)) return true;
  if (r < 0x100) return false;  // Latin-1 punctuation and symbols
  if (r == 0xFFFD || inRange(r, 0x2000, 0x2BFF) || inRange(r, 0x3000, 0x303F) || inRange(r, 0xE000, 0xF8FF) ||
      inRange(r, 0xFE30, 0xFE4F) || inRange(r, 0xFF00, 0xFF0F) || inRange(r, 0xFF1A, 0xFF20) ||
      inRange(r, 0xFF3B, 0xFF40) || inRange(r, 0xFF5B, 0xFF65)) {
    return false;
  }
  return true;
}

// Capitals in the first group lie 0x20 below their small letters, but U+0400 to U+040F lie 0x50
// below: U+0401 becomes U+0451. A range added to runeUpper needs its offset here too, or tokens
// would keep those capitals.
char32_t runeToLower(char32_t r) {
  if (inRange(r, 'A', 'Z') || (inRange(r, 0xC0, 0xDE) && r != 0xD7) || inRange(r, 0x391, 0x3A9) ||
      inRange(r, 0x410, 0x42F) || inRange(r, 0xFF21, 0xFF3A)) {
    return r + 0x20;
  }
  if (inRange(r, 0x400, 0x40F)) return r + 0x50;
  return r;
}

// --- verb tables ---

// The verbs whose leading position marks a command as mutating.
constexpr std::array<std::string_view, 15> kLeadingMutatingVerbs = {
    "apply", "create", "delete", "execute", "finalize", "login", "logout", "recall",
    "refresh", "remove", "reset", "send", "set", "update", "write"};

// State-changing verbs that the write-verb table leaves out; they count
// anywhere in a name unless the name reads as a lookup (see kReadMarkers).
constexpr std::array<std::string_view, 26> kStateChangingVerbs = {
    "activate", "approve", "assign", "bind",   "change",  "consume", "deactivate", "distribute", "edit",
    "generate", "merge",   "modify", "mutate", "optimize", "pause",  "register",   "reject",     "relate",
    "restart",  "resume",  "save",   "select", "start",   "stop",   "unbind",     "unrelate"};

// Words that make a name a lookup of a state change rather than the change
// itself: "product_ai_image_generate_result", "product_generate_precheck".
constexpr std::array<std::string_view, 4> kReadMarkers = {"precheck", "result", "results", "status"};

// Binary search needs each table in ascending order; a word inserted out of place can make itself
// or others impossible to find. Entries must also be lower case, like the tokens compared with
// them.
template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::binary_search(table.begin(), table.end(), word);
}

bool leadingMutatingVerb(std::string_view name) {
  std::vector<std::string> tokens = NameTokens(name);
  return !tokens.empty() && inTable(kLeadingMutatingVerbs, tokens.front());
}

// The CLI name wins; the RPC name is consulted when the CLI name yields no word, as with an empty
// one or "__".
std::string firstToken(const Tool& tool) {
  for (std::string_view name : {std::string_view(tool.CLIName), std::string_view(tool.RPCName)}) {
    std::vector<std::string> tokens = NameTokens(name);
    if (!tokens.empty()) return tokens.front();
  }
  return {};
}

// A decimal integer text (optional sign) greater than zero.
std::optional<std::int64_t> positiveInteger(std::string_view text) {
  text = strutil::TrimView(text);
  // std::from_chars accepts a minus sign but not a plus, so a leading plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end-pointer test rejects trailing text such as "40x", and ec reports both non-numbers and
  // values beyond 64 bits.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::int64_t> positiveFromDouble(double value) {
  // The negated comparison also rejects NaN. The upper bound is 2^63, the first double outside the
  // int64 range, where the cast would be undefined.
  if (!(value >= 1) || value >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::int64_t> limitFromDefault(const nlohmann::ordered_json& value) {
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and a huge
  // one read as signed would come out wrong.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  if (value.is_number_float()) return positiveFromDouble(value.get<double>());
  // A number kept as literal text goes through strtod, so "1e2" gives 100. Text that does not
  // parse gives 0, which positiveFromDouble turns into no limit.
  if (jsonstrict::IsNumberLiteral(value)) {
    std::string text = jsonstrict::NumberText(value);
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    return positiveFromDouble(d);
  }
  if (value.is_string()) return positiveInteger(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

std::string ToolPath(const Product& product, const Tool& tool) {
  std::string path = product.Command.empty() ? product.ID : product.Command;
  if (!tool.Group.empty()) path += "." + tool.Group;
  if (!tool.CLIName.empty()) path += "." + tool.CLIName;
  return path;
}

std::string CommandStringFromPath(std::string_view path) {
  std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return "sellbox";
  std::replace(trimmed.begin(), trimmed.end(), '.', ' ');
  // The second trim removes the blanks that leading or trailing dots have become: ".ulvo." ends as
  // "sellbox ulvo".
  return "sellbox " + strutil::Trim(trimmed);
}

std::string CommandString(const Product& product, const Tool& tool) {
  return CommandStringFromPath(ToolPath(product, tool));
}

std::vector<std::string> CommandAliases(const Product& product, const Tool& tool) {
  std::vector<std::string> out;
  for (const std::string& raw : product.Aliases) {
    std::string alias = strutil::Trim(raw);
    if (alias.empty()) continue;
    alias += '.';
    if (!tool.Group.empty()) alias += tool.Group + ".";
    alias += tool.CLIName;
    out.push_back(std::move(alias));
  }
  return out;
}

// Builds one string in which separators and case breaks are blanks, then lets Fields split it, so
// runs of separators yield no empty tokens.
std::vector<std::string> NameTokens(std::string_view name) {
  name = strutil::TrimView(name);
  std::string emitted;
  emitted.reserve(name.size() + 4);
  char32_t prev = 0;
  bool first = true;
  for (std::size_t i = 0; i < name.size();) {
    const strutil::Rune rune = strutil::DecodeRune(name, i);
    const char32_t r = rune.cp;
    i += rune.size;
    if (runeLetter(r) || runeDigit(r)) {
      if (!first && runeUpper(r) && (runeLower(prev) || runeDigit(prev))) emitted += ' ';
      strutil::AppendRune(emitted, runeToLower(r));
    } else {
      emitted += ' ';
    }
    prev = r;
    first = false;
  }
  return strutil::Fields(emitted);
}

// A write verb decides at once, whatever else the name holds. The weaker verbs must wait for the
// whole name, since a read marker may come later: "product_generate_precheck" has "generate" but
// ends up false.
bool IsStateChangingName(std::string_view rawName) {
  std::vector<std::string> tokens = KebabTokens(rawName);
  bool readMarker = false;
  bool extraVerb = false;
  for (const std::string& token : tokens) {
    if (IsWriteVerb(token)) return true;
    if (IsReadVerb(token) || inTable(kReadMarkers, token)) readMarker = true;
    if (inTable(kStateChangingVerbs, token)) extraVerb = true;
  }
  return extraVerb && !readMarker;
}

namespace {
// Read-only tools whose names hold a write verb by accident: the star-rating
// page query of the open platform ends in "open".
constexpr std::string_view kKnownReadOnlyToolNames[] = {"ulvo-starrating-jexa-pc-page-data-open"};

bool knownReadOnlyToolName(std::string_view name) {
  for (std::string_view known : kKnownReadOnlyToolNames) {
    if (name == known) return true;
  }
  return false;
}
}  // namespace

bool IsMutatingTool(const Tool& tool) {
  // The override is returned before Sensitive is looked at, so a false override hides that flag
  // here; IsMutatingCall tests it again.
  if (tool.MutatingOverride.has_value()) return *tool.MutatingOverride;
  if (tool.Sensitive) return true;
  // Both names must match exactly, though the CLI name may be empty. A tool that pairs the known
  // RPC name with another CLI name goes on to the verb checks.
  if (knownReadOnlyToolName(tool.RPCName) && (tool.CLIName.empty() || knownReadOnlyToolName(tool.CLIName))) {
    return false;
  }
  for (std::string_view name : {std::string_view(tool.CLIName), std::string_view(tool.RPCName)}) {
    if (leadingMutatingVerb(name) || IsStateChangingName(name)) return true;
  }
  return false;
}

// The result points into a function-local static table, so it stays valid after the call and
// callers must not free it. The RPC name is trimmed but compared with case.
const DispatchedOperations* DispatchOf(const Tool& tool) {
  // The logistics assistant is one tool; what it does is the operation its
  // apiName selects, so its name says nothing of whether a call writes.
  static const std::vector<DispatchedOperations> table = {
      {"zel_logistics_util", "apiName", {"logistics_start", "logistics_cancel"}},
  };
  const std::string_view rpc = strutil::TrimView(tool.RPCName);
  for (const DispatchedOperations& entry : table) {
    if (entry.Tool == rpc) return &entry;
  }
  return nullptr;
}

bool IsMutatingCall(const Tool& tool, const JSONValue& args) {
  // These signs need no arguments. Sensitive is repeated because a false override makes
  // IsMutatingTool return false, and an unset Idempotent does not count as a write.
  if (IsMutatingTool(tool) || tool.Sensitive || (tool.Idempotent.has_value() && !*tool.Idempotent)) return true;
  const DispatchedOperations* dispatch = DispatchOf(tool);
  if (dispatch == nullptr || !args || !args->is_object()) return false;
  const nlohmann::ordered_json* holder = &*args;
  const std::string wrapper = strutil::Trim(tool.FlattenedWrapper);
  // The wrapper is opened just when the argument is absent at the top level, so a top-level value
  // takes precedence over a wrapped one.
  if (!holder->contains(dispatch->Argument) && !wrapper.empty()) {
    if (auto it = holder->find(wrapper); it != holder->end() && it->is_object()) holder = &*it;
  }
  auto op = holder->find(dispatch->Argument);
  if (op == holder->end() || !op->is_string()) return false;
  const std::string_view name = strutil::TrimView(op->get_ref<const std::string&>());
  for (std::string_view write : dispatch->Writes) {
    // Matching ignores case and outer blanks, so " LOGISTICS_CANCEL " still counts as a write.
    if (strutil::EqualFold(name, write)) return true;
  }
  return false;
}

// Passing null arguments leaves the argument-independent signs; the dispatch table then adds tools
// for which just some operations write.
bool MayWrite(const Tool& tool) {
  if (IsMutatingCall(tool, JSONValue())) return true;
  const DispatchedOperations* dispatch = DispatchOf(tool);
  return dispatch != nullptr && !dispatch->Writes.empty();
}

// Settles on one parameter name first, then tries its schema default, its flag hints and finally
// the verb. A source without a usable positive value passes on to the next.
std::optional<std::int64_t> DefaultLimit(const Tool& tool) {
  std::string param = tool.LimitParam;
  // An explicit LimitParam skips this search and so works even when Paginated is false; an unset
  // Paginated counts as true.
  if (param.empty() && tool.Paginated.value_or(true) && tool.InputSchema) {
    for (const char* candidate : {"limit", "pageSize", "page_size"}) {
      // The first candidate present is final, even without a default: if "limit" has none, a
      // default on "pageSize" is not used.
      if (tool.InputSchema->Properties.contains(candidate)) {
        param = candidate;
        break;
      }
    }
  }
  if (param.empty()) return std::nullopt;
  if (tool.InputSchema) {
    auto it = tool.InputSchema->Properties.find(param);
    if (it != tool.InputSchema->Properties.end() && it->second.Default) {
      if (auto v = limitFromDefault(*it->second.Default)) return v;
    }
  }
  for (const FlagHint& hint : tool.FlagHints) {
    if (hint.PropertyName != param) continue;
    if (auto v = positiveInteger(hint.Default)) return v;
  }
  std::string verb = firstToken(tool);
  // Reached only with a parameter name in hand, so a "list" tool without one gets no page size.
  if (verb == "list" || verb == "search") return 100;
  return std::nullopt;
}

// A declared false is passed on as false; nullopt means there is no claim or its source is not one
// of those named here.
std::optional<bool> CompatibilityIdempotency(const Tool& tool) {
  if (!tool.Idempotent.has_value()) return std::nullopt;
  std::string_view source = strutil::TrimView(tool.IdempotentSource);
  if (source == "registry_declared" || source == "qmv_reviewed_contract_v1" ||
      source == "trusted_name_projection_v1") {
    return *tool.Idempotent;
  }
  return std::nullopt;
}

}  // namespace sellbox::ir

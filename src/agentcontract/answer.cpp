/*
 * Decides whether a payload can stand at the top level of an answer, rewrites selectors to fit the
 * resulting shape, and builds the answer's short meta and warnings. The result of the lift
 * decision has to be passed as `lifted` to both selector functions, or selectors and document
 * disagree. Warnings travel as JSON text: AppendWarnings grows that text and ApplyWarnings later
 * merges it into the envelope.
 */
#include "agentcontract/answer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "agentcontract/contract.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::agentcontract {

using json = nlohmann::ordered_json;

bool PayloadLiftable(const json& payload, const json& meta) {
  if (!payload.is_object()) return false;
  // Anything but boolean true blocks the lift, the string "0" as much as false, because at the top
  // level it would be read as the answer's verdict.
  if (auto s = payload.find("success"); s != payload.end() && !(s->is_boolean() && s->get<bool>())) return false;
  auto own = payload.find("meta");
  if (own == payload.end() || own->is_null()) return true;
  if (!own->is_object()) return false;
  if (!meta.is_object()) return true;
  for (const auto& [key, value] : meta.items()) {
    auto it = own->find(key);
    // Equal values can merge without loss; a differing one would have to overwrite the other. With
    // "v2" in the short meta, a payload meta saying "v1" is not lifted, while one with only `page`
    // is.
    if (it != own->end() && *it != value) return false;
  }
  return true;
}

bool DeclaredPayloadLiftable(std::optional<std::string_view> successType, std::optional<std::string_view> metaType) {
  if (successType && strutil::Trim(*successType) != "boolean") return false;
  return !metaType || strutil::Trim(*metaType) == "object";
}

namespace {

// Turns a single alternative, already free of "//". Text that does not begin with a dot is
// returned trimmed but otherwise unchanged, even when the payload is not lifted.
std::string turnOne(std::string_view selector, bool lifted) {
  std::string s = strutil::Trim(selector);
  if (lifted) return s;
  if (s.empty() || s == ".") return ".data";
  // A lone "." has returned above, so s[1] is a real character. The dot before a bracket is
  // dropped: ".[0]" becomes ".data[0]", while ".items" becomes ".data.items".
  if (s.front() == '.') return s[1] == '[' ? ".data" + s.substr(1) : ".data" + s;
  return s;
}

}  // namespace

std::string PayloadSelector(std::string_view selector, bool lifted) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t alt = selector.find("//", start);
    std::string_view part = selector.substr(start, alt == std::string_view::npos ? std::string_view::npos : alt - start);
    if (!out.empty()) out += " // ";
    out += turnOne(part, lifted);
    if (alt == std::string_view::npos) return out;
    start = alt + 2;
  }
}

namespace {

bool pathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ']' || c == ')' || c == '$' || c == '"' || c == '?';
}

}  // namespace

std::string EnvelopeSelectorInAnswer(std::string_view selector, bool lifted) {
  if (!lifted) return std::string(selector);
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < selector.size(); ++i) {
    const char c = selector[i];
    // Text inside double quotes is copied untouched, so a literal ".data.y" stays as written. A
    // backslash takes the next character with it, which keeps an escaped quote from ending the
    // string.
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < selector.size()) out += selector[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
      out += c;
      continue;
    }
    // ".data" that starts a path (not ".meta.data", not ".database").
    const bool starts = selector.substr(i, 5) == ".data" && (i == 0 || !pathChar(selector[i - 1]));
    const char next = i + 5 < selector.size() ? selector[i + 5] : '\0';
    const bool ends = next == '\0' || !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                                        (next >= '0' && next <= '9') || next == '_');
    if (starts && ends) {
      // ".data.x" -> ".x"; ".data[0]" -> ".[0]"; ".data" -> ".".
      if (next != '.') out += '.';
      // Together with the loop's own increment this skips the five characters of ".data". In
      // ".data.x" the following dot is then copied as the start of ".x", which is why no dot was
      // added for it.
      i += 4;
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

// Text that is blank, undecodable or not an array gives an empty list, and entries that are blank
// or not strings are dropped, so a damaged annotation never fails the answer.
std::vector<std::string> warningsOf(std::string_view annotation) {
  std::vector<std::string> out;
  if (strutil::Blank(annotation)) return out;
  json list = jsonstrict::DecodeOrDiscarded<json>(annotation);
  if (!list.is_array()) return out;
  for (const json& w : list)
    if (w.is_string() && !strutil::Blank(w.get_ref<const std::string&>())) out.push_back(w.get<std::string>());
  return out;
}

}  // namespace

void CopyShortMeta(const json& meta, json& out) {
  if (!meta.is_object()) return;
  for (const char* key : {"agent_friendly", "pagination", "next_cursor", "inline_complete", "materialized_complete",
                          "source_complete", "task_complete", "stop_reason", "claim_scope", "warning", "warnings",
                          "skipped", "replacement"}) {
    if (auto it = meta.find(key); it != meta.end()) out[key] = *it;
  }
  // A skipped call says why, so its empty answer is not taken for the tool's.
  if (meta.contains("skipped")) {
    if (auto it = meta.find("reason"); it != meta.end()) out["reason"] = *it;
  }
  // The marker is copied only when the meta says "v2" and the environment still selects V2; any
  // other marker value is left out.
  if (auto it = meta.find("agent_output_contract"); it != meta.end() && *it == "v2" && FromEnv() == V2) {
    out["agent_output_contract"] = "v2";
  }
}

void ApplyWarnings(json* envelope, std::string_view annotation) {
  if (!envelope || !envelope->is_object()) return;
  std::vector<std::string> warnings = warningsOf(annotation);
  if (warnings.empty()) return;
  // Indexing creates a null `meta` when there is none, and the next line turns that, or any other
  // non-object, into an object. The early return above keeps an answer without warnings from
  // gaining an empty meta.
  json& meta = (*envelope)["meta"];
  if (!meta.is_object()) meta = json::object();
  json& list = meta["warnings"];
  if (!list.is_array()) list = json::array();
  for (std::string& w : warnings) list.push_back(std::move(w));
}

std::string AppendWarnings(std::string_view annotation, const std::vector<std::string>& warnings) {
  std::vector<std::string> all = warningsOf(annotation);
  // Only the added warnings are compared with the list; entries already in the annotation keep
  // their order and are not compared with one another.
  for (const std::string& w : warnings)
    if (std::find(all.begin(), all.end(), w) == all.end()) all.push_back(w);
  json list = json::array();
  for (std::string& w : all) list.push_back(std::move(w));
  return jsonstrict::Encode(list);
}

}  // namespace sellbox::agentcontract

#include "output/filters.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>

#include "jsonstrict/dotted_path.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output {
namespace {

using Value = nlohmann::ordered_json;

const Value* envelopeFieldValue(const Value& m, const std::string& name) {
  if (name.find('.') == std::string::npos) {
    if (auto it = m.find(name); it != m.end()) return &*it;
    for (const char* section : {"data", "meta", "error"}) {
      auto sec = m.find(section);
      if (sec == m.end() || !sec->is_object()) continue;
      if (auto it = sec->find(name); it != sec->end()) return &*it;
    }
    return nullptr;
  }
  return jsonstrict::MemberAtDottedPath(m, name);
}

// One step of a selector as the answer's receipts print it: a member
// (`.name`, `["a-b"]`) or every element of a list (`[]`).
struct SelectorStep {
  bool each = false;
  std::string key;
};

// `.items[].id`, `.[].id`, `.["a-b"]`, `.`; nothing for any other text.
std::optional<std::vector<SelectorStep>> parseSelector(std::string_view s) {
  if (s.empty() || s.front() != '.') return std::nullopt;
  std::vector<SelectorStep> steps;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
      if (i == s.size()) return steps.empty() ? std::optional(steps) : std::nullopt;  // "." alone
      if (s[i] == '[') continue;
      std::size_t end = i;
      while (end < s.size() && s[end] != '.' && s[end] != '[') ++end;
      if (end == i) return std::nullopt;
      steps.push_back({false, std::string(s.substr(i, end - i))});
      i = end;
      continue;
    }
    if (s[i] != '[') return std::nullopt;
    if (s.substr(i, 2) == "[]") {
      steps.push_back({true, {}});
      i += 2;
      continue;
    }
    // A bracketed member name: a JSON string, then "]".
    if (i + 1 >= s.size() || s[i + 1] != '"') return std::nullopt;
    std::size_t end = i + 2;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    if (end + 1 >= s.size() || s[end + 1] != ']') return std::nullopt;
    auto key = jsonstrict::Decode(s.substr(i + 1, end - i));
    if (!key || !key->is_string()) return std::nullopt;
    steps.push_back({false, key->get<std::string>()});
    i = end + 2;
  }
  return steps;
}

// The part of `value` the steps name, merged into `target` with the shape
// it has in `value` (members under their names, list elements in their
// places); false when the steps name nothing there.
bool selectInto(Value& target, const Value& value, std::span<const SelectorStep> steps) {
  if (steps.empty()) {
    target = value;
    return true;
  }
  const SelectorStep& step = steps.front();
  if (!step.each) {
    auto it = value.is_object() ? value.find(step.key) : value.end();
    if (!value.is_object() || it == value.end()) return false;
    const bool had = target.is_object() && target.contains(step.key);
    Value inner = had ? std::move(target[step.key]) : Value();
    const bool found = selectInto(inner, *it, steps.subspan(1));
    if (!found && !had) return false;
    if (!target.is_object()) target = Value::object();
    target[step.key] = std::move(inner);
    return found;
  }
  if (!value.is_array()) return false;
  if (!target.is_array() || target.size() != value.size()) {
    // Elements the selector finds nothing in stay as empty records, as a
    // name filters a list of records.
    target = Value::array();
    for (const Value& element : value) target.push_back(element.is_object() ? Value::object() : Value());
  }
  bool found = false;
  for (std::size_t i = 0; i < value.size(); ++i) found = selectInto(target[i], value[i], steps.subspan(1)) || found;
  return found;
}

Value selectNames(const Value& value, const std::vector<std::string>& names) {
  if (value.is_object()) {
    Value out = Value::object();
    for (const std::string& name : names) {
      if (const Value* found = envelopeFieldValue(value, name)) out[name] = *found;
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& item : value) out.push_back(selectNames(item, names));
    return out;
  }
  return value;
}

}  // namespace

Value SelectFields(const Value& value, const std::vector<std::string>& fields) {
  std::vector<std::string> names;
  std::vector<std::vector<SelectorStep>> selectors;
  for (const std::string& field : fields) {
    if (auto steps = parseSelector(field)) {
      selectors.push_back(std::move(*steps));
    } else {
      names.push_back(field);
    }
  }
  Value out = selectNames(value, names);
  if (!value.is_object() && !value.is_array()) return out;
  for (const auto& steps : selectors) (void)selectInto(out, value, steps);
  return out;
}

}  // namespace sellbox::output

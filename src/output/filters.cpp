#include "output/filters.hpp"

#include <nlohmann/json.hpp>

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
  const Value* current = &m;
  for (const std::string& part : strutil::Split(name, ".")) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

}  // namespace

Value SelectFields(const Value& value, const std::vector<std::string>& fields) {
  if (value.is_object()) {
    Value out = Value::object();
    for (const std::string& name : fields) {
      if (const Value* found = envelopeFieldValue(value, name)) out[name] = *found;
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& item : value) out.push_back(SelectFields(item, fields));
    return out;
  }
  return value;
}

}  // namespace sellbox::output

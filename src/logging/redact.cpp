#include "logging/redact.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::logging {

namespace {

using Json = nlohmann::ordered_json;

void sortMembers(Json& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& [key, member] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const std::string& key : keys) sorted[key] = std::move(object.at(key));
  object = std::move(sorted);
}

bool replaced(const Json& member, RedactOptions::Replace replace) {
  if (replace == RedactOptions::Replace::NonNull) return !member.is_null();
  return !member.is_object() && !member.is_array();
}

}  // namespace

bool RedactSecretMembers(Json& value, const RedactOptions& options) {
  bool changed = false;
  if (value.is_object()) {
    if (options.sortKeys) sortMembers(value);
    for (auto& [key, member] : value.items()) {
      if (IsSensitiveKey(key) && replaced(member, options.replace)) {
        member = std::string(options.marker);
        changed = true;
      } else {
        changed = RedactSecretMembers(member, options) || changed;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) changed = RedactSecretMembers(element, options) || changed;
  } else if (options.nestedText && value.is_string()) {
    const std::string_view trimmed = strutil::TrimView(value.get_ref<const std::string&>());
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      if (auto nested = jsonstrict::Decode(trimmed); nested && (nested->is_object() || nested->is_array())) {
        changed = RedactSecretMembers(*nested, options);
        value = jsonstrict::Encode(*nested);
      }
    }
  }
  return changed;
}

}  // namespace sellbox::logging

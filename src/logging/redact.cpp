/*
 * Walks a JSON value in place and overwrites secret-named members with a marker. Each key is
 * normalised, then matched against exceptions before secret words; the options decide whether that
 * kind of value is replaced or walked further. Recursion carries the same options through objects,
 * arrays and, on request, JSON held in strings, and reports whether anything below was replaced.
 */
#include "logging/redact.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::logging {

namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so inserting the members again by sorted key is what orders
// them.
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
  switch (replace) {
    case RedactOptions::Replace::Any:
      return true;
    case RedactOptions::Replace::NonNull:
      return !member.is_null();
    case RedactOptions::Replace::Scalars:
      break;
  }
  return !member.is_object() && !member.is_array();
}

bool anyOf(std::string_view key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

bool IsSensitiveKey(std::string_view rawKey) {
  std::string key;
  for (const char c : strutil::TrimView(rawKey)) {
    if (c == '_' || c == '-' || c == '.') continue;
    key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Counts, cursors and statuses that name a secret word but hold none; a
  // cursor blanked could not be sent back for the next page.
  if (anyOf(key, {"tokencount", "totaltokens", "cookiepolicy", "passwordstrength", "authorizationstatus",
                  "businesspasswordstatus"})) {
    return false;
  }
  // Both ends must match: nextPageToken becomes "nextpagetoken" and passes, while
  // nextPageTokenSecret goes on to the word search and is secret.
  if (key.ends_with("token") && (key.starts_with("nextpage") || key.starts_with("continuation"))) return false;
  for (std::string_view word : {"token", "secret", "password", "credential", "cookie", "authorization", "apikey"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  // Only as the last word: a sessionId or signatureMethod names no secret.
  return key.ends_with("session") || key.ends_with("signature");
}

bool RedactSecretMembers(Json& value, const RedactOptions& options) {
  bool changed = false;
  if (value.is_object()) {
    // Sorting replaces the whole object, so it comes before the loop takes references to members;
    // it does not count as a change.
    if (options.sortKeys) sortMembers(value);
    for (auto& [key, member] : value.items()) {
      if (IsSensitiveKey(key) && replaced(member, options.replace)) {
        member = std::string(options.marker);
        changed = true;
      } else {
        // The call stands left of || so that an earlier replacement cannot short-circuit the walk
        // of later members.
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
        // Written back even when nothing inside was replaced. The assignment ends the string that
        // trimmed views, so trimmed must not be read afterwards.
        value = jsonstrict::Encode(*nested);
      }
    }
  }
  return changed;
}

}  // namespace sellbox::logging

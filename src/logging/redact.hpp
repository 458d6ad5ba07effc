// Secret-named members of a JSON value replaced by a marker, the one walk
// behind every place that stores or prints a value a caller gave or a
// service answered. A member is secret-named when IsSensitiveKey says so.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sellbox::logging {

struct RedactOptions {
  // Which values of a secret-named member become the marker; a value not
  // replaced is walked like any other.
  enum class Replace {
    // Strings, numbers, booleans and null; an object or array is walked.
    Scalars,
    // Any value but null, an object or array whole.
    NonNull,
  };

  std::string_view marker = "[REDACTED]";
  Replace replace = Replace::Scalars;
  // Object members rebuilt in byte order of their keys, at every level.
  bool sortKeys = false;
  // A string that decodes as a JSON object or array (a reply carrying JSON
  // in its text) is redacted inside and written back re-encoded.
  bool nestedText = false;
};

// Redacts `value` in place; whether any member was replaced.
bool RedactSecretMembers(nlohmann::ordered_json& value, const RedactOptions& options = {});

}  // namespace sellbox::logging

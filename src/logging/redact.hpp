// Secret-named members of a JSON value replaced by a marker, the one walk
// behind every place that stores or prints a value a caller gave or a
// service answered. A member is secret-named when IsSensitiveKey says so,
// the one rule for which keys hold secrets.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/secrets.hpp"

namespace sellbox::logging {

// Whether the value under `key` is a secret. The key is read trimmed, in
// any case and with '_', '-' and '.' left out, so access_token,
// X-Access-Token and accessToken are one key. A key that holds a token,
// secret, password, credential, cookie, authorization or API key anywhere
// in its name is secret, as is one that ends in "session" or "signature";
// a key that only says something about a secret (tokenCount, totalTokens,
// cookiePolicy, passwordStrength, authorizationStatus) or is a paging
// cursor the caller sends back (nextPageToken, continuation_token) is not.
[[nodiscard]] bool IsSensitiveKey(std::string_view key);

struct RedactOptions {
  // Which values of a secret-named member become the marker; a value not
  // replaced is walked like any other.
  enum class Replace {
    // Strings, numbers, booleans and null; an object or array is walked.
    Scalars,
    // Any value but null, an object or array whole.
    NonNull,
    // Every value, null, an object or array whole.
    Any,
  };

  std::string_view marker = errors::kRedactedMarker;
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

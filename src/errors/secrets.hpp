// The secret values this process holds (gateway and chat tokens, saved
// logins, the debug token), so that every text it prints, logs, stores or
// sends can have them masked wherever they occur, whatever key, if any,
// stands before them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace sellbox::errors {

// Shorter values are not remembered: they would mask common words.
inline constexpr std::size_t kMinSecretLength = 8;

// Remembers `value` (trimmed) for the rest of the process, with the forms it
// takes inside a URL (percent-encoded) and inside JSON text (escaped). Blank
// or short values are ignored. Thread-safe; a value already known costs one
// lookup under a shared lock.
void RegisterSecret(std::string_view value);

// `text` with every occurrence of a remembered secret replaced by
// "[REDACTED]", the marker of the key=value redaction; occurrences that
// overlap or touch become one marker. Thread-safe; without any secret
// remembered it only copies.
[[nodiscard]] std::string MaskRegisteredSecrets(std::string_view text);

// The same over every string of a JSON value, in place (object keys kept).
void MaskRegisteredSecretsIn(nlohmann::ordered_json& value);

// Forgets every remembered secret; for tests.
void ForgetRegisteredSecrets();

}  // namespace sellbox::errors

// The secret values this process holds (gateway and chat tokens, saved
// logins, the debug token), so that every text it prints, logs, stores or
// sends can have them masked wherever they occur, whatever key, if any,
// stands before them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sellbox::errors {

// Shorter values are not remembered: they would mask common words.
inline constexpr std::size_t kMinSecretLength = 8;

// Remembers `value` (trimmed; any bytes, text or not) for the rest of the
// process, with the forms it takes inside a URL (percent-encoded), inside
// JSON text (escaped), in standard and URL-safe Base64 (padded or not) and
// in hexadecimal (either case); "Bearer <value>" holds the raw form. Blank or
// short values are ignored. Thread-safe; a value already known costs one
// lookup under a shared lock.
void RegisterSecret(std::string_view value);
// The same with another lower bound on the length, for values known to be
// secrets by where they came from.
void RegisterSecret(std::string_view value, std::size_t minLength);

// `text` with every occurrence of a remembered secret replaced by
// "[REDACTED]", the marker of the key=value redaction; occurrences that
// overlap or touch become one marker. One pass over the text, whatever the
// number of secrets and forms, that looks at one position in every few. Thread-safe; without any secret remembered it
// only copies.
[[nodiscard]] std::string MaskRegisteredSecrets(std::string_view text);

// For a stream cut into pieces: appends `text` masked to `out` and returns
// how many bytes of it were taken. The rest (shorter than the longest form)
// may be the start of a secret that the next piece completes: the caller
// keeps it and passes it again in front of that piece, or hands the last
// piece to MaskRegisteredSecrets. Without any secret it takes everything.
[[nodiscard]] std::size_t MaskRegisteredSecretsPrefix(std::string_view text, std::string& out);
// The same, handing the masked text to `emit` piece by piece (parts of
// `text` and markers) rather than copying it.
[[nodiscard]] std::size_t MaskRegisteredSecretsPrefix(std::string_view text,
                                                      const std::function<void(std::string_view)>& emit);

// The same over every string of a JSON value, in place (object keys kept).
void MaskRegisteredSecretsIn(nlohmann::ordered_json& value);

// The environment variables through which this program is handed secrets:
// the gateway token and its debug twin, the chat and debug tokens, the Wexo
// access key and the host gateway's token.
[[nodiscard]] bool IsSecretEnvironmentName(std::string_view name);
// Remembers the values of those variables (at least kMinNamedSecretLength
// long: they are known to be secrets, so a short one is still masked).
// Called once at start-up, before anything is printed or a child started.
void RegisterEnvironmentSecrets();
inline constexpr std::size_t kMinNamedSecretLength = 6;

// Whether `text` holds a remembered secret.
[[nodiscard]] bool ContainsRegisteredSecret(std::string_view text);

// Forgets every remembered secret; for tests.
void ForgetRegisteredSecrets();

}  // namespace sellbox::errors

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

// What stands where a secret was, in every text and JSON value this
// program redacts.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Shorter values are not remembered: they would mask common words.
inline constexpr std::size_t kMinSecretLength = 8;

// Remembers `value` (trimmed; any bytes, text or not) for the rest of the
// process, with its forms in standard and URL-safe Base64 (padded or not)
// and in hexadecimal (either case); "Bearer <value>" holds the raw form.
// Each form is found however a text escapes its bytes: percent-encoded
// (either case, any bytes escaped or left plain), JSON `\u` and other escapes,
// HTML numeric and the five named entities, in any mix. Blank or short values
// are ignored. Thread-safe; a value already known costs one lookup under a
// shared lock.
void RegisterSecret(std::string_view value);
// The same with another lower bound on the length, for values known to be
// secrets by where they came from.
void RegisterSecret(std::string_view value, std::size_t minLength);

// Remembers the credential a Basic authorization header carries for `user`
// and `secret` (the Base64 of "user:secret"), as a secret of its own.
void RegisterBasicCredential(std::string_view user, std::string_view secret);

// Secrets at least this long (or holding white space of their own) are also
// found broken by white space; a shorter one broken apart could be ordinary
// words and numbers ("abcd 1234"), so it is found only whole.
inline constexpr std::size_t kMinSpacedSecretLength = 16;

// `text` with every occurrence of a remembered secret replaced by
// kRedactedMarker, as a secret-named pair or member is, also where
// characters that draw nothing (Unicode format characters such as U+200B,
// U+00AD, U+2060, U+FEFF, and the other zero-width ones, as written or
// escaped) stand inside it, and, for a secret of kMinSpacedSecretLength,
// where runs of white space (as written or escaped: a line break, CRLF, a
// blank, U+3000, or '+', a form-encoded blank) break it, so no later fold of
// the breaks into blanks shows it; occurrences that
// overlap or touch become one marker, and an escape that a secret's bytes
// begin or end inside is masked whole. One pass that reads the text's
// escapes back (a copy only when it holds one), then a search of that and
// of the text as written that looks at one position in every few, whatever
// the number of secrets and forms. Thread-safe; without any secret
// remembered it only copies.
[[nodiscard]] std::string MaskRegisteredSecrets(std::string_view text);

// For a stream cut into pieces: appends `text` masked to `out` and returns
// how many bytes of it were taken. The rest (no longer than the longest form with
// each of its bytes escaped, and the white space between them)
// may be the start of a secret that the next piece completes: the caller
// keeps it and passes it again in front of that piece, or hands the last
// piece to MaskRegisteredSecrets (an escape cut at the end is kept whole
// too). Without any secret it takes everything.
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

// Secret hygiene of site projects: the blanking of keys, tokens and
// connection strings in every text shown from a project's processes, and
// the scan of a project's source tree for secrets that should not be there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sellbox::sitebuilder {

// The text with the secrets the process holds (errors::MaskRegisteredSecrets),
// payment keys, access tokens, database addresses, web tokens
// and secret-looking assignments replaced by "[REDACTED]"; key prefixes and
// assignment names stay so the reader still sees what was there.
[[nodiscard]] std::string Redact(std::string_view text);

struct SecretFinding {
  std::string file;     // relative to the scanned root
  std::string pattern;  // name of the scan pattern
  std::string sample;   // the first match, redacted, at most 120 bytes
};

struct SecretScanResult {
  bool ok = true;
  std::string code;
  std::string scannedRoot;
  std::vector<SecretFinding> findings;
};

inline constexpr int kMaxSecretFindings = 50;
inline constexpr std::int64_t kMaxScannedFileBytes = 262144;

// Walks the tree in name order, past dependency and build trees, reading
// text files of at most 256 KiB; stops at 50 findings. Never fails: what
// cannot be read is passed over.
[[nodiscard]] SecretScanResult ScanSecretHygiene(const std::string& root);

// {"ok","code","scannedRoot","findings"}; findings null when there are none.
[[nodiscard]] nlohmann::ordered_json SecretScanResultJSON(const SecretScanResult& result);

// The last maxBytes (65,536 when 0 or less) of the file's redacted text
// (redacted before the cut, so no secret is shown in part); "" on any
// failure. The cut may split a multi-byte character.
[[nodiscard]] std::string ReadTail(const std::string& path, std::int64_t maxBytes);

}  // namespace sellbox::sitebuilder

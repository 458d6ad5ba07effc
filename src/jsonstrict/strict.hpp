// Strict reading of the program's own file formats (manifests, state files,
// receipts): exactly one document, no key twice in any object and, when the
// caller lists its fields, no unknown top-level key. No depth or token
// limits apply here; these files are written by the program itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// Fails with "duplicate JSON object key" (any depth, compared after
// unescaping), "multiple JSON values", or the decoder's own syntax error.
[[nodiscard]] std::expected<void, DecodeError> RejectDuplicateKeys(std::string_view text);

struct StrictOptions {
  // Numbers keep their exact decimal text; off, they become doubles.
  bool use_number = true;
  // With disallow_unknown_fields, a top-level object key outside
  // known_fields fails with `json: unknown field "k"`.
  bool disallow_unknown_fields = false;
  std::vector<std::string> known_fields;
};

// The one value of `text`, checked as above; the caller maps it into its
// record.
[[nodiscard]] std::expected<Value, DecodeError> DecodeOne(std::string_view text, const StrictOptions& options);

// DecodeOne with exact numbers and unknown fields allowed.
[[nodiscard]] std::expected<Value, DecodeError> DecodeAny(std::string_view text);

}  // namespace sellbox::jsonstrict

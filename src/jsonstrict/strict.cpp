/*
 * Runs the general decoder with duplicate keys refused and the limits switched off, then adds the
 * check for unknown fields. Both public checks pass through one helper, so they fail with the same
 * texts.
 */
#include "jsonstrict/strict.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace sellbox::jsonstrict {

namespace {

std::expected<Value, DecodeError> decodeStrict(std::string_view text, bool use_number) {
  DecodeOptions options;
  options.reject_duplicate_keys = true;
  options.max_depth = 0;
  options.max_tokens = 0;
  options.numbers = use_number ? NumberMode::Exact : NumberMode::Native;
  auto value = Decode(text, options);
  if (!value && value.error().kind == DecodeErrorKind::DuplicateKey) {
    // Only the wording changes; the error's kind and its other fields stay as the decoder set
    // them.
    value.error().message = "duplicate JSON object key";
  }
  return value;
}

}  // namespace

std::expected<void, DecodeError> RejectDuplicateKeys(std::string_view text) {
  // The decoded value is dropped; only whether decoding succeeded matters here.
  auto value = decodeStrict(text, true);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

std::expected<Value, DecodeError> DecodeOne(std::string_view text, const StrictOptions& options) {
  auto value = decodeStrict(text, options.use_number);
  if (!value) return value;
  // Looks at the top level only: nested keys are not checked, and an array or scalar passes
  // whatever known_fields holds.
  if (options.disallow_unknown_fields && value->is_object()) {
    for (const auto& [key, _] : value->items()) {
      const auto& known = options.known_fields;
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        DecodeError err;
        err.message = fmt::format("json: unknown field \"{}\"", key);
        return std::unexpected(std::move(err));
      }
    }
  }
  return value;
}

std::expected<Value, DecodeError> DecodeAny(std::string_view text) { return DecodeOne(text, StrictOptions{}); }

}  // namespace sellbox::jsonstrict

/*
 * Turns input files and upstream payloads into JSON values, and builds the errors and timestamps
 * that go with them. File input runs from the injected reader through encoding conversion, the
 * repeated-key check and parsing, and ends as a value paired with its key-sorted text. Payloads
 * take a shorter path in which null stands for no value. The functions keep no state between
 * calls; what varies comes in through their arguments, the clock included.
 */
#include "app/ulvoqmv/flow_deps_pending.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::ulvoqmv {

// Callers tell these errors apart by subreason, as the reason is fixed. A blank hint is omitted.
errors::Error validationError(std::string message, std::string subreason, std::string hint) {
  errors::Options opts{errors::WithReason("invalid_parameter_value"), errors::WithSubreason(std::move(subreason))};
  if (!strutil::Blank(hint)) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

errors::Error requiredError(std::string_view flag) {
  // Only the copy used for the subreason loses its dashes: "--input" reads "--input is required"
  // in the message and "missing_input" in the subreason.
  std::string_view name = flag;
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return errors::NewValidation(fmt::format("{} is required", flag),
                               {errors::WithReason("missing_required_parameter"),
                                errors::WithSubreason("missing_" + std::string(name))});
}

errors::Error upstreamResponseError(std::string message, std::string subreason) {
  return errors::NewAPI(std::move(message), {errors::WithReason("mcp_upstream_rejected"),
                                             errors::WithSubreason(std::move(subreason)), errors::WithRetryable(false)});
}

// Now is optional; an empty function tests false and the system clock is used.
std::string flowTimestamp(const Dependencies& deps) {
  return strutil::FormatRFC3339(deps.Now ? deps.Now() : std::chrono::system_clock::now(), 0);
}

std::expected<Json, errors::Error> decodeJSONText(std::string_view bytes) {
  auto text = textencoding::DecodeJSONToUTF8(bytes, textencoding::PlatformJSONDecodeOptions());
  // The converter's error is kept as the cause under a fixed message.
  if (!text) return std::unexpected(errors::Wrapf("unsupported JSON text encoding", text.error()));
  // Runs on the text because parsing would already have merged the repeated keys.
  if (auto dup = jsonstrict::RejectDuplicateKeys(*text); !dup) return std::unexpected(errors::New(dup.error().message));
  auto doc = jsonstrict::DecodeAny(*text);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  return std::move(*doc);
}

// Stops at the first failure. An unreadable file, an empty one and an undecodable one each get
// their own subreason.
std::expected<StrictJSON, errors::Error> readStrictJSON(FileReader& reader, std::string_view path,
                                                        std::int64_t limit) {
  if (strutil::Blank(path)) return std::unexpected(requiredError("--input"));
  auto bytes = reader.ReadFile(path, limit);
  if (!bytes) {
    return std::unexpected(validationError("cannot read input JSON", "input_file_unreadable",
                                           "Check that --input points to a readable file."));
  }
  if (bytes->empty()) {
    return std::unexpected(validationError("input JSON is empty", "empty_input_file",
                                           "Provide one JSON object or a non-empty array of objects."));
  }
  auto doc = decodeJSONText(*bytes);
  if (!doc) {
    // Covers each way decodeJSONText can fail, encoding and repeated keys included; its detailed
    // message is not passed on.
    return std::unexpected(validationError("input file must contain exactly one valid JSON value", "invalid_json",
                                           "Remove trailing data and fix the JSON syntax."));
  }
  StrictJSON out;
  // Encoded before the next line moves the document away.
  out.Normalized = jsonstrict::Encode(*doc, {.sort_keys = true});
  out.Value = std::make_shared<Json>(std::move(*doc));
  return out;
}

// A text is parsed once, and its text "null" comes back as the same null that marks a missing or
// blank payload. Values that are neither null nor text are returned as they are.
std::expected<Json, errors::Error> normalizeJSONPayload(const Json& payload) {
  if (payload.is_null()) return Json();
  if (payload.is_string()) {
    const auto& s = payload.get_ref<const std::string&>();
    if (strutil::Blank(s)) return Json();
    auto doc = jsonstrict::DecodeAny(s);
    if (!doc) return std::unexpected(errors::New("upstream returned invalid JSON data"));
    return std::move(*doc);
  }
  return payload;
}

// Numbers and booleans count as content, so 0 and false are not empty.
bool payloadEmpty(const Json& payload) {
  if (payload.is_null()) return true;
  if (payload.is_object() || payload.is_array()) return payload.empty();
  if (payload.is_string()) return strutil::Blank(payload.get_ref<const std::string&>());
  return false;
}

// Text and number forms of an id meet here: " 7 " and 7 both give "7". Other kinds give "".
std::string scalarID(const Json& value) {
  if (value.is_string()) return strutil::Trim(value.get_ref<const std::string&>());
  if (jsonstrict::IsNumber(value)) return jsonstrict::NumberText(value);
  return "";
}

std::expected<void, errors::Error> rejectFrameworkOutputCollision(cobracmd::Command&,
                                                                  const std::vector<std::string>&) {
  return {};
}

std::expected<void, errors::Error> rejectFrameworkOutputTreeCollision(cobracmd::Command&,
                                                                      const std::vector<std::string>&) {
  return {};
}

}  // namespace sellbox::app::ulvoqmv

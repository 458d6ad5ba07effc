/*
 * Reads one JSON object from the command's input and converts its members to the types in the
 * tool's schema. collectStdinParams drives the work: it picks the reader, has the text read,
 * decoded and parsed, normalizes the object, then converts it key by key. An empty optional means
 * nothing was supplied and is kept apart from an error all the way up. Reading uses up the stream,
 * so only one consumer can have its bytes.
 */
#include "cli/params/stdin_params.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/compat/compat_prepare.hpp"
#include "cli/params/params_file.hpp"
#include "cli/shared/reasons.hpp"
#include "strutil/strutil.hpp"
#include "validate/json.hpp"

namespace sellbox::cli {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kReadHint = "Pipe one JSON object into stdin, or use --json-file <file.json>.";

}  // namespace

// An empty hint or an empty cause adds nothing to the error, so callers pass {} when no underlying
// error exists.
errors::Error stdinParamsValidationError(std::string message, std::string subreason, std::string hint,
                                         errors::Error cause) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// The stream still belongs to the command. A null command gives a null reader, which
// stdinMayHaveData treats as no data.
std::istream* commandInputReader(cobracmd::Command* cmd) { return cmd == nullptr ? nullptr : &cmd->InOrStdin(); }

// Compares addresses, so another stream object does not count even if it shares the buffer of
// std::cin.
bool isProcessStdin(const std::istream* reader) { return reader == &std::cin; }

// Each request is cut to the room left: with a limit of 100000 the first asks for 65536 bytes and
// the second for 34464. A limit of 0 returns empty text without touching the stream.
std::expected<std::string, errors::Error> readStreamLimited(std::istream& in, std::size_t limit) {
  std::string data;
  std::array<char, 65536> buffer{};
  while (data.size() < limit && in.good()) {
    std::size_t want = std::min(buffer.size(), limit - data.size());
    in.read(buffer.data(), static_cast<std::streamsize>(want));
    // The last block is often short and sets the end and fail bits, yet its bytes are valid, so
    // gcount decides how much is kept.
    data.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Tests bad() and not fail(), because an ordinary end of input sets the fail bit too. On an
  // error the bytes read so far are dropped.
  if (in.bad()) return std::unexpected(errors::New("read error on input stream"));
  return data;
}

// Keeps a command started at a terminal from waiting for typed input. Character devices include
// /dev/null as well as terminals, so both count as no data. True is no promise: an empty pipe also
// passes, and a pipe held open makes the later read wait.
bool stdinMayHaveData(const std::istream* reader) {
  if (reader == nullptr) return false;
  if (!isProcessStdin(reader)) return true;
  struct stat st {};
  if (::fstat(0, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

std::expected<std::optional<json>, errors::Error> readParamsStdinWithOptions(std::istream* reader,
                                                                       const textencoding::JSONDecodeOptions& decode) {
  if (!stdinMayHaveData(reader)) return std::nullopt;
  // Asks for one byte more than allowed. Input of exactly kMaxParamInputBytes passes, while
  // anything longer is noticed without reading the rest.
  auto bytes = readStreamLimited(*reader, kMaxParamInputBytes + 1);
  if (!bytes) {
    return std::unexpected(stdinParamsValidationError(
        fmt::format("read stdin JSON parameters: {}", bytes.error().Text()), "stdin_params_read_failed",
        std::string(kReadHint), bytes.error()));
  }
  if (bytes->size() > kMaxParamInputBytes) {
    return std::unexpected(stdinParamsValidationError("stdin JSON parameters exceed 10 MB limit",
                                                      "stdin_params_too_large",
                                                      "Use a smaller stdin payload, or split the request.", {}));
  }
  // Decoding follows the size check, so the limit applies to the raw bytes, not to the UTF-8
  // result.
  auto text = textencoding::DecodeJSONToUTF8(*bytes, decode);
  if (!text) {
    return std::unexpected(stdinParamsValidationError(
        fmt::format("decode stdin JSON parameter encoding: {}", text.error().Text()),
        textencoding::LegacyDecodeToUTF8WouldFail(*bytes) ? "stdin_params_read_failed" : "stdin_params_invalid_json",
        "Pipe UTF-8 or UTF-16 JSON text into stdin. Across PowerShell versions, encode redirected JSON with "
        "`[Text.UTF8Encoding]::new($false)`. UTF-8 takes precedence; ambiguous legacy encodings are not guessed, and "
        "invalid legacy bytes fail closed.",
        text.error()));
  }
  // Must come before parsing: a lone newline from a pipe means no parameters here, but the parser
  // would be handed text with no JSON value in it.
  if (strutil::TrimView(*text).empty()) return std::nullopt;
  auto value = validate::DecodeSingleJSONValue(*text);
  if (!value) {
    // Separates input with more than one value, such as {} {}, from other syntax errors so that
    // the hint can name the mistake. The subreason is the same for both.
    const auto* positioned = errors::As<validate::JSONDecodeError>(value.error());
    if (positioned != nullptr && positioned->Expectation == validate::kExpectOneJSONValue) {
      return std::unexpected(stdinParamsValidationError(
          fmt::format("stdin must contain one JSON object: {}", value.error().Text()), "stdin_params_invalid_json",
          "Pipe one JSON object into stdin, not multiple JSON values.", value.error()));
    }
    return std::unexpected(stdinParamsValidationError(
        fmt::format("stdin must contain valid JSON parameters: {}", value.error().Text()), "stdin_params_invalid_json",
        "Pipe a single JSON object keyed by schema parameter name into stdin.", value.error()));
  }
  if (!value->is_object()) {
    return std::unexpected(stdinParamsValidationError(
        "stdin must contain a JSON object", "stdin_params_not_json_object",
        "Pipe business parameters as an object like {\"field\":\"value\"}, not an array or scalar.", {}));
  }
  // Takes the text, not the parsed value, because a parsed object holds each key once and no
  // longer shows that one was written twice.
  if (auto ok = RefuseAmbiguousJSONText(*text, {"the JSON on standard input", "standard input", "stdin_params"});
      !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional<json>(std::move(*value));
}

// Piping {} returns an empty object, while piping nothing returns an empty optional, so callers
// can tell the two apart. The first bad key ends the call and no partial result is returned.
std::expected<std::optional<json>, errors::Error> collectStdinParams(cobracmd::Command* cmd, const FlagHintIndex& hints,
                                                               const ir::Tool& tool) {
  auto read = readParamsStdinWithOptions(commandInputReader(cmd), defaultDynamicJSONInputDependencies().Decode);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  // Runs before the schema lookup, so the unknown-key check sees the normalized object rather than
  // the keys as piped.
  auto object = normalizeCompatibilityInput(std::move(**read), tool);
  if (!object) return std::unexpected(object.error());
  json params = json::object();
  for (auto& [key, value] : object->items()) {
    const ir::Property* property = nullptr;
    if (tool.InputSchema) {
      auto it = tool.InputSchema->Properties.find(key);
      if (it != tool.InputSchema->Properties.end()) property = &it->second;
    }
    // Without a schema no key can be found, so any key at all is refused and only an empty object
    // passes.
    if (property == nullptr) {
      return std::unexpected(errors::NewValidation(
          fmt::format("stdin JSON contains unknown parameter {}", strutil::Quote(key)),
          {errors::WithReason(reasons::kUnknownParameter), errors::WithSubreason("unknown_stdin_parameter"),
           errors::WithHint("Remove the key from stdin JSON or run `sellbox schema <command.path> --format json` to "
                            "inspect accepted parameters.")}));
    }
    auto converted =
        normalizeStructuredParamValue(key, std::move(value), kValueSourceStdin, *property, flagHintFor(hints, key));
    if (!converted) return std::unexpected(converted.error());
    params[key] = std::move(*converted);
  }
  return std::optional<json>(std::move(params));
}

}  // namespace sellbox::cli

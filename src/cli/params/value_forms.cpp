/*
 * Turns the text given for a parameter into a JSON value, understanding @file, @-, @@ as an
 * escape, @null and @empty. ResolveTyped handles the last two itself, has Resolve fetch the text
 * for the rest, then parses it as JSON for array and object types or keeps it as a string.
 * Standard input can be read once per resolver, so the parameters of one command must share a
 * resolver; a second one would not know that the stream was used up.
 */
#include "cli/params/value_forms.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/params/normalize.hpp"
#include "cli/params/params_file.hpp"
#include "cli/params/stdin_params.hpp"
#include "cli/shared/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/json.hpp"
#include "validate/path.hpp"

namespace sellbox::cli {

using json = nlohmann::ordered_json;

// One call per guard. A second parameter given as @- gets an error instead of silently receiving
// empty text.
std::expected<std::string, errors::Error> StdinGuard::ReadAll() {
  if (in_ == nullptr) return std::unexpected(errors::New("stdin not configured"));
  if (consumed_) return std::unexpected(errors::New("stdin already consumed"));
  // Set before reading, so a failed or oversized read also uses up the input. A retry would start
  // somewhere in the middle of the stream.
  consumed_ = true;
  auto bytes = readStreamLimited(*in_, kMaxParamInputBytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxParamInputBytes) {
    return std::unexpected(errors::NewValidation(
        "stdin input exceeds 10 MB limit",
        {errors::WithReason(reasons::kInvalidParameterValue),
         errors::WithHint("Use a smaller stdin payload or pass a file reference instead.")}));
  }
  return textencoding::DecodeToUTF8(*bytes);
}

// With no stream there is no guard: @- then fails as not configured, while inline text and files
// still work. The stream is not owned and must outlive the resolver.
InputResolver::InputResolver(std::istream* in) {
  if (in != nullptr) guard_.emplace(in);
}

// The order of the tests matters. "@@name" gives "@name", "@-" reads standard input, "@" alone and
// "a@b" stay as they are, and "@x.json" gives the contents of that file.
std::expected<std::string, errors::Error> InputResolver::Resolve(std::string_view text) {
  // Must precede the file case, or "@@x" would be opened as a file named "@x". Dropping one
  // character leaves the literal "@x".
  if (text.size() >= 2 && text.starts_with("@@")) return std::string(text.substr(1));
  if (text == "@-") {
    if (!guard_) return std::unexpected(errors::New("stdin not configured"));
    return guard_->ReadAll();
  }
  if (!text.starts_with("@") || text.size() == 1) return std::string(text);
  const std::string_view path = text.substr(1);
  // Reading uses the checked path, while error messages show the path as the user typed it.
  auto checked = validate::SafeInputPath(path);
  if (!checked) return std::unexpected(checked.error());
  auto bytes = readInputFileLimited(*checked);
  if (!bytes) {
    // Size errors are told apart so that the advice below about a missing or unreadable file is
    // not given for a file that is merely too big.
    if (isInputTooLargeError(bytes.error())) {
      return std::unexpected(errors::Wrap(fmt::format("read {}: {}", path, bytes.error().Text()), bytes.error()));
    }
    // A missing, unreadable or non-regular file is the caller's input, not an
    // internal failure.
    return std::unexpected(validate::UnreadableInputFileError(
        path, bytes.error(),
        fmt::format("Point @{} at an existing, readable regular file, or pass the value inline; use @- for "
                    "standard input.",
                    path)));
  }
  return textencoding::DecodeToUTF8(*bytes);
}

// @null and @empty are matched on the text as given, before anything is fetched. They are
// therefore never taken as file names, and a file containing "@null" does not produce null. To
// send that literal text, write "@@null".
std::expected<json, errors::Error> InputResolver::ResolveTyped(std::string_view name, std::string_view text,
                                                               const ir::Property& property, std::string_view flag) {
  // Applies to a property of any type; the schema is not consulted.
  if (text == "@null") return json(nullptr);
  const std::string type = normalizedPropertyType(property.Type);
  if (text == "@empty") {
    if (type == "string") return json("");
    return std::unexpected(errors::NewValidation(
        fmt::format("parameter {} only supports {} for string values", name, "@empty"),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("empty_sentinel_type_mismatch"),
         errors::WithHint(fmt::format("@empty only works for string parameters. Provide a valid {} value for --{} or "
                                      "put the field in --json-file.",
                                      property.Type, name))}));
  }
  auto resolved = Resolve(text);
  if (!resolved) return std::unexpected(resolved.error());

  if (type == "array" || type == "object") {
    const bool isArray = type == "array";
    const char* what = isArray ? "a JSON array" : "a JSON object";
    const std::string hint =
        isArray ? fmt::format("Prefer --json-file <file.json> for array values, or provide --{} '[...]' / --{} "
                              "@payload.json when shell quoting is safe.",
                              name, name)
                : fmt::format("Prefer --json-file <file.json> for object values, or provide --{} '{{...}}' / --{} "
                              "@payload.json when shell quoting is safe.",
                              name, name);
    // Builds the errors for text that does not parse and for a value of the wrong kind, so both
    // carry the same subreason and hint. The cause is added only when there is one.
    auto fail = [&](std::string message, errors::Error cause) {
      errors::Options options{errors::WithReason(reasons::kInvalidParameterValue),
                              errors::WithSubreason(isArray ? "invalid_json_array" : "invalid_json_object"),
                              errors::WithHint(hint)};
      if (cause) options.push_back(errors::WithCause(std::move(cause)));
      return std::unexpected(errors::NewValidation(std::move(message), options));
    };
    auto decoded = validate::DecodeSingleJSONValue(*resolved);
    if (!decoded) return fail(fmt::format("parameter {} expects {}: {}", name, what, decoded.error().Text()), decoded.error());
    // The kind must match exactly: {"a":1} is refused for an array. The plain word null is refused
    // here too, since it parses to neither kind; only @null gives null for these types.
    if (isArray ? !decoded->is_array() : !decoded->is_object()) {
      return fail(fmt::format("parameter {} expects {}", name, what), {});
    }
    // Checked as a parameter file is: the value must send what it says.
    const std::string shown = flag.empty() ? fmt::format("--{}", name) : std::string(flag);
    // Names the source in the message: --items @a.json is shown with its quoted reference, inline
    // text as --items alone. @- counts as a reference too, while the "@@" escape is inline text.
    const bool fromFile = text.starts_with("@") && !text.starts_with("@@");
    if (auto ok = RefuseAmbiguousJSONText(
            *resolved, {fromFile ? fmt::format("{} {}", shown, strutil::Quote(text)) : shown, shown, "flag_value"});
        !ok) {
      return std::unexpected(ok.error());
    }
    // The source is reported as inline even when the JSON came from a file or standard input.
    return normalizeStructuredParamValue(name, *decoded, kValueSourceInline, property, ir::FlagHint{});
  }
  // Bytes that are not UTF-8 would reach the service replaced, whichever
  // road (inline, @file, @-) brought them.
  if (!strutil::ValidUTF8(*resolved)) {
    const std::string shown = flag.empty() ? fmt::format("--{}", name) : std::string(flag);
    const bool fromInput = text.starts_with("@") && !text.starts_with("@@");
    // The offset is the length of the valid part: two good letters followed by a bad byte report
    // offset 2.
    return std::unexpected(errors::NewValidation(
        fmt::format("{}{} is not valid UTF-8 text (bad byte at offset {})", shown,
                    fromInput ? " " + strutil::Quote(text) : std::string(), strutil::ValidUTF8Prefix(*resolved)),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_utf8"),
         errors::WithDetails(json{{"flag", shown}}),
         errors::WithHint(fmt::format("Nothing was sent. Give {} as UTF-8 text.", shown))}));
  }
  // Case and surrounding blanks are ignored, so " NULL " becomes null, also when read from a file
  // or standard input. This holds for string parameters as well, which cannot receive the bare
  // word as text.
  if (strutil::EqualFold(strutil::TrimView(*resolved), "null")) return json(nullptr);
  // The untrimmed text is returned as a JSON string whatever the type: "42" for a numeric property
  // stays a string, and converting it is left to the caller.
  return json(std::move(*resolved));
}

// Shared ownership lets several holders use one resolver and so see the same record of whether
// standard input was read.
std::shared_ptr<InputResolver> newInputResolverForCommand(cobracmd::Command* cmd) {
  return std::make_shared<InputResolver>(commandInputReader(cmd));
}

// Passes no flag name, so ResolveTyped falls back to its default for that argument.
std::expected<json, errors::Error> resolveTypedWith(InputResolver& resolver, std::string_view name,
                                                    std::string_view text, const ir::Property& property) {
  return resolver.ResolveTyped(name, text, property);
}

}  // namespace sellbox::cli

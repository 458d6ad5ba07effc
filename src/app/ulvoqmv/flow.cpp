// The shared ground of the QMV commands: the dependency check, the error builders, batch flags, strict JSON input
// reading, payload normalisation and fingerprints, and refusals of outputs that collide with the framework's own.
// Every command reaches the gateway, the disk and the renderer only through its Dependencies, so tests swap all of
// them at once; a JSON null counts as no value wherever it comes from.
#include "app/ulvoqmv/flow.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <utility>

#include "app/ulvoqmv/reasons.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::ulvoqmv {

using Json = nlohmann::ordered_json;

// The null checks come first because the last step calls through deps.Capability. The clock is not
// among them: flowNow copes with an unset deps.Now. A failure of RequireRPC is handed back
// unchanged, so a caller sees either the incomplete-dependencies error or the capability's own.
std::expected<void, errors::Error> checkDependencies(const Dependencies& deps, std::string_view rpc) {
  if (!deps.Caller || !deps.Capability || !deps.Reader || !deps.Lister || !deps.Writer || !deps.ReceiptWriter ||
      !deps.PathValidator || !deps.Renderer) {
    return std::unexpected(errors::New("ulvo-qmv publishflow dependencies are incomplete"));
  }
  return deps.Capability->RequireRPC(rpc);
}

// The subreason is what tells one refusal from another, since the reason is the same for all
// errors built here. A blank hint is left off altogether rather than attached as empty text.
errors::Error validationError(std::string message, std::string subreason, std::string hint) {
  errors::Options opts{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason))};
  if (!strutil::Blank(hint)) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

// The message keeps the flag as the user types it, while the subreason drops the leading dashes:
// "--work_dir" gives "--work_dir is required" and "missing_work_dir". Dashes inside the name stay,
// so "--batch-size" would give "missing_batch-size". A label without dashes works as well.
errors::Error requiredError(std::string_view flag) {
  std::string_view bare = flag;
  while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
  return errors::NewValidation(fmt::format("{} is required", flag),
                               {errors::WithReason(reasons::kMissingRequiredParameter),
                                errors::WithSubreason("missing_" + std::string(bare))});
}

// Passes an empty Error as the cause, which tests false in the longer overload and so is not
// attached.
errors::Error upstreamResponseError(std::string message, std::string subreason) {
  return upstreamResponseError(std::move(message), std::move(subreason), errors::Error());
}

errors::Error upstreamResponseError(std::string message, std::string subreason, errors::Error cause) {
  // Marked as not retryable: the upstream did answer, and it is the content of the answer that is
  // refused.
  errors::Options opts{errors::WithReason(reasons::kMcpUpstreamRejected), errors::WithSubreason(std::move(subreason)),
                       errors::WithRetryable(false)};
  if (cause) opts.push_back(errors::WithCause(std::move(cause)));
  return errors::NewAPI(std::move(message), opts);
}

// Time is read through here so that an injected clock governs the timestamps built by
// flowTimestamp.
std::chrono::system_clock::time_point flowNow(const Dependencies& deps) {
  return deps.Now ? deps.Now() : std::chrono::system_clock::now();
}

std::string formatFlowTime(std::chrono::system_clock::time_point t) { return strutil::FormatRFC3339(t, 0); }

std::string flowTimestamp(const Dependencies& deps) { return formatFlowTime(flowNow(deps)); }

// The flag set is given the addresses of the fields, so `flags` must stay alive and in place for
// as long as cmd may parse or run. The defaults repeat those of BatchFlags and must be changed
// together with them. The names mix underscores and hyphens, and lookups such as the one in
// validateBatchModeFlags need the exact spelling.
void bindBatchFlags(Command& cmd, BatchFlags& flags) {
  cobracmd::FlagSet& f = cmd.Flags();
  f.BoolVar(&flags.Enabled, "batch", "", false, "Run the isolated ULVO QMV batch adapter");
  f.StringVar(&flags.WorkDir, "work_dir", "", "", "Parent work directory containing split_manifest.json");
  f.StringVar(&flags.Dirs, "dirs", "", "", "Comma-separated route names or @JSON-array file");
  f.IntVar(&flags.BatchIndex, "batch-index", "", 1, "1-based batch window index");
  f.IntVar(&flags.BatchSize, "batch-size", "", 50, "Maximum routes selected by the batch window");
  f.BoolVar(&flags.Force, "force", "", false, "Reprocess routes already checkpointed as complete");
}

std::expected<void, errors::Error> validateBatchModeFlags(Command& cmd, bool batch,
                                                         std::initializer_list<std::string_view> singleRouteFlags,
                                                         std::initializer_list<std::string_view> batchFlagNames) {
  // Walks the list that belongs to the other mode: with batch on, the single-route names are the
  // forbidden ones, and the reverse with batch off. The order of the list decides which flag is
  // reported when several are set.
  for (std::string_view name : batch ? singleRouteFlags : batchFlagNames) {
    cobracmd::Flag* flag = cmd.Flags().Lookup(name);
    // A name the command does not define is skipped, so one list can serve commands with different
    // flags. Changed decides, not the value, so a flag left at its default does not count as
    // mixing the modes.
    if (flag == nullptr || !flag->Changed) continue;
    return std::unexpected(
        validationError(fmt::format("--{} is not valid in this mode", name), "incompatible_batch_flag",
                        "Use single-route flags without --batch, or batch flags with --batch; do not mix the two "
                        "modes."));
  }
  return {};
}

// Blankness is tested after trimming and before cleaning, so a value of spaces counts as a missing
// flag and CleanPath is not asked to clean an empty path.
std::expected<std::string, errors::Error> validateBatchWorkDir(std::string_view workDir) {
  std::string trimmed = strutil::Trim(workDir);
  if (trimmed.empty()) return std::unexpected(requiredError("--work_dir"));
  return validate::CleanPath(trimmed);
}

// `label` serves both errors, and through requiredError it also shapes the subreason, so callers
// pass it as a flag name with its dashes.
std::expected<std::int64_t, errors::Error> parsePositiveInt64(std::string_view value, std::string_view label) {
  std::string_view text = strutil::TrimView(value);
  if (text.empty()) return std::unexpected(requiredError(label));
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // Three separate refusals meet here. "9223372036854775808" is one above the int64 maximum and
  // sets ec; "12x" parses as 12 but leaves `end` short of the text's end; "0" and "-5" parse fully
  // and fail the sign test. A leading "+" also fails, because from_chars does not accept it.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return std::unexpected(validationError(fmt::format("{} must be a positive int64", label), "invalid_integer",
                                           "Pass a positive base-10 integer without quotes or separators."));
  }
  return n;
}

// The static is built on the first call and shared afterwards, so decodeJSONText can wrap it and
// readStrictJSON can look for that same error. The reference stays valid until program exit.
const errors::Error& errUnsupportedJSONTextEncoding() {
  static const errors::Error sentinel = errors::New("unsupported JSON text encoding");
  return sentinel;
}

namespace {

// Searches depth first through the causes, so the sentinel is found however deeply it has been
// wrapped. An empty error matches nothing, which also ends the recursion on empty causes.
bool flowWrapsSentinel(const errors::Error& err, const errors::Error& sentinel) {
  if (!err) return false;
  if (err.SameValue(sentinel)) return true;
  for (const errors::Error& cause : err.Causes())
    if (flowWrapsSentinel(cause, sentinel)) return true;
  return false;
}

// Fixed notation without a precision yields the fewest digits that still read back as the same
// double, and never an exponent: 1e21 becomes "1000000000000000000000" and 0.1 stays "0.1". Ids
// need this, since an exponent form would not match the same id written out in digits.
std::string flowShortestDecimal(double d) {
  // Large enough for any finite double: the greatest has 309 integer digits, and the tiniest need
  // fewer than 330 characters with sign, point and leading zeros.
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buf.data(), end);
}

}  // namespace

// The steps build on each other: the bytes become UTF-8 first, then the text is searched for
// repeated keys, then it is parsed. The key check has to work on the text, because a parsed object
// holds one entry per key and the repetition would no longer show.
std::expected<Json, errors::Error> decodeJSONText(std::string_view bytes) {
  auto utf8 = textencoding::DecodeJSONToUTF8(bytes, textencoding::PlatformJSONDecodeOptions());
  if (!utf8) {
    const errors::Error& sentinel = errUnsupportedJSONTextEncoding();
    // The sentinel is the wrapped cause, and the decoder's own explanation survives only in the
    // message text. Callers must therefore recognise this failure by the cause, as readStrictJSON
    // does.
    return std::unexpected(errors::Wrap(fmt::format("{}: {}", sentinel.Text(), utf8.error().Text()), sentinel));
  }
  if (auto dup = jsonstrict::RejectDuplicateKeys(*utf8); !dup) return std::unexpected(errors::New(dup.error().message));
  auto value = jsonstrict::DecodeAny(*utf8);
  if (!value) return std::unexpected(errors::New(value.error().message));
  return std::move(*value);
}

// The checks run from cheap to costly and stop at the first failure, so each bad input gets one
// specific subreason. The underlying reader and parser messages are replaced by fixed texts.
std::expected<StrictJSON, errors::Error> readStrictJSON(const FileReader& reader, std::string_view path,
                                                        std::int64_t limit) {
  if (strutil::Blank(path)) return std::unexpected(requiredError("--input"));
  auto data = reader.ReadFile(path, limit);
  if (!data) {
    return std::unexpected(validationError("cannot read input JSON", "input_file_unreadable",
                                           "Check that --input points to a readable file."));
  }
  // Caught before decoding so that a file of zero bytes is reported as empty and not as a syntax
  // error. A file holding only whitespace passes this point and is left to the decoder.
  if (data->empty()) {
    return std::unexpected(validationError("input JSON is empty", "empty_input_file",
                                           "Provide one JSON object or a non-empty array of objects."));
  }
  // A second guard after the limit given to the reader, for a reader that returns more than it was
  // asked for. It counts the raw bytes, before any conversion to UTF-8. A limit of zero or less
  // turns this check off.
  if (limit > 0 && static_cast<std::int64_t>(data->size()) > limit) {
    return std::unexpected(validationError("input JSON exceeds the size limit", "input_file_too_large",
                                           "Keep the input JSON at or below 10 MiB."));
  }
  auto value = decodeJSONText(*data);
  if (!value) {
    // Splits encoding trouble from the other decoding failures, because the user's remedy differs:
    // saving the file in another encoding against correcting its content. Repeated keys fall into
    // the second group.
    if (flowWrapsSentinel(value.error(), errUnsupportedJSONTextEncoding())) {
      return std::unexpected(validationError("input file is not supported JSON text", "unsupported_json_encoding",
                                             "Use UTF-8, UTF-8 BOM, UTF-16LE, or UTF-16BE JSON."));
    }
    return std::unexpected(validationError("input file must contain exactly one valid JSON value", "invalid_json",
                                           "Remove trailing data and fix the JSON syntax."));
  }
  StrictJSON out;
  // Must run before the next line, which moves the value out. The sorted text makes inputs that
  // differ only in key order or spacing come out the same, while `decoded` keeps the order of the
  // file.
  out.normalized = jsonstrict::Encode(*value, {.sort_keys = true});
  out.decoded = std::move(*value);
  return out;
}

// Looks only at the outer shape, not at field names or values: {"a":null} passes, while {} and []
// fail, each with its own subreason.
std::expected<void, errors::Error> validateMaterialShape(const Json& value) {
  if (value.is_object()) {
    if (value.empty()) {
      return std::unexpected(
          validationError("material JSON object is empty", "empty_material_object", "Provide product material fields."));
    }
    return {};
  }
  if (value.is_array()) {
    if (value.empty()) {
      return std::unexpected(validationError("material JSON array is empty", "empty_material_array",
                                             "Provide at least one product material object."));
    }
    for (const Json& item : value) {
      // One bad item refuses the whole array: [{"a":1},{}] fails on its second item, and [1] fails
      // for not being an object.
      if (!item.is_object() || item.empty()) {
        return std::unexpected(validationError("material JSON array must contain non-empty objects",
                                               "invalid_material_array",
                                               "Remove primitive, null, and empty array items."));
      }
    }
    return {};
  }
  return std::unexpected(validationError("material JSON must be an object or an array of objects",
                                         "invalid_material_shape", "Wrap product fields in a JSON object."));
}

// Number literals are also held as binary values, to keep their exact digits, so is_binary alone
// would mistake a number for bytes.
bool isByteString(const Json& value) { return value.is_binary() && !jsonstrict::IsNumberLiteral(value); }

// A JSON null is no value, wherever it comes from.
std::expected<ir::JSONValue, errors::Error> normalizeJSONPayload(const ir::JSONValue& payload) {
  // Null and absent are folded together at the start, so the code below can dereference the
  // payload.
  if (!payload || payload->is_null()) return ir::JSONValue();
  std::string text;
  if (payload->is_string()) {
    text = payload->get_ref<const std::string&>();
  } else if (isByteString(*payload)) {
    const auto& bytes = payload->get_binary();
    text.assign(bytes.begin(), bytes.end());
  } else {
    // An object, array, number or boolean is already structured and needs no parsing.
    return payload;
  }
  if (strutil::Blank(text)) return ir::JSONValue();
  // Decodes one level only: a text holding {"a":1} becomes an object, but a text whose JSON is
  // itself a quoted string ends as that string. Unlike decodeJSONText, this makes no separate pass
  // for repeated keys.
  auto decoded = jsonstrict::DecodeAny(text);
  if (!decoded) return std::unexpected(errors::New("upstream returned invalid JSON data"));
  // The text "null" parses to a JSON null and must end up absent too, just like a null that
  // arrived directly.
  if (decoded->is_null()) return ir::JSONValue();
  return ir::JSONValue(std::move(*decoded));
}

// Only containers and texts can be empty here; 0 and false are real values and give false.
bool payloadEmpty(const ir::JSONValue& payload) {
  if (!payload || payload->is_null()) return true;
  const Json& v = *payload;
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_string()) return strutil::Blank(v.get_ref<const std::string&>());
  return false;
}

// Lets a caller pass the result of a key lookup straight in: a missing key, given as nullptr,
// yields the same "" as a value that is no id.
std::string scalarID(const Json* value) { return value == nullptr ? std::string() : scalarID(*value); }

// Brings ids that arrive as text or as number to one form, so " 42 " and 42 both give "42" and can
// be compared. Booleans, nulls, objects and arrays give "", which callers can treat as no id.
std::string scalarID(const Json& value) {
  if (value.is_string()) return strutil::Trim(value.get_ref<const std::string&>());
  // Literals keep the digits as they were received, so a long id does not pass through a double
  // and lose its last digits.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Infinity and NaN have no decimal digits, and without this they would turn into words posing
    // as ids.
    if (!std::isfinite(d)) return {};
    return flowShortestDecimal(d);
  }
  return {};
}

// The stored objects keep insertion order, so sorting is what makes {"b":1,"a":2} and
// {"a":2,"b":1} give one text. Absent and JSON null both encode as "null", hence their
// fingerprints are equal too.
std::string compactSortedJSON(const ir::JSONValue& value) {
  if (!value) return "null";
  return jsonstrict::Encode(*value, {.sort_keys = true});
}

std::string resultFingerprint(const ir::JSONValue& value) { return strutil::SHA256Hex(compactSortedJSON(value)); }

// An empty string means that no --output is in force, so a success must still be tested for
// emptiness. A path that fails the check is returned as an error and not treated as none.
std::expected<std::string, errors::Error> resolvedFrameworkOutput(Command& cmd) {
  cobracmd::Flag* flag = cmd.LookupFlag("output");
  if (flag == nullptr || !flag->value) return std::string();
  std::string value = flag->value->String();
  if (strutil::Blank(value)) return std::string();
  return validate::SafeOutputPathForFlag(value, "--output");
}

namespace {

// Compares device and inode together, as an inode number is unique only within its device. stat
// follows symbolic links, so two names for one file match, hard links included. If either path
// cannot be read the answer is false, which leaves files not yet created to the textual
// comparison.
bool flowSameFileOnDisk(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Checks each of `paths` as an output path (`what` names it in a refusal)
// and refuses with `message` and `hint` the first that `clashes(checked,
// output, outClean)` with the framework's --output; without --output
// nothing clashes.
template <class Clashes>
std::expected<void, errors::Error> refuseFrameworkOutputClash(Command& cmd, const std::vector<std::string>& paths,
                                                              std::string_view what, Clashes clashes,
                                                              std::string message, std::string hint) {
  auto output = resolvedFrameworkOutput(cmd);
  if (!output) return std::unexpected(output.error());
  // Returns before the loop, so without --output the business paths are not checked here at all.
  if (output->empty()) return {};
  const std::string outClean = validate::CleanPath(*output);
  for (const std::string& path : paths) {
    // Each path goes through the same check as --output before comparing, so both sides have the
    // same form. A path failing it ends the run with that error, even if a later one would clash.
    auto checked = validate::SafeOutputPathForFlag(path, what);
    if (!checked) return std::unexpected(checked.error());
    if (clashes(*checked, *output, outClean)) {
      return std::unexpected(validationError(std::move(message), "output_path_conflict", std::move(hint)));
    }
  }
  return {};
}

}  // namespace

std::expected<void, errors::Error> rejectFrameworkOutputCollision(Command& cmd,
                                                                 const std::vector<std::string>& paths) {
  return refuseFrameworkOutputClash(
      cmd, paths, "workflow artifact",
      [](const std::string& checked, const std::string& output, const std::string& outClean) {
        // The textual test covers files that do not exist yet; the disk test catches one existing
        // file reached under two names.
        return validate::CleanPath(checked) == outClean || flowSameFileOnDisk(checked, output);
      },
      "workflow artifact path conflicts with --output",
      "Use distinct paths for the command envelope and business artifact or receipt.");
}

std::expected<void, errors::Error> rejectFrameworkOutputTreeCollision(Command& cmd,
                                                                     const std::vector<std::string>& directories) {
  return refuseFrameworkOutputClash(
      cmd, directories, "workflow artifact directory",
      [](const std::string& checked, const std::string&, const std::string& outClean) {
        std::string base = validate::CleanPath(checked);
        // The slash test stops a shared name prefix from counting as containment: for base
        // "/w/state", "/w/state/r.json" is inside, but "/w/state2.json" has "2" at that position
        // and is not. The size test comes first so the index stays within the text. The root is
        // handled apart because it already ends in a slash, and every absolute path lies below it.
        return outClean == base ||
               (base == "/" ? true : outClean.size() > base.size() && outClean.compare(0, base.size(), base) == 0 &&
                                         outClean[base.size()] == '/');
      },
      "workflow-managed directory conflicts with --output",
      "Write the command envelope outside QMV state and publish_items directories.");
}

// An empty `a` returns `b` alone, since adding a slash would turn a relative path into an absolute
// one. A slash already ending `a` is not doubled: "w/" and "x" give "w/x". The result is not
// cleaned.
std::string joinFlowPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::unique_ptr<Command> newFlowCommand(std::string use, std::string shortText) {
  auto cmd = newNoArgsCommand(std::move(use), std::move(shortText));
  return cmd;
}

}  // namespace sellbox::app::ulvoqmv

// The `product-publish` local patch helpers: merge-patch applies a simple patch (one member per dotted path, an
// [index] for an array item, null deletes) to one product of the array infer-category wrote; validate-patch checks a
// patch against that array. Both are local only; a change that fails leaves the product as it was.
#include "app/productpublish/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/productpublish/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "execpipeline/publish/merge_patch.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::productpublish {
namespace {

using cobracmd::Command;

// Product and patch documents are a few levels deep; far more is hostile.
constexpr std::int64_t kMaxJSONDepth = 512;

// Used for input of the wrong shape or range. The path errors below are built with errors::New
// instead and carry no reason.
errors::Error invalidValue(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

// "[price]" or "[2]": the segment alone, as a one-element list.
std::string segmentText(const LegacyPathSegment& segment) {
  // A segment holds either a key or an index, so one that is not a string is read as an index.
  if (const auto* key = std::get_if<std::string>(&segment)) return "[" + *key + "]";
  return fmt::format("[{}]", std::get<std::size_t>(segment));
}

// The segment must hold an index, since std::get throws for a key. The setter also uses this
// message when the value is no array at all: a[0] on {"a":1} reports index 0 out of range.
errors::Error outOfRange(const LegacyPathSegment& segment) {
  return errors::New(fmt::format("path {}: array index {} out of range", segmentText(segment),
                                 std::get<std::size_t>(segment)));
}

// Reported when a key is applied to something that is not an object. For a.b on {"a":5} the
// message names [b], the step that failed, and not the whole path.
errors::Error expectedObject(const LegacyPathSegment& segment) {
  return errors::New(fmt::format("path {}: expected object", segmentText(segment)));
}

// The common starting point of both commands' contracts; each then adds its own inputs, samples
// and outputs.
StaticCommandContract helperContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  return c;
}

// The products infer-category wrote: an array of product objects. The
// example is one product in that shape, for a patch to be tried on.
StaticInputFile baseProductsInput(std::string name, std::string what) {
  return {std::move(name), "json", std::move(what) + " (one product object, or an array of them as "
          "infer_category_result.json holds, which infer-category writes)",
          staticInputSchema(R"({"type":["array","object"],"items":{"type":"object"},
  "example":[{"subject":"Stainless steel water bottle 500ml","categoryId":1,"attributes":{"color":"blue"}}]})"),
          ""};
}

}  // namespace

// The first character after trimming decides how the argument is read: "{" or "[" means the JSON
// itself, anything else a file path. A bare scalar such as 5 is therefore looked up as a file. The
// top-level type of a file's content is not checked here, so callers must test for the object or
// array they need.
std::expected<Json, errors::Error> readProductPublishJSONArg(std::string_view value, std::string_view name) {
  std::string text(strutil::TrimSpace(value));
  if (text.empty()) return std::unexpected(invalidValue(fmt::format("{} must not be empty", name)));
  if (text[0] != '{' && text[0] != '[') {
    SELLBOX_ASSIGN_OR_RETURN(std::string path, validate::SafeInputPathForFlag(text, fmt::format("--{}", name)));
    // The text now holds the file's content in place of its path, so one decoder call serves both
    // forms. The byte limit applies to files, not to inline JSON.
    SELLBOX_ASSIGN_OR_RETURN(text, textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes));
  }
  jsonstrict::DecodeOptions options;
  // Numbers the patch does not touch must come out as they were written, such as 1.50, so they are
  // not turned into doubles.
  options.numbers = jsonstrict::NumberMode::Exact;
  // The strict layer's nesting limit keeps a hostile file from costing more
  // than its size; passing it is the caller's input, as bad syntax is.
  options.max_depth = kMaxJSONDepth;
  auto decoded = jsonstrict::DecodeFirst(text, options);
  if (!decoded) {
    // Too much nesting and bad syntax share one reason but differ in subreason and hint, because
    // the caller has to do different things: flatten the document or correct it.
    const bool deep = decoded.error().kind == jsonstrict::DecodeErrorKind::Depth;
    return std::unexpected(errors::NewValidation(
        fmt::format("--{} is not valid JSON: {}", name, decoded.error().message),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(deep ? "json_too_deep" : "invalid_json"),
         errors::WithHint(deep ? fmt::format("Keep --{} nested at most {} levels deep.", name,
                                             kMaxJSONDepth)
                               : fmt::format("Fix the JSON syntax of --{}, then retry.", name))}));
  }
  return std::move(*decoded);
}

// Picks the one product to patch and returns a copy. An object is taken as it is and the index is
// ignored. For an array, a negative index stands for "not given" and works if there is exactly one
// element; with two products, index 1 picks the second and index 2 is refused.
std::expected<Json, errors::Error> selectProductPublishBaseObject(const Json& value, std::int64_t index) {
  if (value.is_object()) return value;
  if (!value.is_array()) return std::unexpected(invalidValue("base must be a JSON object or array"));
  const Json* picked = nullptr;
  if (index < 0) {
    if (value.size() != 1) return std::unexpected(invalidValue("base array has multiple elements; pass --index"));
    picked = &value[0];
  } else if (static_cast<std::uint64_t>(index) >= value.size()) {
    // The index is not negative on this branch, so the cast to unsigned cannot wrap.
    return std::unexpected(invalidValue(fmt::format("--index {} out of range (array length {})", index, value.size())));
  } else {
    picked = &value[static_cast<std::size_t>(index)];
  }
  // The index check says nothing about the element's type: [5] gets this far and is refused here.
  if (!picked->is_object()) return std::unexpected(invalidValue("base element must be a JSON object"));
  return *picked;
}

// Splits a path at its dots, then splits each part into an optional key and the indexes behind it:
// a.b[2][0] becomes a, b, 2, 0. A part without a well-formed index is one key, brackets included,
// so a[x] names the key "a[x]". Dots cannot be escaped, so a key that contains one cannot be
// reached. A successful result has at least one segment.
std::expected<std::vector<LegacyPathSegment>, errors::Error> parseProductPublishLegacyPath(std::string_view path) {
  if (path.empty()) return std::unexpected(errors::New(fmt::format("invalid path {}", strutil::Quote(path))));
  std::vector<LegacyPathSegment> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot. For "a." the start equals the path's length,
    // where substr is still allowed and gives an empty part.
    if (seg.empty()) {
      return std::unexpected(errors::New(fmt::format("invalid path {}: empty segment", strutil::Quote(path))));
    }
    // An index token: "[", one or more digits, "]".
    auto tokenAt = [&](std::size_t at, std::size_t& end) {
      if (at >= seg.size() || seg[at] != '[') return false;
      std::size_t i = at + 1;
      while (i < seg.size() && seg[i] >= '0' && seg[i] <= '9') ++i;
      // Refuses "[]", which has no digit, and "[12", which is not closed. `end` is set on success
      // alone, to the position just past the "]".
      if (i == at + 1 || i >= seg.size() || seg[i] != ']') return false;
      end = i + 1;
      return true;
    };
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      // Stops at the first well-formed index; what stands before it becomes the key, so a[x][0]
      // gives the key "a[x]" and the index 0.
      if (tokenAt(i, end)) {
        first = i;
        break;
      }
    }
    if (first == std::string_view::npos) {
      segments.emplace_back(std::string(seg));
    } else {
      // A part that starts with an index, such as [0], has no key to add.
      if (first > 0) segments.emplace_back(std::string(seg.substr(0, first)));
      std::size_t at = first;
      while (at < seg.size()) {
        // From the first index on, the part must be indexes to its end: a[0][1] passes, a[0]b does
        // not.
        if (!tokenAt(at, end)) {
          return std::unexpected(errors::New(fmt::format("invalid path {}: malformed bracket", strutil::Quote(path))));
        }
        std::size_t n = 0;
        // `end` lies past the bracket, so the loop covers the digits and stops before "]".
        for (std::size_t i = at + 1; i + 1 < end; ++i) {
          const std::size_t digit = static_cast<std::size_t>(seg[i] - '0');
          // Tests for overflow before multiplying, since unsigned arithmetic would wrap and
          // address a different item. With a 64-bit size_t, 18446744073709551615 is still accepted
          // and the next number is refused. Leading zeros do no harm: [007] is 7.
          if (n > (SIZE_MAX - digit) / 10) {
            return std::unexpected(
                errors::New(fmt::format("invalid path {}: malformed bracket", strutil::Quote(path))));
          }
          n = n * 10 + digit;
        }
        segments.emplace_back(n);
        at = end;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

// Rebuilds the value along the path: each level moves its child out, lets the recursion change it
// and puts the result back. `current` is the callee's own value, so on an error the half-moved
// tree is simply dropped. A null is handled at the last segment, before the recursion could store
// it. For a[1] set to null on {"a":[1,2]}, the inner call erases item 1 and the outer one stores
// [1] under a.
std::expected<Json, errors::Error> setProductPublishLegacyValue(Json current,
                                                                std::span<const LegacyPathSegment> segments,
                                                                const Json& value) {
  if (segments.empty()) return value;
  const LegacyPathSegment& segment = segments.front();
  const bool last = segments.size() == 1;
  if (const auto* index = std::get_if<std::size_t>(&segment)) {
    // The index must name an existing item. One equal to the length is refused too, so a path
    // cannot append.
    if (!current.is_array() || *index >= current.size()) return std::unexpected(outOfRange(segment));
    if (last && value.is_null()) {
      // Later items move down by one, and paths applied after this one see the new positions.
      current.erase(*index);
      return current;
    }
    // For the last segment the remaining span is empty, and the call returns the new value itself.
    SELLBOX_ASSIGN_OR_RETURN(Json inner,
                             setProductPublishLegacyValue(std::move(current[*index]), segments.subspan(1), value));
    current[*index] = std::move(inner);
    return current;
  }
  const std::string& key = std::get<std::string>(segment);
  if (!current.is_object()) return std::unexpected(expectedObject(segment));
  if (last) {
    if (value.is_null()) {
      // Erasing a key that is not there changes nothing and is not an error.
      current.erase(key);
    } else {
      // The value replaces what was there as a whole; an object is not merged into an existing
      // one.
      current[key] = value;
    }
    return current;
  }
  auto it = current.find(key);
  Json child;
  if (it == current.end()) {
    // There is a next segment, since the last one was handled above. A missing key is created when
    // a key follows but not when an index does, because a new array would have no item to address:
    // on {} the path a.b works and a[0] fails.
    if (std::holds_alternative<std::size_t>(segments[1])) {
      return std::unexpected(
          errors::New(fmt::format("path {}: key {} not found", segmentText(segment), strutil::Quote(key))));
    }
    child = Json::object();
  } else {
    // A key that exists is used whatever its value. A null under a is not replaced by an object,
    // so a.b then fails with "expected object".
    child = std::move(*it);
  }
  SELLBOX_ASSIGN_OR_RETURN(Json inner, setProductPublishLegacyValue(std::move(child), segments.subspan(1), value));
  current[key] = std::move(inner);
  return current;
}

// `segments` should not be empty: the setter would then return `value` in place of the whole root.
std::expected<void, errors::Error> setProductPublishLegacyPath(Json& root,
                                                               const std::vector<LegacyPathSegment>& segments,
                                                               const Json& value) {
  // Works on a copy so that a failure leaves `root` as it was.
  SELLBOX_ASSIGN_OR_RETURN(Json updated, setProductPublishLegacyValue(root, segments, value));
  root = std::move(updated);
  return {};
}

// Applies the members one after the other, each to the result of the ones before. With x holding
// two items, {"x[0]":null,"x[1]":"c"} fails, because after the deletion one item is left. The
// first failure ends the run and the partly merged copy is discarded, so a patch takes effect
// whole or not at all. `patch` must be an object.
std::expected<Json, errors::Error> applyProductPublishSimplePatch(const Json& base, const Json& patch) {
  Json merged = base;
  for (const auto& [path, value] : patch.items()) {
    SELLBOX_ASSIGN_OR_RETURN(std::vector<LegacyPathSegment> segments, parseProductPublishLegacyPath(path));
    SELLBOX_TRY(setProductPublishLegacyPath(merged, segments, value));
  }
  return merged;
}

// With sorted keys the file's text does not depend on the order in which the patch added members.
std::expected<void, errors::Error> writeProductPublishJSON(const std::string& path, const Json& value) {
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.escape_html = true;
  return textencoding::WriteFileUTF8(path, jsonstrict::Encode(value, options) + "\n", 0600);
}

// Failures come in two forms. An argument that cannot be read or parsed is returned as an error; a
// document of the wrong top-level type is a normal result with ok false and the stage that refused
// it. The base is judged before the patch is read, so a bad base hides problems in the patch.
// Unlike merge-patch, a single product object is not accepted as base.
std::expected<Json, errors::Error> validateProductPublishPatch(std::string_view base, std::string_view patch) {
  SELLBOX_ASSIGN_OR_RETURN(Json baseValue, readProductPublishJSONArg(base, "base"));
  if (!baseValue.is_array()) {
    // Json::array makes the outer braces a list with one element, and the inner name and value
    // pairs become the object in it.
    return Json{{"ok", false}, {"errors", Json::array({{{"stage", "base"}, {"error", "base must be JSON array of products"}}})}};
  }
  SELLBOX_ASSIGN_OR_RETURN(Json patchValue, readProductPublishJSONArg(patch, "patch"));
  if (!patchValue.is_object()) {
    return Json{{"ok", false},
                {"errors", Json::array({{{"stage", "patch"}, {"error", "patch file top level must be object"}}})}};
  }
  return execpipeline::patchValidateDocument(baseValue, patchValue, execpipeline::PatchVariant::Command);
}

std::unique_ptr<Command> newProductPublishMergePatchCommand() {
  auto cmd = cobracmd::NewCommand(
      "merge-patch <base> <patch>", "Apply a simple JSON patch to a product JSON object", {}, cobracmd::ExactArgs(2));
  // The flag set gets raw pointers to these two values, and the shared pointers captured by Run
  // keep them alive. A change that stops Run from capturing them would leave the flags writing to
  // freed memory.
  auto index = std::make_shared<int>(-1);
  auto outputFile = std::make_shared<std::string>();
  // The default of -1 is what selectProductPublishBaseObject takes as no index given.
  cmd->Flags().IntVar(index.get(), "index", "", -1, "0-based product index when base is an array");
  cmd->Flags().StringVar(outputFile.get(), "output-file", "", "", "Write merged JSON to this file");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c = helperContract();
    c.Positionals = {{"base", "string", "The product JSON file, or the JSON itself (" + inputFileUsageNote("JSON") + ")",
                      true, {}, PositionalRead::FileOrInline},
                     {"patch", "string",
                      "The simple patch, its file or the JSON itself (" + inputFileUsageNote("JSON") + ")", true, {},
                      PositionalRead::FileOrInline}};
    c.Samples = {{"base", "base.json"}, {"patch", "patch.json"}};
    c.InputFiles = {baseProductsInput("base", "The product to patch"),
                    {"patch", "json", "The agent's simple patch: one member per change, its key the dotted path "
                                      "(an [index] for an array item), its value the new value, null to delete",
                     staticInputSchema(R"({"type":"object","additionalProperties":true,
  "properties":{"subject":{"type":"string"}},"example":{"subject":"Insulated water bottle 500ml","attributes.color":"green"}})"),
                     ""}};
    c.OutputFields = {{"*", "object", "Without --output-file: the merged product, its own members"},
                      {"output_file", "string", "With --output-file: where the merged product was written"}};
    return c;
  });
  // The output path is checked and the file written after the merge has succeeded, so a bad base,
  // index or patch leaves an existing output file untouched.
  cmd->Run = [index, outputFile](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    SELLBOX_ASSIGN_OR_RETURN(Json baseValue, readProductPublishJSONArg(args[0], "base"));
    SELLBOX_ASSIGN_OR_RETURN(Json base, selectProductPublishBaseObject(baseValue, *index));
    SELLBOX_ASSIGN_OR_RETURN(Json patch, readProductPublishJSONArg(args[1], "patch"));
    // Needed before the merge: iterating an array yields "0", "1" and so on as names, which would
    // be applied as product keys.
    if (!patch.is_object()) return std::unexpected(invalidValue("patch must be a JSON object"));
    SELLBOX_ASSIGN_OR_RETURN(Json merged, applyProductPublishSimplePatch(base, patch));
    if (outputFile->empty()) return writeSuccessEnvelopeJSONWithMeta(&c, merged, nullptr);
    // An output path: the output rule also refuses names the other system
    // would misread (device names, streams).
    SELLBOX_ASSIGN_OR_RETURN(std::string path, validate::SafeOutputPathForFlag(*outputFile, "--output-file"));
    SELLBOX_TRY(writeProductPublishJSON(path, merged));
    // Reports the path as the user gave it, not the checked form that was written to.
    return writeSuccessEnvelopeJSONWithMeta(&c, Json{{"output_file", *outputFile}}, nullptr);
  };
  return cmd;
}

// Base and patch are flags here, not positionals, but go through the same reader and so may be a
// file path or the JSON itself.
std::unique_ptr<Command> newProductPublishValidatePatchCommand() {
  auto cmd = cobracmd::NewCommand("validate-patch", "Validate a v2 merge_patch.json against base products");
  // Shared with Run for the same lifetime reason as in the merge command.
  auto base = std::make_shared<std::string>();
  auto patch = std::make_shared<std::string>();
  cmd->Flags().StringVar(base.get(), "base", "", "", "infer_category_result.json file");
  cmd->Flags().StringVar(patch.get(), "patch", "", "", "merge_patch.json file");
  (void)describeInputFileFlag(*cmd, "base", "JSON");
  (void)describeInputFileFlag(*cmd, "patch", "JSON");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c = helperContract();
    c.InputFiles = {baseProductsInput("base", "The products the patch is for"),
                    {"patch", "json", "The agent's merge_patch.json: schema_version v2 and merge_patches, one "
                                      "{patch_<N>: {operations}} per product N (from 1) of the base; each operation "
                                      "an action (set, delete, append, remove, upsert, modify, reorder) on a path",
                     staticInputSchema(R"({"type":"object","required":["schema_version","merge_patches"],"properties":{
  "schema_version":{"const":"v2"},"merge_patches":{"type":"array","items":{"type":"object"}}},
  "example":{"schema_version":"v2","merge_patches":[{"patch_1":{"operations":[
    {"action":"set","path":"subject","value":"Insulated water bottle 500ml"}]}}]}})"),
                     ""}};
    c.RequiredFlags = {{"base", true}, {"patch", true}};
    c.Samples = {{"base", "base.json"}, {"patch", "patch.json"}};
    c.OutputFields = {{"ok", "boolean", "Whether the patch is valid against the base"},
                      {"errors", "array", "Why not, by stage"},
                      {"summaries", "array", "What the patch changes, per product"}};
    c.ExitCodes = {reportedFailureExit("The patch does not validate against the base; error.details.errors says "
                                       "why, by stage")};
    return c;
  });
  cmd->Run = [base, patch](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // An omitted flag and one set to "" look alike here, and both get the missing-parameter
    // reason. A value of blanks alone passes this test and is refused by the reader as an invalid
    // value.
    if (base->empty() || patch->empty()) {
      return std::unexpected(errors::NewValidation("--base and --patch are required",
                                                   {errors::WithReason(reasons::kMissingRequiredParameter)}));
    }
    SELLBOX_ASSIGN_OR_RETURN(Json result, validateProductPublishPatch(*base, *patch));
    return writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr);
  };
  return cmd;
}

// Builds the parent command; the inputs are not used, as both helpers work from their own
// arguments. AddCommand receives each child as a temporary unique_ptr, so the group owns them.
std::unique_ptr<Command> newProductPublishWorkflowCommand(const WorkflowGroupInputs&) {
  auto group = newCommandGroup("product-publish", "Product publish local patch helpers");
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newProductPublishMergePatchCommand());
  group->AddCommand(newProductPublishValidatePatchCommand());
  return group;
}

}  // namespace sellbox::app::productpublish

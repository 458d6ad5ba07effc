// The search request: where it is read from, its strict decoding, the
// legacy single-call upgrade, the search limits and the checks of the
// internal and external calls before anything is sent.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/frame/contracts/static_json_input.hpp"
#include "app/rfq/reasons.hpp"
#include "app/rfq/search.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {
namespace {

// Names a value's type for error messages. IsNumber also covers number literals that is_number()
// does not report, and whatever is left over, such as null, is just a value.
std::string typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (jsonstrict::IsNumber(v)) return "number";
  return "value";
}

}  // namespace

// The member of `object` whose key matches `name` without regard to letter
// case; the last such member wins, as it would overwrite the earlier ones.
const Json* foldMember(const Json& object, std::string_view name) {
  // The returned pointer leads into the object itself, so it is good as long as the object lives
  // unchanged. Pass an object or null: reading key() on an array or a plain value throws.
  const Json* found = nullptr;
  const std::string wanted = strutil::Lower(name);
  for (auto it = object.begin(); it != object.end(); ++it) {
    // There is no break after a match, which is what lets a later spelling replace an earlier one.
    if (strutil::Lower(it.key()) == wanted) found = &it.value();
  }
  return found;
}

// A page of 1.5 reads as: cannot decode number 1.5 into field calls.page of type int64. The value
// is shown for numbers, and for other types the type name has to do.
errors::Error bindMismatch(std::string_view path, const Json& v, std::string_view want) {
  return errors::New(fmt::format("cannot decode {} {} into field {} of type {}", typeName(v),
                     jsonstrict::IsNumber(v) ? jsonstrict::NumberText(v) : std::string(), path, want));
}

// A missing key and an explicit null both give the empty text, so callers cannot tell them apart
// from a key set to an empty text. Any other type is an error and is not converted.
std::expected<std::string, errors::Error> bindText(const Json& obj, std::string_view key, std::string_view path) {
  const Json* v = foldMember(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(bindMismatch(path, *v, "string"));
  return v->get<std::string>();
}

// Absent and null count as false. The text "true" and the number 1 are refused rather than
// interpreted.
std::expected<bool, errors::Error> bindBool(const Json& obj, std::string_view key, std::string_view path) {
  const Json* v = foldMember(obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return std::unexpected(bindMismatch(path, *v, "bool"));
  return v->get<bool>();
}

namespace {

// A new field of the spec has to be added here as well as in decodeSpec. If it is missing here, it
// is decoded and at the same time reported as unknown. The text in unknownKeysWarning repeats the
// names and has to follow too.
constexpr std::array<std::string_view, 7> kSpecKeys = {"run_id", "user_query", "quality_filter", "normalized_intent",
                                                       "calls", "search_scope", "external_calls"};
// Used for the entries of both calls and external_calls, and for the top level of a legacy
// document.
constexpr std::array<std::string_view, 7> kCallKeys = {"call_id", "dimension", "match_level", "query_index",
                                                       "page", "buyer_filters", "params"};
constexpr std::array<std::string_view, 3> kFilterKeys = {"field", "op", "value"};
// The tool's own arguments, which belong in a call's params.
constexpr std::array<std::string_view, 8> kToolArgs = {"categoryIds", "searchText", "fullMatchSearchText",
                                                       "batchSearchWords", "excludeWords", "pageNum",
                                                       "pageSize", "language"};

// Compares without regard to case, as foldMember does. The two must agree, or a key such as Run_ID
// would be read by one and called unknown by the other.
template <std::size_t N>
bool knownKey(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::ranges::any_of(keys, [&](std::string_view k) { return strutil::EqualFold(k, key); });
}

// Appends to out instead of returning a list, so that one list collects the findings of all
// levels. The key is reported as the document spells it, behind the given prefix. Elements that
// are no objects have no keys and are skipped.
template <std::size_t N>
void unknownKeysOf(const Json& object, const std::array<std::string_view, N>& keys, const std::string& prefix,
                   std::vector<std::string>& out) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!knownKey(keys, it.key())) out.push_back(prefix + it.key());
  }
}

// Gives each finding its path: an extra key foo in the second filter of the first call is reported
// as calls[0].buyer_filters[1].foo. A list of the wrong type is passed over in silence, since
// decodeSpec is what refuses it.
void unknownCallKeys(const Json& spec, std::string_view listKey, std::vector<std::string>& out) {
  const Json* list = foldMember(spec, listKey);
  if (list == nullptr || !list->is_array()) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& call = (*list)[i];
    const std::string at = fmt::format("{}[{}]", listKey, i);
    unknownKeysOf(call, kCallKeys, at + ".", out);
    // The is_object test has to come first, because foldMember cannot read the keys of an array or
    // a plain value.
    const Json* filters = call.is_object() ? foldMember(call, "buyer_filters") : nullptr;
    if (filters == nullptr || !filters->is_array()) continue;
    for (std::size_t j = 0; j < filters->size(); ++j) {
      unknownKeysOf((*filters)[j], kFilterKeys, fmt::format("{}.buyer_filters[{}].", at, j), out);
    }
  }
}

// Zero stands for absent and null. Nothing is rounded or converted, so 2.0 and the text "2" are
// refused, unlike in lenientIntField.
std::expected<std::int64_t, errors::Error> intField(const Json& obj, std::string_view key, std::string_view path) {
  const Json* v = foldMember(obj, key);
  if (v == nullptr || v->is_null()) return std::int64_t{0};
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // The JSON library stores parsed non-negative integers as unsigned, so an ordinary page number
  // comes this way. The bound has to be checked before the cast: 9223372036854775808 is one too
  // many for int64 and becomes a mismatch instead of a negative number.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return std::unexpected(bindMismatch(path, *v, "int64"));
}

// Absent gives a JSON null, not an empty object, so code that needs an object has to test for it,
// as validateExternalCalls does.
std::expected<Json, errors::Error> objectField(const Json& obj, std::string_view key, std::string_view path) {
  const Json* v = foldMember(obj, key);
  if (v == nullptr || v->is_null()) return Json();
  if (!v->is_object()) return std::unexpected(bindMismatch(path, *v, "map[string]interface {}"));
  return *v;
}

// Decodes calls and external_calls alike, with key as the start of each error path. The path has
// no index, so a bad page in the third call is reported as calls.page. The first problem ends the
// decoding and no partial list is returned.
std::expected<std::vector<CallSpec>, errors::Error> callsField(const Json& obj, std::string_view key) {
  std::vector<CallSpec> calls;
  const Json* v = foldMember(obj, key);
  if (v == nullptr || v->is_null()) return calls;
  if (!v->is_array()) return std::unexpected(bindMismatch(key, *v, "[]rfqCallSpec"));
  for (const Json& raw : *v) {
    CallSpec call;
    // A null entry becomes a call with default values instead of being dropped. This keeps the
    // positions in the result equal to those in the document, and MisplacedParams in decodeSpec is
    // keyed by that position.
    if (raw.is_null()) {
      calls.push_back(std::move(call));
      continue;
    }
    if (!raw.is_object()) return std::unexpected(bindMismatch(key, raw, "rfqCallSpec"));
    // The fields are bound one after another and copied into the call once all have succeeded, so
    // the first bad field in this order is the one reported.
    auto id = bindText(raw, "call_id", fmt::format("{}.call_id", key));
    if (!id) return std::unexpected(id.error());
    auto dim = bindText(raw, "dimension", fmt::format("{}.dimension", key));
    if (!dim) return std::unexpected(dim.error());
    auto level = bindText(raw, "match_level", fmt::format("{}.match_level", key));
    if (!level) return std::unexpected(level.error());
    auto qi = intField(raw, "query_index", fmt::format("{}.query_index", key));
    if (!qi) return std::unexpected(qi.error());
    auto page = intField(raw, "page", fmt::format("{}.page", key));
    if (!page) return std::unexpected(page.error());
    auto params = objectField(raw, "params", fmt::format("{}.params", key));
    if (!params) return std::unexpected(params.error());
    call.CallID = *id;
    call.Dimension = *dim;
    call.MatchLevel = *level;
    call.QueryIndex = *qi;
    call.Page = *page;
    call.Params = *params;
    if (const Json* filters = foldMember(raw, "buyer_filters"); filters != nullptr && !filters->is_null()) {
      if (!filters->is_array()) return std::unexpected(bindMismatch(fmt::format("{}.buyer_filters", key), *filters, "[]rfqBuyerFilter"));
      for (const Json& f : *filters) {
        BuyerFilter filter;
        // A null filter stays in the list with default values, so the indexes in the messages of
        // validateBuyerFilters still match the document.
        if (!f.is_null()) {
          if (!f.is_object()) return std::unexpected(bindMismatch(fmt::format("{}.buyer_filters", key), f, "rfqBuyerFilter"));
          auto field = bindText(f, "field", fmt::format("{}.buyer_filters.field", key));
          if (!field) return std::unexpected(field.error());
          auto op = bindText(f, "op", fmt::format("{}.buyer_filters.op", key));
          if (!op) return std::unexpected(op.error());
          filter.Field = *field;
          filter.Op = *op;
          // The value is kept as raw JSON of any type. Whether it is a proper integer is decided
          // later, in validateBuyerFilters, where the message can name the filter by its index.
          if (const Json* value = foldMember(f, "value")) filter.Value = *value;
        }
        call.BuyerFilters.push_back(std::move(filter));
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// A list argument counts as its number of elements; a text as non-empty.
std::int64_t listCount(const Json& params, std::string_view key) {
  // An argument that is no array counts as 0, the same as a missing one. With categoryIds written
  // as the text "12" and no other search argument, the call is therefore refused for having no
  // search condition.
  const Json* v = member(params, key);
  return v != nullptr && v->is_array() ? static_cast<std::int64_t>(v->size()) : 0;
}
bool textCounts(const Json& params, std::string_view key) { return !anyString(member(params, key)).empty(); }

// Subreason and hint are attached when they have text, so an error without them carries no empty
// fields.
errors::Error invalidValue(std::string message, std::string subreason = {}, std::string hint = {}) {
  errors::Options opts{errors::WithReason(reasons::kInvalidParameterValue)};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

}  // namespace

// Turns the document into a Spec or returns the first type mismatch. A null document gives an
// empty spec and no error, and loadRFQSpec then refuses it for having no calls. Unknown keys do
// not fail here: specUnknownKeys collects them separately.
std::expected<Spec, errors::Error> decodeSpec(const Json& value) {
  Spec spec;
  if (value.is_null()) return spec;
  if (!value.is_object()) return std::unexpected(bindMismatch("", value, "rfqSpec"));
  auto runID = bindText(value, "run_id", "run_id");
  if (!runID) return std::unexpected(runID.error());
  auto query = bindText(value, "user_query", "user_query");
  if (!query) return std::unexpected(query.error());
  auto quality = bindBool(value, "quality_filter", "quality_filter");
  if (!quality) return std::unexpected(quality.error());
  auto intent = objectField(value, "normalized_intent", "normalized_intent");
  if (!intent) return std::unexpected(intent.error());
  auto calls = callsField(value, "calls");
  if (!calls) return std::unexpected(calls.error());
  auto scope = bindText(value, "search_scope", "search_scope");
  if (!scope) return std::unexpected(scope.error());
  auto external = callsField(value, "external_calls");
  if (!external) return std::unexpected(external.error());
  // The spec is filled after all fields have been decoded, so the decoding above can return at any
  // point without leaving half a spec behind.
  spec.RunID = *runID;
  spec.UserQuery = *query;
  spec.QualityFilter = *quality;
  spec.NormalizedIntent = *intent;
  spec.Calls = std::move(*calls);
  spec.SearchScope = *scope;
  spec.ExternalCalls = std::move(*external);
  // Notes tool arguments written beside params, which the decoding above ignores. For
  // {"calls":[{"searchText":"LED"}]} entry 0 gets searchText, and validateRFQCalls uses it to
  // explain why the call looks empty. This covers calls and not external_calls.
  if (const Json* list = foldMember(value, "calls"); list != nullptr && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& raw = (*list)[i];
      if (!raw.is_object()) continue;
      for (auto it = raw.begin(); it != raw.end(); ++it) {
        if (knownKey(kToolArgs, it.key())) spec.MisplacedParams[i].push_back(it.key());
      }
    }
  }
  return spec;
}

// Reads a number without ever reporting an error, for legacy documents. A result of 0 means no
// usable value, and the callers replace it with a default.
std::int64_t lenientIntField(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer() || v->is_number_float()) return anyInt(*v);
  if (jsonstrict::IsNumberLiteral(*v)) {
    const std::string text = jsonstrict::NumberText(*v);
    // A number literal with a point or an exponent, such as 2.0 or 1e2, gives 0 instead of being
    // rounded.
    if (text.find_first_of(".eE") != std::string::npos) return 0;
    return anyInt(*v);
  }
  return 0;
}

// Text is tested before categories, so params with both searchText and categoryIds count as
// keyword. Categories alone give category, and params with neither, for example just a pageNum,
// give legacy.
std::string inferLegacyCallDimension(const Json& params) {
  if (listCount(params, "batchSearchWords") > 0 || textCounts(params, "searchText") ||
      textCounts(params, "fullMatchSearchText")) {
    return "keyword";
  }
  if (listCount(params, "categoryIds") > 0) return "category";
  return "legacy";
}

// Reads a document that is itself one call and makes it the spec's single call.
// {"params":{"searchText":"LED","pageNum":3}} becomes a strict keyword call with query index 1 on
// page 3. On false the spec is left untouched, which happens when params is missing, empty or not
// an object.
bool upgradeLegacySingleCallSpec(const Json& raw, Spec& spec) {
  if (!raw.is_object()) return false;
  const Json* params = member(raw, "params");
  if (params == nullptr || !params->is_object() || params->empty()) return false;
  // A wrong type is treated like a missing value here and falls to the default below, where
  // bindText would return an error.
  auto text = [&](std::string_view key) {
    const Json* v = member(raw, key);
    return v != nullptr && v->is_string() ? strutil::Trim(v->get_ref<const std::string&>()) : std::string();
  };
  CallSpec call;
  call.CallID = text("call_id");
  call.Dimension = text("dimension");
  call.MatchLevel = text("match_level");
  call.QueryIndex = lenientIntField(raw, "query_index");
  call.Page = lenientIntField(raw, "page");
  if (call.CallID.empty()) call.CallID = "rfq_q01_legacy_p01";
  if (call.Dimension.empty()) call.Dimension = inferLegacyCallDimension(*params);
  if (call.MatchLevel.empty()) call.MatchLevel = "strict";
  if (call.QueryIndex <= 0) call.QueryIndex = 1;
  // The page is looked for at the top level, then in pageNum inside params, then set to 1. Zero
  // and negative numbers count as not given at each step.
  if (call.Page <= 0) call.Page = lenientIntField(*params, "pageNum");
  if (call.Page <= 0) call.Page = 1;
  call.Params = *params;
  // Replaces the list instead of adding to it. loadRFQSpec calls this when both call lists are
  // empty, so nothing is lost there.
  spec.Calls = {std::move(call)};
  return true;
}

// With a blank label the text of the failure stands alone, otherwise the label goes in front of
// it. The original error stays attached as the cause.
errors::Error specValidationError(std::string_view label, const errors::Error& failure) {
  const std::string text = strutil::Trim(failure.Text());
  const std::string message =
      strutil::Blank(label) ? text : fmt::format("{} is not a valid RFQ spec: {}", label, text);
  return errors::NewValidation(message, {errors::WithReason(reasons::kInvalidParameterValue),
                                         errors::WithSubreason("rfq_spec_invalid_shape"),
                                         errors::WithHint("Fix the RFQ spec JSON and rerun with --json-file <file.json>."),
                                         errors::WithCause(failure)});
}

// A structured failure keeps its own reason, subreason and hint, and just its message gets the
// label in front. Without this, a missing search condition would come out as a general shape
// error. Failures without structure go to specValidationError.
errors::Error callValidationError(std::string_view label, const errors::Error& failure) {
  if (const errors::Structured* s = failure.Find()) {
    // Find gives read access to the error passed in, so the message is changed on a copy.
    errors::Structured copy = *s;
    if (!strutil::Blank(label)) {
      copy.Message = fmt::format("{} is not a valid RFQ spec: {}", label, strutil::Trim(s->Message));
    }
    return errors::FromStructured(std::move(copy));
  }
  return specValidationError(label, failure);
}

// The order matters: read the input, decode it, upgrade a legacy document if no call was found,
// and then look for unknown keys, which depends on whether it was legacy. The calls themselves are
// not checked here. That is left to validateRFQCalls and validateExternalCalls.
std::expected<LoadedSpec, errors::Error> loadRFQSpec(const WorkflowOptions& options) {
  // This check applies when --json-file is absent. With --json-file present, the combination is
  // left to the reader called below.
  if (options.JSONFile.empty() && !options.SpecFile.empty() && !options.SpecJSON.empty()) {
    return std::unexpected(invalidValue("use either --spec-file or --spec-json, not both"));
  }
  StaticJSONInputRequest req;
  req.InlineJSON = options.SpecJSON;
  req.InlineFlag = "--spec-json";
  req.LegacyFilePath = options.SpecFile;
  req.LegacyFileFlag = "--spec-file";
  req.JSONFilePath = options.JSONFile;
  req.JSONFileFlag = "--json-file";
  req.Required = true;
  req.MissingMessage = "must provide --json-file, --spec-file or --spec-json";
  req.InlineFirst = false;
  // The spec file obeys the same safe-path rule as --json-file: a relative
  // path may not lead out of the working directory.
  req.LegacyPathPolicy = false;
  auto read = readStaticJSONValueWithCleanup(req);
  if (!read) return std::unexpected(read.error());
  // Input without a value becomes JSON null, which decodes to an empty spec and ends in the error
  // about a missing call.
  const Json value = read->Value ? *read->Value : Json();

  // The label says where the spec came from, the flag and for a file also its quoted path. It
  // opens the error messages below and is kept in SourceLabel for later ones.
  std::string label = read->Source.Flag;
  if (read->Source.IsFile) label += " " + strutil::Quote(strutil::Trim(read->Source.Path));

  auto decoded = decodeSpec(value);
  if (!decoded) {
    return std::unexpected(errors::NewValidation(
        fmt::format("{} has invalid RFQ spec shape: {}", label, decoded.error().Text()),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("rfq_spec_invalid_shape"),
         errors::WithHint("Fix the RFQ spec JSON shape and rerun with --json-file <file.json>."),
         errors::WithCause(decoded.error())}));
  }
  Spec spec = std::move(*decoded);
  spec.SourceLabel = label;
  // This has to be worked out before the upgrade, because the upgrade fills Calls and the test
  // would then be false. An empty calls list counts as legacy too, so a document with "calls": []
  // and params at the top level is still accepted.
  const bool legacy = spec.Calls.empty() && spec.ExternalCalls.empty();
  if (legacy && !upgradeLegacySingleCallSpec(value, spec)) {
    return std::unexpected(
        specValidationError(label, errors::New("spec must contain at least one call (calls or external_calls)")));
  }
  spec.UnknownKeys = specUnknownKeys(value, legacy);
  // Nothing is deleted here. The path is handed on when the reader asked for a cleanup and is
  // empty otherwise, so the caller decides when the file is no longer needed.
  LoadedSpec loaded{std::move(spec), read->Cleanup ? read->CleanupPath : std::string(), read->Source.Flag};
  return loaded;
}

// Lists top-level keys first, then those inside calls and external_calls with their paths. In a
// legacy document a top-level page or params is expected, while beside a filled calls list the
// same key is reported.
std::vector<std::string> specUnknownKeys(const Json& value, bool legacy) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A legacy document is one call written at the top level.
    if (!knownKey(kSpecKeys, it.key()) && !(legacy && knownKey(kCallKeys, it.key()))) out.push_back(it.key());
  }
  unknownCallKeys(value, "calls", out);
  unknownCallKeys(value, "external_calls", out);
  return out;
}

// No keys give an empty text, so the caller can test the result to see whether there is anything
// to warn about.
std::string unknownKeysWarning(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  return fmt::format(
      "ignored unknown spec keys: {}; a spec has run_id, user_query, quality_filter, normalized_intent, "
      "search_scope, calls and external_calls, each call call_id, dimension, match_level, query_index, page, "
      "buyer_filters and params, and the tool's arguments (searchText, categoryIds, ...) go under params",
      fmt::join(keys, ", "));
}

// Brings the two limits into range, and the order of the steps counts: the target is capped first,
// so that a display limit taken from it is already capped. A second run changes nothing, because
// the target is then no longer above the limit and RequestedTargetCount keeps the number first
// asked for.
void normalizeSearchLimits(WorkflowOptions& o) {
  if (o.TargetCount > kSingleQueryLimit) {
    o.RequestedTargetCount = o.TargetCount;
    o.TargetCount = kSingleQueryLimit;
    o.TargetCountCapped = true;
  }
  // The display limit follows the target if it was not given and still has the value 50. A target
  // of 20 then shows 20 rows, while a 50 that was given explicitly stays 50.
  if (!o.MaxDisplayGiven && o.MaxDisplay == 50 && o.TargetCount > 0) o.MaxDisplay = o.TargetCount;
  // Catches a display limit that was given explicitly and is too large.
  if (o.MaxDisplay > kSingleQueryLimit) o.MaxDisplay = kSingleQueryLimit;
}

// Returns the first problem as text, or an empty text if there is none. It also changes the
// filters: field and op are trimmed and put in lower case in place, so " GTE " is stored as "gte".
// Filters after the first bad one are left as they were.
std::string validateBuyerFilters(std::vector<BuyerFilter>& filters) {
  for (std::size_t i = 0; i < filters.size(); ++i) {
    BuyerFilter& f = filters[i];
    f.Field = strutil::Lower(strutil::Trim(f.Field));
    f.Op = strutil::Lower(strutil::Trim(f.Op));
    if (!isBuyerFilterField(f.Field)) {
      return fmt::format("buyer_filters[{}].field {} is unsupported", i, strutil::Quote(f.Field));
    }
    if (!isBuyerFilterOperator(f.Op)) return fmt::format("buyer_filters[{}].op {} is unsupported", i, strutil::Quote(f.Op));
    // Text is refused before finiteInteger is asked, so a quoted "5" fails whatever that function
    // makes of it.
    if (f.Value.is_string() || !finiteInteger(f.Value)) {
      return fmt::format("buyer_filters[{}].value must be a finite integer", i);
    }
  }
  return {};
}

// Checks the calls in order and returns the first problem. A default error means there was none.
// The spec is not const because the filter check normalizes the filters, so run this before the
// filters are used.
errors::Error validateRFQCalls(Spec& spec) {
  for (std::size_t i = 0; i < spec.Calls.size(); ++i) {
    CallSpec& call = spec.Calls[i];
    // A call without an id is named by its position, for example call[2], so the message can still
    // be traced to the document.
    const std::string name = call.CallID.empty() ? fmt::format("call[{}]", i) : call.CallID;
    const Json& p = call.Params;
    for (std::string_view key : {"batchSearchWords", "excludeWords"}) {
      // Ten values pass and eleven fail. This comes before the test for an empty call, so too many
      // excludeWords are reported even if there is nothing to search for.
      if (listCount(p, key) > 10) {
        return invalidValue(fmt::format("{}: {} accepts at most {} values", name, key, 10), "keyword_limit_exceeded");
      }
    }
    const bool batch = listCount(p, "batchSearchWords") > 0;
    const bool full = textCounts(p, "fullMatchSearchText");
    const bool search = textCounts(p, "searchText");
    const bool category = listCount(p, "categoryIds") > 0;
    if (!batch && !full && !search && !category) {
      std::string message =
          fmt::format("{}: categoryIds, searchText, fullMatchSearchText, and batchSearchWords cannot all be empty", name);
      errors::Options options{errors::WithReason(reasons::kMissingSearchCondition)};
      // The position i is the one decodeSpec counted with, so the names found here belong to this
      // very call. Without an entry the plain message is returned.
      if (auto misplaced = spec.MisplacedParams.find(i); misplaced != spec.MisplacedParams.end()) {
        // The usual slip: the tool's arguments written beside params.
        message += fmt::format("; calls[{}] has {} beside params, but the tool's arguments must sit under calls[{}].params",
                               i, fmt::join(misplaced->second, ", "), i);
        options.push_back(errors::WithHint(fmt::format(
            "Move {} into the call's params object, e.g. {{\"call_id\":\"q1\",\"params\":{{\"searchText\":\"LED strip\"}}}}.",
            fmt::join(misplaced->second, ", "))));
      }
      return errors::NewValidation(std::move(message), options);
    }
    // At most one of the three text forms may be used: batch and search together add up to 2 and
    // fail. categoryIds is not counted and may go with any of them.
    if (int(batch) + int(full) + int(search) > 1) {
      return errors::NewValidation(
          fmt::format("{}: searchText, fullMatchSearchText, and batchSearchWords are mutually exclusive", name),
          {errors::WithReason("param_conflict")});
    }
    // A call with categoryIds alone has passed the test for an empty call, so this is where
    // excludeWords without any text to narrow is caught.
    if (listCount(p, "excludeWords") > 0 && !batch && !full && !search) {
      return errors::NewValidation(
          fmt::format("{}: excludeWords requires searchText, fullMatchSearchText, or batchSearchWords", name),
          {errors::WithReason(reasons::kParamDependencyMissing)});
    }
    if (std::string failure = validateBuyerFilters(call.BuyerFilters); !failure.empty()) {
      return invalidValue(fmt::format("{}: {}", name, failure));
    }
  }
  return {};
}

// --- external calls -------------------------------------------------------------

namespace {

// Returns nullopt for a missing value, a value that is no array, or an array with one blank or
// non-text element. An empty array is a valid empty list, so callers that need at least one
// element test for that themselves. The texts returned are trimmed.
std::optional<std::vector<std::string>> externalStringList(const Json* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string() || strutil::Blank(e.get_ref<const std::string&>())) return std::nullopt;
    out.push_back(strutil::Trim(e.get_ref<const std::string&>()));
  }
  return out;
}

std::optional<double> externalNumber(const Json* v) {
  if (v == nullptr || !jsonstrict::IsNumber(*v)) return std::nullopt;
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else {
    // A literal that is not held as a native number is converted from its text. Something like
    // 1e999 becomes infinity here and is refused by the test below.
    d = std::strtod(jsonstrict::NumberText(*v).c_str(), nullptr);
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Accepts a whole number in any notation, so 20.0 is 20 and 20.5 is refused. The limits are plus
// and minus 2 to the 63rd. The upper one is excluded because it does not fit in int64, and casting
// such a double would be undefined behaviour.
std::optional<std::int64_t> externalStrictInt(const Json* v) {
  auto d = externalNumber(v);
  if (!d || std::trunc(*d) != *d || *d < -9.2233720368547758e18 || *d >= 9.2233720368547758e18) return std::nullopt;
  // Native integers are read directly, since a double cannot hold each integer above 2 to the 53rd
  // exactly. The null case was ruled out by externalNumber above.
  if (v->is_number_integer()) return anyInt(*v);
  return static_cast<std::int64_t>(*d);
}

}  // namespace

// Checks the external calls in order and returns the first problem, or a default error if there is
// none. Within a call the order is part of the logic: names first, then the types of the single
// values, then the ranges, which use those values without testing them again.
errors::Error validateExternalCalls(const std::vector<CallSpec>& calls) {
  static const std::vector<std::string_view> allowed = {
      "keywords", "requiredKeywords", "excludeKeywords", "postTimeStart", "postTimeEnd", "expiredTimeStart",
      "expiredTimeEnd", "countries", "excludeCountries", "sourcePlatforms", "quantityMin", "quantityMax",
      "budgetMin", "budgetMax", "attachmentAvailable", "buyerVerified", "availableSeatsMin", "pageNum", "pageSize"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const CallSpec& call = calls[i];
    const std::string trimmedID = strutil::Trim(call.CallID);
    const std::string name = trimmedID.empty() ? fmt::format("external_calls[{}]", i) : trimmedID;
    // Params that are null or no object are treated as empty, so such a call is refused for its
    // missing keywords. This copy lives until the end of the loop body, and the pointers from get
    // lead into it.
    const Json params = call.Params.is_object() ? call.Params : Json::object();
    auto get = [&](std::string_view key) { return member(params, key); };
    // Sorted keys make the first unsupported name the same on each run, whatever order the
    // document has. The comparison is exact, so Keywords is refused here although the spec's own
    // keys ignore case.
    for (const std::string& key : jsonstrict::SortedKeys(params)) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return invalidValue(fmt::format("{}: parameter {} is not supported by external RFQ search", name, strutil::Quote(key)),
                            "unsupported_external_param",
                            "Use only external_rfq_search v3.1 parameters; station-internal filters belong in calls, not external_calls.");
      }
    }
    const Json* keywords = get("keywords");
    const auto missingKeywords = [&] {
      return errors::NewValidation(fmt::format("{}: keywords cannot be empty for external RFQ search", name),
                                   {errors::WithReason(reasons::kMissingSearchCondition)});
    };
    if (keywords == nullptr) return missingKeywords();
    auto list = externalStringList(keywords);
    // A malformed list and an empty one are different errors: keywords as the text "LED" or as ["
    // "] is an invalid filter, while [] is a missing search condition like an absent key.
    if (!list) return invalidValue(fmt::format("{}: keywords must be an array of non-empty strings", name), "invalid_keyword_filter");
    if (list->empty()) return missingKeywords();
    if (list->size() > 10) return invalidValue(fmt::format("{}: keywords accepts at most {} values", name, 10), "keyword_limit_exceeded");
    for (std::string_view key : {"requiredKeywords", "excludeKeywords"}) {
      if (const Json* v = get(key)) {
        auto l = externalStringList(v);
        // An empty list is fine for these two, unlike for keywords. A wrong type and too many
        // values share one error.
        if (!l || l->size() > 10) {
          return invalidValue(fmt::format("{}: {} must be a string array with at most {} non-empty values", name, key, 10),
                              "keyword_limit_exceeded");
        }
      }
    }
    for (std::string_view key : {"countries", "excludeCountries"}) {
      if (const Json* v = get(key); v != nullptr && !externalStringList(v)) {
        return invalidValue(fmt::format("{}: {} must be an array of non-empty strings", name, key), "invalid_country_filter");
      }
    }
    if (const Json* v = get("sourcePlatforms")) {
      auto l = externalStringList(v);
      if (!l || l->empty()) {
        return invalidValue(fmt::format("{}: sourcePlatforms must contain MIC and/or TRADEWHEEL", name), "invalid_source_platform");
      }
      for (const std::string& p : *l) {
        // The names are compared after trimming but with case, so a lower-case spelling is
        // refused.
        if (p != "MIC" && p != "TRADEWHEEL") {
          return invalidValue(fmt::format("{}: unsupported source platform {}", name, strutil::Quote(p)), "invalid_source_platform");
        }
      }
    }
    for (std::string_view key : {"postTimeStart", "postTimeEnd", "expiredTimeStart", "expiredTimeEnd"}) {
      if (const Json* v = get(key)) {
        auto t = externalStrictInt(v);
        // The bounds are the smallest and the largest 13-digit number. 1714530600000 passes, while
        // the same instant in seconds, 1714530600, is refused instead of being taken for a day in
        // 1970.
        if (!t || *t < 1'000'000'000'000 || *t > 9'999'999'999'999) {
          return invalidValue(fmt::format("{}: {} must be a 13-digit millisecond timestamp", name, key), "invalid_time_filter");
        }
      }
    }
    for (auto [start, end] : {std::pair<std::string_view, std::string_view>{"postTimeStart", "postTimeEnd"},
                              {"expiredTimeStart", "expiredTimeEnd"}}) {
      // Both values are read without a test, which holds because the loop above has returned for
      // any that is not a valid integer. Equal times pass, and a range with one end is not
      // compared.
      if (get(start) != nullptr && get(end) != nullptr && *externalStrictInt(get(end)) < *externalStrictInt(get(start))) {
        return invalidValue(fmt::format("{}: {} must not be later than {}", name, start, end), "invalid_time_range");
      }
    }
    for (std::string_view key : {"quantityMin", "quantityMax", "budgetMin", "budgetMax"}) {
      if (const Json* v = get(key)) {
        auto n = externalNumber(v);
        // Zero and fractions such as 2.5 are allowed here, as quantities and budgets need not be
        // whole.
        if (!n || *n < 0) {
          return invalidValue(fmt::format("{}: {} must be a non-negative finite number", name, key), "invalid_numeric_filter");
        }
      }
    }
    for (auto [lo, hi] : {std::pair<std::string_view, std::string_view>{"quantityMin", "quantityMax"},
                          {"budgetMin", "budgetMax"}}) {
      // Relies on the loop above in the same way. Equal bounds pass, so a minimum and maximum of
      // 100 ask for exactly 100.
      if (get(lo) != nullptr && get(hi) != nullptr && *externalNumber(get(lo)) > *externalNumber(get(hi))) {
        return invalidValue(fmt::format("{}: {} must not exceed {}", name, lo, hi), "invalid_numeric_range");
      }
    }
    for (std::string_view key : {"attachmentAvailable", "buyerVerified"}) {
      // Numbers and texts are not converted, so 1 and "true" are refused.
      if (const Json* v = get(key); v != nullptr && !v->is_boolean()) {
        return invalidValue(fmt::format("{}: {} must be a boolean", name, key), "invalid_boolean_filter");
      }
    }
    if (const Json* v = get("availableSeatsMin")) {
      auto n = externalStrictInt(v);
      // Zero is allowed, while page number and page size below start at 1.
      if (!n || *n < 0) return invalidValue(fmt::format("{}: availableSeatsMin must be a non-negative integer", name), "invalid_available_seats");
    }
    if (const Json* v = get("pageNum")) {
      auto n = externalStrictInt(v);
      if (!n || *n < 1) return invalidValue(fmt::format("{}: pageNum must be a positive integer", name), "invalid_page_number");
    }
    if (const Json* v = get("pageSize")) {
      auto n = externalStrictInt(v);
      // Sizes from 1 to 20 pass. 0 and 21 are refused rather than moved to the nearest limit.
      if (!n || *n < 1 || *n > 20) return invalidValue(fmt::format("{}: pageSize must be an integer from 1 to 20", name), "invalid_page_size");
    }
    // This comes last, so a call with both a bad parameter and buyer_filters is reported for the
    // parameter first.
    if (!call.BuyerFilters.empty()) {
      return errors::NewValidation(
          fmt::format("{}: buyer_filters are not supported for external RFQ search", name),
          {errors::WithReason(reasons::kParamDependencyMissing),
           errors::WithHint("Remove buyer_filters from external_calls; off-site rows carry no buyer behaviour signals.")});
    }
  }
  return {};
}

}  // namespace sellbox::app::rfq

// The local checks a call's parameters pass before anything is sent: trade list limit and start, URL lists
// (normalised in place), totalCount, taskId, and the product agent's own fields. A tool whose request override
// lost the parameters its upstream requires is refused outright, whatever the parameters hold.
#include "preflight/check.hpp"

#include "ir/model.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/mapping/schema.hpp"
#include "preflight/internal/rules.hpp"
#include "preflight/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::preflight {
namespace {

using Json = nlohmann::ordered_json;
using preflight_internal::hasParam;
using preflight_internal::normalizedName;
using preflight_internal::toolName;

// 2^63 is exactly representable as a double while the largest int64, 2^63 - 1, is not, so range
// checks compare against this value and exclude it at the top.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Owns its strings because a text may be formatted at run time, as in limitRule; texts that are
// fixed literals use FixedRule instead.
struct Rule {
  std::string subreason;
  std::string hint;
  std::vector<std::string> actions;
};

// Builds the validation error that the parameter checks share. The field is the key as the caller
// spelled it, so a bad "TOTALCOUNT" is reported as "field=TOTALCOUNT". The product ID is trimmed
// before it becomes the server key: " veltrix__orders " gives "veltrix__orders".
errors::Error parameterError(const ir::Product& product, std::string_view field, std::string message,
                             const Rule& rule) {
  errors::ServerDiagnostics diag;
  diag.TechnicalDetail = fmt::format("field={}", field);
  return errors::NewValidation(
      std::move(message),
      {errors::WithServerKey(strutil::Trim(product.ID)), errors::WithReason(reasons::kInvalidParameterValue),
       errors::WithSubreason(rule.subreason), errors::WithHint(rule.hint), errors::WithActions(rule.actions),
       errors::WithServerDiag(std::move(diag))});
}

// A rule whose texts are all fixed: made at compile time, turned into a
// Rule only when a check fails.
struct FixedRule {
  // The views own nothing, so a FixedRule must point at text with static lifetime, such as the
  // string literals below.
  std::string_view subreason;
  std::string_view hint;
  std::array<std::string_view, 2> actions;
};

errors::Error parameterError(const ir::Product& product, std::string_view field, std::string message,
                             const FixedRule& rule) {
  // Copies the views into owning strings, then hands over to the other overload, so both kinds of
  // rule give errors of the same shape.
  return parameterError(product, field, std::move(message),
                        Rule{std::string(rule.subreason), std::string(rule.hint),
                             std::vector<std::string>(rule.actions.begin(), rule.actions.end())});
}

// Converts only a finite whole number: 20.0 gives 20, while 20.5, NaN and infinities give nullopt
// instead of being rounded.
std::optional<std::int64_t> integerFromFloat64(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  // The bounds are lopsided on purpose: -2^63 fits an int64 but 2^63 does not. The test must come
  // before the cast, because converting an out-of-range double to an integer is undefined
  // behaviour.
  if (value < -kTwoPow63 || value >= kTwoPow63) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// from_chars takes neither a leading "+" nor white space.
std::string_view withoutPlus(std::string_view text) {
  // The sign is dropped only when no second sign follows. Without that guard "+-5" would turn into
  // "-5" and parse as a valid number.
  if (text.starts_with("+") && !text.starts_with("+-") && !text.starts_with("++")) text.remove_prefix(1);
  return text;
}

// The whole text has to be a number: "1.5x" stops before the end and yields nullopt, as do empty
// text and a value out of range. White space is not skipped here, so callers trim strings first.
std::optional<double> parseFloat(std::string_view text) {
  text = withoutPlus(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Accepts integer text and also float text with a whole value: "20", "+20" and "2.0e1" all give
// 20, "20.5" and "twenty" give nullopt.
std::optional<std::int64_t> integerFromString(std::string_view raw) {
  std::string_view text = strutil::TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  std::string_view digits = withoutPlus(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The exact integer parse goes first, because a double cannot hold every integer above 2^53 and
  // would change large ids.
  if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return value;
  // Reached for forms such as "2.0e1" and for digits too large for int64. "9223372036854775808"
  // becomes 2^63 here and integerFromFloat64 turns it down.
  if (auto f = parseFloat(text)) return integerFromFloat64(*f);
  return std::nullopt;
}

// Brings every accepted JSON spelling of an integer to int64. Booleans, null, arrays and objects
// give nullopt, so true does not count as 1. The unsigned test has to precede is_number_integer,
// which is true for unsigned values as well and would let them reach a narrowing conversion.
std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 1 << 63 is one more than the largest int64; converted, it would come out negative.
    if (u >= (std::uint64_t{1} << 63)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return integerFromFloat64(value.get<double>());
  if (value.is_string()) return integerFromString(value.get_ref<const std::string&>());
  if (jsonstrict::IsNumberLiteral(value)) return integerFromString(jsonstrict::NumberText(value));
  return std::nullopt;
}

// Unlike integerValue this keeps fractions, which is why a totalCount of 0.5 passes the
// greater-than-zero check.
std::optional<double> numericValue(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parseFloat(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (jsonstrict::IsNumberLiteral(value)) return parseFloat(jsonstrict::NumberText(value));
  return std::nullopt;
}

// The pattern is compiled once, on first use. The "+" makes a run such as ", " a single separator.
const RE2& urlSeparator() {
  static const RE2 pattern("[,\n\r\t ]+");
  return pattern;
}

std::expected<std::string, errors::Error> normalizeURLList(const Json& value) {
  // Any non-string, including a JSON array of URLs, gets the same message as blank text. The type
  // test must stay first, since get_ref throws on another type.
  if (!value.is_string() || strutil::TrimSpace(value.get_ref<const std::string&>()).empty())
    return std::unexpected(errors::New("urlList must not be empty"));

  std::string text(strutil::TrimSpace(value.get_ref<const std::string&>()));
  RE2::GlobalReplace(&text, urlSeparator(), "\n");
  std::vector<std::string> items;
  for (const auto& part : strutil::Split(text, "\n")) {
    std::string_view item = strutil::TrimSpace(part);
    if (!item.empty()) items.emplace_back(item);
  }
  // Text made only of separators, such as ",,, ,", passes the blank test above and ends up here.
  if (items.empty()) return std::unexpected(errors::New("urlList must contain at least one URL"));

  // The vector keeps the order of first appearance; the set only answers whether a URL was seen
  // and would sort the list if it were used for the result.
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& item : items) {
    auto url = strutil::ParseURL(item);
    if (!url || url->Scheme.empty() || url->Host.empty())
      return std::unexpected(errors::New(fmt::format("invalid URL {}", strutil::Quote(item))));
    if (url->Scheme != "http" && url->Scheme != "https")
      return std::unexpected(errors::New(
          fmt::format("invalid URL scheme {} for {}", strutil::Quote(url->Scheme), strutil::Quote(item))));
    // Duplicates are compared in canonical form, so two spellings that serialise alike count as
    // one URL.
    std::string canonical = strutil::URLString(*url);
    if (seen.insert(canonical).second) kept.push_back(std::move(canonical));
  }
  // Counted after duplicates are gone: 150 entries with 100 distinct URLs pass, 101 distinct ones
  // fail.
  if (kept.size() > kMaxURLListCount)
    return std::unexpected(errors::New(
        fmt::format("urlList contains {} URLs; maximum supported count is {}", kept.size(), kMaxURLListCount)));
  return strutil::Join(kept, ",");
}

// Formatted from kTradeListMaxLimit so that the hint cannot drift from the limit enforced in
// checkGeneric. It is a function-local static because fmt::format builds the strings at run time,
// on the first failure.
const Rule& limitRule() {
  static const Rule rule{
      "pagination_limit_out_of_range",
      fmt::format("Set --limit to a value between 1 and {}, then retry from the same start offset.", kTradeListMaxLimit),
      {fmt::format("Choose a page size no greater than {}.", kTradeListMaxLimit),
       "Retry from the same --start offset; the CLI did not call upstream."}};
  return rule;
}

constexpr FixedRule kStartRule{"pagination_start_out_of_range",
                               "Set --start to 0 or a positive pagination offset, then retry.",
                               {"Choose a non-negative pagination offset.",
                                "Retry with a valid --start value; the CLI did not call upstream."}};
constexpr FixedRule kURLRule{"invalid_url",
                             "Provide comma or newline separated absolute http(s) URLs.",
                             {"Fix the invalid URL value.", "Retry the same command; the CLI did not call upstream."}};
constexpr FixedRule kTotalCountRule{"invalid_total_count",
                                    "Set --totalCount to a positive count derived from materials or URLs.",
                                    {"Count local materials or URLs.", "Retry with --totalCount <positive_count>."}};
constexpr FixedRule kTaskIDRule{
    "invalid_task_id",
    "Use the taskId returned by start-url-product-generate or ulvo-product-generate-by-material.",
    {"Read taskId from the previous command output.", "Retry with --taskId <task_id>."}};
constexpr FixedRule kMaterialRule{"missing_material",
                                  "Pass a non-empty material payload. For files, use --material @material.json.",
                                  {"Validate material JSON is not empty.", "Retry with --material @<file>.json."}};
constexpr FixedRule kMaterialIndexRule{
    "invalid_material_index",
    "Use the one-based materialIndex shown in the material publish workflow.",
    {"Choose a valid material index.", "Retry merge-material with --materialIndex <index>."}};
constexpr FixedRule kPublishTypeRule{
    "invalid_publish_type",
    "Use publishType draft or product. The CLI will not infer direct publish mode automatically.",
    {"Choose draft for a safer first run or product for the explicit product publish mode.",
     "Retry with --publishType draft or --publishType product."}};

// Applies the rules that do not depend on the product and stops at the first failure. Keys that
// are absent pass. A URL list visited before the failing key has already been rewritten by then.
std::expected<void, errors::Error> checkGeneric(Json& params, const ir::Product& product, const ir::Tool& tool) {
  // Pagination bounds belong to the trade list tool alone; a limit of 500 on another tool passes.
  // These two keys are matched exactly, the ones in the loop below in any letter case.
  if (isTradeListQuery(tool)) {
    if (auto it = params.find("limit"); it != params.end()) {
      auto n = integerValue(*it);
      // A value that is no integer is reported as out of range too; testing n first keeps the
      // dereferences valid.
      if (!n || *n < 1 || *n > kTradeListMaxLimit)
        return std::unexpected(parameterError(
            product, "limit", fmt::format("limit must be between 1 and {}", kTradeListMaxLimit), limitRule()));
    }
    if (auto it = params.find("start"); it != params.end()) {
      auto n = integerValue(*it);
      if (!n || *n < 0)
        return std::unexpected(
            parameterError(product, "start", "start must be greater than or equal to 0", kStartRule));
    }
  }
  // Only values are replaced during the loop; adding or erasing keys here could invalidate the
  // iteration.
  for (auto& [key, value] : params.items()) {
    if (strutil::EqualFold(key, "urlList") || strutil::EqualFold(key, "urls")) {
      auto normalized = normalizeURLList(value);
      if (!normalized) return std::unexpected(parameterError(product, key, normalized.error().Text(), kURLRule));
      value = std::move(*normalized);
    } else if (strutil::EqualFold(key, "totalCount")) {
      auto n = numericValue(value);
      // Written as a negated comparison so that NaN, which compares false with everything, is
      // rejected as well.
      if (!n || !(*n > 0))
        return std::unexpected(parameterError(product, key, "totalCount must be greater than 0", kTotalCountRule));
    } else if (strutil::EqualFold(key, "taskId")) {
      // Takes 12, "12" and 12.0; rejects 0, true, "abc" and 1e300.
      auto n = integerValue(value);
      if (!n || *n <= 0)
        return std::unexpected(parameterError(product, key, "taskId must be a positive integer", kTaskIDRule));
    }
  }
  return {};
}

// Runs after checkGeneric, for the product agent only. Like that function it passes absent keys
// and may rewrite a value, here publishType.
std::expected<void, errors::Error> checkULVOProductAgent(Json& params, const ir::Product& product,
                                                         const ir::Tool& tool) {
  // A blank material is refused only if the tool's schema declares that parameter. Non-string
  // values, even an empty object, are left alone.
  if (hasParam(tool, "material")) {
    if (auto it = params.find("material");
        it != params.end() && it->is_string() && strutil::TrimSpace(it->get_ref<const std::string&>()).empty())
      return std::unexpected(parameterError(product, "material", "material must not be empty", kMaterialRule));
  }
  // An index is checked only for the merge tool; it is one-based, so 0 fails and "1" passes.
  if (strutil::Contains(toolName(tool), "merge-material")) {
    if (auto it = params.find("materialIndex"); it != params.end()) {
      auto n = integerValue(*it);
      if (!n || *n < 1)
        return std::unexpected(parameterError(product, "materialIndex",
                                              "materialIndex must be greater than or equal to 1", kMaterialIndexRule));
    }
  }
  // Blank or non-string values pass unchanged.
  if (auto it = params.find("publishType"); it != params.end() && it->is_string()) {
    const std::string& raw = it->get_ref<const std::string&>();
    const std::string_view trimmed = strutil::TrimSpace(raw);
    if (!trimmed.empty()) {
      // Lower-casing produces a separate string, which matters because raw and trimmed refer to
      // the stored value that is overwritten at the end: "  Draft " is stored as "draft". The
      // error text quotes raw, spaces included.
      std::string mode = strutil::Lower(trimmed);
      if (mode != "draft" && mode != "product")
        return std::unexpected(
            parameterError(product, "publishType", "publishType is not supported: " + raw, kPublishTypeRule));
      *it = std::move(mode);
    }
  }
  return {};
}

}  // namespace

// One matching substring is enough, and longer names that contain it match too. Both the
// pagination checks and DefaultLimit depend on this test.
bool isTradeListQuery(const ir::Tool& tool) {
  const std::string name = toolName(tool);
  return strutil::Contains(name, "list-trade-list-mcp") || strutil::Contains(name, "querytradelistmcp");
}

// Any of the four identifiers can make the match. They are normalised first, so an ID of
// "ulvo_product_agent" is recognised.
bool isULVOProductAgent(const ir::Product& product) {
  return strutil::Contains(normalizedName({product.ID, product.Command, product.DomainName, product.ServerKey}),
                           "ulvo-product-agent");
}

// The default is the maximum itself, so a call that uses it also satisfies the limit rule.
std::optional<std::int64_t> DefaultLimit(const ir::Tool& tool) {
  if (isTradeListQuery(tool)) return kTradeListMaxLimit;
  return std::nullopt;
}

namespace {

// The compiler marks a tool whose request override left it no parameter
// although the upstream tool requires some: a state change sent that way
// reaches the service incomplete, so it is not sent at all.
std::expected<void, errors::Error> checkRequestParamsLost(const ir::Tool& tool, const nlohmann::ordered_json* params) {
  // Calls that change nothing pass even when the tool carries the hint. Absent parameters are
  // judged as a default-constructed JSONValue.
  if (!ir::IsMutatingCall(tool, params ? ir::JSONValue(*params) : ir::JSONValue())) return {};
  if (std::find(tool.ProtocolHints.begin(), tool.ProtocolHints.end(), mcp2cli::kRequestParamsLostHint) ==
      tool.ProtocolHints.end()) {
    return {};
  }
  // Built without parameterError because there is no single field to blame, and the reason is a
  // missing parameter, not an invalid value.
  return std::unexpected(errors::NewValidation(
      fmt::format("tool {} requires parameters upstream, but its command accepts none; nothing was sent",
                  strutil::Quote(tool.RPCName)),
      {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithSubreason("request_schema_without_parameters"),
       errors::WithHint("Run `sellbox cache refresh` to rebuild the catalog, and check `sellbox schema "
                        "<command.path> --format json`; the command cannot send this change until its parameters "
                        "are known.")}));
}

}  // namespace

// Order matters: the lost-parameter test comes before the null return, since a marked change
// called with no parameters must still be refused. The generic rules then run ahead of the product
// agent's, and the first error is returned.
std::expected<void, errors::Error> Check(nlohmann::ordered_json* params, const ir::Product& product,
                                         const ir::Tool& tool) {
  if (auto ok = checkRequestParamsLost(tool, params); !ok) return ok;
  if (params == nullptr || !params->is_object()) return {};
  if (auto ok = checkGeneric(*params, product, tool); !ok) return ok;
  if (isULVOProductAgent(product)) return checkULVOProductAgent(*params, product, tool);
  return {};
}

}  // namespace sellbox::preflight

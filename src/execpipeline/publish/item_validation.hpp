// Validation and repair of one product item of a product JSON document
// before it is published, the reader of its AI-edited detail block
// (detail.agentEditAiDetailDTO) and the back-fill of the detail fields
// from that block.
//
// Every function changes the values it is given in place and never fails:
// what cannot be repaired without guessing comes back as a validation
// issue, an object {code, error, hint}. Not safe for two threads on one item.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sellbox::execpipeline {

// Issue codes.
inline constexpr std::string_view kJSONValMissingBlock = "JSON_VAL_MISSING_BLOCK";
inline constexpr std::string_view kJSONValMissingTitle = "JSON_VAL_MISSING_TITLE";
inline constexpr std::string_view kJSONValMissingImage = "JSON_VAL_MISSING_IMAGE";
inline constexpr std::string_view kJSONValAttrBadType = "JSON_VAL_ATTR_BAD_TYPE";
inline constexpr std::string_view kJSONValAttrForbiddenChar = "JSON_VAL_ATTR_FORBIDDEN_CHAR";
inline constexpr std::string_view kJSONValAttrTooLong = "JSON_VAL_ATTR_TOO_LONG";
inline constexpr std::string_view kJSONValEmptySKU = "JSON_VAL_EMPTY_SKU";
inline constexpr std::string_view kJSONValSKUNoAttr = "JSON_VAL_SKU_NO_ATTR";
inline constexpr std::string_view kJSONValSKUBadPrice = "JSON_VAL_SKU_BAD_PRICE";
inline constexpr std::string_view kJSONValSKUBadType = "JSON_VAL_SKU_BAD_TYPE";
inline constexpr std::string_view kJSONValItemBadType = "JSON_VAL_ITEM_BAD_TYPE";
inline constexpr std::string_view kJSONValTopBadType = "JSON_VAL_TOP_BAD_TYPE";

// Fix notes (one line per repair) and issues, each in the order they arose.
struct ProductItemCheck {
  std::vector<std::string> FixNotes;
  std::vector<nlohmann::ordered_json> Issues;
};

// Creates the missing blocks, optionally back-fills and strips the AI-edited
// detail block (`strip`), repairs price aliases, numeric price text, ladder
// quantities and glyph variants, and reports the rest. A basicInfo or trade
// that is not an object ends the check with only those issues.
[[nodiscard]] ProductItemCheck validateAndFixProductItem(nlohmann::ordered_json& item, bool strip);

// The items of a whole document (an object is one item; a list must hold
// only objects), repaired in place; each issue carries `item`, the 1-based
// item number. A list element that is not an object gives one
// JSON_VAL_ITEM_BAD_TYPE issue and nothing else, with no item touched; a
// document that is neither gives one JSON_VAL_TOP_BAD_TYPE issue. The
// pointers point into `document`.
struct PreparedProductItems {
  std::vector<nlohmann::ordered_json*> Items;
  std::vector<nlohmann::ordered_json> Issues;
  std::vector<std::string> FixNotes;
};
[[nodiscard]] PreparedProductItems PrepareProductPublishItems(nlohmann::ordered_json& document, bool strip);

// basicInfo.attr: glyph variants replaced in attrName and attrValue, then
// the character set and length limits checked.
[[nodiscard]] ProductItemCheck validateProductAttrs(nlohmann::ordered_json& basicInfo);
// The field's text after glyph-variant repair (stored back as a string when
// it changed, with a note in `notes`); "" for an absent or null field.
[[nodiscard]] std::string normalizeAttrFieldInPlace(nlohmann::ordered_json& attr, std::string_view field,
                                                    std::size_t index, std::vector<std::string>& notes);
struct NormalizedAttrText {
  std::string Text;
  // One "'old'(U+XXXX)→'new'" entry per replaced character; empty when the
  // text had nothing to replace.
  std::vector<std::string> Changes;
};
[[nodiscard]] NormalizedAttrText normalizeAttrText(std::string_view text);
// Appends at most one issue: the first forbidden character, else a length
// over `limit` characters.
void validateAttrField(std::vector<nlohmann::ordered_json>& issues, std::size_t index, std::string_view text,
                       std::string_view field, std::size_t limit, std::string_view label);
// Whether the attribute with this attrNameId (nullptr when absent) is a
// custom one: anything but a positive base-10 integer id.
[[nodiscard]] bool isCustomProductAttr(const nlohmann::ordered_json* attrNameId);

// A number in any representation, or a string whose trimmed text parses as
// a floating-point number; nothing for anything else (nullptr included).
[[nodiscard]] std::optional<double> toFloat(const nlohmann::ordered_json* value);

// Readers of detail.agentEditAiDetailDTO.extend: the components of the first
// entry whose key is `key` (pointers into `detail`).
[[nodiscard]] std::vector<const nlohmann::ordered_json*> aiExtendEntries(const nlohmann::ordered_json& detail,
                                                                         std::string_view key);
[[nodiscard]] std::vector<std::string> aiExtendImages(const nlohmann::ordered_json& detail, std::string_view key);
[[nodiscard]] std::string aiExtendText(const nlohmann::ordered_json& detail, std::string_view key);
// (question, answer) pairs of the "faq" entry; pairs empty on both sides left out.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> aiExtendFAQs(const nlohmann::ordered_json& detail);

// Back-fills productSellingPoint, detailImage, companyImage, companyDesc and
// faqs from the AI-edited block, leaving the fields named in `keep` alone;
// does nothing when `detail` has no agentEditAiDetailDTO.
void backfillFromAIDetailExcept(nlohmann::ordered_json& detail, const std::set<std::string, std::less<>>* keep);
// Removes agentEditAiDetailDTO at every level, setting isAiEdit to false
// where it stood beside the block.
void stripAgentEditAIDetail(nlohmann::ordered_json& value);

}  // namespace sellbox::execpipeline

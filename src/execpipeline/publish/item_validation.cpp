#include "execpipeline/publish/item_validation.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::execpipeline {
namespace {
using Json = nlohmann::ordered_json;

Json unavailableIssue() {
  return Json{{"code", "JSON_VAL_UNAVAILABLE"}, {"error", "product item validation is not available in this build"},
              {"hint", ""}};
}
}  // namespace

// Fails closed until the checks are in: every item carries an issue.
ProductItemCheck validateAndFixProductItem(Json&, bool) { return {{}, {unavailableIssue()}}; }
PreparedProductItems PrepareProductPublishItems(Json&, bool) {
  PreparedProductItems out;
  out.Issues.push_back(unavailableIssue());
  return out;
}
ProductItemCheck validateProductAttrs(Json&) { return {{}, {unavailableIssue()}}; }
std::string normalizeAttrFieldInPlace(Json&, std::string_view, std::size_t, std::vector<std::string>&) { return {}; }
NormalizedAttrText normalizeAttrText(std::string_view text) { return {std::string(text), {}}; }
void validateAttrField(std::vector<Json>& issues, std::size_t, std::string_view, std::string_view, std::size_t,
                       std::string_view) {
  issues.push_back(unavailableIssue());
}
bool isCustomProductAttr(const Json*) { return true; }
std::optional<double> toFloat(const Json*) { return std::nullopt; }
std::vector<const Json*> aiExtendEntries(const Json&, std::string_view) { return {}; }
std::vector<std::string> aiExtendImages(const Json&, std::string_view) { return {}; }
std::string aiExtendText(const Json&, std::string_view) { return {}; }
std::vector<std::pair<std::string, std::string>> aiExtendFAQs(const Json&) { return {}; }
void backfillFromAIDetailExcept(Json&, const std::set<std::string, std::less<>>*) {}
void stripAgentEditAIDetail(Json&) {}

}  // namespace sellbox::execpipeline

/*
 * Answers the reply contract's questions with fixed results. Functions that return std::expected
 * fail with one shared "not built" error, the yes/no checks answer false, and the plain JSON,
 * artifact and string functions return default values. Only the last kind gives its caller no sign
 * of failure.
 */
#include "app/chatanalysis/reply_contract.hpp"

namespace sellbox::app::chatanalysis {

namespace {
// Builds a new error on each call, so each caller has its own value to place in std::unexpected.
errors::Error replyContractNotBuilt() { return errors::New("not built"); }
}  // namespace

// The empty braces make a JSON null rather than an empty object, so a caller must check the type
// before it looks up members.
jsonstrict::Value chatAnalysisReplyArtifactJSON(const ChatAnalysisReplyPlanMessageArtifact&) { return {}; }
ChatAnalysisReplyPlanMessageArtifact chatAnalysisReplyArtifactOf(std::string_view) { return {}; }
std::string chatAnalysisReplyMessagesMarkerLine(std::string_view, std::string_view, std::string_view,
                                                const std::vector<std::string>&) {
  return {};
}
std::expected<ChatAnalysisReplyMessagesMarker, errors::Error> chatAnalysisParseReplyMessagesMarker(std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}
// The result is empty text for any input, so two different artifacts compare equal by it.
std::string chatAnalysisReplyArtifactSHA256(std::string_view) { return {}; }
std::expected<std::string, errors::Error> chatAnalysisNormalizeReplyArtifactSHA256(std::string_view, std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}
std::expected<void, errors::Error> chatAnalysisValidateExactReplyArtifactSHA256(std::string_view, std::string_view,
                                                                               std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}
// A descriptor is never reported as matching, even when size and digest texts are equal to those
// of the artifact.
bool chatAnalysisReplyArtifactDescriptorMatches(std::int64_t, std::string_view, std::string_view) { return false; }
std::expected<std::string, errors::Error> chatAnalysisValidateReplyDeliveryMode(std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}
std::expected<ChatAnalysisResolvedReplyScheme, errors::Error> chatAnalysisResolveReplyPlanSchemes(
    std::string_view, const std::vector<ChatAnalysisReplyPlanScheme>&, const std::optional<std::string>&) {
  return std::unexpected(replyContractNotBuilt());
}
// The answer is false for any two lists, including two empty ones.
bool chatAnalysisSameStringSet(const std::vector<std::string>&, const std::vector<std::string>&) { return false; }
std::expected<void, errors::Error> chatAnalysisRequireRegularNonSymlink(std::string_view, std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}
std::expected<jsonstrict::Value, errors::Error> chatAnalysisDecodeStrictJSON(std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}
std::expected<void, errors::Error> chatAnalysisRequireKnownKeys(const jsonstrict::Value&,
                                                                std::initializer_list<std::string_view>) {
  return std::unexpected(replyContractNotBuilt());
}
// The message is taken by value and moved into the error. This is the one function here whose
// result depends on its argument.
errors::Error chatAnalysisReplyPlanContractError(std::string message) { return errors::New(std::move(message)); }
bool chatAnalysisReplySchemeIDValid(std::string_view) { return false; }
bool chatAnalysisReplyFilterIDValid(std::string_view) { return false; }

std::expected<ChatAnalysisReplyContextInputs, errors::Error> chatAnalysisLoadReplyContextInputs(std::string_view,
                                                                                               std::string_view) {
  return std::unexpected(replyContractNotBuilt());
}

}  // namespace sellbox::app::chatanalysis

// Shared pieces of the seller-reply road: the marker line of
// reply_messages.md, checksum descriptors of the files the commands hand to
// each other, strict JSON decoding, the regular-file check, the one contract
// error, scheme resolution, the send options record with its checks, and the
// loader of a rendered reply_messages.md with its selection documents.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include <nlohmann/json.hpp>

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatReplyMessagesSchema = "chat-analysis-reply-messages/v1";
inline constexpr std::string_view kChatReplyMessagesLegacySchema = "chat-analysis-reply-context/v1";

// {bytes, sha256 = "sha256:<64 lowercase hex>"} of one file's exact bytes.
struct ReplyPlanMessageArtifact {
  std::int64_t bytes = 0;
  std::string sha256;
};
[[nodiscard]] jsonstrict::Value replyArtifactJSON(const ReplyPlanMessageArtifact& artifact);
[[nodiscard]] ReplyPlanMessageArtifact replyArtifactOf(std::string_view bytes);

struct ReplyMessagesMarker {
  std::string schemaVersion;
  std::string filterId;
  std::string currentSellerZelId;
  std::vector<std::string> conversationIds;
};

struct ReplyPlanScheme {
  std::string schemeId;
  std::string reply;
};

// One conversation with the replies written for it (a draft's, a preview
// request's or a plan's item).
struct ReplyPlanItem {
  std::string conversationId;
  std::vector<ReplyPlanScheme> schemes;
  std::optional<std::string> selectedSchemeId;
};

// An empty schemeID means two or three schemes and no selection yet.
struct ResolvedReplyScheme {
  std::string schemeID;
  std::string reply;
  std::vector<std::string> sortedSchemeIDs;
};

[[nodiscard]] std::string replyMessagesMarkerLine(std::string_view schemaVersion, std::string_view filterID,
                                                              std::string_view currentSellerZelID,
                                                              const std::vector<std::string>& conversationIDs);
[[nodiscard]] std::expected<ReplyMessagesMarker, errors::Error> parseReplyMessagesMarker(
    std::string_view fileBytes);

[[nodiscard]] std::string replyArtifactSHA256(std::string_view bytes);
[[nodiscard]] std::expected<std::string, errors::Error> normalizeReplyArtifactSHA256(std::string_view value,
                                                                                                std::string_view label);
[[nodiscard]] std::expected<void, errors::Error> validateExactReplyArtifactSHA256(std::string_view value,
                                                                                             std::string_view bytes,
                                                                                             std::string_view label);
[[nodiscard]] bool replyArtifactDescriptorMatches(std::int64_t byteCount, std::string_view checksum,
                                                              std::string_view bytes);
[[nodiscard]] std::expected<std::string, errors::Error> validateReplyDeliveryMode(std::string_view mode);
// The --delivery-mode flag's value: left out, it is missing as every required
// flag is; otherwise it must be one of the two modes.
[[nodiscard]] std::expected<std::string, errors::Error> replyDeliveryModeFlag(std::string_view mode);
[[nodiscard]] std::expected<ResolvedReplyScheme, errors::Error> resolveReplyPlanSchemes(
    std::string_view conversationID, const std::vector<ReplyPlanScheme>& schemes,
    const std::optional<std::string>& selectedSchemeID);
[[nodiscard]] bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
[[nodiscard]] std::expected<void, errors::Error> requireRegularNonSymlink(std::string_view path,
                                                                                     std::string_view label);
// Exactly one JSON value (numbers kept as their literal text), nothing but
// white space after it. Which keys a record allows is checked by the record's
// own reader through requireKnownKeys.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeStrictJSON(std::string_view bytes);
[[nodiscard]] std::expected<void, errors::Error> requireKnownKeys(
    const jsonstrict::Value& object, std::initializer_list<std::string_view> allowed);
// Reads an optional text member of a strictly decoded record; null counts as
// absent. False when the member holds another type.
[[nodiscard]] bool readOptionalText(const jsonstrict::Value& object, std::string_view key, std::string& out);
// A hint, when given, says how to make the input right.
[[nodiscard]] errors::Error replyPlanContractError(std::string message, std::string hint = {});

// Scheme and filter id patterns.
[[nodiscard]] bool replySchemeIDValid(std::string_view text);
[[nodiscard]] bool replyFilterIDValid(std::string_view text);

// ---- send options and checks ----

struct SendMessageOptions {
  std::string BuyerDir;
  std::string SelectionConversationFile;
  std::string SelectionToken;
  std::string ReplyPlanFile;
  std::string MessageFile;
  std::string MessageSHA256;
  std::string ReplyContextFile;
  std::string ReplyContextSHA256;
  std::string DraftFile;
  std::string DeliveryMode;
  std::string ReplyFile;
  std::string ReplyDir;
  std::string SchemeID;
  std::string ConversationID;
  std::string ContactZelID;
  std::string SellerZelID;
  std::string Content;
  std::string ContentFile;
  std::string FilterRoot;
  std::string BuyerKey;
  bool DryRun = false;
  bool Yes = false;
};

// (buyer, seller)
struct SendTarget {
  std::int64_t contactZelID = 0;
  std::int64_t sellerZelID = 0;
};

[[nodiscard]] std::expected<SendTarget, errors::Error> validateSendMessageOptions(
    const SendMessageOptions& options);
[[nodiscard]] std::expected<std::int64_t, errors::Error> parsePositiveZelID(std::string_view text,
                                                                                      std::string_view label);
[[nodiscard]] std::expected<void, errors::Error> validateSendMessageSellerAccount(
    std::string_view conversationSeller, std::string_view currentAccount);
[[nodiscard]] jsonstrict::Value sendMessagePreview(std::int64_t contactZelID, std::int64_t sellerZelID,
                                                               const SendMessageOptions& options);
[[nodiscard]] std::string replyBuyerKey(std::string_view replyDir);
[[nodiscard]] std::string replyFilterRoot(std::string_view replyDir);

// ---- rendered reply messages with their selection ----

// What a later command of the road knows once reply_messages.md and the
// selection documents it names agree.
struct ReplyContextInputs {
  std::string messagePath;   // cleaned absolute path of reply_messages.md
  std::string filterRoot;    // sessions/<filterId>
  std::string messageBytes;  // as read (UTF-8 normalised)
  ReplyMessagesMarker marker;
  jsonstrict::Value selectionConversation;  // the verified selection_conversation.json document
};
[[nodiscard]] std::expected<ReplyContextInputs, errors::Error> loadReplyContextInputs(
    std::string_view messageFile, std::string_view selectionToken);

// --message-file, --message-sha256 and --selection-token: the rendered
// reply_messages.md a reply step is bound to, exactly as
// render-selection-messages returned it.
void addChatAnalysisRenderedMessagesFlags(cobracmd::FlagSet& flags, std::string* messageFile,
                                          std::string* messageSHA256, std::string* selectionToken);
// The required flags of such a command's static contract: those three and
// `more`.
[[nodiscard]] std::map<std::string, bool> renderedMessagesRequiredFlags(
    std::initializer_list<std::string_view> more);
// The description of --message-file for a command's contract (its help note
// is added with describeInputFileFlag).
[[nodiscard]] StaticInputFile renderedMessagesInputFile();

// The example lines of the reply road's steps, each reading what the one
// before it printed: select-buyers' sessions folder and resolve-id's identity
// file lie in one delivery root (./work), where render-selection-messages
// reads them, and the agent's request and draft files lie in the filter
// folder select-buyers allocates, at the paths render-selection-messages and
// prepare-reply-context print.
inline constexpr std::string_view kSelectBuyersExample =
    "sellbox workflow chat-analysis select-buyers --output-dir ./work/sessions --ready-manifest-file "
    "ready_manifest.json --ready-token sample --request-file request.json";
inline constexpr std::string_view kResolveIDExample =
    "sellbox workflow chat-analysis resolve-id --output-file './work/resolvedId/account_identity.json' --format json";
inline constexpr std::string_view kRenderSelectionExample =
    "sellbox workflow chat-analysis render-selection-messages --identity-sha256 "
    "0000000000000000000000000000000000000000000000000000000000000000 --selection-conversation-file input.json "
    "--selection-token sample --all-selected";
inline constexpr std::string_view kPrepareReplyContextExample =
    "sellbox workflow chat-analysis prepare-reply-context --delivery-mode preview --message-file "
    "\"$PWD/work/sessions/Ab12Cd34/seller_reply/reply_messages.md\" --message-sha256 "
    "0000000000000000000000000000000000000000000000000000000000000000 --request-file "
    "\"$PWD/work/sessions/Ab12Cd34/.runtime/chat-analysis/prepare_reply_context.json\" --selection-token sample";
inline constexpr std::string_view kSealReplyPlanExample =
    "sellbox workflow chat-analysis seal-reply-plan --delivery-mode preview --draft-file "
    "\"$PWD/work/sessions/Ab12Cd34/.runtime/chat-analysis/reply_draft.json\" --message-file "
    "\"$PWD/work/sessions/Ab12Cd34/seller_reply/reply_messages.md\" --message-sha256 "
    "0000000000000000000000000000000000000000000000000000000000000000 --selection-token sample";
// Where the examples of the steps after render-selection-messages name the
// files of the filter folder: absolute, as those steps take them only so,
// which the shell makes of $PWD.
inline constexpr std::string_view kSampleFilterRoot = "$PWD/work/sessions/Ab12Cd34";

// --message-file, --message-sha256 and --selection-token as the earlier
// steps' examples print them (render-selection-messages, select-buyers),
// for a reply step whose examples follow them; the two ids' help is pointed
// at them.
[[nodiscard]] std::vector<StaticInputFile> renderedMessagesInputsFromRender();
void notePrintedRenderedMessagesIDs(cobracmd::Command& cmd);

}  // namespace sellbox::app::chatanalysis

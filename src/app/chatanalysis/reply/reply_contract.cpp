// The contract the reply steps share: the marker line that opens reply_messages.md (base64url JSON naming the
// filter, seller and conversations), artifact checksums, delivery modes, scheme resolution and strict JSON.
// Every step re-reads its inputs from disk and trusts nothing it did not check: files must be regular, not links,
// JSON must have no repeated or unknown keys, and reply_messages.md must sit at its fixed path and name its filter.
#include "app/chatanalysis/reply/reply_contract.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "app/chatanalysis/reply/chat_patterns.hpp"
#include "app/chatanalysis/reply/reply_fields.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "strutil/base64.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using jsonstrict::Value;

// The marker is an HTML comment, so it does not show in rendered Markdown. The base64url alphabet
// has no ">" and no blank, so the payload can neither close the comment early nor be mistaken for
// the suffix.
constexpr std::string_view kRcMarkerPrefix = "<!-- sellbox-reply-messages:";
// The older prefix is still read but no longer written by replyMessagesMarkerLine.
constexpr std::string_view kRcLegacyMarkerPrefix = "<!-- sellbox-reply-context:";
constexpr std::string_view kRcMarkerSuffix = " -->";

// Checks the shape only: an object, known keys, right types. Missing or null fields come back
// empty, and parseReplyMessagesMarker then refuses the empty values. The error is plain text
// because that caller puts its own message in its place.
std::expected<ReplyMessagesMarker, std::string> rcDecodeMarker(std::string_view json) {
  auto decoded = decodeStrictJSON(json);
  if (!decoded) return std::unexpected(decoded.error().Text());
  const Value& v = *decoded;
  if (!v.is_object()) return std::unexpected("marker is not a JSON object");
  if (auto known = requireKnownKeys(v, {"schemaVersion", "filterId", "currentSellerZelId", "conversationIds"});
      !known) {
    return std::unexpected(known.error().Text());
  }
  ReplyMessagesMarker marker;
  if (!readOptionalText(v, "schemaVersion", marker.schemaVersion) || !readOptionalText(v, "filterId", marker.filterId) ||
      !readOptionalText(v, "currentSellerZelId", marker.currentSellerZelId)) {
    return std::unexpected("marker field has the wrong type");
  }
  // An absent or null list leaves conversationIds empty, which the caller rejects as an invalid
  // identity.
  if (const Value* ids = Member(v, "conversationIds"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return std::unexpected("conversationIds is not a list");
    for (const Value& id : *ids) {
      // A null entry is kept as an empty string instead of being skipped, so the caller's check on
      // blank IDs refuses the whole marker rather than losing a target unnoticed.
      if (id.is_null()) {
        marker.conversationIds.emplace_back();
      } else if (id.is_string()) {
        marker.conversationIds.push_back(id.get<std::string>());
      } else {
        return std::unexpected("conversationIds holds a non-text value");
      }
    }
  }
  return marker;
}

}  // namespace

jsonstrict::Value replyArtifactJSON(const ReplyPlanMessageArtifact& artifact) {
  return jsonstrict::fields::Encode(artifact);
}

// Describes the bytes exactly as given, with no trimming or newline conversion.
// replyArtifactDescriptorMatches is the check that goes with it.
ReplyPlanMessageArtifact replyArtifactOf(std::string_view bytes) {
  return {static_cast<std::int64_t>(bytes.size()), replyArtifactSHA256(bytes)};
}

// Builds the line that parseReplyMessagesMarker reads back. It carries no newline, so the caller
// must end the line before any other content. The arguments are not checked here; the parser
// accepts this prefix only together with kChatReplyMessagesSchema.
std::string replyMessagesMarkerLine(std::string_view schemaVersion, std::string_view filterID,
                                                std::string_view currentSellerZelID,
                                                const std::vector<std::string>& conversationIDs) {
  Value record = Value::object();
  record["schemaVersion"] = std::string{schemaVersion};
  record["filterId"] = std::string{filterID};
  record["currentSellerZelId"] = std::string{currentSellerZelID};
  record["conversationIds"] = conversationIDs;
  jsonstrict::EncodeOptions opts;
  // Escaping changes the bytes under the base64 but not the decoded values, so turning it off
  // would alter the marker text of IDs that hold "<", ">" or "&".
  opts.escape_html = true;
  return std::string{kRcMarkerPrefix} + strutil::Base64URLEncode(jsonstrict::Encode(record, opts)) + std::string{kRcMarkerSuffix};
}

// Reads the first line only and checks it in steps: prefix, suffix, base64url, JSON shape, then
// the values. The marker it returns has a well-formed filter ID, a non-blank seller and at least
// one conversation, each ID trimmed and unique.
std::expected<ReplyMessagesMarker, errors::Error> parseReplyMessagesMarker(
    std::string_view fileBytes) {
  const auto newline = fileBytes.find('\n');
  // A file without a newline is taken as one line. A CR before the newline stays on the line and
  // makes the suffix test below fail.
  const std::string_view line = newline == std::string_view::npos ? fileBytes : fileBytes.substr(0, newline);
  std::string_view prefix;
  std::string_view expectedSchema;
  if (line.starts_with(kRcMarkerPrefix)) {
    prefix = kRcMarkerPrefix;
    // Each prefix is tied to its own schema version, so a current prefix around a legacy record is
    // refused, and the other way round.
    expectedSchema = kChatReplyMessagesSchema;
  } else if (line.starts_with(kRcLegacyMarkerPrefix)) {
    prefix = kRcLegacyMarkerPrefix;
    expectedSchema = kChatReplyMessagesLegacySchema;
  } else {
    return std::unexpected(replyPlanContractError("reply_messages.md is missing its sellbox message marker"));
  }
  // The length test keeps the subtraction for the payload below from wrapping around, as both
  // sizes are unsigned.
  if (!line.ends_with(kRcMarkerSuffix) || line.size() < prefix.size() + kRcMarkerSuffix.size()) {
    return std::unexpected(replyPlanContractError("reply_messages.md contains an invalid message marker"));
  }
  const auto payload = strutil::Base64URLDecode(line.substr(prefix.size(), line.size() - prefix.size() - kRcMarkerSuffix.size()));
  if (!payload) {
    return std::unexpected(replyPlanContractError("reply_messages.md contains an invalid message marker"));
  }
  auto marker = rcDecodeMarker(*payload);
  // The decoder's detail is dropped: a bad key, a wrong type and broken JSON all give this one
  // message.
  if (!marker) return std::unexpected(replyPlanContractError("reply_messages.md message marker is invalid"));
  if (marker->schemaVersion != expectedSchema || !replyFilterIDValid(marker->filterId) ||
      strutil::TrimSpace(marker->currentSellerZelId).empty() || marker->conversationIds.empty()) {
    return std::unexpected(replyPlanContractError("reply_messages.md message identity is invalid"));
  }
  // Holds views into the marker's own strings, so the list must not be changed while the loop
  // runs.
  std::set<std::string_view> seen;
  for (const std::string& id : marker->conversationIds) {
    // An ID with outer white space is refused, not trimmed. Otherwise "c1" and " c1" would pass
    // the duplicate test as two conversations.
    if (strutil::TrimSpace(id).empty() || strutil::UntrimmedSpace(id)) {
      return std::unexpected(replyPlanContractError("reply_messages.md contains an invalid conversationId"));
    }
    if (!seen.insert(id).second) {
      return std::unexpected(replyPlanContractError("reply_messages.md contains a duplicate conversationId"));
    }
  }
  // The local expected carries a string as its error and the function returns another type, so the
  // value is moved out on its own.
  return std::move(*marker);
}

// The canonical written form: the prefix and 64 hex digits, 71 characters in all. The comparisons
// below bring the other side to this form first.
std::string replyArtifactSHA256(std::string_view bytes) { return "sha256:" + strutil::SHA256Hex(bytes); }

// Accepts both spellings of a digest and returns the prefixed one, so that plain string comparison
// is enough afterwards. The label names the flag or field in the message.
std::expected<std::string, errors::Error> normalizeReplyArtifactSHA256(std::string_view value,
                                                                                std::string_view label) {
  const auto hex = replyDigestHex(value);
  if (!hex) {
    return std::unexpected(replyPlanContractError(fmt::format(
        "{} must be sha256:<64-character lowercase hex>; legacy bare 64-character lowercase hex is also accepted", label)));
  }
  return "sha256:" + *hex;
}

// A malformed checksum is reported as such before anything is compared, which tells a typing
// mistake from a changed file. The hash covers every byte, so even a different line ending or a
// lost final newline counts as a mismatch.
std::expected<void, errors::Error> validateExactReplyArtifactSHA256(std::string_view value,
                                                                               std::string_view bytes,
                                                                               std::string_view label) {
  SELLBOX_ASSIGN_OR_RETURN(const std::string normalized, normalizeReplyArtifactSHA256(value, label));
  if (normalized != replyArtifactSHA256(bytes)) {
    return std::unexpected(replyPlanContractError(fmt::format("{} does not match the exact file bytes", label)));
  }
  return {};
}

// The yes-or-no form, for a recorded size and checksum. Size is compared first, so a file of
// another length is turned down without being hashed, and a negative count is refused before the
// cast to unsigned.
bool replyArtifactDescriptorMatches(std::int64_t byteCount, std::string_view checksum,
                                                std::string_view bytes) {
  if (byteCount < 0 || static_cast<std::uint64_t>(byteCount) != bytes.size()) return false;
  const auto hex = replyDigestHex(checksum);
  return hex && "sha256:" + *hex == replyArtifactSHA256(bytes);
}

// Outer white space is dropped, so " preview " returns "preview"; callers should go on with the
// returned value, not the argument. Case matters, and "Preview" is refused.
std::expected<std::string, errors::Error> validateReplyDeliveryMode(std::string_view mode) {
  const std::string_view trimmed = strutil::TrimSpace(mode);
  if (trimmed != "preview" && trimmed != "direct_send") {
    return std::unexpected(errors::NewValidation("--delivery-mode must be preview or direct_send",
                                                 {errors::WithReason(reasons::kInvalidParameterValue),
                                                  errors::WithSubreason("reply_delivery_mode_invalid")}));
  }
  return std::string{trimmed};
}

// Separates a flag that was left out from one with a wrong value: blank input gets the
// missing-flag error with its hint, and the rest goes to validateReplyDeliveryMode.
std::expected<std::string, errors::Error> replyDeliveryModeFlag(std::string_view mode) {
  if (strutil::Blank(mode)) {
    return std::unexpected(
        newMissingRequiredFlagError("--delivery-mode", "Pass --delivery-mode preview or --delivery-mode direct_send."));
  }
  return validateReplyDeliveryMode(mode);
}

// Validates every scheme before it looks at the selection, so a bad scheme fails the item even if
// another one was chosen. With no selection, a single scheme is taken by itself. With two or
// three, schemeID and reply keep their defaults and only the sorted IDs are filled in, so the
// caller must handle an undecided result.
std::expected<ResolvedReplyScheme, errors::Error> resolveReplyPlanSchemes(
    std::string_view /*conversationID*/, const std::vector<ReplyPlanScheme>& schemes,
    const std::optional<std::string>& selectedSchemeID) {
  if (schemes.empty() || schemes.size() > 3) {
    return std::unexpected(replyPlanContractError("each reply plan item must contain one to three schemes"));
  }
  std::vector<ReplyPlanScheme> kept;
  // The views point into the schemes argument, not into kept, whose strings may move when the
  // vector grows.
  std::set<std::string_view> seen;
  for (const ReplyPlanScheme& scheme : schemes) {
    if (scheme.schemeId.empty() || strutil::UntrimmedSpace(scheme.schemeId) || !replySchemeIDValid(scheme.schemeId) ||
        strutil::TrimSpace(scheme.reply).empty()) {
      return std::unexpected(replyPlanContractError("reply plan contains an invalid schemeId or empty reply"));
    }
    if (!seen.insert(scheme.schemeId).second) {
      return std::unexpected(replyPlanContractError("reply plan contains a duplicate schemeId"));
    }
    // The reply is stored trimmed, while the scheme ID is stored as given because the test above
    // allows no outer white space in it.
    kept.push_back({scheme.schemeId, std::string{strutil::TrimSpace(scheme.reply)}});
  }
  ResolvedReplyScheme result;
  for (const auto& scheme : kept) result.sortedSchemeIDs.push_back(scheme.schemeId);
  // Sorted so that the order of schemes in the plan has no effect on this list: "b", "a" gives
  // "a", "b".
  std::sort(result.sortedSchemeIDs.begin(), result.sortedSchemeIDs.end());
  // An empty string is not read as "nothing selected"; only an absent value means that. Treating
  // both alike would let a blank selection pick a lone scheme.
  if (selectedSchemeID.has_value() && (selectedSchemeID->empty() || strutil::UntrimmedSpace(*selectedSchemeID))) {
    return std::unexpected(
        replyPlanContractError("selectedSchemeId must be null or an exact non-empty schemeId"));
  }
  if (!selectedSchemeID.has_value()) {
    if (kept.size() == 1) {
      result.schemeID = kept.front().schemeId;
      result.reply = kept.front().reply;
    }
    return result;
  }
  const auto chosen = std::find_if(kept.begin(), kept.end(),
                                   [&](const ReplyPlanScheme& s) { return s.schemeId == *selectedSchemeID; });
  if (chosen == kept.end()) {
    return std::unexpected(replyPlanContractError("selectedSchemeId does not reference an available scheme"));
  }
  result.schemeID = chosen->schemeId;
  result.reply = chosen->reply;
  return result;
}

// Compares without regard to order but counts repeats: {a, a, b} and {a, b, b} have the same size
// and still differ. It sorts copies, so the arguments keep their order.
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x = a;
  std::vector<std::string> y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::expected<void, errors::Error> requireRegularNonSymlink(std::string_view path,
                                                                       std::string_view label) {
  struct stat st {};
  const std::string p{path};
  // lstat looks at the link itself, where stat would follow it and report the target as a regular
  // file. A missing path, a directory and an unreadable parent all end in the same error.
  if (p.empty() || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        replyPlanContractError(fmt::format("{} must be a regular non-symlink file", label)));
  }
  return {};
}

std::expected<jsonstrict::Value, errors::Error> decodeStrictJSON(std::string_view bytes) {
  // A repeated key would let one file say two things, each reader taking
  // whichever copy it keeps; refuse it with the other malformed input.
  jsonstrict::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  auto decoded = jsonstrict::Decode(bytes, opts);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    // Content after the first value, as in "{} {}", gets one fixed message whichever of the two
    // kinds the decoder reports; other failures keep the decoder's own text.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New("trailing JSON content"));
    }
    return std::unexpected(errors::New(decoded.error().message));
  }
  return std::move(*decoded);
}

// False means one thing: the field is there with a value that is not text. An absent or null field
// returns true and leaves out as it was, so the caller must set it beforehand and check for
// emptiness if the field is required.
bool readOptionalText(const Value& object, std::string_view key, std::string& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Key names must match exactly: "filterID" is unknown where "filterId" is allowed. It checks for
// extra keys only, so missing ones are left to the code that reads the fields.
std::expected<void, errors::Error> requireKnownKeys(const jsonstrict::Value& object,
                                                                std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return std::unexpected(errors::New("expected a JSON object"));
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view{it.key()}) == allowed.end()) {
      return std::unexpected(errors::New(fmt::format("unknown field {}", strutil::Quote(it.key()))));
    }
  }
  return {};
}

// The single source of contract errors, so that they all carry the same reason and subreason. They
// are marked as not retryable because the same input would fail again.
errors::Error replyPlanContractError(std::string message, std::string hint) {
  errors::Options options{errors::WithReason(reasons::kInvalidContent),
                          errors::WithSubreason("reply_plan_contract_invalid"), errors::WithRetryable(false)};
  // The hint is attached only when there is one, which spares other errors an empty hint.
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

bool replySchemeIDValid(std::string_view text) { return isReplySchemeID(text); }

// Eight ASCII letters or digits: "Ab12Cd34" passes, "Ab12-d34" does not. The filter ID also serves
// as a directory name, and this pattern leaves no room for a slash or dot in it.
bool replyFilterIDValid(std::string_view text) {
  // Compiled once, on the first call; C++ makes the initialisation of a local static thread-safe.
  static const re2::RE2 pattern("^[A-Za-z0-9]{8}$");
  return re2::RE2::FullMatch(text, pattern);
}

// Goes from the cheapest check to the dearest: path shape, filter ID, canonical path, existence,
// file type, then content and selection. No checksum is compared here; the bytes are returned so
// that the caller can compare them with the one it was given.
std::expected<ReplyContextInputs, errors::Error> loadReplyContextInputs(
    std::string_view messageFile, std::string_view selectionToken) {
  const std::string path = validate::CleanPath(strutil::TrimSpace(messageFile));
  // The directories are derived from the path itself.
  // /w/sessions/Ab12Cd34/seller_reply/reply_messages.md gives .../seller_reply here, then
  // /w/sessions/Ab12Cd34 as filterRoot and Ab12Cd34 as the filter ID.
  const std::string sellerReplyDir = pathutils::SlashDir(path);
  if (!path.starts_with('/') || std::string(pathutils::SlashBase(path)) != "reply_messages.md" || std::string(pathutils::SlashBase(sellerReplyDir)) != "seller_reply") {
    return std::unexpected(replyPlanContractError(fmt::format(
        "--message-file must be an absolute sessions/<filterId>/seller_reply/reply_messages.md path; got {}{}",
        strutil::Quote(path), path.starts_with('/') ? "" : ", a relative path: pass the message_file "
                                                          "render-selection-messages returned, as it wrote it")));
  }
  const std::string filterRoot = pathutils::SlashDir(sellerReplyDir);
  const std::string filterID = std::string(pathutils::SlashBase(filterRoot));
  if (!replyFilterIDValid(filterID)) {
    return std::unexpected(replyPlanContractError("--message-file filterId is invalid"));
  }
  const auto safe = validate::SafeInputPathForFlag(path, "--message-file");
  // The checker must hand back the very same path. If it resolves to another one, the directories
  // derived above would no longer belong to the file that is read.
  if (!safe || *safe != path) {
    return std::unexpected(replyPlanContractError("--message-file is not a safe canonical path"));
  }
  // Messages never rendered are a step not yet taken, named as such.
  if (struct stat st {}; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(replyPlanContractError(
        fmt::format("reply_messages.md has not been rendered yet: {} does not exist", path),
        fmt::format("Run sellbox workflow chat-analysis render-selection-messages --selection-conversation-file "
                    "{}/.runtime/{} --selection-token {} --identity-sha256 <identitySha256> --all-selected first "
                    "(the identitySha256 resolve-id printed; --contact-zel-ids for some buyers only), then pass "
                    "the message_file and message_artifact.sha256 it prints here.",
                    filterRoot, kChatSelectionConversationFile, strutil::TrimSpace(selectionToken))));
  }
  // Other lstat failures, such as a denied directory, pass the test above and are refused here. So
  // is a dangling link: lstat succeeds on the link, and it is not a regular file.
  SELLBOX_TRY(requireRegularNonSymlink(path, "--message-file"));
  SELLBOX_ASSIGN_OR_RETURN(std::string bytes, textencoding::ReadFileUTF8(path));
  SELLBOX_ASSIGN_OR_RETURN(ReplyMessagesMarker marker, parseReplyMessagesMarker(bytes));
  // The marker travels with the file while the directory does not, so messages copied into another
  // filter's folder are caught here.
  if (marker.filterId != filterID) {
    return std::unexpected(replyPlanContractError("reply_messages.md filterId does not match its path"));
  }
  // The selection is looked up under the filter root of the message file, so the caller cannot
  // pair messages with a selection from another filter.
  SELLBOX_ASSIGN_OR_RETURN(
      LoadedSelectionConversation selection,
      loadSelectionConversation(filterRoot + "/.runtime/" + std::string{kChatSelectionConversationFile},
                                            selectionToken));
  // The bytes returned are the ones the marker was parsed from, so a later checksum test does not
  // need a second read of a file that may have changed.
  return ReplyContextInputs{path, filterRoot, std::move(bytes), std::move(marker),
                                        std::move(selection.document.json)};
}

// All three default to empty and are not marked as required here; that comes from
// renderedMessagesRequiredFlags, and the two must name the same flags.
void addChatAnalysisRenderedMessagesFlags(cobracmd::FlagSet& flags, std::string* messageFile,
                                          std::string* messageSHA256, std::string* selectionToken) {
  flags.StringVar(messageFile, flagnames::kFlagMessageFile, "", "",
                  "Exact reply_messages.md returned by render-selection-messages");
  flags.StringVar(messageSHA256, flagnames::kFlagMessageSha256, "", "",
                  "Exact message_artifact.sha256 returned by render-selection-messages");
  flags.StringVar(selectionToken, flagnames::kFlagSelectionToken, "", "",
                  "Exact selectionToken bound to reply_messages.md");
}

// Names are written without leading dashes. emplace leaves an existing entry alone, so a caller
// may repeat one of the three base names without effect.
std::map<std::string, bool> renderedMessagesRequiredFlags(std::initializer_list<std::string_view> more) {
  std::map<std::string, bool> required{{"message-file", true}, {"message-sha256", true}, {"selection-token", true}};
  for (std::string_view name : more) required.emplace(name, true);
  return required;
}

// Describes the file alone, with the last two members left null and empty.
// renderedMessagesInputsFromRender adds to its own copy where the file comes from.
StaticInputFile renderedMessagesInputFile() {
  return {std::string(flagnames::kFlagMessageFile), "markdown",
          "sessions/<filter-id>/seller_reply/reply_messages.md exactly as render-selection-messages wrote it (its "
          "message_file, with message_artifact.sha256 for --message-sha256); never written by hand",
          nullptr, ""};
}

// Ties each of the three inputs to the command that prints it and to the field to take it from.
// File and checksum come from the same render run, while the token comes from the earlier
// selection step.
std::vector<StaticInputFile> renderedMessagesInputsFromRender() {
  StaticInputFile message = renderedMessagesInputFile();
  message.MadeBy = std::string(kRenderSelectionExample);
  message.ValueFrom = "message_file";
  return {std::move(message),
          printedIdInput(flagnames::kFlagMessageSha256, "The message_artifact.sha256 render-selection-messages printed",
                         std::string(kRenderSelectionExample), "message_artifact.sha256"),
          printedIdInput(flagnames::kFlagSelectionToken,
                         "The selectionToken select-buyers printed with the selection the messages were rendered from",
                         std::string(kSelectBuyersExample), "selectionToken")};
}

// Covers the two flags whose values are copied from printed output; the message file is described
// as an input file instead.
void notePrintedRenderedMessagesIDs(cobracmd::Command& cmd) {
  notePrintedIdFlags(cmd, {flagnames::kFlagMessageSha256, flagnames::kFlagSelectionToken});
}

}  // namespace sellbox::app::chatanalysis

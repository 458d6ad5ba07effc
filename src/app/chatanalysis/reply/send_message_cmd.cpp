// The send-message command: resolves one reply (a buyer folder's reply_<scheme>.txt, or every item of a sealed
// reply plan) to the conversation, buyer and seller it goes to, then sends it through the send receipt.
// The receipt is consulted before any remote work: a message already sent, or one whose outcome is unknown, is
// settled from it before the catalog is even loaded, so a retried command makes no request at all.
#include "app/chatanalysis/reply/send_message_cmd.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/merchant_approval.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/loaded_executor.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/reply/reply_identity.hpp"
#include "app/chatanalysis/reply/reply_plan.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "app/chatanalysis/reply/send_receipt.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "errors/reasons.hpp"
#include "errors/try.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The plan seal-reply-plan's example seals, with the selection's token.
constexpr std::string_view kSmPlanSendExample =
    "sellbox workflow chat-analysis send-message --reply-plan-file "
    "\"$PWD/work/sessions/Ab12Cd34/seller_reply/reply_plan.json\" --selection-token sample";

namespace smfs = std::filesystem;
using SmJSON = jsonstrict::Value;

// Builds the validation errors of this command. The reason falls back to kInvalidParameterValue,
// and an empty subreason adds no option, so a caller that wants another reason without a subreason
// passes {} in between, as the missing --conversation-id check does.
errors::Error smInvalid(std::string message, std::string_view subreason = {},
                        std::string_view reason = reasons::kInvalidParameterValue) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::string(subreason)));
  return errors::NewValidation(std::move(message), options);
}

// Climbs a path by repeated SlashDir, purely on the text and without touching the disk; 0 levels
// returns the path unchanged. "/s/Ab12Cd34/buyers/b1" with 2 levels gives "/s/Ab12Cd34", the
// filter directory both single-reply layouts are measured from.
std::string smUp(std::string path, int levels) {
  for (int i = 0; i < levels; ++i) path = pathutils::SlashDir(path);
  return path;
}

// Accepts ASCII letters, digits, "_" and "-", and refuses an empty string. The ranges are spelled
// out so the result does not depend on the locale, and since neither "/" nor "." passes, a scheme
// put between "reply_" and ".txt" cannot name a file in another directory.
bool smSchemeValid(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The scheme of "reply_<scheme>.txt", or nullopt for any other name.
std::optional<std::string> smReplyFileScheme(std::string_view name) {
  constexpr std::string_view prefix = "reply_";
  constexpr std::string_view suffix = ".txt";
  // The prefix has 6 characters and the suffix 4, so a name of 10 or fewer is refused first:
  // "reply_.txt" has no scheme at all. The same test keeps the length handed to substr above zero.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  // For "reply_a-1.txt", 13 characters long, this takes 13 - 6 - 4 = 3 characters from position 6,
  // which is "a-1".
  std::string_view scheme = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!smSchemeValid(scheme)) return std::nullopt;
  return std::string(scheme);
}

// The form of a conversation directory's name: exactly 16 characters, digits or a to f. Upper-case
// hex is refused, so one key has one spelling and directory names can be compared as text.
bool smLowerHex16(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes the list by value and sorts that copy, so the ids or schemes named in a hint come in the
// same order whatever order the document or the directory listing gave them.
std::string smJoinSorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return strutil::Join(values, ", ");
}

// Copies the objects out of the document's "conversations" array. A missing member or one that is
// not an array yields an empty list, and items that are not objects are skipped; the caller then
// meets both as a conversation that was not found, not as a malformed file.
std::vector<SmJSON> smSelectionConversations(const SmJSON& document) {
  std::vector<SmJSON> out;
  if (const SmJSON* list = jsonstrict::Member(document, "conversations"); list != nullptr && list->is_array()) {
    for (const SmJSON& c : *list) {
      if (c.is_object()) out.push_back(c);
    }
  }
  return out;
}

// What the receipt allows before any remote work: nothing (go on), the
// stored result of a message already sent, or the error that blocks it.
std::expected<std::optional<SmJSON>, errors::Error> smReceiptGate(const SendReceiptStore& store) {
  SELLBOX_ASSIGN_OR_RETURN(std::optional<SendReceipt> receipt, store.load());
  if (!receipt) return std::nullopt;
  if (receipt->status == "attempting") {
    // An attempt in flight: its live holder's lease refuses us with
    // send_in_progress; without one the attempt ended mid-send, which the
    // receipt read under the lease shows.
    SELLBOX_ASSIGN_OR_RETURN(SendLockRelease release, acquireSendLease(store));
    // The receipt is read again because its holder may have finished between the first load and
    // the moment the lease was granted. The lease is released before the result is looked at, so
    // the error return below does not leave it held.
    auto current = store.load();
    release();
    if (!current) return std::unexpected(current.error());
    receipt = std::move(*current);
    // The receipt can be gone by the second read. Nothing is then recorded for this message, so it
    // is treated like one that was never attempted.
    if (!receipt) return std::nullopt;
  }
  if (receipt->status == "sent") return store.sentPayload(*receipt);
  // "attempting" at this point was read under the lease, so no live run owns it: the attempt
  // stopped somewhere around the send and the buyer may have the message. It is refused like a
  // recorded unknown outcome, because sending again could deliver it twice.
  if (receipt->status == "attempting" || receipt->status == "outcome_unknown") {
    return std::unexpected(store.unknownOutcomeError(&*receipt));
  }
  // Any other status blocks nothing here, and the caller goes on to the send.
  return std::nullopt;
}

// Runs one reply from its flags to its result. The steps go from local to remote: resolve the
// files, validate the target, open the receipt, preview, ask for approval, consult the receipt,
// and then build the executor that makes requests. Moving loadExecutor further up would break the
// promise that a settled message costs no request.
cobracmd::Result smRunSingle(cobracmd::Command& cmd, const SendMessageOptions& flags,
                             const std::shared_ptr<cache::Store>& store, GlobalFlags* globals,
                             const std::shared_ptr<executor::Runner>& runner) {
  SELLBOX_ASSIGN_OR_RETURN(const SendMessageOptions resolved,
                           resolveDirectorySendMessage(flags));
  SELLBOX_ASSIGN_OR_RETURN(const SendTarget target, validateSendMessageOptions(resolved));
  const SendReceiptStore receipts = newChatAnalysisSendReceiptStore(resolved);
  // The store is returned by value, so a failure to set it up is kept inside it. It has to be
  // asked for before the key and the receipt path are used below.
  if (receipts.deferredError()) return std::unexpected(receipts.deferredError());

  SmJSON preview = sendMessagePreview(target.contactZelID, target.sellerZelID, resolved);
  preview["idempotencyKey"] = receipts.idempotencyKey();
  preview["receiptFile"] = receipts.receiptFile();
  // Tested before --yes, so a preview needs no approval, and --dry-run given together with --yes
  // still sends nothing. The preview carries the idempotency key and receipt path that belong to
  // this message.
  if (resolved.DryRun) {
    preview["dryRun"] = true;
    preview["requiresConfirmation"] = true;
    return writeChatAnalysisWorkflowResult(cmd, preview, nullptr);
  }
  // Approval is asked for before the receipt is consulted, so a run without --yes gets this
  // refusal even for a message that was sent earlier.
  if (!resolved.Yes) {
    return std::unexpected(merchantApprovalRequired(
        "sending a buyer message",
        "Show the exact buyer-language message to the merchant, obtain explicit approval, then rerun with --yes."));
  }
  // A message already sent, or one whose outcome is unknown, is settled from
  // its receipt before the catalog is loaded: no request at all.
  SELLBOX_ASSIGN_OR_RETURN(const std::optional<SmJSON> stored, smReceiptGate(receipts));
  // The stored result is written with null metrics because no executor was loaded that could have
  // counted anything.
  if (stored) return writeChatAnalysisWorkflowResult(cmd, *stored, nullptr);

  // The loaded run owns both the executor and the metrics, and the two references below point into
  // it. It must stay in scope until the result is written.
  auto run = loadExecutor(cmd, store.get(), *globals, runner);
  if (!run) return std::unexpected(std::move(run).error());
  Executor& executor = (*run)->executor;
  WorkflowMetrics& metrics = (*run)->metrics;

  const std::string seller = resolved.SellerZelID;
  // The account check is handed over as a callback instead of being run here, so
  // executeSendWithReceipt decides when the current account is looked up. It compares that account
  // with the seller of the conversation, so a reply prepared for one seller is refused under
  // another login. The seller is captured by value, the executor by reference.
  const PreSendCheck currentSeller = [&executor, seller]() -> std::expected<void, errors::Error> {
    SELLBOX_ASSIGN_OR_RETURN(const std::string current, resolveCurrentSellerZelIDForSend(executor));
    return validateSendMessageSellerAccount(seller, current);
  };
  SELLBOX_ASSIGN_OR_RETURN(const SmJSON result,
                           executeSendWithReceipt(target, executor, resolved, currentSeller));
  return writeChatAnalysisWorkflowResult(cmd, result, &metrics);
}

constexpr std::string_view kNoReplyInputText =
    "a reply input is required: --reply-plan-file (with --selection-token), --draft-file, --reply-file (with "
    "--selection-token and --conversation-id) or --buyer-dir (with --reply-dir)";

// Chooses the road by the reply input given. --draft-file is looked at first, then
// --reply-plan-file, and what is left goes to smRunSingle. Values are trimmed before they are
// tested, so a flag holding just spaces counts as not given.
cobracmd::Result smRun(cobracmd::Command& cmd, const SendMessageOptions& flags,
                       const std::shared_ptr<cache::Store>& store, GlobalFlags* globals,
                       const std::shared_ptr<executor::Runner>& runner) {
  if (!strutil::TrimSpace(flags.DraftFile).empty()) {
    if (!strutil::TrimSpace(flags.ReplyPlanFile).empty()) {
      return std::unexpected(newMutuallyExclusiveFlagsError("--draft-file", "--reply-plan-file"));
    }
    // A draft is not sent directly. It is sealed into a plan first, and the path of that plan then
    // goes down the same road as --reply-plan-file, so both inputs share one way of sending. If
    // sealing fails, the error is returned before any send starts.
    SELLBOX_ASSIGN_OR_RETURN(
        const SmJSON sealed,
        sealReplyPlan(flags.MessageFile, flags.MessageSHA256, flags.SelectionToken, flags.ReplyContextFile,
                                  flags.ReplyContextSHA256, flags.DraftFile, flags.DeliveryMode));
    // Works on a copy because the flags are const. The draft flags stay set in it; the plan path
    // is the one field that changes.
    SendMessageOptions planned = flags;
    planned.ReplyPlanFile = storedata::chatAnalysisString(jsonstrict::Member(sealed, "reply_plan_file"));
    return runReplyPlanSend(cmd, store, *globals, runner, planned);
  }
  if (!strutil::TrimSpace(flags.ReplyPlanFile).empty()) return runReplyPlanSend(cmd, store, *globals, runner, flags);
  // With no reply input at all, the legacy directory pair is only one of
  // four: name them all, as the schema's constraint does.
  const bool anyReply = std::ranges::any_of(
      std::initializer_list<std::string_view>{flags.SelectionToken, flags.ReplyFile, flags.BuyerDir, flags.ReplyDir},
      [](std::string_view v) { return !strutil::TrimSpace(v).empty(); });
  // --scheme-id or --conversation-id alone does not count as a reply input and ends here.
  // --reply-dir alone does count: it goes on to smRunSingle, which answers that --buyer-dir is
  // required.
  if (!anyReply) {
    return std::unexpected(errors::NewValidation(
        std::string(kNoReplyInputText),
        {errors::WithReason(reasons::kMissingRequiredParameter),
         errors::WithHint("Send the plan seal-reply-plan wrote: --reply-plan-file with --selection-token.")}));
  }
  return smRunSingle(cmd, flags, store, globals, runner);
}

}  // namespace

// Turns a directory flag into an absolute path that exists. Errors name the flag and quote the
// value as the user typed it, trimmed, instead of the absolute form, so it can be found again in
// the command line.
std::expected<std::string, errors::Error> requiredDirectoryForFlag(std::string_view value,
                                                                              std::string_view flag) {
  const std::string trimmed = std::string(strutil::TrimSpace(value));
  if (trimmed.empty()) {
    return std::unexpected(
        errors::NewValidation(fmt::format("{} is required", flag), {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string abs, validate::AbsPath(trimmed));
  std::error_code ec;
  // The error_code overload does not throw. A path that cannot be examined gives false as well, so
  // it is reported with the same message as a missing directory or a plain file.
  if (!smfs::is_directory(abs, ec)) {
    return std::unexpected(smInvalid(fmt::format("{} {} does not exist or is not a directory", flag,
                                                 strutil::Quote(trimmed)),
                                     "send_message_directory_invalid"));
  }
  return abs;
}

// Splits the single-reply inputs into the selection road and the legacy directory pair. Either
// --selection-token or --reply-file is enough to choose the first, so half of that pair is
// reported as incomplete there instead of as a missing --buyer-dir. Both roads end in
// resolveSendMessageInputs.
std::expected<SendMessageOptions, errors::Error> resolveDirectorySendMessage(
    const SendMessageOptions& options) {
  if (!strutil::TrimSpace(options.SelectionToken).empty() || !strutil::TrimSpace(options.ReplyFile).empty()) {
    if (!strutil::TrimSpace(options.BuyerDir).empty()) {
      return std::unexpected(newMutuallyExclusiveFlagsError("--buyer-dir", "--selection-token/--reply-file"));
    }
    return resolveSelectionSendMessage(options);
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string buyerDir,
                           requiredDirectoryForFlag(options.BuyerDir, "--buyer-dir"));
  SELLBOX_ASSIGN_OR_RETURN(const std::string replyDir,
                           requiredDirectoryForFlag(options.ReplyDir, "--reply-dir"));
  // Looks at the name of each parent directory: for "/s/Ab12Cd34/buyers/b1" it must be "buyers",
  // for "/s/Ab12Cd34/seller_reply/b1" it must be "seller_reply". This also catches the two flags
  // being swapped.
  if (std::string(pathutils::SlashBase(pathutils::SlashDir(buyerDir))) != "buyers" || std::string(pathutils::SlashBase(pathutils::SlashDir(replyDir))) != "seller_reply") {
    return std::unexpected(smInvalid(
        "--buyer-dir and --reply-dir must be buyer children under the same filter ID buyers/ and seller_reply/ "
        "directories",
        "send_message_directory_layout_invalid"));
  }
  // With the parents known, the last names and the directories two levels up must agree. In the
  // pair above both give "b1" and "/s/Ab12Cd34"; "seller_reply/b2", or the same buyer under
  // another filter, is refused, since the reply would go to a buyer it was not written for. The
  // comparison is on text.
  if (std::string(pathutils::SlashBase(buyerDir)) != std::string(pathutils::SlashBase(replyDir)) || smUp(buyerDir, 2) != smUp(replyDir, 2)) {
    return std::unexpected(smInvalid("--buyer-dir and --reply-dir must reference the same buyer name and filter ID",
                                     "send_message_directory_mismatch"));
  }
  std::string conversationsFile = buyerDir + "/.runtime/conversations.json";
  std::error_code ec;
  // The copy under .runtime wins when both files exist. When neither does, the read below fails
  // and its error names the file directly in the buyer directory.
  if (!smfs::exists(conversationsFile, ec)) conversationsFile = buyerDir + "/conversations.json";
  auto payload = readJSONFile(conversationsFile);
  if (!payload) {
    return std::unexpected(errors::NewValidation(
        fmt::format("buyer conversations file {} could not be read: {}", strutil::Quote(conversationsFile),
                    payload.error().Text()),
        {errors::WithReason(reasons::kInvalidParameterValue),
         errors::WithSubreason("send_message_buyer_conversations_read_failed"),
         errors::WithHint("Run select-buyers and pass one of its full buyer snapshot directories."),
         errors::WithCause(payload.error())}));
  }
  // The absolute directories replace the typed values, while --scheme-id, --conversation-id,
  // --dry-run and --yes travel on unchanged in the copy.
  SendMessageOptions next = options;
  next.BuyerDir = buyerDir;
  next.ReplyDir = replyDir;
  return resolveSendMessageInputs(buyerDir, replyDir, storedata::chatAnalysisExtractConversations(*payload), next);
}

// Reads everything it returns from the path itself: the scheme from the file name, the filter
// directory from the levels above. Whether the conversation exists in the selection, and whether
// this buyer key belongs to it, is left to resolveSelectionSendMessage, which has the document to
// compare with.
std::expected<SelectionReplyFile, errors::Error> resolveSelectionReplyFile(
    std::string_view replyFile) {
  // Each refusal names what the path holds where the layout wants another
  // part, and points at the layout's description.
  const auto refuse = [](std::string message, std::string_view subreason) {
    return errors::NewValidation(
        std::move(message),
        {errors::WithReason(std::string(reasons::kInvalidParameterValue)), errors::WithSubreason(std::string(subreason)),
         errors::WithHint("The layout is input_files.reply-file of `sellbox schema workflow.chat-analysis.send-message`; "
                          "pass a reply file under the conversation directory render-selection-messages made.")});
  };
  const std::string trimmed = std::string(strutil::TrimSpace(replyFile));
  // A relative path is refused instead of being completed, so the same command names the same
  // reply from whatever directory it is run in.
  if (!trimmed.starts_with('/')) {
    return std::unexpected(refuse(fmt::format("--reply-file must be an absolute path, found {}", strutil::Quote(trimmed)),
                                  "send_message_reply_file_invalid"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(trimmed, "--reply-file"));
  // The path is cleaned before it is taken apart, because the checks below count levels and must
  // count them on the final form of the path.
  const std::string path = validate::CleanPath(safe);
  const std::string name(pathutils::SlashBase(path));
  const std::optional<std::string> scheme = smReplyFileScheme(name);
  if (!scheme) {
    return std::unexpected(refuse(
        fmt::format("--reply-file must be named reply_<scheme-id>.txt (letters, digits, - and _), found {}",
                    strutil::Quote(name)),
        "send_message_reply_file_invalid"));
  }
  const std::string dir = pathutils::SlashDir(path);
  // In "/w/sessions/Ab12Cd34/seller_reply/b1/conversations/0123456789abcdef/reply_a.txt" the
  // directory is ".../0123456789abcdef". One level up is "conversations", two "b1", three
  // "seller_reply" and four "/w/sessions/Ab12Cd34", which becomes the filter root.
  const std::string filterRoot = smUp(dir, 4);
  const std::string conversationKey(pathutils::SlashBase(dir));
  const std::string conversations(pathutils::SlashBase(smUp(dir, 1)));
  const std::string sellerReply(pathutils::SlashBase(smUp(dir, 3)));
  const std::string filterID(pathutils::SlashBase(filterRoot));
  std::string wrong;
  // The parts are checked from the deepest upwards and the first that does not fit is reported. A
  // path with a missing or extra level shifts the parts, so it usually shows up here as a wrong
  // conversation key. An empty string in wrong means the layout holds.
  if (!smLowerHex16(conversationKey)) {
    wrong = fmt::format("<conversationKey> must be 16 lower-case hex digits, found {}", strutil::Quote(conversationKey));
  } else if (conversations != "conversations") {
    wrong = fmt::format("the directory above <conversationKey> must be conversations, found {}", strutil::Quote(conversations));
  } else if (sellerReply != "seller_reply") {
    wrong = fmt::format("the directory above <buyerKey> must be seller_reply, found {}", strutil::Quote(sellerReply));
  } else if (!filterIDValid(filterID)) {
    wrong = fmt::format("<filter-id> must be 8 letters or digits, found {}", strutil::Quote(filterID));
  }
  if (!wrong.empty()) {
    return std::unexpected(refuse(
        fmt::format("--reply-file must be sessions/<filter-id>/seller_reply/<buyerKey>/conversations/"
                    "<conversationKey>/reply_<scheme-id>.txt: {}",
                    wrong),
        "send_message_reply_file_layout_invalid"));
  }
  return SelectionReplyFile{path, dir, *scheme, filterRoot};
}

// Resolves --reply-file against the sealed selection. The path says which filter's snapshot to
// load, the snapshot says where a reply to this conversation has to lie, and the two must agree
// before the text is read.
std::expected<SendMessageOptions, errors::Error> resolveSelectionSendMessage(
    const SendMessageOptions& options) {
  if (strutil::TrimSpace(options.SelectionToken).empty() || strutil::TrimSpace(options.ReplyFile).empty()) {
    return std::unexpected(smInvalid("--selection-token and --reply-file are required together",
                                     "send_message_selection_input_incomplete", reasons::kMissingRequiredParameter));
  }
  // The directory and the scheme are both taken from the reply file's path below, so a second
  // source for either could contradict it and is refused.
  if (!strutil::TrimSpace(options.ReplyDir).empty() || !strutil::TrimSpace(options.SchemeID).empty()) {
    return std::unexpected(smInvalid("--reply-file is mutually exclusive with --reply-dir and --scheme-id",
                                     "send_message_reply_input_conflict", reasons::kConflictingFlags));
  }
  const std::string conversationID = std::string(strutil::TrimSpace(options.ConversationID));
  // A selection can hold several conversations, and the id is needed to look the right one up. It
  // is not worked out from the path, since the directory name there is a key and not the
  // conversationId itself.
  if (conversationID.empty()) {
    return std::unexpected(smInvalid("--conversation-id is required with --reply-file", {},
                                     reasons::kMissingRequiredParameter));
  }
  SELLBOX_ASSIGN_OR_RETURN(const SelectionReplyFile reply,
                           resolveSelectionReplyFile(options.ReplyFile));
  // The snapshot is found through the filter directory of the reply file, and the token is passed
  // to the loader with it, so the caller names both the selection and the reply.
  SELLBOX_ASSIGN_OR_RETURN(
      const LoadedSelectionConversation selection,
      loadSelectionConversation(reply.filterRoot + "/.runtime/" + std::string(kChatSelectionConversationFile),
                                            options.SelectionToken));
  // This list has to outlive found, which is an iterator into it and is used down to the last line
  // of the method.
  const std::vector<SmJSON> conversations = smSelectionConversations(selection.document.json);
  const auto found = std::find_if(conversations.begin(), conversations.end(), [&](const SmJSON& c) {
    return storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")) == conversationID;
  });
  if (found == conversations.end()) {
    return std::unexpected(smInvalid(fmt::format("conversationId {} is not present in selection_conversation.json",
                                                 strutil::Quote(conversationID)),
                                     "send_message_conversation_not_found"));
  }
  // Computes where this conversation's replies belong from the selection's own data. It uses the
  // whole list for the buyer key and the matching item for the conversation part.
  const std::string expected = conversationReplyDir(
      reply.filterRoot, selectionBuyerKey(conversations, conversationID), *found);
  // This ties the file to the recipient. Without it, a well-formed path of another buyer or
  // conversation under the same filter would be accepted, and its text would be sent to the
  // conversation named by --conversation-id.
  if (!storedata::chatAnalysisSameFilePath(reply.replyDir, expected)) {
    return std::unexpected(smInvalid(fmt::format("--reply-file must be inside the selected conversation directory {}",
                                                 strutil::Quote(expected)),
                                     "send_message_directory_mismatch"));
  }
  SendMessageOptions next = options;
  next.SelectionConversationFile = selection.path;
  next.ReplyFile = reply.replyFile;
  next.ReplyDir = reply.replyDir;
  next.SchemeID = reply.schemeID;
  // Passing the one matching conversation and a scheme that is already set leaves nothing to
  // choose: other reply files in the same directory do not make the call ambiguous. The buyer
  // directory is empty because this road has none.
  return resolveSendMessageInputs("", reply.replyDir, {*found}, next);
}

// The shared end of both single-reply roads. It narrows the conversations to exactly one and the
// reply files to exactly one, reads the text, and returns the options with recipient, seller and
// content filled in. Where more than one candidate is left it refuses and lists them instead of
// picking.
std::expected<SendMessageOptions, errors::Error> resolveSendMessageInputs(
    std::string_view buyerDir, std::string_view replyDir, const std::vector<jsonstrict::Value>& conversations,
    const SendMessageOptions& options) {
  struct SendConversation {
    std::string conversationID;
    std::string contactZelID;
    std::string sellerZelID;
  };
  const std::string wanted = std::string(strutil::TrimSpace(options.ConversationID));
  std::vector<SendConversation> kept;
  for (const SmJSON& c : conversations) {
    SendConversation sc{std::string(strutil::TrimSpace(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")))),
                        storedata::chatAnalysisIDString(jsonstrict::Member(c, "contactZelId")),
                        storedata::chatAnalysisIDString(jsonstrict::Member(c, "sellerZelId"))};
    // An empty wanted id matches all conversations. The next test drops items lacking an id, a
    // contact or a seller without an error of their own: with c1 complete and c2 lacking
    // sellerZelId, one is kept and no --conversation-id is needed, while asking for c2 ends in the
    // "does not contain a sendable conversation" error.
    if (!wanted.empty() && sc.conversationID != wanted) continue;
    if (sc.conversationID.empty() || sc.contactZelID.empty() || sc.sellerZelID.empty()) continue;
    kept.push_back(std::move(sc));
  }
  if (kept.empty()) {
    return std::unexpected(smInvalid(
        "selected buyer context does not contain a sendable conversation with conversationId, contactZelId, and "
        "sellerZelId",
        "send_message_conversation_not_found", reasons::kInvalidContent));
  }
  // Items are not merged by id, so two complete entries with the same conversationId also count as
  // several and are refused.
  if (kept.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& k : kept) ids.push_back(k.conversationID);
    return std::unexpected(errors::NewValidation(
        "selected buyer context contains multiple sendable conversations",
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("send_message_conversation_ambiguous"),
         errors::WithHint("Select one conversation with --conversation-id. Available values: " +
                          smJoinSorted(std::move(ids)))}));
  }

  const std::string dir(replyDir);
  // Maps each scheme to its file. The map keeps the schemes in name order, so the result does not
  // depend on the order in which the directory is listed.
  std::map<std::string, std::string> schemes;
  std::error_code ec;
  // The listing uses error codes throughout and does not throw. If the directory cannot be opened,
  // ec is set, the loop body is not entered, and the check after the loop reports it.
  smfs::directory_iterator it(dir, ec);
  for (; !ec && it != smfs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    // A directory can carry a name such as "reply_a.txt" and must not count as a scheme. The
    // separate error code keeps a failed type query on one entry from being taken for a failure of
    // the listing, which ends the loop.
    if (it->is_directory(typeEc)) continue;
    const std::string name = it->path().filename().string();
    if (auto scheme = smReplyFileScheme(name)) schemes[*scheme] = dir + "/" + name;
  }
  // Must come before the schemes are counted. A listing that broke off halfway could show one
  // scheme where the directory holds two, and that one would then be sent without asking.
  if (ec) {
    return std::unexpected(errors::NewValidation(
        fmt::format("--reply-dir {} could not be read: {}", strutil::Quote(dir), ec.message()),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("send_message_reply_dir_read_failed"),
         errors::WithCause(errors::FromErrno("open", dir, ec.value()))}));
  }

  std::string scheme = std::string(strutil::TrimSpace(options.SchemeID));
  // The scheme from the command line is checked before it is used in a file name or a message. On
  // the selection road it was already checked as part of the file name, so this matters for
  // --scheme-id.
  if (!scheme.empty() && !smSchemeValid(scheme)) {
    return std::unexpected(smInvalid("--scheme-id may contain only letters, digits, underscore, or hyphen",
                                     "send_message_scheme_invalid"));
  }
  // A scheme that was given must have its file. Without one, a single file decides by itself:
  // "reply_a.txt" alone selects "a", while "reply_a.txt" beside "reply_b.txt" is refused with the
  // hint "a, b", because which text the merchant approved cannot be told from the files.
  if (!scheme.empty()) {
    if (!schemes.contains(scheme)) {
      return std::unexpected(smInvalid(
          fmt::format("reply_{}.txt does not exist in --reply-dir {}", scheme, strutil::Quote(dir)),
          "send_message_reply_not_found", reasons::kMissingRequiredFile));
    }
  } else if (schemes.empty()) {
    return std::unexpected(smInvalid("--reply-dir does not contain any reply_<scheme-id>.txt file",
                                     "send_message_reply_not_found", reasons::kMissingRequiredFile));
  } else if (schemes.size() > 1) {
    std::vector<std::string> names;
    for (const auto& [name, path] : schemes) names.push_back(name);
    return std::unexpected(errors::NewValidation(
        "--reply-dir contains multiple reply schemes",
        {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithSubreason("send_message_scheme_required"),
         errors::WithHint("Pass the merchant-approved scheme with --scheme-id. Available values: " +
                          smJoinSorted(std::move(names)))}));
  } else {
    scheme = schemes.begin()->first;
  }
  // The lookup cannot miss: each branch that gets this far has left scheme holding a key of the
  // map.
  const std::string contentFile = schemes.at(scheme);
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(contentFile, "--reply-dir"));
  // The read goes through the validated path and is limited to kTextInput.maxBytes. The errors and
  // the returned options name contentFile, the path as it was put together from the directory.
  auto text = textencoding::ReadInputFileUTF8(safe, pathutils::kTextInput.maxBytes);
  if (!text) {
    return std::unexpected(errors::NewValidation(
        fmt::format("reply file {} selected from --reply-dir could not be read: {}", strutil::Quote(contentFile),
                    text.error().Text()),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("send_message_reply_read_failed"),
         errors::WithHint("Check that the selected reply_<scheme-id>.txt is readable UTF-8 text."),
         errors::WithCause(text.error())}));
  }
  // White space around the text is dropped before it becomes the message: a file holding "Hello"
  // and a line break yields "Hello". A file of nothing but blanks or line breaks is therefore
  // empty and refused below.
  const std::string content = std::string(strutil::TrimSpace(*text));
  if (content.empty()) {
    return std::unexpected(smInvalid(fmt::format("reply file {} is empty", strutil::Quote(contentFile)),
                                     "send_message_reply_empty", reasons::kInvalidContent));
  }

  // The choices made above overwrite what the flags said, so later steps read one settled
  // conversation, scheme and file. Fields not named here, such as DryRun and Yes, keep the
  // caller's values.
  SendMessageOptions next = options;
  next.BuyerDir = std::string(buyerDir);
  next.ReplyDir = dir;
  next.SchemeID = scheme;
  next.ConversationID = kept.front().conversationID;
  next.ContactZelID = kept.front().contactZelID;
  next.SellerZelID = kept.front().sellerZelID;
  next.Content = content;
  next.ContentFile = contentFile;
  return next;
}

// Builds the command: binds the flags to one options object, attaches the contract that describes
// inputs, outputs and exit codes, and sets the handler. The rules in the contract are
// descriptions; the checks themselves are made in smRun and the resolvers, so a change to one has
// to be carried into the other.
std::unique_ptr<cobracmd::Command> newChatAnalysisSendMessageCommand(std::shared_ptr<cache::Store> store,
                                                                    GlobalFlags& flags,
                                                                    std::shared_ptr<executor::Runner> runner) {
  auto cmd = cobracmd::NewCommand(
      "send-message", "Validate and send a typed reply draft, reply plan, single reply file, or legacy buyer directory",
      "Validate and send a typed draft, compatible plan, or single reply. SELLBOX_CONFIG_DIR must be absolute and "
      "stable for idempotency.");
  // The flag set writes through raw pointers into this object. It is shared with the Run handler,
  // which keeps it alive after this function returns and reads the values once they are parsed.
  auto v = std::make_shared<SendMessageOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BuyerDir, "buyer-dir", "", "", "Legacy buyer directory");
  f.StringVar(&v->SelectionToken, flagnames::kFlagSelectionToken, "", "", "Exact select-buyers selectionToken");
  f.StringVar(&v->ReplyPlanFile, "reply-plan-file", "", "", "Compatible validated reply_plan.json");
  f.StringVar(&v->MessageFile, flagnames::kFlagMessageFile, "", "", "Exact reply_messages.md for --draft-file");
  f.StringVar(&v->MessageSHA256, flagnames::kFlagMessageSha256, "", "", "Exact message SHA-256 for --draft-file");
  f.StringVar(&v->ReplyContextFile, flagnames::kFlagReplyContextFile, "", "",
              "Legacy compatibility: exact reply_context.json for --draft-file");
  f.StringVar(&v->ReplyContextSHA256, flagnames::kFlagReplyContextSha256, "", "",
              "Legacy compatibility: exact context SHA-256 for --draft-file");
  f.StringVar(&v->DraftFile, flagnames::kFlagDraftFile, "", "",
              "Fixed typed reply_draft.json to validate inside send-message");
  f.StringVar(&v->DeliveryMode, flagnames::kFlagDeliveryMode, "", "",
              "Reply delivery mode for --draft-file: preview or direct_send");
  f.StringVar(&v->ReplyFile, "reply-file", "", "", "Compatible conversation reply_<scheme-id>.txt");
  f.StringVar(&v->ReplyDir, "reply-dir", "", "", "Legacy seller_reply buyer directory");
  f.StringVar(&v->SchemeID, "scheme-id", "", "", "Legacy reply scheme selected from --reply-dir");
  f.StringVar(&v->ConversationID, "conversation-id", "", "",
              "Exact conversationId rendered into the selected reply context; required with --reply-file");
  f.BoolVar(&v->DryRun, flagnames::kFlagDryRun, "", false, "Validate and preview without fetching a token or sending");
  f.BoolVar(&v->Yes, flagnames::kFlagYes, "y", false, "Confirm merchant-approved message sending");
  (void)f.MarkHidden(flagnames::kFlagReplyContextFile);
  (void)f.MarkHidden(flagnames::kFlagReplyContextSha256);
  // This command's output format defaults to JSON when none is asked for.
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagDraftFile, "JSON");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagMessageFile, "Markdown");
  (void)describeInputFileFlag(*cmd, "reply-plan-file", "JSON");
  (void)describeInputFileFlag(*cmd, "reply-file", "Text");
  (void)describeInputFileFlag(*cmd, "buyer-dir", "Directory");
  (void)describeInputFileFlag(*cmd, "reply-dir", "Directory");
  notePrintedIdFlags(*cmd, {flagnames::kFlagSelectionToken});

  // The plan send of the reply road: previewed first, then sent once the
  // merchant approved it.
  cmd->Example = fmt::format("  {0} --dry-run --format json\n  {0} --yes --format json", kSmPlanSendExample);
  // The contract is built inside a lambda that captures nothing, so it depends on constants and
  // helper functions and not on this command's flags or their values.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    StaticInputFile sealedPlan = producedInputFile(
        "reply-plan-file", "json",
        "sessions/<filter-id>/seller_reply/reply_plan.json exactly as seal-reply-plan wrote it (its reply_plan_file)",
        std::string(kSealReplyPlanExample));
    // Names the output field of seal-reply-plan that supplies this flag. smRun reads the same
    // field from sealReplyPlan when it seals a draft itself, so renaming it affects both places.
    sealedPlan.ValueFrom = "reply_plan_file";
    contract.InputFiles = {
        replyDraftInputFile(),
        renderedMessagesInputFile(),
        sealedPlan,
        printedIdInput(flagnames::kFlagSelectionToken,
                       "The selectionToken select-buyers printed with the selection the plan was sealed from",
                       std::string(kSelectBuyersExample), "selectionToken"),
        {"reply-file", "text",
         "One reply, the whole file sent as the message: an absolute path "
         "sessions/<filter-id>/seller_reply/<buyerKey>/conversations/<conversationKey>/reply_<scheme-id>.txt, where "
         "<buyerKey> is the buyer's folder name under selection/buyers, <conversationKey> the first 16 lower-case hex "
         "digits of the SHA-256 of the conversationId, a NUL byte and the sellerZelId, and <scheme-id> letters, digits, "
         "- and _; give it with --selection-token and --conversation-id",
         nullptr, "Thanks for your inquiry, the MOQ is 100 pieces and delivery takes 15 days.\n"},
        {"buyer-dir", "directory",
         "Legacy: sessions/<filter-id>/buyers/<buyer> as select-buyers made it (holding .runtime/conversations.json or "
         "conversations.json); give it with --reply-dir naming the same buyer",
         nullptr, ""},
        {"reply-dir", "directory",
         "Legacy: sessions/<filter-id>/seller_reply/<buyer> holding one reply_<scheme-id>.txt per scheme; the buyer "
         "and filter match --buyer-dir",
         nullptr, ""},
    };
    // These marks match the order in smRunSingle: --dry-run returns a preview, a send without
    // --yes is refused, and a message whose receipt says it was sent returns the stored result
    // instead of going out again. That last one depends on a stable SELLBOX_CONFIG_DIR, as the
    // long help says.
    contract.Mutating = true;
    contract.RequiresYes = true;
    contract.SupportsDryRun = true;
    contract.Idempotent = true;
    // One list covers both kinds of send. Those marked as reply-plan mode come with a plan or a
    // draft; idempotencyKey and receiptFile are also set on the preview of a single reply.
    contract.OutputFields = {
        {"status", "string", "Batch or single-message delivery status"},
        {"items", "array", "Per-conversation preview, selection, or delivery results in reply-plan mode"},
        {"successCount", "integer", "Successfully sent conversation count in reply-plan mode"},
        {"failureCount", "integer", "Failed conversation count in reply-plan mode"},
        {"next_action", "string",
         "Reply-plan mode, some replies sent and some not: what to do next (the rerun sends only the unsent)"},
        {"retry_after_ms", "integer",
         "Reply-plan mode, some replies sent and some rate limited: the longest delay a limited reply was given"},
        {"conversationID", "string", "Conversation identifier"},
        {"idempotencyKey", "string",
         "Stable key derived from the filter ID, buyer, sender, conversation, reply scheme, and content"},
        {"receiptFile", "string", "Persistent local send receipt path"},
        {"deduplicated", "boolean", "Whether the result was returned from an existing sent receipt"},
        {"messageID", "string", "Message receipt identifier"},
        {"businessID", "string", "Business receipt identifier"},
    };
    // No flag is required by itself: each reply input names the flags it is
    // given with, and one of them must be given.
    contract.Constraints = {{"one_of", {"reply-plan-file", "draft-file", "reply-file", "buyer-dir"},
                             "Give one reply input: --reply-plan-file (with --selection-token), --draft-file, "
                             "--reply-file (with --selection-token and --conversation-id) or --buyer-dir (with "
                             "--reply-dir)."}};
    // Raised in several places: smRun when no input is given, requiredDirectoryForFlag for half of
    // the directory pair, and resolveSelectionSendMessage for a missing token, reply file or
    // conversation id.
    contract.ExitCodes.push_back({33, reasons::kMissingRequiredParameter,
                                  "No reply input was given, or one lacks a flag it is given with (--reply-file "
                                  "with --selection-token and --conversation-id, --buyer-dir with --reply-dir, "
                                  "--reply-plan-file with --selection-token)"});
    contract.ExitCodes.push_back(gatewayTokenMissingExit());
    // The pairs are refused where the inputs are told apart: a draft with a plan in smRun,
    // --buyer-dir with the selection flags in resolveDirectorySendMessage, and --reply-file with
    // --reply-dir or --scheme-id in resolveSelectionSendMessage.
    contract.ExitCodes.push_back({39, reasons::kConflictingFlags,
                                  "Reply inputs that exclude each other were given together (--buyer-dir with "
                                  "--selection-token/--reply-file, --reply-plan-file with --draft-file or single-reply "
                                  "flags, --reply-file with --reply-dir/--scheme-id): give one"});
    contract.ExitCodes.push_back(reportedFailureExit(
        "A --yes reply-plan or draft send of which no reply was sent (every one failed its checks or its delivery): "
        "subreason send_message_all_failed, every item in error.details.items"));
    // Exit code 11 is listed with several reasons that call for opposite reactions: after a rate
    // limit the same send may be run again, after an unknown outcome it must first be found out
    // whether the message arrived. A caller has to read the reason and not just the code.
    contract.ExitCodes.push_back({11, reasons::kSendOutcomeUnknown,
                                  "A reply may have reached the buyer without an answer that proves it (this run's or "
                                  "an earlier one's, from any selection or reply file): run the read in "
                                  "error.details.read_command before anything else"});
    contract.ExitCodes.push_back({11, reasons::kRecipientUnavailable, "The buyer's account cannot receive messages"});
    contract.ExitCodes.push_back({11, errors::reasons::kMcpRateLimited,
                                  "The service turned the send away for a rate limit (every reply of a plan): nothing "
                                  "was sent, nor sent again by the program; run the same send after "
                                  "error.retry_after_ms"});
    contract.ExitCodes.push_back({30, reasons::kInvalidContent,
                                  "A reply input is not the regular file the earlier step sealed, or does not hold "
                                  "what it sealed (plan, draft, messages or selection)"});
    contract.ExitCodes.push_back({30, reasons::kSendInProgress, "Another run is sending the same message"});
    contract.ExitCodes.push_back({30, reasons::kSendReceiptInvalid, "The send receipt cannot be read or trusted"});
    // This entry and the next share code 30 but mean the reverse of each other: here nothing left
    // the program, there the message is already with the service and only its record is missing,
    // so a repeat could reach the buyer twice.
    contract.ExitCodes.push_back({30, "remote_write_claim_unavailable",
                                  "No receipt or claim can be kept for the message: nothing was sent"});
    contract.ExitCodes.push_back({30, "remote_write_unrecorded",
                                  "The message was sent and its receipt could not be written: do not send it again"});
    // 130 and 143 are the usual 128 plus signal number, 2 for SIGINT and 15 for SIGTERM. Both are
    // listed twice, because a stop during the send leaves the outcome unknown while a stop before
    // it is a plain cancellation; the reason tells them apart.
    contract.ExitCodes.push_back({130, reasons::kSendOutcomeUnknown,
                                  "Interrupted (SIGINT) while a reply was on its way: as for 11"});
    contract.ExitCodes.push_back({143, reasons::kSendOutcomeUnknown,
                                  "Stopped (SIGTERM) while a reply was on its way: as for 11"});
    contract.ExitCodes.push_back({130, "request_canceled", "Interrupted (SIGINT) before a reply was sent"});
    contract.ExitCodes.push_back({143, "request_canceled", "Stopped (SIGTERM) before a reply was sent"});
    return contract;
  });
  endHelpWithReportedOutcome(*cmd,
                             "A --dry-run whose status is \"failed\" (no item could be sent: every one is blocked or "
                             "failed its checks)",
                             "read status, blockedCount and items");

  // The handler keeps a plain pointer to the global flags, so the object passed in must outlive
  // the command. The store and the runner are shared pointers and are kept alive by the handler's
  // own copies.
  GlobalFlags* g = &flags;
  cmd->Run = [v, store, g, runner](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return smRun(c, *v, store, g, runner);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

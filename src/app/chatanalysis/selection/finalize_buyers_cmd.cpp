// The finalize-filter-buyers command: takes a filter's final conversations file (conversation or message filter,
// or a legacy layout) with its paired messages, and materialises one folder per buyer under the filter run.
// The messages file must be the one its conversation file's name implies and both must carry the same filter id
// in meta; with Ready input the final conversations are also checked against the dataset they came from.
#include "app/chatanalysis/selection/finalize_buyers_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/selection/buyer_snapshot.hpp"
#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The prefix alone tells the two current filter results apart, so ffbClassify depends on these
// matching the names the files were written under.
constexpr std::string_view kFfbConvFilterPrefix = "conversations_convfilter_";
constexpr std::string_view kFfbMsgFilterPrefix = "conversations_msgfilter_";

// The kind settles three things later on: whether messages are required, which message file name
// is accepted, and whether the records are taken from the file itself or from conversations.json.
enum class FfbKind { ConvFilter, MsgFilter, LegacyConversations, LegacyMsg };

// Builds a validation error carrying only the details that were given: empty strings and an empty
// cause add no option. `retryable` is optional so that an explicit false differs from saying
// nothing.
errors::Error ffbValidation(std::string message, std::string reason, std::string subreason = {},
                            std::string hint = {}, errors::Error cause = {}, std::optional<bool> retryable = {}) {
  errors::Options opts = {errors::WithReason(std::move(reason))};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  if (cause) opts.push_back(errors::WithCause(std::move(cause)));
  if (retryable) opts.push_back(errors::WithRetryable(*retryable));
  return errors::NewValidation(std::move(message), opts);
}


// Works on the bare file name, without its directory, and gives nullopt for a name of no known
// kind. The prefixes do not overlap: in "conversations_msgfilter_x.json" an "f" follows "msg",
// where the legacy form needs an underscore.
std::optional<FfbKind> ffbClassify(const std::string& name) {
  if (strutil::StartsWith(name, kFfbConvFilterPrefix) && name.ends_with(".json")) return FfbKind::ConvFilter;
  if (strutil::StartsWith(name, kFfbMsgFilterPrefix) && name.ends_with(".json")) return FfbKind::MsgFilter;
  if (name == "conversations.json") return FfbKind::LegacyConversations;
  // ^conversations_msg_[A-Za-z0-9_-]+\.json$
  constexpr std::string_view legacyPrefix = "conversations_msg_";
  if (!strutil::StartsWith(name, legacyPrefix) || !name.ends_with(".json")) return std::nullopt;
  // The 5 is the length of ".json". "conversations_msg_.json" has 18 + 5 = 23 characters and is
  // refused, because the part between prefix and extension must not be empty.
  if (name.size() <= legacyPrefix.size() + 5) return std::nullopt;
  // Adding 5 to the index leaves the extension out without subtracting from an unsigned size.
  // "conversations_msg_a.b.json" fails at its inner dot.
  for (std::size_t i = legacyPrefix.size(); i + 5 < name.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return std::nullopt;
  }
  return FfbKind::LegacyMsg;
}

// Counts only entries that are objects, so nulls or strings in the array do not pass as messages.
// A record without a messages array counts as 0.
std::int64_t ffbMessageObjects(const jsonstrict::Value& record) {
  const jsonstrict::Value* messages = jsonstrict::Member(record, "messages");
  if (messages == nullptr || !messages->is_array()) return 0;
  std::int64_t n = 0;
  for (const jsonstrict::Value& m : *messages) n += m.is_object() ? 1 : 0;
  return n;
}

jsonstrict::Value ffbStrings(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

}  // namespace

// Rejects only a contradiction. A document without a meta object, or with one that names no
// filter, passes, so files that never recorded their id can still be used.
std::expected<void, errors::Error> validateFilterMeta(const jsonstrict::Value& document,
                                                                 std::string_view filterID, std::string_view label) {
  const jsonstrict::Value* meta = document.is_object() ? jsonstrict::Member(document, "meta") : nullptr;
  if (meta == nullptr || !meta->is_object()) return {};
  std::string named;
  // The keys are tried in this order and the first one that is not blank decides; the rest are not
  // compared. With filter_id "A" and scope "B", only "A" is checked.
  for (const char* key : {"filter_id", "filterId", "session_id", "sessionId", "scope"}) {
    named = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*meta, key)));
    if (!named.empty()) break;
  }
  if (named.empty() || named == filterID) return {};
  return std::unexpected(ffbValidation(fmt::format("{} file filter ID {} does not match directory filter ID {}", label,
                                                   strutil::Quote(named), strutil::Quote(filterID)),
                                       reasons::kInvalidParameterValue, "filter_metadata_mismatch"));
}

// A filter document read and checked against the directory's filter ID;
// `what` names the file in a read failure, `label` in a filter ID mismatch.
std::expected<jsonstrict::Value, errors::Error> readFilterDocument(const std::string& path, std::string_view what,
                                                                   std::string_view label, std::string reason,
                                                                   std::string subreason, std::string_view filterID) {
  auto document = readJSONFile(path);
  if (!document) {
    // The caller's reason and subreason apply to read failures alone; a filter ID mismatch keeps
    // the ones set by validateFilterMeta.
    return std::unexpected(ffbValidation(
        fmt::format("{} file {} could not be read: {}", what, strutil::Quote(path), document.error().Text()),
        std::move(reason), std::move(subreason), {}, document.error()));
  }
  SELLBOX_TRY(validateFilterMeta(*document, filterID, label));
  return document;
}

// Yields the records the snapshot is built from. For most kinds these are the document's own, with
// zel ids normalised. A legacy message filter supplies just the ids and their order, and each
// record is taken from conversations.json in the same directory.
std::expected<std::vector<jsonstrict::Value>, errors::Error> canonicalFinalConversations(
    std::string_view filtersDir, std::string_view conversationFileName, const jsonstrict::Value& document,
    std::string_view filterID) {
  const std::vector<jsonstrict::Value> conversations = storedata::chatAnalysisExtractConversations(document);
  const std::optional<FfbKind> kind = ffbClassify(std::string(conversationFileName));
  // An empty optional also compares unequal here, so an unrecognised name takes this path as well;
  // finalizeFilterBuyers has refused such names before calling.
  if (kind != FfbKind::LegacyMsg) return storedata::chatAnalysisNormalizeConversationZelIDs(conversations);

  const std::string basePath = std::string(filtersDir) + "/conversations.json";
  // The base file has to carry the same filter ID, if it names one, so records of another filter
  // run cannot be mixed in.
  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value base,
                           readFilterDocument(basePath, "base filter conversation", "base conversation",
                                              reasons::kMissingRequiredFile, "base_filter_conversation_read_failed",
                                              filterID));
  std::map<std::string, jsonstrict::Value> index;
  for (jsonstrict::Value& c : storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(base))) {
    std::string id = storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId"));
    if (strutil::Blank(id)) continue;
    // If the base repeats an id, the later record replaces the earlier one.
    index[std::move(id)] = std::move(c);
  }
  std::vector<jsonstrict::Value> out;
  std::set<std::string> seen;
  for (const jsonstrict::Value& c : conversations) {
    const std::string id = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")));
    // An empty id skips the lookup and is reported below like an id the base does not have.
    const auto it = id.empty() ? index.end() : index.find(id);
    if (it == index.end()) {
      return std::unexpected(ffbValidation(
          fmt::format("message-filtered conversationId {} is not present in filters/conversations.json",
                      strutil::Quote(id)),
          reasons::kInvalidContent, "message_filter_conversation_not_in_base"));
    }
    // insert() gives false for an id already taken. Without this check a repeated id would put the
    // same base record into the result twice.
    if (!seen.insert(id).second) {
      return std::unexpected(ffbValidation(
          fmt::format("message-filtered conversationId {} is duplicated", strutil::Quote(id)), reasons::kInvalidContent,
          "message_filter_conversation_duplicated"));
    }
    // The base record is used, not the filtered one, in the order of the filtered document.
    out.push_back(it->second);
  }
  return out;
}

// Ties a conversation file to the Ready dataset: provenance first, then every id must exist in the
// dataset and occur once, and at last the selection must have messages. The first failure ends the
// check.
std::expected<void, errors::Error> validateReadyFinalizeSource(
    const jsonstrict::Value& conversationDocument, const std::vector<jsonstrict::Value>& canonical,
    const ReadyDataset& dataset) {
  SELLBOX_TRY(validateReadyConversationProvenance(conversationDocument, dataset));
  std::set<std::string> readyIDs;
  for (const jsonstrict::Value& c : storedata::chatAnalysisExtractConversations(dataset.Conversations)) {
    readyIDs.insert(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")));
  }
  // Serves twice: it finds duplicates in this loop and is then the set of selected ids for the
  // message count, which therefore has to come after the loop.
  std::set<std::string> seen;
  for (const jsonstrict::Value& c : canonical) {
    const std::string id = storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId"));
    if (!readyIDs.contains(id)) {
      return std::unexpected(ffbValidation(
          fmt::format("--conversation-file conversationId {} is not present in the Ready dataset", strutil::Quote(id)),
          reasons::kInvalidParameterValue, "ready_conversation_filter_dataset_mismatch",
          "Use a conversation filter produced from the same Ready manifest/token pair."));
    }
    // Duplicates share the subreason of unknown ids; the message and the hint tell the two cases
    // apart.
    if (!seen.insert(id).second) {
      return std::unexpected(ffbValidation(
          fmt::format("--conversation-file contains duplicate conversationId {}", strutil::Quote(id)),
          reasons::kInvalidParameterValue, "ready_conversation_filter_dataset_mismatch",
          "Use an unmodified conversation filter produced from this Ready manifest/token pair."));
    }
  }
  std::int64_t messages = 0;
  // Only messages of selected conversations count, so a dataset full of messages for other buyers
  // still ends in the error below.
  for (const jsonstrict::Value& record : storedata::chatAnalysisExtractConversations(dataset.Messages)) {
    if (seen.contains(storedata::chatAnalysisString(jsonstrict::Member(record, "conversationId")))) {
      messages += ffbMessageObjects(record);
    }
  }
  // One message in the whole selection is enough; single conversations may be empty. The error is
  // marked as not retryable, as the same input would give the same result.
  if (messages == 0) {
    return std::unexpected(ffbValidation("the selected Ready conversations contain no messages", reasons::kInvalidInput,
                                         "ready_dataset_no_messages_for_selection",
                                         "Tell the merchant that the selected buyers have no messages, then stop.",
                                         {}, false));
  }
  return {};
}

// Checks the arguments, paths and names first, then reads the filter documents, and hands over to
// materializeBuyerSnapshot only when all checks have passed. The first failure is returned as it
// is. On success the result is the JSON payload that the command prints.
std::expected<jsonstrict::Value, errors::Error> finalizeFilterBuyers(std::string_view conversationFile,
                                                                                std::string_view messageFile,
                                                                                std::string_view readyManifestFile,
                                                                                std::string_view readyToken,
                                                                                std::string_view expectedFilterID) {
  const std::string conversationArg = strutil::Trim(conversationFile);
  if (conversationArg.empty()) {
    return std::unexpected(ffbValidation("--conversation-file is required", reasons::kMissingRequiredParameter));
  }
  // An empty optional means that no Ready input was given. It is loaded this early because the
  // flag conflict, the way the path is resolved and the source of messages all depend on it.
  SELLBOX_ASSIGN_OR_RETURN(std::optional<ReadyDataset> ready,
                           loadReadyDatasetInputWithOptions(readyManifestFile, readyToken, false));
  const std::string messageArg = strutil::Trim(messageFile);
  // A snapshot takes its messages from one source, so giving both is refused instead of letting
  // one win silently.
  if (ready && !messageArg.empty()) {
    return std::unexpected(newMutuallyExclusiveFlagsError("--message-file", "Ready input"));
  }

  std::string conversationPath;
  if (ready) {
    SELLBOX_ASSIGN_OR_RETURN(conversationPath, resolveReadyInputFile(conversationArg, "--conversation-file"));
  } else {
    SELLBOX_ASSIGN_OR_RETURN(conversationPath, validate::AbsPath(conversationArg));
  }

  // The filter ID is read from the path. For
  // sessions/Ab12Cd34/filters/conversations_convfilter_unread.json, the first step gives the
  // filters directory, the second the run directory sessions/Ab12Cd34, and its last part,
  // "Ab12Cd34", is the ID.
  const std::string filtersDir = pathutils::SlashDir(conversationPath);
  const std::string filterRunDir = pathutils::SlashDir(filtersDir);
  const std::string filterID(pathutils::SlashBase(filterRunDir));
  // The snapshot goes below the run directory, so a path of another shape must stop here, before
  // any output location is derived from it.
  if (pathutils::SlashBase(filtersDir) != kFiltersDirName || filtersDir == "/" ||
      !filterIDValid(filterID)) {
    return std::unexpected(ffbValidation("--conversation-file must be inside sessions/<8-character-filter-id>/filters",
                                         reasons::kInvalidParameterValue, "filter_path_invalid"));
  }

  const std::string conversationName(pathutils::SlashBase(conversationPath));
  const std::optional<FfbKind> kind = ffbClassify(conversationName);
  if (!kind) {
    return std::unexpected(
        ffbValidation("--conversation-file must be conversations_convfilter_*.json or conversations_msgfilter_*.json",
                      reasons::kInvalidParameterValue, "final_filter_conversation_name_invalid"));
  }
  // Ready input counts as a message source too. A message filter's result needs one; a
  // conversation filter's result and the legacy conversations.json may go without, giving a
  // snapshot of conversations only.
  const bool hasMessageSource = ready.has_value() || !messageArg.empty();
  if ((*kind == FfbKind::MsgFilter || *kind == FfbKind::LegacyMsg) && !hasMessageSource) {
    return std::unexpected(ffbValidation("--message-file is required for a message-filter conversation result",
                                         reasons::kMissingRequiredParameter,
                                         "message_filtered_snapshot_requires_message_file"));
  }
  // The flag is an extra check and does not choose the filter: the ID from the path is used in
  // either case, and a blank flag skips the comparison.
  const std::string expected = strutil::Trim(expectedFilterID);
  if (!expected.empty() && expected != filterID) {
    return std::unexpected(ffbValidation(fmt::format("--filter-id {} does not match filter directory {}",
                                                     strutil::Quote(expected), strutil::Quote(filterID)),
                                         reasons::kInvalidParameterValue, "filter_id_mismatch"));
  }

  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value conversationDoc,
                           readFilterDocument(conversationPath, "final conversation", "conversation",
                                              reasons::kInvalidParameterValue, "final_filter_conversation_read_failed",
                                              filterID));
  SELLBOX_ASSIGN_OR_RETURN(
      std::vector<jsonstrict::Value> canonical,
      canonicalFinalConversations(filtersDir, conversationName, conversationDoc, filterID));
  // Runs on the final records, so it covers all kinds of file. A single blank id rejects the whole
  // input instead of being dropped.
  for (const jsonstrict::Value& c : canonical) {
    if (strutil::Blank(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")))) {
      return std::unexpected(ffbValidation("final conversation data contains an empty conversationId",
                                           reasons::kInvalidContent, "final_filter_conversation_id_missing"));
    }
  }

  // Declared outside the branches because messageSource may point to it until the snapshot has
  // been made. A null messageSource means conversations only.
  jsonstrict::Value messageDoc;
  const jsonstrict::Value* messageSource = nullptr;
  std::string messagePath;
  if (ready) {
    // These checks come before the dataset's messages are used, and they confirm that the
    // conversation file belongs to this dataset.
    SELLBOX_TRY(requireReadyConversations(*ready));
    SELLBOX_TRY(requireReadyMessageCollection(*ready));
    SELLBOX_TRY(validateReadyFinalizeSource(conversationDoc, canonical, *ready));
    messageSource = &ready->Messages;
  } else if (!messageArg.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(messagePath, validate::AbsPath(messageArg));
    // This default holds for both legacy kinds. The current kinds derive the name from the
    // conversation file, so a message file of another filter is not accepted.
    std::string expectedName = "messages.json";
    if (*kind == FfbKind::MsgFilter) {
      // If no name can be derived, the empty string makes the test below fail, so an unpaired file
      // is refused.
      expectedName = msgFilterMessageNameFromConversation(conversationName).value_or("");
    } else if (*kind == FfbKind::ConvFilter) {
      expectedName = storedata::chatAnalysisConvFilterMessageNameFromConversation(conversationName).value_or("");
    }
    // Both the directory and the name must match: a file with the right name in another run's
    // filters directory is refused as well.
    if (expectedName.empty() || pathutils::SlashDir(messagePath) != filtersDir ||
        pathutils::SlashBase(messagePath) != expectedName) {
      return std::unexpected(
          ffbValidation(fmt::format("--message-file must be the matching {} beside --conversation-file", expectedName),
                        reasons::kInvalidParameterValue, "filter_message_path_mismatch"));
    }
    SELLBOX_ASSIGN_OR_RETURN(messageDoc, readFilterDocument(messagePath, "filter message", "message",
                                                            reasons::kMissingRequiredFile,
                                                            "filter_message_read_failed", filterID));
    messageSource = &messageDoc;
  }

  // The input mostly holds pointers to the local documents above, so these have to stay alive and
  // unchanged until materializeBuyerSnapshot returns.
  BuyerSnapshotInput input;
  input.filterRunDir = filterRunDir;
  input.filterID = filterID;
  input.conversationFile = conversationPath;
  // This is null when the document has no meta member.
  input.conversationMeta = jsonstrict::Member(conversationDoc, "meta");
  input.conversations = &canonical;
  input.messageDocument = messageSource;
  // Empty for Ready input as well as for a snapshot without messages, so it cannot be used to tell
  // whether messages exist.
  input.messageFile = messagePath;
  input.ready = ready ? &*ready : nullptr;
  SELLBOX_ASSIGN_OR_RETURN(const BuyerSnapshotResult snapshot, materializeBuyerSnapshot(input));

  jsonstrict::Value payload = jsonstrict::Value::object();
  payload["status"] = "completed";
  payload["filter_id"] = filterID;
  // True whenever a message source was given, whether from a file or from Ready input, although
  // message_file is empty in the Ready case.
  payload["includesMessages"] = messageSource != nullptr;
  payload["source_file"] = conversationPath;
  payload["message_file"] = messagePath;
  payload["buyer_dir"] = filterRunDir + "/" + std::string(kChatBuyersDirName);
  // The cast stores the size as a signed JSON integer, not as an unsigned one.
  payload["buyerCount"] = static_cast<std::int64_t>(snapshot.buyers.size());
  payload["buyers"] = ffbStrings(snapshot.buyers);
  payload["conversation_files"] = ffbStrings(snapshot.conversationFiles);
  payload["conversation_compact_files"] = ffbStrings(snapshot.conversationCompactFiles);
  payload["message_files"] = ffbStrings(snapshot.messageFiles);
  payload["message_compact_files"] = ffbStrings(snapshot.messageCompactFiles);
  // The Ready references are added only when a dataset was used, so consumers of the payload must
  // treat them as optional.
  if (ready) {
    addReadyDatasetRefs(payload, *ready);
    addReadyProvenanceStatus(payload, *ready);
  }
  return payload;
}

// Sets up the command's help, flags, contract and handler. Nothing is read or checked here: the
// handler passes the flag values to finalizeFilterBuyers, which holds the rules.
std::unique_ptr<cobracmd::Command> newChatAnalysisFinalizeFilterBuyersCommand() {
  auto cmd = cobracmd::NewCommand("finalize-filter-buyers", "Materialize a full Ready-backed or legacy buyer snapshot");
  cmd->Example =
      "  sellbox workflow chat-analysis finalize-filter-buyers --conversation-file "
      "sessions/Ab12Cd34/filters/conversations_convfilter_unread.json\n"
      "  sellbox workflow chat-analysis finalize-filter-buyers --conversation-file "
      "sessions/Ab12Cd34/filters/conversations_convfilter_unread.json --format json";
  cmd->Long =
      "Materialize the final filtered buyers for one filter ID. A conversations_convfilter_*.json input may omit "
      "messages or use the matching messages_convfilter_*.json. A conversations_msgfilter_*.json input must use the "
      "matching messages_msgfilter_*.json file or a verified Ready manifest/token pair. Legacy conversations.json and "
      "conversations_msg_*.json remain supported.";
  // The flags write into this object through raw pointers. The handler's copy of the shared
  // pointer keeps it alive after this function has returned.
  auto o = std::make_shared<FinalizeFilterBuyersOptions>();
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&o->ConversationFile, flagnames::kFlagConversationFile, "", "",
               "Final conversations_convfilter_*.json or conversations_msgfilter_*.json under a filter ID directory");
  fs.StringVar(&o->MessageFile, flagnames::kFlagMessageFile, "", "",
               "Matching messages_msgfilter_*.json for a message-filter result; omit for conversation-only results");
  addChatAnalysisReadyInputFlags(fs, &o->ReadyManifestFile, &o->ReadyToken, "--message-file");
  // Optional, as the ID is taken from the path; a value given here can only confirm it.
  fs.StringVar(&o->FilterID, flagnames::kFlagFilterId, "", "",
               "Optional expected 8-character filter ID; must match the file path and metadata");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "conversation-file", "JSON");
  (void)describeInputFileFlag(*cmd, "message-file", "JSON");
  // The contract describes the command to its callers and enforces nothing by itself, so it has to
  // be kept in step with the flags and with the payload keys set in finalizeFilterBuyers.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {
        producedInputFile("conversation-file", "json", "The final conversations_convfilter_*.json filter-conversations wrote or conversations_msgfilter_*.json filter-messages wrote, under sessions/<filter-id>/filters",
                          "sellbox workflow chat-analysis filter-conversations --filter-id Ab12Cd34 --input-file "
                          "data/conversations_self.json --unread"),
        producedInputFile("message-file", "json", "The matching messages_msgfilter_*.json filter-messages wrote beside the conversation file"),
        readyManifestInputFile(),
    };
    contract.Idempotent = true;
    contract.OutputFields = withChatAnalysisReadyProvenanceFields({
        {"filter_id", "string", "Eight-character filter ID for the materialized snapshot"},
        {"buyer_dir", "string", "Final per-buyer snapshot directory"},
        {"buyerCount", "integer", "Materialized buyer count"},
        {"includesMessages", "boolean", "Whether the snapshot includes explicitly supplied message data"},
        {"conversation_files", "array", "Internal per-buyer conversation JSON files under .runtime"},
        {"conversation_compact_files", "array", "Per-buyer compact conversation files"},
        {"message_file", "string", "Explicit source message file, or an empty string for conversation-only snapshots"},
        {"readyManifestFile", "string", "Verified Ready manifest used as the message source"},
        {"message_files", "array",
         "Internal per-buyer message JSON files under .runtime; empty when includesMessages is false"},
        {"message_compact_files", "array", "Per-buyer compact message files; empty when includesMessages is false"},
    });
    // Mirrors the check at the start of finalizeFilterBuyers, which refuses a blank conversation
    // file.
    contract.RequiredFlags["conversation-file"] = true;
    // Documents the conflict that finalizeFilterBuyers reports when a message file and Ready input
    // come together.
    contract.ExitCodes.push_back(
        {39, reasons::kConflictingFlags, "--message-file and Ready input were given together: give one message source"});
    return contract;
  });
  // The options are read when the command runs, after the flags have been parsed. On an error the
  // macro returns at once, so no result is written.
  cmd->Run = [o](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value payload,
                             finalizeFilterBuyers(o->ConversationFile, o->MessageFile,
                                                              o->ReadyManifestFile, o->ReadyToken, o->FilterID));
    return writeChatAnalysisWorkflowResult(c, payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

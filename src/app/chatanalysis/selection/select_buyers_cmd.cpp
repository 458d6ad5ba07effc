// The select-buyers command: from the Ready dataset and a selection request, filters the conversations (and
// their messages, under a new filter id), then writes the selection snapshot or ends as no_match or ambiguous.
// A single-buyer request that matches several buyers ends ambiguous with a candidates list, writing no snapshot;
// no_match says how many conversations the time filter dropped for lacking the one time field it reads.
#include "app/chatanalysis/selection/select_buyers_cmd.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/selection/buyers_compact.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/filters/message_filter.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/chatanalysis/selection/selection_candidates.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using SbcJSON = jsonstrict::Value;

// Adds the dataset references and provenance status to a result. The terminal payload and the
// completed path both call it, so every outcome describes its Ready input with the same fields.
void sbcAddReadyValues(SbcJSON& out, const ReadyDataset& d) {
  addReadyDatasetRefs(out, d);
  addReadyProvenanceStatus(out, d);
}

// Reads a count leniently: a null pointer, a string such as "3" or a float such as 3.0 all give 0.
// For the matched count read after the message filter, that means an absent or mistyped field ends
// the run as no_match.
std::int64_t sbcCount(const SbcJSON* value) {
  if (value == nullptr || !value->is_number_integer()) return 0;
  return value->get<std::int64_t>();
}

// State of one selection run, filled step by step in selectBuyersWithRequest and then read by the
// helpers that finish a result. It owns the request and the dataset, so the references taken to
// them there stay valid only while this object is alive and its members are not replaced.
struct SbcRun {
  std::string sessionsRoot;
  SelectBuyersRequest request;
  ReadyDataset dataset;
  // Requested conversation IDs, copied from the request. Empty when the request has no
  // conversationIds, so test exactStates, not this list, to learn whether exact selection was
  // asked for.
  std::vector<std::string> exactIDs;
  // Holds a value only when the request carries conversationIds. An empty optional means exact
  // selection was not requested, which differs from a map that has no entries, and each exact-ID
  // step below is guarded by it.
  std::optional<std::map<std::string, std::string>> exactStates;
  // Conversations in the dataset that have no messages. They are removed before any criterion
  // runs, so they are in neither the matched counts nor the considered count.
  std::int64_t discarded = 0;
  // With a time filter: the conversations it drops for having no
  // conversationModifyTime at all (-1 without one).
  std::int64_t withoutActivityTime = -1;
  // With newInquiryWithinDays: those it drops for having no
  // conversationCreateTime (-1 without that filter).
  std::int64_t withoutCreateTime = -1;
  // The total quoted in the time notes: conversations with messages, before any criterion is
  // applied. It stays 0 unless a time filter or newInquiryWithinDays is active, and both set it to
  // the same number.
  std::int64_t considered = 0;
};

// Says how many conversations the time filter dropped for lack of the one
// field it reads: a no_match is otherwise silent about them.
void sbcStampActivityTime(SbcJSON& result, const SbcRun& run) {
  // Collects up to two notes, since both time filters may be active in one request. With
  // considered 40, 3 conversations lacking the modify time and 2 lacking the create time, the
  // result gets counts 3 and 2 and one string starting "3 of 40" and, after "; ", "2 of 40".
  std::vector<std::string> notes;
  // The test is >= 0 so that a filter which ran and dropped nothing still reports a count of 0.
  // The field is left out only at -1, when the filter was not requested, and a note needs a count
  // above 0.
  if (run.withoutActivityTime >= 0) {
    result["conversationsWithoutActivityTimeCount"] = run.withoutActivityTime;
    if (run.withoutActivityTime > 0) {
      notes.push_back(fmt::format(
          "{} of {} conversations carry no conversationModifyTime; the time filter (sinceHours, sinceDays or "
          "sinceDate) reads only that field, so it left them out",
          run.withoutActivityTime, run.considered));
    }
  }
  if (run.withoutCreateTime >= 0) {
    result["conversationsWithoutCreateTimeCount"] = run.withoutCreateTime;
    if (run.withoutCreateTime > 0) {
      notes.push_back(fmt::format(
          "{} of {} conversations carry no conversationCreateTime; newInquiryWithinDays reads only that field, so it "
          "left them out",
          run.withoutCreateTime, run.considered));
    }
  }
  if (!notes.empty()) result["timeFilterNote"] = strutil::Join(notes, "; ");
}

// The terminal outcomes (no_match, ambiguous) share their completion: the
// discard count and the materialised exact-id skips.
void sbcFinishTerminal(SbcJSON& result, const SbcRun& run, std::string_view filterID) {
  // Expects a payload to which the exact-ID outcome has already been applied. Both terminal paths
  // call applyExactConversationOutcome first and this function last, because the skipped IDs can
  // only be written out once they have been worked out.
  result["discardedNoMessageConversationCount"] = run.discarded;
  sbcStampActivityTime(result, run);
  materializeExactConversationSkipped(result, run.sessionsRoot, filterID);
}

std::expected<SbcJSON, errors::Error> sbcNoMatch(const SbcRun& run, std::string_view filterID,
                                                 std::int64_t conversationMatched) {
  // The behavior count is fixed at 0 because both callers get here with nothing left: either the
  // conversation criteria matched nothing, or the message filter did. In the second case
  // conversationMatched can still be positive, for example 12 matched conversations of which none
  // showed the behavior.
  SbcJSON result = selectTerminalPayload("no_match", filterID, run.request.description,
                                                     run.request.selectionMode, run.request.messageBehavior.has_value(),
                                                     run.dataset, conversationMatched, 0);
  // The empty list stands for the final conversations. Nothing was selected, so no requested ID
  // can count as matched.
  if (run.exactStates) applyExactConversationOutcome(&result, run.exactIDs, run.exactStates, {});
  sbcFinishTerminal(result, run, filterID);
  return result;
}

}  // namespace

// Builds the common base of a result that ends without a snapshot. snapshotMode is "none" and
// buyerCount is 0 whatever the status, even for ambiguous, where the buyers found are reported as
// candidates instead. Callers add the exact-ID, candidate and time fields afterwards.
jsonstrict::Value selectTerminalPayload(std::string_view status, std::string_view filterID,
                                                    std::string_view description, std::string_view selectionMode,
                                                    bool behaviorApplied, const ReadyDataset& dataset,
                                                    std::int64_t conversationMatchedCount,
                                                    std::int64_t behaviorMatchedCount) {
  SbcJSON out = SbcJSON::object();
  out["status"] = status;
  out["snapshotMode"] = "none";
  out["filter_id"] = filterID;
  out["selectionMode"] = selectionMode;
  out["description"] = description;
  out["conversationMatchedCount"] = conversationMatchedCount;
  out["behaviorApplied"] = behaviorApplied;
  out["behaviorMatchedConversationCount"] = behaviorMatchedCount;
  out["buyerCount"] = 0;
  sbcAddReadyValues(out, dataset);
  return out;
}

// Reduces a full result to the short form made for printing. It works as an allow list: a field
// added to the result elsewhere stays out of this form until its key is listed here. Bulky arrays
// such as candidates and behaviorMatches are not listed, and warnings and failures are given as
// counts.
jsonstrict::Value publicSelectBuyersPayload(const jsonstrict::Value& result) {
  SbcJSON out = SbcJSON::object();
  for (const char* key :
       {"status", "snapshotMode", "filter_id", "selection_conversation_file", "selection_message_file",
        "selectionToken", "buyers_compact_file", "candidates_compact_file", "buyerCount", "conversationMatchedCount",
        "behaviorMatchedConversationCount", "candidateCount", "exactConversationRequestedCount",
        "exactConversationMatchedCount", "exactConversationSkippedCount", "exactConversationSkippedDetailAvailable",
        "exact_conversation_skipped_file", "partial", "conversationsWithoutActivityTimeCount",
        "conversationsWithoutCreateTimeCount", "timeFilterNote"}) {
    // Copies only the keys that are present, so one list serves completed, no_match and ambiguous
    // results. A key that does not apply is absent from the output, not null.
    if (const SbcJSON* v = jsonstrict::Member(result, key)) out[key] = *v;
  }
  // A missing key or a value that is not an array counts as 0. With two entries in warnings and a
  // timeFilterNote present, warningCount comes to 3.
  auto listSize = [&](const char* key) -> std::size_t {
    const SbcJSON* v = jsonstrict::Member(result, key);
    return v != nullptr && v->is_array() ? v->size() : 0;
  };
  // The time filter's note is a warning too: it says what was left out.
  out["warningCount"] = listSize("warnings") + (jsonstrict::Member(result, "timeFilterNote") != nullptr ? 1 : 0);
  out["failureCount"] = listSize("failures");
  return out;
}

// Runs the selection in a fixed order: validate, load the dataset, drop conversations without
// messages, apply the conversation criteria, apply the message behavior, then settle on ambiguous
// or write the snapshot. Each filter reads the previous one's output file and supplies the filter
// ID from then on. no_match and ambiguous are returned as ordinary values, and only failures use
// the error side.
std::expected<jsonstrict::Value, errors::Error> selectBuyersWithRequest(
    std::string_view readyManifestFile, std::string_view readyToken, std::string_view outputDir,
    std::int64_t schemaVersion, std::string_view description, std::string_view selectionMode,
    std::optional<SelectConversationCriteria> conversation,
    std::optional<SelectMessageBehavior> messageBehavior) {
  SbcRun run;
  run.request.schemaVersion = schemaVersion;
  run.request.description = std::string(description);
  run.request.selectionMode = std::string(selectionMode);
  run.request.conversation = std::move(conversation);
  run.request.messageBehavior = std::move(messageBehavior);
  // Validation comes before loading, so a bad request fails before the dataset is read or anything
  // is written below the output directory.
  SELLBOX_TRY(validateSelectBuyersRequest(run.request));
  const SelectBuyersRequest& req = run.request;

  SELLBOX_ASSIGN_OR_RETURN(std::optional<ReadyDataset> loaded,
                           loadReadyDatasetInputWithOptions(readyManifestFile, readyToken, false));
  // Loading can succeed and still yield no dataset, which is separate from a load error. It is
  // turned into a validation error marked not retryable, since repeating the same call without
  // input cannot help.
  if (!loaded) {
    return std::unexpected(errors::NewValidation(
        "Ready input is required", {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithRetryable(false)}));
  }
  // The dataset is moved into run because sbcNoMatch receives only run. After this line use the
  // dataset reference; loaded has been moved from.
  run.dataset = std::move(*loaded);
  const ReadyDataset& dataset = run.dataset;
  SELLBOX_TRY(requireReadyConversations(dataset));
  SELLBOX_TRY(requireReadyMessageCollection(dataset));
  SELLBOX_ASSIGN_OR_RETURN(run.sessionsRoot, readyOutputDir(outputDir));

  const std::vector<SbcJSON> all = storedata::chatAnalysisExtractConversations(dataset.Conversations);
  const std::vector<SbcJSON> withMessages = readyConversationsWithMessages(all, dataset.Messages);
  // Both sizes are cast before subtracting, which keeps the arithmetic signed. With 10
  // conversations of which 8 have messages, discarded is 2.
  run.discarded = static_cast<std::int64_t>(all.size()) - static_cast<std::int64_t>(withMessages.size());
  // Counts the conversations that lack the activity time before the filter runs, because the
  // filter's result gives only what matched. Any one of the three time criteria is enough, and a
  // blank sinceDate counts as not set.
  if (req.conversation &&
      (req.conversation->sinceHours > 0 || req.conversation->sinceDays > 0 || !strutil::Blank(req.conversation->sinceDate))) {
    run.considered = static_cast<std::int64_t>(withMessages.size());
    run.withoutActivityTime = std::count_if(withMessages.begin(), withMessages.end(), [](const SbcJSON& c) {
      return !conversationFilterActivityTimestamp(c).has_value();
    });
  }
  if (req.conversation && req.conversation->newInquiryWithinDays > 0) {
    run.considered = static_cast<std::int64_t>(withMessages.size());
    run.withoutCreateTime = std::count_if(withMessages.begin(), withMessages.end(), [](const SbcJSON& c) {
      // A conversation is counted when the field is missing and also when its value cannot be
      // parsed as a time. found holds the field name first and a pointer to the value second, and
      // the parser takes both.
      auto found = firstSourceTimeValue(c, {"conversationCreateTime"});
      return !found || !parseSourceTime(*found->second, found->first);
    });
  }
  if (req.conversation && req.conversation->conversationIds) {
    run.exactIDs = *req.conversation->conversationIds;
    // Takes the full list as well as the filtered one, so the states can reflect both whether an
    // ID is in the dataset and whether it still has messages.
    run.exactStates = resolveExactConversationStates(run.exactIDs, all, withMessages);
  }

  std::string filterID;
  std::string sourceFile;
  // Starting value for a request with only messageBehavior: with no conversation criteria, every
  // conversation that has messages counts as matched.
  std::int64_t conversationMatched = static_cast<std::int64_t>(withMessages.size());
  if (req.conversation) {
    // The ID is allocated before filtering because the filter takes it as an argument. A no_match
    // at this stage therefore still reports a filter ID.
    SELLBOX_ASSIGN_OR_RETURN(filterID, allocateMessageFilterID(run.sessionsRoot));
    SELLBOX_ASSIGN_OR_RETURN(
        SelectFilterResult filtered,
        selectFilterConversations(withMessages, run.sessionsRoot, filterID, req.description, dataset,
                                              selectConversationCriteriaJSON(*req.conversation)));
    conversationMatched = filtered.count;
    sourceFile = filtered.path;
    if (conversationMatched == 0) return sbcNoMatch(run, filterID, 0);
  }

  std::int64_t behaviorMatched = 0;
  // Stays a null value when the request has no messageBehavior. The later reads of its status and
  // matches depend on whether this step ran.
  SbcJSON messageFilterResult;
  if (req.messageBehavior) {
    FilterMessagesOptions options;
    options.ReadyManifestFile = std::string(readyManifestFile);
    options.ReadyToken = std::string(readyToken);
    // Narrows the message filter to the conversations already selected. For a request without
    // conversation criteria the path is still empty here.
    options.ConversationFile = sourceFile;
    options.OutputDir = run.sessionsRoot;
    options.FilterDescription = req.description;
    // The behavior lists are copied, not moved, because the request is needed again for the
    // request JSON and the result fields further down.
    options.BehaviorIDs = req.messageBehavior->behaviorIds;
    options.BehaviorCategories = req.messageBehavior->behaviorCategories;
    options.BehaviorMatchMode = req.messageBehavior->matchMode;
    options.Sender = "";
    options.MatchMode = "";
    SELLBOX_ASSIGN_OR_RETURN(messageFilterResult, filterMessages(std::move(options)));
    // From here the message filter's output replaces that of the conversation filter. sourceFile
    // and filterID must change together, since later files are placed by the path and the ID is
    // reported beside them.
    sourceFile = storedata::chatAnalysisString(jsonstrict::Member(messageFilterResult, "output_file"));
    filterID = storedata::chatAnalysisString(jsonstrict::Member(messageFilterResult, "filter_id"));
    behaviorMatched = sbcCount(jsonstrict::Member(messageFilterResult, "matched_conversation_count"));
    if (behaviorMatched == 0) return sbcNoMatch(run, filterID, conversationMatched);
  }

  SELLBOX_ASSIGN_OR_RETURN(SbcJSON source, readJSONFile(sourceFile));
  // The final conversations are read back from the last filter's file. This one normalized list
  // feeds the candidates, the exact-ID outcome, the snapshot and the compact file, so they all
  // describe the same set.
  const std::vector<SbcJSON> finals =
      storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(source));
  std::int64_t skipped = 0;
  if (run.exactStates) {
    // A throwaway object: only the returned number of skipped IDs is needed now, to decide on
    // partial_success. The real result does not exist yet and gets its exact-ID fields later from
    // the same inputs.
    SbcJSON probe = SbcJSON::object();
    skipped = applyExactConversationOutcome(&probe, run.exactIDs, run.exactStates, finals);
  }

  const std::vector<SelectCandidate> candidates = selectCandidates(finals);
  // The test is on candidates, not conversations. One candidate or none passes on to the snapshot
  // even in single mode, and "set" mode never stops here.
  if (req.selectionMode == "single" && candidates.size() > 1) {
    SbcJSON result = selectTerminalPayload("ambiguous", filterID, req.description, req.selectionMode,
                                                       req.messageBehavior.has_value(), dataset, conversationMatched,
                                                       behaviorMatched);
    if (run.exactStates) applyExactConversationOutcome(&result, run.exactIDs, run.exactStates, finals);
    result["candidateCount"] = candidates.size();
    SbcJSON list = SbcJSON::array();
    for (const auto& c : candidates) list.push_back(selectCandidateJSON(c));
    result["candidates"] = std::move(list);
    SELLBOX_ASSIGN_OR_RETURN(std::string compact,
                             writeSelectCandidatesCompact(run.sessionsRoot, filterID, candidates));
    result["candidates_compact_file"] = compact;
    sbcFinishTerminal(result, run, filterID);
    return result;
  }

  // Goes up two levels from the file to the run directory. A source file at
  // sessions/ab12/data/x.json gives sessions/ab12, so the layout written by both filters must keep
  // exactly one folder between the run directory and the file.
  const std::string filterRunDir = std::filesystem::path(sourceFile).parent_path().parent_path().string();
  const SbcJSON requestJSON = selectBuyersRequestJSON(req);
  SelectionWriteInput input;
  input.filterRunDir = filterRunDir;
  input.sourceConversationFile = sourceFile;
  input.selection = requestJSON;
  input.conversations = finals;
  // The writer's return value is the base of the completed result, and the assignments below add
  // to it or overwrite fields of the same name.
  SELLBOX_ASSIGN_OR_RETURN(SbcJSON result, writeSelectionDocuments(input, dataset));

  const bool filterPartial =
      storedata::chatAnalysisString(jsonstrict::Member(messageFilterResult, "status")) == "partial_success";
  // Three independent causes make a run partial. The dataset's Partial flag counts only when its
  // provenance is known. If 5 exact IDs are requested and 1 is skipped, the status is
  // partial_success although the other 4 are sealed.
  const bool partial = (dataset.ProvenanceKnown && dataset.Partial) || skipped > 0 || filterPartial;
  result["source_file"] = sourceFile;
  sbcAddReadyValues(result, dataset);
  result["status"] = partial ? "partial_success" : "completed";
  result["snapshotMode"] = "selection";
  result["selectionMode"] = req.selectionMode;
  result["description"] = req.description;
  result["conversationMatchedCount"] = conversationMatched;
  result["discardedNoMessageConversationCount"] = run.discarded;
  result["behaviorApplied"] = req.messageBehavior.has_value();
  result["behaviorMatchedConversationCount"] = behaviorMatched;
  if (run.exactStates) {
    // Must come before the next call, which writes out the skipped IDs determined here.
    applyExactConversationOutcome(&result, run.exactIDs, run.exactStates, finals);
    materializeExactConversationSkipped(result, run.sessionsRoot, filterID);
  }
  if (req.messageBehavior) {
    result["behavior_ids"] = req.messageBehavior->behaviorIds;
    result["behavior_categories"] = req.messageBehavior->behaviorCategories;
    result["behavior_match_mode"] = req.messageBehavior->matchMode;
    result["behaviorMatches"] = selectBehaviorMatches(jsonstrict::Member(messageFilterResult, "matches"));
  }
  // Receives the result as filled so far, so a field the compact file should be able to show has
  // to be set above this call. The message filter result is passed as a null pointer when no
  // behavior was requested.
  SELLBOX_ASSIGN_OR_RETURN(
      std::string compact,
      writeBuyersCompact(filterRunDir, requestJSON, finals,
                                     req.messageBehavior ? &messageFilterResult : nullptr, result, dataset));
  result["buyers_compact_file"] = compact;
  sbcStampActivityTime(result, run);
  return result;
}

// Entry point for a request held in a file: it parses the file and hands the parts to
// selectBuyersWithRequest, which can also be called directly with a request built in memory.
std::expected<jsonstrict::Value, errors::Error> selectBuyers(std::string_view readyManifestFile,
                                                                         std::string_view readyToken,
                                                                         std::string_view requestFile,
                                                                         std::string_view outputDir) {
  SELLBOX_ASSIGN_OR_RETURN(SelectBuyersRequest request, readSelectBuyersRequest(requestFile));
  // Only conversation and messageBehavior are moved out of request. The description and mode are
  // passed as views into it, so request has to outlive the call.
  SELLBOX_ASSIGN_OR_RETURN(
      SbcJSON result,
      selectBuyersWithRequest(readyManifestFile, readyToken, outputDir, request.schemaVersion,
                                          request.description, request.selectionMode, std::move(request.conversation),
                                          std::move(request.messageBehavior)));
  // Removes the internal key for skipped IDs before the result leaves this layer. Code that calls
  // selectBuyersWithRequest directly does not get this removal.
  if (result.is_object()) result.erase(std::string(kSelectInternalSkippedKey));
  return result;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisSelectBuyersCommand() {
  // Links the short printed form to the command by name, so the string must stay equal to the name
  // given to NewCommand below.
  registerChatAnalysisPublicPayload("select-buyers", &publicSelectBuyersPayload);

  auto cmd = cobracmd::NewCommand(
      "select-buyers", "Select buyers from a verified Ready dataset and seal bound selection documents",
      "Seal a verified Ready dataset into bound conversation/message selection documents.\n"
      "\n"
      "Request JSON contract (strict; unknown fields are rejected):\n"
      "  Requires schemaVersion=1, description, and conversation or messageBehavior;\n"
      "  selectionMode is \"set\" (default) or \"single\".\n"
      "  conversation supports unread, buyerUnread, stage, minUnreadCount, sinceHours,\n"
      "  sinceDays, sinceDate, newInquiryWithinDays, sellerZelId, tags/tagMatch,\n"
      "  exact conversationIds for sealing a semantic selection,\n"
      "  and these singular/plural pairs:\n"
      "  conversation.country / conversation.countries,\n"
      "  conversation.contactLevel / conversation.contactLevels,\n"
      "  conversation.contactName / conversation.contactNames,\n"
      "  conversation.contactZelId / conversation.contactZelIds,\n"
      "  conversation.contactLoginId / conversation.contactLoginIds.\n"
      "  Plural fields are non-empty string arrays with OR semantics and are\n"
      "  mutually exclusive with their singular peer; active fields combine with AND.\n"
      "  messageBehavior supports behaviorIds/behaviorCategories arrays and matchMode\n"
      "  (\"any\"|\"all\", default \"any\"). All IDs are strings.");
  cmd->Example =
      "{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"description\": \"select buyers\",\n"
      "  \"selectionMode\": \"set\",\n"
      "  \"conversation\": {\n"
      "    \"countries\": [\"US\", \"DE\"],\n"
      "    \"contactNames\": [\"Buyer One\", \"Buyer Two\"],\n"
      "    \"contactLevels\": [\"L3\", \"L4\"]\n"
      "  },\n"
      "  \"messageBehavior\": {\"behaviorIds\": [\"price_inquiry\", \"sample_request\"], \"matchMode\": \"any\"}\n"
      "}";
  cmd->ArgsRule = cobracmd::NoArgs();
  // The flags write through raw pointers into this object. The Run lambda holds a shared copy,
  // which keeps the fields alive after this function returns.
  auto opts = std::make_shared<SelectBuyersOptions>();
  cobracmd::FlagSet& fs = cmd->Flags();
  addChatAnalysisReadyInputFlags(fs, &opts->ReadyManifestFile, &opts->ReadyToken);
  fs.StringVar(&opts->RequestFile, flagnames::kFlagRequestFile, "", "", "UTF-8 JSON buyer selection request");
  fs.StringVar(&opts->OutputDir, flagnames::kFlagOutputDir, "", "",
               "Delivery-local sessions directory, <DELIVERY_ROOT_ABS>/sessions: the selection is written to "
               "<output-dir>/<filterId>/, and the reply steps read the identity file resolve-id wrote at "
               "<DELIVERY_ROOT_ABS>/resolvedId/account_identity.json, beside this directory");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagRequestFile, "JSON");
  notePrintedReadyToken(*cmd);

  // The lambda captures nothing, so the contract is the same whatever flag values a call supplies.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = readyInputsFromReadReady();
    contract.InputFiles.push_back(
        {std::string(flagnames::kFlagRequestFile), "json",
         "The buyer selection request the agent writes; its schema is this command's input_schema",
         nullptr,
         R"({"schemaVersion":1,"description":"Unread buyers from Germany","selectionMode":"set",)"
         R"("conversation":{"countries":["DE"],"unread":true}})"});
    // These names are written out here, while the flags above are registered partly through shared
    // constants. A renamed flag has to be changed in both places.
    contract.RequiredFlags = {
        {"ready-manifest-file", true}, {"ready-token", true}, {"request-file", true}, {"output-dir", true}};
    // The sessions folder of the delivery root resolve-id's example writes
    // under, so the two examples meet where render-selection-messages reads.
    contract.Samples = {{"output-dir", "./work/sessions"}};
    contract.InputSchema = std::make_shared<nlohmann::ordered_json>(selectBuyersRequestJSONSchema());
    contract.InputSchemaSHA256 = selectBuyersRequestSchemaSHA256();
    // Describes the fields of all outcomes together, so no single result has every one: candidates
    // belongs to ambiguous, for instance, and selectionToken to a written snapshot. Keep the list
    // in step with the keys set in selectBuyersWithRequest.
    contract.OutputFields = {
        {"status", "string", "completed, partial_success, no_match, or ambiguous"},
        {"filter_id", "string", "Automatically allocated eight-character filter ID"},
        {"snapshotMode", "string",
         "selection when bound selection documents are produced; none when no selection is produced"},
        {"selection_conversation_file", "string",
         "Hidden selected conversation document used by reply rendering, analysis, and send-message"},
        {"selection_message_file", "string", "Hidden selected message document bound by the conversation descriptor"},
        {"selectionToken", "string", "SHA256 token binding downstream commands to the exact selection conversation bytes"},
        {"buyers_compact_file", "string", "Single Agent-facing Markdown summary for the completed buyer selection"},
        {"buyerCount", "integer", "Materialized buyer count"},
        {"candidates", "array", "Candidate buyers when selectionMode=single is ambiguous"},
        {"candidates_compact_file", "string", "Agent-facing candidate list when selectionMode=single is ambiguous"},
        {"conversationMatchedCount", "integer", "Conversation count after conversation criteria are applied"},
        {"behaviorMatchedConversationCount", "integer", "Conversation count after message behavior is applied"},
        {"conversationsWithoutActivityTimeCount", "integer",
         "With a time filter: conversations it left out because they carry no conversationModifyTime"},
        {"conversationsWithoutCreateTimeCount", "integer",
         "With newInquiryWithinDays: conversations it left out because they carry no conversationCreateTime"},
        {"timeFilterNote", "string", "When any were left out so: how many, and that the time filter reads only that field"},
        {"discardedNoMessageConversationCount", "integer",
         "Ready source conversations excluded before filtering because they contain no messages"},
        {"exactConversationRequestedCount", "integer", "Exact conversation IDs requested for semantic-selection sealing"},
        {"exactConversationMatchedCount", "integer", "Requested exact conversation IDs retained by all active criteria"},
        {"exactConversationSkippedCount", "integer", "Requested exact conversation IDs not selected"},
        {"exactConversationSkippedDetailAvailable", "boolean",
         "Whether complete skipped-ID details were materialized when any IDs were skipped"},
        {"exact_conversation_skipped_file", "string",
         "Delivery-local compact file containing every skipped exact conversation ID and reason"},
        {"partial", "boolean", "Whether the Ready input is partial"},
        {"warnings", "array", "Ready input warnings"},
        {"failures", "array", "Ready input failures"},
    };
    contract.ExitCodes.push_back(invalidInputDataExit());
    return contract;
  });

  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    SELLBOX_ASSIGN_OR_RETURN(SbcJSON result, selectBuyers(opts->ReadyManifestFile, opts->ReadyToken,
                                                                      opts->RequestFile, opts->OutputDir));
    return writeChatAnalysisWorkflowResult(c, result, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

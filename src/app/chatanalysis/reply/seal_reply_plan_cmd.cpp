// `seal-reply-plan`: the agent's reply_draft.json checked against the exact
// rendered messages, buyer selection and prepared reply context it was made
// from, and sealed into reply_plan.json with their checksums. A draft item
// whose schemes cannot be sent is refused here, so a sealed plan is always
// sendable once its selections are made.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "app/frame/contracts/static_errors.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/reply/reply_context_format.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/chatanalysis/reply/reply_plan.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using Value = jsonstrict::Value;

// For refusals that carry only a message. Those with a next step for the caller use
// replyPlanContractError directly and pass that step as a second argument.
errors::Error srpContract(std::string message) { return replyPlanContractError(std::move(message)); }

Value srpArtifactJSON(const ReplyPlanMessageArtifact& a) {
  Value v = Value::object();
  v["bytes"] = a.bytes;
  v["sha256"] = a.sha256;
  return v;
}

// Describes exactly the bytes passed in, so callers hand over the buffer they checked or wrote and
// no file is read again.
ReplyPlanMessageArtifact srpArtifactOf(std::string_view bytes) {
  return {static_cast<std::int64_t>(bytes.size()), replyArtifactSHA256(bytes)};
}

// Step 4: the default context, or one of the two fixed places named by the
// hidden legacy flags (which come together or not at all).
struct SrpContextChoice {
  // `legacy` decides how sealReplyPlan ties the context to this batch: by the caller's digest when
  // true, by validateReplyModelContext when false. sha256 is filled only in the legacy case.
  std::string path;
  bool legacy = false;
  std::string sha256;
};

// Only chooses a path; it neither opens the file nor checks the digest. sealReplyPlan does both
// later with the returned choice.
std::expected<SrpContextChoice, errors::Error> srpChooseContext(std::string_view filterRoot, std::string_view legacyFile,
                                                                std::string_view legacySHA256) {
  const std::string defaultPath = fmt::format("{}/.runtime/chat-analysis/reply_context.json", filterRoot);
  const std::string file = std::string(strutil::TrimSpace(legacyFile));
  const std::string sha = std::string(strutil::TrimSpace(legacySHA256));
  // True when exactly one of the two is blank: a file with no digest gives false != true and is
  // refused. Both values are trimmed first, so a flag holding only spaces counts as absent.
  if (file.empty() != sha.empty()) {
    return std::unexpected(srpContract("legacy --reply-context-file and --reply-context-sha256 must be provided together"));
  }
  if (file.empty()) return SrpContextChoice{defaultPath, false, {}};
  const std::string clean = storedata::chatAnalysisCleanSlashPath(file);
  // Compared in cleaned form against two places under this filter root, so a context belonging to
  // another batch cannot be named. Naming the default path explicitly is allowed, but still takes
  // the legacy route with its digest check.
  if (clean != defaultPath && clean != fmt::format("{}/seller_reply/reply_context.json", filterRoot)) {
    return std::unexpected(srpContract("--reply-context-file does not identify this reply batch"));
  }
  return SrpContextChoice{clean, true, sha};
}

}  // namespace

// Describes the draft for the command's static contract. Nothing in loadReplyDraft reads this
// schema; the loader makes its own checks, so a change to the draft's fields or limits has to be
// made in both places. The loader is also stricter on one point: the schema requires only
// schemaVersion, while a draft with no item and no skipped item is refused.
StaticInputFile replyDraftInputFile() {
  static constexpr std::string_view kSchema = R"json({
  "type": "object",
  "description": "The replies the agent wrote, after reading reply_context.md; unknown keys are refused",
  "required": ["schemaVersion"],
  "additionalProperties": false,
  "properties": {
    "schemaVersion": {"type": "string", "const": "chat-analysis-reply-draft/v1"},
    "items": {"type": ["array", "null"], "description": "One item per conversation to answer",
      "items": {"type": "object", "required": ["conversationId", "schemes"], "additionalProperties": false,
        "properties": {
          "conversationId": {"type": "string", "description": "A selected conversationId eligible for the delivery mode"},
          "schemes": {"type": "array", "minItems": 1, "maxItems": 3, "description": "One to three alternative replies",
            "items": {"type": "object", "required": ["schemeId", "reply"], "additionalProperties": false,
              "properties": {"schemeId": {"type": "string", "description": "Letters, digits, - and _"}, "reply": {"type": "string", "minLength": 1}}}},
          "selectedSchemeId": {"type": ["string", "null"], "description": "The schemeId to send; null leaves the choice to the seller (preview)"}}}},
    "skippedItems": {"type": ["array", "null"], "description": "Conversations deliberately not answered",
      "items": {"type": "object", "required": ["conversationId", "reason"], "additionalProperties": false,
        "properties": {"conversationId": {"type": "string"}, "reason": {"type": "string", "minLength": 1}}}}
  },
  "example": {"schemaVersion": "chat-analysis-reply-draft/v1", "items": [{"conversationId": "c1", "schemes": [{"schemeId": "a", "reply": "Thanks for your inquiry, the MOQ is 100 pieces."}], "selectedSchemeId": "a"}], "skippedItems": []}
})json";
  return {std::string(flagnames::kFlagDraftFile), "json",
          "The agent writes it at the fixed path sessions/<filter-id>/.runtime/chat-analysis/reply_draft.json "
          "(prepare-reply-context prints it as reply_draft_file): every conversation eligible for the delivery mode "
          "exactly once, in items or skippedItems (with a reason, e.g. {\"conversationId\": \"c2\", \"reason\": "
          "\"spam\"})",
          staticInputSchema(kSchema), ""};
}

// Works from the outside in: path, file type and size, then JSON, top-level keys, schema version
// and lists. It judges the draft's form only; whether the conversations are selected, eligible and
// complete is left to sealReplyPlan, which knows the batch.
std::expected<ReplyDraft, errors::Error> loadReplyDraft(std::string_view draftFile,
                                                                               std::string_view filterRoot) {
  const std::string fixed = fmt::format("{}/.runtime/chat-analysis/reply_draft.json", filterRoot);
  const std::string given = std::string(strutil::TrimSpace(draftFile));
  // The flag's value is only compared. From here on the path built from filterRoot is the one
  // checked and opened, so the spelling the caller used has no further effect.
  if (given.empty() || storedata::chatAnalysisCleanSlashPath(given) != fixed) {
    return std::unexpected(srpContract("--draft-file must be the fixed .runtime/chat-analysis/reply_draft.json path"));
  }
  // A link anywhere on the path resolves to another path and is refused.
  auto safe = validate::SafeInputPathForFlag(fixed, "--draft-file");
  if (!safe || storedata::chatAnalysisCleanSlashPath(*safe) != fixed) {
    return std::unexpected(srpContract("--draft-file is not a safe canonical path"));
  }
  struct stat st {};
  // lstat does not follow a link in the last component, so a symlink named reply_draft.json fails
  // S_ISREG just as a directory does. A file of exactly kChatReplyPlanMaxBytes passes; one byte
  // more is refused, before anything is read into memory.
  if (::lstat(fixed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kChatReplyPlanMaxBytes) {
    return std::unexpected(srpContract("reply_draft.json must be a regular file within the reply plan size limit"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string bytes, textencoding::ReadFileUTF8(fixed));
  // Each refusal names the field, what it must hold and what it held.
  const auto schemaInvalid = [](std::string_view detail) {
    return replyPlanContractError(
        fmt::format("reply_draft.json schema is invalid: {}", detail),
        "Write the draft as input_files.draft-file of `sellbox schema workflow.chat-analysis.seal-reply-plan` shows, "
        "then rerun the command.");
  };
  auto decoded = decodeStrictJSON(bytes);
  if (!decoded) return std::unexpected(schemaInvalid(fmt::format("the file is not valid JSON ({})", decoded.error().Text())));
  if (!decoded->is_object()) {
    return std::unexpected(
        schemaInvalid(fmt::format("the document must be an object, found {}", jsonstrict::LenientKindName(*decoded))));
  }
  // Covers the top level only; the entries inside items and skippedItems go to
  // decodeReplyPlanLists below.
  for (auto it = decoded->begin(); it != decoded->end(); ++it) {
    if (it.key() != "schemaVersion" && it.key() != "items" && it.key() != "skippedItems") {
      return std::unexpected(schemaInvalid(fmt::format(
          "unknown field {} (expected only schemaVersion, items, skippedItems)", strutil::Quote(it.key()))));
    }
  }
  const Value* schema = Member(*decoded, "schemaVersion");
  if (schema == nullptr || !schema->is_string() || schema->get<std::string>() != kChatReplyDraftSchema) {
    // Tells three cases apart for the message: a missing key reads `none`, a wrong string is shown
    // quoted, and any other value, such as a number, is named by its kind.
    const std::string found = schema == nullptr ? "none"
                              : schema->is_string() ? strutil::Quote(schema->get<std::string>())
                                                    : std::string(jsonstrict::LenientKindName(*schema));
    return std::unexpected(schemaInvalid(
        fmt::format("schemaVersion must be {}, found {}", strutil::Quote(kChatReplyDraftSchema), found)));
  }
  // A draft's two lists are decoded by the plan's own list decoder, with this ReplyPlan serving
  // only to receive them; its other fields are not used.
  ReplyPlan lists;
  if (auto ok = decodeReplyPlanLists(*decoded, lists); !ok) return std::unexpected(schemaInvalid(ok.error().Text()));
  // A draft that only skips conversations passes, since one entry in either list is enough.
  if (lists.items.size() + lists.skippedItems.size() == 0) {
    return std::unexpected(schemaInvalid("items and skippedItems must name at least one conversation, found none"));
  }
  // itemsNull travels along because sealReplyPlan copies it into the plan before encoding; the
  // item vector by itself could not tell a null list from an empty one.
  return ReplyDraft{std::string{kChatReplyDraftSchema}, std::move(lists.items),
                                std::move(lists.skippedItems), lists.itemsNull};
}

// Every check comes before the one write, so a refusal leaves any earlier reply_plan.json as it
// was. The order matters: the messages fix the filter root and marker, these locate and judge the
// context, the context decides which conversations are eligible, and only then is the draft
// measured against them.
std::expected<Value, errors::Error> sealReplyPlan(std::string_view messageFile,
                                                             std::string_view messageSHA256,
                                                             std::string_view selectionToken,
                                                             std::string_view legacyContextFile,
                                                             std::string_view legacyContextSHA256,
                                                             std::string_view draftFile, std::string_view deliveryMode) {
  SELLBOX_ASSIGN_OR_RETURN(const std::string mode, replyDeliveryModeFlag(deliveryMode));
  SELLBOX_ASSIGN_OR_RETURN(const ReplyContextInputs inputs,
                           loadReplyContextInputs(messageFile, selectionToken));
  // Ties the call to the exact text the caller was given: the digest is compared with the bytes
  // just loaded, the same ones described in the plan further down.
  SELLBOX_TRY(validateExactReplyArtifactSHA256(messageSHA256, inputs.messageBytes, "--message-sha256"));

  SELLBOX_ASSIGN_OR_RETURN(const SrpContextChoice choice,
                           srpChooseContext(inputs.filterRoot, legacyContextFile, legacyContextSHA256));
  // A context never prepared is a step not yet taken, named as such.
  if (struct stat st {}; !choice.legacy && ::lstat(choice.path.c_str(), &st) != 0 && errno == ENOENT) {
    // Only a missing file at the default path gets this advice. Any other lstat failure, and a
    // missing legacy file, falls through to loadPreparedReplyContext, which reports its own error.
    // errno is read straight after the failed lstat, before another call can change it.
    return std::unexpected(replyPlanContractError(
        fmt::format("reply_context.json has not been prepared yet: {} does not exist", choice.path),
        fmt::format("Run sellbox workflow chat-analysis prepare-reply-context --request-file "
                    "{}/.runtime/chat-analysis/prepare_reply_context.json --message-file {} --message-sha256 {} "
                    "--selection-token {} --delivery-mode {} first (its request file: see input_files of sellbox "
                    "schema workflow.chat-analysis.prepare-reply-context), then run seal-reply-plan again.",
                    inputs.filterRoot, inputs.messagePath, messageSHA256, selectionToken, mode)));
  }
  SELLBOX_ASSIGN_OR_RETURN(const LoadedPreparedReplyContext loaded,
                           loadPreparedReplyContext(choice.path));
  const PreparedReplyContext& context = loaded.context;
  // The legacy digest is compared with the loaded bytes, so those bytes are exactly the ones the
  // caller named. Without it, the context is checked by validateReplyModelContext beside the
  // message file.
  if (choice.legacy) {
    SELLBOX_TRY(validateExactReplyArtifactSHA256(choice.sha256, loaded.bytes, "--reply-context-sha256"));
  } else {
    SELLBOX_TRY(validateReplyModelContext(inputs.messagePath, context));
  }

  const ReplyMessagesMarker& marker = inputs.marker;
  // The context was prepared for the other mode: preparing it again for
  // this one is the step, not a fix of the draft.
  if (context.filterId == marker.filterId && context.deliveryMode != mode) {
    // Reached only when the filter ids agree. A context of another filter falls to the general
    // mismatch below, as preparing it again for this mode would be the wrong advice.
    return std::unexpected(replyPlanContractError(
        fmt::format("reply_context.json was prepared for delivery mode {}, not {}", context.deliveryMode, mode),
        fmt::format("Run sellbox workflow chat-analysis prepare-reply-context --request-file "
                    "{}/.runtime/chat-analysis/prepare_reply_context.json --message-file {} --message-sha256 {} "
                    "--selection-token {} --delivery-mode {}, then run seal-reply-plan again with --delivery-mode {}; "
                    "or seal with --delivery-mode {}, the mode the context holds.",
                    inputs.filterRoot, inputs.messagePath, messageSHA256, selectionToken, mode, mode,
                    context.deliveryMode)));
  }
  // Filter, seller and message descriptor must all agree: a context prepared from an earlier
  // rendering of the same conversations carries another size or digest and is refused here.
  if (context.filterId != marker.filterId || context.deliveryMode != mode ||
      context.currentSellerZelId != marker.currentSellerZelId ||
      !replyArtifactDescriptorMatches(context.messageArtifact.bytes, context.messageArtifact.sha256,
                                                  inputs.messageBytes)) {
    return std::unexpected(srpContract("reply_context.json does not match the exact rendered messages or delivery mode"));
  }
  std::vector<std::string> contextIDs;
  for (const PreparedReplyContextItem& item : context.items) contextIDs.push_back(item.conversationId);
  // Compared with the marker in the messages, so a context that lacks a rendered conversation or
  // adds one cannot shift the target set used below.
  if (!sameStringSet(contextIDs, marker.conversationIds)) {
    return std::unexpected(srpContract("reply_context.json target set does not match reply_messages.md"));
  }

  // In preview every conversation in the marker is eligible. For direct_send the list is replaced
  // by the targets the context yields, and an empty result stops the sealing, as there would be
  // nobody to answer.
  std::vector<std::string> eligible = marker.conversationIds;
  if (mode == "direct_send") {
    SELLBOX_ASSIGN_OR_RETURN(eligible, directSendContextTargets(context));
    if (eligible.empty()) {
      return std::unexpected(srpContract("direct_send has no eligible conversation after reply context retries"));
    }
  }
  const std::set<std::string> eligibleSet(eligible.begin(), eligible.end());

  // Loaded only after the context has been accepted, so a stale or missing context is reported
  // before any fault in the draft.
  SELLBOX_ASSIGN_OR_RETURN(ReplyDraft draft, loadReplyDraft(draftFile, inputs.filterRoot));

  std::set<std::string> selected;
  // If the selection has no conversations array the set stays empty, and the first draft entry is
  // then refused as an invalid conversationId.
  if (const Value* list = Member(inputs.selectionConversation, "conversations"); list != nullptr && list->is_array()) {
    for (const Value& c : *list) selected.insert(storedata::chatAnalysisString(Member(c, "conversationId")));
  }

  // Shared by the loops over items and skippedItems, which is how a conversation both answered and
  // skipped is caught, and how the coverage check afterwards can count the two together.
  std::set<std::string> seen;
  Value selectionRequired = Value::array();
  for (ReplyPlanItem& item : draft.items) {
    const std::string& id = item.conversationId;
    // Ids must match exactly and are never trimmed: ` c1` is refused, not read as c1. Membership
    // in the selection is tested before eligibility, so an unknown id and a merely ineligible one
    // get different messages.
    if (id.empty() || strutil::UntrimmedSpace(id) || !selected.contains(id)) {
      return std::unexpected(srpContract("reply draft contains an invalid conversationId"));
    }
    if (!eligibleSet.contains(id)) {
      return std::unexpected(srpContract("reply draft contains a conversation that is not eligible for this delivery mode"));
    }
    if (!seen.insert(id).second) return std::unexpected(srpContract("reply draft contains a duplicate conversationId"));
    // Refused rather than sealed: the plan send could never deliver it.
    SELLBOX_ASSIGN_OR_RETURN(const ResolvedReplyScheme resolved,
                             resolveReplyPlanSchemes(id, item.schemes, item.selectedSchemeId));
    // In direct_send a sole scheme is the only possible choice, so it is written into the item:
    // the test draft's c2, with the one scheme `only` and a null selection, is sealed with
    // selectedSchemeId `only`. This changes draft.items itself, which later becomes plan.items.
    if (mode == "direct_send" && item.schemes.size() == 1) {
      item.selectedSchemeId = item.schemes.front().schemeId;
    } else if (resolved.schemeID.empty()) {
      // Nothing is chosen yet, so the item is sealed as it stands and reported with its scheme
      // ids. For the test draft's c1 in preview, which has schemes b and a and no selection, the
      // caller gets those two to pick from.
      Value entry = Value::object();
      entry["conversationID"] = id;
      entry["schemeIds"] = resolved.sortedSchemeIDs;
      selectionRequired.push_back(std::move(entry));
    }
  }
  Value skippedPayload = Value::array();
  for (const ReplyPlanSkippedItem& item : draft.skippedItems) {
    const std::string& id = item.conversationId;
    // A reason of nothing but spaces counts as missing. The check trims a copy only; the reason is
    // stored and reported as written.
    if (id.empty() || strutil::UntrimmedSpace(id) || !selected.contains(id) || strutil::TrimSpace(item.reason).empty()) {
      return std::unexpected(srpContract("reply draft contains an invalid skipped item"));
    }
    if (!eligibleSet.contains(id)) {
      return std::unexpected(srpContract("reply draft skips a conversation that is not eligible for this delivery mode"));
    }
    if (!seen.insert(id).second) {
      return std::unexpected(srpContract("reply draft contains a duplicate conversationId across items and skippedItems"));
    }
    Value entry = Value::object();
    entry["status"] = "skipped";
    entry["success"] = false;
    // The result spells this key conversationID, while the draft uses conversationId; readers of
    // the output depend on the difference.
    entry["conversationID"] = id;
    entry["reason"] = item.reason;
    skippedPayload.push_back(std::move(entry));
  }
  // Both loops admit only distinct, eligible ids, so a smaller count means something was left out.
  // With c1 and c2 eligible and only c1 in the draft, 1 differs from 2 and sealing stops.
  if (seen.size() != eligibleSet.size()) {
    return std::unexpected(srpContract("reply draft must contain exactly one item for every eligible conversation"));
  }
  // std::includes needs both ranges sorted in the same order, which the two std::set objects
  // provide; unsorted vectors would not do here.
  if (!std::includes(seen.begin(), seen.end(), eligibleSet.begin(), eligibleSet.end())) {
    return std::unexpected(srpContract("reply draft target set does not match the eligible reply context"));
  }

  ReplyPlan plan;
  plan.schemaVersion = std::string{kChatReplyPlanSchema};
  plan.filterId = marker.filterId;
  plan.deliveryMode = mode;
  // Both descriptors are taken from the buffers the checks above ran on, not from a second read,
  // so a file replaced in the meantime cannot end up in the plan with a digest nobody checked.
  plan.messageArtifact = srpArtifactOf(inputs.messageBytes);
  plan.contextArtifact = srpArtifactOf(loaded.bytes);
  // The lists are moved out, so from here on the counts must come from plan, not draft. itemsNull
  // is a plain flag and can still be read.
  plan.items = std::move(draft.items);
  plan.skippedItems = std::move(draft.skippedItems);
  plan.itemsNull = draft.itemsNull;
  // Encoded once and kept: the same bytes are written to disk and described in
  // reply_plan_artifact, so the reported digest belongs to this exact file content.
  const std::string bytes = encodeReplyPlan(plan);
  // The plan lies beside the message file, which the loader proved to be
  // <filterRoot>/seller_reply/reply_messages.md.
  const std::string planFile = inputs.filterRoot + "/seller_reply/reply_plan.json";
  // The function's only write. If it fails the error is returned and the caller gets no result
  // naming a plan.
  SELLBOX_TRY(writePrivateFileAtomic(planFile, bytes));

  Value out = Value::object();
  // The plan is on disk in both cases. selection_required means it was sealed with at least one
  // item whose scheme is still to be chosen, not that sealing failed.
  out["status"] = selectionRequired.empty() ? "sealed" : "selection_required";
  out["deliveryMode"] = mode;
  out["reply_plan_file"] = planFile;
  out["reply_plan_artifact"] = srpArtifactJSON(srpArtifactOf(bytes));
  out["itemCount"] = static_cast<std::int64_t>(plan.items.size());
  out["skippedCount"] = static_cast<std::int64_t>(plan.skippedItems.size());
  out["skippedItems"] = std::move(skippedPayload);
  // The count must be taken before the next statement moves the array away.
  out["selectionRequiredCount"] = static_cast<std::int64_t>(selectionRequired.size());
  out["selectionRequired"] = std::move(selectionRequired);
  return out;
}

// Binds the flags to one shared struct, attaches the static contract, and leaves all the checking
// to sealReplyPlan.
std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPlanCommand() {
  struct SrpFlags {
    std::string messageFile, messageSHA256, selectionToken, contextFile, contextSHA256, draftFile, deliveryMode;
  };
  auto cmd = newNoArgsCommand(
      "seal-reply-plan", "Validate a typed reply draft and seal it to the rendered messages and prepared context");
  // The flag set keeps raw pointers into this struct and Run reads it after this function has
  // returned, so it lives on the heap, kept alive by the copy that Run captures.
  auto v = std::make_shared<SrpFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  addChatAnalysisRenderedMessagesFlags(f, &v->messageFile, &v->messageSHA256, &v->selectionToken);
  // The two legacy flags still parse, but are hidden from the help below. Left out, they stay
  // empty and srpChooseContext takes the default context.
  f.StringVar(&v->contextFile, flagnames::kFlagReplyContextFile, "", "",
              "Legacy compatibility: exact reply_context.json returned by an older prepare-reply-context");
  f.StringVar(&v->contextSHA256, flagnames::kFlagReplyContextSha256, "", "",
              "Legacy compatibility: exact context_artifact.sha256 returned by an older prepare-reply-context");
  f.StringVar(&v->draftFile, flagnames::kFlagDraftFile, "", "",
              "Fixed typed reply_draft.json under the filter runtime directory");
  f.StringVar(&v->deliveryMode, flagnames::kFlagDeliveryMode, "", "", "Reply delivery mode: preview or direct_send");
  (void)f.MarkHidden(flagnames::kFlagReplyContextFile);
  (void)f.MarkHidden(flagnames::kFlagReplyContextSha256);
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagMessageFile, "Markdown");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagDraftFile, "JSON");
  notePrintedRenderedMessagesIDs(*cmd);
  // The line send-message's examples follow.
  cmd->Example = "  " + std::string(kSealReplyPlanExample);

  // The lambda captures nothing, so the contract is built from constants and helper functions
  // alone and does not depend on flag values.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.RequiredFlags = renderedMessagesRequiredFlags({"draft-file", "delivery-mode"});
    contract.InputFiles = renderedMessagesInputsFromRender();
    // After the context prepare-reply-context seals, the agent writes the
    // draft where that step says.
    StaticInputFile draft = replyDraftInputFile();
    // Links the draft to the step before it: that command's example shows how to get there, and
    // its output field reply_draft_file tells where the draft goes.
    draft.MadeBy = std::string(kPrepareReplyContextExample);
    draft.PathFrom = "reply_draft_file";
    contract.InputFiles.push_back(std::move(draft));
    contract.Samples["message-file"] = std::string(kSampleFilterRoot) + "/seller_reply/reply_messages.md";
    contract.Samples["draft-file"] = std::string(kSampleFilterRoot) + "/.runtime/chat-analysis/reply_draft.json";
    contract.ExitCodes = {{30, reasons::kInvalidContent,
                           "An input file is not the one the earlier step sealed: its path, digest or content differs"}};
    contract.OutputFields = {
        {"status", "string", "sealed or selection_required"},
        {"reply_plan_file", "string", "Canonical validated reply_plan.json"},
        {"reply_plan_artifact", "object", "Exact bytes and SHA-256 descriptor for reply_plan.json"},
        {"skippedCount", "integer", "Targets explicitly omitted from sending by the typed draft"},
        {"skippedItems", "array", "Targets explicitly omitted from sending with their reasons"},
        {"selectionRequired", "array", "Preview items that still need an explicit scheme selection"},
    };
    return contract;
  });

  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A refusal returns from Run here with its error unchanged; only a finished payload reaches
    // the result writer.
    SELLBOX_ASSIGN_OR_RETURN(const Value payload,
                             sealReplyPlan(v->messageFile, v->messageSHA256, v->selectionToken,
                                                       v->contextFile, v->contextSHA256, v->draftFile,
                                                       v->deliveryMode));
    return writeChatAnalysisWorkflowResult(c, payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

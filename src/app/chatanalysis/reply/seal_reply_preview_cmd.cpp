// The seal-reply-preview command: from the Ready data and one request of replies per conversation, selects the
// buyers, renders their messages, writes a chat-only reply context and a draft, then seals and preflights the plan.
// It chains the steps of the reply road in one run, each re-reading what the last wrote; conversations dropped at
// any step are reported as skips in request order, with a compact skipped file beside the batch.
#include "app/chatanalysis/reply/seal_reply_preview_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "app/chatanalysis/reply/render_selection_messages_cmd.hpp"
#include "app/chatanalysis/reply/reply_context_format.hpp"
#include "app/chatanalysis/reply/reply_plan.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/chatanalysis/selection/select_buyers_cmd.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using SrpJSON = jsonstrict::Value;

constexpr std::string_view kSrpSkippedFile = "reply-preview-skipped.compact.md";
// The example's token and identity, in the form the request takes them; two
// values, so each stands for its own printed one.
constexpr std::string_view kSrpSampleReadyToken =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kSrpSampleIdentity =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kSrpDraftSchema = "chat-analysis-reply-draft/v1";
constexpr std::string_view kSrpModelContext =
    "# Verified chat-only reply context\n"
    "\n"
    "- Remote enrichment: skipped\n"
    "- Source: exact token-bound reply messages\n";

// The payload in the order of the command's published output fields.
constexpr std::string_view kSrpPayloadOrder[] = {
    "status", "filter_id", "selectionToken", "selection_conversation_file", "selection_message_file",
    "message_file", "message_artifact", "draft_file", "reply_plan_file", "requestedCount", "sealedCount",
    "skippedCount", "selectionRequiredCount", "sendableCount", "preflightFailureCount", "contextMode",
    "enrichmentCallCount", "dryRunValidated", "skippedDetailAvailable", "skipped_file"};

SrpJSON srpOrdered(const SrpJSON& payload) {
  SrpJSON out = SrpJSON::object();
  for (std::string_view key : kSrpPayloadOrder) {
    if (const SrpJSON* v = jsonstrict::Member(payload, key)) out[std::string(key)] = *v;
  }
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// The filter root is two levels above a file in seller_reply.
std::string srpFilterRootOf(std::string_view messageFile) {
  return std::filesystem::path(std::string(messageFile)).lexically_normal().parent_path().parent_path().string();
}

std::string srpReasonFrom(const SrpJSON* list, std::string_view conversationID) {
  if (list == nullptr || !list->is_array()) return {};
  for (const SrpJSON& e : *list) {
    if (storedata::chatAnalysisString(jsonstrict::Member(e, "conversationId")) != conversationID) continue;
    std::string reason = storedata::chatAnalysisString(jsonstrict::Member(e, "reason"));
    if (!reason.empty()) return reason;
  }
  return {};
}

// No match and nothing to seal share their ending: counts and skips.
SrpJSON srpTerminal(SrpJSON payload, std::string_view status, std::string_view sessionsDir,
                    const std::vector<SrpJSON>& skipped, bool nothingToSeal) {
  payload["status"] = status;
  payload["sealedCount"] = 0;
  if (nothingToSeal) {
    payload["sendableCount"] = 0;
    payload["selectionRequiredCount"] = 0;
    payload["preflightFailureCount"] = 0;
    payload["dryRunValidated"] = false;
    payload["enrichmentCallCount"] = 0;
  }
  const std::string filterID = storedata::chatAnalysisString(jsonstrict::Member(payload, "filter_id"));
  applyReplyPreviewSkipped(payload, sessionsDir, filterID, skipped);
  return srpOrdered(payload);
}

}  // namespace

std::set<std::string> sealReplyPreviewEligibleIDs(const jsonstrict::Value& renderResult) {
  std::set<std::string> out;
  const SrpJSON* targets = jsonstrict::Member(renderResult, "eligibleTargets");
  if (targets == nullptr || !targets->is_array()) return out;
  for (const SrpJSON& t : *targets) {
    std::string id(strutil::TrimSpace(storedata::chatAnalysisString(jsonstrict::Member(t, "conversationId"))));
    if (!id.empty()) out.insert(std::move(id));
  }
  return out;
}

std::vector<jsonstrict::Value> sealReplyPreviewSkippedItems(
    const std::vector<SealReplyPreviewItem>& items, const jsonstrict::Value& selectionResult,
    const jsonstrict::Value* renderResult, const std::set<std::string>* eligibleIDs) {
  const SrpJSON* ineligible = renderResult ? jsonstrict::Member(*renderResult, "ineligibleTargets") : nullptr;
  const SrpJSON* selectionSkips =
      jsonstrict::Member(selectionResult, std::string(kSelectInternalSkippedKey));
  std::vector<SrpJSON> out;
  for (const SealReplyPreviewItem& item : items) {
    if (eligibleIDs != nullptr && eligibleIDs->contains(item.conversationId)) continue;
    std::string reason = srpReasonFrom(ineligible, item.conversationId);
    if (reason.empty()) reason = srpReasonFrom(selectionSkips, item.conversationId);
    if (reason.empty()) reason = "not_replyable";
    out.push_back(SrpJSON{{"conversationId", item.conversationId}, {"reason", reason}});
  }
  return out;
}

std::expected<std::string, errors::Error> writeReplyPreviewSkippedCompact(
    std::string_view sessionsDir, std::string_view filterID, const std::vector<jsonstrict::Value>& skipped) {
  std::vector<std::string> lines = {"# Reply Preview Skipped Targets", "",
                                    fmt::format("- skippedCount: {}", skipped.size()), "", "|#|conversationId|reason|",
                                    "|---|---|---|"};
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    lines.push_back(fmt::format("|{}|{}|{}|", i + 1, mdCell(jsonstrict::Member(skipped[i], "conversationId")),
                                mdCell(jsonstrict::Member(skipped[i], "reason"))));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir,
                           ensureChatAnalysisDir(pathutils::JoinPath(sessionsDir, filterID)));
  const std::string path = pathutils::JoinPath(dir, kSrpSkippedFile);
  SELLBOX_TRY(writeWorkspaceFile(path, strutil::Join(lines, "\n") + "\n", 0600));
  return path;
}

void applyReplyPreviewSkipped(jsonstrict::Value& payload, std::string_view sessionsDir,
                                          std::string_view filterID, const std::vector<jsonstrict::Value>& skipped) {
  payload["skippedCount"] = static_cast<std::int64_t>(skipped.size());
  payload["skippedDetailAvailable"] = false;
  payload.erase("skipped_file");
  // A filter id with a separator would put the file elsewhere.
  if (skipped.empty() || filterID.empty() || filterID.find('/') != std::string_view::npos || filterID == "." ||
      filterID == "..") {
    return;
  }
  if (auto path = writeReplyPreviewSkippedCompact(sessionsDir, filterID, skipped)) {
    payload["skippedDetailAvailable"] = true;
    payload["skipped_file"] = *path;
  }
}

std::expected<void, errors::Error> writeMinimalReplyContext(std::string_view messageFile,
                                                                        std::string_view selectionToken) {
  SELLBOX_ASSIGN_OR_RETURN(ReplyContextInputs inputs,
                           loadReplyContextInputs(messageFile, selectionToken));
  std::map<std::string, const SrpJSON*> byID;
  if (const SrpJSON* list = jsonstrict::Member(inputs.selectionConversation, "conversations");
      list != nullptr && list->is_array()) {
    for (const SrpJSON& c : *list) byID.try_emplace(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")), &c);
  }

  PreparedReplyContext context;
  context.schemaVersion = std::string(kChatPreparedReplyContextSchema);
  context.contextMode = "chat_only";
  context.enrichmentSkipped = true;
  context.filterId = inputs.marker.filterId;
  context.deliveryMode = "preview";
  context.messageArtifact = replyArtifactOf(inputs.messageBytes);
  context.currentSellerZelId = inputs.marker.currentSellerZelId;
  context.generatedAt = ClockText(std::chrono::system_clock::now());
  context.status = "completed";
  context.sellerBasic.status = "not_requested";
  for (const std::string& id : inputs.marker.conversationIds) {
    const auto it = byID.find(id);
    const SrpJSON* contactValue = it == byID.end() ? nullptr : jsonstrict::Member(*it->second, "contactZelId");
    const std::string contact = storedata::chatAnalysisIDString(contactValue);
    SELLBOX_TRY(parsePositiveZelID(contact, "contactZelId in selection conversation"));
    PreparedReplyContextItem item;
    item.conversationId = id;
    item.contactZelId = contact;
    item.countrySensitiveClaimsAllowed = false;
    item.directSendEligible = true;
    context.items.push_back(std::move(item));
  }
  context.modelContextArtifact = replyArtifactOf(kSrpModelContext);

  // Encoded and bounded before anything is written, so a refused context
  // leaves no Markdown behind.
  const std::string bytes = encodePreparedReplyContext(context);
  if (static_cast<std::int64_t>(bytes.size()) > kChatPreparedReplyContextMaxBytes) {
    return std::unexpected(
        replyPlanContractError("minimal reply_context.json exceeds the maximum allowed size"));
  }
  const std::string messagePath = inputs.messagePath.empty() ? std::string(messageFile) : inputs.messagePath;
  const std::string markdownPath =
      (std::filesystem::path(messagePath).parent_path() / "reply_context.md").string();
  SELLBOX_TRY(writePrivateFileAtomic(markdownPath, kSrpModelContext));
  const std::string root = inputs.filterRoot.empty() ? srpFilterRootOf(messagePath) : inputs.filterRoot;
  return writePrivateFileAtomic(pathutils::JoinPath(root, ".runtime/chat-analysis/reply_context.json"),
                                            bytes);
}

std::expected<std::string, errors::Error> writeSealedReplyPreviewDraft(
    std::string_view messageFile, const std::vector<SealReplyPreviewItem>& items,
    const std::vector<jsonstrict::Value>& skippedItems) {
  SrpJSON list = SrpJSON::array();
  for (const SealReplyPreviewItem& item : items) list.push_back(replyPlanItemJSON(item));
  SrpJSON draft = SrpJSON::object();
  draft["schemaVersion"] = kSrpDraftSchema;
  draft["items"] = std::move(list);
  if (!skippedItems.empty()) {
    SrpJSON skipped = SrpJSON::array();
    for (const SrpJSON& s : skippedItems) {
      skipped.push_back(SrpJSON{{"conversationId", storedata::chatAnalysisString(jsonstrict::Member(s, "conversationId"))},
                                {"reason", storedata::chatAnalysisString(jsonstrict::Member(s, "reason"))}});
    }
    draft["skippedItems"] = std::move(skipped);
  }
  const std::string bytes = marshalSelectionDocument(draft);
  if (static_cast<std::int64_t>(bytes.size()) > kChatReplyPlanMaxBytes) {
    return std::unexpected(replyPlanContractError("reply_draft.json exceeds the reply plan size limit"));
  }
  const std::string path =
      pathutils::JoinPath(srpFilterRootOf(messageFile), ".runtime/chat-analysis/reply_draft.json");
  SELLBOX_TRY(writePrivateFileAtomic(path, bytes));
  return path;
}

std::expected<ReplyPreviewPreflight, errors::Error> preflightSealedReplyPreview(
    std::string_view planFile, std::string_view selectionToken) {
  SELLBOX_ASSIGN_OR_RETURN(const LoadedReplyPlan plan,
                           loadReplyPlan(planFile, selectionToken));
  ReplyPreviewPreflight out;
  if (!plan.selectionRequired.empty()) {
    out.status = "selection_required";
    out.failureCount = static_cast<std::int64_t>(plan.validationFailures.size());
    return out;
  }
  SendMessageOptions options;
  options.SelectionToken = std::string(strutil::TrimSpace(selectionToken));
  options.ReplyPlanFile = plan.planFile.empty() ? std::string(planFile) : plan.planFile;
  options.DryRun = true;
  const ResolvedReplyPlanOptions resolved = resolvedReplyPlanOptions(plan, options);
  out.sendableCount = static_cast<std::int64_t>(resolved.sendable.size());
  out.failureCount = static_cast<std::int64_t>(plan.validationFailures.size() + resolved.failures.size());
  if (out.sendableCount > 0 || out.failureCount == 0) {
    out.status = out.failureCount > 0 ? "partial_success" : "ready_to_send";
  } else {
    out.status = "failed";
  }
  return out;
}

std::expected<jsonstrict::Value, errors::Error> sealReplyPreview(std::string_view readyManifestFile,
                                                                             std::string_view readyToken,
                                                                             std::string_view identitySHA256,
                                                                             std::string_view requestFile,
                                                                             std::string_view outputDir) {
  SELLBOX_ASSIGN_OR_RETURN(const std::string sessionsDir, readyOutputDir(outputDir));
  SELLBOX_ASSIGN_OR_RETURN(const SealReplyPreviewRequest request,
                           readSealReplyPreviewRequest(requestFile, sessionsDir));
  const std::string identity{strutil::TrimSpace(identitySHA256)};
  if (std::string_view(strutil::TrimSpace(readyToken)) != request.sourceReadyToken) {
    return std::unexpected(errors::NewValidation(
        "seal-reply-preview request sourceReadyToken does not match --ready-token",
        {errors::WithReason(reasons::kInvalidContent), errors::WithSubreason("seal_reply_preview_request_ready_mismatch"),
         errors::WithRetryable(false)}));
  }
  if (identity != request.sourceIdentitySha256) {
    return std::unexpected(errors::NewValidation(
        "seal-reply-preview request sourceIdentitySha256 does not match --identity-sha256",
        {errors::WithReason(reasons::kInvalidContent), errors::WithSubreason("seal_reply_preview_request_identity_mismatch"),
         errors::WithRetryable(false)}));
  }

  SelectConversationCriteria criteria;
  std::vector<std::string> ids;
  for (const SealReplyPreviewItem& item : request.items) ids.push_back(item.conversationId);
  criteria.conversationIds = ids;
  SELLBOX_ASSIGN_OR_RETURN(const SrpJSON selection,
                           selectBuyersWithRequest(readyManifestFile, readyToken, sessionsDir, 1,
                                                               request.description, "set", std::move(criteria),
                                                               std::nullopt));

  SrpJSON payload = SrpJSON::object();
  payload["requestedCount"] = static_cast<std::int64_t>(request.items.size());
  payload["skippedCount"] = 0;
  payload["skippedDetailAvailable"] = false;
  for (const char* key : {"filter_id", "selectionToken", "selection_conversation_file", "selection_message_file"}) {
    if (const SrpJSON* v = jsonstrict::Member(selection, key)) payload[key] = *v;
  }
  if (storedata::chatAnalysisString(jsonstrict::Member(selection, "snapshotMode")) != "selection") {
    return srpTerminal(std::move(payload), "no_match", sessionsDir,
                       sealReplyPreviewSkippedItems(request.items, selection, nullptr, nullptr), false);
  }

  const std::string conversationFile = storedata::chatAnalysisString(jsonstrict::Member(selection, "selection_conversation_file"));
  const std::string selectionToken = storedata::chatAnalysisString(jsonstrict::Member(selection, "selectionToken"));
  RenderSelectionOptions render;
  render.SelectionConversationFile = conversationFile;
  render.SelectionToken = selectionToken;
  render.IdentitySHA256 = identity;
  render.AllSelected = true;
  SELLBOX_ASSIGN_OR_RETURN(const std::string sellerID,
                           loadRenderCurrentSellerZelID(render, conversationFile));
  SELLBOX_ASSIGN_OR_RETURN(const SrpJSON rendered, renderSelectionMessages(render, sellerID));

  const std::set<std::string> eligible = sealReplyPreviewEligibleIDs(rendered);
  const std::vector<SrpJSON> notEligible =
      sealReplyPreviewSkippedItems(request.items, selection, &rendered, &eligible);
  if (storedata::chatAnalysisString(jsonstrict::Member(rendered, "artifactMode")) != "reply") {
    return srpTerminal(std::move(payload), "no_match", sessionsDir, notEligible, false);
  }

  // Skips keep request order whichever step decided them.
  std::vector<SealReplyPreviewItem> draftItems;
  std::vector<SrpJSON> draftSkipped;
  std::vector<SrpJSON> skipped;
  std::size_t nextNotEligible = 0;
  for (const SealReplyPreviewItem& item : request.items) {
    if (!eligible.contains(item.conversationId)) {
      if (nextNotEligible < notEligible.size()) skipped.push_back(notEligible[nextNotEligible++]);
      continue;
    }
    auto schemes = resolveReplyPlanSchemes(item.conversationId, item.schemes, item.selectedSchemeId);
    if (!schemes) {
      const errors::Structured* s = schemes.error().Find();
      const std::string message = s != nullptr ? s->Message : schemes.error().Text();
      SrpJSON skip{{"conversationId", item.conversationId}, {"reason", "invalid_reply_scheme: " + message}};
      draftSkipped.push_back(skip);
      skipped.push_back(std::move(skip));
      continue;
    }
    draftItems.push_back(item);
  }

  const SrpJSON* artifact = jsonstrict::Member(rendered, "message_artifact");
  if (artifact == nullptr || !artifact->is_object()) {
    return std::unexpected(
        replyPlanContractError("rendered reply messages are missing their artifact descriptor"));
  }
  const std::string messageSHA = storedata::chatAnalysisString(jsonstrict::Member(*artifact, "sha256"));
  const std::string messageFile = storedata::chatAnalysisString(jsonstrict::Member(rendered, "message_file"));

  if (draftItems.empty()) {
    return srpTerminal(std::move(payload), "failed", sessionsDir, skipped, true);
  }

  SELLBOX_TRY(writeMinimalReplyContext(messageFile, selectionToken));
  SELLBOX_ASSIGN_OR_RETURN(const std::string draftFile,
                           writeSealedReplyPreviewDraft(messageFile, draftItems, draftSkipped));
  SELLBOX_ASSIGN_OR_RETURN(const SrpJSON sealed,
                           sealReplyPlan(messageFile, messageSHA, selectionToken, "", "", draftFile,
                                                     "preview"));
  const std::string planFile = storedata::chatAnalysisString(jsonstrict::Member(sealed, "reply_plan_file"));
  SELLBOX_ASSIGN_OR_RETURN(const ReplyPreviewPreflight preflight,
                           preflightSealedReplyPreview(planFile, selectionToken));

  payload["sealedCount"] = static_cast<std::int64_t>(draftItems.size());
  const std::string filterID = storedata::chatAnalysisString(jsonstrict::Member(payload, "filter_id"));
  applyReplyPreviewSkipped(payload, sessionsDir, filterID, skipped);
  payload["status"] = preflight.status == "ready_to_send" && !skipped.empty() ? std::string("partial_success")
                                                                             : preflight.status;
  const SrpJSON* required = jsonstrict::Member(sealed, "selectionRequiredCount");
  payload["selectionRequiredCount"] = required != nullptr && required->is_number_integer() ? *required : SrpJSON(0);
  payload["sendableCount"] = preflight.sendableCount;
  payload["preflightFailureCount"] = preflight.failureCount;
  payload["message_file"] = messageFile;
  payload["message_artifact"] = *artifact;
  payload["draft_file"] = draftFile;
  payload["reply_plan_file"] = planFile;
  payload["contextMode"] = "chat_only";
  payload["enrichmentCallCount"] = 0;
  payload["dryRunValidated"] = true;
  return srpOrdered(payload);
}

std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPreviewCommand() {
  auto cmd = newNoArgsCommand(
      "seal-reply-preview", "Seal already-generated per-conversation replies without remote enrichment",
      "Seal replies that were already generated from the same verified Ready dataset.\n"
      "\n"
      "The request contains exact conversationId-to-reply mappings. The command locally\n"
      "validates the Ready identity, materializes the minimum selection/message/context/\n"
      "draft/plan artifacts required by send-message, and performs the same local plan\n"
      "preflight as --dry-run. It does not call buyer, product, knowledge, chat-link, or\n"
      "other remote enrichment tools, and it never sends a message.");
  auto opts = std::make_shared<SealReplyPreviewOptions>();
  cobracmd::FlagSet& fs = cmd->Flags();
  addChatAnalysisReadyInputFlags(fs, &opts->ReadyManifestFile, &opts->ReadyToken);
  fs.StringVar(&opts->IdentitySHA256, flagnames::kFlagIdentitySha256, "", "",
               "Exact identitySha256 returned by resolve-id");
  fs.StringVar(&opts->RequestFile, flagnames::kFlagRequestFile, "", "",
               "Current delivery fixed absolute .runtime/chat-analysis/params/seal-reply-preview.json");
  fs.StringVar(&opts->OutputDir, flagnames::kFlagOutputDir, "", "", "Delivery-local sessions directory");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagRequestFile, "JSON");
  notePrintedIdFlags(*cmd, {flagnames::kFlagReadyToken, flagnames::kFlagIdentitySha256});

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    // The delivery root is ./work, as in the reply road's other examples:
    // resolve-id writes its identity there and the request lies at that
    // root's fixed path, absolute as the command takes it. The request names
    // the token and identity the example line passes, and the stand-in's
    // one conversation.
    contract.InputFiles = readyInputsFromReadReady();
    contract.InputFiles.push_back(printedIdInput(
        std::string(flagnames::kFlagIdentitySha256),
        "The identitySha256 resolve-id printed for the account_identity.json it wrote in the delivery root (the "
        "parent of --output-dir)",
        std::string(kResolveIDExample), "identitySha256"));
    contract.InputFiles.push_back(
        {std::string(flagnames::kFlagRequestFile), "json",
         "The preview request the agent writes at the delivery's fixed path "
         "<delivery root>/.runtime/chat-analysis/params/seal-reply-preview.json (the delivery root is the parent of "
         "--output-dir), given absolute; sourceReadyToken and sourceIdentitySha256 are the --ready-token and "
         "--identity-sha256 given; its schema is this command's input_schema",
         nullptr,
         fmt::format(R"({{"schemaVersion":"{}","sourceReadyToken":"{}","sourceIdentitySha256":"{}",)"
                     R"("description":"Reply to the buyer asking about shipping to Germany","items":[)"
                     R"({{"conversationId":"c1","schemes":[{{"schemeId":"a","reply":"Yes, we ship to Germany )"
                     R"(within 15 days."}}],"selectedSchemeId":"a"}}]}})",
                     kChatSealReplyPreviewRequestSchema, kSrpSampleReadyToken, kSrpSampleIdentity)});
    contract.Samples["output-dir"] = "./work/sessions";
    contract.Samples["request-file"] = "$PWD/work/.runtime/chat-analysis/params/seal-reply-preview.json";
    contract.Samples["ready-token"] = std::string(kSrpSampleReadyToken);
    contract.Samples["identity-sha256"] = std::string(kSrpSampleIdentity);
    contract.RequiredFlags = {{"ready-manifest-file", true},
                              {"ready-token", true},
                              {"identity-sha256", true},
                              {"request-file", true},
                              {"output-dir", true}};
    contract.InputSchema = std::make_shared<nlohmann::ordered_json>(sealReplyPreviewRequestJSONSchema());
    contract.OutputFields = {
        {"status", "string", "ready_to_send, selection_required, partial_success, failed, or no_match"},
        {"filter_id", "string", "Allocated filter identity for this sealed preview"},
        {"selectionToken", "string", "Token binding the exact selection bytes"},
        {"selection_conversation_file", "string", "Bound exact conversation selection"},
        {"message_file", "string", "Bound rendered message artifact used by send-message"},
        {"message_artifact", "object", "Exact bytes and SHA-256 for message_file"},
        {"draft_file", "string", "Typed reply draft under the filter runtime"},
        {"reply_plan_file", "string", "Locally validated reply plan ready for later confirmation"},
        {"requestedCount", "integer", "Requested exact conversation count"},
        {"sealedCount", "integer", "Reply conversations sealed into the plan"},
        {"skippedCount", "integer", "Requested conversations not sealed"},
        {"selectionRequiredCount", "integer", "Conversations needing an explicit scheme choice"},
        {"sendableCount", "integer", "Conversations accepted by send-message preflight"},
        {"preflightFailureCount", "integer", "Per-item failures found by send-message preflight"},
        {"contextMode", "string", "chat_only for this no-enrichment path"},
        {"enrichmentCallCount", "integer", "Always zero for this local sealing command"},
        {"dryRunValidated", "boolean", "Whether local send-message-equivalent preflight completed"},
        {"skippedDetailAvailable", "boolean",
         "Whether complete select/render/scheme skipped-target details were materialized"},
        {"skipped_file", "string", "Complete select/render/scheme skipped-target details"},
    };
    contract.ExitCodes.push_back({30, reasons::kInvalidContent,
                                  "The request is not the delivery's regular file, does not hold what its schema "
                                  "says, or names another token or identity than the flags given"});
    contract.ExitCodes.push_back(reportedFailureExit(
        "No requested conversation could be sealed, or none of those sealed passes the send preflight (status "
        "\"failed\"): subreason seal_reply_preview_failed, the skipped and failed items in error.details"));
    return contract;
  });

  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    SELLBOX_ASSIGN_OR_RETURN(const SrpJSON result,
                             sealReplyPreview(opts->ReadyManifestFile, opts->ReadyToken,
                                                          opts->IdentitySHA256, opts->RequestFile, opts->OutputDir));
    return writeChatAnalysisWorkflowResult(c, result, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

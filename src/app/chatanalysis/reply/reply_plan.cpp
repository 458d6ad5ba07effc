// Loading a sealed reply_plan.json again before anything is sent: every
// file it was sealed against must still hold the same bytes, then each
// conversation gets exactly one reply, previewed or sent once through the
// receipt-guarded send.
#include "app/chatanalysis/reply/reply_plan.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "app/chatanalysis/shared/merchant_approval.hpp"
#include "app/chatanalysis/shared/loaded_executor.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/reply/reply_context_format.hpp"
#include "app/chatanalysis/reply/reply_delivery.hpp"
#include "app/chatanalysis/reply/reply_fields.hpp"
#include "app/chatanalysis/reply/reply_identity.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "app/chatanalysis/reply/send_receipt.hpp"
#include "storedata/chat_values.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "errors/try.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "writeclaim/in_flight.hpp"
#include "validate/path.hpp"
#include "app/frame/output/json_envelope.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using Value = jsonstrict::Value;

// ---- strict record decoding ----

// Unknown keys and wrong types refused, null read as absent; a fault names
// the field and its record ("reply item", or an artifact by its key).
struct RpDialect {
  using Error = std::string;
  static constexpr jsonstrict::fields::Rules kRules = jsonstrict::fields::kStrict;
  // An artifact record is named by the key it sits under, since the plan holds two of them: a
  // fault in messageArtifact says "messageArtifact", while a fault in a reply item says "reply
  // item".
  static std::string_view named(std::string_view record, std::string_view key) {
    return record == "artifact" ? key : record;
  }
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    const std::string_view in = named(m.record, m.record_key);
    // The expected shape picks the wording, and what is not an object, list or integer falls
    // through to the string messages. An object given for items reads: field "items" in reply plan
    // must be a list.
    switch (m.expected) {
      case f::Expect::Object: return fmt::format("{} must be an object", named(m.field, m.member));
      case f::Expect::List: return fmt::format("field \"{}\" in {} must be a list", m.field, in);
      case f::Expect::Integer:
      case f::Expect::IntegerRange: return fmt::format("field \"{}\" in {} must be an integer", m.field, in);
      default: break;
    }
    // A missing choice of scheme is a legal state of a plan, so this field's message also offers
    // null.
    if (m.field == "selectedSchemeId") return fmt::format("field \"{}\" in {} must be a string or null", m.field, in);
    return fmt::format("field \"{}\" in {} must be a string", m.field, in);
  }
  static Error Missing(std::string_view key) { return fmt::format("field {} is missing", strutil::Quote(key)); }
  static Error Unknown(std::string_view record, std::string_view key) { return UnknownIn(record, {}, key); }
  // Takes the key that holds the record as well, so an extra key inside an artifact is reported
  // against messageArtifact or contextArtifact and not against the general word.
  static Error UnknownIn(std::string_view record, std::string_view member, std::string_view key) {
    return fmt::format("unknown field {} in {}", strutil::Quote(key), named(record, member));
  }
};

// A failed item keeps what the agent acts on: the step, the actions and the
// receipt that blocks the message, besides its codes.
Value rpFailureFields(Value out, const errors::Error& err) {
  // The text is set for any error; codes, hint and actions follow only when the error is
  // structured and the field is not empty, so a reader can take a present key as meaningful.
  out["error"] = err.Text();
  if (const errors::Structured* s = err.Find()) {
    if (!s->Reason.empty()) out["reason"] = s->Reason;
    if (std::string subreason = errors::WrittenSubreason(*s); !subreason.empty()) out["subreason"] = subreason;
    if (!s->Hint.empty()) out["next_action"] = s->Hint;
    if (!s->Actions.empty()) out["actions"] = s->Actions;
    if (s->Details && s->Details->is_object()) {
      // Only these keys are lifted out of the details; the rest of the details object stays out of
      // the item.
      for (const char* key : {"receipt_file", "receipt_status", "read_command", "answer", "claimPath"}) {
        if (auto it = s->Details->find(key); it != s->Details->end()) out[key] = *it;
      }
    }
  }
  // rpPartialStep and rpNoneSent read this key back from the items to work out the delay for the
  // whole run.
  if (auto limit = errors::FindRateLimit(err); limit && limit->DelayMS) out["retry_after_ms"] = *limit->DelayMS;
  return out;
}

// A send that reached some buyers and not others says at its top what to do
// next: for the replies a limit turned away, the longest delay an item was
// given; for the refused ones, to read each item's reason. The rerun sends
// only what was not sent.
void rpPartialStep(Value& result, const std::vector<Value>& items) {
  std::int64_t limited = 0;
  std::int64_t refused = 0;
  long long delay = 0;
  for (const Value& item : items) {
    if (storedata::chatAnalysisString(Member(item, "status")) == "sent") continue;
    // The split rests on the reason and subreason that rpFailureFields wrote, so renaming either
    // key there would count a rate limited reply as refused.
    if (errors::IsRateLimitRecord(storedata::chatAnalysisString(Member(item, "reason")),
                                  storedata::chatAnalysisString(Member(item, "subreason")))) {
      ++limited;
      if (const Value* ms = Member(item, "retry_after_ms"); ms != nullptr && ms->is_number_integer()) {
        // The maximum is kept so that one wait covers every limited reply: delays of 2000 and 5000
        // give 5000, after which neither should still be held back by its own delay.
        delay = std::max(delay, ms->get<long long>());
      }
    } else {
      ++refused;
    }
  }
  std::string step;
  if (limited > 0) {
    // With two limited replies and a delay of 5000 the step begins "2 replies were rate limited:
    // wait retry_after_ms (5000 ms)". Without a known delay it says "a few seconds", and no
    // retry_after_ms is put at the top of the result.
    step = fmt::format("{} repl{} rate limited: wait {}, then run this same command again; replies already sent are "
                       "not sent again.",
                       limited, limited == 1 ? "y was" : "ies were",
                       delay > 0 ? fmt::format("retry_after_ms ({} ms)", delay) : std::string("a few seconds"));
    if (delay > 0) result["retry_after_ms"] = delay;
  }
  // Both causes can occur in one run, so this sentence is appended to the rate limit sentence and
  // does not replace it.
  if (refused > 0) {
    if (!step.empty()) step += " ";
    step += fmt::format("{} repl{} not sent for another cause: read items[].error and items[].next_action for each, "
                        "fix that, then run this same command again; replies already sent are not sent again.",
                        refused, refused == 1 ? "y was" : "ies were");
  }
  if (!step.empty()) result["next_action"] = std::move(step);
}

// Whether a failed item's message may have reached the buyer.
bool rpOutcomeUnknown(const Value& item) {
  // Both reasons mean that the request may have taken effect without a record to prove it.
  // runReplyPlanSend ends the whole run on such an item, even when other replies were sent.
  const std::string reason = storedata::chatAnalysisString(Member(item, "reason"));
  return reason == reasons::kSendOutcomeUnknown || reason == "remote_write_unrecorded";
}

// Describes a conversation that still needs a choice of scheme: its id and the scheme ids to
// choose from, in the order given by the caller.
Value rpSelectionRequired(std::string_view conversationID, const std::vector<std::string>& sortedIDs) {
  Value v = Value::object();
  v["conversationID"] = std::string{conversationID};
  v["schemeIds"] = sortedIDs;
  return v;
}

// conversationId -> buyer key, computed once for the whole selection: the
// same folder assignment selectionBuyerKey makes per call.
std::map<std::string, std::string> rpBuyerKeys(const std::vector<Value>& conversations) {
  // The root passed in is only a prefix and is cut off again: a folder "/selection/buyers/ann"
  // yields the key "ann". A conversation whose folder is empty gets no entry, and rpLookup then
  // answers empty text for it.
  std::map<std::string, std::string> out;
  for (auto& [id, folder] : buyerFolderAssignments(conversations, "/selection/buyers")) {
    if (!folder.empty()) out.emplace(id, std::string(pathutils::SlashBase(folder)));
  }
  return out;
}

// Returns a copy, with empty text for an unknown key, so a conversation without a buyer key can
// still be reported.
std::string rpLookup(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string{} : it->second;
}

// A missing or non-array list gives an empty vector, which later makes the lookup of any marked
// conversation fail. The values are copies, so pointers into the result hold only as long as the
// caller keeps the vector.
std::vector<Value> rpSelectionConversations(const Value& selection) {
  const Value* list = Member(selection, "conversations");
  if (list == nullptr || !list->is_array()) return {};
  return {list->begin(), list->end()};
}

// Both paths come from the same cleaned input, with filterRoot two levels above planFile.
struct RpPlanPath {
  std::string planFile;
  std::string filterRoot;
};

// Refuses relative paths first, then applies the shared input path check, and tests the layout
// last. The file itself is not opened here; loadReplyPlan does that once the name is accepted.
std::expected<RpPlanPath, errors::Error> rpValidatePlanPath(std::string_view raw) {
  const std::string path = std::string(strutil::TrimSpace(raw));
  if (path.empty() || path.front() != '/') {
    return std::unexpected(errors::NewValidation("--reply-plan-file must be an absolute path",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(path, "--reply-plan-file"));
  const std::string clean = storedata::chatAnalysisCleanSlashPath(safe);
  const std::string replyDir = pathutils::SlashDir(clean);
  const std::string filterRoot = pathutils::SlashDir(replyDir);
  // The path is taken apart from its end: for /w/sessions/F/seller_reply/reply_plan.json the file
  // name and the folder seller_reply must match exactly, F must be a valid filter id, and
  // filterRoot becomes /w/sessions/F.
  if (std::string(pathutils::SlashBase(clean)) != "reply_plan.json" || std::string(pathutils::SlashBase(replyDir)) != "seller_reply" ||
      !replyFilterIDValid(std::string(pathutils::SlashBase(filterRoot)))) {
    return std::unexpected(
        replyPlanContractError("--reply-plan-file must be sessions/<filterId>/seller_reply/reply_plan.json"));
  }
  return RpPlanPath{clean, filterRoot};
}

std::expected<LoadedPreparedReplyContext, errors::Error> rpLoadBoundContext(std::string_view filterRoot,
                                                                                       std::string_view planDir,
                                                                                       std::int64_t bytes,
                                                                                       std::string_view sha256) {
  // The context may lie in the runtime folder or beside the plan. The first one whose size and
  // hash equal what the plan recorded is taken, so the contents decide and not the place.
  for (const std::string& candidate : {fmt::format("{}/.runtime/chat-analysis/reply_context.json", filterRoot),
                                       fmt::format("{}/reply_context.json", planDir)}) {
    // A candidate that is absent, not a regular file or unreadable is passed over and not
    // reported, because the other place may still hold the right bytes. Only when neither matches
    // does the load fail.
    if (!requireRegularNonSymlink(candidate, "reply_context.json")) continue;
    auto loaded = loadPreparedReplyContext(candidate);
    if (!loaded) continue;
    if (replyArtifactDescriptorMatches(bytes, sha256, loaded->bytes)) return std::move(*loaded);
  }
  return std::unexpected(replyPlanContractError("reply plan does not match an available prepared reply context"));
}

// Carries no status: the dry run in runReplyPlanSend fills it in from the receipt. The reply is
// shown by length and hash, not by its text, together with the key and the file that guard it
// against a second send.
Value rpPreviewItem(const SendMessageOptions& o, const SendReceiptStore& store) {
  Value v = Value::object();
  v["conversationID"] = o.ConversationID;
  v["buyerName"] = std::string(strutil::TrimSpace(o.BuyerKey));
  v["schemeId"] = o.SchemeID;
  v["replyChars"] = static_cast<std::int64_t>(strutil::RuneCount(o.Content));
  v["replySha256"] = replyArtifactSHA256(o.Content);
  v["idempotencyKey"] = store.idempotencyKey();
  v["receiptFile"] = store.receiptFile();
  return v;
}

// Uses the same identity keys as the preview and sent items, so mergeReplyPlanResults can find a
// failure by its conversationID.
Value rpFailureItem(const errors::Error& err, const SendMessageOptions& o) {
  Value v = Value::object();
  v["status"] = "failed";
  v["success"] = false;
  v["conversationID"] = o.ConversationID;
  v["buyerName"] = std::string(strutil::TrimSpace(o.BuyerKey));
  v["schemeId"] = o.SchemeID;
  return rpFailureFields(std::move(v), err);
}

Value rpSentItem(const Value& result) {
  Value v = Value::object();
  v["status"] = "sent";
  v["success"] = true;
  // Copies only the listed fields and leaves out those the send did not answer. conversationID has
  // to be among them, as the merge looks results up by it.
  for (const char* key : {"conversationID", "buyerName", "schemeId", "deduplicated", "attempt", "sentAt", "messageID",
                          "businessID", "idempotencyKey", "receiptFile"}) {
    if (const Value* m = Member(result, key)) v[key] = *m;
  }
  return v;
}

// A send of which not one reply went out failed as a command: it ends
// non-zero, every item (and why it failed) in error.details.
errors::Error rpNoneSent(Value result) {
  // The first unsent item with an error text is quoted in the message, so the caller sees one
  // concrete cause without opening the details.
  std::string first;
  if (const Value* items = Member(result, "items"); items != nullptr && items->is_array()) {
    for (const Value& item : *items) {
      if (storedata::chatAnalysisString(Member(item, "status")) == "sent") continue;
      first = storedata::chatAnalysisString(Member(item, "error"));
      if (!first.empty()) break;
    }
  }
  // The count is read from the result, so the caller must set failureCount before calling; without
  // it the message would speak of 0 replies.
  const std::int64_t failed = Member(result, "failureCount") != nullptr && Member(result, "failureCount")->is_number_integer()
                                  ? Member(result, "failureCount")->get<std::int64_t>()
                                  : 0;
  // Every reply turned away by a rate limit: nothing was sent, and the send
  // is that limit, with the longest delay an item was given.
  bool allLimited = false;
  long long delay = 0;
  if (const Value* items = Member(result, "items"); items != nullptr && items->is_array()) {
    // Starts as true and is turned off by the first unsent item with another cause, so one refusal
    // among many limits is enough for the general error below.
    allLimited = true;
    for (const Value& item : *items) {
      if (storedata::chatAnalysisString(Member(item, "status")) == "sent") continue;
      allLimited = allLimited && errors::IsRateLimitRecord(storedata::chatAnalysisString(Member(item, "reason")),
                                                           storedata::chatAnalysisString(Member(item, "subreason")));
      if (const Value* ms = Member(item, "retry_after_ms"); ms != nullptr && ms->is_number_integer()) {
        delay = std::max(delay, ms->get<long long>());
      }
    }
  }
  // The failed count is tested too, because an empty item list would leave allLimited true without
  // any limit having been met.
  if (allLimited && failed > 0) {
    // Has to be stored before the result is moved into the error's details. This ending is
    // retryable, unlike the general one, since waiting alone can cure it.
    if (delay > 0) result["retry_after_ms"] = delay;
    return errors::NewAPI(fmt::format("none of the {} replies was sent: the service rate limited every one", failed),
                          {errors::WithReason(errors::reasons::kMcpRateLimited), errors::WithSubreason("rate_limit"),
                           errors::WithRetryable(true), errors::WithHint(std::string(errors::kRateLimitedNextAction)),
                           errors::WithDetails(std::move(result))});
  }
  return errors::NewAPI(
      first.empty() ? fmt::format("none of the {} replies was sent", failed)
                    : fmt::format("none of the {} replies was sent (first: {})", failed, first),
      {errors::WithReason(errors::reasons::kCommandReportedFailure), errors::WithSubreason("send_message_all_failed"),
       errors::WithRetryable(false),
       errors::WithHint("Read error.details.items for why each reply failed, fix that, then run the same send again: "
                        "a reply sent meanwhile is answered from its receipt, never sent twice."),
       errors::WithDetails(std::move(result))});
}

}  // namespace

// ---- plan file format ----

const auto& FieldsOf(std::type_identity<ReplyPlanItem>) {
  namespace f = jsonstrict::fields;
  using I = ReplyPlanItem;
  // One table serves reading and writing, so these names are the keys in the file itself. Strict
  // decoding refuses unknown keys, so renaming one would make plans already on disk unreadable.
  static const auto table =
      f::Record<I>("reply item", f::Bytes::Frozen, f::Member("conversationId", &I::conversationId),
                   f::Member("schemes", &I::schemes), f::Member("selectedSchemeId", &I::selectedSchemeId));
  return table;
}

const auto& FieldsOf(std::type_identity<ReplyPlanSkippedItem>) {
  namespace f = jsonstrict::fields;
  using S = ReplyPlanSkippedItem;
  static const auto table = f::Record<S>("skipped item", f::Bytes::Frozen,
                                         f::Member("conversationId", &S::conversationId), f::Member("reason", &S::reason));
  return table;
}

// Items absent or null in an older plan are written back as null.
const auto& FieldsOf(std::type_identity<ReplyPlan>) {
  namespace f = jsonstrict::fields;
  using P = ReplyPlan;
  // deliveryMode, contextArtifact and skippedItems are left out when empty, so a plan that had
  // none of them is written without them and keeps its form. loadReplyPlan tells the two kinds of
  // plan apart by deliveryMode.
  static const auto table =
      f::Record<P>("reply plan", f::Bytes::Frozen, f::Member("schemaVersion", &P::schemaVersion),
                   f::Member("filterId", &P::filterId), f::Member("deliveryMode", &P::deliveryMode, f::Emit::OmitEmpty),
                   f::Member("messageArtifact", &P::messageArtifact),
                   f::Member("contextArtifact", &P::contextArtifact, f::Emit::OmitEmpty), f::Member("items", &P::items),
                   f::Member("skippedItems", &P::skippedItems, f::Emit::OmitEmpty))
          .FinishingWith([](Value& v, const P& plan) {
            // Both conditions count: a plan read with null items and given items afterwards is
            // written with those items, and an empty list that was not null stays [].
            if (plan.itemsNull && plan.items.empty()) v["items"] = nullptr;
          });
  return table;
}

Value replyPlanItemJSON(const ReplyPlanItem& item) { return jsonstrict::fields::Encode(item); }

std::string encodeReplyPlan(const ReplyPlan& plan) {
  const Value v = jsonstrict::fields::Encode(plan);
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  return jsonstrict::Encode(v, opts) + "\n";
}

// Fills only the two lists and leaves the plan's other fields as they are, reading null like an
// absent key. Faults come back as plain errors without the reply_plan.json prefix that
// decodeReplyPlan adds. After a failure the plan may be partly filled and should not be used.
std::expected<void, errors::Error> decodeReplyPlanLists(const Value& object, ReplyPlan& plan) {
  namespace f = jsonstrict::fields;
  const f::detail::ReadingScope reading("reply plan", "");
  // Stays true until items has been read as a list, so an absent, null or faulty value leaves it
  // set.
  plan.itemsNull = true;
  if (const Value* items = Member(object, "items"); items != nullptr && !items->is_null()) {
    if (auto ok = f::ValueCodec<std::vector<ReplyPlanItem>>::Read<RpDialect>(*items, "items", plan.items);
        !ok) {
      return std::unexpected(errors::New(ok.error()));
    }
    plan.itemsNull = false;
  }
  if (const Value* skipped = Member(object, "skippedItems"); skipped != nullptr && !skipped->is_null()) {
    if (auto ok = f::ValueCodec<std::vector<ReplyPlanSkippedItem>>::Read<RpDialect>(
            *skipped, "skippedItems", plan.skippedItems);
        !ok) {
      return std::unexpected(errors::New(ok.error()));
    }
  }
  return {};
}

std::expected<ReplyPlan, errors::Error> decodeReplyPlan(std::string_view bytes) {
  // Syntax faults and field faults get the same contract error and prefix, so callers need not
  // tell the two apart.
  const auto invalid = [](std::string_view why) {
    return std::unexpected(replyPlanContractError(fmt::format("reply_plan.json is invalid: {}", why)));
  };
  auto decoded = decodeStrictJSON(bytes);
  if (!decoded) return invalid(decoded.error().Text());
  ReplyPlan plan;
  if (auto ok = jsonstrict::fields::Decode<RpDialect>(*decoded, plan); !ok) return invalid(ok.error());
  const Value* items = Member(*decoded, "items");
  // Taken from the raw document, because null and [] both leave plan.items empty and could no
  // longer be told apart.
  plan.itemsNull = items == nullptr || items->is_null();
  return plan;
}

// ---- loading ----

std::expected<LoadedReplyPlan, errors::Error> loadReplyPlan(std::string_view planPath,
                                                                                   std::string_view selectionToken) {
  // The checks run from the outside in: path shape, plan file, reply_messages.md, prepared
  // context, selection, then the single items. Each step relies on the one before, for instance
  // the marker is read only from message bytes that matched the plan. A broken contract ends the
  // load, while a fault in the schemes of one item is only recorded.
  SELLBOX_ASSIGN_OR_RETURN(const RpPlanPath paths, rpValidatePlanPath(planPath));
  // The folder name is the reference for the filter id: the plan, the marker in reply_messages.md
  // and the prepared context are each compared with it, so files from another session are refused.
  const std::string filterID = std::string(pathutils::SlashBase(paths.filterRoot));
  const std::string planDir = pathutils::SlashDir(paths.planFile);

  SELLBOX_TRY(requireRegularNonSymlink(paths.planFile, "--reply-plan-file"));
  struct stat st {};
  if (::stat(paths.planFile.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", paths.planFile, errno));
  // The size is tested before the file is read into memory. A plan of exactly the maximum size
  // still passes.
  if (st.st_size > kChatReplyPlanMaxBytes) {
    return std::unexpected(replyPlanContractError("reply_plan.json exceeds the maximum allowed size"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string planBytes, textencoding::ReadFileUTF8(paths.planFile));
  auto plan = decodeReplyPlan(planBytes);
  if (!plan) return std::unexpected(plan.error());

  // Skipped items count here too, so a plan in which each conversation was skipped is valid, while
  // one that lists nothing at all is not.
  if (plan->schemaVersion != kChatReplyPlanSchema || plan->filterId != filterID ||
      plan->items.size() + plan->skippedItems.size() == 0) {
    return std::unexpected(replyPlanContractError("reply_plan.json identity or item count is invalid"));
  }

  // The messages file is looked for only beside the plan; the plan records its size and hash, not
  // a path.
  const std::string messagesFile = planDir + "/reply_messages.md";
  SELLBOX_TRY(requireRegularNonSymlink(messagesFile, "reply_messages.md"));
  SELLBOX_ASSIGN_OR_RETURN(const std::string messageBytes, textencoding::ReadFileUTF8(messagesFile));
  if (!replyArtifactDescriptorMatches(plan->messageArtifact.bytes, plan->messageArtifact.sha256,
                                                  messageBytes)) {
    return std::unexpected(
        replyPlanContractError("reply_plan.json does not match the exact reply_messages.md bytes"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const ReplyMessagesMarker marker,
                           parseReplyMessagesMarker(messageBytes));
  if (marker.filterId != filterID) {
    return std::unexpected(replyPlanContractError("reply_messages.md filterId does not match reply_plan.json"));
  }
  // By default each conversation named in the marker needs an entry in the plan. Only direct_send
  // narrows this list further down.
  std::vector<std::string> targets = marker.conversationIds;

  // A plan with a deliveryMode must also name its context, and a plan without one must not. A
  // mixed form is refused and not guessed at.
  if (!plan->deliveryMode.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(const std::string mode, validateReplyDeliveryMode(plan->deliveryMode));
    if (!plan->contextArtifact) {
      return std::unexpected(replyPlanContractError("sealed reply plan is missing contextArtifact"));
    }
    SELLBOX_ASSIGN_OR_RETURN(const LoadedPreparedReplyContext loaded,
                             rpLoadBoundContext(paths.filterRoot, planDir, plan->contextArtifact->bytes,
                                                plan->contextArtifact->sha256));
    const PreparedReplyContext& context = loaded.context;
    // Ties the three files together: the plan matches the context, the context matches the same
    // messages, and filter, mode and seller agree. A context prepared for other messages fails
    // here even when its own hash is the one in the plan.
    if (!replyArtifactDescriptorMatches(plan->contextArtifact->bytes, plan->contextArtifact->sha256,
                                                    loaded.bytes) ||
        context.filterId != filterID || context.deliveryMode != mode ||
        context.currentSellerZelId != marker.currentSellerZelId ||
        !replyArtifactDescriptorMatches(context.messageArtifact.bytes, context.messageArtifact.sha256,
                                                    messageBytes)) {
      return std::unexpected(replyPlanContractError("reply plan does not match the exact prepared reply context"));
    }
    std::vector<std::string> contextIDs;
    for (const PreparedReplyContextItem& item : context.items) contextIDs.push_back(item.conversationId);
    // Compared as sets, so a different order of conversations is no fault, while an extra or
    // absent one is.
    if (!sameStringSet(contextIDs, marker.conversationIds)) {
      return std::unexpected(
          replyPlanContractError("prepared reply context target set does not match reply_messages.md"));
    }
    if (mode == "direct_send") {
      // The targets are reduced to the conversations the context allows for direct sending. The
      // plan is then held to this smaller set, and an empty set is refused because nothing would
      // be left to send.
      SELLBOX_ASSIGN_OR_RETURN(targets, directSendContextTargets(context));
      if (targets.empty()) {
        return std::unexpected(
            replyPlanContractError("direct_send has no eligible conversation after reply context retries"));
      }
    }
  } else if (plan->contextArtifact) {
    return std::unexpected(
        replyPlanContractError("legacy reply plan cannot contain contextArtifact without deliveryMode"));
  }

  const std::string selectionFile = paths.filterRoot + "/.runtime/" + std::string{kChatSelectionConversationFile};
  SELLBOX_ASSIGN_OR_RETURN(LoadedSelectionConversation selection,
                           loadSelectionConversation(selectionFile, selectionToken));
  const std::vector<Value> conversations = rpSelectionConversations(selection.document.json);
  std::map<std::string, const Value*> byID;
  // The map points into conversations, so that vector must stay alive and unchanged until the
  // items are resolved. If an id occurs twice, the first conversation is kept.
  for (const Value& c : conversations) byID.emplace(storedata::chatAnalysisIDString(Member(c, "conversationId")), &c);
  const std::string currentSeller = std::string(strutil::TrimSpace(marker.currentSellerZelId));
  // Checks the marker's full list and not just the narrowed targets: each conversation must exist
  // in the selection and belong to the seller the messages were written for.
  for (const std::string& id : marker.conversationIds) {
    const auto it = byID.find(id);
    if (it == byID.end() || storedata::chatAnalysisIDString(Member(*it->second, "sellerZelId")) != currentSeller) {
      return std::unexpected(
          replyPlanContractError("reply_messages.md target is not a current-account selection conversation"));
    }
  }
  const std::map<std::string, std::string> buyerKeys = rpBuyerKeys(conversations);

  LoadedReplyPlan out;
  out.planFile = paths.planFile;
  out.filterRoot = paths.filterRoot;
  out.messagesFile = messagesFile;
  out.currentSellerZelId = marker.currentSellerZelId;
  out.selection = selection.document.json;

  const std::set<std::string> targetSet(targets.begin(), targets.end());
  // Shared by both loops below, so a conversation cannot be listed twice in items, nor once in
  // items and once in skippedItems.
  std::set<std::string> seen;
  for (const ReplyPlanItem& item : plan->items) {
    const std::string& id = item.conversationId;
    // An id with outer spaces is refused and not trimmed, since it would have to match the target
    // set exactly.
    if (id.empty() || strutil::UntrimmedSpace(id)) {
      return std::unexpected(replyPlanContractError("reply plan item contains an invalid conversationId"));
    }
    if (!targetSet.contains(id)) {
      return std::unexpected(replyPlanContractError("reply plan item is outside the rendered target set"));
    }
    if (!seen.insert(id).second) {
      return std::unexpected(replyPlanContractError("reply plan contains duplicate conversationId"));
    }
    // There are three outcomes. An error becomes a failed entry for this conversation only, an
    // empty scheme id means that a choice is still open, and otherwise the item is ready to be
    // turned into send options.
    auto resolved = resolveReplyPlanSchemes(id, item.schemes, item.selectedSchemeId);
    if (!resolved) {
      Value failure = Value::object();
      failure["status"] = "failed";
      failure["success"] = false;
      failure["conversationID"] = id;
      failure["buyerName"] = rpLookup(buyerKeys, id);
      out.validationFailures.push_back(rpFailureFields(std::move(failure), resolved.error()));
    } else if (resolved->schemeID.empty()) {
      out.selectionRequired.push_back(rpSelectionRequired(id, resolved->sortedSchemeIDs));
    } else {
      // The reply is trimmed here, so the length, the hash and the text that is sent all refer to
      // the trimmed form.
      out.resolvedItems.push_back(
          {*byID.at(id), rpLookup(buyerKeys, id), resolved->schemeID, std::string(strutil::TrimSpace(resolved->reply))});
    }
  }
  for (const ReplyPlanSkippedItem& item : plan->skippedItems) {
    const std::string& id = item.conversationId;
    // A skip must give a reason that is more than blanks, because the reason is what the result
    // shows for it.
    if (id.empty() || strutil::UntrimmedSpace(id) || strutil::TrimSpace(item.reason).empty()) {
      return std::unexpected(replyPlanContractError("reply plan contains an invalid skipped item"));
    }
    if (!targetSet.contains(id)) {
      return std::unexpected(replyPlanContractError("reply plan skipped item is outside the rendered target set"));
    }
    if (!seen.insert(id).second) {
      return std::unexpected(
          replyPlanContractError("reply plan contains duplicate conversationId across items and skippedItems"));
    }
    Value skipped = Value::object();
    skipped["status"] = "skipped";
    skipped["success"] = false;
    skipped["conversationID"] = id;
    skipped["buyerName"] = rpLookup(buyerKeys, id);
    skipped["reason"] = std::string(strutil::TrimSpace(item.reason));
    out.skippedResults.push_back(std::move(skipped));
  }
  // The ids in seen are distinct and belong to the target set, so equal sizes mean equal sets.
  // With three targets, two items and one skipped entry pass, while two items alone leave a
  // conversation unaccounted for and are refused.
  if (seen.size() != targetSet.size()) {
    return std::unexpected(replyPlanContractError(
        plan->deliveryMode == "direct_send" ? "reply plan must contain exactly one item for every eligible conversation"
                                            : "reply plan must contain exactly one item for every rendered conversation"));
  }
  // Moved last, because the loops and the closing check above still read from the plan.
  out.plan = std::move(*plan);
  return out;
}

// ---- preflight, sending and merging ----

ResolvedReplyPlanOptions resolvedReplyPlanOptions(const LoadedReplyPlan& plan,
                                                                          const SendMessageOptions& options) {
  // Puts each resolved item into either sendable or failures, and in both cases adds one preview
  // entry, so the preview keeps the plan's order. No message is sent here, and one bad
  // conversation does not hold up the others.
  ResolvedReplyPlanOptions out;
  for (const ResolvedReplyPlanItem& item : plan.resolvedItems) {
    SendMessageOptions o;
    o.SelectionConversationFile = plan.filterRoot + "/.runtime/" + std::string{kChatSelectionConversationFile};
    // The token, DryRun and Yes come from the command line; the receiver, seller, reply and buyer
    // come from the loaded plan and its selection.
    o.SelectionToken = options.SelectionToken;
    o.ReplyPlanFile = plan.planFile;
    o.SchemeID = item.SchemeID;
    o.ConversationID = storedata::chatAnalysisString(Member(item.Conversation, "conversationId"));
    o.ContactZelID = storedata::chatAnalysisIDString(Member(item.Conversation, "contactZelId"));
    o.SellerZelID = storedata::chatAnalysisIDString(Member(item.Conversation, "sellerZelId"));
    o.Content = item.Reply;
    o.ContentFile = plan.planFile;
    o.FilterRoot = plan.filterRoot;
    o.BuyerKey = item.BuyerKey;
    o.DryRun = options.DryRun;
    o.Yes = options.Yes;

    // A failure goes into both lists because they serve different runs: the dry run shows the
    // preview, the real send merges the failures.
    auto fail = [&](const errors::Error& err) {
      Value failure = rpFailureItem(err, o);
      out.preview.push_back(failure);
      out.failures.push_back(std::move(failure));
    };
    auto contact = parsePositiveZelID(o.ContactZelID, "contactZelId in selection conversation");
    if (!contact) {
      fail(contact.error());
      continue;
    }
    auto seller = parsePositiveZelID(o.SellerZelID, "sellerZelId in selection conversation");
    if (!seller) {
      fail(seller.error());
      continue;
    }
    // Both ids have already been parsed as positive numbers; this judges them as a pair.
    if (auto ok = validateReceiverZelIDs({*contact, *seller}); !ok) {
      fail(ok.error());
      continue;
    }
    // Built only to name the receipt and to surface a bad configuration
    // directory (or an unusable buyer segment) before anything is sent.
    const SendReceiptStore store(o);
    if (store.deferredError()) {
      fail(store.deferredError());
      continue;
    }
    out.preview.push_back(rpPreviewItem(o, store));
    out.sendable.push_back(std::move(o));
  }
  return out;
}

ReplyPlanSendResults executeReplyPlanItems(
    const std::vector<SendMessageOptions>& sendable, const Executor& executor) {
  // Sends one after another in the given order and adds one entry per message. A failed send is
  // recorded and the loop goes on, so later buyers are not held back by an earlier error.
  ReplyPlanSendResults out;
  for (const SendMessageOptions& o : sendable) {
    // The options are validated again just before the send, and what goes out is the target this
    // check returns. A failure here makes no call for that message.
    auto target = validateSendMessageOptions(o);
    if (!target) {
      out.items.push_back(rpFailureItem(target.error(), o));
      continue;
    }
    auto sent = executeSendWithReceipt(*target, executor, o, {});
    if (!sent) {
      out.items.push_back(rpFailureItem(sent.error(), o));
      continue;
    }
    out.items.push_back(rpSentItem(*sent));
    // Any answer without an error counts as a success, including one marked deduplicated, so a
    // rerun can reach a full count without sending each message again.
    ++out.successCount;
    // A run stopped while a later reply is on its way names this one as sent.
    writeclaim::NoteStepMade(fmt::format("reply to conversation {} sent (messageID {})", o.ConversationID,
                                         storedata::chatAnalysisString(Member(out.items.back(), "messageID"))),
                             out.items.back());
  }
  return out;
}

std::vector<Value> mergeReplyPlanResults(const std::vector<ResolvedReplyPlanItem>& resolved,
                                                     const std::vector<std::vector<Value>>& lists) {
  // Puts the results back into plan order. If A, B and C were resolved, B failed in preflight and
  // A and C were sent, the answer is A, B, C. The pointers refer to the caller's lists, which stay
  // in place during the call.
  std::map<std::string, const Value*> index;
  for (const auto& list : lists) {
    // If two lists hold the same conversation, the later list wins.
    for (const Value& v : list) index[storedata::chatAnalysisString(Member(v, "conversationID"))] = &v;
  }
  std::vector<Value> out;
  for (const ResolvedReplyPlanItem& item : resolved) {
    // A resolved item without any result is left out, not filled with a placeholder.
    const auto it = index.find(storedata::chatAnalysisString(Member(item.Conversation, "conversationId")));
    if (it != index.end()) out.push_back(*it->second);
  }
  return out;
}

std::expected<void, errors::Error> runReplyPlanSend(cobracmd::Command& cmd, std::shared_ptr<cache::Store> store,
                                                                GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
                                                                const SendMessageOptions& options) {
  // The flags are checked before a file is read, and the plan is loaded in full before anything
  // else is decided. Then come an open choice of scheme, the dry run and the missing approval,
  // each of which ends the run without a send. Only after these is the executor loaded, the
  // account compared and the plan sent.
  const std::string token = std::string(strutil::TrimSpace(options.SelectionToken));
  if (token.empty()) {
    return std::unexpected(errors::NewValidation(
        "--selection-token is required with --reply-plan-file",
        {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithSubreason("send_message_reply_plan_token_required")}));
  }
  // The values are trimmed first, so a flag holding only blanks counts as not given.
  for (const std::string* single : {&options.BuyerDir, &options.ReplyFile, &options.ReplyDir, &options.SchemeID,
                                    &options.ConversationID}) {
    if (!std::string(strutil::TrimSpace(*single)).empty()) {
      return std::unexpected(errors::NewValidation(
          "--reply-plan-file is mutually exclusive with single-message and legacy reply flags",
          {errors::WithReason(reasons::kConflictingFlags), errors::WithSubreason("send_message_reply_plan_input_conflict")}));
    }
  }
  SELLBOX_ASSIGN_OR_RETURN(const LoadedReplyPlan loaded, loadReplyPlan(options.ReplyPlanFile, token));

  // These fields are shared by the endings below, so a caller finds the same counts and paths
  // whether the plan was previewed, sent or refused in part.
  Value result = Value::object();
  result["filter_id"] = loaded.plan.filterId;
  result["replyPlanFile"] = loaded.planFile;
  result["messageFile"] = loaded.messagesFile;
  result["itemCount"] = static_cast<std::int64_t>(loaded.plan.items.size());
  result["selectionRequiredCount"] = static_cast<std::int64_t>(loaded.selectionRequired.size());
  result["skippedCount"] = static_cast<std::int64_t>(loaded.skippedResults.size());
  result["skippedItems"] = loaded.skippedResults;
  if (!loaded.plan.deliveryMode.empty()) result["deliveryMode"] = loaded.plan.deliveryMode;

  // One open choice holds back the whole plan, including replies that are ready, so the buyers are
  // answered in one run after the choice. It is reported as a normal result, with the validation
  // failures alongside.
  if (!loaded.selectionRequired.empty()) {
    result["status"] = "selection_required";
    result["requiresSelection"] = true;
    result["selectionRequired"] = loaded.selectionRequired;
    result["validationFailures"] = loaded.validationFailures;
    return writeChatAnalysisWorkflowResult(cmd, result, nullptr);
  }

  const ResolvedReplyPlanOptions resolved = resolvedReplyPlanOptions(loaded, options);
  // Joins the scheme faults found while loading with the receiver, seller and receipt faults found
  // while building the options, so the count covers both.
  std::vector<Value> preflight = loaded.validationFailures;
  preflight.insert(preflight.end(), resolved.failures.begin(), resolved.failures.end());
  result["sendableCount"] = static_cast<std::int64_t>(resolved.sendable.size());
  result["preflightFailureCount"] = static_cast<std::int64_t>(preflight.size());

  if (options.DryRun) {
    // What each receipt says: a message already sent is not sent again, one
    // whose outcome is unknown is blocked; only the rest is ready.
    std::vector<Value> preview = resolved.preview;
    std::size_t ready = 0;
    std::size_t blocked = 0;
    // Only sendable messages have a receipt to look up. A preview entry that already failed in
    // preflight matches none of them and keeps its failed status.
    for (const SendMessageOptions& o : resolved.sendable) {
      const SendReceiptStore receipts(o);
      auto receipt = receipts.load();
      for (Value& item : preview) {
        if (storedata::chatAnalysisString(Member(item, "conversationID")) != o.ConversationID) continue;
        // An unreadable receipt cannot show whether the message went out, so the item becomes a
        // failure and counts as blocked, not as ready.
        if (!receipt) {
          item = rpFailureItem(receipt.error(), o);
          ++blocked;
        } else if (*receipt && (*receipt)->status == "sent") {
          item["status"] = "sent";
          item["deduplicated"] = true;
          item["sentAt"] = (*receipt)->sentAt;
        } else if (*receipt && (*receipt)->status != "rejected") {
          // Any receipt status other than sent or rejected leaves the outcome open. The item gets
          // the same unknown-outcome error fields, with its status changed from failed to blocked.
          Value failure = rpFailureItem(receipts.unknownOutcomeError(&**receipt), o);
          failure["status"] = "blocked";
          item = std::move(failure);
          ++blocked;
        } else {
          // Reached without a receipt or with a rejected one; in both cases a new send is allowed.
          item["status"] = "ready_to_send";
          ++ready;
        }
      }
    }
    const bool sendable = ready > 0;
    const bool failing = !preflight.empty() || blocked > 0;
    result["readyCount"] = static_cast<std::int64_t>(ready);
    result["blockedCount"] = static_cast<std::int64_t>(blocked);
    // Two ready and one blocked give partial_success, none ready and one blocked give failed, two
    // ready without faults give ready_to_send. When each message was already sent, nothing is
    // ready or failing and the status is completed.
    result["status"] = failing ? (sendable ? "partial_success" : "failed") : (sendable ? "ready_to_send" : "completed");
    result["dryRun"] = true;
    result["requiresConfirmation"] = sendable;
    Value items = Value::array();
    // The preview already contains the preflight failures of resolved items, so only the
    // validation failures and skipped entries are added; adding preflight as a whole would list
    // those items twice.
    for (const std::vector<Value>* list : std::initializer_list<const std::vector<Value>*>{&preview, &loaded.validationFailures, &loaded.skippedResults}) {
      for (const Value& v : *list) items.push_back(v);
    }
    result["items"] = std::move(items);
    // A preview: its "failed" says what a send would meet, nothing was tried.
    keepFailedStatusAsOutcome(cmd);
    return writeChatAnalysisWorkflowResult(cmd, result, nullptr);
  }
  // Stands after the dry run, so a preview needs no approval, and before the executor is loaded,
  // so a missing --yes costs no call to the service.
  if (!options.Yes) {
    return std::unexpected(merchantApprovalRequired(
        "batch sending",
        "Show every selected reply to the merchant, obtain explicit approval, then rerun with --yes."));
  }
  // With nothing to send, neither the catalog nor the account is asked for. A plan of skipped
  // entries alone completes normally, while one with preflight failures ends as an error through
  // rpNoneSent, which reads the failureCount set here.
  if (resolved.sendable.empty()) {
    result["status"] = preflight.empty() ? "completed" : "failed";
    result["successCount"] = 0;
    result["failureCount"] = static_cast<std::int64_t>(preflight.size());
    Value items = Value::array();
    for (const std::vector<Value>* list : std::initializer_list<const std::vector<Value>*>{&preflight, &loaded.skippedResults}) {
      for (const Value& v : *list) items.push_back(v);
    }
    result["items"] = std::move(items);
    if (!preflight.empty()) return std::unexpected(rpNoneSent(std::move(result)));
    return writeChatAnalysisWorkflowResult(cmd, result, nullptr);
  }

  // One catalog load serves every item; nothing is loaded before this point.
  SELLBOX_ASSIGN_OR_RETURN(const std::unique_ptr<LoadedExecutor> run, loadExecutor(cmd, store.get(), flags, runner));
  // A reference into run, which therefore has to live until the last send; its metrics are also
  // read at the very end.
  const Executor& exec = run->executor;

  // Asks the service which account is active now and compares it with the seller named in
  // reply_messages.md. This comes before the first send, so a changed account stops the whole plan
  // and not just part of it.
  SELLBOX_ASSIGN_OR_RETURN(const std::string current, resolveCurrentSellerZelIDForSend(exec));
  SELLBOX_TRY(validateSendMessageSellerAccount(loaded.currentSellerZelId, current));

  const ReplyPlanSendResults sent = executeReplyPlanItems(resolved.sendable, exec);
  // Resolved items come first in plan order, whether they failed in preflight or were sent.
  // Validation failures and skipped entries have no resolved item to be matched with, so they are
  // appended after them.
  std::vector<Value> merged = mergeReplyPlanResults(loaded.resolvedItems, {resolved.failures, sent.items});
  merged.insert(merged.end(), loaded.validationFailures.begin(), loaded.validationFailures.end());
  merged.insert(merged.end(), loaded.skippedResults.begin(), loaded.skippedResults.end());
  // With five resolved items, one validation failure and four successes the count is 5 + 1 - 4 =
  // 2. Skipped entries are not failures and do not enter it.
  const auto failureCount = static_cast<std::int64_t>(loaded.resolvedItems.size() + loaded.validationFailures.size()) -
                            sent.successCount;
  result["status"] = failureCount == 0 ? "completed" : (sent.successCount > 0 ? "partial_success" : "failed");
  result["successCount"] = sent.successCount;
  result["failureCount"] = failureCount;
  // A send whose outcome is unknown ends the run so: the step of its first
  // such item (the read that shows whether it arrived), every item in
  // error.details.
  const Value* unknown = nullptr;
  // Unknown outcomes are handled before the other endings, even when some replies succeeded,
  // because a reply that may have arrived needs a look before anyone sends again.
  std::int64_t unknownCount = 0;
  for (const Value& item : merged) {
    if (!rpOutcomeUnknown(item)) continue;
    if (unknown == nullptr) unknown = &item;
    ++unknownCount;
  }
  if (unknown != nullptr) {
    const std::string step = storedata::chatAnalysisString(Member(*unknown, "next_action"));
    std::vector<std::string> actions;
    // Only text entries are taken over, so an unexpected value in the list is dropped and does not
    // make the conversion throw.
    if (const Value* a = Member(*unknown, "actions"); a != nullptr && a->is_array()) {
      for (const Value& v : *a) {
        if (v.is_string()) actions.push_back(v.get<std::string>());
      }
    }
    const std::string reason = storedata::chatAnalysisString(Member(*unknown, "reason"));
    result["items"] = std::move(merged);
    result["unknownOutcomeCount"] = unknownCount;
    return std::unexpected(errors::NewAPI(
        fmt::format("{} of {} replies may have reached the buyer without an answer that proves it (first: {}); "
                    "they were not sent again",
                    unknownCount, loaded.resolvedItems.size(), storedata::chatAnalysisString(Member(*unknown, "error"))),
        {errors::WithReason(reason), errors::WithSubreason("send_message_retry_blocked"), errors::WithRetryable(false),
         errors::WithHint(step), errors::WithActions(std::move(actions)), errors::WithDetails(std::move(result))}));
  }
  // A message another run is sending right now is that run's to finish: the
  // plan ends as a single send would, retryable, every item in details.
  const Value* held = nullptr;
  // One held item is enough to end the run as retryable, and the first one found is named in the
  // message. An unknown outcome has already returned above and so takes precedence.
  for (const Value& item : merged) {
    if (storedata::chatAnalysisString(Member(item, "reason")) == reasons::kSendInProgress) {
      held = &item;
      break;
    }
  }
  if (held != nullptr) {
    const std::string error = storedata::chatAnalysisString(Member(*held, "error"));
    // Copied, not moved, because held points into merged and is read again for the message below.
    result["items"] = merged;
    return std::unexpected(errors::NewValidation(
        fmt::format("another run is sending a reply of this plan (conversation {}); it was not sent here: {}",
                    storedata::chatAnalysisString(Member(*held, "conversationID")), error),
        {errors::WithReason(reasons::kSendInProgress), errors::WithSubreason("send_message_locked"),
         errors::WithRetryable(true),
         errors::WithHint("Wait for the other run to finish, then rerun this same command: replies already sent are "
                          "not sent again."),
         errors::WithDetails(std::move(result))}));
  }
  // Runs while merged still holds the items, and only for a mixed result: a full success needs no
  // next step, and a full failure gets its hint from rpNoneSent.
  if (sent.successCount > 0 && failureCount > 0) rpPartialStep(result, merged);
  result["items"] = std::move(merged);
  // Without any success the command ends as an error and carries the items in its details, while a
  // partial success is written as a normal result. With both counts at zero this does not apply.
  if (sent.successCount == 0 && failureCount > 0) return std::unexpected(rpNoneSent(std::move(result)));
  return writeChatAnalysisWorkflowResult(cmd, result, &run->metrics);
}

}  // namespace sellbox::app::chatanalysis

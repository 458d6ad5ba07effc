// The prepare-reply-context command: reads the fixed request file, plans the remote reads each reply target needs
// (seller, buyer, product, chat link, knowledge), runs them and writes reply_context.json and its Markdown.
// Identical calls are made once and shared by every target that uses them; failed calls are retried once, and
// both files are written only after all calls are done, with the retry counted in the result.
#include "app/chatanalysis/reply/prepare_reply_context_cmd.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/reply/reply_context_markdown.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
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
#include "errors/try.hpp"
#include "jsonstrict/lenient.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"
#include "biztime/dates.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using PrcJSON = jsonstrict::Value;


// For refusals whose message already says enough; prcSchemaInvalid adds a hint about the request
// format.
errors::Error prcContract(std::string message) { return replyPlanContractError(std::move(message)); }
// The refusal names the field, what it must hold and what it held, and
// points at the request's described format.
errors::Error prcSchemaInvalid(std::string_view detail) {
  return replyPlanContractError(
      fmt::format("prepare_reply_context.json schema is invalid: {}", detail),
      "Write the request as input_files.request-file of `sellbox schema workflow.chat-analysis.prepare-reply-context` "
      "shows, then rerun the command.");
}

// Gives texts such as "items[2].prodId must be a string, found ...", ending with the kind of the
// value that was read.
errors::Error prcWrongKind(std::string_view field, std::string_view expected, const PrcJSON& found) {
  return prcSchemaInvalid(fmt::format("{} must be {}, found {}", field, expected, jsonstrict::LenientKindName(found)));
}

// Adds the place and the permitted keys to the plain refusal of requireKnownKeys. An empty `where`
// stands for the document itself and puts no prefix before the text.
std::expected<void, errors::Error> prcKnownKeys(const PrcJSON& object, std::string_view where,
                                                std::initializer_list<std::string_view> allowed) {
  auto known = requireKnownKeys(object, allowed);
  if (known) return {};
  std::string expected;
  for (std::string_view key : allowed) expected += (expected.empty() ? "" : ", ") + std::string(key);
  return std::unexpected(prcSchemaInvalid(fmt::format("{}{} (expected only {})", where.empty() ? "" : std::string(where) + ": ",
                                                      known.error().Text(), expected)));
}

// A text member of a request object; null and absent read as "".
std::expected<std::string, errors::Error> prcText(const PrcJSON& object, std::string_view key, std::string_view field) {
  // `key` is what is looked up, while `field` is only the name shown in a refusal, so members of
  // an item can be reported with their full path.
  const PrcJSON* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(prcWrongKind(field, "a string", *v));
  return v->get<std::string>();
}

// Checks form only: valid JSON, known keys, member types and the schema version. Blank ids,
// lengths, duplicates and the match with the rendered conversations are left to
// loadReplyContextRequest.
std::expected<ReplyContextRequest, errors::Error> prcDecodeRequest(std::string_view bytes) {
  auto doc = decodeStrictJSON(bytes);
  if (!doc) return std::unexpected(prcSchemaInvalid(fmt::format("the file is not valid JSON ({})", doc.error().Text())));
  if (!doc->is_object()) return std::unexpected(prcWrongKind("the document", "an object", *doc));
  // Keys are checked before values, so a misspelt key is reported by name and not as a missing
  // value.
  SELLBOX_TRY(prcKnownKeys(*doc, "", {"schemaVersion", "items"}));
  ReplyContextRequest request;
  SELLBOX_ASSIGN_OR_RETURN(request.schemaVersion, prcText(*doc, "schemaVersion", "schemaVersion"));
  // An absent version was read as "" and fails here too, with the empty text shown as what was
  // found.
  if (request.schemaVersion != kChatReplyContextRequestSchema) {
    return std::unexpected(prcSchemaInvalid(fmt::format("schemaVersion must be {}, found {}",
                                                        strutil::Quote(kChatReplyContextRequestSchema),
                                                        strutil::Quote(request.schemaVersion))));
  }
  const PrcJSON* items = jsonstrict::Member(*doc, "items");
  // Without items the request is empty; the loader then accepts it only if no conversation was
  // rendered.
  if (items == nullptr || items->is_null()) return request;
  if (!items->is_array()) return std::unexpected(prcWrongKind("items", "a list", *items));
  std::size_t index = 0;
  for (const PrcJSON& element : *items) {
    const std::string where = fmt::format("items[{}]", index++);
    ReplyContextRequestItem item;
    // A null element stays a blank item and still takes up its index. The loader later refuses it
    // for its empty conversationId, under the position it has in the file.
    if (!element.is_null()) {
      if (!element.is_object()) return std::unexpected(prcWrongKind(where, "an object", element));
      SELLBOX_TRY(prcKnownKeys(element, where, {"conversationId", "prodId", "knowledgeQuery"}));
      SELLBOX_ASSIGN_OR_RETURN(item.conversationId, prcText(element, "conversationId", where + ".conversationId"));
      SELLBOX_ASSIGN_OR_RETURN(item.prodId, prcText(element, "prodId", where + ".prodId"));
      SELLBOX_ASSIGN_OR_RETURN(item.knowledgeQuery, prcText(element, "knowledgeQuery", where + ".knowledgeQuery"));
    }
    request.items.push_back(std::move(item));
  }
  return request;
}

// Builds a key that is equal for two id lists whatever their order. The list is taken by value, so
// sorting leaves the caller's order alone. Repeated ids are kept, so a list naming "a" twice
// differs from one naming it once.
std::string prcJoinSorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The separator keeps different splits apart: without it {"ab", "c"} and {"a", "bc"} would
    // both become "abc".
    if (i > 0) joined.push_back('\0');
    joined += ids[i];
  }
  return joined;
}

// This text only describes the request to users; the checks are coded in prcDecodeRequest and
// loadReplyContextRequest. Keys, version and limits are written out here again, so a change to
// either side must be repeated in the other.
constexpr std::string_view kPrcRequestSchema = R"json({
  "type": "object",
  "description": "Which enrichment each rendered conversation needs; unknown keys are refused",
  "required": ["schemaVersion", "items"],
  "additionalProperties": false,
  "properties": {
    "schemaVersion": {"type": "string", "const": "chat-analysis-reply-context-request/v1"},
    "items": {"type": "array", "description": "Exactly one item per conversationId rendered into reply_messages.md",
      "items": {"type": "object", "required": ["conversationId"], "additionalProperties": false,
        "properties": {
          "conversationId": {"type": "string", "description": "A conversationId rendered into reply_messages.md"},
          "prodId": {"type": ["string", "null"], "maxLength": 128, "description": "Product the buyer asks about, for product context"},
          "knowledgeQuery": {"type": ["string", "null"], "maxLength": 2000, "description": "Question to look up in the seller's knowledge base"}}}}
  },
  "example": {"schemaVersion": "chat-analysis-reply-context-request/v1", "items": [{"conversationId": "c1", "prodId": "1600123456789", "knowledgeQuery": "MOQ and lead time"}]}
})json";

}  // namespace

// Accepts one file only, the fixed one below `filterRoot`, and goes from cheap checks to costly
// ones: path, file type and size, decoding, single items, then the comparison with the rendered
// conversations. The items returned are trimmed and keep the file's order.
std::expected<ReplyContextRequest, errors::Error> loadReplyContextRequest(
    std::string_view requestFile, std::string_view filterRoot, const std::vector<std::string>& renderedConversationIDs) {
  const std::string expected =
      storedata::chatAnalysisCleanSlashPath(std::string(filterRoot) + "/.runtime/chat-analysis/prepare_reply_context.json");
  // Both paths pass through the same cleaning, so the comparison below is between like forms.
  const std::string path = storedata::chatAnalysisCleanSlashPath(strutil::TrimSpace(requestFile));
  if (strutil::TrimSpace(requestFile).empty() || path != expected) {
    // Say which path it is: a relative one names the same file to a reader
    // but never passes the bound comparison.
    const std::string given = strutil::TrimSpace(requestFile).empty() ? std::string("nothing")
                                                                      : strutil::Quote(strutil::TrimSpace(requestFile));
    return std::unexpected(prcContract(fmt::format(
        "--request-file must be the absolute path {} (the filter's fixed .runtime/chat-analysis/"
        "prepare_reply_context.json); got {}{}",
        expected, given, path.starts_with('/') ? "" : ", a relative path")));
  }
  auto safe = validate::SafeInputPathForFlag(path, "--request-file");
  // A check that succeeds but returns another path is refused as well, so the file opened below is
  // the one compared above.
  if (!safe || *safe != path) return std::unexpected(prcContract("--request-file is not a safe canonical path"));
  struct stat st {};
  // Size and type are tested before the read, so an oversized file is not loaded into memory. A
  // failed stat, such as for a file that does not exist, gives the same refusal.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kChatReplyContextRequestMaxBytes) {
    return std::unexpected(prcContract("prepare_reply_context.json must be a regular file no larger than 1 MiB"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string bytes, textencoding::ReadFileUTF8(path));
  SELLBOX_ASSIGN_OR_RETURN(ReplyContextRequest request, prcDecodeRequest(bytes));

  // `seen` answers whether an id was named, for duplicates and for the comparison below; `ids`
  // keeps file order for the message.
  std::set<std::string> seen;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    ReplyContextRequestItem& item = request.items[i];
    // The trimmed texts are stored back, so planning works with them and " c1" and "c1" count as
    // duplicates.
    item.conversationId = std::string(strutil::TrimSpace(item.conversationId));
    item.prodId = std::string(strutil::TrimSpace(item.prodId));
    item.knowledgeQuery = std::string(strutil::TrimSpace(item.knowledgeQuery));
    // Holds the first breach found in this item. The product id is measured in bytes and the query
    // in code points: "产品" counts as 6 in the first and 2 in the second.
    std::string wrong;
    if (item.conversationId.empty()) {
      wrong = fmt::format("items[{}].conversationId must be a rendered conversationId, found none", i);
    } else if (item.prodId.size() > kChatReplyContextProdIDMaxBytes) {
      wrong = fmt::format("items[{}].prodId must be at most {} bytes, found {}", i, kChatReplyContextProdIDMaxBytes,
                          item.prodId.size());
    } else if (const std::size_t chars = strutil::RuneCount(item.knowledgeQuery);
               chars > kChatReplyContextQueryMaxChars) {
      wrong = fmt::format("items[{}].knowledgeQuery must be at most {} characters, found {}", i,
                          kChatReplyContextQueryMaxChars, chars);
    }
    if (!wrong.empty()) {
      return std::unexpected(prcContract(fmt::format("prepare_reply_context.json contains an invalid item: {}", wrong)));
    }
    if (!seen.insert(item.conversationId).second) {
      return std::unexpected(prcContract(fmt::format(
          "prepare_reply_context.json contains a duplicate conversationId: items[{}].conversationId {}", i,
          strutil::Quote(item.conversationId))));
    }
    ids.push_back(item.conversationId);
  }
  // Neither side may have an id the other lacks. With c1 and c2 rendered and c1 and c3 requested,
  // the refusal says that items lack "c2" and name "c3".
  if (prcJoinSorted(ids) != prcJoinSorted(renderedConversationIDs)) {
    const std::set<std::string> rendered(renderedConversationIDs.begin(), renderedConversationIDs.end());
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    for (const std::string& id : rendered) {
      if (!seen.contains(id)) missing.push_back(strutil::Quote(id));
    }
    for (const std::string& id : ids) {
      if (!rendered.contains(id)) extra.push_back(strutil::Quote(id));
    }
    return std::unexpected(prcContract(fmt::format(
        "prepare_reply_context.json must contain exactly every rendered conversation: items lack [{}] and name "
        "[{}] that were not rendered",
        fmt::join(missing, ", "), fmt::join(extra, ", "))));
  }
  return request;
}

// Does the part of the run that needs no catalog or executor, so that wrong flags or files are
// found before any call is made. Each step uses what the one before loaded: the inputs give the
// filter root and rendered ids, and the request gives the items to plan.
std::expected<PreparedReplyContextRun, errors::Error> planReplyContextRun(
    const PrepareReplyContextOptions& options) {
  PreparedReplyContextRun run;
  SELLBOX_ASSIGN_OR_RETURN(run.deliveryMode, replyDeliveryModeFlag(options.DeliveryMode));
  SELLBOX_ASSIGN_OR_RETURN(run.inputs, loadReplyContextInputs(options.MessageFile, options.SelectionToken));
  // The digest is checked on the bytes already in memory, the same ones finishReplyContext later
  // describes as the message artifact, and before the request is loaded.
  SELLBOX_TRY(validateExactReplyArtifactSHA256(options.MessageSHA256, run.inputs.messageBytes,
                                                           "--message-sha256"));
  SELLBOX_ASSIGN_OR_RETURN(
      const ReplyContextRequest request,
      loadReplyContextRequest(options.RequestFile, run.inputs.filterRoot, run.inputs.marker.conversationIds));
  SELLBOX_ASSIGN_OR_RETURN(run.plan,
                           planReplyContextTasks(request.items, run.inputs.selectionConversation,
                                                             run.deliveryMode));
  return run;
}

// Turns a plan into the two context files and the command's payload. `call` and `generatedAt` come
// from outside, so this function chooses neither the executor nor the time. `run` is taken by
// value because its items are moved out.
std::expected<PrepareReplyContextOutcome, errors::Error> finishReplyContext(
    PreparedReplyContextRun run, const ReplyContextCall& call, std::string_view generatedAt) {
  std::vector<ReplyContextTaskResult> first = runReplyContextTasks(call, run.plan.tasks);
  // From here on only `done` counts: it holds the results after the retry and the retry counts
  // used in the payload.
  RetriedReplyContextTasks done = retryFailedReplyContextTasks(call, std::move(first));

  PrepareReplyContextOutcome outcome;
  // Stands if no seller result turns up below, so a seller read that did not run is shown as
  // failed.
  ReplyContextSource seller{"failed", std::nullopt, "seller basic context was not executed"};
  std::vector<PreparedReplyContextItem>& items = run.plan.items;
  for (const ReplyContextTaskResult& result : done.results) {
    outcome.metrics.add(result.Metrics);
    // A task without item indexes is the seller read, which belongs to the whole run and not to
    // one item.
    if (result.Task.Indexes.empty()) {
      seller = result.Source;
      continue;
    }
    // A shared call is spread here: a result with indexes 0 and 2 sets the same source on items 0
    // and 2.
    for (std::size_t index : result.Task.Indexes) {
      if (index < items.size()) items[index].sources[result.Task.Source] = result.Source;
    }
  }
  // Must run before `seller` and `items` are moved into the context below.
  const ReplyContextEligibility eligibility = replyContextEligibility(seller, items);
  std::string status = eligibility.allComplete ? "completed" : "partial_success";
  // With nothing to send to, direct_send is blocked even if every read succeeded; a preview
  // without items keeps the status set above.
  if (run.deliveryMode == "direct_send" && items.empty()) status = "blocked";

  PreparedReplyContext context;
  context.filterId = run.inputs.marker.filterId;
  context.deliveryMode = run.deliveryMode;
  context.messageArtifact = replyArtifactOf(run.inputs.messageBytes);
  context.currentSellerZelId = run.inputs.marker.currentSellerZelId;
  context.generatedAt = std::string(generatedAt);
  context.status = status;
  context.sellerBasic = std::move(seller);
  // `items` refers to the list emptied by this move, so later code has to read context.items, as
  // the item count does.
  context.items = std::move(items);

  SELLBOX_ASSIGN_OR_RETURN(const std::string markdown, renderReplyModelContext(context));
  // The size is tested before the write, so a text that is too large leaves an earlier
  // reply_context.md as it was.
  if (static_cast<std::int64_t>(markdown.size()) > kChatReplyModelContextMaxBytes) {
    return std::unexpected(prcContract("reply_context.md exceeds the maximum allowed size"));
  }
  const std::string markdownPath = pathutils::SlashDir(run.inputs.messagePath) + "/reply_context.md";
  // Written before reply_context.json, which carries the digest of this text, so the JSON
  // describes a Markdown file already in place. If a later step fails, this file stays.
  SELLBOX_TRY(writePrivateFileAtomic(markdownPath, markdown));

  const ReplyPlanMessageArtifact markdownArtifact = replyArtifactOf(markdown);
  // Can be set only now, since the digest depends on the rendered bytes, and must be set before
  // the context is encoded.
  context.modelContextArtifact = markdownArtifact;
  const std::string encoded = encodePreparedReplyContext(context);
  if (static_cast<std::int64_t>(encoded.size()) > kChatPreparedReplyContextMaxBytes) {
    return std::unexpected(prcContract("reply_context.json exceeds the maximum allowed size"));
  }
  const std::string contextPath =
      storedata::chatAnalysisCleanSlashPath(run.inputs.filterRoot + "/.runtime/chat-analysis/reply_context.json");
  SELLBOX_TRY(writePrivateFileAtomic(contextPath, encoded));

  // Counts the planned chat link calls, to which the payload adds the retried ones: 3 planned and
  // 1 retried are reported as 4.
  const auto chatLinkTasks = std::count_if(run.plan.tasks.begin(), run.plan.tasks.end(),
                                           [](const ReplyContextTask& t) { return t.Source == "chatLink"; });
  PrcJSON& payload = outcome.payload;
  payload = PrcJSON::object();
  payload["status"] = status;
  payload["deliveryMode"] = run.deliveryMode;
  payload["model_context_file"] = markdownPath;
  payload["model_context_artifact"] = replyArtifactJSON(markdownArtifact);
  payload["message_file"] = run.inputs.messagePath;
  payload["itemCount"] = static_cast<std::int64_t>(context.items.size());
  payload["eligibleCount"] = eligibility.eligibleCount;
  payload["failureCount"] = eligibility.failureCount;
  payload["sendEligible"] = eligibility.eligibleCount >= 1;
  payload["retryTaskCount"] = done.retried;
  payload["chatLinkCallCount"] = static_cast<std::int64_t>(chatLinkTasks) + done.retriedChatLinks;
  // Only names the path where the draft is expected; nothing is written there in this run.
  payload["reply_draft_file"] =
      storedata::chatAnalysisCleanSlashPath(run.inputs.filterRoot + "/.runtime/chat-analysis/reply_draft.json");
  return outcome;
}

std::expected<PrepareReplyContextOutcome, errors::Error> prepareReplyContext(
    cobracmd::Command& cmd, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const PrepareReplyContextOptions& options) {
  // Planning comes first, so a refused request returns before the catalog is loaded from the
  // backend.
  SELLBOX_ASSIGN_OR_RETURN(PreparedReplyContextRun run, planReplyContextRun(options));
  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(
      const LoadedCatalog loaded,
      loadCatalogFromBackendWithBootstrap(context, store, flags, std::move(runner), discovery::bootstrapCatalog));
  // The call is given a pointer to the catalog inside `loaded`, so `loaded` has to stay in scope
  // until finishReplyContext returns.
  const ReplyContextCall call = replyContextExecutorCall(&cmd, &loaded.catalog, loaded.runner);
  // Taken once, before the reads start, so the recorded time is not later than the data it is
  // stored with.
  const std::string generatedAt = biztime::ClockText(std::chrono::system_clock::now());
  return finishReplyContext(std::move(run), call, generatedAt);
}

std::unique_ptr<cobracmd::Command> newChatAnalysisPrepareReplyContextCommand(std::shared_ptr<cache::Store> store,
                                                                            GlobalFlags& flags,
                                                                            std::shared_ptr<executor::Runner> runner) {
  auto cmd = cobracmd::NewCommand(
      "prepare-reply-context", "Prepare one bound seller-reply context snapshot with bounded enrichment calls");
  // The flags write into this object through pointers; the copy captured by Run keeps it alive as
  // long as the command can run.
  auto values = std::make_shared<PrepareReplyContextOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  addChatAnalysisRenderedMessagesFlags(f, &values->MessageFile, &values->MessageSHA256, &values->SelectionToken);
  f.StringVar(&values->RequestFile, flagnames::kFlagRequestFile, "", "",
              "Fixed prepare_reply_context.json request under the filter runtime directory");
  f.StringVar(&values->DeliveryMode, flagnames::kFlagDeliveryMode, "", "",
              "Reply delivery mode: preview or direct_send");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagMessageFile, "Markdown");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagRequestFile, "JSON");
  notePrintedRenderedMessagesIDs(*cmd);

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.RequiredFlags = renderedMessagesRequiredFlags({"request-file", "delivery-mode"});
    contract.InputFiles = renderedMessagesInputsFromRender();
    StaticInputFile request{
        std::string(flagnames::kFlagRequestFile), "json",
        "The agent writes it at the fixed path sessions/<filter-id>/.runtime/chat-analysis/prepare_reply_context.json "
        "(the filter directory holds the --message-file's seller_reply directory; render-selection-messages prints "
        "it as reply_context_request_file): one item for every conversation rendered into reply_messages.md, no "
        "other; at most 1 MiB",
        staticInputSchema(kPrcRequestSchema), ""};
    // Tells the reader where the path comes from: the render command's output prints it under this
    // name.
    request.MadeBy = std::string(kRenderSelectionExample);
    request.PathFrom = "reply_context_request_file";
    contract.InputFiles.push_back(std::move(request));
    contract.Samples["message-file"] = std::string(kSampleFilterRoot) + "/seller_reply/reply_messages.md";
    // Has to follow the fixed path that loadReplyContextRequest builds, or the sample call would
    // be refused.
    contract.Samples["request-file"] =
        std::string(kSampleFilterRoot) + "/.runtime/chat-analysis/prepare_reply_context.json";
    // The assignment replaces any exit codes the contract started with; it does not add to them.
    contract.ExitCodes = {{30, reasons::kInvalidContent,
                           "An input file is not the one the earlier step sealed: its path, digest or content differs"}};
    contract.OutputFields = {
        {"status", "string", "completed, partial_success when enrichment is incomplete, or blocked when no chat-backed target exists"},
        {"model_context_file", "string",
         "Compact reply_context.md; this is the only prepared context file the Agent should read"},
        {"model_context_artifact", "object", "Exact bytes and SHA-256 descriptor for reply_context.md"},
        {"sendEligible", "boolean",
         "Whether at least one rendered chat target can use a full or chat-only fallback reply"},
        {"retryTaskCount", "integer", "Number of failed read-only source tasks retried once in-process"},
        {"reply_draft_file", "string", "Fixed reply_draft.json path the agent writes for seal-reply-plan"},
    };
    return contract;
  });

  // Captured as a plain pointer, so the caller's GlobalFlags must outlive the command. The store
  // and the runner are shared and kept alive by the closure.
  GlobalFlags* g = &flags;
  cmd->Run = [values, store, g, runner](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto outcome = prepareReplyContext(c, store.get(), *g, runner, *values);
    // A failed run returns its error here and writes no result.
    if (!outcome) return std::unexpected(outcome.error());
    WorkflowMetrics metrics;
    // The steps gathered from the task results are recorded again, in order, in the metrics object
    // the result writer takes.
    for (WorkflowStep& step : outcome->metrics.steps) metrics.record(std::move(step));
    return writeChatAnalysisWorkflowResult(c, outcome->payload, &metrics);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis

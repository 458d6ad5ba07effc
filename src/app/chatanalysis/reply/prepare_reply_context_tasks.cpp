// The enrichment calls of prepare-reply-context: planning each distinct call
// once, running them in a bounded pool, one retry pass, and the merge rule
// that decides which targets are complete.
#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "app/chatanalysis/reply/prepare_reply_context_cmd.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/chatanalysis/reply/reply_delivery.hpp"
#include "app/chatanalysis/shared/worker_pool.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using PrcJSON = jsonstrict::Value;

constexpr std::string_view kPrcSellerPath = "ulvo.qk.get-seller-basic";
constexpr std::string_view kPrcBuyerPath = "ulvo.qk.get-buyer-basic";
constexpr std::string_view kPrcProductPath = "ulvo.qk.get-product";
constexpr std::string_view kPrcKnowledgePath = "ulvo.qk.list-seller-knowledge";
constexpr std::string_view kPrcChatLinkPath = "ulvo.qk.get-communication-chat-token";
constexpr std::string_view kPrcDefaultCountry = "US";

std::string prcKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) key.push_back('\0');
    key.append(part);
    first = false;
  }
  return key;
}

// Tasks in order of first use; a repeated key only gains the target.
class PrcPlanner {
 public:
  explicit PrcPlanner(std::vector<ReplyContextTask>& tasks) : tasks_(tasks) {}

  void add(std::string key, std::size_t index, std::string_view source, std::string_view path, PrcJSON params) {
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      tasks_[it->second].Indexes.push_back(index);
      return;
    }
    byKey_.emplace(std::move(key), tasks_.size());
    tasks_.push_back({{index}, std::string(source), std::string(path), std::move(params)});
  }

 private:
  std::vector<ReplyContextTask>& tasks_;
  std::map<std::string, std::size_t> byKey_;
};

ReplyContextSource prcFailed(std::string error) { return {"failed", std::nullopt, std::move(error)}; }

ReplyContextSource prcSource(const ReplyContextTask& task,
                                         std::expected<PrcJSON, errors::Error> answer) {
  if (!answer) return prcFailed(answer.error().Text());
  ReplyContextSource source{"completed", std::move(*answer), ""};
  if (task.Source == "chatLink") {
    const std::string link = findNestedString(*source.data, {"chatLink"});
    if (link.empty()) return prcFailed("chatLink is missing");
    source.data = PrcJSON{{"chatLink", link}};
  }
  if (source.data && source.data->is_null()) source.data.reset();
  if (source.data) {
    jsonstrict::EncodeOptions options;
    options.escape_html = true;
    if (jsonstrict::EncodedSize(*source.data, options) > kChatReplyContextSourceMaxBytes) {
      return prcFailed("source result exceeds the prepared-context limit");
    }
  }
  return source;
}

bool prcCompleted(const std::map<std::string, ReplyContextSource>& sources, const std::string& name) {
  const auto it = sources.find(name);
  return it != sources.end() && it->second.status == "completed";
}

}  // namespace

std::expected<ReplyContextPlan, errors::Error> planReplyContextTasks(
    const std::vector<ReplyContextRequestItem>& request, const PrcJSON& selectionConversation,
    std::string_view deliveryMode) {
  std::map<std::string, const PrcJSON*> byID;
  if (const PrcJSON* list = jsonstrict::Member(selectionConversation, "conversations"); list && list->is_array()) {
    for (const PrcJSON& c : *list) {
      if (!c.is_object()) continue;
      byID.emplace(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")), &c);
    }
  }
  static const PrcJSON kNoConversation = PrcJSON::object();

  ReplyContextPlan plan;
  plan.tasks.push_back({{}, "sellerBasic", std::string(kPrcSellerPath), PrcJSON::object()});
  PrcPlanner planner(plan.tasks);
  const bool preview = deliveryMode == "preview";
  for (const ReplyContextRequestItem& req : request) {
    const auto found = byID.find(req.conversationId);
    const PrcJSON& conv = found == byID.end() ? kNoConversation : *found->second;
    const std::string buyerText = storedata::chatAnalysisIDString(jsonstrict::Member(conv, "contactZelId"));
    SELLBOX_ASSIGN_OR_RETURN(const std::int64_t buyer,
                             parsePositiveZelID(buyerText, "contactZelId in selection conversation"));
    const std::size_t index = plan.items.size();
    PreparedReplyContextItem item;
    item.conversationId = req.conversationId;
    item.contactZelId = buyerText;
    item.prodId = req.prodId;
    item.knowledgeQuery = req.knowledgeQuery;

    PrcJSON buyerParams{{"contactZelId", buyer}};
    if (!req.prodId.empty()) buyerParams["prod_id"] = req.prodId;
    planner.add(prcKey({"buyerBasic", buyerText, req.prodId}), index, "buyerBasic", kPrcBuyerPath,
                std::move(buyerParams));
    if (!req.prodId.empty()) {
      const std::string country(strutil::TrimSpace(storedata::chatAnalysisString(jsonstrict::Member(conv, "country"))));
      item.buyerCountryCode = country.empty() ? std::string(kPrcDefaultCountry) : country;
      item.buyerCountrySource = country.empty() ? "default" : "selection";
      item.countrySensitiveClaimsAllowed = !country.empty();
      planner.add(prcKey({"product", req.prodId, item.buyerCountryCode}), index, "product", kPrcProductPath,
                  PrcJSON{{"prod_id", req.prodId}, {"buyer_country_code", item.buyerCountryCode}});
    }
    if (!req.knowledgeQuery.empty()) {
      PrcJSON params{{"query", req.knowledgeQuery}};
      if (!req.prodId.empty()) params["prod_id"] = req.prodId;
      planner.add(prcKey({"knowledge", req.prodId, req.knowledgeQuery}), index, "knowledge", kPrcKnowledgePath,
                  std::move(params));
    }
    if (preview) {
      planner.add(prcKey({"chatLink", buyerText}), index, "chatLink", kPrcChatLinkPath,
                  PrcJSON{{"targetZelId", buyer}, {"scene", "chat"}});
    }
    plan.items.push_back(std::move(item));
  }
  return plan;
}

ReplyContextCall replyContextExecutorCall(cobracmd::Command* cmd, const ir::Catalog* catalog,
                                                                 std::shared_ptr<executor::Runner> runner) {
  return [cmd, catalog, runner = std::move(runner)](const ReplyContextTask& task,
                                                    WorkflowMetrics& metrics) {
    Executor executor;
    executor.cmd = cmd;
    executor.cat = catalog;
    executor.runner = runner;
    executor.metrics = &metrics;
    return executor.runTool(task.Path, task.Params);
  };
}

std::vector<ReplyContextTaskResult> runReplyContextTasks(
    const ReplyContextCall& call, const std::vector<ReplyContextTask>& tasks) {
  std::vector<ReplyContextTaskResult> results(tasks.size());
  // A fixed pool of slot holders: each takes the next task when its call is
  // done, so never more than the bound run at once. Every task writes only
  // its own result position.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < tasks.size(); i = next.fetch_add(1)) {
      WorkflowMetrics metrics;
      auto answer = call(tasks[i], metrics);
      results[i] = {tasks[i], prcSource(tasks[i], std::move(answer)), metrics.snapshot()};
    }
  };
  runOnWorkers(std::min(kChatReplyContextParallel, tasks.size()), work);
  return results;
}

RetriedReplyContextTasks retryFailedReplyContextTasks(
    const ReplyContextCall& call, std::vector<ReplyContextTaskResult> results) {
  RetriedReplyContextTasks out;
  std::vector<std::size_t> positions;
  std::vector<ReplyContextTask> again;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].Source.status == "completed") continue;
    positions.push_back(i);
    again.push_back(results[i].Task);
  }
  if (!again.empty()) {
    std::vector<ReplyContextTaskResult> fresh = runReplyContextTasks(call, again);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      ReplyContextTaskResult& slot = results[positions[k]];
      slot.Metrics.add(fresh[k].Metrics);
      fresh[k].Metrics = std::move(slot.Metrics);
      if (fresh[k].Task.Source == "chatLink") ++out.retriedChatLinks;
      slot = std::move(fresh[k]);
    }
  }
  out.retried = static_cast<std::int64_t>(positions.size());
  out.results = std::move(results);
  return out;
}

ReplyContextEligibility replyContextEligibility(
    const ReplyContextSource& seller, std::vector<PreparedReplyContextItem>& items) {
  ReplyContextEligibility out;
  const bool sellerDone = seller.status == "completed";
  out.allComplete = sellerDone;
  for (PreparedReplyContextItem& item : items) {
    item.directSendEligible = true;
    ++out.eligibleCount;
    const bool complete = sellerDone && prcCompleted(item.sources, "buyerBasic") &&
                          (item.prodId.empty() || prcCompleted(item.sources, "product")) &&
                          (item.knowledgeQuery.empty() || prcCompleted(item.sources, "knowledge"));
    if (!complete) {
      ++out.failureCount;
      out.allComplete = false;
    }
  }
  return out;
}

}  // namespace sellbox::app::chatanalysis

#include "chatdownload/worker_adapter.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "chatdownload/source/source_errors.hpp"

namespace sellbox::chatdownload {
namespace {

namespace wka_dr = jobruntime;
namespace wka_oc = objectcontract;
namespace wka_om = objectmodel;

bool wkaCanonicalText(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view space = " \t\n\r\v\f";
  return space.find(text.front()) == std::string_view::npos && space.find(text.back()) == std::string_view::npos;
}

// The work item type and stage id that belong to an object kind.
std::string_view wkaStageForKind(std::string_view kind) {
  return kind == wka_oc::ObjectKindMessage ? wka_om::WorkItemTypeMessageShard : wka_om::WorkItemTypeConversationSnapshot;
}

bool wkaContextDone(const ctx::Context& context) { return context.StopToken().stop_requested(); }

errors::Error wkaContextError(const ctx::Context& context) { return wka_dr::ContextError(context); }

}  // namespace

std::expected<void, errors::Error> validateJobIdentity(const wka_om::RuntimeInstant& createdAt, const wka_dr::JobContext& job) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"analysisRequestId", &job.AnalysisRequestID},
      {"downloadJobId", &job.DownloadJobID},
      {"stageId", &job.StageID},
      {"requestDigest", &job.RequestDigest},
  };
  for (const auto& [name, value] : fields) {
    if (!wkaCanonicalText(*value)) {
      return std::unexpected(wka_oc::ContractError(std::string(name) + " is required and canonical"));
    }
  }
  if (!wka_om::RuntimeInstantSet(createdAt)) return std::unexpected(wka_oc::ContractError("WorkItem createdAt is required"));
  return {};
}

std::expected<std::string, errors::Error> logicalKeyString(const wka_oc::LogicalKey& key) {
  const std::string prefix = key.ObjectKind() + "/";
  const std::string& raw = key.String();
  if (key.ObjectKind().empty() || raw.size() <= prefix.size() || raw.compare(0, prefix.size(), prefix) != 0) {
    return std::unexpected(wka_oc::ContractError("logicalKey has no object-kind prefix"));
  }
  return raw.substr(prefix.size());
}

std::expected<wka_om::WorkItem, errors::Error> MapAnalysisPlanItemToWorkItem(const wka_dr::AnalysisPlanItem& item,
                                                                          const wka_dr::JobContext& job,
                                                                          const wka_om::RuntimeInstant& createdAt) {
  if (auto ok = validateJobIdentity(createdAt, job); !ok) return std::unexpected(ok.error());
  if (auto ok = validatePlanItem(item); !ok) return std::unexpected(ok.error());
  auto id = wka_dr::WorkItemID(item.LogicalKey);
  if (!id) return std::unexpected(id.error());
  auto keyText = logicalKeyString(item.LogicalKey);
  if (!keyText) return std::unexpected(keyText.error());

  const std::string& kind = item.LogicalKey.ObjectKind();
  wka_om::WorkItem work;
  work.SchemaVersion = std::string(wka_om::kWorkItemSchemaVersion);
  work.AnalysisRequestID = job.AnalysisRequestID;
  work.DownloadJobID = job.DownloadJobID;
  work.StageID = job.StageID;
  work.WorkItemID = *id;
  work.WorkItemType = std::string(wkaStageForKind(kind));
  work.AccountID = item.LogicalKey.Scope().AccountID;
  work.ObjectType = kind;
  work.LogicalKey = *keyText;
  work.TimeRangeStart = item.Window.Start;
  work.TimeRangeEnd = item.Window.EndExclusive;
  work.RequestDigest = job.RequestDigest;
  work.CreatedAt = createdAt;

  if (kind == wka_oc::ObjectKindMessage && job.StageID != wka_om::WorkItemTypeMessageShard) {
    return std::unexpected(wka_oc::ContractError("Message item requires stage " +
                                             wka_dr::QuoteText(wka_om::WorkItemTypeMessageShard)));
  }
  if (kind == wka_oc::ObjectKindConversation && job.StageID != wka_om::WorkItemTypeConversationSnapshot) {
    return std::unexpected(wka_oc::ContractError("Conversation item requires stage " +
                                             wka_dr::QuoteText(wka_om::WorkItemTypeConversationSnapshot)));
  }
  return work;
}

std::expected<std::shared_ptr<WorkerAdapter>, errors::Error> NewWorkerAdapter(
    std::shared_ptr<const CandidateSource> source, const std::vector<wka_dr::AnalysisPlanItem>& items) {
  if (items.empty()) return std::unexpected(wka_oc::ContractError("Worker plan items are required"));
  auto adapter = std::make_shared<WorkerAdapter>();
  for (const auto& item : items) {
    if (auto ok = validatePlanItem(item); !ok) return std::unexpected(ok.error());
    auto id = wka_dr::WorkItemID(item.LogicalKey);
    if (!id) return std::unexpected(id.error());
    if (!adapter->planItemsByWorkID_.emplace(*id, item).second) {
      return std::unexpected(wka_oc::ContractError("duplicate WorkItem " + wka_dr::QuoteText(*id)));
    }
  }
  adapter->source_ = std::move(source);
  return adapter;
}

std::expected<void, errors::Error> validateWorkItemBinding(const wka_dr::AnalysisPlanItem& item, const wka_om::WorkItem& work) {
  auto id = wka_dr::WorkItemID(item.LogicalKey);
  if (!id) return std::unexpected(id.error());
  auto keyText = logicalKeyString(item.LogicalKey);
  if (!keyText) return std::unexpected(keyText.error());
  const std::string& kind = item.LogicalKey.ObjectKind();
  const std::string_view expectedType = wkaStageForKind(kind);
  std::string expectedDependency;
  if (kind == wka_oc::ObjectKindMessage && item.ExpectedConversationIDsFromLogicalKey) {
    expectedDependency = item.ExpectedConversationIDsFromLogicalKey->String();
  }
  const bool same = work.SchemaVersion == wka_om::kWorkItemSchemaVersion && work.WorkItemID == *id &&
                    work.WorkItemType == expectedType && work.StageID == expectedType && work.ObjectType == kind &&
                    work.LogicalKey == *keyText && work.AccountID == item.LogicalKey.Scope().AccountID &&
                    work.TimeRangeStart == item.Window.Start && work.TimeRangeEnd == item.Window.EndExclusive &&
                    work.DependencyLogicalKey == expectedDependency;
  if (!same) return std::unexpected(wka_oc::ContractError("WorkItem identity differs from sealed AnalysisPlan item"));
  return {};
}

std::expected<wka_om::AdapterResult, errors::Error> WorkerAdapter::Execute(
    const ctx::Context* context, const wka_om::WorkItem& item, const std::optional<wka_om::WorkCheckpoint>& /*previous*/) const {
  if (!source_) return std::unexpected(wka_oc::ContractError("Worker adapter is not initialized"));
  if (context == nullptr) return std::unexpected(wka_oc::ContractError("Worker context is required"));
  if (wkaContextDone(*context)) return std::unexpected(wkaContextError(*context));

  const auto found = planItemsByWorkID_.find(item.WorkItemID);
  if (found == planItemsByWorkID_.end()) {
    return std::unexpected(
        wka_oc::ContractError("WorkItem " + wka_dr::QuoteText(item.WorkItemID) + " is not bound to the sealed AnalysisPlan"));
  }
  const wka_dr::AnalysisPlanItem& planItem = found->second;
  if (auto ok = validateWorkItemBinding(planItem, item); !ok) return std::unexpected(ok.error());

  // The source gets its own copy so nothing it does can reach the sealed item.
  const wka_dr::AnalysisPlanItem request = planItem;
  const std::string& kind = planItem.LogicalKey.ObjectKind();
  std::expected<wka_om::LatestObjectCandidate, errors::Error> fetched;
  if (kind == wka_oc::ObjectKindMessage) {
    fetched = source_->FetchActiveMessages(context, request);
  } else if (kind == wka_oc::ObjectKindConversation) {
    fetched = source_->FetchConversation(context, request);
  } else {
    return std::unexpected(wka_oc::ContractError("unsupported object kind " + wka_dr::QuoteText(kind)));
  }
  if (!fetched) return std::unexpected(normalizeCandidateSourceFetchError(fetched.error()));
  if (wkaContextDone(*context)) return std::unexpected(wkaContextError(*context));

  // LogicalKey equality covers raw text, kind, scope and leaf.
  if (!(fetched->LogicalKey == planItem.LogicalKey)) {
    return std::unexpected(wka_oc::ContractError("source candidate logicalKey " +
                                             wka_dr::QuoteText(fetched->LogicalKey.String()) + " differs from sealed item " +
                                             wka_dr::QuoteText(planItem.LogicalKey.String())));
  }
  wka_om::AdapterResult result;
  result.LatestObjectCandidate = std::move(*fetched);
  return result;
}

}  // namespace sellbox::chatdownload

/*
 * Turns one source request into at most one tool call and packs the answer into a page. Invoke
 * gets the catalog and runner from a load shared by all calls, looks up the command, adapts the
 * parameters, and runs its checks before the runner is reached. The raw answer and its decoded
 * form both go into the page; polls and async submissions add a task that holds what a later poll
 * needs. The load outcome and the looked-up commands sit behind one mutex, which is not held while
 * a tool runs.
 */
#include "storeengine/sources/source_invoker.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

#include "storedata/values.hpp"
#include "catalogrun/catalog_command.hpp"
#include "catalogrun/exact_source.hpp"
#include "jsonstrict/values.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/sources/source_request.hpp"
#include "asynctask/jsonpath.hpp"
#include "executor/invocation.hpp"
#include "executor/runner.hpp"
#include "ir/codec.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

namespace {

using Json = nlohmann::ordered_json;

// Fixes the reason, so a caller picks only the subreason. Extra options are appended after those
// two, which is how the selection drift refusal adds its hint.
errors::Error sasinvInvalid(std::string message, std::string subreason, errors::Options extra = {}) {
  errors::Options options{errors::WithReason(reasons::kSourceContractInvalid), errors::WithSubreason(std::move(subreason))};
  for (auto& option : extra) options.push_back(std::move(option));
  return errors::NewValidation(std::move(message), options);
}

}  // namespace

// A null invoker and a null runner both end here with the same reason and subreason; only the
// message tells them apart.
errors::Error localStoreAnalyticsSourceUnavailable(std::string message) {
  return errors::NewValidation(
      std::move(message),
      {errors::WithReason(reasons::kSourceRuntimeUnavailable), errors::WithSubreason("source_invoker_unavailable"),
       errors::WithActions({"Keep the persisted partial manifest and resume after a verified source runtime is "
                            "available."})});
}

std::expected<LocalStoreAnalyticsSourcePage, errors::Error> invokeLocalStoreAnalyticsSource(
    LocalStoreAnalyticsSourceInvoker* invoker, const ctx::Context& context,
    const LocalStoreAnalyticsSourceRequest& request) {
  if (invoker == nullptr) {
    return std::unexpected(localStoreAnalyticsSourceUnavailable("source invoker is not configured"));
  }
  return invoker->Invoke(context, request);
}

std::expected<std::tuple<std::string, ir::Product, ir::Tool>, errors::Error>
findFirstLocalStoreAnalyticsCatalogCommand(const ir::Catalog& catalog, const std::vector<std::string>& candidatePaths) {
  // The order of the candidates is their preference: the first match ends the search, even if a
  // later candidate would match too. An empty list falls straight through to the error.
  for (const auto& candidate : candidatePaths) {
    auto match = catalogrun::findCatalogCommand(catalog, candidate);
    if (match) return std::tuple{std::move(match->Path), std::move(match->Product), std::move(match->Tool)};
  }
  return std::unexpected(errors::NewValidation(
      fmt::format("none of the frozen source command candidates are present: {}", strutil::Join(candidatePaths, ", ")),
      {errors::WithReason(reasons::kSourceContractUnavailable), errors::WithSubreason("source_command_missing"),
       errors::WithHint("Refresh the sellbox catalog or update the frozen adapter after schema review.")}));
}

std::expected<std::string, errors::Error> hashLocalStoreAnalyticsSourceSchema(std::string_view commandPath,
                                                                              const ir::Tool& tool) {
  try {
    // Json is the ordered variant, so keys are encoded in the order they are assigned here.
    // Reordering, renaming or adding a key changes every hash, and selections stored with the old
    // hash would then be refused as drift.
    Json doc = Json::object();
    doc["command_path"] = std::string(commandPath);
    doc["rpc_name"] = tool.RPCName;
    // A tool without a schema is hashed with an explicit null, so it still gets a fingerprint of
    // its own.
    doc["input_schema"] = tool.InputSchema ? ir::ToJSON(*tool.InputSchema) : Json(nullptr);
    // Number literals of schema defaults are written as their exact text.
    return strutil::SHA256Hex(jsonstrict::Encode(doc));
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrapf("hash source schema", errors::New(e.what())));
  }
}

std::expected<std::string, errors::Error> localStoreAnalyticsSiblingCommandPath(std::string_view pollToolName,
                                                                                const ir::Product& product) {
  for (const auto& tool : product.Tools) {
    // Builds the dotted path and leaves out empty parts: command "shop", group "task" and CLI name
    // "status" give "shop.task.status". Without a product command the product ID leads instead, as
    // in "ulvo.task-status".
    std::string full = product.Command.empty() ? product.ID : product.Command;
    if (!tool.Group.empty()) full += "." + tool.Group;
    if (!tool.CLIName.empty()) full += "." + tool.CLIName;
    // Whichever form of the name matched, the full path is returned, because a later poll uses it
    // as its only candidate path in the catalog lookup.
    if (pollToolName == tool.CLIName || pollToolName == tool.RPCName || pollToolName == full) return full;
  }
  return std::unexpected(sasinvInvalid(
      fmt::format("async poll command {} is missing from the source product", strutil::Quote(pollToolName)),
      "async_poll_command_missing"));
}

LocalStoreAnalyticsCatalogSourceInvoker::LocalStoreAnalyticsCatalogSourceInvoker(
    LocalStoreAnalyticsCatalogLoader loader)
    : loader(std::move(loader)) {}

LocalStoreAnalyticsCatalogSourceInvoker::~LocalStoreAnalyticsCatalogSourceInvoker() = default;

std::expected<std::pair<const ir::Catalog*, std::shared_ptr<executor::Runner>>, errors::Error>
LocalStoreAnalyticsCatalogSourceInvoker::loadShared(const ctx::Context& context) {
  // Held while the loader runs, so concurrent first callers wait for the one load instead of
  // starting their own. The loader must therefore not call back into this invoker: the mutex is
  // not recursive.
  std::lock_guard lock(mu);
  if (!loaded) {
    auto result = loader(context);
    if (result) {
      catalog = std::move(result->catalog);
      activeRunner = std::move(result->runner);
    } else {
      loadErr = std::move(result.error());
    }
    // Set after success and failure alike. This is what makes a failed load final: later calls
    // skip the loader and get the stored error.
    loaded = true;
  }
  if (loadErr) return std::unexpected(loadErr);
  // The pointer refers to a member, so it is valid only as long as this invoker lives. The runner
  // is handed out as a shared owner.
  return std::pair{&catalog, activeRunner};
}

std::expected<catalogrun::LoadedCatalog, errors::Error> LocalStoreAnalyticsCatalogSourceInvoker::load(
    const ctx::Context& context) {
  // Uses the same cached outcome as Invoke, and starts the load itself if it is called first.
  auto shared = loadShared(context);
  if (!shared) return std::unexpected(shared.error());
  return catalogrun::LoadedCatalog{*shared->first, shared->second};
}

std::expected<std::shared_ptr<const LocalStoreAnalyticsCatalogSourceInvoker::Resolved>, errors::Error>
LocalStoreAnalyticsCatalogSourceInvoker::resolve(const ir::Catalog& liveCatalog,
                                                 const std::vector<std::string>& candidates) {
  // The separator needs its explicit length, since a plain "\0" literal would be read as an empty
  // string. Without a separator, the lists {"a", "b"} and {"ab"} would share one key and one
  // cached command.
  const std::string key = strutil::Join(candidates, std::string_view("\0", 1));
  {
    // The lock covers only the lookup. Matching and hashing below run without it, so two threads
    // may build the same entry at the same time.
    std::lock_guard lock(mu);
    if (auto it = resolved.find(key); it != resolved.end()) return it->second;
  }
  auto found = findFirstLocalStoreAnalyticsCatalogCommand(liveCatalog, candidates);
  // Failures are not stored, so a list that matches nothing is searched again on the next call.
  if (!found) return std::unexpected(found.error());
  auto& [commandPath, product, tool] = *found;
  // Must come before the entry is built, which moves the path and the tool away.
  auto schemaHash = hashLocalStoreAnalyticsSourceSchema(commandPath, tool);
  if (!schemaHash) return std::unexpected(schemaHash.error());
  auto entry = std::make_shared<const Resolved>(
      Resolved{std::move(commandPath), std::move(product), std::move(tool), std::move(*schemaHash)});
  std::lock_guard lock(mu);
  // If another thread stored this key in the meantime, its entry is kept and returned, and the one
  // built here is dropped. Callers with the same key thus share one entry.
  return resolved.try_emplace(key, std::move(entry)).first->second;
}

std::expected<LocalStoreAnalyticsSourcePage, errors::Error> LocalStoreAnalyticsCatalogSourceInvoker::Invoke(
    const ctx::Context& context, const LocalStoreAnalyticsSourceRequest& request) {
  auto loadedCatalog = loadShared(context);
  if (!loadedCatalog) return std::unexpected(loadedCatalog.error());
  const auto& [liveCatalog, activeRunnerOfCall] = *loadedCatalog;

  // Works on a clone, so dropping dates or adapting parameters below leaves the caller's request
  // as it was.
  Json params = jsonstrict::cloneJSONMap(request.Params.get());
  // The first-page trade source is always called without a date range.
  if (request.Adapter.Name == "trade_orders_offset") {
    params.erase("startDate");
    params.erase("endDate");
  }
  std::vector<std::string> candidates;
  const auto& poll = request.Poll;
  // A poll replaces both the candidates and the parameters prepared above; the adapter's own paths
  // play no part in it.
  if (poll) {
    candidates.push_back(poll->PollPath);
    params = jsonstrict::cloneJSONMap(poll->PollParams.get());
    // Only a poll without parameters of its own gets the task ID filled in: TaskID "t-9" with
    // PollIDParam "taskId" sends {"taskId":"t-9"}. Stored poll parameters are used without adding
    // the ID.
    if (params.empty()) params[poll->PollIDParam] = poll->TaskID;
  } else {
    candidates = request.Adapter.CandidatePaths;
  }

  auto found = resolve(*liveCatalog, candidates);
  if (!found) return std::unexpected(found.error());
  // These references point into the shared entry, which the local `found` keeps alive until the
  // end of the call.
  const std::string& commandPath = (*found)->commandPath;
  const ir::Product& product = (*found)->product;
  const ir::Tool& tool = (*found)->tool;
  // Done before the checks below, so that they judge the parameters that will really be sent.
  params = catalogrun::adaptLocalStoreAnalyticsSourceParamsForSchema(params, tool);

  // The one place a source tool is chosen: nothing that changes state is
  // ever called, whatever the catalog or a persisted adapter says.
  if (ir::IsMutatingCall(tool, params)) {
    return std::unexpected(sasinvInvalid(
        fmt::format("local store analytics source {} is mutating", strutil::Quote(commandPath)),
        "source_not_read_only"));
  }
  if (auto valid = catalogrun::validateLocalStoreAnalyticsCatalogInputSchema(commandPath, params, tool); !valid) {
    return std::unexpected(valid.error());
  }
  const std::string& schemaHash = (*found)->schemaHash;
  // The path must match exactly, while the hash may differ in letter case. Without an expected
  // selection there is nothing to compare.
  if (const auto& expected = request.ExpectedSelection;
      expected && (expected->CommandPath != commandPath || !strutil::EqualFold(expected->SchemaHash, schemaHash))) {
    return std::unexpected(sasinvInvalid(
        fmt::format("source adapter selection changed after checkpoint: got {}", strutil::Quote(commandPath)),
        "source_selection_drift",
        {errors::WithHint("Refresh the collection with a new run after reviewing the changed source schema.")}));
  }

  // Consumes the parameters, so every check that reads them has to come earlier.
  auto invocation = catalogrun::exactSourceSubmitInvocation(product, tool, std::move(params));
  if (!activeRunnerOfCall) {
    return std::unexpected(localStoreAnalyticsSourceUnavailable("source runner is not available"));
  }
  auto run = activeRunnerOfCall->Run(context, std::move(invocation));
  if (!run) return std::unexpected(std::move(run.error().Error));

  auto raw = catalogrun::exactLocalStoreAnalyticsRunnerResponse(*run);
  if (!raw) return std::unexpected(raw.error());
  // Decoding reads the raw answer, so it must happen before that answer is moved into the page.
  auto decoded = catalogrun::decodeLocalStoreAnalyticsRawJSON(*raw);
  if (!decoded) return std::unexpected(decoded.error());

  LocalStoreAnalyticsSourcePage page;
  page.CommandPath = commandPath;
  page.SchemaHash = schemaHash;
  page.Raw = std::move(*raw);
  page.Payload = *decoded;
  const Json& payload = *decoded;

  if (poll) {
    std::string status = localStoreAnalyticsPathString(payload, poll->StatusPath);
    // Fallback for an answer that has no status at the declared path.
    if (status.empty()) status = storedata::analysisBriefInvokeStatus(payload);
    // Repeats the poll settings of the request next to the fresh status.
    page.Task = LocalStoreAnalyticsSourceTask{.Status = std::move(status),
                                              .SuccessStates = poll->SuccessStates,
                                              .TaskID = poll->TaskID,
                                              .PollPath = poll->PollPath,
                                              .PollIDParam = poll->PollIDParam,
                                              .StatusPath = poll->StatusPath,
                                              .FailureStates = poll->FailureStates};
  } else if (tool.Async) {
    const auto& spec = *tool.Async;
    std::string taskID = localStoreAnalyticsPathString(payload, spec.TaskIDPath);
    if (taskID.empty()) {
      // Second attempt at the same path, converting whatever value is found to text. A numeric ID
      // such as 4711 ends up as "4711".
      if (const Json* value = asynctask::Extract(payload, spec.TaskIDPath)) taskID = asynctask::AsString(*value);
    }
    if (taskID.empty()) {
      return std::unexpected(sasinvInvalid(
          fmt::format("async source {} did not return the declared task id", strutil::Quote(commandPath)),
          "async_task_id_missing"));
    }
    auto pollPath = localStoreAnalyticsSiblingCommandPath(spec.PollTool, product);
    if (!pollPath) return std::unexpected(pollPath.error());
    // The status stays empty because nothing has been polled yet; the first poll reads it.
    page.Task = LocalStoreAnalyticsSourceTask{.Status = "",
                                              .SuccessStates = spec.SuccessStates,
                                              .TaskID = std::move(taskID),
                                              .PollPath = std::move(*pollPath),
                                              .PollIDParam = spec.PollIDParam,
                                              .StatusPath = spec.StatusPath,
                                              .FailureStates = spec.FailureStates};
  }
  return page;
}

namespace {

// Puts off even the making of the loader until a call needs it, then forwards each call to the one
// invoker it built.
class SasinvDeferredCatalogInvoker final : public LocalStoreAnalyticsSourceInvoker {
 public:
  explicit SasinvDeferredCatalogInvoker(std::function<LocalStoreAnalyticsCatalogLoader()> makeLoader)
      : makeLoader_(std::move(makeLoader)) {}

  std::expected<LocalStoreAnalyticsSourcePage, errors::Error> Invoke(
      const ctx::Context& context, const LocalStoreAnalyticsSourceRequest& request) override {
    return target().Invoke(context, request);
  }

 private:
  LocalStoreAnalyticsSourceInvoker& target() {
    // Covers only the build and is released on return, so forwarded calls can overlap. The
    // returned reference stays valid because built_ is never replaced once set.
    std::lock_guard lock(mu_);
    if (!built_) built_ = std::make_unique<LocalStoreAnalyticsCatalogSourceInvoker>(makeLoader_());
    return *built_;
  }

  std::function<LocalStoreAnalyticsCatalogLoader()> makeLoader_;
  std::mutex mu_;
  std::unique_ptr<LocalStoreAnalyticsCatalogSourceInvoker> built_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<LocalStoreAnalyticsSourceInvoker> newLocalStoreAnalyticsDeferredCatalogSourceInvoker(
    std::function<LocalStoreAnalyticsCatalogLoader()> makeLoader) {
  return std::make_shared<SasinvDeferredCatalogInvoker>(std::move(makeLoader));
}

}  // namespace sellbox::storeengine

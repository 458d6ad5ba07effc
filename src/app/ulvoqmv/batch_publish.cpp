// Batch publishing: each selected route's product JSON through the
// single-route publish, its outcome checkpointed in the pipeline state
// before the next route starts.
#include <nlohmann/json.hpp>

#include <ostream>
#include <streambuf>

#include "app/ulvoqmv/batch_outputs.hpp"
#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/flow_names.hpp"
#include "app/ulvoqmv/publish_cmd.hpp"
#include "app/ulvoqmv/publish_receipt.hpp"
#include "app/ulvoqmv/reasons.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using Json = nlohmann::ordered_json;

// Swallows whatever the inner command prints, so the output of single routes does not mix with the
// batch summary.
class BpNullBuffer final : public std::streambuf {
 protected:
  // Must not return EOF, or the stream would go into a failed state. not_eof also covers the call
  // where c itself is EOF.
  int overflow(int c) override { return traits_type::not_eof(c); }
  // Claims that all n characters were written; a smaller number would count as a write error.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Keeps what the inner command renders instead of printing it.
class BpRenderCapture final : public Renderer {
 public:
  std::expected<void, errors::Error> Render(Command&, const Json& value) const override {
    captured = value;
    return {};
  }
  // Mutable because Render is const. It stays empty when the command fails before rendering, so
  // readers must test it first.
  mutable ir::JSONValue captured;
};

}  // namespace

// Ambiguous is the default: only three known marks of a definite rejection return false, and an
// error without structured data counts as ambiguous. Broken product JSON (invalid_json) is
// therefore ambiguous too and stops the batch. A new kind of definite rejection has to be added
// here, or it will stop batches as well.
bool isAmbiguousPublishError(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return true;
  return !(s->Reason == reasons::kQmvPublishBusinessFailed || s->Subreason == "business_failed_receipt" ||
           s->Subreason == "all_publish_items_rejected");
}

// Runs the single-route command in process on a copy of the dependencies in which only the
// renderer is swapped. The options travel as command-line arguments, so a route passes the same
// parsing and checks as a publish started by hand.
BatchRouteRun executeBatchPublishRoute(Command&, const Dependencies& deps, const std::string& productPath,
                                       std::string_view publishType, bool strip, bool retryBusinessFailed) {
  auto capture = std::make_shared<BpRenderCapture>();
  Dependencies inner = deps;
  inner.Renderer = capture;
  std::unique_ptr<Command> cmd = newPublishFromJSONCommand(inner);
  BpNullBuffer nothing;
  std::ostream sink(&nothing);
  cmd->SetOut({&sink, -1});
  cmd->SetErr({&sink, -1});
  cobracmd::Args args{"--input", productPath, "--publish_type", std::string(publishType), "--yes"};
  if (strip) args.emplace_back("--strip-agent-edit-ai-detail");
  if (retryBusinessFailed) args.emplace_back("--retry-business-failed");
  cmd->SetArgs(std::move(args));
  Command::ExecResult ran = cmd->ExecuteC();
  // Value and error travel together, so the caller can fingerprint whatever was rendered even when
  // the run failed.
  return BatchRouteRun{std::move(capture->captured), std::move(ran.error)};
}

// Goes from selection through path checks to the claim, the route loop, the release and the
// summary. Before the claim, errors return directly. After it they go through releaseWith, except
// a failed checkpoint, which leaves the claim in place on purpose.
std::expected<void, errors::Error> runPublishMaterialBatch(Command& cmd, const Dependencies& deps,
                                                           const BatchFlags& flags, std::string_view publishType,
                                                           bool strip, bool retryBusinessFailed) {
  auto workDir = validateBatchWorkDir(flags.WorkDir);
  if (!workDir) return std::unexpected(workDir.error());
  auto routes = loadBatchManifestRoutes(deps, *workDir);
  if (!routes) return std::unexpected(routes.error());
  auto selection = selectBatchRoutes(deps, *routes, flags.Dirs, flags.BatchIndex, flags.BatchSize);
  if (!selection) return std::unexpected(selection.error());

  // Nothing is claimed before every path the run may write is known safe.
  BatchManagedOutputs managed = batchManagedOutputPaths(*workDir, *routes);
  // When --dirs names a file with "@", that file is an input of this run, so --output must not
  // overwrite it either.
  if (std::string dirsFile = referencedJSONPath(flags.Dirs); !dirsFile.empty()) managed.files.push_back(dirsFile);
  if (auto ok = rejectFrameworkOutputCollision(cmd, managed.files); !ok) return ok;
  if (auto ok = rejectFrameworkOutputTreeCollision(cmd, managed.directories); !ok) return ok;
  const std::string statePath = batchStatePath(*workDir);
  std::vector<std::string> productPaths;
  for (const std::string& route : selection->routes) productPaths.push_back(batchProductPath(*workDir, route));
  if (auto ok = validateBatchOutputPaths(cmd, deps, statePath, productPaths); !ok) return ok;
  // Each publish keeps a receipt beside its product. Checking all of them now means that a bad
  // path on the last route shows up before the first route is published.
  for (const std::string& product : productPaths) {
    if (auto ok = deps.PathValidator->ValidateReceipt(product + std::string(kReceiptSuffix)); !ok) return ok;
  }

  auto handle = acquireBatchState(deps, *workDir);
  if (!handle) return std::unexpected(handle.error());
  // If the release itself fails, its error replaces the one passed in, because the claim left
  // behind will block the next run.
  auto releaseWith = [&](errors::Error err) -> std::expected<void, errors::Error> {
    if (auto released = handle->release(false); !released) return std::unexpected(released.error());
    return std::unexpected(std::move(err));
  };
  if (!handle->exists) {
    return releaseWith(validationError("QMV batch state is missing", "batch_state_missing",
                                       "Run fetch-material-result --batch with --task-map before batch publishing."));
  }
  // Compares the state with all manifest routes, not just the selected ones. The at() lookup in
  // the loop relies on it and would throw for a route the state lacks.
  if (auto ok = reconcileBatchRoutes(handle->state, *routes); !ok) return releaseWith(ok.error());

  for (std::size_t i = 0; i < selection->routes.size(); ++i) {
    const std::string& route = selection->routes[i];
    // A reference, so the changes below land in the state that the checkpoint writes. A copy would
    // lose them.
    BatchRouteState& entry = handle->state.routes.at(route);
    if (entry.publish_status == kPublishSucceeded && !flags.Force) continue;
    // A route marked done but without a result hash is not ready either. Blocked is not final: the
    // next run looks at the fetch status again and publishes the route once it is done.
    if (entry.status != kRouteDone || strutil::Blank(entry.result_sha256)) {
      entry.publish_status = std::string(kPublishBlocked);
      entry.error_code = "batch_route_not_ready";
      // A failed checkpoint keeps the claim: the state may not show what ran.
      if (auto ok = checkpointBatchPipelineState(deps, handle->path, handle->state); !ok) return ok;
      continue;
    }
    BatchRouteRun run =
        executeBatchPublishRoute(cmd, deps, productPaths[i], publishType, strip, retryBusinessFailed);
    entry.publish_result_sha256 = resultFingerprint(run.rendered);
    // Overwrites the old code every time, so a successful retry clears the error of the earlier
    // attempt.
    entry.error_code = safeBatchErrorCode(run.err);
    if (!run.err) {
      // Tests for a value, an object and the key in this order, because indexing a missing key on
      // a non-const object would add it. A result without a "partial" status counts as succeeded.
      const bool partial = run.rendered && run.rendered->is_object() && run.rendered->contains("status") &&
                           (*run.rendered)["status"] == "partial";
      entry.publish_status = std::string(partial ? kPublishPartial : kPublishSucceeded);
    } else {
      entry.publish_status = std::string(isAmbiguousPublishError(run.err) ? kPublishAmbiguous : kPublishBusinessFailed);
    }
    // Comes before the ambiguity check, so the stored state already names the route on which the
    // batch stops.
    if (auto ok = checkpointBatchPipelineState(deps, handle->path, handle->state); !ok) return ok;
    // Later routes are not started and keep the publish status they had. The claim is released, so
    // another run can begin, but it will try this route again first.
    if (entry.publish_status == kPublishAmbiguous) {
      return releaseWith(errors::NewAPI(
          "QMV batch publishing stopped on an ambiguous route",
          {errors::WithReason(reasons::kQmvPublishOutcomeAmbiguous),
           errors::WithSubreason("batch_publish_requires_reconciliation"), errors::WithRetryable(false),
           errors::WithDetails(Json{{"route", route}}),
           errors::WithHint("Inspect the route receipt and upstream state before resuming the batch.")}));
    }
  }
  // Releases before rendering, so a failed release is reported in place of a summary. From here on
  // the command succeeds even if routes were blocked or rejected; only ready and the counts show
  // that.
  if (auto released = handle->release(false); !released) return std::unexpected(released.error());
  return deps.Renderer->Render(cmd, batchSummary(handle->state, selection->routes, "publish", flags.BatchIndex,
                                                 selection->batchTotal));
}

}  // namespace sellbox::app::ulvoqmv

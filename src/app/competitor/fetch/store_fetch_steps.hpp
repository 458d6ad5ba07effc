// Steps the two per-store fetch commands share around their requests: their
// checked inputs and frozen plan, the completion and reuse of an earlier
// fetch in the output directory, the request directory, and the summary
// built from a status file staged only while it is read.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/competitor/fetch/store_fetch_records.hpp"
#include "app/competitor/shared/fwd.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// What a per-store fetch has checked before it plans: the request budget,
// the supplier selection and output directory, the command's context, and
// the run the directory belongs to.
struct StoreFetchStart {
  std::chrono::nanoseconds Budget{};
  std::string Input, OutputDir;
  ctx::Context Command;
  WorkflowBinding Binding;
  // The run's own store joins the fetch (a full report with no own store given).
  bool IncludeBoundOwnStore = false;
};

// `subject` ("shop-product", "customer-profile") names the fetch in the
// errors. In a run the input must be the run's supplier selection,
// `checkBound` (when set) must pass and --own-store-url must fit the plan.
[[nodiscard]] std::expected<StoreFetchStart, errors::Error> startCompetitorStoreFetch(
    std::string_view subject, std::string_view supplierInput, std::string_view ownStoreURL, std::string_view outputDir,
    std::chrono::nanoseconds timeout,
    const std::function<std::expected<void, errors::Error>(const competitoranalysis::WorkflowPlan&)>& checkBound = {});

// The fetch plan frozen as planned, and the binding its receipt carries.
struct StoreFetchFrozen {
  nlohmann::ordered_json Plan;
  FetchBinding Binding;
};

[[nodiscard]] std::expected<StoreFetchFrozen, errors::Error> freezeCompetitorStoreFetch(
    const StoreFetchStart& start, std::string_view subject, const nlohmann::ordered_json& plan);

struct StoreFetchReuse {
  std::string label;  // "shop_product", "customer profile": the messages' subject
  // The stored fetch's payload when reusable, nullopt when it must be
  // fetched again, an error when inconsistent.
  std::function<std::expected<std::optional<nlohmann::ordered_json>, errors::Error>()> existing;
  // Whether the stored status holds a failed row.
  std::function<std::expected<bool, errors::Error>()> hasFailedRows;
};

struct StoreFetchReuseOutcome {
  bool printed = false;          // a reused payload went out; the command is done
  bool replaceExisting = false;  // the next publication may overwrite the stored artifacts
};

// Completes an interrupted publication of `transaction`, then prints a
// reusable earlier fetch, or tells whether the fresh one may replace it.
[[nodiscard]] std::expected<StoreFetchReuseOutcome, errors::Error> reuseCompetitorStoreFetch(
    cobracmd::Command& cmd, const ctx::Context& context, const std::string& outputDir, std::string_view transaction,
    const FetchBinding& binding, const std::vector<std::string>& artifacts,
    const StoreFetchReuse& reuse);

// The last step before a fetch's first remote call: its targets checked
// and its output directory made (preflightCompetitorFetchTargets), then the
// catalog and its runner loaded.
[[nodiscard]] std::expected<FetchCatalog, errors::Error> loadCompetitorFetchCatalogForTargets(
    const ctx::Context& context, const FetchCatalogLoader& loader, const std::string& outputDir,
    const std::vector<std::string>& targets);

// A per-store fetch up to its first remote call, unless an earlier fetch
// went out in its place (Reuse.printed).
struct StoreFetchReady {
  StoreFetchReuseOutcome Reuse;
  FetchCatalog Loaded;
  ResolvedFetchTool Tool;
};

// reuseCompetitorStoreFetch over the fetch's status, summary and receipt;
// then loadCompetitorFetchCatalogForTargets and the tool at `toolPath`
// resolved for the first request's parameters. `firstParams` is empty when
// the plan has no requests ("<subject> fetch plan has no requests").
[[nodiscard]] std::expected<StoreFetchReady, errors::Error> readyCompetitorStoreFetch(
    cobracmd::Command& cmd, const StoreFetchStart& start, const FetchCatalogLoader& loader, std::string_view subject,
    std::string_view transaction, std::string_view toolPath, const FetchBinding& binding, const StoreFetchPaths& paths,
    const std::vector<std::string>& targets, const StoreFetchReuse& reuse,
    const std::optional<nlohmann::ordered_json>& firstParams);

// Whether some request answered: no error and at least one byte.
[[nodiscard]] bool fetchInvocationsAnswered(const std::vector<FetchInvocationResult>& results);

// The error of a fetch in which no request answered (`what` names the
// fetch): when every failure is an answer of the wrong shape, the service's
// fault (12 mcp_invalid_response) naming the shape, each request's text
// under details.failures; otherwise the first failure's own reason, each
// request's failure under details.failures.
[[nodiscard]] errors::Error fetchNothingAnswered(std::string_view what,
                                                           const std::vector<FetchInvocationResult>& results);

// The request directory "mcp-requests" of the output directory, mode 0700.
[[nodiscard]] std::expected<void, errors::Error> createCompetitorFetchRequestDir(const std::string& outputDir);

// Removes the file when it goes out of scope.
class FetchTemporaryFile {
 public:
  explicit FetchTemporaryFile(std::string path) : path_(std::move(path)) {}
  FetchTemporaryFile(const FetchTemporaryFile&) = delete;
  FetchTemporaryFile& operator=(const FetchTemporaryFile&) = delete;
  ~FetchTemporaryFile();

 private:
  std::string path_;
};

// The summary `summarize` reads from the status staged as a temporary
// "<subject>-status" file in the output directory, which is gone on return;
// `label` names the fetch in the errors.
template <class Summary>
[[nodiscard]] std::expected<Summary, errors::Error> summarizeStagedCompetitorStoreFetch(
    const ctx::Context& context, const std::string& outputDir, std::string_view subject, std::string_view label,
    const nlohmann::ordered_json& status,
    std::expected<Summary, errors::Error> (*summarize)(const ctx::Context&, const std::string&)) {
  auto staged = fetchTemporaryJSON(context, outputDir, std::string(subject) + "-status", status);
  if (!staged) {
    return std::unexpected(analysisInternalError("stage " + std::string(label) + " status",
                                                           reasons::kWriteOutputFailed, staged.error()));
  }
  const FetchTemporaryFile stagedGuard(*staged);
  auto summary = summarize(context, *staged);
  if (!summary) {
    return std::unexpected(
        analysisInternalError("summarize " + std::string(label), reasons::kInvalidData, summary.error()));
  }
  return summary;
}

// Where a per-store fetch command binds the flags both fetches take.
struct StoreFetchFlagTargets {
  std::string* SupplierInput;
  std::string* OwnStoreURL;
  std::string* OutputDir;
  std::chrono::nanoseconds* Timeout;
};

// A per-store fetch command: --supplier-input, what `moreFlags` registers,
// --own-store-url, --output-dir and --timeout; JSON output by default, its
// successful output kept, the contract, and `run`.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorStoreFetchCommand(
    std::string use, std::string shortText, const StoreFetchFlagTargets& targets,
    const std::function<void(cobracmd::FlagSet&)>& moreFlags, std::function<StaticCommandContract()> contract,
    std::function<cobracmd::Result(cobracmd::Command&)> run);

}  // namespace sellbox::app::competitor

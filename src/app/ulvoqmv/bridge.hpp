// The bridge between this program and the isolated publishing flow: binds the
// four procedures the flow may call to tools of the loaded qmv catalog, runs
// each call as an ordinary invocation on the invocation's runner, fixes the
// file, receipt and path policy the flow relies on, and attaches
// `publishflow` under `ulvo-qmv` (or a hidden stub that fails closed).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/ulvo_qmv_hybrid.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "executor/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::app::ulvoqmv {

using app::kULVOQMVCommandName;
using app::kULVOQMVPublishflowName;

// The only procedures ever bound or callable through the bridge.
inline constexpr std::array<std::string_view, 4> ulvoQMVPublishflowRPCs = {
    "qmv_query_material_analysis_result", "qmv_new_publish_product", "qmv_predict_category",
    "qmv_query_product_by_id"};

struct ToolBinding {
  ir::Product product;
  ir::Tool tool;
};

// Caller and CapabilityChecker over the loaded catalog and the runner.
class CatalogCaller : public Caller, public CapabilityChecker {
 public:
  ir::Catalog catalog;
  std::shared_ptr<executor::Runner> runner;
  std::map<std::string, ToolBinding, std::less<>> bindings;
  errors::Error bindErr;  // empty when the flow may run

  [[nodiscard]] std::expected<void, errors::Error> RequireRPC(std::string_view rpc) const override;
  [[nodiscard]] std::expected<ir::JSONValue, errors::Error> Call(const ctx::Context& context,
                                                               const CallRequest& request) override;
};

// Never fails: a catalog that cannot serve the flow is recorded in bindErr.
[[nodiscard]] std::shared_ptr<CatalogCaller> bindULVOQMVStaticCatalog(
    const ir::Catalog& catalog, const std::shared_ptr<executor::Runner>& runner);

// FileReader, FileLister and AtomicJSONWriter of the host.
class Files : public FileReader, public FileLister, public AtomicJSONWriter {
 public:
  [[nodiscard]] std::expected<std::string, errors::Error> ReadFile(std::string_view path,
                                                                 std::int64_t limit) const override;
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ListFiles(std::string_view pattern,
                                                                               int limit) const override;
  [[nodiscard]] std::expected<void, errors::Error> WriteJSON(std::string_view path,
                                                            const nlohmann::ordered_json& value) const override;
};

// Claims (path + ".claim", exclusive, 0600) and 0600 receipts, synced.
class SecureReceiptWriter : public ReceiptWriter {
 public:
  [[nodiscard]] std::expected<void, errors::Error> AcquireClaim(std::string_view path) const override;
  [[nodiscard]] std::expected<void, errors::Error> ReleaseClaim(std::string_view path) const override;
  [[nodiscard]] std::expected<void, errors::Error> WriteJSON(std::string_view path,
                                                            const nlohmann::ordered_json& value) const override;
};

// The no-symlink output check under "QMV artifact" and "QMV receipt".
class NoSymlinkPathValidator : public PathValidator {
 public:
  [[nodiscard]] std::expected<void, errors::Error> ValidateBusiness(std::string_view path) const override;
  [[nodiscard]] std::expected<void, errors::Error> ValidateReceipt(std::string_view path) const override;
};

// The bridge's local side of the flow: the files on disk (read, listed,
// written), the secure receipt writer and the path validator.
void useULVOQMVLocalFiles(Dependencies& deps);

// The Dependencies the bridge gives the flow for this catalog session.
[[nodiscard]] Dependencies dependencies(const std::shared_ptr<CatalogCaller>& caller,
                                               std::string_view scopeHash, std::string_view environment);

// Root assembly: after the dynamic product commands were built, and only
// when the surface allows `ulvo-qmv` and the catalog loaded. Adds
// `publishflow` (or the failing stub) under the first `ulvo-qmv` of
// `commands`; nothing when that already has one.
void attachULVOQMVPublishflow(const std::vector<std::unique_ptr<Command>>& commands,
                              const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                              std::string_view environment, const ir::Catalog& catalog);

// Root assembly, when no catalog gave `ulvo-qmv`: a stand-in group whose
// help tells what the isolated toolkit is and needs, and whose every run
// fails with why it is unavailable (`bootstrapError` when the catalog load
// failed), naming the missing setting.
void attachULVOQMVUnavailableRoot(Command& root, const errors::Error& bootstrapError);

// Schema discovery: adds `ulvo-qmv` (built from the catalog) to the root
// when it is missing and `publishflow` under it when that is missing;
// nothing for a null root or a catalog the structure check rejects.
void ensureULVOQMVHybridRoot(Command* root, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment);

// The static contracts of the group and its four commands.
void attachULVOQMVStaticContracts(Command* group);

// Hands ensureULVOQMVHybridRoot to the frame, through which schema reaches
// it (schema and this family do not include each other).
void registerULVOQMVHybridRoot();

}  // namespace sellbox::app::ulvoqmv

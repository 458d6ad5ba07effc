#include "app/schema/ulvo_qmv_hybrid.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/frame/annotations.hpp"
#include "app/frame/command_surface.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cli/tool_command.hpp"
#include "cli/tree.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_records.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "ir/command.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

namespace {

using cobracmd::Command;

// The procedures the isolated publishing flow binds; a compile-time table, so
// nothing is built at start-up.
constexpr std::array<std::string_view, 4> ulvoQMVPublishflowRPCs = {
    "qmv_query_material_analysis_result", "qmv_new_publish_product", "qmv_predict_category",
    "qmv_query_product_by_id"};

bool ulvoQMVMatchingProduct(const ir::Product& p) {
  return strutil::Trim(p.Toolkit) == "veltrix-qmv" && strutil::Trim(p.ToolkitService) == "ulvo-qmv-product-agent" &&
         strutil::Trim(p.ServiceName) == "ulvo-qmv-product-agent" && strutil::Trim(p.Command) == kULVOQMVCommandName;
}

Command* ulvoQMVDirectChild(const Command* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (Command* c : parent->Commands())
    if (c->Name() == name) return c;
  return nullptr;
}

struct ulvoQMVChildSpec {
  std::string_view name;
  std::string_view shortText;
  std::vector<std::pair<std::string_view, std::string_view>> flags;  // name, usage
  staticCommandContract contract;
};

staticConstraint ulvoQMVOneOf(std::vector<std::string> params, std::string description) {
  return staticConstraint{.Kind = "one_of", .Params = std::move(params), .Description = std::move(description)};
}

std::vector<ulvoQMVChildSpec> ulvoQMVChildSpecs() {
  std::vector<ulvoQMVChildSpec> out;
  {
    ulvoQMVChildSpec s{.name = "check-category",
                       .shortText = "Check the predicted category of a QMV route",
                       .flags = {{"work_dir", "QMV route work directory"}},
                       .contract = {}};
    s.contract.Idempotent = true;
    s.contract.RequiredFlags = {{"work_dir", true}};
    out.push_back(std::move(s));
  }
  {
    ulvoQMVChildSpec s{.name = "fetch-material-result",
                       .shortText = "Fetch the material analysis result of a QMV task",
                       .flags = {{"taskId", "material analysis task id"},
                                 {"out", "output file of one route"},
                                 {"batch", "batch file"},
                                 {"work_dir", "QMV batch work directory"}},
                       .contract = {}};
    s.contract.Idempotent = true;
    s.contract.Constraints.push_back(ulvoQMVOneOf(
        {"taskId+out", "batch+work_dir"},
        "Use --taskId with --out for one route, or --batch with --work_dir for isolated QMV batch polling."));
    out.push_back(std::move(s));
  }
  {
    ulvoQMVChildSpec s{.name = "publish-from-json",
                       .shortText = "Publish QMV products from JSON input",
                       .flags = {{"input", "JSON input file of one route"},
                                 {"batch", "batch file"},
                                 {"work_dir", "QMV batch work directory"}},
                       .contract = {}};
    s.contract.Mutating = true;
    s.contract.RequiresYes = true;
    s.contract.Idempotent = false;
    s.contract.Constraints.push_back(ulvoQMVOneOf(
        {"input", "batch+work_dir"},
        "Use --input for one route, or --batch with --work_dir for checkpointed QMV batch publishing."));
    out.push_back(std::move(s));
  }
  {
    ulvoQMVChildSpec s{.name = "query-template-info-by-id",
                       .shortText = "Query the template information of a QMV product",
                       .flags = {{"productId", "product id"}, {"work_dir", "QMV route work directory"}},
                       .contract = {}};
    s.contract.Mutating = true;
    s.contract.Idempotent = true;
    s.contract.RequiredFlags = {{"productId", true}, {"work_dir", true}};
    out.push_back(std::move(s));
  }
  return out;
}

// The flow's commands are described here; their execution is not part of this
// program yet, so running one fails closed instead of doing anything remote.
cobracmd::Result ulvoQMVFlowUnavailable(Command& cmd, const cobracmd::Args&) {
  return std::unexpected(errors::NewInternal("ULVO QMV publishflow command " + cmd.Name() +
                                             " is not available in this build",
                                             {errors::WithRetryable(false)}));
}

std::unique_ptr<Command> ulvoQMVPublishflowGroup() {
  auto group = std::make_unique<Command>();
  group->Use = std::string(kULVOQMVPublishflowName);
  group->Short = "Isolated QMV publishing flow";
  for (ulvoQMVChildSpec& spec : ulvoQMVChildSpecs()) {
    auto child = std::make_unique<Command>();
    child->Use = std::string(spec.name);
    child->Short = std::string(spec.shortText);
    for (const auto& [flag, usage] : spec.flags) child->Flags().String(std::string(flag), "", "", std::string(usage));
    child->ArgsRule = cobracmd::NoArgs();
    child->Run = ulvoQMVFlowUnavailable;
    attachStaticContract(child.get(), spec.contract);
    group->AddCommand(std::move(child));
  }
  attachStaticContract(group.get(), staticCommandContract{});
  return group;
}

std::unique_ptr<Command> ulvoQMVPublishflowStub() {
  auto stub = std::make_unique<Command>();
  stub->Use = std::string(kULVOQMVPublishflowName);
  stub->Hidden = true;
  stub->DisableFlagParsing = true;
  stub->ArgsRule = cobracmd::ArbitraryArgs();
  stub->Annotations[std::string(kUlvoQMVStaticIncomplete)] = "true";
  stub->Run = [](Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(ulvoQMVStaticCatalogIncompleteError());
  };
  return stub;
}

void ulvoQMVAttachPublishflow(Command* qmvCommand, const ir::Catalog& catalog,
                              const std::shared_ptr<executor::Runner>& runner) {
  if (qmvCommand == nullptr || ulvoQMVDirectChild(qmvCommand, kULVOQMVPublishflowName) != nullptr) return;
  if (!ulvoQMVStaticCatalogComplete(catalog, runner)) {
    qmvCommand->AddCommand(ulvoQMVPublishflowStub());
    return;
  }
  qmvCommand->AddCommand(ulvoQMVPublishflowGroup());
  attachStaticContract(qmvCommand, staticCommandContract{});
}

}  // namespace

bool ulvoQMVStaticCatalogComplete(const ir::Catalog& catalog, const std::shared_ptr<executor::Runner>& runner) {
  if (runner == nullptr || !mcpadapter::qmv::ValidateCatalog(catalog)) return false;
  std::map<std::string, const ir::Tool*> bound;
  for (const ir::Product& product : catalog.Products) {
    if (!ulvoQMVMatchingProduct(product)) continue;
    for (const ir::Tool& tool : product.Tools) {
      std::string rpc = strutil::Trim(tool.RPCName);
      if (std::ranges::find(ulvoQMVPublishflowRPCs, rpc) == ulvoQMVPublishflowRPCs.end()) continue;
      if (!bound.emplace(rpc, &tool).second) return false;  // two tools for one procedure
    }
  }
  if (bound.size() != ulvoQMVPublishflowRPCs.size()) return false;
  // Publishing must never look like a safe read to the runner.
  const ir::Tool& publish = *bound.at("qmv_new_publish_product");
  return publish.Sensitive || (publish.Idempotent.has_value() && !*publish.Idempotent) || ir::IsMutatingTool(publish);
}

void ensureULVOQMVHybridRoot(Command* root, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment) {
  // The session identity only reaches the publishing flow's receipts, which
  // the described commands do not write.
  (void)scopeHash;
  (void)environment;
  if (root == nullptr || !mcpadapter::qmv::ValidateCatalog(catalog)) return;
  if (Command* existing = ulvoQMVDirectChild(root, kULVOQMVCommandName)) {
    ulvoQMVAttachPublishflow(existing, catalog, runner);
    return;
  }
  std::vector<cli::CommandPtr> built = cli::BuildDynamicCommands(catalog, runner, cli::newToolCommand);
  std::vector<Command*> raw;
  raw.reserve(built.size());
  for (const cli::CommandPtr& c : built) raw.push_back(c.get());
  compat::attachCompatibilityCatalogEvidence(raw, catalog);
  for (cli::CommandPtr& c : built) {
    if (c == nullptr || c->Name() != kULVOQMVCommandName) continue;
    ulvoQMVAttachPublishflow(c.get(), catalog, runner);
    root->AddCommand(std::move(c));
    return;
  }
}

}  // namespace sellbox::app

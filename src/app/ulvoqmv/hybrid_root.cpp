// Attaching `publishflow` under `ulvo-qmv`: by the root assembly, and by
// schema discovery through the hybrid root.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include <string>
#include <utility>
#include <vector>

#include "app/frame/annotations.hpp"
#include "app/frame/catalog/business_session.hpp"
#include "app/frame/command_surface.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/ulvo_qmv_hybrid.hpp"
#include "app/ulvoqmv/bridge.hpp"
#include "app/ulvoqmv/reasons.hpp"
#include "cli/tool_command.hpp"
#include "cli/tree.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_records.hpp"
#include "executor/runner.hpp"
#include "mcpadapter/qmv/contract.hpp"

namespace sellbox::app::ulvoqmv {

namespace {

// Looks one level down only. A null parent and a name that is not found both give null, so callers
// can test once.
Command* hybridDirectChild(const Command* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (Command* c : parent->Commands())
    if (c->Name() == name) return c;
  return nullptr;
}

// Each entry in params is one alternative; flags that belong together are joined with a plus, as
// in "taskId+out".
StaticConstraint hybridOneOf(std::vector<std::string> params, std::string description) {
  return StaticConstraint{.Kind = "one_of", .Params = std::move(params), .Description = std::move(description)};
}

// Stands in for the group when the catalog cannot be bound. The name still resolves, and running
// it returns the binding error instead of an unknown command.
std::unique_ptr<Command> hybridPublishflowStub(const errors::Error& err) {
  auto stub = std::make_unique<Command>();
  stub->Use = std::string(kULVOQMVPublishflowName);
  stub->Hidden = true;
  // With parsing on, an undeclared flag would fail before Run and hide the binding error.
  stub->DisableFlagParsing = true;
  stub->ArgsRule = cobracmd::ArbitraryArgs();
  stub->Annotations[std::string(kUlvoQMVStaticIncomplete)] = "true";
  // The error is captured by value because the command outlives the caller object it came from.
  stub->Run = [err](Command&, const cobracmd::Args&) -> cobracmd::Result { return std::unexpected(err); };
  return stub;
}

void hybridAttachPublishflow(Command* qmvCommand, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment) {
  // A `publishflow` already in place is kept, so attaching twice adds nothing.
  if (qmvCommand == nullptr || hybridDirectChild(qmvCommand, kULVOQMVPublishflowName) != nullptr) return;
  std::shared_ptr<CatalogCaller> caller = bindULVOQMVStaticCatalog(catalog, runner);
  if (caller->bindErr) {
    qmvCommand->AddCommand(hybridPublishflowStub(caller->bindErr));
    return;
  }
  std::unique_ptr<Command> group = NewPublishflowCommand(dependencies(caller, scopeHash, environment));
  // Done while the group is still owned here: if a subcommand is unexpected this throws and
  // qmvCommand is left as it was. After the move below, `group` is empty.
  attachULVOQMVStaticContracts(group.get());
  qmvCommand->AddCommand(std::move(group));
  // Reached only with a real group; the stub path returns earlier and leaves the parent's contract
  // alone.
  attachStaticContract(qmvCommand, StaticCommandContract{});
}

}  // namespace

// The same caller object makes the calls and answers the capability check, so both rest on one
// catalog. It must not be null, since its catalog revision is read below.
Dependencies dependencies(const std::shared_ptr<CatalogCaller>& caller, std::string_view scopeHash,
                                 std::string_view environment) {
  Dependencies deps;
  deps.Caller = caller;
  deps.Capability = caller;
  useULVOQMVLocalFiles(deps);
  deps.Renderer = std::make_shared<RendererFunc>(
      [](Command& cmd, const nlohmann::ordered_json& value) -> std::expected<void, errors::Error> {
        return writeSuccessEnvelopeJSONWithMeta(&cmd, value, nullptr);
      });
  // The views are copied into strings because the identity outlives the arguments. Any difference
  // in environment, scope hash or catalog revision makes a different identity.
  deps.Identity = ReceiptIdentity{.Profile = "qmv",
                                  .Environment = std::string(environment),
                                  .ScopeHash = std::string(scopeHash),
                                  .CatalogRevision = caller->catalog.CatalogRevision,
                                  .Server = std::string(mcpadapter::qmv::kToolkitService)};
  return deps;
}

void attachULVOQMVStaticContracts(Command* group) {
  attachStaticContract(group, StaticCommandContract{});
  for (Command* child : group->Commands()) {
    const std::string name = child->Name();
    // Names are checked now, not when the contract is read, which lets the last branch below stand
    // for query-template-info-by-id without naming it. A fifth subcommand in NewPublishflowCommand
    // would throw here until it is added to both places.
    if (name != "check-category" && name != "fetch-material-result" && name != "publish-from-json" &&
        name != "query-template-info-by-id") {
      // A command added to the group without a contract is a programming error.
      throw std::logic_error("unexpected ulvo-qmv publishflow command \"" + name + "\"");
    }
    // Built on first read: an invocation that never describes the group pays nothing.
    attachStaticContract(child, [name] {
      StaticCommandContract c;
      if (name == "check-category") {
        c.Idempotent = true;
        c.RequiredFlags = {{"work_dir", true}};
      } else if (name == "fetch-material-result") {
        c.Idempotent = true;
        c.Constraints.push_back(hybridOneOf(
            {"taskId+out", "batch+work_dir"},
            "Use --taskId with --out for one route, or --batch with --work_dir for isolated QMV batch polling."));
        c.OutputFields.push_back(outcomeCountsOutputField());
      } else if (name == "publish-from-json") {
        // Changes remote state and is not marked idempotent, which matches the command's own
        // refusal to publish without --yes.
        c.Mutating = true;
        c.RequiresYes = true;
        c.Constraints.push_back(hybridOneOf(
            {"input", "batch+work_dir"},
            "Use --input for one route, or --batch with --work_dir for checkpointed QMV batch publishing."));
        c.OutputFields.push_back(outcomeCountsOutputField());
      } else {
        // Marked as both mutating and idempotent: it changes something, but running it again is
        // declared to have no further effect.
        c.Mutating = true;
        c.Idempotent = true;
        c.RequiredFlags = {{"productId", true}, {"work_dir", true}};
      }
      return c;
    });
  }
}

// Used when the commands are already built and owned by the caller; it changes the first match in
// place. An invalid catalog or a list without the command is passed over silently, with no error
// to the caller.
void attachULVOQMVPublishflow(const std::vector<std::unique_ptr<Command>>& commands,
                              const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                              std::string_view environment, const ir::Catalog& catalog) {
  if (!mcpadapter::qmv::ValidateCatalog(catalog)) return;
  for (const std::unique_ptr<Command>& c : commands) {
    if (c == nullptr || c->Name() != kULVOQMVCommandName) continue;
    hybridAttachPublishflow(c.get(), catalog, runner, scopeHash, environment);
    return;
  }
}

// Makes sure the root has the QMV command with `publishflow` under it. An existing command is
// extended; otherwise the catalog's commands are built and the QMV one is moved in.
void ensureULVOQMVHybridRoot(Command* root, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment) {
  if (root == nullptr || !mcpadapter::qmv::ValidateCatalog(catalog)) return;
  if (Command* existing = hybridDirectChild(root, kULVOQMVCommandName)) {
    hybridAttachPublishflow(existing, catalog, runner, scopeHash, environment);
    return;
  }
  std::vector<cli::CommandPtr> built = cli::BuildDynamicCommands(catalog, runner, cli::newToolCommand);
  // Plain pointers for the evidence step, which runs while `built` still owns every command; once
  // one is moved out below, its entry there is empty.
  std::vector<Command*> raw;
  raw.reserve(built.size());
  for (const cli::CommandPtr& c : built) raw.push_back(c.get());
  compat::attachCompatibilityCatalogEvidence(raw, catalog);
  for (cli::CommandPtr& c : built) {
    // Only the QMV command is kept; the others built from the catalog are dropped along with
    // `built`.
    if (c == nullptr || c->Name() != kULVOQMVCommandName) continue;
    // Must come before the move, as c.get() gives nothing afterwards.
    hybridAttachPublishflow(c.get(), catalog, runner, scopeHash, environment);
    root->AddCommand(std::move(c));
    return;
  }
}

namespace {

// Picks the error shown for the missing toolkit. A bootstrap error that normalizes to a structured
// one is returned as it is; anything else is wrapped in a discovery error, with the bootstrap
// error as its cause if there was one.
errors::Error unavailableQMVError(const errors::Error& bootstrapError) {
  errors::Error normalized = bootstrapError ? normalizeBusinessDomainError(bootstrapError) : errors::Error();
  if (normalized.Find() != nullptr) return normalized;
  std::vector<std::string> actions = qmvSettingActions(reasons::kQmvCatalogUnavailable, "invalid_scoped_catalog");
  errors::Options options{errors::WithReason(reasons::kQmvCatalogUnavailable), errors::WithSubreason("invalid_scoped_catalog"),
                          errors::WithHint("Refresh the desktop account connection, then run the command again.")};
  if (!actions.empty()) options.push_back(errors::WithActions(std::move(actions)));
  if (bootstrapError) options.push_back(errors::WithCause(bootstrapError));
  return errors::NewDiscovery("QMV command surface is unavailable", options);
}

// A command that stands in for a real one: help works, and everything else returns the given
// failure.
std::unique_ptr<Command> unavailableQMVGroup(std::string use, std::string shortText, std::string longText,
                                             errors::Error failure) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText), std::move(longText));
  cmd->DisableFlagParsing = true;
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  cmd->Run = [failure](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    // Flags are not parsed here, so help is asked for in the arguments.
    if (std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
      c.Help();
      return {};
    }
    return std::unexpected(failure);
  };
  return cmd;
}

}  // namespace

// Does nothing if the command already exists, so the real one has to be attached before this is
// called.
void attachULVOQMVUnavailableRoot(Command& root, const errors::Error& bootstrapError) {
  if (root.ChildNamed(kULVOQMVCommandName, false) != nullptr) return;
  // Both the group and its child return this one error, so the answer is the same at either level.
  const errors::Error failure = unavailableQMVError(bootstrapError);
  const std::string needs =
      "The isolated QMV toolkit is loaded from the gateway only for the QMV account: Tarvo Desktop sets "
      "TARVO_TRACE_CONTEXT when it starts the agent, and the gateway must list the toolkit service " +
      std::string(mcpadapter::qmv::kToolkitService) + ". Neither was available to this run, so its commands cannot "
      "be run now; `sellbox schema ulvo-qmv` describes them once they load.";
  auto group = unavailableQMVGroup(std::string(kULVOQMVCommandName), "Isolated QMV toolkit (unavailable in this run)",
                                   "Isolated QMV toolkit: the toolkit's tools and the publishflow workflows.\n\n" + needs,
                                   failure);
  // The child has no subcommands of its own: a name such as check-category reaches it as an
  // argument, and its long text lists the four commands instead.
  group->AddCommand(unavailableQMVGroup(
      std::string(kULVOQMVPublishflowName), "Run ULVO QMV publishing workflows",
      "Run ULVO QMV publishing workflows: check-category, fetch-material-result, publish-from-json and "
      "query-template-info-by-id.\n\nUsage: sellbox ulvo-qmv publishflow <command> [flags]\n\n" + needs,
      failure));
  root.AddCommand(std::move(group));
}

// Hands the function to the app layer through a hook, so it can be reached that way only after
// this has run.
void registerULVOQMVHybridRoot() { app::setULVOQMVHybridRootImpl(&ensureULVOQMVHybridRoot); }

}  // namespace sellbox::app::ulvoqmv

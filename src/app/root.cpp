#include "app/root.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/desktop/desktop.hpp"
#include "app/system/artifact_cmd.hpp"
#include "app/system/auth_cmd.hpp"
#include "app/calls/batch_cmd.hpp"
#include "app/system/cache_cmd.hpp"
#include "app/calls/collect_cmd.hpp"
#include "app/docs/commands.hpp"
#include "app/system/doctor_cmd.hpp"
#include "app/system/file_cmd.hpp"
#include "app/system/health_cmd.hpp"
#include "app/system/memory_cmd.hpp"
#include "app/schema/schema_cmd.hpp"
#include "app/calls/task_cmd.hpp"
#include "app/system/time_cmd.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "app/frame/command_surface.hpp"
#include "app/system/local_pipeline.hpp"
#include "app/optimizeflow/optimizeflow.hpp"
#include "app/publishflow/commands.hpp"
#include "app/ulvoqmv/bridge.hpp"
#include "app/repair/precorrections.hpp"
#include "app/system/recovery_cmd.hpp"
#include "app/site/commands.hpp"
#include "app/frame/output/unknown_guidance.hpp"
#include "app/frame/commands/path_flags.hpp"
#include "app/frame/commands/version.hpp"
#include "app/workflow_cmd.hpp"
#include "cache/store.hpp"
#include "cli/buildinfo.hpp"
#include "cliapi/flags.hpp"
#include "cobracmd/command.hpp"
#include "execpipeline/tool_roads.hpp"
#include "executor/runner.hpp"
#include "pathutils/pathutils.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/handlers/handlers.hpp"
#include "strutil/strutil.hpp"
#include "transport/download.hpp"

namespace sellbox::app {
namespace {

const char* const kStaticRoots[] = {"artifact", "auth",     "batch",  "cache", "collect",     "docs",
                                    "doctor",   "file",     "health", "memory", "optimizeflow", "publishflow",
                                    "recovery", "schema",   "task",   "time",   "version",     "workflow"};

// A static group is known by its name at start-up and built only when an
// invocation reaches it (or help, schema or completion lists the tree), so
// `--version` or a tool call pays nothing for the groups it does not use.
// Constructors of command families that are not part of this build give
// nothing; the root goes on without them.
void attach(cobracmd::Command& root, std::string name, cobracmd::Command::CommandBuilder build) {
  root.AddLazyCommand(std::move(name), {}, std::move(build));
}

// Schema describes the isolated publishing flow through the frame's entry
// point; the flow's family hands it the implementation before main runs.
[[maybe_unused]] const bool ulvoQMVHybridRootRegistered = (ulvoqmv::registerULVOQMVHybridRoot(), true);

// Tool commands run the local pipeline's flows and hooks through the roads
// the command tree declares.
[[maybe_unused]] const bool toolRoadsInstalled = (cli::SetToolRoads(&execpipeline::RegistryToolRoads()), true);

// The root itself (its help or version) and the version and completion
// commands print text built into the program: they wait on nothing and read
// no cache, so they are spared the interrupt watch and the cache's format
// check, which would cost more than they do. A --jq filter or an output file
// may wait, and an interrupted filter reports itself through the watch.
bool printsBuiltInTextOnly(const cobracmd::Command& c, const GlobalFlags& flags) {
  if (!flags.JQ.empty() || !flags.Output.empty()) return false;
  if (!c.HasParent()) return true;
  if (c.Parent()->HasParent()) return false;
  const std::string name = c.Name();
  return name == "version" || name == "completion";
}

// Set before main runs, read only afterwards.
InterruptArm installedInterruptArm = nullptr;

// Once per root, before its first catalog load or command that may wait.
// `running` is the command about to run, when it is known.
void prepareForWork(RootBundle& bundle, cobracmd::Command* running = nullptr) {
  if (running != nullptr && installedInterruptArm != nullptr) installedInterruptArm(running);
  if (bundle.preparedForWork) return;
  bundle.preparedForWork = true;
  if (installedInterruptArm != nullptr) installedInterruptArm(nullptr);
  (void)bundle.cache->EnsureFormatVersion(1);
}

// Without its catalog the tool group holds only the local commands, which an
// agent would take for the whole catalog: running the group answers with the
// reason the catalog did not load, and its help says so.
void markToolGroupWithoutCatalog(cobracmd::Command& root, const std::vector<std::string>& args, bool helpAsked) {
  cobracmd::Command* group = root.ChildNamed("ulvo", false);
  const std::string stored = root.TrimmedAnnotation(kDynamicBootstrapError);
  if (group == nullptr || stored.empty()) return;
  const errors::Error cause = ensureCatalogHealthGuidance(decodeDynamicBootstrapError(stored));
  const errors::Structured* record = cause.Find();
  const std::string reason = record != nullptr && !record->Reason.empty() ? record->Reason : "catalog_load_failed";
  const std::string message = record != nullptr ? record->Message : cause.Text();
  group->Long = group->Short + "\n\nThe command catalog did not load in this run (" + reason + ": " + message +
                "), so only the local commands are listed here; the tool commands come from the Tarvo Desktop "
                "gateway's catalog. Run `sellbox health` to see what is missing.";
  group->Run = [cause](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return std::unexpected(cause); };
  // The help of a local command below the group stands on its own.
  const auto at = std::ranges::find(args, "ulvo");
  const auto next = std::find_if(at, args.end(), [](const std::string& a) { return a != "ulvo" && !a.starts_with("-"); });
  if (helpAsked && (next == args.end() || group->ChildNamed(*next, false) == nullptr)) {
    std::cerr << "Warning: the command catalog did not load (" << reason
              << "); only the local commands are listed.\n" << std::flush;
  }
}

}  // namespace

void SetInterruptArm(InterruptArm arm) { installedInterruptArm = arm; }

bool isStaticRoot(std::string_view word) {
  return std::any_of(std::begin(kStaticRoots), std::end(kStaticRoots), [&](const char* r) { return word == r; });
}


std::unique_ptr<pipeline::Engine> newPipelineEngine() {
  auto engine = pipeline::NewEngine();
  pipeline::handlers::RegisterDefaultHandlers(*engine);
  return engine;
}





bool shouldLoadDynamicCommands(const std::optional<std::vector<std::string>>& rawArgs) {
  if (!rawArgs) return true;
  std::string root = invocationRootArg(*rawArgs);
  if (root.empty()) return true;
  return !isStaticRoot(root);
}


std::unique_ptr<RootBundle> newRootCommandWithBootstrapFlags(pipeline::Engine*, const GlobalFlags* preparsed,
                                                             const std::optional<std::vector<std::string>>& rawArgs) {
  BuildInfo info = buildInfo();
  cli::SetBuildInfo(info.version, info.commit);
  cobracmd::SetEnableTraverseRunHooks(true);

  auto bundle = std::make_unique<RootBundle>();
  bundle->flags = std::make_shared<GlobalFlags>();
  GlobalFlags& g = *bundle->flags;
  g.Timeout = 60;
  g.businessSession = std::make_shared<BusinessSessionHolder>();
  g.catalogSession = std::make_shared<CatalogSessionHolder>();
  if (preparsed) {
    g.Token = preparsed->Token;
    g.Backend = preparsed->Backend;
    if (preparsed->Timeout > 0) g.Timeout = preparsed->Timeout;
  }

  bundle->root = std::make_unique<cobracmd::Command>();
  cobracmd::Command& root = *bundle->root;
  root.Use = "sellbox";
  root.Short = "Tarvo Agent CLI - AI-native command line interface";
  root.Long =
      "Tarvo Agent CLI - AI-native command line interface\n\nFor machine-readable discovery, run:\n  sellbox schema "
      "--format json";
  RootBundle* self = bundle.get();
  root.Run = [self](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (self->versionFlag) return writeVersionOutput(&c);
    c.Help();
    return {};
  };

  registerDynamicInheritedFlags(root.PersistentFlags(), g);
  cobracmd::FlagSet& pf = root.PersistentFlags();
  pf.BoolVar(&g.Debug, "debug", "v", false,
             "Enable debug logging (to logs/sellbox.log in the configuration folder; a tool call's raw request and "
             "response on stderr)");
  pf.StringVar(&g.Format, "format", "f", "auto", "Output format: auto/json/table/raw/markdown");
  pf.StringVar(&g.JQ, "jq", "", "", "jq filter expression");
  pf.StringVar(&g.Fields, "fields", "", "", "Comma-separated field selection");
  pf.StringVar(&g.Output, "output", "o", "", "Write output to file");
  pf.IntVar(&g.Timeout, "timeout", "", g.Timeout, "HTTP timeout in seconds");
  pf.StringVar(&g.CompactOutput, "compact-output", "", "auto", "Compact large Agent JSON output: auto/off/force");
  root.Flags().BoolVar(&bundle->versionFlag, "version", "", false, "Show version information");

  bundle->configFound = pathutils::ConfigDir();
  const std::string configDir = configDirectory(bundle->configFound);
  bundle->configDir = configDir;
  g.ConfigDir = configDir;
  bundle->log = std::make_shared<logging::FileLogger>(logging::Setup(configDir));
  std::shared_ptr<logging::FileLogger> log = bundle->log;
  root.PersistentPreRun = [self, log](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    if (!printsBuiltInTextOnly(c, *self->flags)) prepareForWork(*self, &c);
    if (self->flags->Debug) log->SetLevel(logging::Level::Debug);
    transport::SetDownloadTimeout(std::chrono::seconds(self->flags->Timeout));
    if (errors::Error blocked = compatibilityBlockError(&c)) return std::unexpected(blocked);
    // Every path flag is judged before the command opens anything.
    if (auto paths = checkPathFlags(c, args); !paths) return std::unexpected(paths.error());
    emitIgnoredUnknownFlagWarnings(&c);
    return {};
  };
  root.PersistentPostRun = [log](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
    (void)log->Close();
    return {};
  };

  bundle->cache = std::make_shared<cache::Store>(configDir + "/cache", [] { return std::chrono::system_clock::now(); });

  bundle->runner = newRuntimeRunner(g, log->Logger(), configDir);

  auto surface = resolveInvocationCommandSurface(&g, rawArgs);

  std::shared_ptr<cache::Store> store = bundle->cache;
  std::shared_ptr<executor::Runner> runner = bundle->runner;
  attach(root, "version", [] { return newVersionCommand(); });
  attach(root, "auth", [configDir] {
    AuthCommandDeps deps;
    deps.configDir = configDir;
    return newAuthCommand(std::move(deps));
  });
  attach(root, "cache", [store, &g] { return newCacheCommand(store, g); });
  if (surface->allows("collect")) {
    attach(root, "collect", [store, &g, runner] { return newCollectCommand(store, g, runner); });
  }
  attach(root, "schema", [store, &g, runner] { return newSchemaCommand(store, {CommandDeps{&g, runner}}); });
  attach(root, "completion", [] { return newCompletionCommand(); });
  attach(root, "health", [store, &g, configDir] {
    HealthDeps deps;
    deps.configDir = configDir;
    return newHealthCommand(store, g, std::move(deps));
  });
  attach(root, "doctor", [&g, configDir] {
    DoctorDeps deps;
    deps.configDir = configDir;
    return newDoctorCommand(g, std::move(deps));
  });
  attach(root, "file", [] { return newFileCommand(); });
  attach(root, "docs", [] { return docs::newDocsCommand(); });
  attach(root, "artifact", [] { return newArtifactCommand(); });
  attach(root, "memory", [configDir] { return newMemoryCommand(configDir); });
  attach(root, "time", [] { return newTimeCommand(); });
  attach(root, "recovery", [configDir] { return newRecoveryCommand(recovery::NewStore(configDir)); });
  attach(root, "desktop", [] { return desktop::newDesktopCommand(); });
  if (surface->allows("task")) {
    attach(root, "task", [store, &g, runner] { return newTaskCommand(store, g, runner); });
    // task, collect, batch and workflow join here with their command families.
    attach(root, "batch", [store, &g, runner] { return newBatchCommand(store, g, runner); });
    attach(root, "workflow", [store, &g, runner] { return newWorkflowCommand(store, g, runner); });
  }
  if (surface->allows("publishflow")) attach(root, "publishflow", [] { return publishflow::newPublishflowCommand(); });
  if (surface->allows("optimizeflow")) {
    attach(root, "optimizeflow", [store, &g, runner] {
      return optimizeflow::newProductOptimizeCommand({}, batchCatalogLoaderOr({}, store, g, runner));
    });
  }

  bool loadCatalog = !surface->systemOnly && !surface->err && surface->permitsRequestedRootDiscovery(rawArgs) &&
                     shouldLoadDynamicCommands(rawArgs);
  if (loadCatalog) {
    prepareForWork(*bundle);
    auto loaded = loadDynamicCommandBundle(bundle->cache.get(), g, bundle->runner, rawArgs);
    if (!loaded) {
      setDynamicBootstrapError(&root, loaded.error());
    } else {
      if (surface->allows("ulvo-qmv") && loaded->catalog) {
        ulvoqmv::attachULVOQMVPublishflow(loaded->commands, loaded->runner, loaded->scopeHash, loaded->environment,
                                          *loaded->catalog);
      }
      surface->addDynamicCommands(root, std::move(loaded->commands));
    }
  }
  // Help of the isolated toolkit is readable when its catalog is not; a run
  // keeps failing with the catalog's own error.
  const auto asksHelp = [&rawArgs] {
    return rawArgs && std::ranges::any_of(*rawArgs, [](const std::string& a) { return a == "--help" || a == "-h"; });
  };
  if (surface->allows("ulvo-qmv") && rawArgs && invocationRootArg(*rawArgs) == kULVOQMVCommandName && asksHelp()) {
    const std::string stored = root.TrimmedAnnotation(kDynamicBootstrapError);
    ulvoqmv::attachULVOQMVUnavailableRoot(root, stored.empty() ? errors::Error() : decodeDynamicBootstrapError(stored));
  }
  if (surface->allows("ulvo")) {
    publishflow::injectLocalPipelineCommands(root, site::injectSiteCommands);
    if (loadCatalog && rawArgs && invocationRootArg(*rawArgs) == "ulvo") markToolGroupWithoutCatalog(root, *rawArgs, asksHelp());
  }
  surface->addDeniedPlaceholders(root);
  surface->installHelpGuard(root);
  return bundle;
}

}  // namespace sellbox::app

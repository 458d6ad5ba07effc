// The local site commands: each checks its flags, calls one operation of
// the site builder and prints that operation's record as the data of the
// success envelope. The operations' errors keep their text, reason and exit
// code; a plain one also carries its text as the hint.
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/site/commands.hpp"
#include "app/site/flags.hpp"
#include "app/site/reasons.hpp"
#include "app/site/site_errors.hpp"
#include "app/site/site_internal.hpp"
#include "app/site/template_fetch.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/flags.hpp"
#include "sitebuilder/compile_scaffold.hpp"
#include "sitebuilder/feature.hpp"
#include "sitebuilder/manifest.hpp"
#include "sitebuilder/preview.hpp"
#include "sitebuilder/process.hpp"
#include "sitebuilder/project.hpp"
#include "sitebuilder/runner.hpp"
#include "sitebuilder/template.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;
namespace sb = sellbox::sitebuilder;

// Help text for --cwd wherever a command cannot run without it. site-preview-status words its own,
// because there --all can stand in for a directory.
constexpr const char* kCwdHelp = "Project directory (required)";

// Shared start of the commands built here. It sets only the name, the short help and the argument
// rule; the caller still has to bind flags and assign Run.
std::unique_ptr<Command> newSubcommand(std::string name, std::string shortHelp) {
  auto cmd = cobracmd::NewCommand(std::move(name), std::move(shortHelp));
  // Extra positional arguments are ignored.
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  return cmd;
}

// The command's run with its plain failures told to the caller.
cobracmd::RunFunc runTellingFailures(cobracmd::RunFunc run) {
  // The inner run is moved into the returned closure, so the wrapper owns it and can be called
  // more than once. Only the error side passes through commandError; a success comes back
  // untouched. Runs wrapped this way can return the builder's errors as they are.
  return [run = std::move(run)](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    auto result = run(c, args);
    if (!result) return std::unexpected(commandError(result.error()));
    return result;
  };
}

// Last step of the local commands: turns an operation's record into the command's result. Records
// differ in shape, so "ok" is looked up and tested for being a boolean before it is read. A record
// without it, such as the one site-manifest-update prints, goes straight to the envelope writer.
cobracmd::Result print(Command& cmd, const Json& data) {
  // A run an interrupt cut short failed for that reason, not its own: the
  // answer is the interrupted one every command gives (130, 143).
  if (const auto ok = data.find("ok"); ok != data.end() && ok->is_boolean() && !ok->get<bool>() &&
                                       cli::CommandContext().StopToken().stop_requested()) {
    // Reached only when ok is false and a stop was requested. A record with ok true is still
    // printed as a success after an interrupt, because the work did finish.
    return std::unexpected(errors::WithCondition(cmd.Name() + ": context canceled", errors::Condition::Canceled));
  }
  auto printed = writeSuccessEnvelopeJSON(&cmd, data);
  // The record goes along with the writer's error, so the reported failure can still draw on what
  // the operation recorded.
  if (!printed) return std::unexpected(reportedFailure(printed.error(), data));
  return printed;
}

// --cwd given, naming what the command needs; checked before anything is
// made in it or run there.
cobracmd::Result requireCwd(const std::string& cwd, DirNeed need) {
  // Tested before checkProjectDir so that a left-out flag answers as a missing parameter and not
  // as a directory that was not found.
  if (cwd.empty()) return std::unexpected(missingFlag("--cwd", "Pass --cwd <site project directory>, then retry."));
  // `need` picks how strict the check is: DirNeed::Directory for commands that can work on a plain
  // folder, DirNeed::Project for those that need a site project in it.
  if (auto checked = checkProjectDir(cwd, need); !checked) return std::unexpected(checked.error());
  return {};
}

// A project whose code came from a remote template installs with lifecycle
// scripts off unless the seller confirmed them. A manifest that exists but
// cannot be read gives no assurance either.
sb::InstallOptions installOptions(const std::string& cwd, bool allowScripts) {
  sb::InstallOptions options;
  // The seller's confirmation settles the matter, so the manifest is not even read and the default
  // options stand.
  if (allowScripts) return options;
  auto manifest = sb::ReadSiteManifest(cwd);
  if (manifest) {
    // A readable manifest decides by its origin: with a remoteOrigin the scripts stay off, without
    // one they run.
    options.ignoreScripts = manifest->remoteOrigin.has_value();
  } else {
    // A manifest that does not exist means no remote origin was recorded, so scripts run. Any
    // other read error, for example broken JSON, turns them off, since a remote origin could be
    // hidden behind it.
    options.ignoreScripts = !errors::Is(manifest.error(), errors::Condition::NotExist);
  }
  return options;
}

// The project directory flag and the mode/port pair of the preview commands.
struct PreviewFlags {
  // Stays empty when --cwd is left out, which is what requireCwd tests for.
  std::string cwd;
  // Same default as the --mode flag in bindPreviewFlags; change the two together.
  std::string mode = "vite";
  // Zero asks for an automatic port. Commands bound without --port keep this value, and their runs
  // do not read it.
  int port = 0;
};

// The flag set keeps the addresses of the fields of `v`, so `v` must live as long as `cmd` can
// parse. newPreviewCommand sees to that by sharing ownership with the run closure.
void bindPreviewFlags(Command& cmd, PreviewFlags& v, bool withPort) {
  cobracmd::FlagSet& f = cmd.Flags();
  f.StringVar(&v.cwd, flagnames::kFlagCwd, "", "", kCwdHelp);
  f.StringVar(&v.mode, "mode", "", "vite", "Preview mode (vite)");
  if (withPort) f.IntVar(&v.port, "port", "", 0, "Preferred port (0 = auto)");
}

// A command over the project directory --cwd names, checked as `need` asks
// before `run`.
std::unique_ptr<Command> newProjectCommand(std::string name, std::string shortHelp, DirNeed need,
                                           std::function<cobracmd::Result(Command&, const std::string&)> run) {
  auto cmd = newSubcommand(std::move(name), std::move(shortHelp));
  // Parsing writes into this string through the raw pointer and the run reads it later, after this
  // function has returned. The closure's copy of the shared_ptr keeps it alive for as long as the
  // command holds its Run.
  auto cwd = std::make_shared<std::string>();
  cmd->Flags().StringVar(cwd.get(), flagnames::kFlagCwd, "", "", kCwdHelp);
  cmd->Run = runTellingFailures([cwd, need, run = std::move(run)](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The check runs at invocation, not when the command is built, because the flag has no value
    // until the arguments are parsed.
    if (auto ok = requireCwd(*cwd, need); !ok) return ok;
    return run(c, *cwd);
  });
  return cmd;
}

// A preview command: the preview flags (--port when `withPort`), the project
// directory checked as `need` asks, then `run`.
std::unique_ptr<Command> newPreviewCommand(std::string name, std::string shortHelp, bool withPort, DirNeed need,
                                           std::function<cobracmd::Result(Command&, const PreviewFlags&)> run) {
  auto cmd = newSubcommand(std::move(name), std::move(shortHelp));
  // Held on the heap for the same reason as the string in newProjectCommand: the flags point into
  // it and the closure owns it.
  auto v = std::make_shared<PreviewFlags>();
  bindPreviewFlags(*cmd, *v, withPort);
  cmd->Run = runTellingFailures([v, need, run = std::move(run)](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A failed check returns before `run`, so the callbacks passed in can take for granted that
    // v.cwd is not empty and passed the check `need` asked for.
    if (auto ok = requireCwd(v->cwd, need); !ok) return ok;
    return run(c, *v);
  });
  return cmd;
}

}  // namespace

// Splits at commas, trims each piece and drops the blank ones, keeping the order given. For
// example " a, ,b," yields "a" and "b". Duplicates are kept.
std::vector<std::string> splitSiteList(std::string_view text) {
  std::vector<std::string> out;
  // An empty flag means no entries at all; callers test the result with empty().
  if (text.empty()) return out;
  for (const std::string& piece : strutil::Split(text, ",")) {
    std::string trimmed = strutil::Trim(piece);
    // Drops what doubled or trailing commas leave behind, so "," counts as an empty list and not
    // as two nameless features.
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// Joins --feature and --features into one list, the single flag's entries first. Both go through
// splitSiteList, so --feature also takes commas: "a,b" with "b,c" gives a, b, b, c. Repeats are
// not removed here.
std::vector<std::string> addFeatureList(std::string_view feature, std::string_view features) {
  std::vector<std::string> out = splitSiteList(feature);
  for (std::string& more : splitSiteList(features)) out.push_back(std::move(more));
  return out;
}

// Makes a project in four steps: check the target and the features, fetch a template if
// --template-id was given, create the project, then remove the download. The order matters: a bad
// target or feature is refused before the network is used.
std::unique_ptr<Command> newSiteCreateCommand() {
  auto cmd = newSubcommand("site-create", "Create a new website project from template");
  // Local to the function because only this command's closure reads it. The closure and the bound
  // flags share one instance.
  struct CreateFlags {
    std::string target, templateID, name, features;
    bool force = false;
  };
  auto v = std::make_shared<CreateFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->target, "target", "", "", "Target project directory (required)");
  f.StringVar(&v->templateID, "template-id", "", "",
              "Template ID to fetch from MCP (default: built-in react-vite-base)");
  f.StringVar(&v->name, "name", "", "", "Site name (defaults to directory basename)");
  f.StringVar(&v->features, flagnames::kFlagFeatures, "", "", "Comma-separated feature list");
  f.BoolVar(&v->force, flagnames::kFlagForce, "", false, "Force overwrite of conflicting files");
  cmd->Run = runTellingFailures([v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Blank, not merely empty: a --target made of spaces counts as left out too.
    if (strutil::Blank(v->target)) {
      return std::unexpected(missingFlag("--target", "Pass --target <new project directory>, then retry."));
    }
    // Parsed once, so that CheckCreateTarget and CreateProject judge the very same list.
    const std::vector<std::string> features = splitSiteList(v->features);
    // Everything that needs no writing is checked before a template is
    // fetched or a folder made.
    if (auto checked = sb::CheckCreateTarget(v->target, features); !checked) return std::unexpected(checked.error());
    // These stay empty without --template-id, and CreateProject then receives an empty name, an
    // empty folder and no origin, which is how the built-in template is asked for.
    std::string templateName, templatesDir;
    std::optional<sb::RemoteOrigin> origin;
    std::string downloadDir;
    if (!v->templateID.empty()) {
      // Progress goes to standard error, because standard output carries the envelope. It is
      // flushed so that the line shows before the download starts, not after it.
      c.ErrOrStderr() << "[site-create] fetching template files via MCP (template_id=" << v->templateID << ")...\n"
                      << std::flush;
      auto fetched = fetchAndExtractTemplateZip(c, v->templateID);
      // Nothing has been written to the target yet, so a failed fetch returns with the seller's
      // folder as it was.
      if (!fetched) return std::unexpected(fetched.error());
      c.ErrOrStderr() << "[site-create] extracted template to " << fetched->extractDir
                      << " (template_id=" << fetched->templateId << ")\n"
                      << std::flush;
      // The id the fetch reports is used from here on, not the flag's text, so the template name
      // and the recorded origin agree with what was downloaded.
      templateName = fetched->templateId;
      // CreateProject gets the download's root folder and the template's name separately, not
      // extractDir itself.
      templatesDir = fetched->tempDir;
      // Kept apart from templatesDir to mark a folder this run made and must delete. It stays
      // empty when nothing was downloaded.
      downloadDir = fetched->tempDir;
      // Records kind, id and checksum of the source. A remoteOrigin found in a project's manifest
      // is what later makes installOptions turn lifecycle scripts off.
      origin = sb::RemoteOrigin{"template", fetched->templateId, fetched->sha256};
    }
    // The result is kept and not returned at once, so that the cleanup below runs for a failed
    // creation as well as for a good one.
    auto created = sb::CreateProject(v->target, templateName, templatesDir, v->name, features, v->force, origin);
    // The download is only a source: it goes whatever the outcome.
    if (!downloadDir.empty()) {
      // The overload taking an error_code reports trouble there instead of throwing. A temporary
      // folder that cannot be removed therefore does not turn a created project into a failure.
      std::error_code ignored;
      std::filesystem::remove_all(downloadDir, ignored);
    }
    // Looked at only after the cleanup; moving this check up would leave the download behind
    // whenever creation fails.
    if (!created) return std::unexpected(created.error());
    return print(c, sb::CreateResultJSON(*created));
  });
  return cmd;
}

// Checks run from cheap to costly: --cwd present, at least one feature named, the directory on
// disk, and only then the merge.
std::unique_ptr<Command> newSiteAddCommand() {
  auto cmd = newSubcommand("site-add", "Add features to an existing project");
  struct AddFlags {
    std::string cwd, feature, features;
    bool force = false, allowNonProject = false;
  };
  auto v = std::make_shared<AddFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->cwd, flagnames::kFlagCwd, "", "", kCwdHelp);
  // The list comes from the builder, so the help follows the features it knows and needs no edit
  // here when one is added.
  f.StringVar(&v->feature, "feature", "", "", "Single feature to add, one of: " + sb::KnownFeatureList());
  f.StringVar(&v->features, flagnames::kFlagFeatures, "", "", "Comma-separated feature list, from: " + sb::KnownFeatureList());
  f.BoolVar(&v->force, flagnames::kFlagForce, "", false, "Force overwrite of conflicting files");
  f.BoolVar(&v->allowNonProject, "allow-non-project", "", false, "Allow merging into non-project directory");
  cmd->Run = runTellingFailures([v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Asked ahead of the feature check so that a call with no flags at all names --cwd first.
    // requireCwd below repeats the test for empty, which cannot fail by then.
    if (v->cwd.empty()) return std::unexpected(missingFlag("--cwd", "Pass --cwd <site project directory>, then retry."));
    const std::vector<std::string> features = addFeatureList(v->feature, v->features);
    // Tests the joined list and not the flags, so --features "," is answered like a flag that was
    // left out.
    if (features.empty()) {
      // One of two flags left out: the same answer as any left-out flag.
      const std::string text = "--feature or --features is required. Available: " + sb::KnownFeatureList();
      // The text doubles as the hint, so a caller that reads only the hint still sees the
      // available features.
      return std::unexpected(errors::NewValidation(
          text, {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithHint(text)}));
    }
    // Asks for a directory only, not a project: with --allow-non-project a folder without
    // package.json is a legal target, and AddFeatures is handed that flag to decide.
    if (auto ok = requireCwd(v->cwd, DirNeed::Directory); !ok) return ok;
    auto added = sb::AddFeatures(v->cwd, features, v->force, v->allowNonProject);
    if (!added) return std::unexpected(added.error());
    return print(c, sb::AddFeaturesResultJSON(*added));
  });
  return cmd;
}

std::unique_ptr<Command> newSiteDoctorCommand() {
  return newProjectCommand("site-doctor", "Diagnose project health and tool availability", DirNeed::Project,
                           [](Command& c, const std::string& cwd) {
                             // Doctor hands back a record, not a value-or-error, so what it finds
                             // wrong shows in the printed data. After the directory check, only
                             // print can make this command fail.
                             return print(c, sb::DoctorResultJSON(sb::Doctor(cli::CommandContext(), cwd)));
                           });
}

std::unique_ptr<Command> newSiteDetectCommand() {
  return newProjectCommand("site-detect", "Detect project type (React/Vite, package manager, etc.)", DirNeed::Directory,
                           [](Command& c, const std::string& cwd) {
                             // InspectProject gives a bare description with no outcome of its own,
                             // so the record is put together here. ok is a constant true: a folder
                             // that was inspected is a success whatever was found in it.
                             Json data = Json::object();
                             data["ok"] = true;
                             data["project"] = sb::ProjectInfoJSON(sb::InspectProject(cwd));
                             return print(c, data);
                           });
}

// Writes one or both addresses into the site manifest. The directory is checked here; the rest of
// the judging is left to UpdateSiteManifest.
std::unique_ptr<Command> newSiteManifestUpdateCommand() {
  auto cmd = newSubcommand("site-manifest-update", "Update .tarvo-site.json with Supabase URL or database URL");
  struct ManifestFlags {
    std::string cwd, supabaseURL, databaseURL;
  };
  auto v = std::make_shared<ManifestFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->cwd, flagnames::kFlagCwd, "", "", kCwdHelp);
  f.StringVar(&v->supabaseURL, "supabase-url", "", "",
              fmt::format("Supabase project URL (https://<ref>{})", sb::kSupabaseProjectDomain));
  f.StringVar(&v->databaseURL, "database-url", "", "", "Database URL");
  cmd->Run = runTellingFailures([v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (auto ok = requireCwd(v->cwd, DirNeed::Directory); !ok) return ok;
    // Both values are passed as given, and a flag that was left out arrives as an empty string.
    auto updated = sb::UpdateSiteManifest(v->cwd, v->supabaseURL, v->databaseURL);
    if (!updated) return std::unexpected(updated.error());
    return print(c, sb::ManifestResultJSON(*updated));
  });
  return cmd;
}

// A package manager that cannot reach its registry retries for minutes in
// silence: a project with packages to fetch has its registry asked first,
// and an unreachable one is named before anything runs.
cobracmd::Result installRegistryReached(Command& c, const std::string& projectDir) {
  // A package.json that cannot be read is not reported here: `fetches` stays false, the probe is
  // skipped, and the install that follows deals with the file.
  auto pkg = sb::ReadPackageJSON(projectDir);
  bool fetches = false;
  if (pkg) {
    // One non-empty object among the three is enough. With "dependencies": {} and one entry under
    // devDependencies the result is true; with all three empty or absent it is false, and the
    // install goes ahead without a probe.
    for (const char* key : {"dependencies", "devDependencies", "optionalDependencies"}) {
      auto it = pkg->find(key);
      fetches = fetches || (it != pkg->end() && it->is_object() && !it->empty());
    }
  }
  if (!fetches) return {};
  const std::string registry = sb::NpmRegistry();
  // The message below prints kProbe.count(), so the seconds it tells follow this constant.
  constexpr auto kProbe = std::chrono::seconds(10);
  c.ErrOrStderr() << "[site-install] checking the package registry " << registry << " ...\n" << std::flush;
  if (auto reached = sb::ProbePackageRegistry(registry, kProbe); !reached) {
    // Discovery error, reason and subreason are the ones contract() declares for site-install with
    // exit 50. Agents match on them, so change both places together.
    return std::unexpected(errors::NewDiscovery(
        fmt::format("the package registry {} cannot be reached within {} s: {}", registry, kProbe.count(),
                    reached.error().Text()),
        {errors::WithReason(reasons::kEnvironmentNotReady), errors::WithSubreason("package_registry_unreachable"),
         errors::WithHint("Check the network or the proxy (HTTPS_PROXY), or point installs at a registry this "
                          "computer reaches with TARVO_SITE_BUILDER_REGISTRY=<url>, then run site-install again; "
                          "nothing was installed.")}));
  }
  return {};
}

// Runs `work`, saying on standard error that it started and, every 15 s,
// that it still runs: an install or build is minutes of silence otherwise.
template <typename Work>
auto withProgress(Command& c, std::string_view name, std::string_view what, Work&& work) {
  // The ticker thread and this one both use the stream of the command, which must therefore
  // outlive the join in `stop`.
  std::ostream& err = c.ErrOrStderr();
  err << "[" << name << "] " << what << " (up to " << sb::kInstallTimeoutSeconds
      << " s; the package manager's output comes with the result) ...\n"
      << std::flush;
  // Guards `done`. The mutex, the condition variable and the flag are declared before the thread
  // because its closure refers to all three.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread ticker([&] {
    // Steady clock, so that a change of the system time during a long install cannot bend the
    // seconds shown.
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value: false after 15 s without an end, which prints a
    // line, true once `done` is set, which ends the loop. Work of 10 s prints no line, work of 40
    // s prints two. A spurious wake prints nothing, and a `done` set before the first wait is seen
    // at once.
    while (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return done; })) {
      // Measured from the start and not counted in steps of 15, so delays in waking or writing do
      // not add up to a wrong figure.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      err << "[" << name << "] still " << what << " (" << secs.count() << " s)\n" << std::flush;
    }
  });
  // Ends the ticker and waits for it. It has to run exactly once on each way out, since a second
  // join on the same thread is an error.
  auto stop = [&] {
    {
      // The inner block lets go of the mutex before the join. The ticker must take it again to
      // leave its wait, so joining while holding it would deadlock.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    ticker.join();
  };
  // A std::thread destroyed while still joinable ends the program, and the ticker uses locals of
  // this frame. Both the normal and the throwing path therefore stop it before leaving.
  try {
    // The result is held in a variable, so `work` must return something; a void callable does not
    // compile here.
    auto result = std::forward<Work>(work)();
    // Stopped before returning, so no "still ..." line can appear after the caller has begun to
    // print the result.
    stop();
    return result;
  } catch (...) {
    stop();
    throw;
  }
}

// Installs in three stages: directory check, registry probe, then the package manager under
// withProgress. The first two fail within seconds, before a package manager has been started.
std::unique_ptr<Command> newSiteInstallCommand() {
  auto cmd = newSubcommand("site-install", "Install project dependencies (npm/pnpm/yarn/bun)");
  struct InstallFlags {
    std::string cwd;
    bool allowScripts = false;
  };
  auto v = std::make_shared<InstallFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->cwd, flagnames::kFlagCwd, "", "", kCwdHelp);
  f.BoolVar(&v->allowScripts, "allow-scripts", "", false,
            "Run dependency install scripts also for a project created from a remote template (confirmed by "
            "the seller)");
  cmd->Run = runTellingFailures([v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (auto ok = requireCwd(v->cwd, DirNeed::Project); !ok) return ok;
    // Comes before withProgress, so an unreachable registry is answered without first announcing
    // an install.
    if (auto reached = installRegistryReached(c, v->cwd); !reached) return reached;
    auto installed = withProgress(c, "site-install", "installing dependencies", [&] {
      // The script options are worked out from the manifest at this moment, right before the
      // install, so they reflect the project as it now stands. Capturing by reference is fine
      // because withProgress calls the closure before it returns.
      return sb::InstallDependencies(cli::CommandContext(), v->cwd, installOptions(v->cwd, v->allowScripts));
    });
    // An error here means the operation could not give a record. A package manager that ran and
    // failed comes back as a record with ok false, which print turns into a failure.
    if (!installed) return std::unexpected(installed.error());
    return print(c, sb::InstallResultJSON(*installed));
  });
  return cmd;
}

std::unique_ptr<Command> newSiteBuildCommand() {
  return newProjectCommand("site-build", "Build the project (vite build with native binding recovery)", DirNeed::Project,
                           [](Command& c, const std::string& cwd) -> cobracmd::Result {
                             // A publish of the project reads dist/ under the same lock.
                             auto lock = sb::LockProjectBuild(cwd);
                             // Without the lock no build starts: a publish could otherwise read
                             // dist/ while it is being rewritten.
                             if (!lock) return std::unexpected(lock.error());
                             // `lock` is a local of this closure, so it stays in scope through the
                             // build and the printing that follows.
                             auto built = sb::RunBuild(cli::CommandContext(), cwd);
                             if (!built) return std::unexpected(built.error());
                             return print(c, sb::BuildResultJSON(*built));
                           });
}

std::unique_ptr<Command> newSitePreviewStartCommand() {
  return newPreviewCommand("site-preview-start", "Start local Vite dev server as a managed process", true,
                           DirNeed::Project, [](Command& c, const PreviewFlags& v) -> cobracmd::Result {
                             // Mode and port are passed on unchecked; 0 leaves the choice of port
                             // to StartPreview.
                             auto started = sb::StartPreview(cli::CommandContext(), v.cwd, v.mode, v.port);
                             if (!started) return std::unexpected(started.error());
                             return print(c, sb::StartPreviewResultJSON(*started));
                           });
}

std::unique_ptr<Command> newSitePreviewStopCommand() {
  return newPreviewCommand("site-preview-stop", "Stop a running preview server", false, DirNeed::Directory,
                           [](Command& c, const PreviewFlags& v) {
                             // The mode names the managed process.
                             const std::string name = v.mode.empty() ? std::string(sb::kPreviewMode) : v.mode;
                             // The stop yields a record either way. One the host refused says ok
                             // false, and print makes that the command's failure. A plain
                             // directory is enough here, so a preview can be stopped even after
                             // its package.json is gone.
                             return print(c, sb::StopResultJSON(sb::StopManagedProcess(v.cwd, name)));
                           });
}

std::unique_ptr<Command> newSitePreviewLogsCommand() {
  return newPreviewCommand("site-preview-logs", "View preview server log tail", false, DirNeed::Directory,
                           [](Command& c, const PreviewFlags& v) {
                             // Like the stop, this gives a record and not a value-or-error, and
                             // asks only that the directory exists.
                             return print(c, sb::PreviewLogsResultJSON(sb::PreviewLogs(v.cwd, v.mode)));
                           });
}

// Built by hand and not with newPreviewCommand, because here --cwd is optional and --mode does not
// exist.
std::unique_ptr<Command> newSitePreviewStatusCommand() {
  auto cmd = newSubcommand("site-preview-status", "Check preview server status");
  struct StatusFlags {
    std::string cwd;
    bool all = false;
  };
  auto v = std::make_shared<StatusFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->cwd, flagnames::kFlagCwd, "", "", "Project directory (required without --all)");
  f.BoolVar(&v->all, "all", "", false, "Show all active previews across projects");
  cmd->Run = runTellingFailures([v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // requireCwd would refuse an empty --cwd, so only a directory that was given is checked. That
    // holds with --all too: a wrong --cwd fails even though every preview was asked for.
    if (!v->cwd.empty()) {
      if (auto checked = checkProjectDir(v->cwd, DirNeed::Directory); !checked) {
        return std::unexpected(checked.error());
      }
    }
    return print(c, sb::PreviewStatusResultJSON(sb::PreviewStatus(v->cwd, v->all)));
  });
  return cmd;
}

std::unique_ptr<Command> newSitePreviewRestartCommand() {
  return newPreviewCommand("site-preview-restart", "Restart a running preview server", true, DirNeed::Project,
                           [](Command& c, const PreviewFlags& v) -> cobracmd::Result {
                             // Takes the same flags as the start and asks for a full project, not
                             // just a directory, because it has to start a server again.
                             auto restarted = sb::RestartPreview(cli::CommandContext(), v.cwd, v.mode, v.port);
                             if (!restarted) return std::unexpected(restarted.error());
                             return print(c, sb::RestartPreviewResultJSON(*restarted));
                           });
}

// What each site command prints: the record of its operation.
std::vector<StaticOutputField> outputFields(std::string_view name) {
  // Fields that several records share are described once, so their wording cannot drift apart
  // between commands.
  const StaticOutputField ok{"ok", "boolean", "Whether the operation succeeded"};
  const StaticOutputField code{"code", "string", "The outcome's code"};
  const StaticOutputField project{"project", "object", "Inspection of the project"};
  // A package manager's run: what site-install and site-build print of it.
  const std::vector<StaticOutputField> run = {
      {"packageManager", "string", "The package manager used"},
      {"npmCache", "string", "The package cache used"},
      {"durationMs", "integer", "How long the run took"},
      {"status", "string", "The run's exit status"},
      {"command", "string", "The command run"},
      {"cwd", "string", "Where it ran"},
      {"stdoutTail", "string", "The end of its standard output"},
      {"stderrTail", "string", "The end of its error output"},
      {"error", "string", "Why it failed"}};
  // Takes the head by value and appends to that copy, which leaves the shared lists unchanged and
  // lets calls nest. For site-install it gives ok and code, then the nine fields of `run`, then
  // the two of its own: thirteen in that order.
  const auto with = [](std::vector<StaticOutputField> head, const std::vector<StaticOutputField>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // site-preview-start returns this list as it is, while site-preview-restart only refers to it in
  // words, since its record nests the start as an object. The same goes for `stopped`.
  const std::vector<StaticOutputField> started = {
      ok, code, {"mode", "string", "vite"}, {"url", "string", "The preview's address"},
      {"pid", "integer", "The preview's process"}, {"logFile", "string", "Its log"},
      {"ready", "boolean", "Whether it answered before the wait ended"}};
  const std::vector<StaticOutputField> stopped = {
      ok, code, {"name", "string", "The process stopped"}, {"pid", "integer", "Its process id"},
      {"logFile", "string", "Its log"}, {"matchedKeyword", "string", "How it was found"},
      {"command", "string", "Its command line"}};
  if (name == "site-add") return {ok, code, {"features", "object", "The features applied"}, project};
  if (name == "site-doctor") {
    return {ok, {"cwd", "string", "The project directory"}, project, {"node", "object", "The Node.js found"},
            {"packageManagers", "object", "The package managers found, by name"},
            {"secretHygiene", "object", "Secrets found in the project's files"}};
  }
  if (name == "site-detect") return {ok, project};
  if (name == "site-manifest-update") {
    return {{"path", "string", "The site manifest written"}, {"value", "object", "What it holds"}};
  }
  if (name == "site-install") {
    return with({ok, code}, with(run, {{"rollupWasmOverride", "object", "The bundler override applied, if any"},
                                       {"ignoreScripts", "boolean", "true when lifecycle scripts were off"}}));
  }
  if (name == "site-build") return with({ok, code}, with(run, {{"artifacts", "array", "The files the build made"}}));
  if (name == "site-preview-start") return started;
  if (name == "site-preview-stop") return stopped;
  if (name == "site-preview-logs") {
    return {ok, {"mode", "string", "vite"}, {"running", "boolean", "Whether the preview runs"},
            {"pid", "integer", "Its process id"}, {"logFile", "string", "Its log"},
            {"logTail", "string", "The end of the log"}};
  }
  if (name == "site-preview-status") {
    return {ok, code, {"cwd", "string", "The project asked about"}, {"registry", "string", "The preview registry"},
            {"count", "integer", "Previews running"}, {"previews", "array", "Them, or null for none"}};
  }
  if (name == "site-preview-restart") {
    return {ok, code, {"mode", "string", "vite"}, {"stopped", "object", "The stop, as site-preview-stop prints it"},
            {"started", "object", "The start, as site-preview-start prints it"}};
  }
  if (name == "get-company-id") return {{"companyId", "string", "The seller's company id"}};
  if (name == "site-publish") {
    return {ok, {"htmlObxUrl", "string", "Where the page was uploaded"},
            {"publishResult", "object", "The publish tool's answer"}, {"durationMs", "integer", "Total time"},
            {"buildMs", "integer", "Build time"}, {"imageUploadMs", "integer", "Image upload time"},
            {"uploadMs", "integer", "Upload time"}, {"publishMs", "integer", "Publish time"},
            {"imagesUploaded", "integer", "Images uploaded"}, {"error", "string", "Why the publish failed"}};
  }
  if (name == "site-page-version-list") {
    return {{"success", "boolean", "The tool's own success flag"},
            {"data", "object", "The page versions as the tool lists them"}};
  }
  if (name == "site-recoverable-pages") {
    // The one command here that prints a table, so its output is described as text. contract()
    // adds the matching "format" entry to its metadata.
    return {{"[]line", "string", "A table of the pages with a version to recover (page id, name, versions)"}};
  }
  if (name == "site-version-retrieve") {
    return {ok, {"pageId", "string", "The page retrieved"}, {"pageName", "string", "Its name"},
            {"outputPath", "string", "Where its source was extracted"},
            {"filesExtracted", "integer", "Files extracted"}, {"manifest", "object", "The site manifest written"},
            {"remoteOrigin", "object", "Where the source came from (kind, id, sha256)"}};
  }
  // Any other name gets no fields. site-create lands here as well, but contract() has filled in
  // its fields by then and does not ask.
  return {};
}

// Builds what a command declares about itself from its name alone: flags, samples, output and exit
// codes. Nothing ties it to the code that runs, so a new flag check or error reason in a command
// needs its entry here too.
StaticCommandContract contract(std::string_view name) {
  StaticCommandContract c;
  // The commands that call a remote service. site-create is not among them, as it does so only
  // with --template-id; the places that need it name it separately.
  const bool remote = name == "get-company-id" || name == "site-publish" || name == "site-page-version-list" ||
                      name == "site-recoverable-pages" || name == "site-version-retrieve";
  const bool reads = name == "site-doctor" || name == "site-detect" || name == "site-preview-logs" ||
                     name == "site-preview-status" || name == "get-company-id" || name == "site-page-version-list" ||
                     name == "site-recoverable-pages";
  // Whatever is not listed in `reads` counts as changing something and as not repeatable, so a
  // command added without an entry gets the cautious answer.
  c.Mutating = !reads;
  c.Idempotent = reads;
  if (name == "site-build" || name == "site-preview-start" || name == "site-preview-restart" ||
      name == "site-publish") {
    // The project's tools come from the package registry, not from the folder.
    c.ExampleNeeds =
        "the project's dependencies installed: `sellbox ulvo storefront site-install --cwd ./my-site` fetches them "
        "from the package registry";
  }
  if (name == "site-create") {
    // The second value says whether the flag is required; the exit code for a missing flag is
    // declared only if at least one is true.
    c.RequiredFlags = {{"target", true}};
    c.Samples = {{"target", "./my-site"}, {"features", "stripe-checkout"}, {"template-id", "react-vite-base"}};
    c.OutputFields = {{"ok", "boolean", "true when the project was created"},
                      {"code", "string", "CREATE_OK"},
                      {"template", "string", "Template name used"},
                      {"target", "string", "Absolute project directory"},
                      {"filesCopied", "integer", "Template files copied"},
                      {"features", "object", "Applied features (only when --features was given)"},
                      {"manifest", "object", "Site manifest written"},
                      {"project", "object", "Inspection of the new project"}};
  } else if (name == "site-add") {
    // The program knows the features' names; their files come with the plugin.
    c.ExampleNeeds = "the site templates of the desktop's plugin, which hold each feature's files (this program ships "
                     "none); the features are: " + sb::KnownFeatureList();
    c.RequiredFlags = {{"cwd", true}};
    // "Either flag" cannot be said with RequiredFlags, so it is a constraint. The run makes the
    // same demand through the joined feature list.
    c.Constraints = {{"one_of", {"feature", "features"}, "Name the features with --feature or --features."}};
    c.Samples = {{"feature", "stripe-checkout"}, {"features", "stripe-checkout,supabase-basic"}};
  } else if (name == "site-manifest-update") {
    c.RequiredFlags = {{"cwd", true}};
    c.Constraints = {{"one_of", {"supabase-url", "database-url"}, "Name what to record with --supabase-url or --database-url."}};
    c.Samples = {{"supabase-url", fmt::format("https://abcdefghijklmnop{}", sb::kSupabaseProjectDomain)},
                 {"database-url", "postgresql://user@localhost:5432/site"}};
  } else if (name == "site-preview-status") {
    c.Constraints = {{"one_of", {"cwd", "all"}, "Name the project with --cwd, or list every preview with --all."}};
  } else if (name == "site-publish") {
    c.RequiredFlags = {{"cwd", true}, {"publish-type", true}};
    c.Samples = {{"publish-type", "desktop"}};
  } else if (name == "site-version-retrieve") {
    c.RequiredFlags = {{"page-id", true}, {"output-dir", true}};
    c.Samples = {{"page-id", "1"}, {"output-dir", "./restored-site"}};
  } else if (!remote || name == "site-page-version-list" || name == "site-recoverable-pages") {
    // Local commands with no branch of their own need just --cwd: doctor, detect, install, build
    // and the previews' start, stop, logs and restart. The two remote listings declare no required
    // flag.
    if (!remote) c.RequiredFlags = {{"cwd", true}};
  }
  // Fills in the fields only where the branches above set none, which keeps the site-create list
  // written there.
  if (c.OutputFields.empty()) c.OutputFields = outputFields(name);
  // It prints a table for a person, not the envelope.
  if (name == "site-recoverable-pages") {
    c.Metadata = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{{"format", "text"}});
  }
  // A branch may bring its own sample directory; this is the fallback for the rest.
  if (!c.Samples.contains("cwd")) c.Samples["cwd"] = "./my-site";
  // site-preview-status is named apart because it takes --cwd without requiring it, so
  // RequiredFlags does not show the flag.
  if (c.RequiredFlags.contains("cwd") || name == "site-preview-status") {
    // The examples' project folder is one a command makes.
    c.InputFiles = {{"cwd", "directory",
                     "The site project folder, as the command `sellbox ulvo storefront site-create --target ./my-site` "
                     "(or site-version-retrieve --output-dir) made it",
                     nullptr, "", "sellbox ulvo storefront site-create --target ./my-site"}};
  }
  c.ExitCodes = {{0, "success", "The operation's record is the envelope's data"}};
  // One exit code may be declared several times with different reasons: 30 covers a missing
  // directory, a file conflict and more. The reason, not the number, tells them apart.
  const auto exit = [&c](int code, const char* reason, const char* what) { c.ExitCodes.push_back({code, reason, what}); };
  if (std::ranges::any_of(c.RequiredFlags, [](const auto& kv) { return kv.second; })) {
    exit(33, reasons::kMissingRequiredParameter, "A required flag is missing");
  }
  // A record whose ok is false is printed as the failure it reports. Only
  // these records can say so: a package manager's run, a stop the host
  // refused, a publish whose build or upload failed; the others fail with an
  // error and print ok true.
  if (name == "site-install" || name == "site-build" || name == "site-preview-stop" || name == "site-publish") {
    // The counterpart of reportedFailure in print; both describe a record whose ok is false.
    c.ExitCodes.push_back(reportedFailureExit("The operation ran and failed: the record says ok false, and why"));
  }
  // site-create is left out because it has no --cwd, and the remote commands because most take
  // none either; site-publish, which does, gets the same exit declared further down.
  const bool local = !remote && name != "site-create";
  if (local) exit(30, reasons::kSiteProjectNotFound, "--cwd names no existing directory");
  // The commands that need a package.json in the directory, a narrower set than `local`: the stop,
  // logs, status and detect make do with any existing folder.
  const bool project = name == "site-add" || name == "site-doctor" || name == "site-install" || name == "site-build" ||
                       name == "site-preview-start" || name == "site-preview-restart" || name == "site-publish";
  if (project) exit(30, reasons::kSiteNotAProject, "--cwd is not a site project (no package.json)");
  if (name == "site-publish") exit(30, reasons::kSiteProjectNotFound, "--cwd names no existing directory");
  if (name == "site-add" || name == "site-build" || name == "site-manifest-update") {
    exit(30, reasons::kSiteProjectInvalid, "package.json or the site manifest is not one JSON object");
  }
  if (name == "site-add") exit(30, reasons::kSiteFileConflict, "A feature file would overwrite a different file (--force)");
  if (name == "site-create") {
    exit(30, reasons::kSiteArchiveTooLarge,
         "The --template-id archive lists more than 5,000 entries or more than 256 MiB of files");
  }
  if (name == "site-add" || name == "site-create") {
    exit(30, reasons::kInvalidInputFile, "A feature template's manifest of the plugin does not read");
    exit(50, reasons::kEnvironmentNotReady, "The plugin's site templates lack a feature named");
  }
  if (name == "site-manifest-update") exit(30, reasons::kSiteManifestMissing, "The project has no .tarvo-site.json");
  if (name == "site-create" || name == "site-version-retrieve") {
    exit(30, reasons::kSiteTargetExists, "Something is already at the target directory");
  }
  if (name == "site-create" || name == "site-add" || name == "site-manifest-update" ||
      name == "site-preview-start" || name == "site-preview-restart" || name == "site-publish") {
    exit(30, reasons::kInvalidParameterValue, "A flag's value is refused; the message names it");
  }
  if (name == "site-install") {
    exit(50, reasons::kEnvironmentNotReady,
         "The package registry the install would fetch from cannot be reached (subreason "
         "package_registry_unreachable); the message names it, nothing was installed");
  }
  if (name == "site-install" || name == "site-build") {
    // The two codes follow the shell's habit of 128 plus the signal number: SIGINT is 2, giving
    // 130, and SIGTERM is 15, giving 143. The reason is the same for both.
    exit(130, reasons::kCliWaitCancelled, "Interrupted (SIGINT) while the package manager ran");
    exit(143, reasons::kCliWaitCancelled, "Stopped (SIGTERM) while the package manager ran");
  }
  if (name == "site-preview-start" || name == "site-preview-restart" || name == "site-publish" ||
      name == "site-build") {
    exit(30, reasons::kSiteToolMissing, "A tool the project needs is missing (site-install installs it)");
  }
  if (name == "site-preview-start" || name == "site-preview-restart") {
    exit(30, reasons::kSitePreviewNotReady, "The preview exited before it was ready; the log says why");
  }
  if (name == "site-publish") {
    exit(30, reasons::kSiteBuildFailed, "The build made no page");
    addRemoteWriteClaimExits(c.ExitCodes);
  }
  if (name == "site-version-retrieve") {
    exit(30, reasons::kNotFound, "--page-id is not among the recoverable pages");
    exit(30, reasons::kSiteArchiveTooLarge,
         "The source archive is larger than its cap, or its directory lists more than 5,000 entries or more than "
         "256 MiB of files");
  }
  // site-create joins the remote commands here because --template-id fetches its template through
  // the gateway. Without that flag these exits do not arise.
  if (remote || name == "site-create") {
    c.ExitCodes.push_back({20, reasons::kDesktopNotAttached, "TARVO_GATEWAY_TOKEN is not set (remote tool calls)"});
    c.ExitCodes.push_back({13, reasons::kTransportError, "The gateway could not be reached"});
    exit(13, reasons::kGatewayHttpError, "The gateway answered an HTTP error (status and its words in the error)");
    // A publish declares the limit with its write claims.
    if (name != "site-publish") {
      exit(11, reasons::kMcpRateLimited,
           "The service's rate limit turned a call away: run the same command after error.retry_after_ms");
    }
    // A publish's uploads that fail are its record's ok false, and a page
    // write the gateway failed may have reached the service (its outcome is
    // unknown): neither ends the publish with 12.
    if (name != "site-publish") {
      exit(12, reasons::kGatewayError, "The gateway reported the call failed (its words in the error)");
      exit(12, reasons::kMcpInvalidResponse, "The service's answer is not what the command reads");
    }
    exit(11, reasons::kMcpUpstreamRejected, "The service refused the call");
  }
  // Declared last and for every command, whatever its name.
  exit(70, reasons::kCliUnclassifiedError, "A fault of the program");
  return c;
}

void injectSiteCommands(Command& storefront) {
  // Built when an invocation reaches them or a listing asks: most
  // invocations touch none of the seventeen.
  const auto add = [&storefront](const char* name, Command::CommandBuilder build) {
    // The catalog's own tool of the same path answers first: one entry, not
    // two (the local command's help tells of the catalog tool).
    if (storefront.ChildNamed(name, false) != nullptr) return;
    // The builder runs later, when the command is first needed, so it may keep only what outlives
    // this function: the name, which is a string literal at each call, and its own copy of the
    // inner builder.
    storefront.AddLazyCommand(name, {}, [name, inner = std::move(build)] {
      auto cmd = inner();
      // Only commands whose contract lists an input directory have a --cwd flag to describe, so
      // the contract is asked first. site-create, for one, has none.
      if (!contract(name).InputFiles.empty()) (void)describeInputFileFlag(*cmd, "cwd", "Directory");
      // The contract too is built on demand, so running a command does not pay for it here. The
      // name is copied into a string that the closure owns.
      attachStaticContract(cmd.get(), [name = std::string(name)] { return contract(name); });
      return cmd;
    });
  };
  // Shorthand for remote commands that bind no flags: a name, a help line and a ready-made run are
  // enough.
  const auto page = [&add](const char* name, const char* shortHelp, cobracmd::RunFunc run) {
    add(name, [name, shortHelp, run = std::move(run)] {
      auto cmd = newSubcommand(name, shortHelp);
      // Copied, not moved: the builder's captures are const, and the copy leaves them whole should
      // it be called again.
      cmd->Run = run;
      return cmd;
    });
  };
  add("site-create", newSiteCreateCommand);
  add("site-add", newSiteAddCommand);
  add("site-doctor", newSiteDoctorCommand);
  add("site-detect", newSiteDetectCommand);
  add("site-manifest-update", newSiteManifestUpdateCommand);
  add("site-install", newSiteInstallCommand);
  add("site-build", newSiteBuildCommand);
  add("site-preview-start", newSitePreviewStartCommand);
  add("site-preview-stop", newSitePreviewStopCommand);
  add("site-preview-logs", newSitePreviewLogsCommand);
  add("site-preview-status", newSitePreviewStatusCommand);
  add("site-preview-restart", newSitePreviewRestartCommand);
  // The catalog lists a tool of this path too; this command takes its place.
  add("get-company-id", [] {
    auto cmd = newSubcommand("get-company-id", "Get company ID via tw_get_company_id MCP tool");
    cmd->Long = "Get company ID via tw_get_company_id MCP tool.\n\nThis local command takes the place of the catalog "
                "tool `sellbox ulvo storefront get-company-id` where the catalog lists one.";
    cmd->Run = runGetCompanyID;
    return cmd;
  });
  add("site-publish", newSitePublishCommand);
  page("site-page-version-list", "List page versions via tw_page_info_list MCP tool", runSitePageVersionList);
  page("site-recoverable-pages", "List pages that have recoverable versions with source zip",
       runSiteRecoverablePages);
  add("site-version-retrieve", newSiteVersionRetrieveCommand);
}

}  // namespace sellbox::app::site

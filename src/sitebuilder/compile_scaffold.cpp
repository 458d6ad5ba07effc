/*
 * Prepares a project for a dedicated Vite build and runs that build. RunCompileBuild calls
 * EnsureCompileScaffold, which adjusts package.json, reads from it which of two Vite plugins the
 * project names, and fills the embedded template to match; the relative path it returns goes
 * straight onto the npx command line. Scaffold problems travel as errors, while a failed Vite run
 * is folded into BuildResult. LockProjectBuild and RequireCompileTool are not called from here, so
 * a caller that wants exclusion or the early refusal has to call them before building.
 */
#include "sitebuilder/compile_scaffold.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/project.hpp"
#include "sitebuilder/reasons.hpp"
#include "sitebuilder/runner.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::sitebuilder {
namespace embedded {
extern const char kSbCompileConfig[];
extern const std::size_t kSbCompileConfigSize;
}  // namespace embedded

namespace {


// The search resumes behind the inserted text, so a replacement that contains the searched word is
// not expanded again and the loop ends. The searched word must not be empty, since an empty one
// matches everywhere.
void sbcReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Only the key counts, not its value, so a version of 1 or "" still names the package. A section
// that is missing or is an array names nothing.
bool sbcNames(const nlohmann::ordered_json& pkg, const char* section, const char* name) {
  const auto* deps = jsonstrict::Member(pkg, section);
  return deps != nullptr && deps->is_object() && deps->contains(name);
}

}  // namespace

// Built from pointer and size, so no terminator is looked for; the view stays valid for the whole
// run because it points at static storage.
std::string_view CompileConfigTemplate() { return {embedded::kSbCompileConfig, embedded::kSbCompileConfigSize}; }

std::expected<void, errors::Error> ensureEsmPackageType(const std::string& projectDir) {
  const auto path = pathutils::JoinPath(projectDir, "package.json");
  auto text = pathutils::ReadFile(path);
  if (!text) return {};
  auto pkg = jsonstrict::Decode(*text);
  if (!pkg || !pkg->is_object()) return {};
  // Returning before the encode keeps a package that is already a module byte for byte; encoding
  // it would sort its keys and change its layout.
  if (auto type = pkg->find("type"); type != pkg->end() && type->is_string() && type->get<std::string>() == "module") {
    return {};
  }
  (*pkg)["type"] = "module";
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.sort_keys = true;
  opts.escape_html = true;
  return WriteProjectFile(path, jsonstrict::Encode(*pkg, opts));
}

CompilePlugins detectCompilePlugins(const std::string& projectDir) {
  auto pkg = ReadPackageJSON(projectDir);
  if (!pkg) return {};
  CompilePlugins found;
  // Each flag is combined with its earlier value, so a hit in dependencies is not lost when
  // devDependencies lacks the name.
  for (const char* section : {"dependencies", "devDependencies"}) {
    found.react = found.react || sbcNames(*pkg, section, "@vitejs/plugin-react");
    found.tailwind = found.tailwind || sbcNames(*pkg, section, "@tailwindcss/vite");
  }
  return found;
}

// The import and the plugin call of one package are switched by the same flag, since a call
// without its import would break the configuration. A plugin left out becomes an empty line, as
// only the placeholder is replaced and its newline stays.
std::string generateCompileConfig(bool react, bool tailwind) {
  std::string text(CompileConfigTemplate());
  sbcReplaceAll(text, "__REACT_IMPORT__", react ? "import react from '@vitejs/plugin-react'" : "");
  sbcReplaceAll(text, "__TAILWIND_IMPORT__", tailwind ? "import tailwindcss from '@tailwindcss/vite'" : "");
  sbcReplaceAll(text, "__REACT_PLUGIN__", react ? "    react()," : "");
  sbcReplaceAll(text, "__TAILWIND_PLUGIN__", tailwind ? "    tailwindcss()," : "");
  return text;
}

// The configuration is written anew on each call, so edits made to it by hand do not last, and a
// plugin added to package.json since the last build is picked up.
std::expected<std::string, errors::Error> EnsureCompileScaffold(const std::string& projectDir) {
  const auto dir = pathutils::JoinPath(projectDir, kCompileConfigDir);
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create .tarvo dir", made.error()));
  }
  if (auto esm = ensureEsmPackageType(projectDir); !esm) return std::unexpected(esm.error());
  const auto plugins = detectCompilePlugins(projectDir);
  const auto text = generateCompileConfig(plugins.react, plugins.tailwind);
  // The path is kept relative for the caller, because the build command runs inside the project;
  // only the write below needs it joined to projectDir.
  const auto rel = pathutils::JoinPath(kCompileConfigDir, kCompileConfigFile);
  if (auto w = WriteProjectFile(pathutils::JoinPath(projectDir, rel), text); !w) {
    return std::unexpected(errors::Wrapf("write compile config", w.error()));
  }
  return rel;
}

std::expected<pathutils::FileLock, errors::Error> LockProjectBuild(const std::string& projectDir) {
  // The directory is created here as well, because the lock may be taken before any scaffold has
  // been written.
  const auto dir = pathutils::JoinPath(projectDir, kCompileConfigDir);
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create .tarvo dir", made.error()));
  }
  auto lock = pathutils::FileLock::Acquire(pathutils::JoinPath(dir, "build.lock"));
  if (!lock) return std::unexpected(errors::Wrapf("lock the project's build", lock.error()));
  return lock;
}

std::expected<void, errors::Error> RequireCompileTool(const std::string& projectDir) {
  if (PathExists(pathutils::JoinPath(projectDir, "node_modules/vite/package.json"))) return {};
  // A Plug'n'Play install keeps no node_modules, so site-install cannot make
  // the one the publish build runs from: the step names the linker that does.
  if (PlugAndPlayInstall(projectDir)) {
    return std::unexpected(SiteRefusal(
        reasons::kSiteToolMissing,
        "vite is not installed in the project's node_modules: its install is Plug'n'Play (a .pnp loader, no "
        "node_modules), and the publish build runs the project's own node_modules/vite",
        "Add \"nodeLinker: node-modules\" to .yarnrc.yml in " + strutil::Quote(projectDir) +
            ", run site-install --cwd " + strutil::Quote(projectDir) + ", then retry."));
  }
  return std::unexpected(SiteRefusal(reasons::kSiteToolMissing,
                                     "vite is not installed in the project (node_modules/vite is missing)",
                                     "Run `sellbox ulvo storefront site-install --cwd " + strutil::Quote(projectDir) + "`, then retry."));
}

std::expected<BuildResult, errors::Error> RunCompileBuild(const ctx::Context& context, const std::string& projectDir) {
  auto rel = EnsureCompileScaffold(projectDir);
  if (!rel) return std::unexpected(errors::Wrapf("compile scaffold", rel.error()));
  // The clock starts after the scaffold is written, so durationMs leaves that work out. A steady
  // clock is not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto run =
      RunProjectCommand(context, projectDir, "npx", {"--no-install", "vite", "build", "--config", *rel},
                        kCompileBuildTimeoutSeconds);
  BuildResult result;
  // Directories are listed because they exist, not because this run made them, so a failed build
  // can still report artifacts.
  for (const char* dir : {"dist", "build"}) {
    if (IsDirectory(pathutils::JoinPath(projectDir, dir))) result.artifacts.emplace_back(dir);
  }
  result.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  result.ok = run.ok;
  result.code = run.ok ? "COMPILE_BUILD_OK" : "COMPILE_BUILD_FAILED";
  result.packageManager = "npx";
  // The move comes last because ok and code above are still read from run.
  result.command = std::move(run);
  return result;
}

}  // namespace sellbox::sitebuilder

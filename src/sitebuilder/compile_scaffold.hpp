// The single-file compile of a site project: the project is made an ES
// module package, a dedicated Vite configuration is written into its .tarvo
// directory, and Vite builds with that configuration into one
// dist/index.html with every script and style sheet inlined and hash routing,
// independently of the project's own configuration and build script.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/preview.hpp"

namespace sellbox::sitebuilder {

inline constexpr int kCompileBuildTimeoutSeconds = 600;
inline constexpr const char* kCompileConfigDir = ".tarvo";
inline constexpr const char* kCompileConfigFile = "vite.compile.config.mjs";

// The carried configuration text, placeholders still in it.
[[nodiscard]] std::string_view CompileConfigTemplate();

struct CompilePlugins {
  bool react = false;     // @vitejs/plugin-react is a dependency
  bool tailwind = false;  // @tailwindcss/vite is a dependency
};

// Sets package.json's `type` to "module" (sorted keys, two-space indent, no
// final newline); a missing or unparsable package.json is left alone.
[[nodiscard]] std::expected<void, errors::Error> ensureEsmPackageType(const std::string& projectDir);
// Both false when package.json cannot be read.
[[nodiscard]] CompilePlugins detectCompilePlugins(const std::string& projectDir);
[[nodiscard]] std::string generateCompileConfig(bool react, bool tailwind);

// Writes the scaffold; returns the configuration's path relative to the
// project (".tarvo/vite.compile.config.mjs").
[[nodiscard]] std::expected<std::string, errors::Error> EnsureCompileScaffold(const std::string& projectDir);
// One build of a project at a time: held from a build until what it made is
// read, so that no run reads dist/ while another one writes it. The lock
// file is .tarvo/build.lock; it goes when the lock is released.
[[nodiscard]] std::expected<pathutils::FileLock, errors::Error> LockProjectBuild(const std::string& projectDir);
// The project's own Vite (node_modules/vite, put there by site-install):
// the compile runs that one and never lets npx fetch a package. Refused
// with site_tool_missing, naming site-install, when it is not there.
[[nodiscard]] std::expected<void, errors::Error> RequireCompileTool(const std::string& projectDir);
// Fails only when the scaffold cannot be written ("compile scaffold: %w"); a
// build that fails is COMPILE_BUILD_FAILED inside the result.
[[nodiscard]] std::expected<BuildResult, errors::Error> RunCompileBuild(const ctx::Context& context,
                                                                        const std::string& projectDir);

}  // namespace sellbox::sitebuilder

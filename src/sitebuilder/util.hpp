// Ground of the site builder: the settings it reads from the environment,
// the lookup of templates and features in the plugin roots, and small path,
// port, readiness and file operations. Every call reads the environment
// afresh; nothing here keeps state.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace sellbox::sitebuilder {

// The registry used when neither the site builder's variable nor
// npm_config_registry names one.
inline constexpr const char* kBuiltinNpmRegistry = "https://registry.npmjs.org/";

// The durable workspace directory the host agent gave the site builder.
struct WorkspaceRoot {
  std::string envName;  // the variable that supplied it
  std::string path;     // its value made absolute
};

[[nodiscard]] std::string NpmRegistry();
[[nodiscard]] std::vector<int> ReservedHostPorts();
[[nodiscard]] std::vector<std::string> HostProcessKeywords();
// The root of the site builder's caches: TARVO_SITE_BUILDER_TMP, else
// "tarvo-site-builder" in the user's cache directory (a name with the user
// id in the temporary directory when there is no home). Only named here;
// ProjectCommandEnv makes it private before a child uses it.
[[nodiscard]] std::string RuntimeTmpRoot();
[[nodiscard]] std::optional<WorkspaceRoot> ResolveWorkspaceRoot();
// Comma-separated pieces that are decimal integers above 0, in order; the
// rest dropped silently.
[[nodiscard]] std::vector<int> parseIntList(const std::string& text);

struct SourceLookup {
  std::string dir;                 // empty when no candidate exists
  std::vector<std::string> tried;  // every candidate path, in order
};

// The plugin root variable (made absolute), then the parent of the running
// executable's directory; exact duplicates dropped.
[[nodiscard]] std::vector<std::string> PluginRootCandidates();
[[nodiscard]] SourceLookup FindTemplateSource(const std::string& name);
[[nodiscard]] SourceLookup FindFeatureSource(const std::string& name);
// templatesDir (when not empty) joined with the name first, then the plugin roots.
[[nodiscard]] SourceLookup FindTemplateSourceWithOverride(const std::string& name, const std::string& templatesDir);

// `text`, a project file, decoded as one JSON object; otherwise a
// site_project_invalid refusal "<what>: <why>" whose next step is `fix`.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> DecodeProjectJSONObject(std::string_view text,
                                                                                           const std::string& what,
                                                                                           const std::string& fix);
// Whether `path` is `root` or lies below it, by the relative path between them.
[[nodiscard]] bool IsPathInside(const std::string& path, const std::string& root);
// `path` made absolute and lexically normal, without a trailing slash; when
// the working directory cannot be read, `path` itself so cleaned.
[[nodiscard]] std::string AbsolutePath(const std::string& path);
// The first 16 hex digits of the SHA-256 of the absolute path.
[[nodiscard]] std::string StablePathHash(const std::string& path);
// A TCP listener on 127.0.0.1 at the port can be opened.
[[nodiscard]] bool CanListen(int port);
// The first free port from start (5173 when 0 or less) to start + 99, past
// the reserved ones; else one the system assigns.
[[nodiscard]] std::expected<int, errors::Error> FindAvailablePort(int start);
// GETs the URL until a reply below 500 arrives (true) or the timeout (15 s
// when zero or less) passes (false).
[[nodiscard]] bool WaitForHTTP(const std::string& url, std::chrono::milliseconds timeout);
// One GET of a package registry through the proxy the environment names,
// as the package manager would reach it: any HTTP answer counts as reached;
// a failure to get one within the timeout gives its cause.
[[nodiscard]] std::expected<void, errors::Error> ProbePackageRegistry(const std::string& url,
                                                                     std::chrono::milliseconds timeout);
// Every entry under root that is not a directory, depth first in name order;
// what cannot be read is skipped.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ListFiles(const std::string& root);
struct CopyCount {
  int files = 0;
  std::optional<errors::Error> error;  // the first failure; the count is of files written before it
};
// Copies the tree (directories 0755, files 0644, links followed).
[[nodiscard]] CopyCount CopyDirectory(const std::string& source, const std::string& target);
// A project file replaced whole through a temporary and a rename, so a full
// disk or a crash never leaves it cut short; an existing file keeps its mode
// (new ones 0644 under the umask). With `sync` false the data is not forced
// to disk (files a rerun rewrites anyway).
[[nodiscard]] std::expected<void, errors::Error> WriteProjectFile(const std::string& path, std::string_view text,
                                                                  bool sync = true);
// How WriteJSON lays out objects: free maps (a parsed file) in ascending
// byte order of their keys, records in the order they were built.
enum class JSONMembers { Sorted, Stored };
// Two-space indented JSON with "<", ">" and "&" escaped and a final newline,
// written in place with mode 0644 (created or truncated).
[[nodiscard]] std::expected<void, errors::Error> WriteJSON(const std::string& path,
                                                           const nlohmann::ordered_json& value,
                                                           JSONMembers members = JSONMembers::Sorted);
// The path exists (links followed) and is a directory.
[[nodiscard]] bool IsDirectory(const std::string& path);
// Any file-system entry (links not followed) exists at the path.
[[nodiscard]] bool PathExists(const std::string& path);

}  // namespace sellbox::sitebuilder

// The agent workspace of store analytics: one directory, named by
// --workspace-root or TARVO_WORKSPACE_ROOT, inside which every store
// analytics file lives. Paths from flags, plans and manifests are resolved
// against it and must stay inside it, also through symbolic links.
// Nothing here writes to the file system; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::storeengine {

// A resolved workspace path: `Absolute` is the form to open (links of its
// existing part resolved), `Relative` the form files store (forward
// slashes, no leading "./").
struct LocalStoreAnalyticsResolvedPath {
  std::string Absolute;
  std::string Relative;
};

// Whether resolveRelative checks that the path exists: inputs require it,
// outputs about to be written do not.
enum class PathPresence { Required, Optional };

struct LocalStoreAnalyticsWorkspace {
  // Absolute, cleaned, every symbolic link resolved.
  std::string Root;
  // "sha256:" + 64 lower-case hex digits over Root with "/" separators,
  // lower-cased.
  std::string Fingerprint;

  // `label` names the input in messages ("--plan", "bundle output", ...).
  [[nodiscard]] std::expected<LocalStoreAnalyticsResolvedPath, errors::Error> resolveRelative(
      std::string_view path, std::string_view label, PathPresence presence) const;
};

// The usage text of the --workspace-root flag.
inline constexpr std::string_view kLocalStoreAnalyticsWorkspaceRootUsage =
    "Absolute Tarvo workspace root (overrides TARVO_WORKSPACE_ROOT)";

// `flagValue` is the --workspace-root value ("" when not given); a blank
// value falls back to TARVO_WORKSPACE_ROOT. The file-system root and the home
// directory itself are refused (`workspace_root_too_broad`).
[[nodiscard]] std::expected<LocalStoreAnalyticsWorkspace, errors::Error> resolveLocalStoreAnalyticsWorkspace(
    std::string_view flagValue);

// Resolves the links of the longest existing leading part of an absolute
// path and appends the missing tail as written.
[[nodiscard]] std::expected<std::string, errors::Error> resolveLocalStoreAnalyticsPathPreservingTail(
    std::string_view path);

// Whether `path` is `root` itself or lies below it (lexical comparison of
// absolute, cleaned paths).
[[nodiscard]] bool localStoreAnalyticsPathWithin(std::string_view path, std::string_view root);

// Drive-letter ("C:\", "c:/") and network-share ("\\", "//") shapes.
[[nodiscard]] bool looksLikeForeignAbsolutePath(std::string_view path);

// Validation error `workspace_path_invalid`: "<label> path \"<path>\" is
// invalid: <cause>".
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsPath(std::string_view label, std::string_view path,
                                                           const errors::Error& cause);

// Opens `absolutePath` (a path resolveRelative returned) with open(2)
// `flags` (O_CLOEXEC and O_NOFOLLOW added; O_CREAT files get mode 0600) and then checks
// the real path of the opened descriptor, so a link swapped in after the
// check cannot lead outside the workspace. Returns the descriptor, which
// the caller closes; an escape is `workspace_symlink_escape` under `label`.
[[nodiscard]] std::expected<int, errors::Error> openLocalStoreAnalyticsWorkspaceFile(
    const LocalStoreAnalyticsWorkspace& workspace, const std::string& absolutePath, std::string_view label,
    int flags);

}  // namespace sellbox::storeengine

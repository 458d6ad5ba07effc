/*
 * Resolves the workspace root once, then turns path text into absolute and relative paths below
 * it. Text is judged first (blank, control characters, absolute shapes, ".."), then symbolic links
 * are resolved, and containment is compared on the resolved form. That comparison is purely
 * lexical, so it holds only because Root and the path have both been through realpath. Opening a
 * file repeats the containment check on the descriptor itself, since the tree can change between
 * resolving and opening. Failures come back as error values.
 */
#include "storeengine/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "pathutils/pathutils.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/casemap.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/input.hpp"
#include "validate/path.hpp"

namespace sellbox::storeengine {
namespace {

// An empty subreason or hint is left off the error, so the "workspace context is required" refusal
// carries a reason and a hint but no subreason.
errors::Error sawsWsRefusal(std::string message, std::string_view subreason, std::string_view hint = {},
                            std::string_view reason = reasons::kInvalidParameterValue) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::string(subreason)));
  if (!hint.empty()) options.push_back(errors::WithHint(std::string(hint)));
  return errors::NewValidation(std::move(message), options);
}

std::string sawsWsLabelled(std::string_view label, std::string_view tail) {
  std::string out(label);
  out += tail;
  return out;
}

// realpath needs every component to exist, so a dangling link fails here with the errno of its
// missing target.
std::expected<std::string, errors::Error> sawsWsRealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(errors::FromErrno("realpath", path, errno));
  return validate::CleanPath(buffer);
}

// "/a/b" gives "/a", "/a" gives "/" and "/" gives "/" again. The loop in
// resolveLocalStoreAnalyticsPathPreservingTail relies on that last fixed point to stop.
std::string sawsWsParent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Lexical relative path from root to path, both absolute and clean; nothing
// when path lies outside root ("..", "../x").
std::optional<std::string> sawsWsRelative(std::string_view path, std::string_view root) {
  if (path == root) return std::string(".");
  // This root already ends in its separator, so the general test below would look for a second
  // slash and reject "/x".
  if (root == "/") {
    if (!path.starts_with("/")) return std::nullopt;
    return std::string(path.substr(1));
  }
  // The slash after the prefix keeps siblings out: against "/a/b", "/a/b/c" gives "c", while
  // "/a/bc" has 'c' at that position and is outside.
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

// The cause goes in twice: as text in the message for the reader, and attached as an error for
// callers that inspect it.
errors::Error invalidLocalStoreAnalyticsPath(std::string_view label, std::string_view path,
                                             const errors::Error& cause) {
  std::string message = std::string(label) + " path " + strutil::Quote(path) + " is invalid: " + cause.Text();
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithSubreason("workspace_path_invalid"),
                                                    errors::WithCause(cause)});
}

bool looksLikeForeignAbsolutePath(std::string_view path) {
  std::string_view text = strutil::TrimView(path);
  if (text.starts_with("\\\\") || text.starts_with("//")) return true;
  // A drive letter counts only with a separator after the colon: "C:/x" matches, while "C:" and
  // "C:x" do not.
  if (text.size() >= 3) {
    char letter = text[0];
    bool ascii = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
    if (ascii && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return true;
  }
  return false;
}

// Compares text only and resolves no links, so a caller that cares about links must pass resolved
// paths. An empty or relative argument is never within anything.
bool localStoreAnalyticsPathWithin(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty() || path[0] != '/' || root[0] != '/') return false;
  return sawsWsRelative(validate::CleanPath(path), validate::CleanPath(root)).has_value();
}

std::expected<std::string, errors::Error> resolveLocalStoreAnalyticsPathPreservingTail(std::string_view pathText) {
  const std::string path = validate::CleanPath(pathText);
  struct stat info {};
  // lstat sees the link itself, so a dangling link counts as existing and fails in realpath. With
  // stat it would look missing, and its name would be appended as an ordinary tail.
  if (::lstat(path.c_str(), &info) == 0) return sawsWsRealPath(path);
  // Only ENOENT means "not there yet"; other failures, such as a denied directory, say nothing
  // about the tail and are returned.
  if (errno != ENOENT) return std::unexpected(errors::FromErrno("lstat", path, errno));
  std::vector<std::string> missing;
  std::string current = path;
  // Climbs until a parent exists, collecting names from the end. If only "/w" exists,
  // "/w/new/dir/out.json" collects out.json, dir, new, and the reverse walk below puts them back
  // in order.
  for (;;) {
    std::string parent = sawsWsParent(current);
    if (parent == current) {
      return std::unexpected(errors::New("cannot resolve existing parent for " + strutil::Quote(pathText)));
    }
    missing.emplace_back(pathutils::SlashBase(current));
    if (::lstat(parent.c_str(), &info) == 0) {
      auto resolved = sawsWsRealPath(parent);
      if (!resolved) return std::unexpected(resolved.error());
      std::string out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A resolved parent of "/" already ends in a slash and must not get another.
        if (out.empty() || out.back() != '/') out += '/';
        out += *it;
      }
      return validate::CleanPath(out);
    }
    if (errno != ENOENT) return std::unexpected(errors::FromErrno("lstat", parent, errno));
    current = parent;
  }
}

std::expected<LocalStoreAnalyticsWorkspace, errors::Error> resolveLocalStoreAnalyticsWorkspace(
    std::string_view flagValue) {
  static constexpr std::string_view kLabel = "--workspace-root";
  std::string text = strutil::Trim(flagValue);
  if (text.empty()) text = strutil::EnvTrimmed("TARVO_WORKSPACE_ROOT");
  if (text.empty()) {
    return std::unexpected(sawsWsRefusal("workspace context is required", {},
                                         "Run inside Tarvo Desktop or pass --workspace-root /absolute/path/to/workspace.",
                                         "workspace_context_required"));
  }
  if (auto checked = validate::RejectControlChars(text); !checked) {
    return std::unexpected(invalidLocalStoreAnalyticsPath(kLabel, text, checked.error()));
  }
  if (text[0] != '/') {
    return std::unexpected(sawsWsRefusal("--workspace-root must be an absolute path", "workspace_root_not_absolute",
                                         "Pass the absolute Tarvo workspace directory."));
  }
  // Links are resolved before the directory and breadth checks, so a link to "/" is judged as "/"
  // and not by its own name.
  auto resolved = sawsWsRealPath(validate::CleanPath(text));
  if (!resolved) return std::unexpected(invalidLocalStoreAnalyticsPath(kLabel, text, resolved.error()));
  struct stat info {};
  if (::stat(resolved->c_str(), &info) != 0) {
    return std::unexpected(invalidLocalStoreAnalyticsPath(kLabel, text, errors::FromErrno("stat", *resolved, errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(sawsWsRefusal("--workspace-root must identify a directory", "workspace_root_not_directory"));
  }
  if (auto scoped = pathutils::RefuseBroadWorkspaceRoot(*resolved); !scoped) {
    return std::unexpected(sawsWsRefusal("--workspace-root must be a project directory: " + scoped.error().Text(),
                                         "workspace_root_too_broad",
                                         "Pick a project directory as the workspace root, for example "
                                         "--workspace-root /absolute/path/to/project."));
  }
  LocalStoreAnalyticsWorkspace workspace;
  workspace.Root = validate::CleanPath(*resolved);
  // Root keeps its letter case and only the hash input is lowered, so two directories that differ
  // in case alone share a fingerprint.
  workspace.Fingerprint = "sha256:" + strutil::SHA256Hex(strutil::LowerUTF8(workspace.Root));
  return workspace;
}

std::expected<LocalStoreAnalyticsResolvedPath, errors::Error> LocalStoreAnalyticsWorkspace::resolveRelative(
    std::string_view pathText, std::string_view label, PathPresence presence) const {
  const std::string path = strutil::Trim(pathText);
  if (path.empty()) return std::unexpected(sawsWsRefusal(sawsWsLabelled(label, " path must not be empty"), "workspace_path_empty"));
  if (auto checked = validate::RejectControlChars(path); !checked) {
    return std::unexpected(invalidLocalStoreAnalyticsPath(label, path, checked.error()));
  }
  // Must run on the text as written: a drive path such as "C:\x" would otherwise pass on as the
  // relative name "C:/x".
  if (path[0] == '/' || looksLikeForeignAbsolutePath(path)) {
    return std::unexpected(sawsWsRefusal(sawsWsLabelled(label, " must be workspace-relative"), "workspace_path_absolute",
                                         "Pass a path relative to TARVO_WORKSPACE_ROOT."));
  }
  // Backslashes become separators so that "data\..\x" splits into segments like its slash form. A
  // file whose name holds a backslash therefore cannot be addressed.
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Whole segments are compared, so "..data" and "x.." pass. This comes before CleanPath, so the
  // ".." is seen before cleaning can rewrite the path.
  for (const std::string& segment : strutil::Split(slashed, "/")) {
    if (segment == "..") {
      return std::unexpected(sawsWsRefusal(sawsWsLabelled(label, " must not contain '..'"), "workspace_path_traversal"));
    }
  }
  const std::string cleaned = validate::CleanPath(slashed);
  if (cleaned.empty() || cleaned == ".") {
    return std::unexpected(
        sawsWsRefusal(sawsWsLabelled(label, " must not resolve to the workspace root"), "workspace_root_target_forbidden"));
  }
  auto resolved = resolveLocalStoreAnalyticsPathPreservingTail(Root + "/" + cleaned);
  if (!resolved) return std::unexpected(invalidLocalStoreAnalyticsPath(label, path, resolved.error()));
  // The text held no "..", so landing outside Root here comes from a link on the way.
  if (!localStoreAnalyticsPathWithin(*resolved, Root)) {
    return std::unexpected(sawsWsRefusal(sawsWsLabelled(label, " resolves outside the workspace"), "workspace_symlink_escape"));
  }
  if (presence == PathPresence::Required) {
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0) {
      return std::unexpected(invalidLocalStoreAnalyticsPath(label, path, errors::FromErrno("stat", *resolved, errno)));
    }
  }
  // The check above accepts Root itself, so a link inside the workspace that points back to its
  // root gets this far and is refused as ".".
  auto relative = sawsWsRelative(*resolved, Root);
  if (!relative || *relative == "." || *relative == ".." || relative->starts_with("../")) {
    return std::unexpected(
        sawsWsRefusal(sawsWsLabelled(label, " is not contained by the workspace"), "workspace_path_not_contained"));
  }
  // Both forms come from the resolved path: with "alias" linked to "data", "alias/in.json" is
  // reported as "data/in.json".
  return LocalStoreAnalyticsResolvedPath{*resolved, *relative};
}

std::expected<int, errors::Error> openLocalStoreAnalyticsWorkspaceFile(const LocalStoreAnalyticsWorkspace& workspace,
                                                                      const std::string& absolutePath,
                                                                      std::string_view label, int flags) {
  // The resolved path names a link's target, never a link: a final link
  // found here was swapped in after the check.
  int fd = ::open(absolutePath.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", absolutePath, errno));
  // O_NOFOLLOW guards only the last component, and a parent directory may still be a link. The
  // /proc entry names the file that was really opened.
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(procPath.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(errors::FromErrno("readlink", procPath, err));
  }
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string real(buffer, static_cast<std::size_t>(n));
  auto relative = sawsWsRelative(real, workspace.Root);
  if (!relative || *relative == ".") {
    ::close(fd);
    return std::unexpected(sawsWsRefusal(sawsWsLabelled(label, " resolves outside the workspace"), "workspace_symlink_escape"));
  }
  return fd;
}

}  // namespace sellbox::storeengine

// Output resolution and publish of full-detail files. Paths are handled as
// POSIX paths; a backslash counts as a separator only where a requested
// output is split into pieces (a name carried from elsewhere may use it).
#include "app/analysisbrief/export/detail_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/analysisbrief/export/detail_export.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {
namespace abdoutfs = std::filesystem;
namespace {

// The cause is attached only when one was given, as an empty Error tests as false.
errors::Error abdoutInvalid(std::string message, errors::Error cause = {}) {
  errors::Options opts{errors::WithReason(reasons::kInvalidParameterValue)};
  if (cause) opts.push_back(errors::WithCause(cause));
  return errors::NewValidation(std::move(message), opts);
}

errors::Error abdoutFsError(std::string_view op, const abdoutfs::path& path, const std::error_code& ec) {
  return errors::FromErrno(op, path.string(), ec.value());
}

// Lexical clean: "." and ".." resolved, no trailing separator.
abdoutfs::path abdoutClean(const abdoutfs::path& p) {
  abdoutfs::path n = p.lexically_normal();
  // lexically_normal keeps a trailing slash, so it is removed here. The size test preserves the
  // root "/", and an empty path becomes ".".
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return abdoutfs::path(s);
}

// Works on the text of the paths alone. From /w, the target /w/a/b gives a/b, /x gives ../x and /w
// itself gives ".". An absolute path against a relative one has no answer and gives nullopt.
std::optional<abdoutfs::path> abdoutRel(const abdoutfs::path& base, const abdoutfs::path& target) {
  abdoutfs::path b = abdoutClean(base);
  abdoutfs::path t = abdoutClean(target);
  if (b.is_absolute() != t.is_absolute()) return std::nullopt;
  abdoutfs::path rel = t.lexically_relative(b);
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Looks for ".." as a whole component, so a file named "..notes" inside the base is not taken for
// an escape.
bool abdoutEscapes(const abdoutfs::path& rel) {
  std::string s = rel.string();
  return s == ".." || s.starts_with("../");
}

}  // namespace

// Compares components and not text prefixes: /work is outside /w, because the relative path is
// ../work. The base counts as inside itself. Links are not followed, so callers need resolved
// paths or the symlink check as well.
bool pathContained(std::string_view base, std::string_view target) {
  auto rel = abdoutRel(abdoutfs::path(base), abdoutfs::path(target));
  if (!rel) return false;
  return !abdoutEscapes(*rel) && !rel->is_absolute();
}

// Resolves a path whose end may not exist yet. It climbs to the nearest existing ancestor,
// resolves that one and puts the missing names back. If only /w exists, /w/a/b.xlsx becomes the
// real path of /w followed by a/b.xlsx.
std::expected<std::string, errors::Error> resolveExistingAncestor(std::string_view path) {
  abdoutfs::path current = abdoutClean(abdoutfs::path(path));
  std::vector<abdoutfs::path> missing;  // nearest component last
  for (;;) {
    std::error_code ec;
    (void)abdoutfs::symlink_status(current, ec);
    // symlink_status does not follow a link in the last component, so a dangling link counts as
    // existing. It then fails in canonical instead of being passed over as a missing name.
    if (!ec) break;
    if (ec != std::errc::no_such_file_or_directory) return std::unexpected(abdoutFsError("lstat", current, ec));
    abdoutfs::path parent = current.parent_path();
    if (parent.empty() || parent == current) {
      return std::unexpected(errors::New(fmt::format("cannot resolve output ancestor for {}", std::string(path))));
    }
    missing.push_back(current.filename());
    current = parent;
  }
  std::error_code ec;
  abdoutfs::path real = abdoutfs::canonical(current, ec);
  if (ec) return std::unexpected(abdoutFsError("realpath", current, ec));
  // The names were collected from the deepest upwards, so they go back in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
  return real.string();
}

// Checks the components below the base, one at a time from the top. The base itself is not
// examined, which lets a workspace root be a link. An empty error means that no link was found.
errors::Error rejectAnalysisBriefDetailSymlinks(std::string_view base, std::string_view target) {
  auto rel = abdoutRel(abdoutfs::path(base), abdoutfs::path(target));
  if (!rel || abdoutEscapes(*rel)) return abdoutInvalid("--output-file must stay within --workspace-root");
  abdoutfs::path current = abdoutClean(abdoutfs::path(base));
  for (const auto& part : *rel) {
    if (part.empty() || part == ".") continue;
    current /= part;
    std::error_code ec;
    abdoutfs::file_status st = abdoutfs::symlink_status(current, ec);
    if (ec) {
      // Nothing can exist below a missing component, so the walk ends here with success.
      if (ec == std::errc::no_such_file_or_directory) return {};
      return abdoutFsError("lstat", current, ec);
    }
    if (abdoutfs::is_symlink(st)) return abdoutInvalid("--output-file path must not contain symbolic links");
  }
  return {};
}

// Turns the requested output into an absolute path inside the workspace and creates its parent
// directory, but not the file. The checks run first against the root as written and then against
// its resolved form, because a path can look contained and still lead elsewhere through a link.
std::expected<std::string, errors::Error> resolveAnalysisBriefDetailOutput(
    const DetailExportOptions& options) {
  // The workspace root in its lexical and real forms.
  std::string rootText = strutil::Trim(options.WorkspaceRoot);
  std::error_code ec;
  if (rootText.empty()) {
    abdoutfs::path cwd = abdoutfs::current_path(ec);
    if (ec) return std::unexpected(abdoutFsError("getwd", ".", ec));
    rootText = cwd.string();
  }
  abdoutfs::path lexicalRoot = abdoutfs::absolute(abdoutfs::path(rootText), ec);
  if (ec) return std::unexpected(abdoutFsError("abs", rootText, ec));
  lexicalRoot = abdoutClean(lexicalRoot);
  abdoutfs::path realRoot = abdoutfs::canonical(lexicalRoot, ec);
  if (ec) {
    return std::unexpected(
        abdoutInvalid("--workspace-root must be an existing directory", abdoutFsError("realpath", lexicalRoot, ec)));
  }
  abdoutfs::file_status rootStatus = abdoutfs::status(realRoot, ec);
  if (ec || !abdoutfs::is_directory(rootStatus)) {
    return std::unexpected(abdoutInvalid("--workspace-root must be an existing directory"));
  }
  // Tests the resolved root, so a link with a harmless name is judged by the directory it leads
  // to.
  if (auto scoped = pathutils::RefuseBroadWorkspaceRoot(realRoot.string()); !scoped) {
    return std::unexpected(errors::NewValidation(
        "--workspace-root must be a project directory: " + scoped.error().Text(),
        {errors::WithReason(reasons::kInvalidParameterValue),
         errors::WithHint("Pick a project directory as the workspace root, for example "
                          "--workspace-root /absolute/path/to/project.")}));
  }

  // The requested output; no ".." piece whatever the cleaned path does.
  std::string requested = strutil::Trim(options.Output);
  // Without an output path the name comes from the type: "product" gives
  // .sellbox_tmp/analysis_brief_product_detail.xlsx below the root.
  if (requested.empty()) requested = ".sellbox_tmp/analysis_brief_" + options.Type + "_detail.xlsx";
  {
    // Runs on the text before cleaning, since "a/../b" would be cleaned to "b" and lose its "..".
    // After a trailing separator `start` equals the size, which gives one last empty piece before
    // the loop ends.
    std::size_t start = 0;
    while (start <= requested.size()) {
      std::size_t end = requested.find_first_of("/\\", start);
      if (end == std::string::npos) end = requested.size();
      if (requested.compare(start, end - start, "..") == 0 && end - start == 2) {
        return std::unexpected(abdoutInvalid("--output-file must not contain parent traversal"));
      }
      start = end + 1;
    }
  }

  // Lexically inside the root, no link on the way.
  abdoutfs::path output(requested);
  if (!output.is_absolute()) output = lexicalRoot / output;
  output = abdoutClean(output);
  if (!pathContained(lexicalRoot.string(), output.string())) {
    return std::unexpected(abdoutInvalid("--output-file must stay within --workspace-root"));
  }
  if (errors::Error err = rejectAnalysisBriefDetailSymlinks(lexicalRoot.string(), output.string())) {
    return std::unexpected(err);
  }

  // Resolved form, extension, inside the real root.
  auto resolvedOr = resolveExistingAncestor(output.string());
  if (!resolvedOr) return std::unexpected(resolvedOr.error());
  const std::string resolved = *resolvedOr;
  // The extension is compared in lower case, so REPORT.XLSX is accepted and its name keeps its
  // spelling.
  const std::string ext = outputExtension(resolved);
  if (ext != ".xlsx" && ext != ".json") {
    return std::unexpected(abdoutInvalid("--output-file extension does not match detail type"));
  }
  if (!pathContained(realRoot.string(), resolved)) {
    return std::unexpected(abdoutInvalid("--output-file must stay within --workspace-root"));
  }
  if (errors::Error err = rejectAnalysisBriefDetailSymlinks(realRoot.string(), resolved)) {
    return std::unexpected(err);
  }

  // An existing target is refused unless replacing was asked for.
  abdoutfs::file_status st = abdoutfs::symlink_status(resolved, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(abdoutFsError("lstat", resolved, ec));
  }
  // Uses the unfollowed status, so a link at the target is refused even with --overwrite.
  if (!ec && abdoutfs::exists(st)) {
    if (abdoutfs::is_symlink(st)) return std::unexpected(abdoutInvalid("--output-file must not be a symbolic link"));
    if (!options.Overwrite) {
      return std::unexpected(errors::NewValidation(
          "detail output already exists; choose a new path or explicitly use --overwrite",
          {errors::WithReason(reasons::kOutputWouldOverwriteInput)}));
    }
  }

  // Create the parent, then prove again that it stays inside.
  const abdoutfs::path parent = abdoutfs::path(resolved).parent_path();
  abdoutfs::create_directories(parent, ec);
  if (ec) return std::unexpected(abdoutFsError("mkdir", parent, ec));
  // Repeated because the directories may have changed since the first check, and directories
  // created just now were missing then.
  if (errors::Error err = rejectAnalysisBriefDetailSymlinks(realRoot.string(), resolved)) {
    return std::unexpected(err);
  }
  // The parent exists by now, so its real location can be compared with the real root.
  abdoutfs::path realParent = abdoutfs::canonical(parent, ec);
  if (ec || !pathContained(realRoot.string(), realParent.string())) {
    return std::unexpected(abdoutInvalid("--output-file parent escapes --workspace-root"));
  }
  return resolved;
}

// write may accept fewer bytes than offered, so the loop continues with the rest: 4 of 10 written
// leaves 6. An interrupted call is retried, other failures return with errno, and empty input
// succeeds without a write. The descriptor stays open for the caller.
errors::Error writeAnalysisBriefAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// A name that appeared meanwhile is never replaced without --overwrite.
errors::Error abdoutPublishFailure(const errors::Error& cause) {
  // Gives the same reason as the early check in resolveAnalysisBriefDetailOutput, so callers see
  // one kind of refusal whenever the file appeared. Other failures pass through unchanged.
  if (errors::Is(cause, errors::Condition::Exist)) {
    return errors::NewValidation("detail output already exists",
                                 {errors::WithReason(reasons::kOutputWouldOverwriteInput), errors::WithCause(cause)});
  }
  return cause;
}

}  // namespace

errors::Error publishAnalysisBriefStaged(pathutils::AtomicFile& staged) {
  if (auto done = staged.Commit(); !done) return abdoutPublishFailure(done.error());
  return {};
}

// Writes the bytes to a temporary file and commits it as the last step, so a failed write returns
// before the final name is touched.
errors::Error writeAnalysisBriefFinalBytes(std::string_view finalPath, std::string_view bytes, bool overwrite) {
  auto file = pathutils::AtomicFile::Create(std::string(finalPath),
                                            {.tempPrefix = ".analysis-brief-final-", .noReplace = !overwrite});
  if (!file) return file.error();
  if (auto wrote = file->Write(bytes); !wrote) return wrote.error();
  return publishAnalysisBriefStaged(*file);
}


// Looks for the dot in the last name only, so "v1.2/report" has no extension. The result includes
// the dot and is in lower case: "a.b.JSON" gives ".json".
std::string outputExtension(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return strutil::Lower(name.substr(dot));
}

// Splits at the last slash without touching the disk: "a.json" gives ".", "/a.json" gives "/" and
// "/w/a.json" gives "/w". Unlike outputExtension, it does not treat a backslash as a separator.
std::string dirOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace sellbox::app::analysisbrief

/*
 * Builds a manifest of a local path: size and SHA-256 for a regular file, a sorted list with
 * totals for a directory. The command refuses positional arguments, has the path validated and
 * passes the result to inspectLocalPath, which picks the branch from a stat. Directories are
 * walked recursively without opening the files in them; a regular file is opened and hashed
 * through one descriptor. Refusals the caller can mend come back as validation errors with hints,
 * other system failures as plain errors.
 */
#include "app/system/file_cmd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/reasons.hpp"
#include "cobracmd/command.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;

// Used both when the first stat finds nothing and when the file vanishes before it is opened, so
// the caller sees one error for either moment.
errors::Error fileInspectNotFoundError(const std::string& path) {
  return errors::NewValidation(
      "file or directory not found: " + path,
      {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithSubreason("input_file_unreadable"),
       errors::WithHint("Change into the target directory first, then use a relative path that exists, such as "
                        "./docs/reference.md."),
       errors::WithActions({"Run `pwd` to confirm the current directory.",
                            "Run `ls` to find the relative path before retrying."})});
}

errors::Error fileInspectNotRegularError(const std::string& path) {
  return errors::NewValidation(
      "not a regular file or directory: " + path,
      {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithSubreason("not_regular_file"),
       errors::WithHint("Point --path at a regular file or a directory; devices, pipes and sockets cannot be "
                        "inspected.")});
}

errors::Error fileInspectPositionalError(const std::string& arg) {
  return errors::NewValidation(
      "unexpected positional argument for file inspect: " + strutil::Quote(arg),
      {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithSubreason("unexpected_positional_argument"),
       errors::WithHint("Pass the file or directory with --path, such as --path ./docs/reference.md.")});
}

// One line of a directory manifest. rel is relative to the inspected directory and uses "/", and
// size is what lstat reports, which for a symbolic link is the length of its target text.
struct FileInspectEntry {
  std::string rel;
  std::int64_t size = 0;
};

// Depth first, names in byte order within each directory, links never
// followed: the same order every run, and a link to a directory cannot make
// the walk loop. Anything that cannot be listed or stat'ed is skipped.
void fileInspectWalk(const std::string& dir, const std::string& relPrefix, std::vector<FileInspectEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // All names are read and the directory is closed before any recursion, so a deep tree does not
  // hold one open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorting goes by name within a directory, not by full path. A directory "a" sorts before
  // "a.txt", so a/z.txt is listed ahead of a.txt, although as whole strings they would sort the
  // other way round.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = pathutils::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    // A directory adds no entry of its own, so an empty one leaves no trace in the list. Whatever
    // else lstat can describe, links and sockets included, is listed with its size.
    if (S_ISDIR(st.st_mode)) {
      fileInspectWalk(full, relPrefix + name + "/", out);
      continue;
    }
    out.push_back({relPrefix + name, static_cast<std::int64_t>(st.st_size)});
  }
}

}  // namespace

std::expected<json, errors::Error> inspectLocalPath(const std::string& safePath) {
  // stat follows links, unlike the lstat in the walk, so a path that is itself a link to a
  // directory is walked. Links below it are not followed.
  struct stat st {};
  if (::stat(safePath.c_str(), &st) != 0) {
    // errno is copied at once, because building an error may make calls that overwrite it. ENOTDIR
    // joins ENOENT because a path such as file.txt/x names nothing that exists either.
    const int saved = errno;
    if (saved == ENOENT || saved == ENOTDIR) return std::unexpected(fileInspectNotFoundError(safePath));
    // A name the system cannot hold is the caller's to fix, refused as the
    // bounded reader refuses it.
    if (saved == ENAMETOOLONG) {
      return std::unexpected(pathutils::InputRefusalError(
          "read", {.kind = pathutils::InputRefusal::Kind::NameTooLong, .path = safePath},
          "the name is longer than the file system allows", errors::FromErrno("stat", safePath, saved), {}));
    }
    return std::unexpected(errors::FromErrno("stat", safePath, saved));
  }
  json payload = json::object();
  payload["path"] = safePath;
  if (S_ISDIR(st.st_mode)) {
    std::vector<FileInspectEntry> entries;
    fileInspectWalk(safePath, "", entries);
    json files = json::array();
    std::int64_t total = 0;
    for (const auto& e : entries) {
      // Sums the listed sizes, so the total matches the list and not the disk space used: files of
      // 4, 1 and 3 bytes give 8.
      total += e.size;
      files.push_back({{"path", e.rel}, {"size", e.size}});
    }
    payload["type"] = "directory";
    payload["file_count"] = files.size();
    payload["total_size"] = total;
    payload["files"] = std::move(files);
    return payload;
  }
  // A device never ends and a pipe blocks its reader: only regular files are
  // hashed. The bounded reader's open cannot block, and the descriptor's own
  // status decides, so a pipe or link swapped in after the stat above is
  // refused too.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fileInspectNotRegularError(safePath));
  // The file may have changed since the stat, so the open has its own refusals. They are mapped
  // onto the errors the stat gives: a missing file reads as not found, a link or special file as
  // not regular. Any other error passes through unchanged.
  auto file = pathutils::OpenInputFile(safePath, {.bound = {0, "file"}, .refuseLinks = true});
  if (!file) {
    const auto* refusal = errors::As<pathutils::InputRefusal>(file.error());
    using Kind = pathutils::InputRefusal::Kind;
    if (refusal != nullptr && refusal->kind == Kind::Missing) return std::unexpected(fileInspectNotFoundError(safePath));
    if (refusal != nullptr && (refusal->kind == Kind::NotRegular || refusal->kind == Kind::Link)) {
      return std::unexpected(fileInspectNotRegularError(safePath));
    }
    return std::unexpected(file.error());
  }
  // The size from the open replaces the one from the earlier stat, so that size and digest
  // describe the same opened file even if the path was replaced in between.
  st.st_size = static_cast<off_t>(file->size);
  auto digest = strutil::SHA256OfDescriptor(file->fd.Get());
  // The digest's error is an error number. A failed read ends the inspection, and no manifest with
  // a partial digest is returned.
  if (!digest) return std::unexpected(errors::FromErrno("read", safePath, digest.error()));
  payload["type"] = "file";
  payload["size"] = static_cast<std::int64_t>(st.st_size);
  payload["sha256"] = digest->hex;
  return payload;
}

namespace {

// These names must be kept in step with the keys inspectLocalPath writes. The word in brackets
// tells which type carries the field; path and type are present in both.
StaticCommandContract fileInspectContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.JQExample = ".data.sha256";
  c.OutputFields = {{"path", "string", "Absolute path that was inspected"},
                    {"type", "string", "file or directory"},
                    {"size", "integer", "File size in bytes (file)"},
                    {"sha256", "string", "SHA-256 of the whole file content (file)"},
                    {"file_count", "integer", "Number of files below the directory (directory)"},
                    {"total_size", "integer", "Sum of the listed file sizes (directory)"},
                    {"files", "array", "Relative path and size of every file below the directory (directory)"}};
  c.ExitCodes = {{0, "success", "File or directory inspected successfully"},
                 {30, system::reasons::kInvalidParameterValue, "Path not found, outside the working directory, not a file or directory, or given as a positional"}};
  return c;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newFileInspectCommand() {
  // Positional arguments are accepted at this level so that Run sees them and can answer with its
  // own error, which names the argument and points to --path.
  auto cmd = cobracmd::NewCommand(
      "inspect", "Inspect a local file or directory and return a compact manifest", {}, cobracmd::ArbitraryArgs());
  auto path = std::make_shared<std::string>();
  cmd->Flags().StringVar(path.get(), "path", "", ".", "Relative file or directory path");
  registerOutputFlagsWithDefault(*cmd, "json");
  refuseUnknownFlags(attachStaticContract(cmd.get(), fileInspectContract));
  cmd->Run = [path](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    // A bare path would otherwise be dropped silently and "." inspected.
    if (!args.empty()) return std::unexpected(fileInspectPositionalError(args.front()));
    // Relative paths, as the help says: an absolute one must still name
    // something inside the working directory.
    auto safe = validate::SafeReadablePathForFlag(*path, "--path");
    if (!safe) return std::unexpected(safe.error());
    auto payload = inspectLocalPath(*safe);
    if (!payload) return std::unexpected(payload.error());
    return writeSuccessEnvelopeJSONWithMeta(&c, *payload, nullptr);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newFileCommand() {
  auto cmd = newCommandGroup("file", "Inspect local files and material packages");
  attachStaticContract(cmd.get(), StaticCommandContract{});  // schema walks through it
  cmd->AddCommand(newFileInspectCommand());
  return cmd;
}

}  // namespace sellbox::app

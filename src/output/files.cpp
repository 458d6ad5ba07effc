// Writes the program's output files (results, receipts, secure state) and flushes standard output. A file is
// replaced atomically through a checked temp file, never half written: a character device gets the bytes
// directly, secrets are masked before the hash so a receipt's digest is the file's, and links are not followed.
#include "output/files.hpp"

#include "errors/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "output/internal/output_file.hpp"
#include "output/reasons.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"
#include "output/writer.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output {
namespace {

using errors::Error;
using strutil::Quote;

// Mode for parent directories created on the way to an output file.
constexpr unsigned kDirMode = 0755;

// Works on the text alone: `out/a.json` gives `out`, `a.json` gives `.`, and `/a.json` gives `/`
// rather than an empty string, which could not be opened as a directory.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Returns 0 or the errno value, the contract a ChmodFunc has to keep because writeAtomically
// builds its error from that number.
int systemChmod(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

struct AtomicOptions {
  // Used as it stands for a new file; an existing file's own bits replace it while preserveMode is
  // set.
  unsigned mode = 0644;
  bool preserveMode = true;
  // Flushes the content before the rename and the directory after it, so the new file can outlast
  // a crash.
  bool durable = false;
  // Lets the write go on when the chmod fails; the file then keeps the mode its temp file was
  // created with.
  bool ignorePermissionErrors = false;
  // Empty means systemChmod.
  ChmodFunc chmod;
};

// A character device (the null device, a full device, a terminal) cannot be
// replaced by a rename: the bytes go to it directly, and a refused or short
// write is reported instead of being dropped.
std::expected<void, Error> writeToCharacterDevice(const std::string& target, std::string_view bytes) {
  // Neither creates nor truncates, as the device is already there. O_NOCTTY keeps a terminal
  // opened here from becoming the controlling terminal of the process.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since formatting the message may change errno before the cause is built.
    const int err = errno;
    return std::unexpected(newOutputWriteError("write_output_device_failed",
                                               fmt::format("open output device {}: {}", Quote(target), std::strerror(err)),
                                               errors::FromErrno("open", target, err)));
  }
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop moves on by what was accepted and repeats
  // a call interrupted by a signal. A write of zero bytes is treated as EIO; otherwise the loop
  // could spin forever.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close, which may overwrite errno.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(newOutputWriteError("write_output_device_failed",
                                                 fmt::format("write output device {}: {}", Quote(target), std::strerror(err)),
                                                 errors::FromErrno("write", target, err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(newOutputWriteError("write_output_device_failed",
                                               fmt::format("close output device {}", Quote(target)),
                                               errors::FromErrno("close", target, errno)));
  }
  return {};
}

// Looks at the target first, then normalizes the text, fills a temp file, sets its mode, flushes
// it if asked and commits it. Each step that fails returns before the commit, so an existing
// regular file keeps its old content. The target must already be checked and its parent directory
// must exist.
std::expected<void, Error> writeAtomically(const std::string& target, std::string_view bytes,
                                           const AtomicOptions& opts) {
  unsigned mode = opts.mode;
  struct stat st {};
  // stat follows links, so a link to a device is judged by the device and not by the link.
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return writeToCharacterDevice(target, bytes);
    if (S_ISBLK(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) {
      // The caller named a directory: no write fault, a path to mend.
      return std::unexpected(errors::NewValidation(
          fmt::format("output file {}: the path is a directory, not a file to write", Quote(target)),
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("output_path_unusable"),
           errors::WithHint("Name a file for the output (a new name inside that directory, or another path), then "
                            "retry."),
           errors::WithCause(errors::FromErrno("rename", target, EISDIR))}));
    }
    // Keeps the permission bits of the file being replaced, without the setuid, setgid and sticky
    // bits. A file at 0640 stays 0640 even when the caller's mode is 0644.
    if (opts.preserveMode) mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(newOutputWriteError("inspect_output_file_failed",
                                               fmt::format("inspect output file {}", Quote(target)),
                                               errors::FromErrno("stat", target, errno)));
  }

  // UTF-8 without a byte-order mark, as every text file of the program.
  std::string converted;
  // Text that starts with either UTF-16 byte-order mark is decoded first. `bytes` is then pointed
  // at `converted`, which is declared outside this block so that it lives until the write.
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
    auto decoded = textencoding::DecodeToUTF8(bytes);
    if (!decoded) {
      return std::unexpected(newOutputWriteError(
          "write_temp_file_failed", fmt::format("write temporary output file for {}", Quote(target)), decoded.error()));
    }
    converted = std::move(*decoded);
    bytes = converted;
  }
  // Runs after the decoding, so it removes a UTF-8 mark that was in the input as well as one the
  // decoder may have kept. EF BB BF 7B 7D is written as 7B 7D.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);

  // Flushed here rather than by the writer: the directory flush after the
  // rename stays best effort, the content is in place by then.
  auto file = output_internal::CreateCheckedOutputFile(target,
                                                       {.mode = 0600, .sync = false, .tempPrefix = std::string(output_internal::kTempPrefix)});
  if (!file) {
    return std::unexpected(newOutputWriteError("create_temp_file_failed",
                                               fmt::format("create temporary output file for {}", Quote(target)),
                                               file.error()));
  }
  if (auto w = file->Write(bytes); !w) {
    return std::unexpected(newOutputWriteError(
        "write_temp_file_failed", fmt::format("write temporary output file for {}", Quote(target)), w.error()));
  }
  // When no function was given, the reference binds to a temporary whose lifetime it extends to
  // the end of this function.
  const ChmodFunc& chmodFn = opts.chmod ? opts.chmod : ChmodFunc(systemChmod);
  // Done before the commit so that the file appears under its final name with its final mode;
  // until then the temp file is 0600. A direct target has no temp file, so its permissions are
  // left alone.
  if (int err = file->Direct() ? 0 : chmodFn(file->TempPath(), mode); err != 0 && !opts.ignorePermissionErrors) {
    return std::unexpected(newOutputWriteError("chmod_temp_file_failed",
                                               fmt::format("set temporary output permissions for {}", Quote(target)),
                                               errors::FromErrno("chmod", file->TempPath(), err)));
  }
  // Must come before the rename: after a crash the new name could otherwise point at content that
  // never reached the disk.
  if (opts.durable && !file->Direct() && ::fsync(file->Fd()) != 0) {
    return std::unexpected(newOutputWriteError("sync_temp_file_failed",
                                               fmt::format("sync temporary output file for {}", Quote(target)),
                                               errors::FromErrno("fsync", file->TempPath(), errno)));
  }
  if (auto done = file->Commit(); !done) {
    return std::unexpected(newOutputWriteError("replace_output_file_failed",
                                               fmt::format("replace output file {}", Quote(target)), done.error()));
  }
  if (opts.durable) bestEffortSyncDirectory(dirOf(target));
  return {};
}

// Selects the path check in writeJSONFileWith. NoFollow also makes that check run a second time,
// after the parent directory exists.
enum class PathRule { Safe, NoFollow };

// The settings in which the JSON writers below differ. The defaults give the ordinary case: the
// shared encoding, 0644 for a new file and the old mode for an existing one.
struct JSONWrite {
  PathRule rule = PathRule::Safe;
  std::string_view flag;  // for the no-follow check
  AtomicOptions atomic;
  jsonstrict::EncodeOptions encoding = JSONFormEncoding(JSONForm::Shared);
};

// Common path of the JSON writers: check the path, encode and mask, create the parent directory,
// write, then report size and digest. A refused path leaves no directory behind, because the check
// comes before anything is created.
std::expected<WrittenFile, Error> writeJSONFileWith(std::string_view path, const Value& value,
                                                    const JSONWrite& how) {
  // Kept as a lambda because the NoFollow rule needs the identical check twice.
  auto check = [&]() -> std::expected<std::string, Error> {
    if (how.rule == PathRule::NoFollow) return validate::SafeNoSymlinkOutputPathForFlag(path, how.flag);
    return validate::SafeOutputPath(path);
  };
  auto checked = check();
  if (!checked) return std::unexpected(checked.error());
  // The encoder cannot fail on a JSON value, so nothing is created for a
  // value that would not encode.
  // Masked here, before the hash, so the receipt's digest is the file's.
  const std::string bytes = errors::MaskRegisteredSecrets(jsonstrict::Encode(value, how.encoding) + "\n");
  if (auto dir = ensureOutputParentDirectory(*checked); !dir) return std::unexpected(dir.error());
  if (how.rule == PathRule::NoFollow) {
    // A link placed while the directory was created is refused as well.
    checked = check();
    if (!checked) return std::unexpected(checked.error());
  }
  if (auto w = writeAtomically(*checked, bytes, how.atomic); !w) return std::unexpected(w.error());
  // Size and digest are both taken from the masked text with its final newline, so hashing the
  // unmasked value or the text without the newline gives another result.
  return WrittenFile{static_cast<std::int64_t>(bytes.size()), strutil::SHA256Hex(bytes)};
}

// For callers that do not need the digest; an error passes through unchanged.
std::expected<std::int64_t, Error> bytesOnly(std::expected<WrittenFile, Error> r) {
  if (!r) return std::unexpected(r.error());
  return r->bytes;
}

}  // namespace

namespace {

// Sorts a failed write into a validation error or an internal one. The validation branch needs
// both a path named by the caller and a cause that lies with that path, by its errno or as a
// beneath refusal. Reason and subreason are the same either way, so code matching on them need not
// know which branch was taken; the hint and the explicit exit code 30 differ.
Error writeError(std::string subreason, std::string message, Error cause, bool pathNamed) {
  // A file or folder the caller named that cannot be written as it is: the
  // caller's to mend, and the message names it; anything else stays a fault.
  if (pathNamed && (errors::LocalPathErrno(errors::Errno(cause)) || pathutils::AsBeneathRefusal(cause) != nullptr)) {
    return errors::NewValidation(
        std::move(message),
        {errors::WithReason(reasons::kWriteOutputFailed), errors::WithExitCode(30),
         errors::WithSubreason(std::move(subreason)),
         errors::WithHint("The file or folder the message names cannot be written as it is (no permission, a file "
                          "or link in its place, a full or read-only disk): fix it or name another path. What the "
                          "command did before writing stands: read its state before running a write again."),
         errors::WithCause(std::move(cause))});
  }
  return errors::NewInternal(
      std::move(message),
      {errors::WithReason(reasons::kWriteOutputFailed), errors::WithSubreason(std::move(subreason)),
       errors::WithHint("Check the output path, parent directory permissions, and whether the destination file is "
                        "locked."),
       errors::WithCause(std::move(cause))});
}

}  // namespace

// Zero means that no errno is known; the text is then "short write" and the cause is a plain error
// without a number.
Error newResultWriteError(int errnum) {
  const std::string why = errnum != 0 ? std::string(std::strerror(errnum)) : std::string("short write");
  Error cause = errnum != 0 ? errors::FromErrno("write", "", errnum) : errors::New(why);
  // The standard output has no path of the caller's to name.
  return writeError("write_result_failed", fmt::format("write command output: {}", why), cause, false);
}

std::expected<void, Error> FlushStandardOutput() {
  // Cleared so that a failure without its own errno is not reported with a stale one; zero then
  // leads to the "short write" text.
  errno = 0;
  std::cout.flush();
  const bool streamFailed = !std::cout;
  // Standard output can be written through iostream and through stdio, so both are flushed and a
  // failure of either counts. ferror also catches a stdio write that failed earlier, when nothing
  // is left for fflush to send.
  const bool stdioFailed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (streamFailed || stdioFailed) return std::unexpected(newResultWriteError(errno));
  return {};
}

// The variant for files: it tells writeError that the caller named a path, so a cause such as a
// local permission problem can become a validation error.
Error newOutputWriteError(std::string subreason, std::string message, Error cause) {
  return writeError(std::move(subreason), std::move(message), std::move(cause), true);
}

// Creates the directory part of the path and not the file itself. For a bare file name that part
// is the current directory.
std::expected<void, Error> ensureOutputParentDirectory(const std::string& path) {
  const std::string dir = dirOf(path);
  if (auto made = pathutils::MkdirAll(dir, kDirMode); !made) {
    return std::unexpected(newOutputWriteError("create_parent_directory_failed",
                                               fmt::format("create output directory {}: {}", Quote(dir), made.error().Text()),
                                               made.error()));
  }
  return {};
}

// For callers that write the file themselves: it returns the checked path, which they should use
// in place of the one they passed in. The parent directory is created on the way, the file is not.
std::expected<std::string, Error> prepareOutputFilePath(std::string_view path) {
  auto checked = validate::SafeOutputPath(path);
  if (!checked) return checked;
  if (auto dir = ensureOutputParentDirectory(*checked); !dir) return std::unexpected(dir.error());
  return checked;
}

// The mode counts for a new file only. Rewriting an existing 0600 file with mode 0644 leaves it at
// 0600, because preserveMode keeps its default.
std::expected<void, Error> WriteFile(std::string_view path, std::string_view bytes, unsigned mode) {
  auto checked = validate::SafeOutputPath(path);
  if (!checked) return std::unexpected(checked.error());
  if (auto dir = ensureOutputParentDirectory(*checked); !dir) return dir;
  AtomicOptions opts;
  opts.mode = mode;
  // Masked before writing, so the bytes on disk can differ in length from those passed in.
  return writeAtomically(*checked, errors::MaskRegisteredSecrets(bytes), opts);
}

// Gives callers the digest along with the size and lets them choose the encoding form and the
// chmod function. An existing file keeps its mode.
std::expected<WrittenFile, Error> writeJSONOutputFileWithPermissions(std::string_view path, const Value& value,
                                                                     bool ignorePermissionErrors,
                                                                     const ChmodFunc& chmod, JSONForm form) {
  JSONWrite how;
  how.encoding = JSONFormEncoding(form);
  how.atomic.ignorePermissionErrors = ignorePermissionErrors;
  how.atomic.chmod = chmod;
  return writeJSONFileWith(path, value, how);
}

std::expected<std::int64_t, Error> WriteJSONFile(std::string_view path, const Value& value) {
  return bytesOnly(writeJSONOutputFileWithPermissions(path, value, false));
}

// Differs from WriteJSONFile in one point: a chmod that fails does not stop the replacement.
std::expected<std::int64_t, Error> WriteJSONFileBestEffortPermissions(std::string_view path, const Value& value) {
  return bytesOnly(writeJSONOutputFileWithPermissions(path, value, true));
}

std::expected<std::int64_t, Error> WriteSecureJSONFile(std::string_view path, const Value& value) {
  JSONWrite how;
  how.atomic.mode = 0600;
  // Without this an existing file at 0644 would keep that mode and its new content would be
  // readable by others.
  how.atomic.preserveMode = false;
  return bytesOnly(writeJSONFileWith(path, value, how));
}

// Writes with ordinary permissions, but under the stricter path check, which is repeated once the
// parent directory is there.
std::expected<std::int64_t, Error> WriteJSONFileNoFollow(std::string_view path, const Value& value) {
  JSONWrite how;
  how.rule = PathRule::NoFollow;
  how.flag = "output";
  return bytesOnly(writeJSONFileWith(path, value, how));
}

// Combines the strict path check with a 0600 file whatever mode was there before, and flushes it
// to disk.
std::expected<std::int64_t, Error> WriteSecureJSONFileNoFollow(std::string_view path, const Value& value) {
  JSONWrite how;
  how.rule = PathRule::NoFollow;
  how.flag = "receipt";
  // A receipt is a record: its keys stay in the record's field order.
  how.encoding.sort_keys = false;
  how.atomic.mode = 0600;
  how.atomic.preserveMode = false;
  how.atomic.durable = true;
  return bytesOnly(writeJSONFileWith(path, value, how));
}

// Takes the claim for a receipt by creating an empty file beside it: `r.json` is claimed by
// `r.json.claim`. The receipt path is checked too, so a claim is not taken for a receipt whose
// path would be refused. Errors from opening keep their plain errno, which lets a caller tell an
// existing claim (EEXIST) from other failures.
std::expected<void, Error> AcquireSecureJSONClaimNoFollow(std::string_view path) {
  auto receipt = validate::SafeNoSymlinkOutputPathForFlag(path, "receipt");
  if (!receipt) return std::unexpected(receipt.error());
  auto claim = validate::SafeNoSymlinkOutputPathForFlag(std::string(path) + ".claim", "receipt claim");
  if (!claim) return std::unexpected(claim.error());
  if (auto dir = ensureOutputParentDirectory(*receipt); !dir) return dir;
  // O_EXCL makes the check for an existing claim and its creation one step, so of several
  // processes trying at once a single one succeeds. O_EXCL also refuses a link under that name.
  int fd = ::open(claim->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", *claim, errno));
  // A claim that could not be flushed is removed again, so that a failed call does not block the
  // next attempt. The errno is saved first because close and unlink may change it.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(claim->c_str());
    return std::unexpected(errors::FromErrno("sync", *claim, err));
  }
  if (::close(fd) != 0) return std::unexpected(errors::FromErrno("close", *claim, errno));
  // Flushes the directory entry, since flushing the file alone does not ensure that its name
  // survives a crash.
  bestEffortSyncDirectory(dirOf(*claim));
  return {};
}

// Only the holder of the claim should call this, as the empty file does not say who made it. A
// claim that is already gone counts as released, so a repeated call succeeds.
std::expected<void, Error> ReleaseSecureJSONClaimNoFollow(std::string_view path) {
  auto claim = validate::SafeNoSymlinkOutputPathForFlag(std::string(path) + ".claim", "receipt claim");
  if (!claim) return std::unexpected(claim.error());
  if (::unlink(claim->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errors::FromErrno("remove", *claim, errno));
  }
  bestEffortSyncDirectory(dirOf(*claim));
  return {};
}

// Returns nothing by design: callers use it once their change is already made, when a failed flush
// must not turn a finished write into an error.
void bestEffortSyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace sellbox::output

namespace sellbox::output_internal {

// Chooses how a checked path is opened: the process's own stream is written directly, a permitted
// link is followed, and anything else gets a temp file in its parent directory. The caller must
// have checked the path already, and the order matters, since the stream case has to return before
// leftover files are cleaned up.
std::expected<pathutils::AtomicFile, errors::Error> CreateCheckedOutputFile(const std::string& checked,
                                                                           const pathutils::AtomicWriteOptions& opts) {
  // This process's own stream (-o /dev/stdout): written where it goes.
  if (const auto fd = pathutils::OwnStreamDescriptor(checked)) return pathutils::AtomicFile::OnDescriptor(*fd, checked);
  // What writers of this directory's outputs killed before their rename left.
  pathutils::RemoveAbandonedPrefixedTemporaries(output::dirOf(checked), kTempPrefix);
  pathutils::RemoveAbandonedWriterFiles(checked);
  // Only a link the check lets through is followed: one in /dev, or to a
  // device or a pipe. A link swapped in for a checked file is replaced.
  struct stat st {};
  struct stat target {};
  // lstat sees the link itself and stat what it points to. A link `/dev/x` is followed whatever
  // its target, a link elsewhere only when it leads to a character device or a pipe; a link to a
  // regular file falls through to the creation below.
  if (::lstat(checked.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      (checked.starts_with("/dev/") ||
       (::stat(checked.c_str(), &target) == 0 && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))))) {
    if (auto dir = output::ensureOutputParentDirectory(checked); !dir) return std::unexpected(dir.error());
    // A copy, because the caller's options are const and must not start following links.
    pathutils::AtomicWriteOptions follow = opts;
    follow.followLinks = true;
    return pathutils::AtomicFile::Create(checked, follow);
  }
  // Opens the parent first and creates the file relative to that descriptor, so a directory
  // swapped in under the same path afterwards does not redirect the write. The full path is passed
  // along as well.
  auto parent = pathutils::OpenParentForWrite(checked, output::kDirMode);
  if (!parent) return std::unexpected(parent.error());
  return pathutils::AtomicFile::CreateAt(parent->fd.Get(), parent->name, opts, checked);
}

}  // namespace sellbox::output_internal

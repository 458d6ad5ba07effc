/*
 * Turns a path that a caller named into an open descriptor, a size, the bytes or a refusal.
 * OpenInputFile, CheckInputFile and ReadInputFile share openInputChecked, which tests the length
 * of the name, opens the path and then judges the open descriptor with fstat, so the file that was
 * checked is the one that gets read. CheckDirectoryPath is the counterpart for directories and
 * needs no descriptor. Refusals are built by InputRefusalError; a failed open or stat of the path
 * reaches it through inputOpenFailure, which sorts the errno into a kind.
 */
#include "pathutils/input.hpp"

#include "pathutils/reasons.hpp"
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace sellbox::pathutils {
namespace {

constexpr std::string_view kInputReason = reasons::kInvalidParameterValue;

// The system's text for an errno, starting lower case as the other causes do.
std::string systemText(int err) {
  // Copied into a string at once, since a later strerror call may overwrite the buffer it returns.
  std::string text = std::strerror(err);
  // tolower is defined only for unsigned char values and EOF, so a char that may be negative is
  // cast first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Whole mebibytes are shown as MiB and anything else in bytes: 33554432 gives "32 MiB", 1000 gives
// "1000 bytes".
std::string inputSizeText(std::uint64_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// A name the system cannot hold, told without asking it: a lookup stops at the
// first missing directory with ENOENT even when a later component is too long.
bool inputNameTooLong(std::string_view path) {
  // PATH_MAX counts the terminating null, so a path of exactly PATH_MAX characters is already too
  // long.
  if (path.size() >= PATH_MAX) return true;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    // Each component is measured alone: with a NAME_MAX of 255, a name of 255 bytes passes and one
    // of 300 is refused. A doubled slash gives an empty component, which passes.
    if (slash - pos > NAME_MAX) return true;
    pos = slash + 1;
  }
  return false;
}

// The errno comes in as an argument because it is not always the system's: callers pass
// ENAMETOOLONG themselves when inputNameTooLong says so. An errno with no branch below keeps the
// kind Unreadable and the system's own text.
errors::Error inputOpenFailure(std::string_view verb, const std::string& path, int err, std::string_view hint) {
  InputRefusal::Kind kind = InputRefusal::Kind::Unreadable;
  // "open <path>: <system text>", the form every unreadable input has had.
  errors::Error cause = errors::FromErrno(verb == "directory" ? "stat" : "open", path, err);
  std::string why = systemText(err);
  if (err == ENOENT || err == ENOTDIR) {
    kind = InputRefusal::Kind::Missing;
  } else if (err == ENAMETOOLONG) {
    kind = InputRefusal::Kind::NameTooLong;
    why = "the name is longer than the file system allows";
  } else if (err == ENXIO) {
    // open(2) of a socket.
    kind = InputRefusal::Kind::NotRegular;
    why = "the path is a socket, not a regular file";
  } else if (err == ELOOP) {
    kind = InputRefusal::Kind::Link;
    why = "the path is a symbolic link, which is not followed here";
  }
  return InputRefusalError(verb, {kind, path, 0}, why, std::move(cause), hint);
}

std::expected<InputFile, errors::Error> openInputChecked(const std::string& path, const InputFileOptions& opts) {
  if (inputNameTooLong(path)) return std::unexpected(inputOpenFailure("read", path, ENAMETOOLONG, opts.hint));
  // O_NONBLOCK lets the open of a named pipe without a writer return at once instead of waiting
  // for one. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs executed later.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (opts.refuseLinks) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.Get() < 0) return std::unexpected(inputOpenFailure("read", path, errno, opts.hint));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    // Saved first, because the calls that build the refusal may change errno.
    const int err = errno;
    return std::unexpected(InputRefusalError("read", {InputRefusal::Kind::Unreadable, path, 0}, systemText(err),
                                             errors::FromErrno("stat", path, err), opts.hint));
  }
  // Directories, pipes and devices can be opened for reading without an error, so their type has
  // to be tested here. A socket has already failed at the open with ENXIO.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(InputRefusalError(
        "read", {.kind = InputRefusal::Kind::NotRegular, .path = path, .type = st.st_mode & S_IFMT},
        fmt::format("the path is {}, not a regular file", FileKindName(st.st_mode)), {}, opts.hint));
  }
  // st_size is signed; a negative value becomes 0 here, where the bare cast would turn it into a
  // huge size.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  // A bound of 0 means no limit, and a file exactly at its bound passes.
  if (opts.bound.maxBytes > 0 && size > opts.bound.maxBytes) {
    return std::unexpected(InputRefusalError(
        "read", {InputRefusal::Kind::TooLarge, path, opts.bound.maxBytes},
        fmt::format("{} bytes, over the {} limit for {}", size, inputSizeText(opts.bound.maxBytes), opts.bound.what),
        {}, opts.hint));
  }
  // Reads of a regular file never wait anyway; cleared so a caller that hands
  // the descriptor on gets an ordinary one.
  if (const int fl = ::fcntl(fd.Get(), F_GETFL); fl >= 0) (void)::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return InputFile{std::move(fd), size};
}

}  // namespace

std::string InputFailureText(const errors::Error& err) {
  if (const auto* refusal = errors::As<InputRefusal>(err); refusal != nullptr) {
    return refusal->path.empty() ? refusal->why : refusal->why + ": " + refusal->path;
  }
  return err.Text();
}

// The article is part of each name because callers put it straight into "the path is {}, not ...".
// A mode holds a single file type, so the order of the tests does not matter.
std::string_view FileKindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "a special file";
}

// The cause is empty when a check refused the path rather than a failed system call. An empty hint
// selects a general one that fits the verb and kind.
errors::Error InputRefusalError(std::string_view verb, InputRefusal refusal, std::string_view why,
                                errors::Error cause, std::string_view hint) {
  const std::string path = refusal.path;
  const bool tooLarge = refusal.kind == InputRefusal::Kind::TooLarge;
  const bool dir = verb == "directory";
  std::string given(hint);
  if (given.empty()) {
    given = dir ? "Pass the path of a directory (or of one to create), not a file, pipe or device, then retry."
            : tooLarge ? "Pass a smaller file, or split the input, then retry."
                       : "Pass the path of an existing, readable regular file, then retry.";
  }
  // The cause leads: a long path is what a display cut shortens.
  const std::string text = fmt::format("{}: {} {}", why, verb, path);
  // Replaces whatever the caller left in this field, so that InputFailureText later finds the
  // cause without the verb.
  refusal.why = std::string(why);
  errors::Error typed = errors::Typed(text, std::move(refusal), std::move(cause));
  return errors::NewValidation(
      text, {errors::WithReason(std::string(kInputReason)),
             errors::WithSubreason(tooLarge ? "input_file_too_large" : dir ? "input_directory_unusable"
                                                                             : "input_file_unreadable"),
             errors::WithHint(std::move(given)), errors::WithCause(std::move(typed))});
}

std::expected<InputFile, errors::Error> OpenInputFile(const std::string& path, const InputFileOptions& opts) {
  return openInputChecked(path, opts);
}

std::expected<std::uint64_t, errors::Error> CheckInputFile(const std::string& path, const InputFileOptions& opts) {
  auto file = openInputChecked(path, opts);
  if (!file) return std::unexpected(file.error());
  return file->size;
}

std::expected<std::string, errors::Error> ReadInputFile(const std::string& path, const InputFileOptions& opts) {
  auto file = openInputChecked(path, opts);
  if (!file) return std::unexpected(file.error());
  // One below the maximum when there is no bound, so that the + 1 in the reservation cannot wrap
  // round to 0.
  const std::uint64_t cap = opts.bound.maxBytes > 0 ? opts.bound.maxBytes : UINT64_MAX - 1;
  std::string data;
  // The size only guides the reservation. Files under /proc can report 0 bytes and still have
  // content, so the loop reads until the end of the file whatever the size said.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->size, cap)) + 1);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(InputRefusalError("read", {InputRefusal::Kind::Unreadable, path, 0},
                                               systemText(err), errors::FromErrno("read", path, err), opts.hint));
    }
    if (n == 0) break;
    // A file that grows while read (a log being written) stops at its bound.
    if (data.size() + static_cast<std::uint64_t>(n) > cap) {
      return std::unexpected(InputRefusalError(
          "read", {InputRefusal::Kind::TooLarge, path, cap},
          fmt::format("over the {} limit for {}", inputSizeText(cap), opts.bound.what), {}, opts.hint));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<void, errors::Error> CheckDirectoryPath(const std::string& path, bool mustExist, std::string_view hint) {
  // Has to come before the stat: an overlong name below a missing parent would come back as ENOENT
  // and pass when mustExist is false.
  if (inputNameTooLong(path)) return std::unexpected(inputOpenFailure("directory", path, ENAMETOOLONG, hint));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Only ENOENT passes. A path below a regular file fails with ENOTDIR and is refused even when
    // mustExist is false, since no directory can be created there.
    if (err == ENOENT && !mustExist) return {};
    return std::unexpected(inputOpenFailure("directory", path, err, hint));
  }
  if (S_ISDIR(st.st_mode)) return {};
  return std::unexpected(InputRefusalError("directory",
                                           {.kind = InputRefusal::Kind::NotDirectory, .path = path,
                                            .type = st.st_mode & S_IFMT},
                                           fmt::format("the path is {}, not a directory", FileKindName(st.st_mode)),
                                           {}, hint));
}

}  // namespace sellbox::pathutils

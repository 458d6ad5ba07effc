// The one way to read a file a caller named (a flag, a path inside an input):
// opened without blocking, regular files only, bounded in size by the kind of
// input, and refused with a named error (reason `invalid_parameter_value`,
// exit 30) that carries the path and the cause. A named pipe, a device, a
// socket or a directory is refused before a byte is read, so no input can
// hold a command or fill its memory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/beneath.hpp"

namespace sellbox::pathutils {

// How large one kind of input may be; `what` names it in the refusal.
struct InputBound {
  std::uint64_t maxBytes = 0;
  std::string_view what;
};

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
// Requests, plans, configurations, saved results.
inline constexpr InputBound kJSONInput{32 * kMiB, "JSON input"};
// Plain text, Markdown, CSV.
inline constexpr InputBound kTextInput{64 * kMiB, "text input"};
// Office documents, PDFs, workbooks: the packed file (its parts are bounded
// where they are unpacked).
inline constexpr InputBound kDocumentInput{256 * kMiB, "document"};
// Pictures sent on or searched with.
inline constexpr InputBound kImageInput{50 * kMiB, "image"};

// Why a named file or directory was refused; found with errors::As on the
// error chain, so callers can word their own refusal.
struct InputRefusal {
  enum class Kind {
    Missing,      // nothing there (ENOENT, ENOTDIR)
    NameTooLong,  // a component or the whole path is longer than the system allows
    NotRegular,   // a pipe, device, socket or directory where a file is read
    NotDirectory, // something other than a directory where one is expected
    Link,         // a symbolic link where links are refused
    TooLarge,     // over the bound of its kind
    Unreadable,   // any other failure (permissions, I/O)
  };
  Kind kind = Kind::Unreadable;
  std::string path;
  std::uint64_t limit = 0;
  // The cause alone ("open <path>: No such file or directory", "the path is
  // a named pipe, not a regular file"), for callers that word the rest.
  std::string why = {};
  // The file type found (S_IFIFO, S_IFDIR, ...) when one was; 0 otherwise.
  mode_t type = 0;
};

struct InputFileOptions {
  InputBound bound = kJSONInput;
  // Refuse a symbolic link at the last component instead of following it.
  bool refuseLinks = false;
  // The refusal's hint; a general one when empty.
  std::string hint = {};
};

// An input file checked and open: a regular file no larger than its bound.
struct InputFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` without blocking (O_NONBLOCK, cleared once the descriptor is
// known to be a regular file) and checks what it is and its size.
[[nodiscard]] std::expected<InputFile, errors::Error> OpenInputFile(const std::string& path,
                                                                    const InputFileOptions& opts = {});
// The whole content of `path`, read through OpenInputFile; a file that grows
// past its bound while read is refused too.
[[nodiscard]] std::expected<std::string, errors::Error> ReadInputFile(const std::string& path,
                                                                      const InputFileOptions& opts = {});
// The check alone, for a library that opens the path itself (a workbook or
// image reader): the same refusals, the size on success.
[[nodiscard]] std::expected<std::uint64_t, errors::Error> CheckInputFile(const std::string& path,
                                                                         const InputFileOptions& opts = {});

// An open for reading that cannot block: failures to open stay the plain
// system errors ("open <path>: ..."), while a pipe, device, socket,
// directory or impossible name gets the named refusal above. What ReadFile
// and every streamed read of a file use.
[[nodiscard]] std::expected<UniqueFd, errors::Error> OpenForRead(const std::string& path);

// A directory a command reads from or writes into, checked before any work:
// a file, pipe or device there, or a name the system cannot hold, is refused.
// With `mustExist` a missing directory is refused too; otherwise it passes
// (the command creates it).
[[nodiscard]] std::expected<void, errors::Error> CheckDirectoryPath(const std::string& path, bool mustExist,
                                                                    std::string_view hint = {});

// The refusal itself: "read <path>: <cause>" (or "directory <path>: ..."),
// validation category, reason `invalid_parameter_value`, subreason
// `input_file_unreadable` (`input_file_too_large` over a bound), the typed
// refusal and the OS failure kept in the chain (so a not-exist condition stays
// visible to callers).
[[nodiscard]] errors::Error InputRefusalError(std::string_view verb, InputRefusal refusal, std::string_view why,
                                              errors::Error cause, std::string_view hint);

// The cause of a failed read, then its path ("no such file or directory:
// <path>", "the path is a named pipe, not a regular file: <path>"), without
// the reader's verb; any other error's own text.
[[nodiscard]] std::string InputFailureText(const errors::Error& err);

// "a named pipe", "a character device", ... for the kind in `mode`.
[[nodiscard]] std::string_view FileKindName(mode_t mode);

}  // namespace sellbox::pathutils

// Checks for file paths that users and agents pass through flags.
//
// Every check returns the path the caller must open: absolute, lexically
// clean, with the symbolic links of its existing part resolved and a missing
// tail appended unchanged. Refusals are validation errors with reason
// `invalid_parameter_value` whose message names the flag. The checks only
// look at the file system; they are safe to call from several threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::validate {

// SafeInputPathForFlag under the flag name "--file".
[[nodiscard]] std::expected<std::string, errors::Error> SafeInputPath(std::string_view path);
// A path to read: not blank, no control or spoofing characters; an absolute
// path is accepted wherever it points, a relative one must resolve inside the
// working directory. Only "determine working directory: ..." is a plain error.
[[nodiscard]] std::expected<std::string, errors::Error> SafeInputPathForFlag(std::string_view path,
                                                                             std::string_view flag);
// SafeOutputPathForFlag under the flag name "--output".
[[nodiscard]] std::expected<std::string, errors::Error> SafeOutputPath(std::string_view path);
// A path to write: names Windows would misread (device namespaces,
// drive-relative paths, ':' streams, reserved characters, trailing dots or
// blanks, device names such as CON or nul.txt) are refused on every platform
// so that outputs stay portable; then the rules of SafeInputPathForFlag;
// then, whether the path was given relative or absolute, a directory below
// the working directory on the way that is a symbolic link, and a last
// component that is one, are refused (subreason `symlink_output_path`); the
// last may still be a link in /dev or to a character device or a pipe.
[[nodiscard]] std::expected<std::string, errors::Error> SafeOutputPathForFlag(std::string_view path,
                                                                              std::string_view flag);
// SafeOutputPathForFlag after refusing any existing component of the
// absolute path, from the root down, that is a symbolic link (subreason
// `symlink_output_path`).
[[nodiscard]] std::expected<std::string, errors::Error> SafeNoSymlinkOutputPathForFlag(std::string_view path,
                                                                                       std::string_view flag);
// Refuses an existing symbolic link at any component below the working
// directory, the last included, of a path that lies below it (subreason
// `symlink_output_path`): the rule for a directory a command writes into.
// A path elsewhere passes.
[[nodiscard]] std::expected<void, errors::Error> RefuseLinksBelowWorkingDir(std::string_view path,
                                                                            std::string_view flag);
// The same rule below `root` (a workspace or delivery root a relative value
// was taken under).
[[nodiscard]] std::expected<void, errors::Error> RefuseLinksBelow(const std::string& root, std::string_view path,
                                                                  std::string_view flag);
// Like SafeInputPathForFlag, but an absolute path must lie inside the
// working directory as well. The file need not exist.
[[nodiscard]] std::expected<std::string, errors::Error> SafeReadablePathForFlag(std::string_view path,
                                                                                std::string_view flag);

// The one refusal of an input file that cannot be read (missing, not
// readable, a directory or another non-regular file): "read <path>: <cause>",
// reason `invalid_parameter_value` (exit code 30), subreason
// `input_file_unreadable`, the cause kept for matching. A blank `hint` gives
// the general one.
[[nodiscard]] errors::Error UnreadableInputFileError(std::string_view path, const errors::Error& cause,
                                                     std::string_view hint = {});

// The lexical forms the checks use: "/" separators, repeated separators
// collapsed, "." dropped, ".." resolved against the previous component.
[[nodiscard]] std::string CleanPath(std::string_view path);
// CleanPath made absolute against the working directory (the working
// directory's failure otherwise).
[[nodiscard]] std::expected<std::string, errors::Error> AbsPath(std::string_view path);

}  // namespace sellbox::validate

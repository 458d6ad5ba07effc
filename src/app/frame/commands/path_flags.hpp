// Flags that take a path, typed by what the command does with it: reads a
// file, reads a directory, writes a file or writes into a directory. Each
// command's path flags are declared in one table (path_flags.cpp); the
// frame checks every such flag given on the command line before the
// command runs, with the bounded reader's checks for inputs and the output
// path rule for outputs, and `schema` shows the kind of each.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app {

enum class PathKind { InputFile, InputDir, OutputFile, OutputDir };

// The size class of an input file (the bounds of pathutils/input.hpp).
// A stream is read in bounded pieces whatever its size (a file hashed).
enum class InputSize { None, JSON, Text, Document, Image, Stream };

// What else a path flag's value may be, and who answers for it.
enum PathFlagOption : unsigned {
  kPathStdin = 1U << 0,      // "-" reads standard input
  kPathAtFile = 1U << 1,     // inline text, or "@<file>": only the latter is a path
  kPathMissingOk = 1U << 2,   // a missing input is no refusal but an answer (a pending step, a default)
  kPathOwnCheck = 1U << 3,    // the command checks it itself and words the refusal
  kPathFileOrDir = 1U << 4,   // an input that may be a file or a directory
  kPathAtPrefix = 1U << 5,    // a path that may be written "@<file>" as well
  kPathInlineJSON = 1U << 6,  // a path, or inline JSON (a value that begins with "{" or "[")
  kPathMustExist = 1U << 7,   // a missing input is refused by the frame too (the command has no answer for it)
  kPathDirNamedByCommand = 1U << 8,  // a directory where the file goes is refused by the command in its words
};

struct PathFlagSpec {
  std::string_view flag;  // long name, without dashes
  PathKind kind = PathKind::InputFile;
  InputSize size = InputSize::None;
  unsigned options = 0;
  // A relative value is taken below this flag's directory when that flag is
  // given (a workspace or delivery root); otherwise below the working
  // directory.
  std::string_view relativeTo = {};
  // A tighter bound than the size class's, where the command takes less: the
  // one bound `schema` shows, the frame applies and the command reads here.
  std::uint64_t maxBytes = 0;
};

// The path flags of the command at dotted `path` ("docs.inspect"); every
// command's `--output` is an output file unless its table says otherwise.
[[nodiscard]] std::vector<PathFlagSpec> pathFlagsOf(std::string_view path);
// The path flag `flag` of the command at `path`, when it is one.
[[nodiscard]] const PathFlagSpec* pathFlagOf(std::string_view path, std::string_view flag);

// The size bound of an input file flag: its own where it declares one, else
// its size class's (no bound for a stream).
[[nodiscard]] pathutils::InputBound pathFlagBound(const PathFlagSpec& spec);
// The bound of flag `flag` of the command at `path` (the JSON bound when it
// is no path flag): what a command that reads the file applies.
[[nodiscard]] pathutils::InputBound pathFlagBound(std::string_view path, std::string_view flag);

// The flag's kind as `schema` shows it: "path_kind" and, as they apply,
// "size_class", "max_bytes", "accepts", "missing", "relative_to", "checked_by".
void annotatePathParam(nlohmann::ordered_json& param, const PathFlagSpec& spec);

// Checks every path flag given to `cmd` (run before its body): an input
// that is something other than a regular file (or directory) within its size
// class, a pipe, a device, a name the system cannot hold, or an output that
// passes through a link below the working directory or names something other
// than a directory to write into, or an output file that names a directory,
// pipe or socket, is refused with a named reason (exit 30). A missing input is left to the command, which names it in its
// own words (or takes it for a step still to come), unless it must exist.
// An --output that names a file the command reads (an input flag of its
// table, a flag marked as naming one, a positional its contract marks, given
// in `args`) is refused first.
[[nodiscard]] std::expected<void, errors::Error> checkPathFlags(cobracmd::Command& cmd,
                                                                const std::vector<std::string>& args = {});

}  // namespace sellbox::app

// JSON input and output of the chat-analysis commands: directories, objects
// read from files or standard input, files written in place or through a
// ".tmp" sibling and renamed, and job-file updates.
//
// Nothing here locks: two writers of one file must never run at once (the
// callers serialise through the manifest lock or the job's own protocol).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/beneath.hpp"

namespace sellbox::app::chatanalysis {

// The directory trimmed ("data" when blank), made absolute against the
// working directory and created with its parents (0755).
[[nodiscard]] std::expected<std::string, errors::Error> ensureChatAnalysisDir(std::string_view dir);

// A JSON object from the file at `path` when it is non-blank, else from the
// command's input stream (standard input unless replaced).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readJSONInput(cobracmd::Command& cmd,
                                                                                        std::string_view path);

// A JSON object from a file: the path must pass SafeInputPath (reason
// invalid_parameter_value), the bytes are converted to UTF-8 first.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readJSONFile(std::string_view path);

// The first JSON value of the bytes as an object, numbers kept exact; null
// gives an empty object; later duplicate keys win; other values fail.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeJSONMap(std::string_view data);

// The one JSON value of a --request-file's text (`quoted` names the file),
// a repeated key refused, at most maxDepth deep and maxBytes long (0: any
// length). Refused as invalid_data; `hint`, when given, goes with every
// refusal but that of a second value.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeRequestFileJSON(std::string_view text,
                                                                                    std::string_view quoted,
                                                                                    std::int64_t maxDepth,
                                                                                    std::size_t maxBytes,
                                                                                    std::string hint = {});

// How far a workspace file is flushed before its write returns. Durable:
// the file and then its directory, so a crash after the return keeps it.
// DirectoryLater: the file only; a Durable write into the same directory
// that follows makes this rename durable too. None: neither, for a file
// whose loss or a torn copy only costs work done again (it is still
// replaced whole by a rename). Derived: the directory only, for a file made
// from another one (a compact rendering of a JSON file): its torn copy is
// made again, and the flush makes the DirectoryLater renames before it
// durable.
enum class ChatFileFlush { Durable, DirectoryLater, None, Derived };

// Indented JSON (2 spaces, sorted keys, <>& escaped) plus a line feed.
[[nodiscard]] std::string encodeJSONFile(const jsonstrict::Value& value);

// Writes the file (0600) through writeWorkspaceFile, creating
// its parent directories (0755). A blank path fails with "output path is
// empty".
[[nodiscard]] std::expected<void, errors::Error> writeJSONFile(
    std::string_view path, const jsonstrict::Value& value, ChatFileFlush flush = ChatFileFlush::Durable);

// The same; readers see the old or the new content, and on failure the
// target is untouched.
[[nodiscard]] std::expected<void, errors::Error> writeJSONFileAtomic(
    std::string_view path, const jsonstrict::Value& value, ChatFileFlush flush = ChatFileFlush::Durable);

// The one writer of chat-analysis workspace files: replaces `path` whole
// (temporary, flush, rename), creating missing parents (0755); an existing
// file keeps its mode, a new one gets `mode` narrowed by the umask. Below
// the working directory every component is opened without following links,
// so a link planted at the file or any directory on the way is refused with
// invalid_parameter_value / symlink_output_path and nothing is written
// through it; elsewhere a link at the file itself is refused.
[[nodiscard]] std::expected<void, errors::Error> writeWorkspaceFile(
    std::string_view path, std::string_view data, mode_t mode = 0600,
    ChatFileFlush flush = ChatFileFlush::Durable);

// The same up to the rename: the temporary made (with the same checks) and
// filled. The caller flushes it when it likes (Flush) and commits it; one
// dropped uncommitted leaves the target untouched.
[[nodiscard]] std::expected<pathutils::AtomicFile, errors::Error> stageWorkspaceFile(
    std::string_view path, std::string_view data, mode_t mode = 0600,
    ChatFileFlush flush = ChatFileFlush::Durable);

// The directory opened, missing components made with `mode`, for writing
// below it by descriptor: as writeWorkspaceFile, every component
// below the working directory is opened without following links (a link is
// refused with symlink_output_path); elsewhere the directory itself must not
// be a link.
[[nodiscard]] std::expected<pathutils::UniqueFd, errors::Error> openOutputDir(std::string_view dir,
                                                                                         mode_t mode = 0755);

// The refusal of an output path that is or passes through a link
// (invalid_parameter_value / symlink_output_path).
[[nodiscard]] errors::Error symlinkOutputError(const std::string& path, errors::Error cause = {});

// Refuses, as writeWorkspaceFile would, an output path that is
// or (below the working directory) passes through a link, before anything
// already there is read.
[[nodiscard]] std::expected<void, errors::Error> checkOutputPath(const std::string& path);

// Reads the object at `path`, applies `updates` (a null value removes the
// key, any other replaces or adds it) and writes it back atomically. A blank
// path does nothing.
[[nodiscard]] std::expected<void, errors::Error> updateJobFile(std::string_view path,
                                                                          const jsonstrict::Value& updates);

}  // namespace sellbox::app::chatanalysis

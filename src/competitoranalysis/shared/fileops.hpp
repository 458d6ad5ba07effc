// The file operations every competitor-analysis file goes through: chunked,
// cancellable reads and hashes, and atomic replacement through a hidden
// temporary beside the target, so readers only ever see a whole file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// Reads, hashes and writes go in slices of this size, with a cancellation
// check before each.
inline constexpr std::size_t kFileChunkBytes = 65536;

// The whole content (links followed, any file type).
[[nodiscard]] std::expected<std::string, errors::Error> readFileContext(const ctx::Context& context,
                                                                        const std::string& path);
// The same, refusing anything that is not a plain file itself (a link to one
// included): "path is not a regular file: <path>".
[[nodiscard]] std::expected<std::string, errors::Error> readRegularFileContext(const ctx::Context& context,
                                                                               const std::string& path);
// 64 lower-case hex digits of the content's SHA-256, streamed.
[[nodiscard]] std::expected<std::string, errors::Error> fileSHA256Context(const ctx::Context& context,
                                                                          const std::string& path);
// The same over an open descriptor from its current offset to its end; the
// descriptor stays open and `path` only names it in errors.
[[nodiscard]] std::expected<std::string, errors::Error> descriptorSHA256Context(const ctx::Context& context, int fd,
                                                                                const std::string& path);

// Replaces `path` with `data` through ".<name>-<digits>" in its directory
// (missing parents are made 0755); the file ends with `mode`. On failure the
// target keeps its old content and no temporary is left. Once the rename is
// done a failed directory flush no longer fails the write.
[[nodiscard]] std::expected<void, errors::Error> writeFileAtomicContext(const ctx::Context& context,
                                                                        const std::string& path,
                                                                        std::string_view data, mode_t mode);
// The competitor JSON form: members in record order, map keys ascending,
// two-space indentation, "<", ">", "&", U+2028 and U+2029 escaped, one final
// line feed; the file is 0600.
[[nodiscard]] std::expected<void, errors::Error> writeJSONAtomicContext(const ctx::Context& context,
                                                                        const std::string& path,
                                                                        const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<void, errors::Error> writeJSONAtomicContext(const ctx::Context& context,
                                                                        const std::string& path,
                                                                        const nlohmann::json& value);
// The bytes of `value` as writeJSONAtomicContext writes them.
[[nodiscard]] std::string competitorJSONBytes(const nlohmann::ordered_json& value);
// Bytes that must already be one JSON value, written unchanged (0600);
// anything else fails with "raw JSON output is invalid" and writes nothing.
[[nodiscard]] std::expected<void, errors::Error> WriteRawJSONAtomicContext(const ctx::Context& context,
                                                                           const std::string& path,
                                                                           std::string_view data);
// Flushes a directory to stable storage; on "windows" nothing is done.
[[nodiscard]] std::expected<void, errors::Error> syncDirectoryForOS(std::string_view os, const std::string& dir);

}  // namespace sellbox::competitoranalysis

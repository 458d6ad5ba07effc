// Output files: user-named result files (--output) and workflow receipts.
//
// Every writer checks the path, creates the parent directory (0755) and
// replaces the target in one rename of a temporary ".sellbox-output-*.tmp"
// file from the same directory, so readers see the old or the new file, never
// a partial one; a failed write leaves the old file and no temporary behind.
// A target that is a character device is written directly (a failed write is
// an error); a block device is not written and the call succeeds.
// JSON files are compact JSON, keys in byte order, no HTML escaping, "\n"
// (a result's --output file may be asked for in the ordered form instead).
// Every file's bytes have the secrets the process holds masked
// (errors::MaskRegisteredSecrets) before they are written or hashed.
// Failures other than the path check are output write errors (reason
// write_output_failed, see newOutputWriteError).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "output/format.hpp"

namespace sellbox::output {

// Reason write_output_failed with the subreason, message and `cause`: exit 30
// (validation) when the cause is a local path fault (its errno, or a link
// refused), else 70 (internal) with the standard hint.
[[nodiscard]] errors::Error newOutputWriteError(std::string subreason, std::string message, errors::Error cause);

// A command's result could not be written to its stream (a full disk, a
// closed pipe): write_output_failed, subreason "write_result_failed", with
// `errnum` (0 when unknown: a short write) as the cause.
[[nodiscard]] errors::Error newResultWriteError(int errnum);

// Flushes std::cout and the C standard output; a write that failed on the
// way (now or earlier) gives newResultWriteError.
[[nodiscard]] std::expected<void, errors::Error> FlushStandardOutput();

// The checked path (SafeOutputPath rules, flag "--output") after creating its
// parent directory.
[[nodiscard]] std::expected<std::string, errors::Error> prepareOutputFilePath(std::string_view path);
// Creates the directory of `path` and its missing parents with mode 0755.
[[nodiscard]] std::expected<void, errors::Error> ensureOutputParentDirectory(const std::string& path);

// The bytes with `mode`; an existing file keeps its own mode.
[[nodiscard]] std::expected<void, errors::Error> WriteFile(std::string_view path, std::string_view bytes,
                                                           unsigned mode);

struct WrittenFile {
  std::int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits of the encoded bytes
};

// Sets permission bits; returns 0 or an errno value. Tests pass their own.
using ChmodFunc = std::function<int(const std::string& path, unsigned mode)>;

// JSON with 0644, or the existing file's mode; with `ignorePermissionErrors`
// a failure to set the bits is not an error. `chmod` defaults to the system's;
// `form` is the JSON text's (the ordered form for ordered records).
[[nodiscard]] std::expected<WrittenFile, errors::Error> writeJSONOutputFileWithPermissions(
    std::string_view path, const nlohmann::ordered_json& value, bool ignorePermissionErrors,
    const ChmodFunc& chmod = {}, JSONForm form = JSONForm::Shared);

// 0644 or the existing mode; returns the number of bytes written.
[[nodiscard]] std::expected<std::int64_t, errors::Error> WriteJSONFile(std::string_view path,
                                                                      const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<std::int64_t, errors::Error> WriteJSONFileBestEffortPermissions(
    std::string_view path, const nlohmann::ordered_json& value);
// Always 0600, whatever the existing file's mode.
[[nodiscard]] std::expected<std::int64_t, errors::Error> WriteSecureJSONFile(std::string_view path,
                                                                            const nlohmann::ordered_json& value);
// No existing component of the path may be a symbolic link (checked before
// and after the parent directory is created; flag name "output").
[[nodiscard]] std::expected<std::int64_t, errors::Error> WriteJSONFileNoFollow(std::string_view path,
                                                                              const nlohmann::ordered_json& value);
// As WriteJSONFileNoFollow with flag name "receipt", mode 0600, the keys in
// the value's own order (not sorted), and the file and its directory flushed
// to disk around the rename.
[[nodiscard]] std::expected<std::int64_t, errors::Error> WriteSecureJSONFileNoFollow(
    std::string_view path, const nlohmann::ordered_json& value);

// An exclusive claim file (path + ".claim", 0600, flushed) that serialises
// writers of one receipt across processes. A held claim fails with the
// operating system's "file exists" error. Releasing an absent claim succeeds.
[[nodiscard]] std::expected<void, errors::Error> AcquireSecureJSONClaimNoFollow(std::string_view path);
[[nodiscard]] std::expected<void, errors::Error> ReleaseSecureJSONClaimNoFollow(std::string_view path);

// Flushes a directory's entries to disk; every failure is ignored.
void bestEffortSyncDirectory(const std::string& dir);

}  // namespace sellbox::output

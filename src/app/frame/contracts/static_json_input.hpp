// The JSON input of hand-written commands: inline text (--json), a legacy
// file flag (--file) or the preferred file flag (--json-file), whose file is
// usually a one-use temporary file deleted after the command.
//
// Precedence: the JSON file, then inline text when InlineFirst is set, then
// the legacy file, then inline text. Every problem is a validation error
// (reason, subreason, hint) that steers the agent towards a UTF-8 file.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app {

// The arguments of the general reader. Blank flag names take their defaults:
// "--json", "--file", and for the JSON file flag the legacy flag's name.
struct StaticJSONInputRequest {
  std::string InlineJSON;
  std::string InlineFlag;
  std::string LegacyFilePath;
  std::string LegacyFileFlag;
  std::string JSONFilePath;
  std::string JSONFileFlag;
  bool Required = false;
  // Default "<json file flag> or <inline flag> is required".
  std::string MissingMessage;
  bool InlineFirst = false;
  // A relative legacy path is made absolute first, so it may lie outside
  // the working directory.
  bool LegacyPathPolicy = false;
  // A null from inline text or the legacy file counts as an empty object.
  bool AllowNull = false;
};

// Where a value came from, for messages and hints.
struct StaticJSONSource {
  std::string Flag;
  std::string Path;  // as the user wrote it; empty for inline text
  bool IsFile = false;
  std::string PreferredFlag;
  bool AllowNull = false;
};

struct StaticJSONReadResult {
  // The decoded value (numbers keep their exact decimal text); null pointer
  // when nothing was found.
  std::shared_ptr<jsonstrict::Value> Value;
  bool Found = false;
  StaticJSONSource Source;
  std::string CleanupPath;
  bool Cleanup = false;  // the file may be deleted after use
};

// The map readers' result. Err is set on failure, and then Object is empty;
// CleanupPath and Cleanup are kept when the file was read and decoded but
// was not an object, so that the caller can still delete a disposable file.
struct StaticJSONMapResult {
  std::shared_ptr<jsonstrict::Value> Object;  // a JSON object; null pointer when absent
  std::string CleanupPath;
  bool Cleanup = false;
  bool Found = false;
  errors::Error Err;
};

[[nodiscard]] std::expected<StaticJSONReadResult, errors::Error> readStaticJSONValueWithCleanup(
    const StaticJSONInputRequest& in);
[[nodiscard]] StaticJSONMapResult readStaticJSONMapWithCleanup(const StaticJSONInputRequest& in);
// An empty object when nothing was given.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readStaticJSONMapOrEmpty(
    const StaticJSONInputRequest& in);
// A non-blank file path is read as the preferred file source; otherwise
// readJSONMapArgForFlag of the inline value.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readJSONMapArgWithFile(std::string_view inlineValue,
                                                                                     std::string_view inlineFlag,
                                                                                     std::string_view filePath,
                                                                                     std::string_view fileFlag);
// Blank: an empty object; "@path": the named file; else inline JSON. Null
// counts as an empty object; anything else must be an object.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readJSONMapArgForFlag(std::string_view value,
                                                                                    std::string_view flag,
                                                                                    std::string_view preferredFileFlag);

// One file: path check, read, text encoding (GB18030 when the locale's code
// set is a Chinese one), exactly one JSON value. Returns the value and the
// absolute cleaned form of the path as given (links not resolved).
[[nodiscard]] std::expected<std::pair<jsonstrict::Value, std::string>, errors::Error> readStaticJSONFileForSource(
    std::string_view path, const StaticJSONSource& source);
[[nodiscard]] std::expected<std::pair<jsonstrict::Value, std::string>, errors::Error>
readStaticJSONFileForSourceWithOptions(std::string_view path, const StaticJSONSource& source, bool legacyPathPolicy,
                                       bool allowGB18030);
// Exactly one JSON value of UTF-8 text; failures become staticJSONInvalidError.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeStaticJSON(std::string_view data,
                                                                               const StaticJSONSource& source);
// An object (a copy), or an empty one for null when the source allows it.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> staticJSONMapValue(const jsonstrict::Value& value,
                                                                                 const StaticJSONSource& source);
[[nodiscard]] std::string preferredStaticJSONFileFlag(const StaticJSONSource& source);
[[nodiscard]] std::expected<std::string, errors::Error> safeStaticJSONInputPath(std::string_view path,
                                                                                std::string_view flag,
                                                                                bool legacyPathPolicy);
[[nodiscard]] errors::Error newStaticJSONFileConflictError(std::string_view jsonFileFlag,
                                                           std::string_view legacyFileFlag);
[[nodiscard]] errors::Error staticJSONInvalidError(std::string_view data, const StaticJSONSource& source,
                                                   const errors::Error& failure);
[[nodiscard]] std::string staticJSONInvalidHint(const StaticJSONSource& source);
// Up to 30 bytes either side of the 1-based byte offset, on one line.
[[nodiscard]] std::string jsonContextSnippet(std::string_view data, std::int64_t byteOffset);

// The hidden --keep-json-file flag (added once, hidden in any case).
void addStaticJSONFileKeepFlag(cobracmd::Command& cmd);
[[nodiscard]] bool staticJSONFileKeepRequested(cobracmd::Command& cmd);
// (path, true) when the path is not blank and the flag is exactly --json-file.
[[nodiscard]] std::pair<std::string, bool> staticJSONFileCleanupCandidate(std::string_view path, std::string_view flag);
// Deletes a disposable input file after use unless --keep-json-file is set
// or it is not a clean-up candidate. Nothing is reported.
void cleanupStaticJSONFileForCommand(cobracmd::Command& cmd, std::string_view path, bool candidate,
                                     const std::vector<std::string>& protectedPaths);
void cleanupStaticJSONFilePathForCommand(cobracmd::Command& cmd, std::string_view path, std::string_view flag,
                                         const std::vector<std::string>& protectedPaths);
void cleanupStaticJSONFilePathWithKeep(std::string_view path, std::string_view flag, bool keep,
                                       const std::vector<std::string>& protectedPaths);

}  // namespace sellbox::app

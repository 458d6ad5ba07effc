// The diagnostic log: JSON lines in <config>/logs/sellbox.log, rotated by
// size with two older files kept. Nothing here is shown to the user and no
// operation of this package fails its caller: write failures are dropped.
//
// A record is one JSON object and a line feed, written in one Write call:
// "time" (local RFC 3339 with up to nine fractional digits), "level", "msg",
// then the attributes in the order given. Invalid UTF-8 in any text becomes
// U+FFFD, and the secrets registered with errors::RegisterSecret are masked
// in the message and every text attribute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::logging {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN" or "ERROR".
[[nodiscard]] std::string_view LevelName(Level level);

// One key and a typed value. Durations are written as text ("250ms", "2m0s").
struct Attr {
  using Value = std::variant<std::string, std::int64_t, bool, std::chrono::nanoseconds>;

  std::string Key;
  Value Val;

  [[nodiscard]] static Attr String(std::string key, std::string_view value);
  [[nodiscard]] static Attr Int(std::string key, std::int64_t value);
  [[nodiscard]] static Attr Bool(std::string key, bool value);
  [[nodiscard]] static Attr Duration(std::string key, std::chrono::nanoseconds value);
};

// Where formatted records go. Write receives one whole record per call and
// returns the byte count written or the failure.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual std::expected<std::size_t, errors::Error> Write(std::string_view record) = 0;
};

// A cheap shared handle to a record sink. All copies share the writer and the
// minimum level, so a level change reaches holders that copied the logger
// earlier. A default-constructed logger is absent and discards every record.
// Thread safety: Log, Enabled and level changes may run concurrently.
class Logger {
 public:
  Logger() = default;
  // A null writer gives an absent logger.
  Logger(std::shared_ptr<Writer> writer, Level minLevel);

  explicit operator bool() const { return state_ != nullptr; }
  [[nodiscard]] bool Enabled(Level level) const;

  // Formats and writes one record when `level` is enabled. Never throws; a
  // write failure loses the record.
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const noexcept;

 private:
  friend class FileLogger;
  struct State {
    std::shared_ptr<Writer> writer;
    std::atomic<Level> minLevel;
  };
  std::shared_ptr<State> state_;
};

// The log file with size rotation: when a record would take the file past
// `limit` bytes, the file becomes "<path>.1", the former ".1" becomes ".2",
// and a fresh file is started. When the file cannot be renamed it is kept and
// appended to, and rotation is tried again at the next record. After Close a
// later Write reopens the file for appending. Thread safety: all members.
class RotatingWriter final : public Writer {
 public:
  static constexpr std::int64_t kSizeLimit = 5 * 1024 * 1024;

  // Takes `fd` (an open descriptor of `path`, or none); `size` is the byte
  // count already in the file.
  RotatingWriter(std::string path, pathutils::UniqueFd&& fd, std::int64_t size, std::int64_t limit = kSizeLimit);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens (creates, mode 0600) `path` for appending; fails with the open error.
  [[nodiscard]] static std::expected<std::shared_ptr<RotatingWriter>, errors::Error> Open(
      std::string path, std::int64_t limit = kSizeLimit);

  // Writes the whole record into one file, rotating first when needed. Fails
  // with the reopen or write error, or a "file already closed" error when no
  // file could be opened after a rotation (the record is then lost).
  [[nodiscard]] std::expected<std::size_t, errors::Error> Write(std::string_view record) override;
  // Closes the file; returns the close error. Without an open file, no error.
  [[nodiscard]] std::expected<void, errors::Error> Close();

 private:
  void rotateLocked();

  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::int64_t size_ = 0;
  std::int64_t limit_;
};

// The log handle of one invocation. A default-constructed handle is absent.
class FileLogger {
 public:
  FileLogger() = default;

  // The handle's logger; a discarding logger on an absent handle.
  [[nodiscard]] logging::Logger Logger() const { return logger_; }
  // Sets the minimum level for every holder of this handle's logger. Does
  // nothing without a writer.
  void SetLevel(Level level);
  // Closes the file; returns the close error, or no error without a writer.
  [[nodiscard]] std::expected<void, errors::Error> Close();

 private:
  friend FileLogger Setup(const std::string& configDir);
  logging::Logger logger_;
  std::shared_ptr<RotatingWriter> writer_;
};

// Opens <configDir>/logs/sellbox.log (directory 0700, file 0600, append) with
// minimum level INFO. Never fails: when the directory or the file cannot be
// made, the handle has no writer and its logger discards everything; a link
// planted at either is not followed, and a warning on standard error says so.
[[nodiscard]] FileLogger Setup(const std::string& configDir);

// "exec-" and 16 lower-case hex digits from the system's random source;
// "exec-unknown" when that source fails.
[[nodiscard]] std::string GenerateExecutionID();

// A context carrying the execution id; the id read back, or "" when the
// context carries none.
[[nodiscard]] ctx::Context WithExecutionID(const ctx::Context& context, std::string id);
[[nodiscard]] std::string ExecutionIDFromContext(const ctx::Context& context);

// A context carrying the invocation's logger, for work deep below the
// command (the download's workers) that has no handle of its own; the logger
// read back, absent when the context carries none.
[[nodiscard]] ctx::Context WithLogger(const ctx::Context& context, Logger logger);
[[nodiscard]] Logger LoggerFromContext(const ctx::Context& context);

// Local wall-clock time in RFC 3339 with up to nine fractional digits
// (trailing zeros dropped) and the zone as "Z" or "+08:00".
[[nodiscard]] std::string FormatTime(std::chrono::system_clock::time_point t);
// The same in UTC, always ending in "Z".
[[nodiscard]] std::string FormatTimeUTC(std::chrono::system_clock::time_point t);

// The body redacted (errors::RedactSecrets: held secrets, bearer tokens,
// JWTs, secret-named pairs), then, when longer than `limit` bytes, cut to
// its longest prefix of at most `limit` bytes that is valid UTF-8 and
// "...(truncated, total=N bytes)" with the length of the body as received.
[[nodiscard]] std::string TruncateBody(std::string_view body, std::size_t limit);

// The endpoint cut before its first "?" or "#", without user information.
[[nodiscard]] std::string redactEndpoint(std::string_view endpoint);

// The label of a structured error category number: "api", "auth",
// "validate", "discovery", "internal" for 1 to 5, else "unknown".
[[nodiscard]] std::string_view ErrorCategoryName(int category);

// A failed download work item: "work_item_failed" at WARN with "stage_id",
// "work_item_id", "code", and "cause" when one was kept. The catch-all codes
// say nothing of the source, so the log is where a bad source and a bug part.
void LogWorkItemFailure(const Logger& logger, std::string_view stageID, std::string_view workItemID,
                        std::string_view code, std::string_view cause);

// Records of calls and commands. Each does nothing on an absent logger. An
// empty `err` means no error; error texts are written with the query and
// fragment of every URL in them removed.
void LogRequest(const Logger& logger, std::string_view method, std::string_view endpoint,
                std::string_view executionID, std::int64_t bodySize);
void LogResponse(const Logger& logger, std::string_view method, std::string_view endpoint,
                 std::string_view executionID, int status, std::int64_t respSize,
                 std::chrono::nanoseconds duration, const errors::Error& err);
void LogResponseBody(const Logger& logger, std::string_view method, std::string_view executionID, int status,
                     std::string_view body, std::string_view traceID);
// `attempt` and `lastAttempt` are zero-based; the record shows both plus one.
void LogRetryAttempt(const Logger& logger, std::string_view method, std::string_view executionID, int attempt,
                     int lastAttempt, int status, std::chrono::nanoseconds delay, const errors::Error& err);
// How a command starts: whether it carries an auth token, and its timeout
// (written only when positive).
struct CommandStarting {
  bool authTokenPresent = false;
  std::int64_t timeoutSec = 0;
};
void LogCommandStart(const Logger& logger, std::string_view executionID, std::string_view product,
                     std::string_view tool, std::string_view endpoint, std::string_view cliVersion,
                     const CommandStarting& starting);
// How a command ended; `errorCategory` and `errorReason` are written only
// when `success` is false.
struct CommandEnding {
  bool success = true;
  std::string_view errorCategory{};
  std::string_view errorReason{};
};
void LogCommandEnd(const Logger& logger, std::string_view executionID, std::string_view product, std::string_view tool,
                   std::chrono::nanoseconds duration, const CommandEnding& ending);
// The same for a call that ended with `failure` (none: a success); the
// category and reason are the structured error's, empty for a plain one.
void LogCommandEnd(const Logger& logger, std::string_view executionID, std::string_view product,
                   std::string_view tool, std::chrono::nanoseconds duration, const errors::Error& failure);

}  // namespace sellbox::logging

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "logging/format.hpp"
#include "pathutils/beneath.hpp"
#include "logging/logging.hpp"

#include "errors/display.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::logging {

namespace {

constexpr std::string_view kLogDir = "logs";
constexpr std::string_view kLogFile = "sellbox.log";
constexpr std::size_t kBodyLimit = 4096;
// The context key of the execution id; the prefix keeps it apart from other packages' keys.
constexpr std::string_view kExecutionIDKey = "logging.execution_id";
constexpr std::string_view kLoggerKey = "logging.logger";

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// A log the run cannot keep for a link planted in the configuration folder
// is said once on standard error: the run goes on, with no log.
void warnNoLog(const std::string& path) {
  std::fprintf(stderr,
               "Warning: %s is a symbolic link; it is not followed, so this run keeps no diagnostic log. Remove the "
               "link to have one kept.\n",
               path.c_str());
}

std::chrono::nanoseconds wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// --- handle -----------------------------------------------------------------

void FileLogger::SetLevel(Level level) {
  if (!writer_ || !logger_.state_) return;
  logger_.state_->minLevel.store(level);
}

std::expected<void, errors::Error> FileLogger::Close() {
  if (!writer_) return {};
  return writer_->Close();
}

FileLogger Setup(const std::string& configDir) {
  FileLogger handle;
  const std::string dir = join(configDir, kLogDir);
  // The log's folder and file are this user's alone (its records carry
  // request details), and a link planted at either is never written through.
  auto opened = pathutils::OpenConfigFolder(configDir.empty() ? "." : configDir, kLogDir, /*create=*/true, 0700);
  if (!opened) {
    if (pathutils::AsBeneathRefusal(opened.error()) != nullptr) warnNoLog(dir);
    return handle;
  }
  const std::string file = join(dir, kLogFile);
  auto writer = RotatingWriter::Open(file);
  if (!writer) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) warnNoLog(file);
    return handle;
  }
  handle.writer_ = std::move(*writer);
  handle.logger_ = Logger(handle.writer_, Level::Info);
  return handle;
}

// --- execution id -----------------------------------------------------------

std::string GenerateExecutionID() {
  const auto hex = strutil::RandomHex(8);
  return hex ? "exec-" + *hex : "exec-unknown";
}

ctx::Context WithExecutionID(const ctx::Context& context, std::string id) {
  return context.WithValue(std::string(kExecutionIDKey), std::move(id));
}

std::string ExecutionIDFromContext(const ctx::Context& context) {
  const std::any* value = context.Value(kExecutionIDKey);
  if (value == nullptr) return {};
  const auto* id = std::any_cast<std::string>(value);
  return id != nullptr ? *id : std::string();
}

ctx::Context WithLogger(const ctx::Context& context, Logger logger) {
  return context.WithValue(std::string(kLoggerKey), std::move(logger));
}

Logger LoggerFromContext(const ctx::Context& context) {
  const std::any* value = context.Value(kLoggerKey);
  if (value == nullptr) return {};
  const auto* logger = std::any_cast<Logger>(value);
  return logger != nullptr ? *logger : Logger();
}

// --- redaction and truncation -------------------------------------------------

std::string TruncateBody(std::string_view raw, std::size_t limit) {
  // Redacted before the cut, which could otherwise keep part of a secret
  // that the masking of the record no longer recognises.
  const std::string body = errors::RedactSecrets(raw);
  if (limit >= body.size()) return body;
  const std::size_t keep = strutil::ValidUTF8Prefix(std::string_view(body).substr(0, limit));
  return fmt::format("{}...(truncated, total={} bytes)", std::string_view(body).substr(0, keep), raw.size());
}

std::string redactEndpoint(std::string_view endpoint) {
  return strutil::URLWithoutUserinfo(endpoint.substr(0, endpoint.find_first_of("?#")));
}

std::string_view ErrorCategoryName(int category) {
  switch (category) {
    case 1:
      return "api";
    case 2:
      return "auth";
    case 3:
      return "validate";
    case 4:
      return "discovery";
    case 5:
      return "internal";
    default:
      return "unknown";
  }
}

// --- records --------------------------------------------------------------------

void LogRequest(const Logger& logger, std::string_view method, std::string_view endpoint,
                std::string_view executionID, std::int64_t bodySize) {
  if (!logger.Enabled(Level::Debug)) return;
  logger.Log(Level::Debug, "jsonrpc_request",
             {Attr::String("method", method), Attr::String("endpoint", redactEndpoint(endpoint)),
              Attr::String("execution_id", executionID), Attr::Int("body_size", bodySize)});
}

void LogResponse(const Logger& logger, std::string_view method, std::string_view endpoint,
                 std::string_view executionID, int status, std::int64_t respSize,
                 std::chrono::nanoseconds duration, const errors::Error& err) {
  const Level level = err ? Level::Warn : Level::Debug;
  if (!logger.Enabled(level)) return;
  std::vector<Attr> attrs = {Attr::String("method", method),
                             Attr::String("endpoint", redactEndpoint(endpoint)),
                             Attr::String("execution_id", executionID),
                             Attr::Int("status", status),
                             Attr::Int("resp_size", respSize),
                             Attr::Duration("duration", wholeMilliseconds(duration))};
  if (err) attrs.push_back(Attr::String("error", logging_internal::RedactURLs(err.Text())));
  logger.Log(level, "jsonrpc_response", std::move(attrs));
}

void LogResponseBody(const Logger& logger, std::string_view method, std::string_view executionID, int status,
                     std::string_view body, std::string_view traceID) {
  const Level level = status < 400 ? Level::Debug : Level::Warn;
  if (!logger.Enabled(level)) return;
  std::vector<Attr> attrs = {Attr::String("method", method), Attr::String("execution_id", executionID),
                             Attr::Int("status", status), Attr::String("body", TruncateBody(body, kBodyLimit))};
  if (!traceID.empty()) attrs.push_back(Attr::String("trace_id", traceID));
  logger.Log(level, "jsonrpc_response_body", std::move(attrs));
}

void LogRetryAttempt(const Logger& logger, std::string_view method, std::string_view executionID, int attempt,
                     int lastAttempt, int status, std::chrono::nanoseconds delay, const errors::Error& err) {
  if (!logger.Enabled(Level::Warn)) return;
  std::vector<Attr> attrs = {Attr::String("method", method), Attr::String("execution_id", executionID),
                             Attr::Int("attempt", static_cast<std::int64_t>(attempt) + 1),
                             Attr::Int("max_attempts", static_cast<std::int64_t>(lastAttempt) + 1),
                             Attr::Int("status", status), Attr::Duration("delay", delay)};
  if (err) attrs.push_back(Attr::String("error", logging_internal::RedactURLs(err.Text())));
  logger.Log(Level::Warn, "jsonrpc_retry", std::move(attrs));
}

void LogWorkItemFailure(const Logger& logger, std::string_view stageID, std::string_view workItemID,
                        std::string_view code, std::string_view cause) {
  if (!logger.Enabled(Level::Warn)) return;
  std::vector<Attr> attrs = {Attr::String("stage_id", stageID), Attr::String("work_item_id", workItemID),
                             Attr::String("code", code)};
  if (!cause.empty()) attrs.push_back(Attr::String("cause", logging_internal::RedactURLs(cause)));
  logger.Log(Level::Warn, "work_item_failed", std::move(attrs));
}

void LogCommandStart(const Logger& logger, std::string_view executionID, std::string_view product,
                     std::string_view tool, std::string_view endpoint, std::string_view cliVersion,
                     const CommandStarting& starting) {
  if (!logger.Enabled(Level::Info)) return;
  std::vector<Attr> attrs = {Attr::String("execution_id", executionID),
                             Attr::String("product", product),
                             Attr::String("tool", tool),
                             Attr::String("endpoint", redactEndpoint(endpoint)),
                             Attr::String("cli_version", cliVersion),
                             Attr::String("os", kOS),
                             Attr::String("arch", kArch),
                             Attr::Bool("auth_token_present", starting.authTokenPresent)};
  if (starting.timeoutSec > 0) attrs.push_back(Attr::Int("timeout_sec", starting.timeoutSec));
  logger.Log(Level::Info, "command_start", std::move(attrs));
}

void LogCommandEnd(const Logger& logger, std::string_view executionID, std::string_view product, std::string_view tool,
                   std::chrono::nanoseconds duration, const CommandEnding& ending) {
  if (!logger.Enabled(Level::Info)) return;
  std::vector<Attr> attrs = {Attr::String("execution_id", executionID), Attr::String("product", product),
                             Attr::String("tool", tool), Attr::Bool("success", ending.success),
                             Attr::Duration("duration", wholeMilliseconds(duration))};
  if (!ending.success) {
    attrs.push_back(Attr::String("error_category", ending.errorCategory));
    attrs.push_back(Attr::String("error_reason", ending.errorReason));
  }
  logger.Log(Level::Info, "command_end", std::move(attrs));
}

void LogCommandEnd(const Logger& logger, std::string_view executionID, std::string_view product,
                   std::string_view tool, std::chrono::nanoseconds duration, const errors::Error& failure) {
  if (!failure) {
    LogCommandEnd(logger, executionID, product, tool, duration, CommandEnding{.success = true});
    return;
  }
  const errors::Structured* s = failure.Find();
  const std::string_view category = s == nullptr ? "" : ErrorCategoryName(static_cast<int>(s->Category));
  LogCommandEnd(
      logger, executionID, product, tool, duration,
      CommandEnding{.success = false, .errorCategory = category, .errorReason = s == nullptr ? "" : s->Reason});
}

}  // namespace sellbox::logging

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "errors/secrets.hpp"
#include "logging/format.hpp"
#include "logging/logging.hpp"

namespace sellbox::logging {

namespace {

nlohmann::ordered_json attrValue(const Attr::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return logging_internal::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return errors::MaskRegisteredSecrets(v);
        } else {
          return v;
        }
      },
      value);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

Attr Attr::String(std::string key, std::string_view value) { return Attr{std::move(key), std::string(value)}; }
Attr Attr::Int(std::string key, std::int64_t value) { return Attr{std::move(key), value}; }
Attr Attr::Bool(std::string key, bool value) { return Attr{std::move(key), value}; }
Attr Attr::Duration(std::string key, std::chrono::nanoseconds value) { return Attr{std::move(key), value}; }

Logger::Logger(std::shared_ptr<Writer> writer, Level minLevel) {
  if (!writer) return;
  state_ = std::make_shared<State>();
  state_->writer = std::move(writer);
  state_->minLevel.store(minLevel);
}

bool Logger::Enabled(Level level) const {
  return state_ && level >= state_->minLevel.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const noexcept {
  if (!Enabled(level)) return;
  try {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["time"] = logging_internal::FormatTime(std::chrono::system_clock::now());
    record["level"] = LevelName(level);
    record["msg"] = errors::MaskRegisteredSecrets(msg);
    for (auto& attr : attrs) record[std::move(attr.Key)] = attrValue(attr.Val);
    // Replacing bad bytes keeps every line valid UTF-8 and the dump from throwing.
    std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    // A failed write loses this record only; the caller goes on.
    (void)state_->writer->Write(line);
  } catch (...) {
    // Out of memory while formatting: the record is dropped.
  }
}

}  // namespace sellbox::logging

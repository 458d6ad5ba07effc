// Output format codes and the output file writer.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::output {

enum class Format { JSON, Raw, Auto, Markdown, Table };

// Lower-cased (not trimmed): "json", "raw", "auto", "md"/"markdown"; anything
// else is a table.
[[nodiscard]] Format ResolveFormat(std::string_view value);
// As ResolveFormat, with auto becoming table on a terminal and JSON otherwise.
[[nodiscard]] Format ResolveFormatForWriter(std::string_view value, int fd);
[[nodiscard]] bool IsTerminal(int fd);

// The --fields value split at commas, trimmed, empty parts dropped.
[[nodiscard]] std::vector<std::string> ParseFields(std::string_view value);

// False only when SELLBOX_AGENT_MODE is explicitly false.
[[nodiscard]] bool AgentModeFromEnv();

// An output file: created or truncated (0666 before the umask); `finish`
// closes it and reports a failed close.
struct FileWriter {
  std::shared_ptr<std::ostream> os;
  std::function<std::expected<void, errors::Error>()> finish;
};
[[nodiscard]] std::expected<FileWriter, errors::Error> OutputWriter(const std::string& path);

}  // namespace sellbox::output

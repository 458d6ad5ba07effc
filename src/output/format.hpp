// Output format codes, their resolution, and the output file writer of
// commands that stream into a file.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::output {

// The numeric codes are part of the contract with the callers.
enum class Format : int { Table = 0, JSON = 1, Raw = 2, Auto = 3, Markdown = 4 };

// The JSON text of a result. Shared: object keys in byte order at every
// level, no HTML escaping. Ordered: the value's own key order, with "<", ">"
// and "&" escaped, for a result made of ordered records; it is the same form
// on standard output, in the --output file and for what --jq yields.
// Filtered: the value's own key order without HTML escaping, for what a --jq
// filter yields over a value of the shared form (whose objects entered the
// filter in byte order), so objects the filter builds keep their order.
enum class JSONForm { Shared, Ordered, Filtered };

// Trimmed and lower-cased: "json", "raw", "auto", "md"/"markdown"; anything
// else is a table. The --format check and the error envelope read a value
// trimmed, so a padded " JSON " is JSON here too, not a table.
[[nodiscard]] Format ResolveFormat(std::string_view value);
// As ResolveFormat, with auto becoming table when `fd` is a terminal and JSON
// otherwise (a negative fd is never a terminal).
[[nodiscard]] Format ResolveFormatForWriter(std::string_view value, int fd);
[[nodiscard]] bool IsTerminal(int fd);
// "json", "raw", "auto", "markdown"; "table" for every other code.
[[nodiscard]] std::string_view FormatName(Format format);

// The --fields value split at commas (not those inside a bracketed member
// name, `.["a,b"]`), trimmed, empty parts dropped; order and duplicates stay.
[[nodiscard]] std::vector<std::string> ParseFields(std::string_view value);

// False only when SELLBOX_AGENT_MODE, trimmed and lower-cased, is "0", "n",
// "no", "off" or "false". The lookup form reads the variable through
// `lookup` (nullopt = unset).
[[nodiscard]] bool AgentModeFromEnv();
[[nodiscard]] bool AgentModeFromEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup);

// An output stream: standard output (finish does nothing) or a file. For a
// file, the path passes the output path check and its parent directory is
// created; the file is created or truncated (0666 before the umask). Write
// failures are remembered; `finish` closes the file once and returns the
// first write or close failure (reason write_output_failed), the same result
// on every later call.
struct FileWriter {
  std::shared_ptr<std::ostream> os;
  std::function<std::expected<void, errors::Error>()> finish;
};
[[nodiscard]] std::expected<FileWriter, errors::Error> Writer(const std::string& path);

}  // namespace sellbox::output

// Business parameters piped into standard input as one JSON object, read
// only when nothing else supplied parameters.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/params/normalize.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::cli {

// The command's input reader; the process's own standard input is std::cin.
[[nodiscard]] std::istream* commandInputReader(cobracmd::Command* cmd);
// Whether the reader is the process's standard input (descriptor 0).
[[nodiscard]] bool isProcessStdin(const std::istream* reader);

// Reads at most `limit` bytes; a stream failure (not the end) is an error.
[[nodiscard]] std::expected<std::string, errors::Error> readStreamLimited(std::istream& in, std::size_t limit);

// False for a missing reader, a console, or a descriptor whose status cannot
// be read; true for any other reader.
[[nodiscard]] bool stdinMayHaveData(const std::istream* reader);

// The object on the reader; absent when there is no data or only blanks.
// Errors are validation errors (reason invalid_parameter_value) with the
// subreasons stdin_params_read_failed, stdin_params_too_large,
// stdin_params_invalid_json, stdin_params_not_json_object.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> readParamsStdinWithOptions(
    std::istream* reader, const textencoding::JSONDecodeOptions& decode);

// The object converted to the schema's types; absent when nothing was piped.
// A key outside the schema fails with reason unknown_parameter.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> collectStdinParams(
    cobracmd::Command* cmd, const FlagHintIndex& hints, const ir::Tool& tool);

[[nodiscard]] errors::Error stdinParamsValidationError(std::string message, std::string subreason, std::string hint,
                                                       errors::Error cause);

}  // namespace sellbox::cli

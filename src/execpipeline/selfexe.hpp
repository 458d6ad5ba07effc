// The program's own native executable: where it is (to start itself again
// as a child) and whether a file is a usable copy of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::execpipeline {

// The absolute path of the program's executable: SELLBOX_BIN when set (the
// running executable is then never consulted), else the running one. Every
// failure is sellboxBinaryMissingError with the cause attached.
[[nodiscard]] std::expected<std::string, errors::Error> resolveSellboxBinary();

// Succeeds when `path` is a regular, executable file that passes the
// integrity inspection (binaryhealth::Validate); the status error, "not a
// regular file", "not executable" or the inspection's problem otherwise.
[[nodiscard]] std::expected<void, errors::Error> validateSellboxBinary(const std::string& path);

// The discovery error (reason provider_binary_missing, exit 52) with the
// hint to set SELLBOX_BIN; `cause` attached when non-empty.
[[nodiscard]] errors::Error sellboxBinaryMissingError(std::string message, errors::Error cause = {});

}  // namespace sellbox::execpipeline

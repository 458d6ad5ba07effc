// Internal to binaryhealth; include only from its sources and tests.
// The pieces of the inspection, exposed so that each format's validator can
// be tested on its own (foreign formats never reach them through Inspect).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::binaryhealth_internal {

// "elf", "fat", "macho", "pe" or "none" from the leading bytes.
[[nodiscard]] std::string classifyMagic(std::string_view head);

// "386", "arm", "ppc", "amd64", "arm64", "ppc64", else "cpu 0x..".
[[nodiscard]] std::string machoCPULabel(std::uint32_t cpu);

// Reads the first 8 bytes of the file and classifies them; "none" and the
// error when the file cannot be opened or read.
[[nodiscard]] std::expected<std::string, errors::Error> detectFormat(const std::string& path);

// The structural check of one format; its message on failure, "no
// structural validator for format %q" for an unknown format.
[[nodiscard]] std::expected<void, errors::Error> deepValidate(const std::string& path, std::string_view format,
                                                              std::int64_t fileSize);

// Standard ELF constant names; the number in decimal when unknown.
[[nodiscard]] std::string elfMachineName(std::uint16_t machine);
[[nodiscard]] std::string elfClassName(std::uint8_t cls);
[[nodiscard]] std::string elfProgTypeName(std::uint32_t type);

}  // namespace sellbox::binaryhealth_internal

// Whether a file on disk is a complete executable this host can run, judged
// without running it: it exists, is a regular file with an execute bit, is at
// least 64 KiB long, carries the host's native format and processor, and
// every segment or section its header announces lies inside the file.
// Reads only; keeps no state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::binaryhealth {

// Format names of Report::Format.
inline constexpr std::string_view kFormatPE = "pe";
inline constexpr std::string_view kFormatELF = "elf";
inline constexpr std::string_view kFormatMachO = "macho";
inline constexpr std::string_view kFormatFat = "fat";
inline constexpr std::string_view kFormatNone = "none";

inline constexpr std::int64_t kMinBinarySize = 65536;

// This build's host: operating system and processor as messages name them,
// and the native format with its display name.
[[nodiscard]] std::string_view hostOS();
[[nodiscard]] std::string_view hostArch();
[[nodiscard]] std::string_view nativeFormat();
[[nodiscard]] std::string_view nativeFormatName();

// The result of one inspection. Fields set before the first failure keep
// their values; Problem holds that failure and is empty exactly when Valid.
struct Report {
  std::string Path;
  bool Exists = false;
  bool Regular = false;
  bool Executable = false;
  std::int64_t Size = 0;
  std::string Format{kFormatNone};
  bool HostCompatible = false;
  bool Valid = false;
  std::string Problem;
};

// Never fails: every failure is recorded in the report. Links are followed.
[[nodiscard]] Report Inspect(const std::string& path);

// Nothing when Inspect reports the file valid; else a plain error whose text
// is the report's problem ("binary integrity check failed" when empty).
[[nodiscard]] std::expected<void, errors::Error> Validate(const std::string& path);

}  // namespace sellbox::binaryhealth

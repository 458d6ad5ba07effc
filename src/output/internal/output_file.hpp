// Not for use outside src/output: the one way the output writers create the
// file a path check passed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::output_internal {

// The temporaries of the output writers: ".sellbox-output-<16 hex>.tmp".
inline constexpr std::string_view kTempPrefix = ".sellbox-output-";

// An atomic file for the checked absolute path `checked`. Its directory is
// reached without following links below the working directory (missing ones
// made 0755), so a link swapped in between the check and the write is
// refused, and a link at the last component is replaced, not written
// through. A last component that the check let through as a link (one in
// /dev, to a device or a pipe) is followed as before, and a device there is
// written directly.
[[nodiscard]] std::expected<pathutils::AtomicFile, errors::Error> CreateCheckedOutputFile(
    const std::string& checked, const pathutils::AtomicWriteOptions& opts);

}  // namespace sellbox::output_internal

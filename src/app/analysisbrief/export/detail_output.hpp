// Where a full-detail file may go and how it is published: inside the
// trusted workspace root, reached without symbolic links, with an accepted
// extension, never replacing a file unless asked; the bytes go to a private
// temporary file beside the target and appear under the final name in one
// step (hard link without overwrite, rename with it).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/analysisbrief/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::pathutils {
class AtomicFile;
}

namespace sellbox::app::analysisbrief {

// The resolved absolute output path. May create its parent directories. The
// workspace root may be neither the file-system root nor the home directory.
[[nodiscard]] std::expected<std::string, errors::Error> resolveAnalysisBriefDetailOutput(
    const DetailExportOptions& options);

// `path` with its longest existing prefix replaced by its real path and the
// missing components appended as written.
[[nodiscard]] std::expected<std::string, errors::Error> resolveExistingAncestor(std::string_view path);

// True when `target` is `base` or lies below it (lexically).
[[nodiscard]] bool pathContained(std::string_view base, std::string_view target);

// Fails when an existing component between base and target is a link.
[[nodiscard]] errors::Error rejectAnalysisBriefDetailSymlinks(std::string_view base, std::string_view target);

// Writes all of `bytes` to `fd`, retrying interrupted writes; `path` names
// the file in the error.
[[nodiscard]] errors::Error writeAnalysisBriefAll(int fd, std::string_view bytes, std::string_view path);

// Writes the bytes to a temporary file beside `finalPath`, flushes it and
// publishes it; the temporary file never survives.
[[nodiscard]] errors::Error writeAnalysisBriefFinalBytes(std::string_view finalPath, std::string_view bytes,
                                                         bool overwrite);

// Commits a staged file (see pathutils::AtomicFile); a name that appeared
// meanwhile, without overwrite, fails as output_would_overwrite_input.
[[nodiscard]] errors::Error publishAnalysisBriefStaged(pathutils::AtomicFile& staged);

// The lower-cased extension of a path's last component, dot included ("" when
// it has none); "/" and "\\" both count as separators.
[[nodiscard]] std::string outputExtension(std::string_view path);

// The text before the last "/": "." when there is none, "/" for a top-level
// name.
[[nodiscard]] std::string dirOf(std::string_view path);

}  // namespace sellbox::app::analysisbrief

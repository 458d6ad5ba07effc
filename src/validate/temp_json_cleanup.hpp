// Removal of one-use JSON input files that an agent wrote into the system's
// temporary directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sellbox::validate {

// Deletes the file after a command consumed it, but only when every guard
// holds: keep is not set; the path is a regular file and not a symbolic
// link; its real path is none of the protected paths (compared through their
// real paths, ignoring case); it lies inside the real temporary directory
// (TMPDIR, else /tmp); and it is disposable: a ".json" file whose name, or the
// name of a directory between it and the temporary directory, begins with
// "sellbox-json-", "sellbox-params-", "tarvo-sellbox-json-" or
// "tarvo-sellbox-params-" (case ignored). Reports nothing; a failed guard
// or removal leaves the file in place.
void CleanupDisposableJSONInputFile(std::string_view path, bool keep, const std::vector<std::string>& protectedPaths);

}  // namespace sellbox::validate

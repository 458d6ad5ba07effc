// Build information of the command layer (version and commit, trimmed).
#pragma once

#include <string>
#include <string_view>

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::cli {

void SetBuildInfo(std::string_view version, std::string_view commit);
[[nodiscard]] std::string BuildVersion();
[[nodiscard]] std::string BuildCommit();

// Forgets the --json-file snapshot the tool commands of this tree keep.
void ClearDynamicJSONFileSnapshot(cobracmd::Command* cmd);

}  // namespace sellbox::cli

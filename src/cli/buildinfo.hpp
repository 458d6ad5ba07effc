// Build information of the command layer (version and commit, trimmed).
#pragma once

#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"

namespace sellbox::cli {

void SetBuildInfo(std::string_view version, std::string_view commit);
[[nodiscard]] std::string BuildVersion();
[[nodiscard]] std::string BuildCommit();

}  // namespace sellbox::cli

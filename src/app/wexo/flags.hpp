// The flag names app/wexo registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::wexo::flagnames {

inline constexpr char kFlagImage[] = "image";
inline constexpr char kFlagLimit[] = "limit";
inline constexpr char kFlagMcpResultFile[] = "mcp-result-file";
inline constexpr char kFlagUrl[] = "url";

}  // namespace sellbox::app::wexo::flagnames

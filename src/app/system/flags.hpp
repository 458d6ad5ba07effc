// The flag names app/system registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::system::flagnames {

inline constexpr char kFlagBackendUrl[] = "backend-url";
inline constexpr char kFlagEventId[] = "event-id";
inline constexpr char kFlagProvider[] = "provider";
inline constexpr char kFlagSkill[] = "skill";

}  // namespace sellbox::app::system::flagnames

// What hand-written commands enforce beyond what their own contracts say:
// the required flags, the one-of groups, the exits and the example values
// that a run of each command shows. The schema adds them to the command's
// contract; an entry whose command comes to declare the same stops adding.
#pragma once

#include <string_view>

#include "app/frame/contracts/static_contracts.hpp"

namespace sellbox::app {

// Adds the completions for the command at `path` (dotted, without
// "sellbox") to `contract`, keeping everything it declares itself.
void completeStaticContract(std::string_view path, staticCommandContract& contract);

}  // namespace sellbox::app

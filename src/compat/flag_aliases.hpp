// Construction helpers that keep old command lines of hand-written commands
// working without showing the old spellings in help.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::compat {

// Alias name -> canonical flag name (long names without dashes).
using FlagAliasTable = std::map<std::string, std::string>;

// Registers each alias as a hidden flag sharing its canonical flag's value,
// and wraps the argument validator so that a parameter set through more than
// one spelling is refused ("conflicting_parameter_aliases"). A malformed
// table is a programming fault in a constructor and aborts the program.
// Nothing happens without a command or with an empty table.
void addLosslessFlagAliases(cobracmd::Command* cmd, const FlagAliasTable& aliases);

// Registers hidden text flags that are accepted and ignored; names the
// command already defines keep their definition.
void addHiddenNoopStringFlags(cobracmd::Command* cmd, const std::vector<std::string>& names);

}  // namespace sellbox::compat

// The static contracts of the reception-strategy commands: what each prints,
// the exits it declares and the files it reads.
#pragma once

#include "app/frame/contracts/static_contracts.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] StaticCommandContract receptionDownloadContract();
// save and delete change the online strategies: mutating, behind --yes,
// with a dry run, and with the exits of a claimed write.
[[nodiscard]] StaticCommandContract receptionSaveContract();
[[nodiscard]] StaticCommandContract receptionDeleteContract();

}  // namespace sellbox::app::chatanalysis

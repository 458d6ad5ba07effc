// `select-suppliers`: freezes a CLI-generated supplier candidate summary into
// the canonical selected_supplier_candidates.json, deterministically, so no
// one writes that file by hand. Outside a run it is a plain selector of 1 to
// 5 suppliers; in a run directory it binds itself to the run's plan and
// current candidate summary and writes the selection receipt too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::competitor {

struct SelectSuppliersOptions {
  std::string Input;
  std::string Output;
  std::int64_t Count = 3;
  std::string SelectionMetric = "balanced";
  std::vector<std::string> Domains;
  std::string OwnStoreURL;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisSelectSuppliersCommand();

}  // namespace sellbox::app::competitor

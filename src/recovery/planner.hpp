// Recovery plans from a fixed rule table, and analysis bundles. Neither runs
// a command, calls a service or touches a file; the same context always gets
// the same plan. Both are stateless and never fail.
#pragma once

#include "recovery/recovery.hpp"

namespace sellbox::recovery {

class Planner {
 public:
  // The plan of the context's category ("unknown" for anything outside the
  // seven known values, letter case included) and, for network and rate-limit
  // failures, of whether the operation was a read.
  [[nodiscard]] ActionPlan Plan(const FailureContext& context) const;
};

class Executor {
 public:
  // Packages copies of the three records; the bundle's event id is the
  // context's, its operator actions the plan's human actions, and its
  // finalize hint "handoff" when the plan asks anything of a person or
  // advises a retry or a stop ("unknown" otherwise).
  [[nodiscard]] AnalysisBundle Execute(const FailureContext& context, const Replay& replay,
                                       const ActionPlan& plan) const;
};

}  // namespace sellbox::recovery

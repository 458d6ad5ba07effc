// The operations of a plan read again from its text, one at a time, for the
// edit to take as it goes (plan_read.cpp), and a plan read whole into its
// records for the engine's own tests.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "docs/docs.hpp"

namespace sellbox::docs {

namespace planread {
class PlanReader;
}

// The whole plan decoded at once, every operation held; the commands read
// theirs with ReadApplyPlan.
[[nodiscard]] std::expected<ApplyPlan, PlanRefusal> ParseApplyPlan(std::string_view bytes);

// Each operation of the list that opens at `at` in `text`, a plan that
// ReadApplyPlan accepted, in turn into one record reused for each. Its
// `Given` stays empty: that reading checked the keys.
class PlanOperations {
 public:
  PlanOperations(std::string_view text, std::size_t at);
  ~PlanOperations();
  PlanOperations(const PlanOperations&) = delete;
  PlanOperations& operator=(const PlanOperations&) = delete;

  // The next operation, valid until the next call; nullptr past the last.
  [[nodiscard]] const ApplyOperation* Next();

 private:
  std::unique_ptr<planread::PlanReader> reader_;
};

}  // namespace sellbox::docs

// The reading rules of the run's own JSON files (plan and state): unknown
// keys ignored, null members and records read as empty, a member of another
// type fails naming it. For the codec sources only.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/fields.hpp"

namespace sellbox::competitoranalysis {

struct WorkflowFileDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    return errors::New(
        fmt::format("cannot read {} {} as {}", m.record, m.field, jsonstrict::fields::TypeWord(m.found)));
  }
  static Error Missing(std::string_view key) { return errors::New("missing " + std::string(key)); }
  static Error Unknown(std::string_view, std::string_view key) { return errors::New("unknown " + std::string(key)); }
};

}  // namespace sellbox::competitoranalysis

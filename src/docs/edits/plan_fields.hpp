// The fields each edit-plan operation takes, per document type: one table
// that both checks a plan before anything is applied and describes the
// operations in the command's schema, so the two cannot drift.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docs/docs.hpp"

namespace sellbox::docs {

// Scalar: a string, a number or a truth value (a cell's value).
enum class PlanFieldKind { String, Scalar, Integer, Boolean, Strings, Rows };

// A field an operation needs; `Alias`, when set, may stand in for it (the
// workbook's and the form's `target`, a formula's or new name's `value`).
struct PlanRequiredField {
  std::string_view Name;
  std::string_view Alias;
};

struct PlanOperationFields {
  std::string_view Op;
  std::vector<PlanRequiredField> Required;
  std::vector<std::string_view> Optional;
};

struct PlanFormatOperations {
  std::vector<std::string_view> Formats;  // as the schema names them
  std::vector<std::string_view> Types;    // the document types they dispatch on
  std::vector<PlanOperationFields> Operations;
};

// Every document type's operations, in the order the schema lists them.
[[nodiscard]] const std::vector<PlanFormatOperations>& planOperationTable();

// The JSON type a plan key holds; nothing for a key plans do not define.
[[nodiscard]] const PlanFieldKind* planFieldKind(std::string_view key);
// The candidate `key` was likely meant as: the nearest within two edits,
// letter case aside; empty when none is that near.
[[nodiscard]] std::string_view nearestKey(std::string_view key, std::span<const std::string_view> candidates);

// How many keys plans define.
inline constexpr int kPlanFieldCount = 15;
// The place of a plan key among the keys plans define (0 to
// kPlanFieldCount - 1), -1 for any other key.
[[nodiscard]] int planFieldIndex(std::string_view key);
// The key plans define at `index` (as planFieldIndex gives it); empty for
// any other index.
[[nodiscard]] std::string_view planFieldName(int index);
// The JSON type a plan key holds, as the schema states it ("string",
// "array of strings", ...); empty for a key plans do not define.
[[nodiscard]] std::string_view planFieldTypeName(std::string_view key);

// Every operation of the plan against the fields its type's table gives:
// a key it does not take is refused by name (with the field it was likely
// meant as), a required field that is absent is refused by name. An
// operation the type does not have is left for the engine to refuse.
[[nodiscard]] std::expected<void, PlanRefusal> checkPlanOperations(std::string_view type,
                                                                   const std::vector<ApplyOperation>& ops);

// The same for one operation at a time, `number` its place in the plan
// (from 1), as a plan is read.
class PlanOperationCheck {
 public:
  explicit PlanOperationCheck(std::string_view type);
  [[nodiscard]] std::expected<void, PlanRefusal> operator()(const ApplyOperation& op, std::size_t number);

 private:
  std::string type_;
  // A key's bit by its place among the keys plans define; 0 for another.
  static std::uint32_t fieldBit(std::string_view key);

  // The last operation's fields: long plans repeat one kind.
  const PlanOperationFields* last_ = nullptr;
  std::vector<std::string_view> taken_;
  std::uint32_t takenMask_ = 0;              // the fields taken, `op` among them
  std::vector<std::uint32_t> requiredMasks_;  // each required field with its stand-in
};

}  // namespace sellbox::docs

/*
 * Checks that the fields given with an edit operation fit the document type and the operation. One
 * constant array gives each plan key a place, and that place serves as its index, the way to its
 * kind, and its bit in a mask. A table built once lists, per group of document types, the
 * operations with their required and optional fields. The checker looks an operation up there,
 * turns its fields into masks and compares those with the keys given. Strings are searched and
 * messages worded only after the masks show a mismatch.
 */
#include "docs/edits/plan_fields.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

// The order matters: a key's position is the number keyCandidate returns and the bit fieldBit
// sets. The masks are 32 bits wide, so positions must stay below 32.
constexpr std::array<std::pair<std::string_view, PlanFieldKind>, kPlanFieldCount> kPlanKeys = {{
    {"op", PlanFieldKind::String},
    {"target", PlanFieldKind::String},
    {"sheet", PlanFieldKind::String},
    {"name", PlanFieldKind::String},
    {"old", PlanFieldKind::String},
    {"text", PlanFieldKind::String},
    {"cell", PlanFieldKind::String},
    {"column", PlanFieldKind::String},
    {"row", PlanFieldKind::Integer},
    {"formula", PlanFieldKind::String},
    {"field", PlanFieldKind::String},
    {"value", PlanFieldKind::Scalar},
    {"values", PlanFieldKind::Strings},
    {"rows", PlanFieldKind::Rows},
    {"replace_all", PlanFieldKind::Boolean},
}};

// The one key of kPlanKeys that `key` may be, by its length and first
// letter; -1 for none.
constexpr int keyCandidate(std::string_view key) {
  if (key.empty()) return -1;
  const char c = key[0];
  // Among keys of one length the first letters differ, so the last choice in a case goes untested.
  // "foo" yields 8 and is turned down only when planFieldIndex compares it with "row". A new key
  // sharing both length and first letter with an old one needs a further test here.
  switch (key.size()) {
    case 2: return 0;                                                   // op
    case 3: return c == 'o' ? 4 : 8;                                    // old, row
    case 4: return c == 'n' ? 3 : c == 't' ? 5 : c == 'c' ? 6 : 13;     // name, text, cell, rows
    case 5: return c == 's' ? 2 : c == 'f' ? 10 : 11;                   // sheet, field, value
    case 6: return c == 't' ? 1 : c == 'c' ? 7 : 12;                    // target, column, values
    case 7: return 9;                                                   // formula
    case 11: return 14;                                                 // replace_all
    default: return -1;
  }
}

// Runs at compile time through the assertion below, so a key whose place and candidate disagree
// stops the build instead of being reported as unknown at run time.
constexpr bool everyKeyItsCandidate() {
  for (std::size_t i = 0; i < kPlanKeys.size(); ++i) {
    if (keyCandidate(kPlanKeys[i].first) != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(everyKeyItsCandidate(), "a plan key added or moved needs its place in keyCandidate");

// A required field is a name and an alias, either of which satisfies it; {} as the alias means
// there is none. The views point at string literals, so they stay valid after this function
// returns. A field used here must also be in kPlanKeys, or its bit is 0 and the masks cannot see
// it.
std::vector<PlanFormatOperations> buildTable() {
  std::vector<PlanFormatOperations> t;
  t.push_back({{"md", "txt", "log"},
               {"md", "txt", "log", "text"},
               {{"replace_text", {{"old", {}}, {"text", {}}}, {"replace_all"}},
                {"replace_block", {{"target", {}}, {"text", {}}}, {}},
                {"insert_before", {{"target", {}}, {"text", {}}}, {}},
                {"insert_after", {{"target", {}}, {"text", {}}}, {}},
                {"delete_block", {{"target", {}}}, {}}}});
  t.push_back({{"csv", "tsv"},
               {"csv", "tsv"},
               {{"set_cell", {{"cell", {}}, {"value", {}}}, {}}, {"append_rows", {{"rows", {}}}, {}}}});
  // A workbook operation without a sheet edits the first worksheet.
  const std::string_view sheet = "sheet", target = "target";
  t.push_back({{"xlsx", "xlsm"},
               {"xlsx", "xlsm"},
               {{"set_cell", {{"cell", {}}, {"value", {}}}, {sheet, target}},
                // `value` is also the formula's cached result.
                {"set_formula", {{"cell", {}}, {"formula", "value"}}, {sheet, target, "value"}},
                {"append_rows", {{"rows", {}}}, {sheet, target}},
                {"insert_rows", {{"row", {}}, {"rows", {}}}, {sheet, target}},
                {"insert_row", {{"row", {}}, {"rows", {}}}, {sheet, target}},
                // A new column needs a header or values, either will do.
                {"add_column", {{"name", "values"}}, {sheet, target, "column"}},
                {"rename_sheet", {{"sheet", "target"}, {"name", "value"}}, {}}}});
  t.push_back({{"docx", "pptx"}, {"docx", "pptx"}, {{"replace_text", {{"old", {}}, {"text", {}}}, {"replace_all"}}}});
  t.push_back({{"pdf"}, {"pdf"}, {{"set_pdf_field", {{"field", "target"}, {"value", {}}}, {}}}});
  return t;
}

// The pointer returned leads into the static table, so callers may keep it. Null means that the
// type is in no group or that its group lacks the operation.
const PlanOperationFields* findOperation(std::string_view type, std::string_view op) {
  for (const PlanFormatOperations& group : planOperationTable()) {
    if (std::find(group.Types.begin(), group.Types.end(), type) == group.Types.end()) continue;
    for (const PlanOperationFields& o : group.Operations) {
      if (o.Op == op) return &o;
    }
  }
  return nullptr;
}

// Every field the operation takes, required ones and their stand-ins first.
std::vector<std::string_view> takenFields(const PlanOperationFields& o) {
  // The order is what a refusal prints and how ties between suggestions fall. For set_formula it
  // gives cell, formula, value, sheet, target: "value" is both alias and optional, and is added
  // once.
  std::vector<std::string_view> out;
  auto add = [&](std::string_view f) {
    if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  for (const PlanRequiredField& r : o.Required) add(r.Name);
  for (const PlanRequiredField& r : o.Required) add(r.Alias);
  for (std::string_view f : o.Optional) add(f);
  return out;
}

// The field `key` was likely meant as: the nearest by edit distance within
// two, else one that the key contains or that contains it ("new_text" for
// "text"); empty when none is near.
std::string_view likelyField(std::string_view key, const std::vector<std::string_view>& fields) {
  if (const std::string_view best = nearestKey(key, fields); !best.empty()) return best;
  const std::string lower = strutil::Lower(key);
  for (std::string_view f : fields) {
    // The three-letter minimum keeps very short fragments from matching by chance. "col" is three
    // edits from "column", too far for nearestKey, but is contained in it and so still finds it.
    if (f.size() >= 3 && lower.find(f) != std::string::npos) return f;
    if (lower.size() >= 3 && f.find(lower) != std::string_view::npos) return f;
  }
  return {};
}

std::string quotedList(const std::vector<std::string_view>& fields) {
  std::vector<std::string> out;
  for (std::string_view f : fields) out.emplace_back(f);
  return strutil::Join(out, ", ");
}

}  // namespace

std::string_view nearestKey(std::string_view key, std::span<const std::string_view> candidates) {
  std::string_view best;
  // Starting at 3 with a strict comparison accepts distances up to 2 and lets the earliest
  // candidate win a tie.
  int bestDistance = 3;
  for (std::string_view c : candidates) {
    const int d = strutil::EditDistance(key, c, strutil::EditCase::FoldASCII);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

const std::vector<PlanFormatOperations>& planOperationTable() {
  // Built on the first call and never changed afterwards, which keeps pointers to its operations
  // valid for the checker's last_.
  static const std::vector<PlanFormatOperations> table = buildTable();
  return table;
}

int planFieldIndex(std::string_view key) {
  // Asked for every key of every operation a plan reads: one candidate,
  // compared once.
  const int candidate = keyCandidate(key);
  // The comparison is what makes the answer exact: "color" gets candidate 11, differs from "value"
  // and gives -1.
  return candidate >= 0 && kPlanKeys[static_cast<std::size_t>(candidate)].first == key ? candidate : -1;
}

const PlanFieldKind* planFieldKind(std::string_view key) {
  const int i = planFieldIndex(key);
  return i < 0 ? nullptr : &kPlanKeys[static_cast<std::size_t>(i)].second;
}

std::string_view planFieldTypeName(std::string_view key) {
  const PlanFieldKind* kind = planFieldKind(key);
  if (kind == nullptr) return {};
  switch (*kind) {
    case PlanFieldKind::String: return "string";
    case PlanFieldKind::Scalar: return "string, number or boolean";
    case PlanFieldKind::Integer: return "integer";
    case PlanFieldKind::Boolean: return "boolean";
    case PlanFieldKind::Strings: return "array of strings";
    case PlanFieldKind::Rows: return "array of arrays of strings";
  }
  return {};
}

std::string_view planFieldName(int index) {
  // Takes the -1 of planFieldIndex too and answers it with an empty view.
  return index < 0 || static_cast<std::size_t>(index) >= kPlanKeys.size() ? std::string_view{}
                                                                          : kPlanKeys[static_cast<std::size_t>(index)].first;
}

PlanOperationCheck::PlanOperationCheck(std::string_view type) : type_(type) {}

std::uint32_t PlanOperationCheck::fieldBit(std::string_view key) {
  const int place = planFieldIndex(key);
  // An unknown key, or an empty alias, gives 0, which adds nothing to a mask it is combined into.
  return place < 0 ? 0 : std::uint32_t{1} << place;
}

std::expected<void, PlanRefusal> PlanOperationCheck::operator()(const ApplyOperation& op, std::size_t number) {
  // Operations of one kind follow each other in long plans: the fields the
  // last kind takes are kept.
  const PlanOperationFields* fields = last_ != nullptr && last_->Op == op.Op ? last_ : findOperation(type_, op.Op);
  // An operation the table does not list for this type passes without a verdict. last_ is left
  // alone, so it still matches the masks kept.
  if (fields == nullptr) return {};
  if (fields != last_) {
    taken_ = takenFields(*fields);
    // "op" is allowed through the mask but kept out of taken_, so it is neither suggested nor
    // listed in a refusal.
    takenMask_ = fieldBit("op");
    for (std::string_view f : taken_) takenMask_ |= fieldBit(f);
    requiredMasks_.clear();
    // One mask per required field, with the alias's bit beside the name's. For add_column, "name"
    // is bit 3 and "values" bit 12, so the mask is 8 | 4096 and either key meets it.
    for (const PlanRequiredField& r : fields->Required) requiredMasks_.push_back(fieldBit(r.Name) | fieldBit(r.Alias));
  }
  last_ = fields;
  // Told by the fields' places first; worded only for a refusal.
  std::uint32_t given = 0;
  bool unknown = false;
  for (const std::string& key : op.Given) {
    const std::uint32_t bit = fieldBit(key);
    // A key outside kPlanKeys has bit 0 and so counts as unknown, just like a known key this
    // operation does not take.
    unknown = unknown || (bit & takenMask_) == 0;
    given |= bit;
  }
  const bool complete =
      std::all_of(requiredMasks_.begin(), requiredMasks_.end(), [&](std::uint32_t m) { return (m & given) != 0; });
  if (!unknown && complete) return {};
  auto where = [&] { return "docs apply plan operation " + std::to_string(number) + " (" + op.Op + ")"; };
  // Unknown fields are reported before missing ones, since a misspelt key often explains the
  // missing field. Only the first is named.
  for (const std::string& key : op.Given) {
    if (key == "op" || std::find(taken_.begin(), taken_.end(), key) != taken_.end()) continue;
    std::string message = where() + ": unknown field " + strutil::Quote(key);
    if (const std::string_view near = likelyField(key, taken_); !near.empty()) {
      message += ", did you mean " + strutil::Quote(std::string(near)) + "?";
    }
    return std::unexpected(PlanRefusal{PlanFault::Operation, message + " (" + op.Op + " takes " + quotedList(taken_) + ")"});
  }
  for (const PlanRequiredField& r : fields->Required) {
    const bool given = std::find(op.Given.begin(), op.Given.end(), r.Name) != op.Given.end() ||
                       (!r.Alias.empty() && std::find(op.Given.begin(), op.Given.end(), r.Alias) != op.Given.end());
    if (given) continue;
    std::string message = where() + " requires field " + strutil::Quote(std::string(r.Name));
    if (!r.Alias.empty()) message += " (or " + strutil::Quote(std::string(r.Alias)) + ")";
    return std::unexpected(PlanRefusal{PlanFault::Operation, std::move(message)});
  }
  return {};
}

std::expected<void, PlanRefusal> checkPlanOperations(std::string_view type, const std::vector<ApplyOperation>& ops) {
  PlanOperationCheck check(type);
  // One checker serves the whole list so that its masks carry over between operations. The first
  // refusal ends the loop, numbers in messages start at 1, and an empty list passes.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto checked = check(ops[i], i + 1); !checked) return checked;
  }
  return {};
}

}  // namespace sellbox::docs

/*
 * Holds the table of edit operations each document type accepts, with the fields each one takes,
 * and checks a plan's operations against it before their values matter. checkPlanOperations runs
 * one PlanOperationCheck over the plan in order; the check looks the operation up, refuses a field
 * it does not take, then looks for the required ones. The check keeps the last operation's table
 * entry and field list between calls, so it relies on the table staying in place. A separate key
 * list gives each field name its index and value kind.
 */
#include "docs/plan_fields.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

// The position here is the index planFieldIndex returns and planFieldName takes, so reordering
// changes both. The shortest key has 2 characters (op) and the longest 11 (replace_all);
// planFieldIndex rejects lengths outside that range, so a longer key needs its bound raised too.
// The array size must grow with the list.
constexpr std::array<std::pair<std::string_view, PlanFieldKind>, 15> kPlanKeys = {{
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

// Null when the type is not in the table or its groups have no such operation. The pointer leads
// into the static table, so callers may keep it.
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
  const std::string lower = strutil::Lower(key);
  std::string_view best;
  // Starting at 3 with a strict comparison admits distances up to 2 and keeps the first of equally
  // near fields.
  int bestDistance = 3;
  for (std::string_view f : fields) {
    const int d = strutil::EditDistance(lower, f, strutil::EditCase::FoldASCII);
    if (d < bestDistance) {
      bestDistance = d;
      best = f;
    }
  }
  if (!best.empty()) return best;
  for (std::string_view f : fields) {
    // The length limits keep a one-letter or empty key from matching nearly every field. For
    // new_text the distance to text is 4, too far for the first pass, but it contains text and is
    // matched here.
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

// Built on the first call and never changed afterwards, so pointers to its entries hold for the
// rest of the program.
const std::vector<PlanFormatOperations>& planOperationTable() {
  static const std::vector<PlanFormatOperations> table = buildTable();
  return table;
}

// The match is exact and case-sensitive, and -1 stands for an unknown key.
int planFieldIndex(std::string_view key) {
  // Asked for every key of every operation a plan holds: the length and
  // the first letter rule out most keys before any comparison.
  if (key.size() < 2 || key.size() > 11) return -1;
  for (std::size_t i = 0; i < kPlanKeys.size(); ++i) {
    const std::string_view k = kPlanKeys[i].first;
    if (k.size() == key.size() && k.front() == key.front() && k == key) return static_cast<int>(i);
  }
  return -1;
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
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind.
  return {};
}

// The reverse of planFieldIndex; an index out of range, its -1 included, gives an empty name.
std::string_view planFieldName(int index) {
  return index < 0 || static_cast<std::size_t>(index) >= kPlanKeys.size() ? std::string_view{}
                                                                          : kPlanKeys[static_cast<std::size_t>(index)].first;
}

PlanOperationCheck::PlanOperationCheck(std::string_view type) : type_(type) {}

// Unknown fields are reported before missing ones, so a misspelt required field gets a suggestion.
// With old and new_text given to replace_text, the message names new_text and suggests text, where
// the other order would only say that text is required.
std::expected<void, std::string> PlanOperationCheck::operator()(const ApplyOperation& op, std::size_t number) {
  // Operations of one kind follow each other in long plans: the fields the
  // last kind takes are kept.
  const PlanOperationFields* fields = last_ != nullptr && last_->Op == op.Op ? last_ : findOperation(type_, op.Op);
  // An operation the table does not have for this type passes unchecked here, and the kept entry
  // stays as it was.
  if (fields == nullptr) return {};
  // Must come before last_ is updated: the comparison tells whether taken_ still belongs to this
  // operation.
  if (fields != last_) taken_ = takenFields(*fields);
  last_ = fields;
  auto where = [&] { return "docs apply plan operation " + std::to_string(number) + " (" + op.Op + ")"; };
  for (const std::string& key : op.Given) {
    // The op key is given with an operation but is in no field list of the table, so it is let
    // through by name.
    if (key == "op" || std::find(taken_.begin(), taken_.end(), key) != taken_.end()) continue;
    std::string message = where() + ": unknown field " + strutil::Quote(key);
    if (const std::string_view near = likelyField(key, taken_); !near.empty()) {
      message += ", did you mean " + strutil::Quote(std::string(near)) + "?";
    }
    return std::unexpected(message + " (" + op.Op + " takes " + quotedList(taken_) + ")");
  }
  for (const PlanRequiredField& r : fields->Required) {
    // Only the presence of the key counts, not its value. For add_column, values without name is
    // enough.
    const bool given = std::find(op.Given.begin(), op.Given.end(), r.Name) != op.Given.end() ||
                       (!r.Alias.empty() && std::find(op.Given.begin(), op.Given.end(), r.Alias) != op.Given.end());
    if (given) continue;
    std::string message = where() + " requires field " + strutil::Quote(std::string(r.Name));
    if (!r.Alias.empty()) message += " (or " + strutil::Quote(std::string(r.Alias)) + ")";
    return std::unexpected(message);
  }
  return {};
}

// One check serves the whole plan so that its kept field list is reused. It stops at the first
// refused operation, numbered from 1 in the message.
std::expected<void, std::string> checkPlanOperations(std::string_view type, const std::vector<ApplyOperation>& ops) {
  PlanOperationCheck check(type);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto checked = check(ops[i], i + 1); !checked) return checked;
  }
  return {};
}

}  // namespace sellbox::docs

// Fuzzes docs apply with a fixed plan per type over a fuzzed source: the
// edit applies and its output opens as its type, or it is refused by a
// message; never a crash, a hang, or an output no view can read.
#include <cstdint>

#include "docs/edits/plan_fields.hpp"
#include "docs_fuzz_support.hpp"
#include "strutil/sha256.hpp"

namespace d = sellbox::docs;
namespace f = sellbox::docsfuzz;

namespace {

d::ApplyOperation op(std::string name) {
  d::ApplyOperation o;
  o.Op = std::move(name);
  return o;
}

std::vector<d::ApplyOperation> planFor(std::string_view path) {
  if (path.ends_with(".md")) {
    auto a = op("replace_text");
    a.Old = "a";
    a.Text = "b";
    a.Given = {"old", "text"};
    auto b = op("insert_after");
    b.Target = "h1";
    b.Text = "added";
    b.Given = {"target", "text"};
    return {a, b};
  }
  if (path.ends_with(".csv")) {
    auto a = op("set_cell");
    a.Cell = "B2";
    a.Value = "x";
    a.Given = {"cell", "value"};
    return {a};
  }
  if (path.ends_with(".xlsx")) {
    auto a = op("set_cell");
    a.Cell = "A1";
    a.Value = "x";
    a.Given = {"cell", "value"};
    auto b = op("insert_rows");
    b.Row = 1;
    b.Rows = {{"r"}};
    b.Given = {"row", "rows"};
    return {a, b};
  }
  auto a = op("replace_text");
  a.Old = "Sales";
  a.Text = "Revenue";
  a.Given = {"old", "text"};
  return {a};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"f.md", "f.csv", "f.xlsx", "f.docx"};
  const char* path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const d::DocumentType type = d::documentType(path);
  // The commands refuse what does not open before they edit it.
  if (d::documentOpenFault(type, content)) return 0;
  d::ApplyPlan plan;
  plan.Version = "docs-plan/v1";
  plan.SourceSHA256 = sellbox::strutil::SHA256Hex(content);
  plan.Operations = planFor(path);
  const d::Document doc{path, content, type};
  std::expected<d::Applied, d::PlanRefusal> out;
  {
    d::DocumentBudget budget(f::kFuzzBudget);
    out = d::Apply(doc, plan, "out");
    if (f::refused(budget)) return 0;
  }
  if (!out) {
    if (out.error().Message.empty()) f::fail("a refusal without a message", path);
    return 0;
  }
  if (auto fault = d::documentOpenFault(type, out->Bytes)) f::fail("an edit no view can read", fault->Message);
  f::readAndValidate(path, out->Bytes);
  return 0;
}

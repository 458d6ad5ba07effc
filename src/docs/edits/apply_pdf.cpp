// PDF form field values a plan sets, written after the file's end as one
// incremental update: earlier bytes stay as they are, so every offset in
// the file stays right.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "docs/docs.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/readers/pdf_form.hpp"
#include "pdfrender/pdfrender.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {
// The offset the last "startxref" gives and where that keyword is.
std::expected<std::pair<std::int64_t, std::size_t>, std::string> lastStartXref(std::string_view pdf) {
  const std::size_t sx = pdf.rfind("startxref");
  if (sx == std::string_view::npos) return std::unexpected("pdf has no startxref");
  std::size_t i = sx + 9;
  while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '\r' || pdf[i] == '\n' || pdf[i] == '\t')) ++i;
  std::size_t j = i;
  std::int64_t offset = -1;
  while (j < pdf.size() && pdf[j] >= '0' && pdf[j] <= '9') ++j;
  if (j == i || std::from_chars(pdf.data() + i, pdf.data() + j, offset).ec != std::errc() ||
      offset >= static_cast<std::int64_t>(pdf.size())) {
    return std::unexpected("pdf startxref offset is unreadable");
  }
  return std::pair{offset, sx};
}

std::string pad10(std::int64_t v) {
  std::string s = std::to_string(v);
  return std::string(s.size() < 10 ? 10 - s.size() : 0, '0') + s;
}

std::string joinedLines(std::string_view lines) {
  std::vector<std::string> out;
  for (const std::string& l : strutil::Split(lines, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return strutil::Join(out, ", ");
}

// What the form library's refusal says, naming the field and the file.
// `bare` names the value as it stands (a JSON boolean), else quoted.
EditRefusal pdfFieldRefusal(const pdfrender::FormFieldFailure& f, const std::string& name, const std::string& value,
                            std::string_view file, bool bare = false) {
  const std::string where = file.empty() ? std::string() : std::string(file) + ": ";
  switch (f.Kind) {
    case pdfrender::FormFault::NotFound:
      return {EditFault::PDFField, "pdf field not found: " + name};
    case pdfrender::FormFault::Ambiguous:
      return {EditFault::PDFField, "pdf field name " + strutil::Quote(name) + " matches several fields (" +
                                       joinedLines(f.Detail) + "): give one's fully qualified name"};
    case pdfrender::FormFault::BadValue:
      if (f.Detail.find('\n') == std::string::npos) return {EditFault::PDFField, "pdf field " + name + ": " + f.Detail};
      return {EditFault::PDFField, "pdf field " + name + " takes one of its states (" + joinedLines(f.Detail) +
                                       "), not " + (bare ? value : strutil::Quote(value))};
    case pdfrender::FormFault::Encrypted:
      return {EditFault::PDFEncrypted, pdfEncryptedRefusal(file)};
    case pdfrender::FormFault::Damaged:
      return {EditFault::PDFDamaged, std::string(kPDFDamagedRefusal) + ": " + where + f.Detail};
    case pdfrender::FormFault::Failed:
      break;
  }
  return "set_pdf_field failed: " + where + f.Detail;
}

// The edits of a plan as one incremental update: the objects they changed
// or added are written after the file's end, followed by a cross-reference
// section for them, in the kind the file's last one has (a table after a
// table, a stream after a stream), chained to it by /Prev. Earlier bytes
// stay as they are, so every existing offset stays right.
std::expected<void, std::string> appendPDFUpdate(std::string& pdf, const pdfrender::FormFieldUpdate& u) {
  const auto last = lastStartXref(pdf);
  if (!last) return std::unexpected(last.error());
  const bool table = std::string_view(pdf).substr(static_cast<std::size_t>(last->first)).starts_with("xref");
  if (!pdf.empty() && pdf.back() != '\n' && pdf.back() != '\r') pdf += '\n';
  std::vector<std::pair<const pdfrender::FormFieldUpdate::Object*, std::int64_t>> written;
  std::int64_t size = u.Size;
  for (const auto& o : u.Objects) {
    written.emplace_back(&o, static_cast<std::int64_t>(pdf.size()));
    pdf += std::to_string(o.Number) + " " + std::to_string(o.Generation) + " obj\n" + o.Body + "\nendobj\n";
    size = std::max<std::int64_t>(size, o.Number + 1);
  }
  const auto xrefOffset = static_cast<std::int64_t>(pdf.size());
  std::string tail = " /Root " + u.Root;
  if (!u.Info.empty()) tail += " /Info " + u.Info;
  if (!u.ID.empty()) tail += " /ID " + u.ID;
  tail += " /Prev " + std::to_string(last->first);
  if (table) {
    pdf += "xref\n";
    for (const auto& [o, offset] : written) {
      std::string gen = std::to_string(o->Generation);
      gen = std::string(gen.size() < 5 ? 5 - gen.size() : 0, '0') + gen;
      pdf += std::to_string(o->Number) + " 1\n" + pad10(offset) + " " + gen + " n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(size) + tail + " >>\n";
  } else {
    // The section is itself a new object, the next free number.
    const std::int64_t self = size;
    const int width = xrefOffset > 0xFFFFFFFFLL ? 8 : 4;
    std::string rows, index;
    auto row = [&](std::int64_t number, std::int64_t offset, std::int64_t generation) {
      index += (index.empty() ? "" : " ") + std::to_string(number) + " 1";
      rows += '\x01';
      for (int k = width - 1; k >= 0; --k) rows += static_cast<char>((offset >> (8 * k)) & 0xFF);
      rows += static_cast<char>((generation >> 8) & 0xFF);
      rows += static_cast<char>(generation & 0xFF);
    };
    for (const auto& [o, offset] : written) row(o->Number, offset, o->Generation);
    row(self, xrefOffset, 0);
    pdf += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(self + 1) + " /W [1 " +
           std::to_string(width) + " 2] /Index [" + index + "]" + tail + " /Length " + std::to_string(rows.size()) +
           " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  }
  pdf += "startxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
  return {};
}

// The characters of `chars` (UTF-8), each quoted and apart.
std::string listedCharacters(std::string_view chars) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chars.size();) {
    const strutil::Rune r = strutil::DecodeRune(chars, i);
    out.push_back(strutil::Quote(chars.substr(i, r.size)));
    i += r.size;
  }
  return strutil::Join(out, ", ");
}

// A form that also carries XFA shows its XFA to the viewers that read it:
// the values set go into its data where each field has one clear place;
// otherwise the XFA is removed, so that every viewer shows the fields as
// set. Either way a warning says which.
std::expected<void, EditRefusal> carryIntoXFA(pdfrender::FormDocument& doc,
                                              const std::vector<pdfrender::FormFieldSet>& set, std::string_view file,
                                              std::vector<std::string>& warnings) {
  auto xfa = doc.XFA();
  if (!xfa) return std::unexpected(pdfFieldRefusal(xfa.error(), {}, {}, file));
  if (xfa->Of == pdfrender::FormXFA::Kind::None || set.empty()) return {};
  // Each field once, with its last value, in the order first set.
  std::vector<XFAValue> values;
  std::map<std::string, std::size_t> at;
  std::string why;
  for (const pdfrender::FormFieldSet& s : set) {
    // A button's state names an appearance, not the value its XFA keeps.
    if (s.Type == "Btn" && why.empty()) why = "field " + s.Field + " is a button, whose XFA value differs from its state";
    const auto [it, fresh] = at.try_emplace(s.Field, values.size());
    if (fresh) values.push_back({s.Field, s.Value});
    values[it->second].Value = s.Value;
  }
  if (xfa->Of == pdfrender::FormXFA::Kind::NoData && why.empty()) why = "its XFA holds no datasets packet";
  if (why.empty()) {
    auto filled = fillXFAData(xfa->Data, values);
    if (filled) {
      if (auto put = doc.ReplaceXFAData(*filled); !put) return std::unexpected(pdfFieldRefusal(put.error(), {}, {}, file));
      std::vector<std::string> names;
      for (const XFAValue& v : values) names.push_back(v.Field);
      warnings.push_back("set_pdf_field: the form also carries XFA; its XFA data was updated with the values set (" +
                         strutil::Join(names, ", ") + "), so XFA viewers show them too");
      return {};
    }
    why = filled.error();
  }
  if (auto dropped = doc.DropXFA(); !dropped) return std::unexpected(pdfFieldRefusal(dropped.error(), {}, {}, file));
  warnings.push_back("set_pdf_field: the form's XFA was removed, so that every viewer shows the fields as set (" + why +
                     ")");
  return {};
}
}  // namespace

PDFObjectSpan pdfEnclosingObject(std::string_view pdf, std::size_t pos) {
  PDFObjectSpan span;
  // The nearest "obj" keyword before pos that follows "N G ".
  std::size_t search = pos;
  while (search > 0) {
    const std::size_t at = pdf.rfind("obj", search - 1);
    if (at == std::string_view::npos) return span;
    search = at;
    if (at >= 3 && pdf.substr(at - 3, 6) == "endobj") return span;  // pos lies between objects
    // Walk back over " G " and "N".
    std::size_t i = at;
    auto skipSpace = [&] {
      std::size_t n = 0;
      while (i > 0 && (pdf[i - 1] == ' ' || pdf[i - 1] == '\r' || pdf[i - 1] == '\n' || pdf[i - 1] == '\t')) {
        --i;
        ++n;
      }
      return n;
    };
    auto skipDigits = [&] {
      std::size_t n = 0;
      while (i > 0 && pdf[i - 1] >= '0' && pdf[i - 1] <= '9') {
        --i;
        ++n;
      }
      return n;
    };
    if (skipSpace() == 0) continue;
    const std::size_t genEnd = i;
    if (skipDigits() == 0) continue;
    const std::size_t genStart = i;
    if (skipSpace() == 0) continue;
    const std::size_t numEnd = i;
    if (skipDigits() == 0) continue;
    const std::size_t numStart = i;
    if (numStart > 0 && !(pdf[numStart - 1] == ' ' || pdf[numStart - 1] == '\r' || pdf[numStart - 1] == '\n' ||
                          pdf[numStart - 1] == '\t' || pdf[numStart - 1] == '>' || pdf[numStart - 1] == ']')) {
      continue;
    }
    const std::size_t end = pdf.find("endobj", pos);
    if (end == std::string_view::npos) return span;
    span.Found = true;
    span.Key = std::string(pdf.substr(numStart, numEnd - numStart)) + " " +
               std::string(pdf.substr(genStart, genEnd - genStart));
    span.HeaderStart = numStart;
    span.BodyStart = at + 3;
    span.BodyEnd = end;
    return span;
  }
  return span;
}

std::expected<std::string, EditRefusal> applyPDF(std::string_view bytes, const std::vector<ApplyOperation>& ops,
                                                 std::string_view file, std::vector<std::string>* warnings) {
  std::string pdf(bytes);
  // Every edit is made on one reading of the file, opened at the first edit,
  // and written as one update at the end.
  std::unique_ptr<pdfrender::FormDocument> doc;
  std::vector<pdfrender::FormFieldSet> set;
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ApplyOperation& op = ops[i];
    if (op.Op != "set_pdf_field") {
      return std::unexpected(EditRefusal(EditFault::Unsupported, "unsupported pdf operation " + strutil::Quote(op.Op)));
    }
    std::string name = strutil::Trim(op.Field);
    if (name.empty()) name = strutil::Trim(op.Target);
    if (name.empty()) return std::unexpected("set_pdf_field requires field");
    // A field's text ends at a NUL where the form library takes it.
    if (op.Value.find('\0') != std::string::npos) return std::unexpected("set_pdf_field value holds a NUL character");
    if (!doc) {
      auto opened = pdfrender::FormDocument::Open(pdf);
      if (!opened) return std::unexpected(pdfFieldRefusal(opened.error(), name, op.Value, file));
      doc = std::move(*opened);
    }
    auto one = doc->Set(name, op.Value);
    // JSON true or false names a two-state box's states: its one "on"
    // state and Off.
    const bool boolean = op.ValueKind == ApplyOperation::ValueType::Boolean;
    if (!one && boolean && one.error().Kind == pdfrender::FormFault::BadValue) {
      std::vector<std::string> states;
      for (const std::string& l : strutil::Split(one.error().Detail, "\n")) {
        if (!strutil::Trim(l).empty()) states.push_back(strutil::Trim(l));
      }
      const auto off = std::find(states.begin(), states.end(), "Off");
      if (states.size() == 2 && off != states.end()) {
        one = doc->Set(name, op.Value == "TRUE" ? states[off == states.begin() ? 1 : 0] : std::string("Off"));
      }
    }
    if (!one) {
      // A JSON boolean is named as the plan wrote it.
      return std::unexpected(
          pdfFieldRefusal(one.error(), name, boolean ? strutil::Lower(op.Value) : op.Value, file, boolean));
    }
    if (!one->Unshown.empty()) {
      notes.push_back(fmt::format(
          "set_pdf_field operation {} ({}): the field's font cannot draw {}; the value is stored whole, but its "
          "appearance shows \"?\" in their place until a viewer draws the field again",
          i + 1, one->Field, listedCharacters(one->Unshown)));
    }
    set.push_back(std::move(*one));
  }
  if (!doc) return pdf;
  if (auto carried = carryIntoXFA(*doc, set, file, notes); !carried) return std::unexpected(carried.error());
  auto update = doc->Update();
  if (!update) return std::unexpected(pdfFieldRefusal(update.error(), {}, {}, file));
  if (auto written = appendPDFUpdate(pdf, *update); !written) return std::unexpected(written.error());
  if (warnings != nullptr) warnings->insert(warnings->end(), notes.begin(), notes.end());
  return pdf;
}

}  // namespace sellbox::docs

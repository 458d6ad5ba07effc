// The workbook editor's package: its entries, each XML part parsed into a
// tree on first use and written back once if it changed, the worksheets it
// lists and the parts related to them.
#include "docs/edits/apply_xlsx_internal.hpp"

#include <set>

#include "docs/budget.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs::xlsxedit {
namespace {

// Comments, processing instructions, the doctype and whitespace-only text are dropped by pugixml's
// defaults. They are kept here because flush serializes the whole tree, so a part changed in one
// place would otherwise lose them everywhere.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

// The one bound of office package parts' depth: it keeps the walks that
// look up a name's namespace among its ancestors linear.
constexpr std::size_t kMaxPartDepth = kMaxPackageXMLDepth;

}  // namespace


// The pointer goes into Entries, so it holds only until entries are added or removed. Until flush
// runs, the bytes are those the entry had before any change to its parsed tree.
std::string* Book::bytes(const std::string& name) {
  const auto it = Index.find(name);
  return it == Index.end() ? nullptr : &Entries[it->second].second;
}

// There are three outcomes to tell apart: an error for a part that cannot be read, a null pointer
// for one the package lacks, and otherwise the tree. Callers test both the expected and the
// pointer. The tree sits behind a unique_ptr, so its address holds while further parts are parsed,
// until remove drops it.
std::expected<XmlPart*, EditRefusal> Book::part(const std::string& name) {
  if (auto it = Parts.find(name); it != Parts.end()) return it->second.get();
  const std::string* text = bytes(name);
  if (text == nullptr) return nullptr;
  auto p = std::make_unique<XmlPart>();
  const pugi::xml_parse_result parsed =
      p->Doc.load_buffer(text->data(), text->size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed || !p->Doc.document_element()) {
    return std::unexpected("read xlsx part " + name + ": not well-formed XML (" + parsed.description() + ")");
  }
  // The depth is measured on the finished tree, before the part enters Parts. A refused part is
  // therefore never cached, and asking for it again parses and refuses it again.
  if (xmltree::depthOf(p->Doc) > kMaxPartDepth) {
    // Refused as every reader of the package refuses it.
    refuseDocumentDepth("XML elements nest past " + std::to_string(kMaxPartDepth) + " levels in part " + name);
    return std::unexpected("read xlsx part " + name + ": XML elements nest past " + std::to_string(kMaxPartDepth) +
                           " levels");
  }
  return Parts.emplace(name, std::move(p)).first->second.get();
}

// A model works on the nodes of its part's tree, so that part must stay in Parts as long as the
// model is used. The returned pointer survives later calls, because a std::map does not move its
// elements.
std::expected<SheetModel*, EditRefusal> Book::model(const std::string& entry) {
  if (auto it = Models.find(entry); it != Models.end()) return &it->second;
  auto p = part(entry);
  // A missing part is an ordinary answer from part, but here it becomes an error, since a
  // worksheet cannot be edited without its XML.
  if (!p || *p == nullptr) return std::unexpected(p ? "worksheet not found: " + entry : p.error());
  auto built = buildSheet(**p, entry);
  if (!built) return std::unexpected(built.error());
  return &Models.emplace(entry, std::move(*built)).first->second;
}

void Book::remove(const std::string& name) {
  std::erase_if(Entries, [&](const ZipEntry& e) { return e.first == name; });
  Parts.erase(name);
  // Erasing an entry shifts the ones behind it, so the positions are counted afresh: with A, B, C
  // and B removed, C goes from 2 to 1. Where two entries share a name, emplace keeps the first.
  Index.clear();
  for (std::size_t i = 0; i < Entries.size(); ++i) Index.emplace(Entries[i].first, i);
}

// The order follows the sheet names, as SheetEntry is a sorted map, and not the order in
// SheetOrder. Names with no entry, or with one the package lacks, are left out.
std::vector<std::string> Book::sheetEntries() const {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [name, entry] : SheetEntry) {
    if (!entry.empty() && Index.contains(entry) && seen.insert(entry).second) out.push_back(entry);
  }
  return out;
}

std::expected<void, EditRefusal> Book::flush() {
  // Sheets go first: writeSheet brings the model's rows and cells into the part's tree, and the
  // loop below turns that tree into bytes. In the other order the bytes would miss those changes.
  for (auto& [entry, model] : Models) {
    if (model.Part->Dirty) writeSheet(model);
  }
  for (auto& [name, p] : Parts) {
    if (!p->Dirty) continue;
    if (std::string* b = bytes(name)) *b = xmltree::serialize(p->Doc);
  }
  return {};
}

EditRefusal sheetNotFound(const Book& book, const std::string& name) {
  std::vector<std::string> names;
  for (const std::string& n : book.SheetOrder) names.push_back(strutil::Quote(n));
  return {EditFault::Sheet,
          "worksheet not found: " + name + "; the workbook's sheets are " + strutil::Join(names, ", ")};
}

std::expected<std::string, EditRefusal> chooseSheet(const Book& book, const ApplyOperation& op) {
  // The operation's Sheet wins over its Target, and the workbook's first sheet serves when both
  // are blank. Text of spaces alone counts as blank.
  std::string name = strutil::Trim(op.Sheet);
  if (name.empty()) name = strutil::Trim(op.Target);
  if (name.empty() && !book.SheetOrder.empty()) name = book.SheetOrder.front();
  const auto it = book.SheetEntry.find(name);
  // Only an unknown name gets the refusal that lists the sheets. A name that is known but has no
  // entry, or whose entry is not in the package, is refused with a plain message.
  if (it == book.SheetEntry.end()) return std::unexpected(sheetNotFound(book, name));
  if (it->second.empty()) return std::unexpected("worksheet not found: " + name);
  if (!book.Index.contains(it->second)) return std::unexpected("worksheet not found: " + it->second);
  return it->second;
}

// Where several names share one entry, the first in sorted order is returned. An entry no sheet
// names comes back as it is, so the result can always go into a message.
std::string sheetNameOf(const Book& book, const std::string& entry) {
  for (const auto& [name, e] : book.SheetEntry) {
    if (e == entry) return name;
  }
  return entry;
}

std::string relsOf(const std::string& entry) {
  // For xl/worksheets/sheet1.xml the result is xl/worksheets/_rels/sheet1.xml.rels. Without a
  // slash rfind gives npos, and npos + 1 wraps to 0, so a.xml becomes _rels/a.xml.rels.
  const std::size_t slash = entry.rfind('/');
  return entry.substr(0, slash + 1) + "_rels/" + entry.substr(slash + 1) + ".rels";
}

// The nodes returned are handles into the relationship part's tree, valid while the book keeps
// that part. A part without relationships gives an empty list, not an error.
std::expected<std::vector<pugi::xml_node>, EditRefusal> relationships(Book& book, const std::string& entry,
                                                                     const std::string& kind) {
  std::vector<pugi::xml_node> out;
  auto rels = book.part(relsOf(entry));
  if (!rels) return std::unexpected(rels.error());
  if (*rels == nullptr) return out;
  // Matching the end of the type accepts any namespace in front of it. The slash keeps kind
  // "table" from taking a type that ends in "/pivotTable".
  const std::string suffix = "/" + kind;
  for (pugi::xml_node r = (*rels)->Doc.document_element().first_child(); r; r = r.next_sibling()) {
    if (is(r, NS::PackageRels, "Relationship") && std::string_view(r.attribute("Type").value()).ends_with(suffix)) {
      out.push_back(r);
    }
  }
  return out;
}

std::expected<std::vector<std::string>, EditRefusal> sheetRelated(Book& book, const std::string& sheetEntry,
                                                                  const std::string& kind) {
  auto rels = relationships(book, sheetEntry, kind);
  if (!rels) return std::unexpected(rels.error());
  std::vector<std::string> out;
  const std::vector<std::string> dir = strutil::Split(sheetEntry.substr(0, sheetEntry.rfind('/')), "/");
  for (pugi::xml_node r : *rels) {
    // An external target lies outside the package, so it has no entry name to resolve.
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    const std::string_view target = r.attribute("Target").value();
    // A target with a leading slash counts from the package root, any other from the sheet's
    // folder. From xl/worksheets, "../tables/table1.xml" drops worksheets and gives
    // xl/tables/table1.xml.
    std::vector<std::string> parts = target.starts_with('/') ? std::vector<std::string>() : dir;
    for (const std::string& seg : strutil::Split(target, "/")) {
      if (seg == "..") {
        // A ".." at the root is ignored, as there is nothing left to drop.
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
    }
    // The name is not looked up in the package here; forEachPart passes over those it lacks.
    out.push_back(strutil::Join(parts, "/"));
  }
  return out;
}

std::expected<void, EditRefusal> forEachPart(Book& book, const std::vector<std::string>& names,
                                            const PartVisit& fn) {
  for (const std::string& name : names) {
    auto p = book.part(name);
    if (!p) return std::unexpected(p.error());
    if (*p == nullptr) continue;
    // The first error ends the walk, but what earlier visits changed in their parts stays changed.
    if (auto done = fn(name, **p); !done) return done;
  }
  return {};
}

std::expected<void, EditRefusal> forEachRelatedPart(Book& book, const std::string& sheetEntry,
                                                   const std::string& kind, const PartVisit& fn) {
  // The names are copied out before the first visit, so fn may alter the relationship part without
  // upsetting the walk.
  auto names = sheetRelated(book, sheetEntry, kind);
  if (!names) return std::unexpected(names.error());
  return forEachPart(book, *names, fn);
}

}  // namespace sellbox::docs::xlsxedit

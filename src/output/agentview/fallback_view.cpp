// The fallback view: any payload as Markdown tables. Scalars flatten into
// dotted columns, lists of objects become tables of their own that carry the
// row numbers of their parents, short scalar lists inline into one cell.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "output/agentview/views.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::output::agentview_internal {
namespace {

// A list of six scalars no longer fits in a cell and gets a table of its own, with one value per
// row.
constexpr size_t kMaxInlineItems = 5;

// A row cell points into the payload where it can, so that large payloads
// are not copied.
struct Cell {
  // The kind decides which of ref, text and n is read; the other two stay at their defaults.
  enum class Kind : std::uint8_t { Ref, Text, Int };
  Kind kind = Kind::Ref;
  const Value* ref = nullptr;
  std::string text;
  std::int64_t n = 0;

  static Cell Of(const Value& v) { return Cell{Kind::Ref, &v, {}, 0}; }
  static Cell OfText(std::string t) { return Cell{Kind::Text, nullptr, std::move(t), 0}; }
  static Cell OfInt(std::int64_t n) { return Cell{Kind::Int, nullptr, {}, n}; }

  void AppendTo(std::string& out) const {
    switch (kind) {
      case Kind::Ref:
        // Formatting waits until the cell is printed, so a Ref cell costs no more than a pointer
        // while the tables are built.
        out += EscapeCell(FormatValue(*ref));
        break;
      case Kind::Text:
        out += EscapeCell(text);
        break;
      case Kind::Int:
        // Digits and a sign need no escaping.
        out += std::to_string(n);
        break;
    }
  }
};

// Flat row: keys kept in byte order. A sorted vector rather than a map: rows
// are small and there is one per list item, so node allocations dominated.
class Row {
 public:
  using Entry = std::pair<std::string, Cell>;

  // The last write wins. For {"a.b":1,"a":{"b":2}} both members flatten to a.b; "a" is visited
  // first, so the cell ends up as 1. Inserting at the lower bound keeps the entries sorted and
  // unique, which find and erase depend on.
  void insert_or_assign(std::string key, Cell cell) {
    auto it = lowerBound(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::move(cell);
    } else {
      entries_.emplace(it, std::move(key), std::move(cell));
    }
  }
  void erase(std::string_view key) {
    auto it = lowerBound(key);
    if (it != entries_.end() && it->first == key) entries_.erase(it);
  }
  // The pointer holds only until the row next changes, since an insert or erase can move the
  // entries.
  [[nodiscard]] const Cell* find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

 private:
  std::vector<Entry>::iterator lowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return e.first < k; });
  }
  std::vector<Entry> entries_;
};

// A list met while flattening that is too long or too deep for a cell. It waits here until its own
// table is built; items points into the payload.
struct ListField {
  std::string name;
  const Value* items;
};

// The columns stay empty until finalize derives them from the rows. The nested flag marks tables
// that hang off a parent row and is used for the metrics.
struct Table {
  std::string name;
  std::vector<Row> rows;
  bool nested = false;
  std::vector<std::string> columns;
};

// Goes by the name alone. Matching columns lead their table, and those present before an item's
// fields are added are handed down to child tables.
bool isRowNumberColumn(std::string_view key) { return key == "row" || key.ends_with("_row"); }

// Changes the first code point only and copies the rest from r.size on, so multi-byte text stays
// whole: "OrderItem" gives "orderItem". A first letter outside the ranges below leaves the string
// as it is.
std::string lowerFirst(std::string_view s) {
  if (s.empty()) return {};
  const auto r = strutil::DecodeRune(s, 0);
  char32_t cp = r.cp;
  // Letters with a simple one-to-one lower case: ASCII, Latin-1, Greek, Cyrillic.
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
      (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) || (cp >= 0x410 && cp <= 0x42F)) {
    // In these ranges the lower case lies 0x20 higher, as 'A' 0x41 and 'a' 0x61 do. The two code
    // points left out have no lower case: 0xD7 is the multiplication sign and 0x3A2 is unassigned.
    cp += 0x20;
  } else if (cp >= 0x400 && cp <= 0x40F) {
    // This Cyrillic block has its lower case 0x50 higher: 0x401 becomes 0x451.
    cp += 0x50;
  } else {
    return std::string(s);
  }
  std::string out;
  strutil::AppendRune(out, cp);
  out.append(s.substr(r.size));
  return out;
}

// A nullopt tells the caller to build a separate table. An empty list gives an empty string
// instead, so its column still appears, with a blank cell.
std::optional<std::string> inlineScalarArray(const Value& list) {
  if (list.empty()) return std::string();
  if (list.size() > kMaxInlineItems) return std::nullopt;
  std::vector<std::string> parts;
  for (const Value& item : list) {
    if (item.is_object() || item.is_array()) return std::nullopt;
    parts.push_back(FormatScalar(item));
  }
  return strutil::Join(parts, ", ");
}

// Walks nested objects depth first and joins the keys with dots, so {"a":{"b":1}} fills column
// a.b. Scalars and short scalar lists go into row; other lists are queued in lists for the caller
// to expand. An empty object adds nothing.
void collectFields(const std::string& prefix, const Value& object, Row& row, std::vector<ListField>& lists) {
  std::vector<std::pair<std::string_view, const Value*>> fields;
  fields.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) fields.emplace_back(it.key(), &it.value());
  // Visiting the keys in byte order makes the sequence of child tables independent of the member
  // order in the JSON.
  std::sort(fields.begin(), fields.end());
  for (const auto& [key, value] : fields) {
    std::string name = prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    if (value->is_object()) {
      collectFields(name, *value, row, lists);
    } else if (value->is_array()) {
      if (auto text = inlineScalarArray(*value)) {
        row.insert_or_assign(std::move(name), Cell::OfText(std::move(*text)));
      } else {
        lists.push_back({std::move(name), value});
      }
    } else {
      row.insert_or_assign(std::move(name), Cell::Of(*value));
    }
  }
}

// Lower numbers stand further left. The tests run from top to bottom and the first hit wins:
// "productId" gets 10, and "nameCount" gets 20 because name is tested before count. The id test
// looks at the ending only, the others match anywhere in the name.
int fallbackColumnPriority(std::string_view name) {
  const std::string n = strutil::Lower(name);
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return n.find(p) != std::string::npos; });
  };
  if (n.ends_with("id")) return 10;
  if (has({"name", "title"})) return 20;
  if (has({"score", "rank", "status"})) return 30;
  if (has({"price", "amount", "amt"})) return 40;
  if (has({"currency"})) return 50;
  if (has({"stock", "count", "cnt", "rate"})) return 60;
  return 100;
}

// Takes the union of the keys of all rows, as a field may be absent from some of them.
std::vector<std::string> columnsForFallbackRows(const std::vector<Row>& rows) {
  std::vector<std::string> rowNumbers;
  std::vector<std::string> data;
  // These views point at the keys inside rows, which must not change during the loop. The vectors
  // below hold copies and can be sorted and moved freely.
  std::map<std::string_view, bool> seen;
  for (const Row& row : rows) {
    for (const auto& [key, cell] : row) {  // a map: keys in byte order
      if (!seen.emplace(key, true).second) continue;
      (isRowNumberColumn(key) ? rowNumbers : data).push_back(key);
    }
  }
  // Puts parent numbers first, the bare "row" last and the others by name length: parent_row (0),
  // item_row (8), order_row (9), row (1000). The stable sort keeps names of equal rank in the
  // order they were first seen.
  auto rank = [](const std::string& k) -> size_t {
    if (k.starts_with("parent")) return 0;
    if (k == "row") return 1000;
    return k.size();
  };
  std::stable_sort(rowNumbers.begin(), rowNumbers.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::sort(data.begin(), data.end(), [](const std::string& a, const std::string& b) {
    const int pa = fallbackColumnPriority(a), pb = fallbackColumnPriority(b);
    return pa != pb ? pa < pb : a < b;
  });
  rowNumbers.insert(rowNumbers.end(), std::make_move_iterator(data.begin()), std::make_move_iterator(data.end()));
  return rowNumbers;
}

// Runs at the end of each buildArrayTables call and again in buildTables, so columns already
// derived are kept. A flat list of empty objects has no cells left once its row numbers are
// erased, and its table is dropped here.
void finalize(std::vector<Table>& tables) {
  for (Table& t : tables) {
    if (!t.rows.empty() && t.columns.empty()) t.columns = columnsForFallbackRows(t.rows);
  }
  std::erase_if(tables, [](const Table& t) { return t.rows.empty() || t.columns.empty(); });
}

std::string joinName(const std::string& base, std::string_view field) {
  return base.empty() ? std::string(field) : base + "." + std::string(field);
}

// Returns the list's own table first and its descendants after it, in item order. Child tables of
// different items aren't merged: two entries of "orders" that each hold an "items" list of objects
// give two child tables, told apart by the order_row value in their rows.
std::vector<Table> buildArrayTables(const std::string& name, const Value& items, const Row* parent, bool nested) {
  if (items.empty()) return {};
  const std::string rowKey = FallbackRowKey(name);
  Table table{name, {}, nested, {}};
  table.rows.reserve(items.size());
  std::vector<Table> children;
  std::int64_t number = 0;
  for (const Value& item : items) {
    Row row;
    if (parent) row = *parent;
    row.insert_or_assign(rowKey, Cell::OfInt(++number));
    // Filled before the item's own fields are added, so children inherit the row numbers of their
    // ancestors and of this item but none of its data.
    Row childContext;
    for (const auto& [k, c] : row) {
      if (isRowNumberColumn(k)) childContext.insert_or_assign(k, c);
    }
    auto appendChildren = [&](std::vector<Table> made) {
      for (Table& t : made) children.push_back(std::move(t));
    };
    if (item.is_object()) {
      std::vector<ListField> lists;
      collectFields("", item, row, lists);
      for (const ListField& f : lists)
        appendChildren(buildArrayTables(joinName(name, f.name), *f.items, &childContext, true));
    } else if (item.is_array()) {
      if (auto text = inlineScalarArray(item)) {
        row.insert_or_assign("value", Cell::OfText(std::move(*text)));
      } else {
        // The inner list has no key of its own, so "items" stands in for one in the child's name.
        // The current row then holds no value cell, only its numbers.
        appendChildren(buildArrayTables(joinName(name, "items"), item, &childContext, true));
      }
    } else {
      row.insert_or_assign("value", Cell::Of(item));
    }
    table.rows.push_back(std::move(row));
  }
  // A flat list prints without a row-number column.
  if (!parent && children.empty()) {
    // With children present the column has to stay, because their rows refer to these numbers.
    for (Row& row : table.rows) row.erase(rowKey);
  }
  std::vector<Table> out;
  out.reserve(children.size() + 1);
  out.push_back(std::move(table));
  for (Table& t : children) out.push_back(std::move(t));
  finalize(out);
  return out;
}

// An object whose single member is a list becomes that list's table, named after the key. Other
// objects give a one-row "result" table plus tables for their lists, and a bare list gives an
// unnamed table. A scalar yields no tables, and RenderFallback prints it as text.
std::vector<Table> buildTables(const Value& value) {
  std::vector<Table> tables;
  if (value.is_object() && value.size() == 1 && value.begin().value().is_array()) {
    tables = buildArrayTables(value.begin().key(), value.begin().value(), nullptr, false);
  } else if (value.is_object()) {
    Row row;
    std::vector<ListField> lists;
    collectFields("", value, row, lists);
    if (!row.empty()) {
      Table result{"result", {}, false, {}};
      result.rows.push_back(std::move(row));
      tables.push_back(std::move(result));
    }
    // All lists of the object belong to the one result row, so their rows carry parent_row 1, even
    // when there were no scalar fields and the result table is left out.
    Row parent;
    parent.insert_or_assign("parent_row", Cell::OfInt(1));
    for (const ListField& f : lists) {
      for (Table& t : buildArrayTables(f.name, *f.items, &parent, true)) tables.push_back(std::move(t));
    }
  } else if (value.is_array()) {
    tables = buildArrayTables("", value, nullptr, false);
  }
  finalize(tables);
  return tables;
}

void renderTables(output::MarkdownRendering& r, const std::vector<Table>& tables) {
  auto& m = r.Metrics;
  std::string& out = r.Text;
  for (size_t i = 0; i < tables.size(); ++i) {
    const Table& t = tables[i];
    if (i > 0) out += '\n';
    // A single unnamed table prints without a heading. Among several, an unnamed one is headed
    // "items".
    if (!strutil::TrimView(t.name).empty() || tables.size() > 1) {
      out += "## ";
      out += EscapeInline(t.name.empty() ? std::string("items") : t.name);
      out += "\n\n";
    }
    out += '|';
    for (const auto& c : t.columns) {
      out += ' ';
      out += EscapeCell(c);
      out += " |";
    }
    out += "\n|";
    for (size_t c = 0; c < t.columns.size(); ++c) out += " --- |";
    out += '\n';
    for (const Row& row : t.rows) {
      out += '|';
      for (const auto& c : t.columns) {
        out += ' ';
        // A row that lacks the column leaves the cell blank, which keeps the number of cells equal
        // to that of the header.
        if (const Cell* cell = row.find(c)) cell->AppendTo(out);
        out += " |";
      }
      out += '\n';
    }
    m.TableCount++;
    if (t.nested) m.NestedTableCount++;
    m.RowCount += static_cast<std::int64_t>(t.rows.size());
    m.ColumnsShown += static_cast<std::int64_t>(t.columns.size());
  }
  // All rows and columns of the finished tables are printed, so shown and total agree. The column
  // figure is a sum over the tables.
  m.RowsShown = m.RowsTotal = m.RowCount;
  m.ColumnsTotal = m.ColumnsShown;
}

}  // namespace

// Works on the last dotted segment: it strips a List ending, forms a simple singular and
// lower-cases the first letter. "data.categories" gives category_row, while "list" has nothing
// left after stripping and gives row.
std::string FallbackRowKey(std::string_view name) {
  std::string_view n = strutil::TrimView(name);
  if (n.empty()) return "row";
  if (auto dot = n.rfind('.'); dot != std::string_view::npos) n = n.substr(dot + 1);
  for (std::string_view suffix : {"List", "list"}) {
    if (n.size() >= 4 && n.ends_with(suffix)) n.remove_suffix(4);
  }
  std::string s(n);
  if (s.ends_with("ies")) {
    s.replace(s.size() - 3, 3, "y");
  } else if (s.ends_with('s')) {
    s.pop_back();
  }
  s = strutil::Trim(s);
  return s.empty() ? std::string("row") : lowerFirst(s) + "_row";
}

output::MarkdownRendering RenderFallback(const Value& payload) {
  const Value* cur = &payload;
  // Peels off envelopes such as {"success":true,"data":{...}}, several deep if need be, and drops
  // the members beside data. Unless success is the boolean true and data exists, the object is
  // shown whole.
  while (cur->is_object()) {
    auto ok = cur->find("success");
    auto data = cur->find("data");
    if (ok == cur->end() || !ok->is_boolean() || !ok->get<bool>() || data == cur->end()) break;
    cur = &*data;
  }
  // The cells built below point into this copy when there is one, so it must stay in scope until
  // renderTables has finished.
  std::optional<Value> expanded = ExpandSingleArrayBuckets(*cur);
  const Value& value = expanded ? *expanded : *cur;

  output::MarkdownRendering r;
  if (value.is_null()) {
    r.Text = "No results\n";
    return r;
  }
  const std::vector<Table> tables = buildTables(value);
  if (tables.empty()) {
    r.Text = EscapeCell(FormatScalar(value)) + "\n";
    return r;
  }
  renderTables(r, tables);
  return r;
}

}  // namespace sellbox::output::agentview_internal

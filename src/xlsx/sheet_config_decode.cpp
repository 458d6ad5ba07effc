#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/lenient.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::xlsx {
namespace {

namespace scdf = jsonstrict::fields;

// The sheet being read, for naming it in a refusal ("sheets[1]").
thread_local std::size_t tScdSheet = 0;

std::string scdWhere(std::string_view record) {
  return record == "config" ? std::string("config") : fmt::format("sheets[{}]", tScdSheet);
}

// Keys in any case (the later of two wins), null as absent, unknown keys
// passed over, members read in the table's order: the first refusal names
// the field.
struct ScdDialect {
  using Error = std::string;
  static constexpr scdf::Rules kRules{.keys = scdf::Keys::AnyCase};
  static Error WrongType(const scdf::Mismatch& m) {
    const std::string_view kind = jsonstrict::LenientKindName(m.found);
    if (m.expected == scdf::Expect::Object) {
      return fmt::format("cannot decode {} into {} (want object)", kind, scdWhere(m.field));
    }
    const std::string_view want = m.expected == scdf::Expect::Bool   ? "boolean"
                                  : m.expected == scdf::Expect::List ? "array"
                                                                     : "string";
    return fmt::format("cannot decode {} into field {}.{} (want {})", kind, scdWhere(m.record), m.field, want);
  }
  static Error Missing(std::string_view key) { return fmt::format("missing {}", key); }  // nothing is required
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return fmt::format("unknown {}", key); }
};

// Rows of cells as written; a null row is an empty one.
struct ScdRows : scdf::ValueCodec<std::vector<std::vector<Cell>>> {
  template <class D>
  static scdf::Result<D> Read(const scdf::Value& v, std::string_view key, std::vector<std::vector<Cell>>& out) {
    if (!v.is_array()) return scdf::detail::wrong<D>(key, scdf::Expect::List, v);
    out.clear();
    for (std::size_t j = 0; j < v.size(); ++j) {
      const Cell& row = v[j];
      if (row.is_null()) {
        out.emplace_back();
      } else if (!row.is_array()) {
        return std::unexpected(fmt::format("cannot decode {} into sheets[{}].{}[{}] (want array)",
                                           jsonstrict::LenientKindName(row), tScdSheet, key, j));
      } else {
        out.emplace_back(row.begin(), row.end());
      }
    }
    return {};
  }
};

}  // namespace

static const auto& FieldsOf(std::type_identity<SheetConfig>) {
  using S = SheetConfig;
  static const auto table = scdf::Record<S>(
      "sheet", scdf::Bytes::Free, scdf::Member("name", &S::Name), scdf::Member("freeze_panes", &S::FreezePanes),
      scdf::Member("wrap_text", &S::WrapText), scdf::Member("headers", &S::Headers),
      scdf::MemberWith<ScdRows>("rows", &S::Rows));
  return table;
}

namespace {

// The sheets, each numbered for its refusals; a null sheet is an empty one.
struct ScdSheets : scdf::ValueCodec<std::vector<SheetConfig>> {
  template <class D>
  static scdf::Result<D> Read(const scdf::Value& v, std::string_view key, std::vector<SheetConfig>& out) {
    if (!v.is_array()) return scdf::detail::wrong<D>(key, scdf::Expect::List, v);
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      tScdSheet = i;
      SheetConfig sheet;
      if (auto r = scdf::TableOf<SheetConfig>().template Read<D>(v[i], sheet, key); !r) return r;
      out.push_back(std::move(sheet));
    }
    return {};
  }
};

}  // namespace

static const auto& FieldsOf(std::type_identity<Config>) {
  static const auto table =
      scdf::Record<Config>("config", scdf::Bytes::Free, scdf::MemberWith<ScdSheets>("sheets", &Config::Sheets));
  return table;
}

namespace {

// Integers keep their digits (as set_cell keeps a plan's), every other
// number reads as a double; one beyond a double's range is refused by
// where it stands ("sheets[0].rows[2][1]").
std::expected<void, std::string> scdNumbers(jsonstrict::Value& v, const std::string& where) {
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = scdNumbers(v[i], fmt::format("{}[{}]", where, i)); !r) return r;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto r = scdNumbers(it.value(), where.empty() ? it.key() : where + "." + it.key()); !r) return r;
    }
  } else if (jsonstrict::IsNumberLiteral(v)) {
    const std::string literal = jsonstrict::NumberText(v);
    const double d = std::strtod(literal.c_str(), nullptr);
    if (!std::isfinite(d)) {
      return std::unexpected(fmt::format("{} holds the number {}, beyond the range a spreadsheet cell holds "
                                         "(about ±1.8e308)",
                                         where.empty() ? "the document" : where, literal));
    }
    v = d;
  }
  return {};
}

}  // namespace

std::expected<Config, errors::Error> decodeXLSXConfig(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (auto numbers = scdNumbers(*doc, ""); !numbers) return std::unexpected(errors::New(numbers.error()));
  Config config;
  if (auto r = scdf::Decode<ScdDialect>(*doc, config); !r) return std::unexpected(errors::New(r.error()));
  return config;
}

}  // namespace sellbox::xlsx

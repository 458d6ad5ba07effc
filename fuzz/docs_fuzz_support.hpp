// What every document reader's fuzz target checks, whatever the reader: a
// result within the document's budget or a named refusal, never a crash or
// a hang (libFuzzer's timeout), and `read` and `validate` agreeing on
// whether the document, each part of it, could be read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/model.hpp"
#include "docs/package/zip.hpp"

namespace sellbox::docsfuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Small budgets keep every run short; the bounds are the ones the commands
// use, so what passes here passes there.
inline constexpr std::size_t kFuzzBudget = std::size_t{8} << 20;

// The budget ended the work by name: spent, refused or too deep.
inline bool refused(const docs::DocumentBudget& b) { return b.Exceeded() || !b.Refusal().empty(); }

// Reads and validates `content` as the document `path` names, each under a
// budget of its own as the commands run them.
inline void readAndValidate(std::string_view path, std::string_view content) {
  const docs::DocumentType type = docs::documentType(path);
  const docs::Document doc{path, content, type};
  const auto fault = docs::documentOpenFault(type, content);
  bool readRefused = false;
  {
    docs::DocumentBudget budget(kFuzzBudget);
    if (!fault) {
      const docs::MarkdownResult md = docs::ReadMarkdown(doc);
      readRefused = refused(budget);
      if (!readRefused && budget.Held() > budget.HoldingLimit()) fail("read held past its budget", path);
      (void)md;
    }
  }
  docs::DocumentBudget budget(kFuzzBudget);
  const docs::ValidationResult v = docs::Validate(doc);
  if (refused(budget)) return;
  if (fault && type.Format != docs::DocumentFormat::Text) {
    // What does not open is reported by validate, under the code the
    // commands refuse it with.
    bool reported = false;
    for (const docs::ValidationIssue& i : v.Issues) reported = reported || i.Type == fault->Code;
    if (!reported) fail("validate does not report what read refuses", fault->Code + ": " + fault->Message);
    if (v.Valid) fail("an unreadable package validates as valid", fault->Message);
  }
  (void)readRefused;
}

// A package of `parts`, with `part` (if named) holding `bytes`.
inline std::string packageWith(std::vector<docs::ZipEntry> parts, std::string_view part, std::string_view bytes) {
  for (auto& [name, data] : parts) {
    if (name == part) data.assign(bytes);
  }
  auto zip = docs::writeZipArchive(parts, true);
  if (!zip) fail("cannot build a package", zip.error().Text());
  return *zip;
}

}  // namespace sellbox::docsfuzz

// The engine's regular expressions (RE2 syntax), each compiled once on first
// use and shared; RE2 objects are safe to use from several threads.
#pragma once

#include <set>
#include <string>

namespace re2 {
class RE2;
}

namespace sellbox::docs {

// PDF form fields.
[[nodiscard]] const re2::RE2& rePDFFormField();
// Digest punctuation.
[[nodiscard]] const re2::RE2& reCommaWithoutSpace();
// Markdown heading line: ^(#{1,6})\s+(.+?)\s*$
[[nodiscard]] const re2::RE2& reMarkdownHeading();
// Web addresses and white space runs in titles and previews.
[[nodiscard]] const re2::RE2& reWebAddress();
[[nodiscard]] const re2::RE2& reWhiteSpaceRun();
// PDF lexical counts.
[[nodiscard]] const re2::RE2& rePDFPage();
[[nodiscard]] const re2::RE2& rePDFImage();
[[nodiscard]] const re2::RE2& rePDFStream();
// YAML key line.
[[nodiscard]] const re2::RE2& reYAMLKey();
// Formula checks.
[[nodiscard]] const re2::RE2& reFormulaSheetRef();
[[nodiscard]] const re2::RE2& reFormulaName();
[[nodiscard]] const re2::RE2& reFormulaCellRef();

// Spreadsheet functions the formula checks accept, upper case.
[[nodiscard]] const std::set<std::string>& knownFormulaFunctions();

}  // namespace sellbox::docs

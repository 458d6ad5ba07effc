// Markdown headings judged as CommonMark reads the text: a "#" that opens a
// paragraph but no heading is a warning, any other "#" line no finding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docs/docs.hpp"
#include "docs/test_support.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each finding is cut down to its code and line number, such as "malformed_markdown_heading:1", so
// one matcher checks kind, place and order together, and message wording can change without
// breaking the tests.
std::vector<std::string> findings(const std::vector<ValidationIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.Type + ":" + std::to_string(i.Line));
  return out;
}

TEST(DocsValidateMarkdownTest, HashLinesThatAreNoHeadingToCommonMarkAreNoFinding) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"wrapped issue number", "See the fix for\n#123 which landed.\n"},
      {"attribute in indented code", "Example:\n\n    #[derive(Debug)]\n    struct A;\n"},
      {"attribute in a fence", "```rust\n#[derive(Debug)]\n```\n"},
      {"fence indented in a list", "- item\n\n  ```\n  #[derive]\n  ```\n"},
      {"tab-indented code", "Text\n\n\t#\ttab\n"},
      {"fence closed only by its own run", "````\n```\n#in\n```py\n#in\n````\n"},
      {"headings", "# One\n###### Six\n#\n## Closed ##\n"},
      {"setext heading text", "#Title\n======\n"},
  };
  // The case name is printed on failure, since every text is validated under the same path.
  for (const auto& c : cases) {
    const ValidationResult r = Validate("a.md", c.text);
    EXPECT_TRUE(r.Valid) << c.name;
    EXPECT_THAT(findings(r.Issues), IsEmpty()) << c.name;
    EXPECT_THAT(findings(r.Warnings), IsEmpty()) << c.name;
  }
}

TEST(DocsValidateMarkdownTest, AHeadingMeantButNotWrittenIsAWarning) {
  const ValidationResult r = Validate("a.md", "#Title\n\n####### seven\n\ntext\n#456 wrapped\n\n````\n```\n#in\n````\n#out\n");
  // Warnings alone leave the document valid.
  EXPECT_TRUE(r.Valid);
  EXPECT_THAT(findings(r.Issues), IsEmpty());
  EXPECT_THAT(findings(r.Warnings), ElementsAre("malformed_markdown_heading:1", "invalid_markdown_heading_level:3",
                                                "malformed_markdown_heading:12"));
  EXPECT_EQ(r.Warnings[0].Value, "#Title");
}

}  // namespace
}  // namespace sellbox::docs

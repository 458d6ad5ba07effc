/*
 * Runs SanitizeForTerminal over a table of inputs and expected outputs, covering escape sequences,
 * control bytes, spoofing code points and invalid UTF-8.
 */
#include "validate/sanitize.hpp"

#include <gtest/gtest.h>

namespace sellbox::validate {
namespace {

TEST(SanitizeForTerminalTest, Table) {
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // written in one piece, the 7 and b after \x1b would join the escape instead of being separate
  // characters.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"colour span", "\x1b[31mred\x1b[0m", "red"},
      {"csi with intermediate", "a\x1b[1 qb", "ab"},
      {"window title with bell", "\x1b]0;title\x07rest", "rest"},
      {"osc ended by ESC backslash", "\x1b]8;;http://x\x1b\\link", "link"},
      {"osc without end", "keep\x1b]0;never ends", "keep"},
      {"other escape takes one byte",
       "a\x1b"
       "7b",
       "ab"},
      {"lone escape at the end", "end\x1b", "end"},
      {"cr, bell, backspace, del",
       "a\rb\x07"
       "c\bd\x7f",
       "abcd"},
      {"zero width and bidi", "x\xE2\x80\x8By\xE2\x80\xAEz\xEF\xBB\xBF", "xyz"},
      {"tab and newline stay", "a\tb\nc", "a\tb\nc"},
      {"C1 range stays", "\xC2\x85\xC2\x9B", "\xC2\x85\xC2\x9B"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"unicode stays", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  // The row name is printed on a mismatch, since all rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(SanitizeForTerminal(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace sellbox::validate

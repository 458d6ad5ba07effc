#include "convert/kebab.hpp"

#include <gtest/gtest.h>

namespace sellbox::convert {
namespace {

TEST(ToKebabCase, SplitsWordsAndCollapsesSeparatorsOnce) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"pageSize", "page-size"},   {"HTMLParser", "html-parser"}, {"start_time", "start-time"},
      {"orderID2", "order-id2"},   {"ABC", "abc"},                 {"", ""},
      {"__x__", "x"},              {"a__b", "a-b"},                {"a___b", "a--b"},
      {"a_B", "a-b"},              {"getURLForID", "get-url-for-id"}, {"中文Name", "中文-name"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToKebabCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sellbox::convert

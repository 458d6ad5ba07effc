#include "strutil/html_tree.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <new>
#include <string>

namespace sellbox::strutil {
namespace {

std::string paragraphs(int n) {
  std::string html;
  for (int i = 0; i < n; ++i) html += "<p>a <a href=\"https://x.test/\">b</a></p>\n";
  return html;
}

TEST(HTMLTree, AParseThatRunsOutOfMemoryThrowsInsteadOfCrashing) {
  // Every point the parser can fail at along the way, from its first block
  // to its last: each ends in bad_alloc, with the blocks it held released.
  const std::string html = paragraphs(50);
  std::size_t enough = 0;
  for (std::size_t ceiling = 64; enough == 0; ceiling += ceiling / 4) {
    try {
      HTMLTree tree(html, HTMLTree::Context::Document, ceiling);
      enough = ceiling;
      EXPECT_EQ(tree.root()->v.element.tag, GUMBO_TAG_HTML);
    } catch (const std::bad_alloc&) {
    }
  }
  EXPECT_GT(enough, 64u);
}

TEST(HTMLTree, AFragmentIsTheChildrenOfItsDivContext) {
  HTMLTree tree("<li>a</li><li>b</li>", HTMLTree::Context::DivFragment);
  const GumboVector& kids = tree.root()->v.element.children;
  ASSERT_EQ(kids.length, 2u);
  EXPECT_EQ(static_cast<const GumboNode*>(kids.data[0])->v.element.tag, GUMBO_TAG_LI);
}

TEST(ParserHeap, ACallAfterAFailedOneFailsToo) {
  ParserHeap heap(16);
  EXPECT_THROW(heap.Call([] { return ParserHeap::Reallocate(nullptr, 64); }), std::bad_alloc);
  EXPECT_THROW(heap.Call([] { return ParserHeap::AllocateZeroed(1, 1); }), std::bad_alloc);
  ParserHeap roomy;
  void* block = roomy.Call([] { return ParserHeap::AllocateZeroed(4, 8); });
  block = roomy.Call([&] { return ParserHeap::Reallocate(block, 1 << 20); });
  ParserHeap::Release(block);
}

int handlerCalls = 0;

TEST(ParserHeap, AFailedCallGoesThroughTheNewHandlerAsOperatorNewWould) {
  // The program's handler gives up its out-of-memory reserve, then throws.
  handlerCalls = 0;
  const std::new_handler before = std::set_new_handler([] {
    ++handlerCalls;
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
  });
  ParserHeap heap(16);
  EXPECT_THROW(heap.Call([] { return ParserHeap::AllocateZeroed(1, 64); }), std::bad_alloc);
  std::set_new_handler(before);
  EXPECT_EQ(handlerCalls, 1);
}

}  // namespace
}  // namespace sellbox::strutil

#include "strutil/parser_heap.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace sellbox::strutil {
namespace {

// The heap of the Call running on this thread: the Markdown library's
// allocation functions take no context of their own.
thread_local ParserHeap* current = nullptr;

}  // namespace

ParserHeap::ParserHeap(std::size_t ceiling) : ring_{&ring_, &ring_}, ceiling_(ceiling) {}

ParserHeap::~ParserHeap() { releaseAll(); }

void ParserHeap::releaseAll() {
  for (Block* b = ring_.next; b != &ring_;) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
  ring_.prev = ring_.next = &ring_;
}

void ParserHeap::run(void (*fn)(void*), void* arg) {
  if (spent_) throw std::bad_alloc();
  std::jmp_buf here;
  void* const outerJump = jump_;
  ParserHeap* const outerHeap = current;
  jump_ = &here;
  current = this;
  if (setjmp(here) != 0) {
    jump_ = outerJump;
    current = outerHeap;
    spent_ = true;
    releaseAll();
    // As for operator new: the program's handler gives up what it holds back
    // for the failure's answer, and throws.
    if (std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  fn(arg);
  jump_ = outerJump;
  current = outerHeap;
}

void ParserHeap::fail() {
  // Outside a Call there is no way back into the program but its last guard.
  if (jump_ == nullptr) std::terminate();
  std::longjmp(*static_cast<std::jmp_buf*>(jump_), 1);
}

void* ParserHeap::take(std::size_t size, bool zeroed) {
  if (size > ceiling_ - asked_ || size > SIZE_MAX - sizeof(Block)) fail();
  void* raw = zeroed ? std::calloc(1, sizeof(Block) + size) : std::malloc(sizeof(Block) + size);
  if (raw == nullptr) fail();
  asked_ += size;
  auto* b = static_cast<Block*>(raw);
  b->prev = &ring_;
  b->next = ring_.next;
  ring_.next->prev = b;
  ring_.next = b;
  return b + 1;
}

void* ParserHeap::resize(Block* old, std::size_t size) {
  if (size > ceiling_ - asked_ || size > SIZE_MAX - sizeof(Block)) fail();
  Block* const prev = old->prev;
  Block* const next = old->next;
  void* raw = std::realloc(old, sizeof(Block) + size);
  if (raw == nullptr) fail();  // the old block stays linked where it was
  asked_ += size;
  auto* b = static_cast<Block*>(raw);
  b->prev = prev;
  b->next = next;
  prev->next = b;
  next->prev = b;
  return b + 1;
}

void* ParserHeap::Allocate(void* heap, std::size_t size) {
  return static_cast<ParserHeap*>(heap)->take(size == 0 ? 1 : size, false);
}

void ParserHeap::Release(void* /*heap*/, void* block) { Release(block); }

void ParserHeap::Release(void* block) {
  if (block == nullptr) return;
  Block* b = static_cast<Block*>(block) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

void* ParserHeap::AllocateZeroed(std::size_t count, std::size_t size) {
  if (current == nullptr) std::terminate();
  if (size != 0 && count > SIZE_MAX / size) current->fail();
  const std::size_t total = count * size;
  return current->take(total == 0 ? 1 : total, true);
}

void* ParserHeap::Reallocate(void* block, std::size_t size) {
  if (current == nullptr) std::terminate();
  if (block == nullptr) return current->take(size == 0 ? 1 : size, false);
  return current->resize(static_cast<Block*>(block) - 1, size == 0 ? 1 : size);
}

}  // namespace sellbox::strutil

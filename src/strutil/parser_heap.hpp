// The heap a C parsing library runs on. The HTML and Markdown parsers crash
// or abort when an allocation fails; on this heap a failed allocation jumps
// back to the Call that entered the library instead, which releases every
// block the library holds and throws std::bad_alloc: running out of memory
// inside a parser is the same answer as anywhere else in the program. Every
// block is tracked, so the heap's end releases what the library still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sellbox::strutil {

class ParserHeap {
 public:
  // `ceiling`: the bytes the library may ask for in all; past it an
  // allocation fails as though memory had run out.
  explicit ParserHeap(std::size_t ceiling = SIZE_MAX);
  ~ParserHeap();
  ParserHeap(const ParserHeap&) = delete;
  ParserHeap& operator=(const ParserHeap&) = delete;

  // Runs `call`, which only calls into the library and holds nothing with a
  // destructor: a failed allocation leaves it by a long jump. Calls the new
  // handler then, as operator new would, and throws std::bad_alloc, as on
  // every later Call: the library's state went with the blocks released.
  template <class F>
  decltype(auto) Call(F&& call) {
    using Fn = std::remove_reference_t<F>;
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<R>) {
      run([](void* f) { (*static_cast<Fn*>(f))(); }, &call);
    } else {
      static_assert(std::is_trivially_destructible_v<R>, "a library call returns plain values");
      struct Frame {
        Fn* fn;
        R result;
      } frame{&call, R{}};
      run([](void* p) {
        auto* f = static_cast<Frame*>(p);
        f->result = (*f->fn)();
      }, &frame);
      return frame.result;
    }
  }

  // The library's allocation functions. Without a heap argument they serve
  // the heap of the running Call.
  static void* Allocate(void* heap, std::size_t size);
  static void Release(void* heap, void* block);
  static void* AllocateZeroed(std::size_t count, std::size_t size);
  static void* Reallocate(void* block, std::size_t size);
  static void Release(void* block);

 private:
  struct Block {
    Block* prev;
    Block* next;
  };
  static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);

  void run(void (*fn)(void*), void* arg);
  void* take(std::size_t size, bool zeroed);
  void* resize(Block* old, std::size_t size);
  [[noreturn]] void fail();
  void releaseAll();

  Block ring_;
  std::size_t ceiling_;
  std::size_t asked_ = 0;
  void* jump_ = nullptr;  // the running Call's jump buffer
  bool spent_ = false;
};

}  // namespace sellbox::strutil

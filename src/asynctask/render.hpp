// Progress output of async polling: plain lines for a person, JSON lines
// for a program. Write errors are ignored; progress is best effort.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "asynctask/state.hpp"

namespace sellbox::asynctask {

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void Final(const Summary& summary, std::chrono::nanoseconds elapsed) = 0;
  virtual void Tick(const Summary& summary, std::chrono::nanoseconds elapsed) = 0;
};

// "MM:SS", rounded to the nearest second (halves away from zero); minutes
// are not limited to 59.
[[nodiscard]] std::string FormatElapsed(std::chrono::nanoseconds elapsed);

class LineRenderer final : public Renderer {
 public:
  explicit LineRenderer(std::ostream* w) : W(w) {}
  void Final(const Summary& summary, std::chrono::nanoseconds elapsed) override;
  void Tick(const Summary& summary, std::chrono::nanoseconds elapsed) override;
  std::ostream* W = nullptr;  // null: nothing is written
};

class JSONLRenderer final : public Renderer {
 public:
  explicit JSONLRenderer(std::ostream* w) : W(w) {}
  void Final(const Summary& summary, std::chrono::nanoseconds elapsed) override;
  void Tick(const Summary& summary, std::chrono::nanoseconds elapsed) override;
  std::ostream* W = nullptr;

 private:
  void write(const Summary& summary, std::chrono::nanoseconds elapsed, bool final);
};

}  // namespace sellbox::asynctask

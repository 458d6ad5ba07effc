// Fuzzes the framing of the stdio server's input: encoding detection, line
// delimiters split across reads, the frame limit and the decoding of each
// frame to UTF-8. The same bytes are read twice, once in a single read and
// once a byte per read (as over a pipe); the frames must not depend on how
// the bytes arrived.
//
// The first byte picks whether the handshake then selects GB18030; the rest
// is the input stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"
#include "transport/stdio/internal/frames.hpp"

namespace in = sellbox::transport_stdio_internal;

namespace {

[[noreturn]] void fuzzFail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Hands out at most `step` bytes a read (0: all at once).
class ChunkBuf : public std::streambuf {
 public:
  ChunkBuf(std::string_view text, std::size_t step) : text_(text), step_(step) {}

 protected:
  int_type underflow() override {
    if (pos_ >= text_.size()) return traits_type::eof();
    const std::size_t n = step_ == 0 ? text_.size() - pos_ : std::min(step_, text_.size() - pos_);
    char* begin = const_cast<char*>(text_.data()) + pos_;
    setg(begin, begin, begin + n);
    pos_ += n;
    return traits_type::to_int_type(*begin);
  }
  std::streamsize showmanyc() override { return 0; }

 private:
  std::string_view text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// One result of ReadFrame, comparable across reads.
struct Outcome {
  bool ok = false;
  std::string text;  // the frame, or the error's text
  bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> readAll(std::string_view data, std::size_t step, bool gb18030) {
  ChunkBuf buf(data, step);
  in::FrameReader reader(&buf);
  std::vector<Outcome> outcomes;
  // Every frame ends at a line feed or at the end, so there are at most one
  // more frames (and errors) than bytes.
  for (std::size_t calls = 0; calls <= data.size() + 1; ++calls) {
    auto frame = reader.ReadFrame();
    if (!frame) {
      outcomes.push_back({false, frame.error().Text()});
      continue;
    }
    if (!*frame) {
      // The end is final.
      for (int i = 0; i < 2; ++i) {
        auto after = reader.ReadFrame();
        if (!after || *after) fuzzFail("a frame after the end", data);
      }
      return outcomes;
    }
    const std::string& text = **frame;
    if (!sellbox::jsonstrict::ValidUTF8(text)) fuzzFail("a frame is not UTF-8", text);
    outcomes.push_back({true, text});
    if (outcomes.size() == 1 && gb18030) (void)reader.NegotiateInputEncoding("gb18030-whatwg");
  }
  fuzzFail("the reader never reached the end", data);
}

bool startsUTF16(std::string_view data) {
  if (data.size() < 2) return false;
  const auto a = static_cast<unsigned char>(data[0]);
  const auto b = static_cast<unsigned char>(data[1]);
  return (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF) || (a == 0x7B && b == 0x00) || (a == 0x00 && b == 0x7B);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const bool gb18030 = (bytes[0] & 1) != 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  const auto whole = readAll(data, 0, gb18030);
  const auto trickle = readAll(data, 1, gb18030);
  if (whole != trickle) fuzzFail("frames depend on how the input was read", data);
  const auto odd = readAll(data, 3, gb18030);
  if (whole != odd) fuzzFail("frames depend on how the input was read", data);

  // UTF-8 frames are the input's own bytes: together they are the stream,
  // less a leading byte-order mark.
  if (!gb18030 && !startsUTF16(data)) {
    std::string joined;
    bool all = true;
    for (const Outcome& o : whole) {
      all = all && o.ok;
      joined += o.text;
    }
    std::string_view expect = data;
    if (expect.starts_with("\xEF\xBB\xBF")) expect.remove_prefix(3);
    if (all && joined != expect) fuzzFail("UTF-8 frames are not the input", data);
  }
  return 0;
}

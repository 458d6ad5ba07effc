// Strict GB18030 decoding with the mapping of the WHATWG Encoding Standard,
// through glibc's converter. glibc's table differs from WHATWG's in a few
// places, patched here:
//  - the single byte 0x80 is U+20AC (glibc refuses it);
//  - A3A0 is U+3000 (glibc: U+E5E5);
//  - FE51, FE52, FE53, FE6C, FE76 and FE91 are the private-use code points
//    U+E816, U+E817, U+E818, U+E831, U+E83B and U+E855 (glibc: the
//    supplementary ideographs U+20087, U+20089, U+200CC, U+215D7, U+2298F,
//    U+241FE);
//  - the four-byte sequences 82 35 90 37 to 82 35 91 34 and 84 31 82 36 to
//    84 31 83 35 still decode to U+9FB4-U+9FBB and U+FE10-U+FE19 through the
//    range table (glibc refuses them since those characters gained two-byte
//    codes).
// Every other sequence decodes identically in both (checked exhaustively
// over all two-byte and BMP four-byte sequences when this was written).
#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "textencoding/internal/common.hpp"

namespace sellbox::textencoding_internal {

namespace {

constexpr char32_t kMalformed = 0xFFFFFFFF;

// Length of the sequence at `at` (data[at] >= 0x80), or 0 when malformed.
std::size_t gb18030SequenceSize(std::string_view d, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  if (b(at) < 0x81) return 1;
  if (b(at) == 0xFF || at + 1 >= d.size()) return 0;
  const unsigned char b1 = b(at + 1);
  if ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFE)) return 2;
  if (b1 >= 0x30 && b1 <= 0x39 && at + 3 < d.size() && b(at + 2) >= 0x81 && b(at + 2) <= 0xFE && b(at + 3) >= 0x30 &&
      b(at + 3) <= 0x39) {
    return 4;
  }
  return 0;
}

// WHATWG's answer where it differs from glibc's; 0 when they agree.
char32_t whatwgPatch(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  if (seq.size() == 1) return 0x20AC;
  if (seq.size() == 2) {
    switch (b(0) << 8 | b(1)) {
      case 0xA3A0: return 0x3000;
      case 0xFE51: return 0xE816;
      case 0xFE52: return 0xE817;
      case 0xFE53: return 0xE818;
      case 0xFE6C: return 0xE831;
      case 0xFE76: return 0xE83B;
      case 0xFE91: return 0xE855;
      default: return 0;
    }
  }
  const unsigned pointer = (b(0) - 0x81) * 12600 + (b(1) - 0x30) * 1260 + (b(2) - 0x81) * 10 + (b(3) - 0x30);
  if (pointer >= 19057 && pointer <= 19064) return 0x9FB4 + (pointer - 19057);
  if (pointer >= 39076 && pointer <= 39085) return 0xFE10 + (pointer - 39076);
  return 0;
}

class Converter {
 public:
  Converter() : cd_(iconv_open("UTF-32LE", "GB18030")), openErr_(ok() ? 0 : errno) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  [[nodiscard]] bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  [[nodiscard]] int openError() const { return openErr_; }

  struct Result {
    int err = 0;  // errno of a failed conversion
    std::size_t consumed = 0;
    std::size_t produced = 0;  // characters
    char32_t first = 0;
  };

  Result convert(std::string_view seq) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[32];
    char* inp = const_cast<char*>(seq.data());
    std::size_t inLeft = seq.size();
    char* outp = buf;
    std::size_t outLeft = sizeof buf;
    Result r;
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) r.err = errno;
    r.consumed = seq.size() - inLeft;
    r.produced = static_cast<std::size_t>(outp - buf) / 4;
    if (r.produced > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(buf);
      r.first = static_cast<char32_t>(u[0] | u[1] << 8 | u[2] << 16 | static_cast<char32_t>(u[3]) << 24);
    }
    return r;
  }

 private:
  iconv_t cd_;
  int openErr_;
};

}  // namespace

std::expected<std::string, errors::Error> DecodeGB18030Strict(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 3 / 2);
  Converter conv;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t run = i;
    while (run < data.size() && static_cast<unsigned char>(data[run]) < 0x80) ++run;
    out.append(data.substr(i, run - i));
    i = run;
    if (i >= data.size()) break;
    const std::size_t size = gb18030SequenceSize(data, i);
    if (size == 0) return std::unexpected(errors::New(fmt::format("malformed GB18030 sequence at byte {}", i + 1)));
    const std::string_view seq = data.substr(i, size);
    char32_t cp = whatwgPatch(seq);
    if (cp == 0) {
      if (!conv.ok()) {
        return std::unexpected(
            errors::New(fmt::format("GB18030 decode failed at byte {}: {}", i + 1, std::strerror(conv.openError()))));
      }
      const Converter::Result r = conv.convert(seq);
      // An unmapped but well-formed sequence is what the WHATWG decoder
      // reports as an error; glibc says EILSEQ for it.
      if (r.err == EILSEQ)
        cp = kMalformed;
      else if (r.err != 0) {
        return std::unexpected(
            errors::New(fmt::format("GB18030 decode failed at byte {}: {}", i + 1, std::strerror(r.err))));
      } else if (r.consumed != size || r.produced != 1) {
        cp = kMalformed;
      } else {
        cp = r.first;
      }
    }
    if (cp == kMalformed || (cp == 0xFFFD && seq != "\x84\x31\xA4\x37")) {
      return std::unexpected(errors::New(fmt::format("invalid GB18030 mapping at byte {}", i + 1)));
    }
    AppendUTF8(out, cp);
    i += size;
  }
  return out;
}

}  // namespace sellbox::textencoding_internal

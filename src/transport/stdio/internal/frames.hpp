// Not for use outside src/transport/stdio: the framing of the input stream
// and the structured errors the server builds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::transport_stdio_internal {

inline constexpr std::int64_t kMaxFrameBytes = 1048576;
inline constexpr std::size_t kReadBufferBytes = 4096;

// A validation error with reason "invalid_input", the subreason and, when
// given, the underlying failure as its cause.
[[nodiscard]] errors::Error ProtocolError(std::string message, std::string subreason, errors::Error cause = {});
[[nodiscard]] errors::Error RequestTooLargeError();

enum class StreamEncoding : std::uint8_t { UTF8, UTF16LE, UTF16BE, GB18030 };

// A 4,096-byte buffer over a stream buffer. A refill blocks for one byte and
// then takes only what the source already holds, so a host that writes one
// line and waits for its answer is never kept waiting for more input.
class BufferedInput {
 public:
  enum class Status { Ok, End, Failed };

  explicit BufferedInput(std::streambuf* source) : source_(source) {}

  [[nodiscard]] Status ReadByte(unsigned char& out);
  // The buffered bytes up to and including the next line feed, or all of
  // them; refills first when the buffer is empty. Valid until the next call.
  [[nodiscard]] Status ReadChunk(std::string_view& chunk);
  // What the source reported on the last Failed status.
  [[nodiscard]] const errors::Error& Failure() const { return failure_; }

 private:
  [[nodiscard]] Status fill();

  std::streambuf* source_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  errors::Error failure_;
};

// Splits the input into frames, detects the stream's encoding at the first
// frame and hands each frame on as UTF-8.
class FrameReader {
 public:
  explicit FrameReader(std::streambuf* source) : input_(source) {}

  // The next frame, line delimiter included, as UTF-8; nullopt at the end of
  // the input. After the end or a read failure every call reports the end.
  [[nodiscard]] std::expected<std::optional<std::string>, errors::Error> ReadFrame();

  // Fixes the encoding of later frames from the handshake's request: the
  // selected profile name, or the refusal (the encoding is then unchanged).
  [[nodiscard]] std::expected<std::string, errors::Error> NegotiateInputEncoding(std::string_view requested);

 private:
  struct Budget;

  // Examines the first bytes; the end of the input makes the reader terminal.
  [[nodiscard]] errors::Error detectEncoding();
  [[nodiscard]] std::expected<std::optional<std::string>, errors::Error> readByteFrame();
  [[nodiscard]] std::expected<std::optional<std::string>, errors::Error> readUTF16Frame();
  [[nodiscard]] std::expected<std::optional<std::string>, errors::Error> finishFrame(Budget& budget, bool last);

  BufferedInput input_;
  StreamEncoding encoding_ = StreamEncoding::UTF8;
  bool detected_ = false;
  std::string prefix_;
  bool sourceEOF_ = false;
  bool terminal_ = false;
};

}  // namespace sellbox::transport_stdio_internal

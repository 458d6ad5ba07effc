// Reading the stdio protocol's request frames: lines split on LF or CR LF (a CR held back across reads until the next
// chunk shows which it is), the stream's encoding detected (UTF-8 or UTF-16 by mark or first bytes) or negotiated.
// A frame over the byte limit is dropped as it is read but consumed to its end, so the stream stays in step.
#include <algorithm>
#include <exception>
#include <streambuf>
#include <utility>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "transport/stdio/internal/frames.hpp"

#include "transport/stdio/reasons.hpp"
namespace sellbox::transport_stdio_internal {

// An empty `cause` tests false and is left off, so callers with nothing underlying can pass a
// default `Error`.
errors::Error ProtocolError(std::string message, std::string subreason, errors::Error cause) {
  errors::Options options{errors::WithReason(transport::stdio::reasons::kInvalidInput), errors::WithSubreason(std::move(subreason))};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error RequestTooLargeError() {
  return errors::NewValidation(fmt::format("stdio request exceeds {} byte limit", kMaxFrameBytes),
                               {errors::WithReason(transport::stdio::reasons::kInputLimitExceeded),
                                errors::WithSubreason("stdio_request_too_large")});
}

namespace {

constexpr std::string_view kReadFailed = "read stdio request";
constexpr std::string_view kInvalidEncoding = "stdio_invalid_encoding";

errors::Error readFailure(std::string_view message, const errors::Error& cause) {
  return ProtocolError(std::string(message), "stdio_read_failed", cause);
}

bool isUTF16(StreamEncoding e) { return e == StreamEncoding::UTF16LE || e == StreamEncoding::UTF16BE; }

}  // namespace

// --- buffered input -----------------------------------------------------------

BufferedInput::Status BufferedInput::fill() {
  // Called only once the buffer is used up, so the reset loses nothing. On end or failure both
  // stay 0, which leaves no stale bytes to hand out.
  pos_ = 0;
  len_ = 0;
  if (source_ == nullptr) return Status::End;
  try {
    // Waits for one byte, then takes only what the stream says is ready. Asking for a full buffer
    // could block on a short request whose sender is waiting for the answer.
    const int c = source_->sbumpc();
    if (c == std::streambuf::traits_type::eof()) return Status::End;
    buffer_[0] = static_cast<char>(c);
    len_ = 1;
    const std::streamsize ready = source_->in_avail();
    if (ready > 0) {
      // One less than the buffer's size, because the first slot already holds the byte read above.
      const auto want = std::min<std::streamsize>(ready, static_cast<std::streamsize>(buffer_.size() - 1));
      len_ += static_cast<std::size_t>(source_->sgetn(buffer_.data() + 1, want));
    }
  } catch (const std::exception& e) {
    // A stream buffer may throw; the exception stops here and becomes a status, with its text kept
    // for `Failure()`.
    failure_ = errors::New(e.what());
    return Status::Failed;
  } catch (...) {
    failure_ = errors::New("input stream failed");
    return Status::Failed;
  }
  return Status::Ok;
}

// Shares its position with `ReadChunk`, so encoding detection can take single bytes and the frame
// reader carries on exactly after them.
BufferedInput::Status BufferedInput::ReadByte(unsigned char& out) {
  if (pos_ == len_) {
    if (Status s = fill(); s != Status::Ok) return s;
  }
  out = static_cast<unsigned char>(buffer_[pos_++]);
  return Status::Ok;
}

// On `Ok` the chunk is never empty, which callers rely on for `back()`, and an LF can only be its
// last byte. It points into the buffer, so it holds only until the next read.
BufferedInput::Status BufferedInput::ReadChunk(std::string_view& chunk) {
  if (pos_ == len_) {
    if (Status s = fill(); s != Status::Ok) return s;
  }
  const std::string_view held(buffer_.data() + pos_, len_ - pos_);
  const std::size_t lf = held.find('\n');
  chunk = lf == std::string_view::npos ? held : held.substr(0, lf + 1);
  pos_ += chunk.size();
  return Status::Ok;
}

// --- frames -------------------------------------------------------------------

// The bytes of one frame and how many of them count against the limit. Once
// the limit is passed the bytes are dropped, so an endless line costs no
// memory, but reading goes on to its end to keep the stream in step.
struct FrameReader::Budget {
  std::string data;
  // Content bytes only. The delimiter is stored in `data` but added with a count of 0, so a
  // frame's line ending cannot push it over the limit.
  std::int64_t counted = 0;
  bool tooLarge = false;

  void add(std::string_view bytes, std::int64_t count) {
    if (tooLarge) return;
    // A frame of exactly `kMaxFrameBytes` passes; one more content byte drops it.
    if (counted + count > kMaxFrameBytes) {
      tooLarge = true;
      // Swapping with a temporary releases the memory, where `clear()` could keep the capacity.
      std::string().swap(data);
      return;
    }
    data.append(bytes);
    counted += count;
  }
};

errors::Error FrameReader::detectEncoding() {
  using Status = BufferedInput::Status;
  // Looks at no more than three bytes. A byte order mark is discarded, and anything else stays in
  // `prefix_` as the start of the first frame. A stream that ends before its first byte is simply
  // finished, not an error.
  unsigned char first = 0;
  switch (input_.ReadByte(first)) {
    case Status::End:
      terminal_ = true;
      return {};
    case Status::Failed:
      terminal_ = true;
      return readFailure(kReadFailed, input_.Failure());
    case Status::Ok:
      break;
  }
  detected_ = true;
  encoding_ = StreamEncoding::UTF8;
  prefix_.assign(1, static_cast<char>(first));

  // Only these first bytes can start a mark or a UTF-16 "{".
  if (first != 0xEF && first != 0xFF && first != 0xFE && first != 0x7B && first != 0x00) return {};

  // Reads the next examined byte into the prefix; false when there is none.
  errors::Error failed;
  // An end of input here sets `sourceEOF_` and not `terminal_`, because the bytes already in the
  // prefix still make up a last frame. `failed` then stays empty, so returning it reports no
  // error.
  auto next = [&](unsigned char& b) {
    switch (input_.ReadByte(b)) {
      case Status::End:
        sourceEOF_ = true;
        return false;
      case Status::Failed:
        terminal_ = true;
        failed = readFailure("read stdio encoding prefix", input_.Failure());
        return false;
      case Status::Ok:
        break;
    }
    prefix_.push_back(static_cast<char>(b));
    return true;
  };

  unsigned char second = 0;
  if (!next(second)) return failed;
  if (first == 0xEF && second == 0xBB) {
    unsigned char third = 0;
    if (!next(third)) return failed;
    // Without the third mark byte, all three bytes remain in the prefix and are read as ordinary
    // UTF-8 content.
    if (third == 0xBF) prefix_.clear();
  } else if (first == 0xFF && second == 0xFE) {
    encoding_ = StreamEncoding::UTF16LE;
    prefix_.clear();
  } else if (first == 0xFE && second == 0xFF) {
    encoding_ = StreamEncoding::UTF16BE;
    prefix_.clear();
  } else if (first == 0x7B && second == 0x00) {
    encoding_ = StreamEncoding::UTF16LE;
  } else if (first == 0x00 && second == 0x7B) {
    encoding_ = StreamEncoding::UTF16BE;
  }
  return {};
}

std::expected<std::optional<std::string>, errors::Error> FrameReader::ReadFrame() {
  // No value means the end of the stream. An oversized or badly encoded frame that reached its
  // delimiter does not set `terminal_`, so the next call reads the frame after it; a read failure
  // ends everything.
  if (terminal_) return std::nullopt;
  if (!detected_) {
    if (errors::Error err = detectEncoding()) return std::unexpected(err);
    if (terminal_) return std::nullopt;
  }
  return isUTF16(encoding_) ? readUTF16Frame() : readByteFrame();
}

std::expected<std::optional<std::string>, errors::Error> FrameReader::readByteFrame() {
  Budget budget;
  bool pendingCR = false;
  // A carriage return that ends a read may be the first half of a CR LF
  // delimiter, so it is held back until the next chunk shows which it is.
  auto feed = [&](std::string_view chunk, bool complete) {
    if (pendingCR) {
      // A held CR counts 0 only if the next chunk is the LF itself. `{}\r` followed by `\n` stores
      // four bytes and counts two, the same as if `{}\r\n` had come in one read.
      budget.add("\r", complete && chunk.front() == '\n' ? 0 : 1);
      pendingCR = false;
    }
    const auto size = static_cast<std::int64_t>(chunk.size());
    if (complete) {
      // `{}\r\n` has size 4 and counts 2; `{}\n` has size 3 and also counts 2.
      const bool crlf = chunk.size() >= 2 && chunk[chunk.size() - 2] == '\r';
      budget.add(chunk, size - (crlf ? 2 : 1));
    } else if (chunk.back() == '\r') {
      budget.add(chunk.substr(0, chunk.size() - 1), size - 1);
      pendingCR = true;
    } else {
      budget.add(chunk, size);
    }
  };
  auto finishLast = [&] {
    terminal_ = true;
    // With no more input, the held CR was not half of a delimiter, so it counts as content.
    if (pendingCR) budget.add("\r", 1);
    return finishFrame(budget, true);
  };

  // Taken out by exchange, so only the first frame starts with it. An LF can only be the prefix's
  // last byte, as in `{` then LF, and then the frame is already complete.
  if (!prefix_.empty()) {
    const std::string prefix = std::exchange(prefix_, {});
    const bool complete = prefix.back() == '\n';
    feed(prefix, complete);
    if (complete) return finishFrame(budget, false);
  }
  // Checked after the prefix is fed, so a stream holding just `{` still yields that byte as its
  // last frame.
  if (sourceEOF_) return finishLast();
  for (;;) {
    std::string_view chunk;
    switch (input_.ReadChunk(chunk)) {
      case BufferedInput::Status::End:
        return finishLast();
      case BufferedInput::Status::Failed:
        // The part of the frame read so far is discarded and no further frame is attempted.
        terminal_ = true;
        return std::unexpected(readFailure(kReadFailed, input_.Failure()));
      case BufferedInput::Status::Ok:
        break;
    }
    const bool complete = chunk.back() == '\n';
    feed(chunk, complete);
    if (complete) return finishFrame(budget, false);
  }
}

std::expected<std::optional<std::string>, errors::Error> FrameReader::readUTF16Frame() {
  // Works in two-byte units, because a lone 0x0A byte may be half of another character: U+010A is
  // 0A 01 in little-endian order and must not end the frame.
  const bool little = encoding_ == StreamEncoding::UTF16LE;
  // The explicit lengths keep the zero byte, which would otherwise cut the literal short.
  const std::string_view crUnit = little ? std::string_view("\r\0", 2) : std::string_view("\0\r", 2);
  Budget budget;
  bool pendingCR = false;
  // Non-empty only when the stream opened with an unmarked `{`, whose two bytes are content of the
  // first frame.
  if (!prefix_.empty()) budget.add(std::exchange(prefix_, {}), 2);
  for (;;) {
    unsigned char unit[2] = {0, 0};
    BufferedInput::Status status = input_.ReadByte(unit[0]);
    if (status == BufferedInput::Status::End) {
      terminal_ = true;
      if (pendingCR) budget.add(crUnit, 2);
      return finishFrame(budget, true);
    }
    if (status == BufferedInput::Status::Ok) {
      status = input_.ReadByte(unit[1]);
      // An end between units finishes the last frame above; an end inside a unit leaves half a
      // character, which is an error.
      if (status == BufferedInput::Status::End) {
        terminal_ = true;
        return std::unexpected(ProtocolError("stdio UTF-16 frame has a truncated code unit", std::string(kInvalidEncoding)));
      }
    }
    if (status == BufferedInput::Status::Failed) {
      terminal_ = true;
      return std::unexpected(readFailure(kReadFailed, input_.Failure()));
    }
    const unsigned value = little ? (unit[0] | (unit[1] << 8U)) : ((unit[0] << 8U) | unit[1]);
    const std::string_view bytes(reinterpret_cast<const char*>(unit), 2);
    if (value == 0x000A) {
      if (pendingCR) budget.add(crUnit, 0);
      budget.add(bytes, 0);
      return finishFrame(budget, false);
    }
    if (value == 0x000D) {
      // Of two CRs in a row, the first is now known to be content; the second is held in its
      // place.
      if (pendingCR) budget.add(crUnit, 2);
      pendingCR = true;
      continue;
    }
    if (pendingCR) {
      budget.add(crUnit, 2);
      pendingCR = false;
    }
    budget.add(bytes, 2);
  }
}

std::expected<std::optional<std::string>, errors::Error> FrameReader::finishFrame(Budget& budget, bool last) {
  // Comes before the empty check: an oversized frame has had its data dropped, so as the last
  // frame it would otherwise pass for a normal end of input.
  if (budget.tooLarge) return std::unexpected(RequestTooLargeError());
  // A stream ending in LF gives no extra frame. A blank line before that is not empty, since its
  // data holds the LF, and is returned as blank text.
  if (last && budget.data.empty()) return std::nullopt;
  std::string& data = budget.data;
  switch (encoding_) {
    case StreamEncoding::UTF8:
      if (strutil::Blank(data) || jsonstrict::ValidUTF8(data)) return std::move(data);
      return std::unexpected(ProtocolError("stdio request has invalid or mixed text encoding", std::string(kInvalidEncoding)));
    case StreamEncoding::GB18030: {
      if (strutil::Blank(data)) return std::move(data);
      auto decoded = textencoding::DecodeNegotiatedGB18030ToUTF8(data);
      if (!decoded) {
        return std::unexpected(ProtocolError("stdio request has invalid or mixed text encoding", std::string(kInvalidEncoding)));
      }
      return std::move(*decoded);
    }
    case StreamEncoding::UTF16LE:
    case StreamEncoding::UTF16BE: {
      // Detection removed the mark, and each frame is decoded by itself, so the mark is put back
      // to tell the decoder the byte order.
      std::string marked = encoding_ == StreamEncoding::UTF16LE ? "\xFF\xFE" : "\xFE\xFF";
      marked += data;
      auto decoded = textencoding::DecodeJSONToUTF8(marked, {});
      if (!decoded) {
        return std::unexpected(ProtocolError("stdio request has invalid UTF-16 encoding", std::string(kInvalidEncoding), decoded.error()));
      }
      const std::string_view text = strutil::TrimView(*decoded);
      // Blank frames pass; any other UTF-16 frame must open with `{` after trimming.
      if (!text.empty() && text.front() != '{') {
        return std::unexpected(
            ProtocolError("stdio UTF-16 frame does not contain a JSON request object", std::string(kInvalidEncoding)));
      }
      return std::move(*decoded);
    }
  }
  return std::unexpected(ProtocolError("stdio request has invalid or mixed text encoding", std::string(kInvalidEncoding)));
}

// Frames are decoded only when finished, so a switch takes effect with the next `ReadFrame`, even
// for bytes already buffered. An empty request keeps the detected encoding.
std::expected<std::string, errors::Error> FrameReader::NegotiateInputEncoding(std::string_view requested) {
  switch (encoding_) {
    case StreamEncoding::UTF8:
      if (requested.empty() || requested == "utf-8") return "utf-8";
      if (requested == "gb18030-whatwg") {
        // The only switch offered, and only from UTF-8. Once it is made, a further call is refused
        // whatever it asks for, including this same profile.
        encoding_ = StreamEncoding::GB18030;
        return "gb18030-whatwg";
      }
      break;
    case StreamEncoding::UTF16LE:
      if (requested.empty() || requested == "utf-16le") return "utf-16le";
      break;
    case StreamEncoding::UTF16BE:
      if (requested.empty() || requested == "utf-16be") return "utf-16be";
      break;
    case StreamEncoding::GB18030:
      break;
  }
  return std::unexpected(errors::NewValidation(
      fmt::format("input encoding profile {} cannot be selected from this handshake encoding", strutil::Quote(requested)),
      {errors::WithReason(transport::stdio::reasons::kInvalidParameterValue), errors::WithSubreason("stdio_input_encoding_not_supported")}));
}

}  // namespace sellbox::transport_stdio_internal

// A stream buffer that masks the secrets this process holds (see
// secrets.hpp) in everything written through it before it reaches the
// buffer it wraps: std::cout and std::cerr pass through one from start-up,
// so nothing printed through them shows a held secret (a writer to the C
// streams or the descriptors masks its own text). Bytes are held until a
// flush (or a few KiB have gathered); only the tail that a later write could
// complete into a secret stays back then. Several threads may write at once.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace sellbox::errors {

class MaskingStreamBuf final : public std::streambuf {
 public:
  // Writes to `target`, which must outlive this buffer.
  explicit MaskingStreamBuf(std::streambuf* target);
  ~MaskingStreamBuf() override;
  MaskingStreamBuf(const MaskingStreamBuf&) = delete;
  MaskingStreamBuf& operator=(const MaskingStreamBuf&) = delete;

  [[nodiscard]] std::streambuf* Target() const { return target_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // Masks and passes on everything held, then flushes the target.
  int sync() override;

 private:
  // Passes on the held bytes that no later piece can complete into a secret.
  bool drain(bool all);
  // Passes `piece` on to the target whole.
  bool put(std::string_view piece);

  std::mutex mu_;
  std::streambuf* target_;
  std::string pending_;
};

// Puts a MaskingStreamBuf in front of std::cout's and std::cerr's buffers
// (once; later calls do nothing). The buffers live until the process ends.
void MaskStandardStreams();

}  // namespace sellbox::errors

#include "errors/secret_stream.hpp"

#include <iostream>

#include "errors/secrets.hpp"

namespace sellbox::errors {
namespace {

// Held bytes past this are passed on without waiting for a flush, so a long
// answer streams instead of piling up.
constexpr std::size_t kHoldLimit = 4 * 1024;

}  // namespace

MaskingStreamBuf::MaskingStreamBuf(std::streambuf* target) : target_(target) {}

MaskingStreamBuf::~MaskingStreamBuf() {
  const std::lock_guard lock(mu_);
  (void)drain(true);
}

MaskingStreamBuf::int_type MaskingStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const std::lock_guard lock(mu_);
  pending_.push_back(traits_type::to_char_type(ch));
  if (pending_.size() >= kHoldLimit && !drain(false)) return traits_type::eof();
  return ch;
}

std::streamsize MaskingStreamBuf::xsputn(const char* s, std::streamsize n) {
  const std::lock_guard lock(mu_);
  const std::string_view bytes(s, static_cast<std::size_t>(n));
  if (pending_.empty() && bytes.size() >= kHoldLimit) {
    // A large write is masked from the caller's bytes, without a copy.
    bool ok = true;
    const std::size_t taken = MaskRegisteredSecretsPrefix(bytes, [&](std::string_view piece) { ok = ok && put(piece); });
    pending_.assign(bytes.substr(taken));
    return ok ? n : 0;
  }
  pending_.append(bytes);
  if (pending_.size() >= kHoldLimit && !drain(false)) return 0;
  return n;
}

int MaskingStreamBuf::sync() {
  const std::lock_guard lock(mu_);
  if (!drain(true)) return -1;
  return target_->pubsync();
}

bool MaskingStreamBuf::put(std::string_view piece) {
  const auto size = static_cast<std::streamsize>(piece.size());
  return target_->sputn(piece.data(), size) == size;
}

bool MaskingStreamBuf::drain(bool all) {
  if (pending_.empty()) return true;
  bool ok = true;
  if (all) {
    ok = put(MaskRegisteredSecrets(pending_));
    pending_.clear();
    return ok;
  }
  const std::size_t taken = MaskRegisteredSecretsPrefix(pending_, [&](std::string_view piece) { ok = ok && put(piece); });
  pending_.erase(0, taken);
  return ok;
}

void MaskStandardStreams() {
  static MaskingStreamBuf* out = nullptr;
  static MaskingStreamBuf* err = nullptr;
  if (out != nullptr) return;
  // Never destroyed: whatever is printed while the process exits still
  // passes; std::cout is flushed at exit through this buffer.
  out = new MaskingStreamBuf(std::cout.rdbuf());
  err = new MaskingStreamBuf(std::cerr.rdbuf());
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

}  // namespace sellbox::errors

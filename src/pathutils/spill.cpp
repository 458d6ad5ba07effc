/*
 * Keeps bytes in a string or in a ScratchFile, whichever the state of file_ says. Spill answers
 * each Put with the offset where the text starts; the caller keeps that and the length to get it
 * back through AppendAt. A StreamedFile is filled by appending to Text and calling Drain along the
 * way, then Finish once.
 */
#include "pathutils/spill.hpp"

#include <utility>

namespace sellbox::pathutils {

std::unique_ptr<Spill> Spill::InMemory() { return std::make_unique<Spill>(); }

std::expected<std::unique_ptr<Spill>, errors::Error> Spill::Open(const std::string& dir) {
  auto file = ScratchFile::Open(dir);
  if (!file) return std::unexpected(file.error());
  auto spill = std::make_unique<Spill>();
  spill->file_ = std::move(*file);
  return spill;
}

std::expected<std::int64_t, errors::Error> Spill::Put(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t at = end_;
  if (!file_.IsOpen()) {
    memory_.append(text);
  } else if (auto wrote = file_.WriteAt(static_cast<std::uint64_t>(at), text); !wrote) {
    return std::unexpected(wrote.error());
  }
  // Moved only after the bytes are in, so the next Put reuses the place of a failed write.
  end_ += static_cast<std::int64_t>(text.size());
  return at;
}

errors::Error Spill::AppendAt(std::int64_t at, std::size_t size, std::string& out) const {
  // With "hello " and "world" put aside end_ is 11: offset 6 with size 5 passes, with size 6 it
  // reaches 12 and is refused.
  if (at < 0 || static_cast<std::uint64_t>(at) + size > static_cast<std::uint64_t>(end_)) {
    return errors::New("spilled texts end before the bytes asked for");
  }
  if (!file_.IsOpen()) {
    std::lock_guard<std::mutex> lock(mu_);
    out.append(memory_, static_cast<std::size_t>(at), size);
    return {};
  }
  const std::size_t from = out.size();
  out.resize(from + size);
  if (auto read = file_.ReadAt(static_cast<std::uint64_t>(at), out.data() + from, size); !read) {
    // A failed read leaves out as it was passed in.
    out.resize(from);
    return read.error();
  }
  return {};
}

std::expected<StreamedFile, errors::Error> StreamedFile::Scratch(const std::string& dir) {
  auto file = ScratchFile::Open(dir);
  if (!file) return std::unexpected(file.error());
  StreamedFile out;
  out.file_ = std::move(*file);
  out.hash_ = std::make_unique<strutil::SHA256Hasher>();
  return out;
}

void StreamedFile::Reserve(std::size_t estimate) {
  // Streamed, this is 262144 + 65536 + 4096 = 331776 bytes, whatever the estimate.
  Text.reserve((Streamed() ? kBlock + kBlock / 4 : estimate) + 4096);
}

errors::Error StreamedFile::Drain(bool all) {
  if (!Streamed() || (!all && Text.size() < kBlock)) return {};
  // The hash takes the blocks in file order; size_ is both the count so far and the next block's
  // offset.
  hash_->Update(Text);
  if (auto wrote = file_.WriteAt(static_cast<std::uint64_t>(size_), Text); !wrote) return wrote.error();
  size_ += static_cast<std::int64_t>(Text.size());
  Text.clear();
  return {};
}

std::expected<StreamedFile::Written, errors::Error> StreamedFile::Finish() {
  Written out;
  if (!Streamed()) {
    out.Text = std::move(Text);
    out.Size = static_cast<std::int64_t>(out.Text.size());
    return out;
  }
  // The tail may be shorter than a block, so it is forced out before the size and hash are taken.
  if (errors::Error err = Drain(true)) return std::unexpected(std::move(err));
  out.File = file_.Release();
  out.Size = size_;
  out.SHA256Hex = hash_->FinalHex();
  return out;
}

}  // namespace sellbox::pathutils

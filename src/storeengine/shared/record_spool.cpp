/*
 * Stores a growing list of byte records without keeping them all in memory. Each record is written
 * as a length and its bytes into one continuous stream, whose older part lies in a scratch file
 * and whose newest part is still in tail_. Positions count from the start of that stream: those
 * below flushed_ are in the file, the others in tail_, so a flush never changes them. marks_ holds
 * the position of every stride_-th record, from which a reader steps forward to the one wanted.
 */
#include "storeengine/shared/record_spool.hpp"

#include <algorithm>
#include <utility>

#include "errors/panic.hpp"
#include "pathutils/scratch.hpp"

namespace sellbox::storeengine {
namespace {

// Bytes held in memory before they move to the file.
constexpr std::size_t kSaspoolTail = std::size_t{1} << 16;
// A length is at most ten bytes of seven bits each.
constexpr std::size_t kSaspoolLengthBytes = 10;

// A scratch file that cannot be written is the machine's fault, not the
// program's: the run ends with what failed and how to go on.
[[noreturn]] void saspoolFail(const errors::Error& error) {
  throw errors::Raised(errors::NewInternal(
      "the scratch file that holds the run's long lists failed: " + error.Text(),
      {errors::WithCause(error),
       errors::WithHint("Make room in the temporary directory (TMPDIR) or point TMPDIR at a folder with room, then "
                        "continue the run with --resume-manifest.")}));
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02. Zero still takes one byte, so an empty record is stored and counted.
void saspoolPutLength(std::uint64_t n, std::string& out) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// The length at the start of `bytes` and how many bytes it took.
std::pair<std::uint64_t, std::size_t> saspoolLength(std::string_view bytes) {
  std::uint64_t n = 0;
  // The limit of ten bytes also keeps the shift at 63 or less, within the 64 bits of n.
  for (std::size_t i = 0; i < bytes.size() && i < kSaspoolLengthBytes; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    n |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return {n, i + 1};
  }
  // Reached when the bytes run out, or ten have passed, with the high bit still set.
  errors::panic("record spool: a record's length is damaged");
}

}  // namespace

// A stride of 0 becomes 1, because append and readFrom divide by it.
LocalStoreAnalyticsRecordSpool::LocalStoreAnalyticsRecordSpool(std::size_t stride) : stride_(std::max<std::size_t>(stride, 1)) {}

LocalStoreAnalyticsRecordSpool::LocalStoreAnalyticsRecordSpool(const LocalStoreAnalyticsRecordSpool& other)
    : stride_(other.stride_), count_(other.count_), tail_(other.tail_), marks_(other.marks_) {
  if (other.flushed_ == 0) return;
  // A copy gets a file of its own: both go on appending.
  auto file = pathutils::ScratchFile::Open();
  if (!file) saspoolFail(file.error());
  file_ = std::make_unique<pathutils::ScratchFile>(std::move(*file));
  std::string chunk;
  // Copies in pieces of 64 KiB so that a large file never sits in memory whole: 150000 bytes go as
  // 65536, 65536 and 18928.
  for (std::uint64_t at = 0; at < other.flushed_; at += chunk.size()) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSaspoolTail, other.flushed_ - at)));
    if (auto read = other.file_->ReadAt(at, chunk.data(), chunk.size()); !read) saspoolFail(read.error());
    if (auto wrote = file_->WriteAt(at, chunk); !wrote) saspoolFail(wrote.error());
  }
  flushed_ = other.flushed_;
}

LocalStoreAnalyticsRecordSpool& LocalStoreAnalyticsRecordSpool::operator=(const LocalStoreAnalyticsRecordSpool& other) {
  if (this != &other) {
    // The copy may throw on a scratch file failure; building it first leaves this spool as it was
    // in that case.
    LocalStoreAnalyticsRecordSpool copy(other);
    swap(copy);
  }
  return *this;
}

LocalStoreAnalyticsRecordSpool::LocalStoreAnalyticsRecordSpool(LocalStoreAnalyticsRecordSpool&& other) noexcept
    : stride_(other.stride_) {
  swap(other);
}

LocalStoreAnalyticsRecordSpool& LocalStoreAnalyticsRecordSpool::operator=(LocalStoreAnalyticsRecordSpool&& other) noexcept {
  if (this != &other) {
    // After the swap `taken` holds the old contents, and their scratch file is let go at the end
    // of this block.
    LocalStoreAnalyticsRecordSpool taken(std::move(other));
    swap(taken);
  }
  return *this;
}

LocalStoreAnalyticsRecordSpool::~LocalStoreAnalyticsRecordSpool() = default;

void LocalStoreAnalyticsRecordSpool::swap(LocalStoreAnalyticsRecordSpool& other) noexcept {
  std::swap(stride_, other.stride_);
  std::swap(count_, other.count_);
  std::swap(flushed_, other.flushed_);
  tail_.swap(other.tail_);
  marks_.swap(other.marks_);
  file_.swap(other.file_);
}

std::uint64_t LocalStoreAnalyticsRecordSpool::append(std::string_view record) {
  const std::uint64_t at = end();
  // Must run before count_ grows: with a stride of 4 the marks belong to records 0, 4, 8 and so
  // on.
  if (count_ % stride_ == 0) marks_.push_back(at);
  saspoolPutLength(record.size(), tail_);
  tail_.append(record);
  ++count_;
  // Checked after the whole record is in, so a record is never split between two flushes and one
  // larger than the limit goes out in one piece.
  if (tail_.size() >= kSaspoolTail) flush();
  return at;
}

void LocalStoreAnalyticsRecordSpool::flush() {
  if (!file_) {
    auto file = pathutils::ScratchFile::Open();
    if (!file) saspoolFail(file.error());
    file_ = std::make_unique<pathutils::ScratchFile>(std::move(*file));
  }
  // A failed write raises before flushed_ and tail_ change, so the bytes are still counted as
  // being in memory.
  if (auto wrote = file_->WriteAt(flushed_, tail_); !wrote) saspoolFail(wrote.error());
  flushed_ += tail_.size();
  tail_.clear();
}

void LocalStoreAnalyticsRecordSpool::clear() {
  count_ = 0;
  flushed_ = 0;
  // Swapping with an empty string frees the memory, which clear() on the string need not do. The
  // stride is kept for the next records.
  std::string().swap(tail_);
  std::vector<std::uint64_t>().swap(marks_);
  file_.reset();
}

// Appends to `out` instead of replacing it. The caller must keep at + size within end().
void LocalStoreAnalyticsRecordSpool::bytes(std::uint64_t at, std::size_t size, std::string& out) const {
  const std::size_t from = out.size();
  out.resize(from + size);
  char* to = out.data() + from;
  // A range may cross the border: 10 bytes starting 3 before flushed_ take 3 from the file and 7
  // from tail_. After this step `at` equals flushed_, so the tail is read from its start.
  if (at < flushed_) {
    const auto inFile = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - at));
    if (auto read = file_->ReadAt(at, to, inFile); !read) saspoolFail(read.error());
    to += inFile;
    size -= inFile;
    at += inFile;
  }
  if (size > 0) std::copy_n(tail_.data() + (at - flushed_), size, to);
}

void LocalStoreAnalyticsRecordSpool::recordAt(std::uint64_t position, std::string& out) const {
  out.clear();
  // The length's own size is unknown, so up to ten bytes are read, fewer near the end of the
  // stream.
  bytes(position, static_cast<std::size_t>(std::min<std::uint64_t>(kSaspoolLengthBytes, end() - position)), out);
  const auto [length, header] = saspoolLength(out);
  out.clear();
  bytes(position + header, static_cast<std::size_t>(length), out);
}

LocalStoreAnalyticsRecordSpool::Reader LocalStoreAnalyticsRecordSpool::readFrom(std::size_t index,
                                                                              std::size_t buffer) const {
  // An index past the last record gives a reader that stands at the end, not an error.
  if (index >= count_) return Reader(this, end(), count_, buffer);
  // With a stride of 4, index 10 starts at mark 2, which is record 8, and the loop skips two
  // records.
  Reader reader(this, marks_[index / stride_], index / stride_ * stride_, buffer);
  std::string skipped;
  while (reader.index_ < index) reader.next(skipped);
  return reader;
}

void LocalStoreAnalyticsRecordSpool::Reader::cover(std::uint64_t from, std::size_t size) {
  // Nothing is read while the wanted range is already buffered, so many small records share one
  // read.
  if (from >= bufferAt_ && from + size <= bufferAt_ + buffer_.size()) return;
  const std::uint64_t end = spool_->end();
  // Reads ahead by bufferSize_, or by more if one record needs it, but never past the end of the
  // stream.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, bufferSize_), end - from));
  buffer_.clear();
  spool_->bytes(from, take, buffer_);
  bufferAt_ = from;
}

bool LocalStoreAnalyticsRecordSpool::Reader::next(std::string& out) {
  if (spool_ == nullptr || index_ >= spool_->count_) return false;
  cover(at_, static_cast<std::size_t>(std::min<std::uint64_t>(kSaspoolLengthBytes, spool_->end() - at_)));
  // Both numbers are held by value, because the next cover may replace the buffer they were read
  // from.
  const auto [length, header] =
      saspoolLength(std::string_view(buffer_).substr(static_cast<std::size_t>(at_ - bufferAt_)));
  cover(at_ + header, static_cast<std::size_t>(length));
  // The offset is worked out afresh from bufferAt_, which the second cover may have moved.
  out.assign(buffer_, static_cast<std::size_t>(at_ + header - bufferAt_), static_cast<std::size_t>(length));
  at_ += header + length;
  ++index_;
  return true;
}

bool operator==(const LocalStoreAnalyticsRecordSpool& a, const LocalStoreAnalyticsRecordSpool& b) {
  if (a.count_ != b.count_) return false;
  // With nothing in files, equal records give equal tails, so one comparison will do. Otherwise
  // the border between file and memory may differ for the same records, and they are compared one
  // by one. The stride plays no part in equality.
  if (a.flushed_ == 0 && b.flushed_ == 0) return a.tail_ == b.tail_;
  auto left = a.readFrom(0);
  auto right = b.readFrom(0);
  std::string x;
  std::string y;
  while (left.next(x)) {
    if (!right.next(y) || x != y) return false;
  }
  return true;
}

}  // namespace sellbox::storeengine

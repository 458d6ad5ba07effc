// Records (byte strings) appended in order and read back in order or by
// position: the newest bytes in memory, the rest in an unnamed scratch
// file, so a list that grows with a run's pages costs the run next to no
// memory. A list that never outgrows the memory part makes no file.
//
// The scratch file is the process's own and is gone when it ends; what a
// resume needs is in the manifest and its ledger, never here. A failure to
// write or read the scratch file is a fault of the machine (a full disk),
// raised as an exception carrying its error, like an exhausted heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::pathutils {
class ScratchFile;
}

namespace sellbox::storeengine {

class LocalStoreAnalyticsRecordSpool {
 public:
  // A mark is kept every `stride` records, so a look-up by index reads at
  // most `stride` records.
  explicit LocalStoreAnalyticsRecordSpool(std::size_t stride = 16);
  LocalStoreAnalyticsRecordSpool(const LocalStoreAnalyticsRecordSpool& other);
  LocalStoreAnalyticsRecordSpool& operator=(const LocalStoreAnalyticsRecordSpool& other);
  LocalStoreAnalyticsRecordSpool(LocalStoreAnalyticsRecordSpool&& other) noexcept;
  LocalStoreAnalyticsRecordSpool& operator=(LocalStoreAnalyticsRecordSpool&& other) noexcept;
  ~LocalStoreAnalyticsRecordSpool();
  void swap(LocalStoreAnalyticsRecordSpool& other) noexcept;

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // Appends a record; returns its position, which stays valid.
  std::uint64_t append(std::string_view record);
  // The record at a position `append` returned.
  void recordAt(std::uint64_t position, std::string& out) const;
  void clear();

  // Reads the records one after the other from one of them on.
  class Reader {
   public:
    Reader() = default;
    // The next record into `out`; false after the last.
    bool next(std::string& out);
    [[nodiscard]] std::uint64_t position() const { return at_; }

   private:
    friend class LocalStoreAnalyticsRecordSpool;
    Reader(const LocalStoreAnalyticsRecordSpool* spool, std::uint64_t at, std::size_t index, std::size_t buffer)
        : spool_(spool), at_(at), index_(index), bufferSize_(buffer) {}
    void cover(std::uint64_t from, std::size_t size);
    const LocalStoreAnalyticsRecordSpool* spool_ = nullptr;
    std::uint64_t at_ = 0;
    std::size_t index_ = 0;
    std::size_t bufferSize_ = 0;
    std::string buffer_;
    std::uint64_t bufferAt_ = 0;
  };
  // From record `index` on; `buffer` bytes are read from the file at a time.
  [[nodiscard]] Reader readFrom(std::size_t index, std::size_t buffer = 1 << 16) const;
  // From the record at `position` (as `append` returned), record `index`.
  [[nodiscard]] Reader readAt(std::uint64_t position, std::size_t index, std::size_t buffer = 1 << 16) const {
    return Reader(this, position, index, buffer);
  }

  // Same records in the same order.
  friend bool operator==(const LocalStoreAnalyticsRecordSpool& a, const LocalStoreAnalyticsRecordSpool& b);

 private:
  [[nodiscard]] std::uint64_t end() const { return flushed_ + tail_.size(); }
  // Bytes [at, at + size) into out (appended), wherever they stand.
  void bytes(std::uint64_t at, std::size_t size, std::string& out) const;
  void flush();

  std::size_t stride_;
  std::size_t count_ = 0;
  std::uint64_t flushed_ = 0;  // bytes in the file
  std::string tail_;           // the bytes after them
  std::vector<std::uint64_t> marks_;  // position of every stride-th record
  std::unique_ptr<pathutils::ScratchFile> file_;
};

// An input iterator over a spool's records from a position on, each decoded
// by `Decode` as it is reached: a list kept in a spool is read as values.
template <typename T, T (*Decode)(const std::string&)>
class LocalStoreAnalyticsSpoolIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;
  LocalStoreAnalyticsSpoolIterator() = default;
  LocalStoreAnalyticsSpoolIterator(const LocalStoreAnalyticsRecordSpool& spool, std::size_t i)
      : spool_(&spool), i_(i) {
    if (i_ < spool_->size()) reader_ = spool_->readFrom(i_, 1 << 14);
    load();
  }
  reference operator*() const { return current_; }
  pointer operator->() const { return &current_; }
  LocalStoreAnalyticsSpoolIterator& operator++() {
    ++i_;
    load();
    return *this;
  }
  friend bool operator==(const LocalStoreAnalyticsSpoolIterator& a, const LocalStoreAnalyticsSpoolIterator& b) {
    return a.i_ == b.i_;
  }

 private:
  void load() {
    if (i_ >= spool_->size()) return;
    std::string record;
    reader_.next(record);
    current_ = Decode(record);
  }
  const LocalStoreAnalyticsRecordSpool* spool_ = nullptr;
  std::size_t i_ = 0;
  LocalStoreAnalyticsRecordSpool::Reader reader_;
  T current_{};
};

}  // namespace sellbox::storeengine

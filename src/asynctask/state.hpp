// Batches of submitted async tasks, kept one JSON file per batch so polling
// can stop and be resumed by a later process.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::asynctask {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSubmitFailed = "submit_failed";

struct TaskItem {
  std::int64_t LocalIdx = 0;
  ir::JSONValue Input;  // the submitted parameters; absent or {} is not written
  std::string TaskID;
  std::string Status;
  std::string LastSeenStatus;
  std::string Error;
  TimePoint UpdatedAt;
  bool operator==(const TaskItem&) const = default;
};

struct Summary {
  std::string BatchID;
  std::int64_t Total = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  std::int64_t SubmitFailed = 0;
  std::int64_t Pending = 0;
  bool operator==(const Summary&) const = default;
};

// batch_id, total, succeeded, failed, submit_failed (only when not 0), pending.
[[nodiscard]] nlohmann::ordered_json SummaryJSON(const Summary& summary);

class BatchState {
 public:
  std::string BatchID;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string Product;
  std::string SubmitTool;
  ir::AsyncSpec Spec;
  std::vector<TaskItem> Items;

  // Writes the state file through a flushed temporary file and a rename,
  // mode 0600 in a 0700 directory, under the batch's BatchFileLock. Sets
  // UpdatedAt first.
  //
  // The first save of a new batch never replaces an existing file: when the
  // id is taken and has the NewBatchID shape, its random digits are drawn
  // again (BatchID changes; up to kBatchIDDraws ids in all), otherwise, or
  // when every draw is taken, it fails with the Exist condition.
  //
  // Later saves re-read the file under the lock and merge item by item
  // (matched by local_idx): an item this copy has not changed since its last
  // load or save takes the file's version, one only this copy changed takes
  // this copy's, and one both changed keeps the file's when that is terminal.
  // Afterwards this copy holds exactly what was written, so another process's
  // updates are never overwritten and become visible here.
  [[nodiscard]] std::expected<void, errors::Error> Save();

  // Task ids of the items exactly "pending" that have one, in item order.
  [[nodiscard]] std::vector<std::string> PendingTaskIDs() const;
  // No item is exactly "pending".
  [[nodiscard]] bool AllTerminal() const;
  [[nodiscard]] asynctask::Summary Summary() const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  friend BatchState NewBatchState(std::string, std::string, std::string, std::string,
                                  const std::vector<nlohmann::ordered_json>&, const ir::AsyncSpec&);
  friend std::expected<BatchState, errors::Error> LoadBatchState(const std::string&, std::string_view);
  std::string dir_;        // never written to the file
  bool persisted_ = false;  // a file of this batch exists (loaded or saved)
  std::vector<TaskItem> base_;  // the items as last loaded or saved
};

// How many ids the first save of a new batch tries before giving up.
inline constexpr int kBatchIDDraws = 8;
// How long a save waits for another process's lock on the same batch.
inline constexpr std::chrono::seconds kBatchLockWait{10};

// Exclusive lock of one batch file between processes (and between open
// descriptions in one process): flock on "<batch id>.json.lock" in the state
// directory, released when the value is destroyed. The lock file is left in
// place; removing it would let a waiter lock a file nobody else sees.
class BatchFileLock {
 public:
  // Waits up to `maxWait` for the lock. Errors: the id check, the open error,
  // "batch <id> is locked by another process (waited <d>)".
  [[nodiscard]] static std::expected<BatchFileLock, errors::Error> Acquire(
      const std::string& stateDir, std::string_view batchID,
      std::chrono::milliseconds maxWait = kBatchLockWait);

  BatchFileLock(BatchFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BatchFileLock& operator=(BatchFileLock&& other) noexcept;
  BatchFileLock(const BatchFileLock&) = delete;
  BatchFileLock& operator=(const BatchFileLock&) = delete;
  ~BatchFileLock();

 private:
  explicit BatchFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "<prefix>-YYYY-MM-DD-<4 hex digits>" (UTC date, 16 random bits); the
// prefix trimmed, "batch" when blank. A clash with an existing batch is
// settled by the first Save, which draws again.
[[nodiscard]] std::string NewBatchID(std::string_view prefix);

// A batch id that is safe as a file name: 1 to 200 characters of
// [A-Za-z0-9._-], not starting with ".". Ids arrive from the command line.
[[nodiscard]] std::expected<void, errors::Error> ValidateBatchID(std::string_view batchID);

// One pending item per input; secret-named keys of the inputs (any depth)
// are replaced by "[REDACTED]" because the file outlives the call. Not saved.
[[nodiscard]] BatchState NewBatchState(std::string stateDir, std::string batchID, std::string product,
                                       std::string submitTool, const std::vector<nlohmann::ordered_json>& inputs,
                                       const ir::AsyncSpec& spec);

// Errors: the id check, the read error unchanged, "parse batch state <id>: ...".
[[nodiscard]] std::expected<BatchState, errors::Error> LoadBatchState(const std::string& stateDir,
                                                                      std::string_view batchID);

// Ids of the stored batches, newest file first; a missing directory lists
// nothing.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ListBatches(const std::string& stateDir);

// <home>/.sellbox/tasks, or the relative .sellbox/tasks without a home.
[[nodiscard]] std::string DefaultStateDir();

// The file form of a state: two-space indent, <, > and & escaped, the keys
// of inputs sorted.
[[nodiscard]] std::string EncodeBatchState(const BatchState& state);

// RFC 3339 in UTC with a "Z" and the fraction's trailing zeros dropped.
[[nodiscard]] std::string FormatTime(TimePoint t);
[[nodiscard]] std::expected<TimePoint, errors::Error> ParseTime(std::string_view text);

}  // namespace sellbox::asynctask

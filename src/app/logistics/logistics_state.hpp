// The state files of the logistics workflow: one per remote session
// ("lg-sid-<id>.json": cursor, language, start time, heartbeat flag) and one
// per agent conversation ("lg-cid-<id>.json": the session it uses).
//
// A missing or undecodable file reads as the zero state; a failed write is
// the caller's to report. Files are
// written 0600 through a temporary file in the same directory (created
// exclusively, links never followed) and renamed into place, so a link
// planted under a predictable name is replaced, never written through.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::app::logistics {

struct WorkflowState {
  std::string ActiveTindroSID;  // active_tindro_sid
  std::int64_t LastTurnAt = 0;  // lastTurnAt
  std::int64_t Cursor = 0;      // cursor
  std::string Lang;             // lang
  std::int64_t StartedAt = 0;   // startedAt
  bool HBEmitted = false;       // hbEmitted

  friend bool operator==(const WorkflowState&, const WorkflowState&) = default;
};

// Keys in field order, zero values left out; compact.
[[nodiscard]] std::string encodeLogisticsState(const WorkflowState& state);
// A key whose value has the wrong type reads as zero; text that is no JSON
// object reads as the zero state.
[[nodiscard]] WorkflowState decodeLogisticsState(std::string_view text);

// An id can name a file only when it is not empty and holds no "/", "\" or
// "..".
[[nodiscard]] bool idUsableInFileName(std::string_view id);

// The part of a state file's name an id gives: the id itself when it can
// name a file and is short, else a digest of it (marked by "..", which no
// id used as it is holds).
[[nodiscard]] std::string fileStem(std::string_view id);

// The files of one state directory; an id that cannot name a file is named
// by its digest.
class StateFiles {
 public:
  explicit StateFiles(std::string dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] std::string SessionPath(std::string_view sid) const;
  [[nodiscard]] std::string ConversationPath(std::string_view cid) const;

  [[nodiscard]] WorkflowState ReadSession(std::string_view sid) const;
  [[nodiscard]] WorkflowState ReadConversation(std::string_view cid) const;
  [[nodiscard]] std::expected<void, errors::Error> WriteSession(std::string_view sid,
                                                                const WorkflowState& state) const;
  [[nodiscard]] std::expected<void, errors::Error> WriteConversation(std::string_view cid,
                                                                     const WorkflowState& state) const;
  void DeleteSession(std::string_view sid) const;
  void DeleteConversation(std::string_view cid) const;

  // Held around each read-modify-write of a session file so that two
  // invocations on one task cannot undo each other's cursor. nullopt when
  // the id names no file or the lock cannot be taken (the work goes on
  // unlocked then).
  [[nodiscard]] std::optional<pathutils::FileLock> LockSession(std::string_view sid) const;

  // Removes the temporaries and session locks that killed invocations left
  // behind (those no live process holds).
  void RemoveAbandoned() const;

 private:
  [[nodiscard]] WorkflowState read(const std::string& path) const;
  [[nodiscard]] std::expected<void, errors::Error> write(const std::string& path,
                                                         const WorkflowState& state) const;

  std::string dir_;
};

}  // namespace sellbox::app::logistics

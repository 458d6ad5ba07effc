/*
 * Maps the workflow state to compact JSON and back, and keeps that JSON in files named from ids. A
 * write goes from the public method through the path builder and the encoder to an atomic replace;
 * a read runs the other way and turns a failure into the zero state. One member table serves both
 * directions, so written and read keys cannot drift apart. The object holds just a directory path,
 * so what invocations share lives on disk, and callers take the session lock themselves before a
 * read and the write that depends on it.
 */
#include "app/logistics/logistics_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::logistics {
namespace {

// The state files were always read forgivingly: a member of another type
// reads as zero, unknown keys are ignored.
using StateDialect =
    jsonstrict::fields::PassFail<jsonstrict::fields::Rules{.wrong_type_absent = true}>;

}  // namespace

// Member order here is key order in the written text. The table is a function static, built on the
// first call and shared afterwards.
static const auto& FieldsOf(std::type_identity<WorkflowState>) {
  namespace f = jsonstrict::fields;
  using S = WorkflowState;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<S>(
      "logistics state", f::Bytes::Frozen, f::Member("active_tindro_sid", &S::ActiveTindroSID, omit),
      f::Member("lastTurnAt", &S::LastTurnAt, omit), f::Member("cursor", &S::Cursor, omit),
      f::Member("lang", &S::Lang, omit), f::Member("startedAt", &S::StartedAt, omit),
      f::Member("hbEmitted", &S::HBEmitted, omit));
  return table;
}

std::string encodeLogisticsState(const WorkflowState& state) {
  return jsonstrict::Encode(jsonstrict::fields::Encode(state));
}

WorkflowState decodeLogisticsState(std::string_view text) {
  WorkflowState state;
  auto doc = jsonstrict::Decode(text);
  // The order matters: doc is dereferenced only once it is known to hold a value. Returning a
  // fresh state drops whatever a failed field decode had already stored.
  if (!doc || !doc->is_object() || !jsonstrict::fields::Decode<StateDialect>(*doc, state)) {
    return WorkflowState{};
  }
  return state;
}

bool idUsableInFileName(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

std::string fileStem(std::string_view id) {
  // Room for the prefix, the suffix and a writer's temporary name within a
  // file name's 255 bytes.
  constexpr std::size_t kLongestRawID = 200;
  // At the limit a session name takes 7 + 200 + 5 = 212 bytes, which leaves 43 for ".lock" or a
  // temporary name. A longer id, though usable, gets the 42-byte digest stem instead.
  if (idUsableInFileName(id) && id.size() <= kLongestRawID) return std::string(id);
  return ".." + strutil::SHA256Hex(id).substr(0, 40);
}

std::string StateFiles::SessionPath(std::string_view sid) const {
  return pathutils::JoinPath(dir_, "lg-sid-" + fileStem(sid) + ".json");
}

std::string StateFiles::ConversationPath(std::string_view cid) const {
  return pathutils::JoinPath(dir_, "lg-cid-" + fileStem(cid) + ".json");
}

WorkflowState StateFiles::read(const std::string& path) const {
  // A link under the predictable name is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A missing file, a refused link and a denied open all end here, so callers cannot tell them
  // from a state that was never stored.
  if (fd < 0) return {};
  auto text = pathutils::ReadDescriptor(pathutils::UniqueFd(fd), path);
  if (!text) return {};
  return decodeLogisticsState(*text);
}

std::expected<void, errors::Error> StateFiles::write(const std::string& path,
                                                           const WorkflowState& state) const {
  if (auto made = pathutils::MkdirAll(dir_, 0700); !made) return std::unexpected(made.error());
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.followLinks = false;
  return pathutils::WriteFileAtomic(path, encodeLogisticsState(state), opts);
}

WorkflowState StateFiles::ReadSession(std::string_view sid) const {
  return sid.empty() ? WorkflowState{} : read(SessionPath(sid));
}

WorkflowState StateFiles::ReadConversation(std::string_view cid) const {
  return cid.empty() ? WorkflowState{} : read(ConversationPath(cid));
}

std::expected<void, errors::Error> StateFiles::WriteSession(std::string_view sid,
                                                                  const WorkflowState& state) const {
  // An empty id counts as success with nothing written, so a caller without an id needs no check
  // of its own.
  if (sid.empty()) return {};
  return write(SessionPath(sid), state);
}

std::expected<void, errors::Error> StateFiles::WriteConversation(std::string_view cid,
                                                                       const WorkflowState& state) const {
  if (cid.empty()) return {};
  return write(ConversationPath(cid), state);
}

void StateFiles::DeleteSession(std::string_view sid) const {
  // The result is dropped because a file already gone is the wanted end. The ".lock" file beside
  // it stays.
  if (!sid.empty()) (void)::unlink(SessionPath(sid).c_str());
}

void StateFiles::DeleteConversation(std::string_view cid) const {
  if (!cid.empty()) (void)::unlink(ConversationPath(cid).c_str());
}

void StateFiles::RemoveAbandoned() const {
  if (dir_.empty()) return;
  (void)pathutils::RemoveAbandonedWriterFiles(
      dir_, [](std::string_view target) {
        return target.starts_with("lg-sid-") || target.starts_with("lg-cid-") || target.starts_with("lg-start-");
      });
}

std::optional<pathutils::FileLock> StateFiles::LockSession(std::string_view sid) const {
  if (sid.empty()) return std::nullopt;
  if (!pathutils::MkdirAll(dir_, 0700)) return std::nullopt;
  // The lock sits on a file of its own because write() renames a new file over the state path; a
  // lock on the state file would stay with the replaced one.
  auto lock = pathutils::FileLock::Acquire(SessionPath(sid) + ".lock");
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace sellbox::app::logistics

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
using LogisticsStateDialect =
    jsonstrict::fields::PassFail<jsonstrict::fields::Rules{.wrong_type_absent = true}>;

}  // namespace

static const auto& FieldsOf(std::type_identity<LogisticsWorkflowState>) {
  namespace f = jsonstrict::fields;
  using S = LogisticsWorkflowState;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<S>(
      "logistics state", f::Bytes::Frozen, f::Member("active_tindro_sid", &S::ActiveTindroSID, omit),
      f::Member("lastTurnAt", &S::LastTurnAt, omit), f::Member("cursor", &S::Cursor, omit),
      f::Member("lang", &S::Lang, omit), f::Member("startedAt", &S::StartedAt, omit),
      f::Member("hbEmitted", &S::HBEmitted, omit));
  return table;
}

std::string encodeLogisticsState(const LogisticsWorkflowState& state) {
  return jsonstrict::Encode(jsonstrict::fields::Encode(state));
}

LogisticsWorkflowState decodeLogisticsState(std::string_view text) {
  LogisticsWorkflowState state;
  auto doc = jsonstrict::Decode(text);
  if (!doc || !doc->is_object() || !jsonstrict::fields::Decode<LogisticsStateDialect>(*doc, state)) {
    return LogisticsWorkflowState{};
  }
  return state;
}

bool logisticsIDUsableInFileName(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

std::string logisticsFileStem(std::string_view id) {
  // Room for the prefix, the suffix and a writer's temporary name within a
  // file name's 255 bytes.
  constexpr std::size_t kLongestRawID = 200;
  if (logisticsIDUsableInFileName(id) && id.size() <= kLongestRawID) return std::string(id);
  return ".." + strutil::SHA256Hex(id).substr(0, 40);
}

std::string LogisticsStateDir::SessionPath(std::string_view sid) const {
  return pathutils::JoinPath(dir_, "lg-sid-" + logisticsFileStem(sid) + ".json");
}

std::string LogisticsStateDir::ConversationPath(std::string_view cid) const {
  return pathutils::JoinPath(dir_, "lg-cid-" + logisticsFileStem(cid) + ".json");
}

LogisticsWorkflowState LogisticsStateDir::read(const std::string& path) const {
  // A link under the predictable name is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  auto text = pathutils::ReadDescriptor(pathutils::UniqueFd(fd), path);
  if (!text) return {};
  return decodeLogisticsState(*text);
}

std::expected<void, errors::Error> LogisticsStateDir::write(const std::string& path,
                                                           const LogisticsWorkflowState& state) const {
  if (auto made = pathutils::MkdirAll(dir_, 0700); !made) return std::unexpected(made.error());
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.followLinks = false;
  return pathutils::WriteFileAtomic(path, encodeLogisticsState(state), opts);
}

LogisticsWorkflowState LogisticsStateDir::ReadSession(std::string_view sid) const {
  return sid.empty() ? LogisticsWorkflowState{} : read(SessionPath(sid));
}

LogisticsWorkflowState LogisticsStateDir::ReadConversation(std::string_view cid) const {
  return cid.empty() ? LogisticsWorkflowState{} : read(ConversationPath(cid));
}

std::expected<void, errors::Error> LogisticsStateDir::WriteSession(std::string_view sid,
                                                                  const LogisticsWorkflowState& state) const {
  if (sid.empty()) return {};
  return write(SessionPath(sid), state);
}

std::expected<void, errors::Error> LogisticsStateDir::WriteConversation(std::string_view cid,
                                                                       const LogisticsWorkflowState& state) const {
  if (cid.empty()) return {};
  return write(ConversationPath(cid), state);
}

void LogisticsStateDir::DeleteSession(std::string_view sid) const {
  if (!sid.empty()) (void)::unlink(SessionPath(sid).c_str());
}

void LogisticsStateDir::DeleteConversation(std::string_view cid) const {
  if (!cid.empty()) (void)::unlink(ConversationPath(cid).c_str());
}

void LogisticsStateDir::RemoveAbandoned() const {
  if (dir_.empty()) return;
  (void)pathutils::RemoveAbandonedWriterFiles(
      dir_, [](std::string_view target) {
        return target.starts_with("lg-sid-") || target.starts_with("lg-cid-") || target.starts_with("lg-start-");
      });
}

std::optional<pathutils::FileLock> LogisticsStateDir::LockSession(std::string_view sid) const {
  if (sid.empty()) return std::nullopt;
  if (!pathutils::MkdirAll(dir_, 0700)) return std::nullopt;
  auto lock = pathutils::FileLock::Acquire(SessionPath(sid) + ".lock");
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace sellbox::app::logistics

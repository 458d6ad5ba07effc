#include "app/logistics/logistics_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "jsonstrict/json.hpp"

namespace sellbox::app::logistics {
namespace {

using Json = jsonstrict::Value;

std::int64_t stateInt(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  return 0;
}

std::string stateString(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool stateBool(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string encodeLogisticsState(const logisticsWorkflowState& state) {
  Json out = Json::object();
  if (!state.ActiveTindroSID.empty()) out["active_tindro_sid"] = state.ActiveTindroSID;
  if (state.LastTurnAt != 0) out["lastTurnAt"] = state.LastTurnAt;
  if (state.Cursor != 0) out["cursor"] = state.Cursor;
  if (!state.Lang.empty()) out["lang"] = state.Lang;
  if (state.StartedAt != 0) out["startedAt"] = state.StartedAt;
  if (state.HBEmitted) out["hbEmitted"] = true;
  return jsonstrict::Encode(out);
}

logisticsWorkflowState decodeLogisticsState(std::string_view text) {
  logisticsWorkflowState state;
  auto doc = jsonstrict::Decode(text);
  if (!doc || !doc->is_object()) return state;
  state.ActiveTindroSID = stateString(*doc, "active_tindro_sid");
  state.LastTurnAt = stateInt(*doc, "lastTurnAt");
  state.Cursor = stateInt(*doc, "cursor");
  state.Lang = stateString(*doc, "lang");
  state.StartedAt = stateInt(*doc, "startedAt");
  state.HBEmitted = stateBool(*doc, "hbEmitted");
  return state;
}

bool logisticsIDUsableInFileName(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

std::string logisticsStateDir::SessionPath(std::string_view sid) const {
  return pathutils::JoinPath(dir_, "lg-sid-" + std::string(sid) + ".json");
}

std::string logisticsStateDir::ConversationPath(std::string_view cid) const {
  return pathutils::JoinPath(dir_, "lg-cid-" + std::string(cid) + ".json");
}

logisticsWorkflowState logisticsStateDir::read(const std::string& path) const {
  // A link under the predictable name is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  auto text = pathutils::ReadDescriptor(fd, path);
  if (!text) return {};
  return decodeLogisticsState(*text);
}

void logisticsStateDir::write(const std::string& path, const logisticsWorkflowState& state) const {
  if (!pathutils::MkdirAll(dir_, 0700)) return;
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.followLinks = false;
  (void)pathutils::WriteFileAtomic(path, encodeLogisticsState(state), opts);
}

logisticsWorkflowState logisticsStateDir::ReadSession(std::string_view sid) const {
  return logisticsIDUsableInFileName(sid) ? read(SessionPath(sid)) : logisticsWorkflowState{};
}

logisticsWorkflowState logisticsStateDir::ReadConversation(std::string_view cid) const {
  return logisticsIDUsableInFileName(cid) ? read(ConversationPath(cid)) : logisticsWorkflowState{};
}

void logisticsStateDir::WriteSession(std::string_view sid, const logisticsWorkflowState& state) const {
  if (logisticsIDUsableInFileName(sid)) write(SessionPath(sid), state);
}

void logisticsStateDir::WriteConversation(std::string_view cid, const logisticsWorkflowState& state) const {
  if (logisticsIDUsableInFileName(cid)) write(ConversationPath(cid), state);
}

void logisticsStateDir::DeleteSession(std::string_view sid) const {
  if (logisticsIDUsableInFileName(sid)) (void)::unlink(SessionPath(sid).c_str());
}

void logisticsStateDir::DeleteConversation(std::string_view cid) const {
  if (logisticsIDUsableInFileName(cid)) (void)::unlink(ConversationPath(cid).c_str());
}

std::optional<pathutils::FileLock> logisticsStateDir::LockSession(std::string_view sid) const {
  if (!logisticsIDUsableInFileName(sid)) return std::nullopt;
  if (!pathutils::MkdirAll(dir_, 0700)) return std::nullopt;
  auto lock = pathutils::FileLock::Acquire(SessionPath(sid) + ".lock");
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace sellbox::app::logistics

#include "compat/decision.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

Mode ParseMode(std::string_view text) {
  const std::string word = strutil::Lower(strutil::TrimView(text));
  if (word.empty()) return kModeSafe;
  for (const auto m : {kModeOff, kModeSafe, kModeShadow, kModeSuggest}) {
    if (m.text == word) return m;
  }
  // An unknown word is read as a wish for no repairs at all.
  return kModeOff;
}

Mode ModeFromEnv() { return ParseMode(strutil::EnvTrimmed("SELLBOX_COMPAT_MODE")); }

bool Decision::CanApplySafe() const {
  return Outcome == kOutcomeAutoExecute && AllTokensConsumed && !ParameterLoss && Safe && BlockingReason.empty() &&
         !Transformations.empty();
}

std::vector<std::string> Decision::ArgsForMode(const Mode& mode) const {
  if (mode == kModeSafe && CanApplySafe()) return ResolvedArgs;
  return OriginalArgs;
}

std::vector<std::string> Decision::ResolutionArgsForMode(const Mode& mode) const {
  if (mode == kModeSafe && !BlockingReason.empty() && AllTokensConsumed && !ParameterLoss) return ResolvedArgs;
  return ArgsForMode(mode);
}

std::string dottedPath(const std::vector<std::string>& path) { return strutil::Join(path, "."); }

// --- JSON form ---

void to_json(nlohmann::json& j, const CatalogEvidence& e) {
  j = nlohmann::json{{"Revision", e.Revision}, {"Status", e.Status.str()}, {"Source", e.Source.str()}, {"Fresh", e.Fresh}};
}

void to_json(nlohmann::json& j, const FlagSpec& f) {
  j = nlohmann::json{{"Name", f.Name}, {"Shorthand", f.Shorthand}, {"TakesValue", f.TakesValue}};
}

void to_json(nlohmann::json& j, const LegacyPathSpec& l) {
  j = nlohmann::json{{"Path", l.Path}, {"SafeForMutation", l.SafeForMutation}};
}

void to_json(nlohmann::json& j, const CommandSpec& s) {
  j = nlohmann::json::object();
  j["Path"] = s.Path;
  j["Aliases"] = s.Aliases;
  j["ServiceAliases"] = s.ServiceAliases;
  j["Flags"] = s.Flags;
  j["Evidence"] = s.Evidence;
  j["RPCName"] = s.RPCName;
  j["MCPServiceIdentity"] = s.MCPServiceIdentity;
  j["ActionVersion"] = s.ActionVersion;
  j["Executable"] = s.Executable;
  j["CandidateOnly"] = s.CandidateOnly;
  j["Mutating"] = s.Mutating;
  j["Idempotent"] = s.Idempotent ? nlohmann::json(*s.Idempotent) : nlohmann::json(nullptr);
  j["ConfirmationFlag"] = s.ConfirmationFlag;
  j["LegacyPaths"] = s.LegacyPaths;
}

std::string encodeCommandSpecs(const std::vector<CommandSpec>& specs) {
  return jsonstrict::Encode(nlohmann::json(specs));
}

namespace {

// Field readers of the decoder: a missing key or null keeps the zero value,
// a value of another type fails the whole decoding.
using DecisionJsonValue = jsonstrict::Value;

bool decisionReadString(const DecisionJsonValue& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <typename Kind>
bool decisionReadKind(const DecisionJsonValue& o, const char* key, Kind& out) {
  std::string text;
  if (!decisionReadString(o, key, text)) return false;
  out = Kind(std::move(text));
  return true;
}

bool decisionReadBool(const DecisionJsonValue& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool decisionReadStrings(const DecisionJsonValue* v, std::vector<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

const DecisionJsonValue* decisionMember(const DecisionJsonValue& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool decisionReadPaths(const DecisionJsonValue& o, const char* key, std::vector<std::vector<std::string>>& out) {
  const DecisionJsonValue* v = decisionMember(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    std::vector<std::string> path;
    if (!decisionReadStrings(&e, path)) return false;
    out.push_back(std::move(path));
  }
  return true;
}

template <typename T, typename Fn>
bool decisionReadObjects(const DecisionJsonValue& o, const char* key, std::vector<T>& out, Fn decodeOne) {
  const DecisionJsonValue* v = decisionMember(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_object()) return false;
    T item;
    if (!decodeOne(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool decisionDecodeFlag(const DecisionJsonValue& o, FlagSpec& f) {
  return decisionReadString(o, "Name", f.Name) && decisionReadString(o, "Shorthand", f.Shorthand) &&
         decisionReadBool(o, "TakesValue", f.TakesValue);
}

bool decisionDecodeLegacy(const DecisionJsonValue& o, LegacyPathSpec& l) {
  return decisionReadStrings(decisionMember(o, "Path"), l.Path) && decisionReadBool(o, "SafeForMutation", l.SafeForMutation);
}

bool decisionDecodeEvidence(const DecisionJsonValue* v, CatalogEvidence& e) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  return decisionReadString(*v, "Revision", e.Revision) && decisionReadKind(*v, "Status", e.Status) &&
         decisionReadKind(*v, "Source", e.Source) && decisionReadBool(*v, "Fresh", e.Fresh);
}

bool decisionDecodeSpec(const DecisionJsonValue& o, CommandSpec& s) {
  if (!decisionReadStrings(decisionMember(o, "Path"), s.Path) || !decisionReadPaths(o, "Aliases", s.Aliases) ||
      !decisionReadPaths(o, "ServiceAliases", s.ServiceAliases) || !decisionReadObjects(o, "Flags", s.Flags, decisionDecodeFlag) ||
      !decisionDecodeEvidence(decisionMember(o, "Evidence"), s.Evidence) || !decisionReadString(o, "RPCName", s.RPCName) ||
      !decisionReadString(o, "MCPServiceIdentity", s.MCPServiceIdentity) || !decisionReadString(o, "ActionVersion", s.ActionVersion) ||
      !decisionReadBool(o, "Executable", s.Executable) || !decisionReadBool(o, "CandidateOnly", s.CandidateOnly) ||
      !decisionReadBool(o, "Mutating", s.Mutating) || !decisionReadString(o, "ConfirmationFlag", s.ConfirmationFlag) ||
      !decisionReadObjects(o, "LegacyPaths", s.LegacyPaths, decisionDecodeLegacy)) {
    return false;
  }
  if (const DecisionJsonValue* idem = decisionMember(o, "Idempotent"); idem && !idem->is_null()) {
    if (!idem->is_boolean()) return false;
    s.Idempotent = idem->get<bool>();
  }
  return true;
}

}  // namespace

std::optional<std::vector<CommandSpec>> decodeCommandSpecs(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded || !decoded->is_array()) return std::nullopt;
  std::vector<CommandSpec> specs;
  for (const auto& e : *decoded) {
    if (!e.is_object()) return std::nullopt;
    CommandSpec spec;
    if (!decisionDecodeSpec(e, spec)) return std::nullopt;
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace sellbox::compat

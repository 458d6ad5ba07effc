/*
 * Turns a session trace or a connect id of the form provider:account into a checked account
 * identity, and derives from it the hashes that name a profile context or a catalog scope.
 * ParseSessionTrace streams the JSON through TraceReader, which builds no tree and keeps just the
 * top-level connectId, then has parseConnectID judge that text. ResolveExplicitQMVNamespace and
 * BuildQMVKestrelCatalogScope both end in validParts and accountHash, so one account gets the same
 * hash by either route. Failures come back as typed errors, which callers tell apart by type
 * rather than by text.
 */
#include "accountprofile/accountprofile.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::accountprofile {

namespace {

// Limits count bytes, not characters. The longest valid pair takes 128 + 1 + 512 = 641 bytes, so
// 1024 leaves room for spaces around the two parts.
constexpr std::size_t kMaxConnectIDBytes = 1024;
constexpr std::size_t kMaxProviderBytes = 128;
constexpr std::size_t kMaxAccountBytes = 512;
// As deep as the decoder of any other JSON the program reads.
constexpr int kMaxTraceDepth = 10000;

// Empty tags: the type alone lets errors::As recognise the error, whatever its text.
struct MalformedSessionTrace {};
struct CatalogScopeIdentityInvalid {};

// Looks for C0 controls, DEL and C1 controls by code point, since the bytes 0x80 to 0x9F also
// occur inside ordinary multi-byte characters. Bytes that do not decode are stepped over and do
// not count as controls.
bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    strutil::Rune r = strutil::DecodeRune(text, i);
    if (r.valid && (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F))) return true;
    i += r.size;
  }
  return false;
}

// Expects parts that are already trimmed. A colon in the account is refused, so an id with two
// colons is invalid rather than split by guesswork.
bool validParts(std::string_view provider, std::string_view account) {
  return !provider.empty() && provider.size() <= kMaxProviderBytes && !account.empty() &&
         account.size() <= kMaxAccountBytes && account.find(':') == std::string_view::npos && !hasControl(provider) &&
         !hasControl(account);
}

// The NUL keeps the boundary in the hash: "ab" with "c" and "a" with "bc" would otherwise hash
// alike. validParts refuses control characters, NUL included, so call this only with parts it has
// passed.
std::string accountHash(std::string_view provider, std::string_view account) {
  std::string identity(provider);
  identity.push_back('\0');
  identity.append(account);
  return identityHash(identity, 16);
}

// Walks the trace's tokens: the top level must be one object whose keys do
// not repeat; its values are not examined, except connectId.
class TraceReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(ScalarKind::Other); }
  bool boolean(bool) override { return scalar(ScalarKind::Other); }
  bool number_integer(number_integer_t) override { return scalar(ScalarKind::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(ScalarKind::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(ScalarKind::Other); }
  bool string(string_t& value) override {
    // Must run before scalar(), which clears at_connect_.
    if (connect_value()) connect_id = value;
    return scalar(ScalarKind::String);
  }
  bool binary(binary_t&) override { return scalar(ScalarKind::Other); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  // An array at depth 0 would be the top-level value, so it ends the parse.
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      // Returning false stops the parse, and the trace counts as malformed. Names repeated inside
      // nested objects are let through.
      if (!keys_.insert(name).second) return false;
      at_connect_ = name == "connectId";
      if (at_connect_) has_connect = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool has_connect = false;
  bool connect_is_string = false;
  std::string connect_id;

 private:
  // connectId must be a string; any other scalar there is recorded as not one.
  enum class ScalarKind { String, Other };

  // True just between the top-level connectId key and its value; scalar() and open() clear the
  // flag, so strings deeper inside are not taken for the id.
  bool connect_value() const { return depth_ == 1 && at_connect_; }
  bool scalar(ScalarKind kind) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (connect_value()) connect_is_string = kind == ScalarKind::String;
    at_connect_ = false;
    return true;
  }
  bool open() {
    if (connect_value()) connect_is_string = false;
    at_connect_ = false;
    // The top-level object is level 1, so 10000 nested levels pass and the 10001st ends the parse.
    return ++depth_ <= kMaxTraceDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool at_connect_ = false;
  std::set<std::string> keys_;
};

}  // namespace

bool AllowsJEXASurface(std::string_view profile) {
  return profile == kProfileDefaultJEXA || profile == kProfileJEXA;
}

bool AllowsQMVSurface(std::string_view profile) { return profile == kProfileQMV; }

// The source and the profile must both fit. The default JEXA profile is not enough here, although
// AllowsJEXASurface takes it.
bool ActiveProfileContext::HasAccountContext() const {
  return (Source == kSourceConnectorExact || Source == kSourceExplicitQMVNamespace) &&
         (Profile == kProfileJEXA || Profile == kProfileQMV);
}

const errors::Error& ErrMalformedSessionTraceContext() {
  static const errors::Error err = errors::Typed("malformed session trace context", MalformedSessionTrace{});
  return err;
}

const errors::Error& ErrCatalogScopeIdentityInvalid() {
  static const errors::Error err = errors::Typed("catalog scope identity is invalid", CatalogScopeIdentityInvalid{});
  return err;
}

bool IsMalformedSessionTrace(const errors::Error& err) { return errors::As<MalformedSessionTrace>(err) != nullptr; }

bool IsCatalogScopeIdentityInvalid(const errors::Error& err) {
  return errors::As<CatalogScopeIdentityInvalid>(err) != nullptr;
}

// Keeps the first n hex digits; an n outside 1 to 63 yields the full 64.
std::string shortSHA256(std::string_view text, int n) {
  std::string hex = strutil::SHA256Hex(text);
  if (n >= 1 && n < 64) hex.resize(static_cast<std::size_t>(n));
  return hex;
}

std::string identityHash(std::string_view text, int n) { return shortSHA256(text, n); }

// Splits at the first colon and trims each side, so "p : a" gives "p" and "a". The size limit
// applies to the text as passed, before trimming. On failure both parts are cleared, so no
// half-parsed id gets out.
ConnectID parseConnectID(std::string_view connect_id) {
  ConnectID out;
  if (connect_id.size() > kMaxConnectIDBytes) return out;
  auto colon = connect_id.find(':');
  if (colon == std::string_view::npos) return out;
  out.Provider = std::string(strutil::TrimSpace(connect_id.substr(0, colon)));
  out.Account = std::string(strutil::TrimSpace(connect_id.substr(colon + 1)));
  out.Valid = validParts(out.Provider, out.Account);
  if (!out.Valid) out = ConnectID{};
  return out;
}

std::expected<SessionTrace, errors::Error> ParseSessionTrace(std::string_view trace) {
  std::string_view text = strutil::TrimSpace(trace);
  // A blank trace is no error: it yields a default SessionTrace, without the Valid status set
  // below.
  if (text.empty()) return SessionTrace{};
  auto malformed = [] { return std::unexpected(ErrMalformedSessionTraceContext()); };
  // Measured before sanitizing, which can lengthen the text when a bad byte becomes the three
  // bytes of U+FFFD.
  if (text.size() > kMaxSessionTraceBytes) return malformed();
  // Invalid bytes inside strings read as U+FFFD, as in every other JSON the
  // program decodes; outside strings they stay syntax errors.
  std::string input = strutil::SanitizeUTF8(text);
  TraceReader reader;
  bool ok = false;
  try {
    // The final true makes anything but whitespace after the object an error.
    ok = nlohmann::json::sax_parse(input, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return malformed();
  SessionTrace out;
  out.Status = TraceStatus::Valid;
  // A trace without connectId is still valid; one whose connectId is present but unusable is
  // malformed.
  if (!reader.has_connect) return out;
  if (!reader.connect_is_string) return malformed();
  std::string id(strutil::TrimSpace(reader.connect_id));
  if (!parseConnectID(id).Valid) return malformed();
  out.ConnectID = std::move(id);
  out.HasConnectID = true;
  return out;
}

std::expected<ActiveProfileContext, errors::Error> ResolveExplicitQMVNamespace(std::string_view connect_id) {
  std::string id(strutil::TrimSpace(connect_id));
  ActiveProfileContext context;
  // Hashed before validation so that the error's context carries it too. Spaces around the colon
  // count here but not in ConnectorAccountHash: "p:a" and "p : a" differ in the first and agree in
  // the second.
  context.ConnectIDHash = identityHash(id, 16);
  ConnectID parts = parseConnectID(id);
  if (!parts.Valid) {
    context.Profile = std::string(kProfileUnresolved);
    context.Source = std::string(kSourceInvalidConnectID);
    return std::unexpected(errors::Typed("account profile resolution failed: invalid session connect id",
                                         ResolutionError{std::string(kCodeInvalidSessionConnectID), context}));
  }
  context.Profile = std::string(kProfileQMV);
  context.Source = std::string(kSourceExplicitQMVNamespace);
  context.Provider = parts.Provider;
  context.ConnectorAccountHash = accountHash(parts.Provider, parts.Account);
  return context;
}

std::expected<CatalogScope, errors::Error> BuildQMVKestrelCatalogScope(std::string_view provider,
                                                                     std::string_view account) {
  // Trimmed as parseConnectID trims, so the scope's hash equals the ConnectorAccountHash of the
  // same account.
  std::string_view p = strutil::TrimSpace(provider);
  std::string_view a = strutil::TrimSpace(account);
  if (!validParts(p, a)) return std::unexpected(ErrCatalogScopeIdentityInvalid());
  std::string hash = accountHash(p, a);
  return CatalogScope{std::string(kQMVScopeKeyPrefix) + hash, std::string(kEnvironmentKestrel), hash};
}

}  // namespace sellbox::accountprofile

// URL references (RFC 3986): one parser and one serialiser for the whole
// program, so every check that looks at a scheme or host sees the same parts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::strutil {

struct URL {
  std::string Scheme;    // lower case; empty for a relative reference
  std::string Opaque;    // the rest after "scheme:" when no "//" follows
  std::string Userinfo;  // as written, without the "@"
  bool HasUserinfo = false;
  bool HasAuthority = false;  // "//" was present
  std::string Host;           // as written, port included ("h:8080", "[::1]")
  std::string Path;           // percent-decoded
  std::string RawPath;        // as written
  std::string RawQuery;       // as written, without "?"
  bool HasQuery = false;
  std::string Fragment;  // percent-decoded
  std::string RawFragment;
  bool HasFragment = false;

  // The host without its port and without IPv6 brackets.
  [[nodiscard]] std::string Hostname() const;
  // The digits after the host's last ":"; empty when none.
  [[nodiscard]] std::string Port() const;
};

struct URLError {
  std::string message;  // "invalid character \" \" in host name", ...
  std::string input;    // the text that did not parse

  // The line shown to users: parse "<input>": <message>.
  [[nodiscard]] std::string Text() const;
};

// Parses a URL reference. Fails on control characters, malformed percent
// escapes in the path or fragment, a malformed authority (host characters,
// non-numeric port) and a first path segment with ":" when no scheme is
// recognised.
[[nodiscard]] std::expected<URL, URLError> ParseURL(std::string_view text);

// The canonical text: scheme as stored, authority and query unchanged, path
// and fragment kept when already validly encoded and otherwise re-encoded
// (characters outside the URL character set as UTF-8 percent escapes).
[[nodiscard]] std::string URLString(const URL& url);

// Form encoding of a query name or value: ASCII letters, digits and "-_.~"
// stay, a space becomes "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string QueryEscape(std::string_view text);

// Percent-decoding of a query name or value ("+" is a blank) and of a path
// segment ("+" stays); nullopt on a malformed "%" escape.
[[nodiscard]] std::optional<std::string> QueryUnescape(std::string_view text);
[[nodiscard]] std::optional<std::string> PathUnescape(std::string_view text);
// The same for a query taken as it comes: a malformed escape stays as written
// ("%zz" is the three bytes "%zz").
[[nodiscard]] std::string QueryUnescapeKeepingBadEscapes(std::string_view text);
// The first malformed "%" escape as written (the "%" and at most two bytes
// after it), for an error message; nullopt when every escape is well formed.
[[nodiscard]] std::optional<std::string> FirstBadEscape(std::string_view text);

// The text with the user information ("user:secret@") of its authority cut
// out, for showing or logging an address. Works on the text alone, so an
// address that does not parse is cleaned as well; every "scheme://" in the
// text is looked at, and anything else is returned unchanged.
[[nodiscard]] std::string URLWithoutUserinfo(std::string_view text);

// One address as shown in a message: without its user information, query and
// fragment, which may carry credentials or tokens.
[[nodiscard]] std::string URLForDisplay(std::string_view url);

// The reference `ref` (a redirect's Location, say) resolved against the
// absolute URL `base`: the target as text, scheme, authority, path with dot
// segments removed (an empty path as "/") and query as written, without the
// fragment. nullopt when either does not parse or `base` has no scheme.
[[nodiscard]] std::optional<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The one loopback rule of every plain-HTTP and trust check: "localhost"
// (any case), an IPv4 address literal in 127.0.0.0/8, "::1", or an IPv4
// loopback address mapped into IPv6; brackets around an IPv6 literal are
// ignored. A name that merely begins with "127." is not an address.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);
// An absolute http or https URL with a host: the only kind of address a
// remote text may carry into a page or Markdown meant to be rendered
// (javascript:, data:, file: and relative references are not).
[[nodiscard]] bool IsWebURL(std::string_view url);
// The host of `url` passes IsLoopbackHost; false when it does not parse.
[[nodiscard]] bool IsLoopbackURL(std::string_view url);

}  // namespace sellbox::strutil

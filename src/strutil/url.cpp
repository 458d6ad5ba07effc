// URL parsing, escaping and resolution: one percent-decoding loop, serialisation that keeps text already
// validly encoded byte for byte, and loopback and web checks. URLForDisplay strips user information up to the
// last "@" before the path, so no piece of an unencoded password survives into a message.
#include "strutil/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <cctype>

#include "strutil/strutil.hpp"

namespace sellbox::strutil {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// The unsigned parameter matters: isxdigit is undefined for negative values other than EOF, which
// a plain char above 0x7F can be.
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }
bool isUnreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }
// The caller must have checked isHex first. Either case works: "F" becomes "f", 5 after "a", plus
// 10 gives 15.
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  return (std::tolower(c) - 'a') + 10;
}

std::unexpected<URLError> fail(std::string message) { return std::unexpected(URLError{std::move(message), {}}); }

enum class Part { Path, Fragment };

// Characters a serialiser leaves as they are in each part.
bool keepsAsIs(unsigned char c, Part part) {
  if (isUnreserved(c)) return true;
  switch (c) {
    // "/" is kept, so a decoded path keeps its separators. "?" is kept only in a fragment, since
    // in a path it would start the query; "%" is in neither set and becomes %25.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    case '?': case '!': case '(': case ')': case '*':
      return part == Part::Fragment;
    default:
      return false;
  }
}

// Whether text written by someone else is already a valid encoding, so it
// can be kept byte for byte (escapes such as %2F keep their meaning).
bool validEncoded(std::string_view raw, Part part) {
  for (unsigned char c : raw) {
    // The two digits after "%" are not looked at here; URLString also decodes the text, and a
    // malformed escape fails that comparison.
    if (c == '%' || isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']') continue;
    if (keepsAsIs(c, part)) continue;
    return false;
  }
  return true;
}

std::string escape(std::string_view decoded, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (keepsAsIs(c, part)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: 0xE4 gives "E4". `c` must be unsigned for the shift
      // to stay within 0 to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Whether raw[i] starts a well-formed "%XX" escape.
bool goodEscapeAt(std::string_view raw, std::size_t i) {
  // Both digits must lie inside the text, so "%4" at the very end is not an escape.
  return i + 2 < raw.size() && isHex(static_cast<unsigned char>(raw[i + 1])) &&
         isHex(static_cast<unsigned char>(raw[i + 2]));
}

// What the decoder does with a "%" that two hex digits do not follow.
enum class BadEscape { Refuse, Keep };
// Whether "+" stands for a blank (form encoding) or for itself (a path).
enum class PlusSign { Literal, Blank };

// The one percent-decoding loop. With Refuse it stops at the first malformed
// escape and gives its offset; with Keep that "%" stays as written.
std::expected<std::string, std::size_t> decodeEscapes(std::string_view raw, PlusSign plus, BadEscape bad) {
  std::string out;
  // Each step writes one byte for one or three read, so the output fits in the input's size.
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plus == PlusSign::Blank) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (!goodEscapeAt(raw, i)) {
      if (bad == BadEscape::Refuse) return std::unexpected(i);
      out.push_back(c);
      continue;
    }
    // The decoded byte goes straight to the output and is not scanned again: "%2541" gives "%41",
    // not "A".
    out.push_back(static_cast<char>(hexValue(static_cast<unsigned char>(raw[i + 1])) * 16 +
                                    hexValue(static_cast<unsigned char>(raw[i + 2]))));
    // The loop's own increment takes the third character of the escape.
    i += 2;
  }
  return out;
}

std::expected<std::string, URLError> unescape(std::string_view raw) {
  auto decoded = decodeEscapes(raw, PlusSign::Literal, BadEscape::Refuse);
  // The error value is the offset of the "%". substr shortens at the end of the text, so the
  // message shows up to three characters, such as "%zz" or "%4".
  if (!decoded) return fail("invalid URL escape " + Quote(raw.substr(decoded.error(), 3)));
  return std::move(*decoded);
}

// An empty port passes, so "host:" is accepted. Only the characters are checked, not the number's
// size.
bool validPort(std::string_view port) {
  for (unsigned char c : port)
    if (!isDigit(c)) return false;
  return true;
}

std::expected<void, URLError> checkHost(std::string_view host) {
  // Without brackets or a colon the whole host is the name and the port stays empty.
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      // After the closing bracket only a port may follow: "[::1]:80" passes, "[::1]80" does not.
      if (after.front() != ':') return fail("invalid port " + Quote(after) + " after host");
      port = after.substr(1);
    }
    for (unsigned char c : host.substr(1, close - 1))
      if (!(isHex(c) || c == ':' || c == '.' || isUnreserved(c) || isSubDelim(c) || c == '%'))
        return fail("invalid IP literal " + Quote(host.substr(0, close + 1)));
    // The bracketed text was checked by its own rules, which allow colons; emptying the name keeps
    // the loop below from refusing them.
    name = {};
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the last colon splits off a port. In "a:b:80" the name is "a:b", and the loop below
    // refuses its colon.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!validPort(port)) {
    std::string written = ":";
    written.append(port);
    return fail("invalid port " + Quote(written) + " after host");
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      // The escape is checked but not decoded, so the host is stored as it was written.
      if (i + 2 >= name.size() || !isHex(static_cast<unsigned char>(name[i + 1])) ||
          !isHex(static_cast<unsigned char>(name[i + 2])))
        return fail("invalid URL escape in host");
      i += 2;
      continue;
    }
    // Bytes of non-ASCII names pass: internationalised hosts are written as they are.
    if (c >= 0x80 || isUnreserved(c) || isSubDelim(c)) continue;
    return fail("invalid character " + Quote(std::string(1, static_cast<char>(c))) + " in host name");
  }
  return {};
}

std::expected<void, URLError> parseAuthority(std::string_view authority, URL& url) {
  std::string_view host = authority;
  // The last "@" separates the two parts: "a@b@host" has user information "a@b" and host "host".
  // The flag is set even when nothing precedes the "@", so that URLString can write it back.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    for (unsigned char c : info)
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@'))
        return fail("invalid userinfo");
    url.Userinfo = std::string(info);
    url.HasUserinfo = true;
    host = authority.substr(at + 1);
  }
  if (auto ok = checkHost(host); !ok) return std::unexpected(ok.error());
  url.Host = std::string(host);
  return {};
}

}  // namespace

// Gives the host without port or brackets: "[::1]:80" gives "::1" and "example:80" gives
// "example".
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const auto colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  // Colons before the closing bracket belong to the address. In "[::1]" the last colon is at 2 and
  // the bracket at 4, so there is no port; in "[::1]:80" the colon at 5 counts.
  std::size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  const auto colon = h.rfind(':');
  if (colon == std::string_view::npos || colon < from) return {};
  return std::string(h.substr(colon + 1));
}

std::string URLError::Text() const { return "parse " + Quote(input) + ": " + message; }

namespace {

// Takes the text apart from the outside in: fragment, scheme, query, authority, and what is left
// is the path. The order decides who owns a delimiter, so the steps cannot be swapped freely.
// Errors leave here without the input text, which ParseURL adds.
std::expected<URL, URLError> parse(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");

  URL url;
  std::string_view rest = text;
  // The fragment goes first because everything after "#" belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.HasFragment = true;
    url.RawFragment = std::string(rest.substr(hash + 1));
    auto decoded = unescape(url.RawFragment);
    if (!decoded) return std::unexpected(decoded.error());
    url.Fragment = std::move(*decoded);
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    // The scan stops at the first character a scheme cannot hold, leaving the scheme empty; so
    // "/a:b" is a path. A scheme that is found is stored in lower case.
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.Scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.HasQuery = true;
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A scheme without a following slash, as in "mailto:someone", has no authority or path. The
  // remainder is kept undecoded, and the query and fragment taken above stay set.
  if (!url.Scheme.empty() && !rest.starts_with("/")) {
    url.Opaque = std::string(rest);
    return url;
  }
  if (url.Scheme.empty()) {
    // A text such as "1a:b" has no valid scheme and would be ambiguous as a path. "./a:b" passes,
    // since its colon comes after the first slash.
    const auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//") && (!url.Scheme.empty() || !rest.starts_with("///"))) {
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading slash; with no slash it is empty.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    url.HasAuthority = true;
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  }
  // Both forms are stored, since decoding loses information: "/a%2Fb" and "/a/b" share the decoded
  // path "/a/b".
  url.RawPath = std::string(rest);
  auto decoded = unescape(rest);
  if (!decoded) return std::unexpected(decoded.error());
  url.Path = std::move(*decoded);
  return url;
}

}  // namespace

std::expected<URL, URLError> ParseURL(std::string_view text) {
  auto url = parse(text);
  // The helpers above do not know the full text, so it is put into the error here, in one place,
  // for Text to quote.
  if (!url) url.error().input = std::string(text);
  return url;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a two-byte character gives two escapes. A blank becomes "+" and a real plus
  // %2B, which keeps them apart when QueryUnescape reads them: "a b+c" gives "a+b%2Bc".
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string URLString(const URL& url) {
  std::string out;
  if (!url.Scheme.empty()) out += url.Scheme + ":";
  if (!url.Opaque.empty()) {
    out += url.Opaque;
  } else {
    if (url.HasAuthority || !url.Host.empty() || url.HasUserinfo) {
      out += "//";
      if (url.HasUserinfo) out += url.Userinfo + "@";
      out += url.Host;
    }
    // The written form is used only while it still decodes to the current Path. After a caller
    // changes Path the two disagree and the path is escaped afresh; unchanged, "/a%2Fb" keeps its
    // %2F.
    std::string path = validEncoded(url.RawPath, Part::Path) && unescape(url.RawPath) == url.Path
                           ? url.RawPath
                           : escape(url.Path, Part::Path);
    // Without the slash a relative path would run into the host: "h" and "x" would read as "hx".
    if (!path.empty() && path.front() != '/' && !url.Host.empty()) out += "/";
    out += path;
  }
  if (url.HasQuery) out += "?" + url.RawQuery;
  if (url.HasFragment) {
    out += "#";
    out += validEncoded(url.RawFragment, Part::Fragment) && unescape(url.RawFragment) == url.Fragment
               ? url.RawFragment
               : escape(url.Fragment, Part::Fragment);
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  auto decoded = decodeEscapes(text, PlusSign::Blank, BadEscape::Refuse);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::string> PathUnescape(std::string_view text) {
  // Unlike in QueryUnescape, "+" stands for itself here.
  auto decoded = decodeEscapes(text, PlusSign::Literal, BadEscape::Refuse);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string QueryUnescapeKeepingBadEscapes(std::string_view text) {
  // With Keep the decoder has no failing branch, so the result can be taken without a check.
  return *decodeEscapes(text, PlusSign::Blank, BadEscape::Keep);
}

std::optional<std::string> FirstBadEscape(std::string_view text) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (!goodEscapeAt(text, at)) return std::string(text.substr(at, 3));
    // Steps over the two digits just checked: in "%41%zz" the next search starts at 3 and finds
    // "%zz".
    at += 2;
  }
  return std::nullopt;
}

std::string URLWithoutUserinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    const std::size_t start = mark + 3;
    // The authority ends at the path, query or fragment, or where the text
    // around the address goes on (blank, quote, bracket of the message).
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\"\' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
    const std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(i, start - i));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string URLForDisplay(std::string_view url) {
  std::string out(url);
  // User information runs to the last "@" before the path. A "?" or "#" in
  // it is taken as part of the credential, not as the start of a query, so
  // no piece of a password written unencoded is left behind.
  if (const std::size_t mark = out.find("://"); mark != std::string::npos) {
    const std::size_t start = mark + 3;
    const std::size_t path = out.find('/', start);
    // The offset found counts from `start`, so erasing `at` + 1 characters removes the user
    // information together with its "@".
    const std::size_t at = out.substr(start, path == std::string::npos ? std::string::npos : path - start).rfind('@');
    if (at != std::string::npos) out.erase(start, at + 1);
  }
  out.erase(std::min(out.find_first_of("?#"), out.size()));
  return out;
}

namespace {

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // `in` shrinks from the front while `out` collects finished segments. "/a/b/../c" builds "/a/b",
  // the ".." takes it back to "/a", and the result is "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two characters go and the second slash stays, to start the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment with its slash. When `out` is empty there is nothing to drop, so
      // ".." at the root stays at the root.
      out.erase(std::min(out.size(), out.rfind('/') == std::string::npos ? 0 : out.rfind('/')));
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash belongs to its segment, so the search starts behind it. That also makes
      // `next` at least 1, and each turn shortens `in`.
      std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = ParseURL(base);
  auto r = ParseURL(ref);
  // The base must be absolute, or there would be no scheme to give the result.
  if (!b || !r || b->Scheme.empty()) return std::nullopt;
  std::string scheme = b->Scheme;
  std::string host;
  std::string path;
  std::string query;
  bool hasQuery = false;
  if (!r->Scheme.empty() || r->HasAuthority) {
    if (!r->Scheme.empty()) scheme = r->Scheme;
    // A reference with its own scheme but no authority, such as "mailto:x", does not depend on the
    // base. It is returned as written, less its fragment; min covers the case without "#".
    if (!r->Scheme.empty() && !r->HasAuthority) return std::string(ref.substr(0, std::min(ref.find('#'), ref.size())));
    host = r->Host;
    // Dot segments are removed from the undecoded path, so an encoded slash does not act as a
    // separator.
    path = removeDotSegments(r->RawPath);
    query = r->RawQuery;
    hasQuery = r->HasQuery;
  } else {
    host = b->Host;
    if (r->RawPath.empty()) {
      path = b->RawPath;
      query = r->HasQuery ? r->RawQuery : b->RawQuery;
      hasQuery = r->HasQuery || b->HasQuery;
    } else {
      if (r->RawPath.front() == '/') {
        path = removeDotSegments(r->RawPath);
      } else {
        // The base's last segment is replaced: "/a/b" keeps "/a/", and "c" makes it "/a/c".
        std::string merged = b->RawPath.empty() ? "/" : b->RawPath.substr(0, b->RawPath.rfind('/') + 1);
        path = removeDotSegments(merged + r->RawPath);
      }
      query = r->RawQuery;
      hasQuery = r->HasQuery;
    }
  }
  if (path.empty()) path = "/";
  // Only the host is put back, so user information and fragments of either address do not reach
  // the result.
  std::string out = scheme + "://" + host + path;
  if (hasQuery) out += "?" + query;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  // Accepts an IPv6 address with or without brackets, as inet_pton takes only the bare form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

bool IsWebURL(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed || !parsed->HasAuthority || parsed->Hostname().empty()) return false;
  const std::string scheme = Lower(parsed->Scheme);
  return scheme == "http" || scheme == "https";
}

bool IsLoopbackURL(std::string_view url) {
  auto parsed = ParseURL(url);
  // Hostname has already removed port and brackets. The scheme plays no part, and a URL without a
  // host gives false.
  return parsed && IsLoopbackHost(parsed->Hostname());
}

}  // namespace sellbox::strutil

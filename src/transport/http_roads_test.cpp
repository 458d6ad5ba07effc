// The same exchanges over the built-in loopback client and over libcurl
// alone: what the caller gets back, what the server receives and how many
// connections it takes must be the same on both roads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ctx/write_window.hpp"
#include "errors/reasons.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "transport/hop.hpp"
#include "transport/test_support.hpp"

namespace sellbox::transport::roads_test {
namespace {

// One scripted reaction to a request. kBytes sends `bytes` verbatim, kSilent leaves the client
// waiting, and kReset makes the connection end in a reset. `close` matters for kBytes alone, as
// the other two kinds leave the serving loop by themselves.
struct Answer {
  enum Kind { kBytes, kSilent, kReset } kind = kBytes;
  std::string bytes;
  bool close = false;  // close the connection after the bytes
};

using Script = std::function<Answer(const std::string& target, int index)>;

// A keep-alive HTTP/1.1 server on 127.0.0.1 whose answers are raw bytes.
class ScriptServer : public transporttest::LoopbackServer {
 public:
  // The connections start in the constructor body, when script_ and requests already exist,
  // because serve() uses both.
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    serveConnections([this](int c) { serve(c); });
  }
  // stop() is called here because script_ and requests are destroyed before the base class
  // destructor runs, and serve() still needs them until then.
  ~ScriptServer() { stop(); }
  // Each request as received: the request line, the header lines sorted,
  // then the body.
  std::vector<std::string> requests;

 private:
  void serve(int c) {
    std::string data;
    bool open = true;
    while (open) {
      const auto span = transporttest::ReadRequest(c, data);
      if (!span) break;
      const std::size_t head = span->head;
      std::string request = data.substr(0, span->length);
      // Removes just this request. Bytes that arrived behind it stay in `data` and begin the next
      // one.
      data.erase(0, span->length);
      std::vector<std::string> lines;
      // `head` is the offset of the four-byte blank-line mark, so the last header line ends
      // exactly there. For "GET / HTTP/1.1" and "Host: h" the ends found are 14 and 23. `at` then
      // becomes 25, past head 23, and the loop stops.
      for (std::size_t at = 0; at < head;) {
        std::size_t end = request.find("\r\n", at);
        lines.push_back(request.substr(at, end - at));
        at = end + 2;
      }
      // Sorting starts at the second line, so the request line stays first and a different header
      // order on the two roads does not count as a difference.
      std::sort(lines.begin() + 1, lines.end());
      std::string seen;
      for (const auto& l : lines) seen += l + "\n";
      requests.push_back(seen + request.substr(head + 4));
      // Takes what stands between the first two spaces: "GET /a?x=1&y=%20 HTTP/1.1" gives
      // "/a?x=1&y=%20", query included.
      std::string target = lines[0].substr(lines[0].find(' ') + 1);
      target = target.substr(0, target.find(' '));
      // The index starts at 0 and counts the requests of the whole server, not of one connection,
      // so a script can pick out the second request even when it comes over a new connection.
      Answer a = script_(target, static_cast<int>(requests.size()) - 1);
      if (a.kind == Answer::kReset) {
        // With lingering on and a time of zero, closing the socket sends a reset instead of an
        // orderly end of stream.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      if (a.kind == Answer::kSilent) {
        pollfd p{c, POLLIN, 0};
        char buf[256];
        // Waits at most 50 times 100 ms, about 5 seconds, and leaves early once the peer closes.
        // That is far longer than the 300 ms the time-out case allows its client, so the client
        // gives up first.
        for (int i = 0; i < 50; ++i) {
          if (::poll(&p, 1, 100) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
        }
        break;
      }
      // send() may take part of the bytes, as with the body of about 3 MiB below, so the rest goes
      // round again. MSG_NOSIGNAL turns a client that has hung up into a failed send instead of a
      // SIGPIPE that ends the test program.
      for (std::string_view rest = a.bytes; !rest.empty();) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      open = !a.close;
    }
  }

  Script script_;
};

// Each line in `headers` must bring its own CRLF. The CRLF added after them is the blank line that
// ends the head.
std::string reply(std::string_view status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}
// Counts the body for the caller: status "200 OK" with body "ok" gets "Content-Length: 2" ahead of
// the extra headers.
std::string sized(std::string_view status, std::string_view body, std::string_view headers = "") {
  return reply(status, "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(headers), body);
}

// What a caller and the server saw of a few requests made with one client.
struct Outcome {
  std::vector<std::string> results;  // per request: status, headers, body, final URL; or the failure
  std::vector<std::string> received;
  int connections = 0;
  // Memberwise equality. The test below compares the members one at a time instead, so that a
  // failure shows which of them differs.
  bool operator==(const Outcome&) const = default;
};

// Turns a result or a failure into one line of text that can be compared between runs. Each run
// has a server of its own, so its address is replaced by a fixed mark.
std::string describe(const std::expected<HTTPResponse, errors::Error>& r, const std::string& base) {
  auto strip = [&](std::string s) {
    // An empty base must skip the loop: an empty string is found at position 0 every time, and the
    // replacing would not end.
    for (std::size_t p; !base.empty() && (p = s.find(base)) != std::string::npos;) s.replace(p, base.size(), "<server>");
    return s;
  };
  if (!r) {
    // An error that is not a NetError is shown with op -1, so it still differs from a network
    // failure with the same text.
    const auto* net = errors::As<NetError>(r.error());
    return strip(fmt::format("error op={} text={}", net ? static_cast<int>(net->op) : -1, r.error().Text()));
  }
  // The full size is compared but just the first 64 bytes are quoted, which keeps a failure
  // message readable when the body has megabytes.
  std::string out = fmt::format("{} final={} body={}:{}", r->status, strip(r->final_url), r->body.size(),
                                r->body.substr(0, 64));
  for (const auto& [k, v] : r->headers) out += fmt::format(" [{}={}]", k, v);
  return out;
}

// One script and the requests sent to it in order, all through the same client, so that reuse of
// connections shows in the count.
struct Case {
  const char* name;
  Script script;
  std::vector<HTTPRequest> requests;  // URLs hold "<server>" for the server's address
  bool curlOpensAnUnusedConnection = false;
};

// Plays one case on one road with a fresh server and a fresh client, so neither kept connections
// nor request indexes carry over from the other road.
Outcome run(const Case& c, bool plainRoad) {
  ScriptServer server(c.script);
  std::string base = server.URL("");
  auto client = transport_internal::NewClient(plainRoad);
  Outcome out;
  for (HTTPRequest req : c.requests) {
    // The mark "<server>" is 8 characters long; what follows it is the path.
    if (req.url.starts_with("<server>")) req.url = base + req.url.substr(8);
    out.results.push_back(describe(client->Do(ctx::Context(), req), base));
  }
  // The client goes before the server's records are read, so it can add nothing to them
  // afterwards.
  client.reset();
  out.received = server.requests;
  for (auto& r : out.received) {
    for (std::size_t p; (p = r.find(base.substr(7))) != std::string::npos;) r.replace(p, base.size() - 7, "<host>");
  }
  out.connections = server.connections;
  return out;
}

HTTPRequest get(std::string path) {
  HTTPRequest r;
  r.url = "<server>" + path;
  r.timeout = std::chrono::milliseconds(2000);
  return r;
}
// Works on a copy and returns it, so a request can be adjusted inside the initialiser lists of the
// case table.
HTTPRequest with(HTTPRequest r, const std::function<void(HTTPRequest&)>& change) {
  change(r);
  return r;
}

TEST(HTTPRoads, AgreeOnEveryExchange) {
  // A proxy named in the environment could divert requests from the test server. The variables are
  // removed for the whole process and not put back.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
  // 3,145,745 bytes. The odd length keeps the body from ending on the edge of a buffer of even
  // size.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  // Gives a script that returns the same answer whatever the target and index are.
  auto always = [](std::string bytes, bool close = false) {
    return [bytes, close](const std::string&, int) { return Answer{Answer::kBytes, bytes, close}; };
  };
  auto post = [](std::string path, std::string body) {
    return with(get(std::move(path)), [&](HTTPRequest& r) {
      r.method = "POST";
      r.body = body;
    });
  };
  // Chunk sizes are hexadecimal: in the chunked case "10" announces the 16 bytes from 0 to f,
  // which with "abc" make a body of 19. Most cases send more than one request, so they also test
  // what becomes of the connection after the first answer.
  const Case cases[] = {
      {"content length, kept alive", always(sized("200 OK", "ok", "X-A: 1\r\nX-A: 2\r\n")),
       {get("/a?x=1&y=%20"), post("/b", "{\"k\":1}"), get("/c")}},
      {"server closes", always(sized("200 OK", "ok", "Connection: close\r\n"), true), {get("/a"), get("/b")}},
      {"chunked with extension and trailer",
       always(reply("200 OK", "Transfer-Encoding: chunked\r\n", "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\n")),
       {get("/"), get("/")}},
      {"body to the end of the stream", always(reply("200 OK", "", "until close"), true), {get("/"), get("/")}},
      {"head, no content, continue",
       [](const std::string& target, int) {
         // The answer to HEAD announces 10 bytes that do not follow. A client that waited for them
         // would run into its time-out.
         if (target == "/head") return Answer{Answer::kBytes, reply("200 OK", "Content-Length: 10\r\n", "")};
         if (target == "/none") return Answer{Answer::kBytes, reply("204 No Content", "", "")};
         // The interim 100 must be passed over, so that the 201 behind it is the answer reported.
         return Answer{Answer::kBytes, "HTTP/1.1 100 Continue\r\n\r\n" + sized("201 Created", "made")};
       },
       {with(get("/head"), [](HTTPRequest& r) { r.method = "HEAD"; }), get("/none"), post("/made", "x")}},
      {"request heads",
       always(sized("200 OK", "")),
       {with(post("/p", "form"),
             [](HTTPRequest& r) {
               r.headers = {{"X-Empty", ""}, {"Accept", "application/json"}};
               // The user name in Basic credentials ends at the first colon, so a password may
               // contain one: "u:p:w" is user "u" with password "p:w".
               r.basic_user = "u";
               r.basic_password = "p:w";
             }),
        with(post("/j", "{}"), [](HTTPRequest& r) { r.headers = {{"content-type", "application/json"}}; }),
        with(get("/put"), [](HTTPRequest& r) { r.method = "PUT"; r.body = "b"; }),
        with(get("/del"), [](HTTPRequest& r) { r.method = "DELETE"; }), post("/empty", "")}},
      {"redirects",
       [](const std::string& target, int) {
         // Resolved against /a/start, this Location means /b/next?q=1. The fragment is not part of
         // what a client sends.
         if (target == "/a/start") return Answer{Answer::kBytes, sized("303 See Other", "", "Location: ../b/next?q=1#f\r\n")};
         // Matched by prefix because the target still carries the query "?q=1".
         if (target.starts_with("/b/next")) return Answer{Answer::kBytes, sized("307 Temporary", "", "Location: /end\r\n")};
         return Answer{Answer::kBytes, sized("200 OK", "end")};
       },
       {with(post("/a/start", "x"), [](HTTPRequest& r) { r.redirect_policy = SafeRedirectPolicy(); }),
        post("/a/start", "x")}},
      {"limits",
       always(sized("200 OK", big)),
       {get("/"), with(get("/"), [](HTTPRequest& r) { r.max_response_bytes = 1000; }),
        with(get("/"), [](HTTPRequest& r) {
          // This request and the one before set the same limit of 1000 on a body of 3,145,745
          // bytes; just the truncate flag tells them apart. The plain request after them shows
          // whether the client still works once a body was not read to its end.
          r.max_response_bytes = 1000;
          r.truncate_response = true;
        }),
        get("/")}},
      {"reply cut short", always(reply("200 OK", "Content-Length: 10\r\n", "short"), true), {get("/")}},
      {"reply never comes", always("", true), {get("/")}},
      {"reset", [](const std::string&, int) { return Answer{Answer::kReset, "", true}; }, {get("/")}},
      {"time-out", [](const std::string&, int) { return Answer{Answer::kSilent, "", true}; },
       {with(get("/"), [](HTTPRequest& r) { r.timeout = std::chrono::milliseconds(300); })}},
      {"kept connection dropped after a body", [](const std::string&, int i) {
         // Index 1 is the second request received: its body has arrived, then the connection
         // closes without an answer. A client that sent it again would arrive with index 2, get
         // "ok" and leave an extra entry in the received list.
         return i == 1 ? Answer{Answer::kBytes, "", true} : Answer{Answer::kBytes, sized("200 OK", "ok")};
       },
       {post("/", "1"), post("/", "2"), post("/", "3")},
       true},
  };
  // The two roads are held against each other and not against fixed texts, so a case needs no
  // expected result.
  for (const Case& c : cases) {
    Outcome plain = run(c, true);
    Outcome curl = run(c, false);
    EXPECT_EQ(plain.results, curl.results) << c.name;
    EXPECT_EQ(plain.received, curl.received) << c.name;
    // libcurl opens a fresh connection for a body it then finds it cannot
    // send again, and leaves it unused; the plain road does not open it.
    EXPECT_EQ(plain.connections + (c.curlOpensAnUnusedConnection ? 1 : 0), curl.connections) << c.name;
  }
}

// A body given to a sink arrives there whole and in order, never in the
// reply; a redirect's own body is not handed on; the limit and a refusing
// sink end the exchange the same way on both roads.
TEST(HTTPRoads, AgreeOnABodyStreamedToASink) {
  const std::string chunks = "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  struct SinkCase {
    const char* name;
    Script script;
    // With 10, the first chunk of 3 bytes fits, while the next one of 16 would bring the total to
    // 19. The sink is therefore expected to hold "abc" and no part of the second chunk.
    std::size_t limit;
    std::size_t refuseAfter;  // pieces; 0 never
    std::string want;         // the result and what the sink got
  } cases[] = {
      {"chunked", [&](const std::string&, int) {
         return Answer{Answer::kBytes, reply("200 OK", "Transfer-Encoding: chunked\r\n", chunks)};
       }, 1000, 0, "200 final=/ body=0: | abc0123456789abcdef"},
      {"sized after a redirect", [](const std::string& target, int) {
         if (target == "/") return Answer{Answer::kBytes, sized("302 Found", "moved", "Location: /end\r\n")};
         return Answer{Answer::kBytes, sized("200 OK", "the end")};
       }, 1000, 0, "200 final=/end body=0: | the end"},
      {"over the limit", [&](const std::string&, int) {
         return Answer{Answer::kBytes, reply("200 OK", "Transfer-Encoding: chunked\r\n", chunks)};
       }, 10, 0, "error too large | abc"},
      {"sink refuses", [](const std::string&, int) {
         return Answer{Answer::kBytes, sized("200 OK", "refused bytes")};
       }, 1000, 1, "error other"},
  };
  for (const SinkCase& c : cases) {
    std::string got[2];
    for (bool plainRoad : {true, false}) {
      ScriptServer server(c.script);
      auto client = transport_internal::NewClient(plainRoad);
      HTTPRequest req = get("/");
      // run() is not used here, so the "<server>" mark is overwritten with the real address; get()
      // still supplies the time-out.
      req.url = server.URL("/");
      req.redirect_policy = SafeRedirectPolicy();
      req.max_response_bytes = c.limit;
      std::string sunk;
      std::size_t pieces = 0;
      req.body_sink = [&](std::string_view piece) {
        // With refuseAfter 1 the first piece makes the count 1 and is refused before it is stored,
        // so the expected text has no part after a bar.
        if (c.refuseAfter != 0 && ++pieces >= c.refuseAfter) return false;
        sunk.append(piece);
        return true;
      };
      auto r = client->Do(ctx::Context(), req);
      std::string& out = got[plainRoad ? 0 : 1];
      if (r) {
        // Cutting the server's address off the final URL leaves the path, such as "/end", which
        // can stand in the table although the port changes with each server.
        out = fmt::format("{} final={} body={}:{}", r->status, r->final_url.substr(server.URL("").size()),
                          r->body.size(), r->body);
      } else {
        const auto* net = errors::As<NetError>(r.error());
        // Failures are reduced to a few fixed words, since the table separates a body over the
        // limit from other network errors and nothing finer.
        out = net == nullptr ? "error ?" : net->op == NetOp::kTooLarge ? "error too large" : "error other";
      }
      // Added after a failure too, so pieces delivered before the exchange broke off are checked
      // as well.
      if (!sunk.empty()) out += " | " + sunk;
    }
    // Both roads are compared with the written expectation, so a mistake they share is noticed
    // too.
    EXPECT_EQ(got[0], c.want) << c.name << " (plain road)";
    EXPECT_EQ(got[1], c.want) << c.name << " (libcurl)";
  }
}

TEST(HTTPRoads, AgreeOnARefusedConnection) {
  // Declared outside the loop so that it lives through all the attempts on its port.
  const transporttest::RefusedLoopbackPort refused;
  const int port = refused.Port();
  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    HTTPRequest req;
    req.url = "http://" + host + ":" + std::to_string(port) + "/";
    req.timeout = std::chrono::milliseconds(2000);
    auto plain = transport_internal::NewClient(true)->Do(ctx::Context(), req);
    auto curl = transport_internal::NewClient(false)->Do(ctx::Context(), req);
    // The base is empty, so addresses are not replaced: both roads use the same URL and must fail
    // with the same op and the same text.
    EXPECT_EQ(describe(plain, ""), describe(curl, "")) << host;
  }
}

TEST(HTTPRoads, PlainRoadTakesOnlyDirectLoopbackHTTP) {
  // One URL and proxy setting with the expected verdict. The refused rows each break one
  // condition: a proxy in effect, https, a host that is not loopback, user information in the URL,
  // or dot segments in the path.
  struct Row {
    std::string url;
    HTTPRequest::Proxy proxy;
    const char* env;  // a proxy variable set for the row, or null
    bool fits;
  } rows[] = {
      {"http://127.0.0.1:4097/mcp", HTTPRequest::Proxy::kEnvironment, nullptr, true},
      {"http://127.9.0.1/", HTTPRequest::Proxy::kEnvironment, nullptr, true},
      {"http://LOCALHOST:80/x?y", HTTPRequest::Proxy::kNone, nullptr, true},
      {"http://[::1]:8/", HTTPRequest::Proxy::kEnvironment, "HTTP_PROXY", true},  // not read by libcurl
      {"http://127.0.0.1:4097/", HTTPRequest::Proxy::kEnvironment, "http_proxy", false},
      {"http://127.0.0.1:4097/", HTTPRequest::Proxy::kEnvironment, "ALL_PROXY", false},
      {"http://127.0.0.1:4097/", HTTPRequest::Proxy::kNone, "http_proxy", true},
      {"http://127.0.0.1:4097/", HTTPRequest::Proxy::kExplicit, nullptr, false},
      {"https://127.0.0.1:4097/", HTTPRequest::Proxy::kNone, nullptr, false},
      {"http://10.0.0.1/", HTTPRequest::Proxy::kNone, nullptr, false},
      {"http://localhost.example/", HTTPRequest::Proxy::kNone, nullptr, false},
      {"http://u:p@127.0.0.1/", HTTPRequest::Proxy::kNone, nullptr, false},
      {"http://127.0.0.1/a/../b", HTTPRequest::Proxy::kNone, nullptr, false},
  };
  // Rows without a variable of their own expect no proxy, so leftovers from the caller's
  // environment are removed first.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  for (const Row& row : rows) {
    if (row.env) ::setenv(row.env, "http://10.1.1.1:3128", 1);
    HTTPRequest req;
    req.url = row.url;
    req.proxy = row.proxy;
    EXPECT_EQ(transport_internal::PlainHTTP::Fits(req), row.fits) << row.url << " " << (row.env ? row.env : "");
    // Undone before the next row. EXPECT_EQ does not leave the function on a mismatch, so this
    // line is reached after a failed row too.
    if (row.env) ::unsetenv(row.env);
  }
}

}  // namespace
}  // namespace sellbox::transport::roads_test

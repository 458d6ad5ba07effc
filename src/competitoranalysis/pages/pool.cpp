// The browsers of a run: attach to a running debugging endpoint or launch a managed browser of our own, connect a
// coordinator and up to N workers, hand out tabs, check the environment, and shut down in order with grace periods.
// A managed browser gets temporary folders of its own, removed with the run's other files; a folder whose profile
// a live browser still locks stays.
#include "competitoranalysis/pages/pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "competitoranalysis/devtools/connection.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/held_temp.hpp"
#include "pathutils/input.hpp"
#include "procspawn/child.hpp"
#include "procspawn/spawn.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "transport/http.hpp"
#include "transport/proxy_env.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kProxyRequired =
    "remote CDP endpoint requires a network proxy, but CDP WebSocket proxy tunneling is not supported; connect "
    "directly or use local port forwarding";

// Empty tags attached to errors so that callers can tell causes apart with errors::As.
// TransportFailure means that no HTTP answer came and permits a second try through a proxy;
// ProxyRequired stops prepareCoordinator from launching a browser instead.
struct ProxyRequired {};
struct TransportFailure {};

// Removes the outer whitespace and then the trailing slashes, so that a path can be appended:
// "host:9222//" becomes "host:9222".
std::string trimSlashes(std::string s) {
  s = strutil::Trim(s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The client is created at the first call and shared afterwards; a function-local static is
// initialised once even when several threads arrive together.
std::shared_ptr<transport::HTTPClient> httpClient() {
  static std::shared_ptr<transport::HTTPClient> client = transport::NewCurlClient();
  return client;
}

// One GET of /json/version through a client that never uses a proxy, or
// through the environment's proxy for this URL.
enum class CDPRoute { Direct, ViaProxy };
// Only a failed transfer gets the TransportFailure tag; a bad status or an unreadable body leaves
// a plain error. A missing field stays empty here, and connectEndpoint turns away an empty
// websocket URL.
std::expected<CDPVersion, errors::Error> fetchCDPVersionWithClient(const ctx::Context& context,
                                                                   const std::string& base, CDPRoute route) {
  auto client = httpClient();
  if (!client) return std::unexpected(errors::New("CDP HTTP client is not configured"));
  transport::HTTPRequest req;
  req.url = base + "/json/version";
  req.timeout = 3s;
  req.connect_timeout = 2s;
  req.tcp_keepalive_seconds = 15;
  req.max_response_bytes = 0;
  if (route == CDPRoute::ViaProxy) {
    auto proxy = transport::ProxyForURL(req.url);
    if (!proxy) return std::unexpected(proxy.error());
    // An empty proxy answer means that the environment wants no proxy for this URL, so the request
    // then goes direct.
    req.proxy = proxy->empty() ? transport::HTTPRequest::Proxy::kNone : transport::HTTPRequest::Proxy::kExplicit;
    req.proxy_url = *proxy;
  } else {
    req.proxy = transport::HTTPRequest::Proxy::kNone;
  }
  Timeout limit(context, 3s);
  auto resp = client->Do(limit.context(), req);
  if (!resp) return std::unexpected(errors::Typed(resp.error().Text(), TransportFailure{}, resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(errors::New("CDP endpoint returned HTTP " + std::to_string(resp->status)));
  }
  std::string_view body = resp->body;
  // At most 1 MiB is parsed. A longer document is cut off and normally ends in the decode error
  // below.
  if (body.size() > 1048576) body = body.substr(0, 1048576);
  auto decoded = jsonstrict::Decode(body, jsonstrict::kNativeNumbers);
  if (!decoded) return std::unexpected(errors::New("decode CDP version: invalid JSON document"));
  const json doc = *decoded;
  if (!doc.is_object()) return std::unexpected(errors::New("decode CDP version: not an object"));
  CDPVersion v;
  if (doc.contains("Browser") && doc["Browser"].is_string()) v.browser = doc["Browser"];
  if (doc.contains("webSocketDebuggerUrl") && doc["webSocketDebuggerUrl"].is_string()) {
    v.ws_url = doc["webSocketDebuggerUrl"];
  }
  return v;
}

// Holds the replacement set through setCDPEndpointProbe. An empty function, the initial state,
// makes runEndpointProbe use the default.
EndpointProbe& endpointProbeSlot() {
  static EndpointProbe probe;
  return probe;
}
LaunchProbe& launchProbeSlot() {
  static LaunchProbe probe;
  return probe;
}

// A browser process this run started, together with its folders. tempDir is filled in only when
// launchChrome made the root itself, so a root named by the user is not deleted. The process
// pointer stays null until the start succeeds.
struct ManagedChrome {
  std::unique_ptr<procspawn::Child> cmd;
  std::string dataDir;
  std::string tempDir;
  std::string scratchDir;
  bool keep = false;
  bool owned = true;
  // Browser.close reached it: it is on its way out.
  std::atomic<bool> askedToClose{false};
  // What marks the temporary folders as this run's while it lives.
  std::vector<pathutils::HeldTempDir> held;

  // Does nothing before a process exists, so failures ahead of the start call removeFolders
  // directly. At worst the two waits add up to four seconds before the kill: two for a requested
  // close and two after the interrupt.
  void close() {
    if (!cmd || !owned) return;
    if (keep) {
      // The browser and its folders stay, and no later run sweeps them.
      for (const auto& h : held) h.Keep();
      cmd->Release();
      return;
    }
    // A browser asked to close gets two seconds to do so; one never asked
    // (still starting, or without a DevTools connection) is interrupted at
    // once, so that an interrupted run is done within its grace period.
    if (!askedToClose || !cmd->WaitFor(2s)) {
      cmd->Interrupt();
      (void)cmd->WaitFor(2s);
    }
    // Then the whole tree, whether the browser ended or not: a helper that
    // left its group outlives it otherwise. Returns once all of it is gone,
    // so nothing writes into the folders removed next.
    cmd->Kill();
    removeFolders();
  }

  // Removal errors are ignored, as this runs on paths that already end the browser or report
  // another error. The paths are cleared, so a second call finds nothing to delete, and the holds
  // are dropped last, after the folders they mark.
  void removeFolders() {
    std::error_code ec;
    if (!scratchDir.empty()) std::filesystem::remove_all(scratchDir, ec);
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir, ec);
    scratchDir.clear();
    tempDir.clear();
    held.clear();
  }
};

// One connected browser. managed is null when the run attached to a browser it did not start;
// close then ends just the run's own tab and connection and leaves that process alone.
struct Endpoint {
  std::string url;
  std::string wsURL;
  std::shared_ptr<devtools::Connection> conn;
  std::string rootTarget;
  std::shared_ptr<ManagedChrome> managed;
  std::once_flag closed;

  void close() {
    // One endpoint can fill several pool slots, so closing must take effect a single time however
    // often it is asked for.
    std::call_once(closed, [this] {
      if (managed && managed->owned && !managed->keep && !wsURL.empty()) {
        // Browser.close over a fresh connection: the run's own connection
        // may be the one that is stuck.
        Timeout bound(ctx::Context::Background(), 3s);
        // If this dial fails, askedToClose stays false and ManagedChrome::close goes straight to
        // the interrupt instead of waiting two seconds for a close nobody requested.
        if (auto fresh = devtools::Dial(bound.context(), wsURL, 3s)) {
          auto answer = (*fresh)->Call(bound.context(), "", "Browser.close", json::object(), Clock::now() + 3s);
          // A browser that closes may end before it answers.
          managed->askedToClose = true;
          (void)answer;
          (*fresh)->Close();
        }
      }
      if (conn) {
        // After Browser.close the old connection may already be gone, and then there is no tab
        // left to close through it.
        if (!rootTarget.empty() && !conn->IsClosed()) {
          (void)conn->Call(ctx::Context::Background(), "", "Target.closeTarget", {{"targetId", rootTarget}},
                           Clock::now() + 2s);
        }
        conn->Close();
      }
      // The process comes last, because the polite steps above need it alive.
      if (managed) managed->close();
    });
  }
};

// Goes from the version document to the websocket and then to a first tab. managed is moved into
// the endpoint only on success; after an error, the caller still has to close the browser it
// launched.
std::expected<std::shared_ptr<Endpoint>, errors::Error> connectEndpoint(const ctx::Context& context,
                                                                         const std::string& url,
                                                                         std::shared_ptr<ManagedChrome> managed) {
  auto version = fetchCDPVersionWithRoute(context, url);
  if (!version) return std::unexpected(version.error());
  // The websocket is dialled directly, so a version answer that came only through a proxy does not
  // lead to a usable connection.
  if (version->via_proxy) return std::unexpected(errors::Typed(kProxyRequired, ProxyRequired{}));
  std::string ws = strutil::Trim(version->ws_url);
  if (ws.empty()) {
    return std::unexpected(errors::New("CDP endpoint " + url + " did not provide a browser websocket URL"));
  }
  auto fail = [&](const errors::Error& cause) {
    return std::unexpected(errors::Wrapf("connect CDP endpoint " + url, cause));
  };
  // Must come before Dial: the websocket URL is taken from the endpoint's answer, and this keeps
  // the connection on the host and port that were configured.
  if (auto same = checkWebSocketHost(url, ws); !same) return fail(same.error());
  auto conn = devtools::Dial(context, ws, 10s);
  if (!conn) return fail(conn.error());
  // Opening a blank tab shows that the browser carries out commands, not just that its port is
  // open. The tab's id is kept so that Endpoint::close can remove it.
  auto root = (*conn)->Call(context, "", "Target.createTarget", {{"url", "about:blank"}}, Clock::now() + 10s);
  if (!root) {
    (*conn)->Close();
    return fail(root.error());
  }
  auto ep = std::make_shared<Endpoint>();
  ep->url = trimSlashes(url);
  ep->wsURL = ws;
  ep->conn = *conn;
  // Without a targetId the name stays empty, and close skips the Target.closeTarget call.
  ep->rootTarget = root->value("targetId", std::string());
  ep->managed = std::move(managed);
  return ep;
}

// Tests an endpoint by making the full connection and undoing it. With no managed browser passed
// in, closing does not end the process behind the URL.
std::expected<void, errors::Error> defaultEndpointProbe(const ctx::Context& context, const std::string& url) {
  auto ep = connectEndpoint(context, url, nullptr);
  if (!ep) return std::unexpected(ep.error());
  (*ep)->close();
  return {};
}

std::expected<void, errors::Error> runEndpointProbe(const ctx::Context& context, const std::string& url) {
  if (auto& p = endpointProbeSlot()) return p(context, url);
  return defaultEndpointProbe(context, url);
}

// Asks for a pool with zero workers, which prepares the coordinator alone, and closes it at once.
std::expected<void, errors::Error> runLaunchProbe(const ctx::Context& context, const Config& config) {
  if (auto& p = launchProbeSlot()) return p(context, config);
  auto pool = NewBrowserPool(context, 0, config);
  if (!pool) return std::unexpected(pool.error());
  (*pool)->Close();
  return {};
}

std::string envValue(std::string_view name) { return transport::ProcessEnv(name); }

// Accepts a path that exists, following links, and is not a directory. Whether it can really be
// run shows when launchChrome starts it.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The end of what a browser wrote to its standard error, its lines joined
// by " | ": why it stopped, in its own words.
std::string chromeLastWords(const std::string& path) {
  constexpr std::uint64_t kTail = 2048;
  // Through the input check: the log is a regular file of this run's, and a
  // link or a pipe put in its place is not read.
  auto file = pathutils::OpenInputFile(path, {.bound = pathutils::kTextInput, .refuseLinks = true});
  if (!file) return {};
  // Reads just the end of the log: a file of 5000 bytes is read from offset 2952, and one of 2048
  // or less from its start.
  const std::uint64_t from = file->size > kTail ? file->size - kTail : 0;
  std::string tail(static_cast<std::size_t>(file->size - from), '\0');
  const ssize_t got = ::pread(file->fd.Get(), tail.data(), tail.size(), static_cast<off_t>(from));
  // A failed or short read leaves just the bytes that arrived, so the result may be empty, and
  // chromeExitedEarly then omits the quotation.
  tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::vector<std::string> lines;
  for (const std::string& line : strutil::Split(tail, "\n")) {
    if (!strutil::Blank(line)) lines.push_back(strutil::Trim(line));
  }
  // Four non-blank lines are enough for the message; earlier ones are dropped.
  if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  // The tail starts at a byte offset, which can fall inside a multi-byte character, so the text is
  // repaired before it enters a message.
  return strutil::SanitizeUTF8(strutil::Join(lines, " | "));
}

// How long a started browser has to open its DevTools port: 20 s, or the
// whole seconds SELLBOX_CHROME_LAUNCH_SECONDS gives (a loaded machine, a
// slow disk start it later).
std::chrono::seconds chromeLaunchBound() {
  const char* text = std::getenv("SELLBOX_CHROME_LAUNCH_SECONDS");
  if (text != nullptr) {
    char* end = nullptr;
    // strtoll reports overflow through errno but does not reset it on success, so an old value
    // would spoil the test below.
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    // The whole text must be a number from 1 to 3600: "90" gives 90 seconds, while "90s", "0" and
    // "4000" fall back to 20.
    if (end != text && *end == '\0' && errno == 0 && n > 0 && n <= 3600) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(20);
}

// A browser that ended before its DevTools endpoint answered: its exit and
// last words in the message, and the step for the cause met most often, a
// browser run as root that refuses to start without --no-sandbox.
errors::Error chromeExitedEarly(const procspawn::ChildExit& exit, const std::string& said) {
  std::string message = "Chrome exited before CDP became ready: " + exit.Text();
  if (!said.empty()) message += "; Chrome said: " + said;
  std::string hint;
  // Tested before the sandbox texts, since a wrapper that signals its parent needs its own advice
  // whatever the browser printed.
  if (exit.killed_its_parent) {
    // The message carries what happened and the hint carries the next step; this first branch
    // concerns the wrapper, not the browser.
    hint = "The program given as the browser killed its parent process (the one that watches it) as it started: a "
           "wrapper passed as --chrome-path must start the browser and never signal its parent; mend it, or pass "
           "--chrome-path the browser itself, then run the command again.";
  } else if (strutil::Contains(said, "--no-sandbox") || (::geteuid() == 0 && strutil::Contains(said, "sandbox"))) {
    hint = "The browser refuses to run as root without --no-sandbox: run sellbox as a user other than root, or "
           "pass --chrome-path a wrapper script that starts the browser with --no-sandbox, then run the command again.";
  } else {
    hint = "The browser ended before it was ready (its last words are in the message): mend what it names, or pass "
           "--chrome-path another browser, then run the command again.";
  }
  // Uses the same reason code as chromeNotStarted, so a caller sees one kind of failure however
  // the launch went wrong.
  return errors::NewDiscovery(std::move(message), {errors::WithReason("cdp_not_reachable"), errors::WithHint(hint)});
}

// A browser that could not be started, or that never opened its DevTools
// port: the machine's to mend (another browser, more time), not a fault.
errors::Error chromeNotStarted(std::string message, std::string hint, errors::Error cause = {}) {
  return errors::NewDiscovery(std::move(message), {errors::WithReason("cdp_not_reachable"),
                                                   errors::WithHint(std::move(hint)), errors::WithCause(std::move(cause))});
}

// A browser whose endpoint has answered once. The receiver must either pass managed on to an
// Endpoint or close it.
struct Launched {
  std::shared_ptr<ManagedChrome> managed;
  std::string url;
};

// The prefixes of the temporary folders a managed browser gets. Chrome
// leaves a folder in its temporary folder whenever it ends (where its
// profile's lock socket lives, kept even after a clean exit): it gets a
// temporary folder of its own, removed with the run's other files. Beside
// the others, not inside them: the socket's path must stay short.
constexpr std::string_view kTempRootPrefix = "sellbox-competitor-analysis-chrome-";
constexpr std::string_view kScratchPrefix = "sellbox-chrome-";

// Whether a browser still runs on a profile under `root`: Chrome keeps the
// link "SingletonLock" -> "<host>-<pid>" in a profile while it uses it.
bool profileInUse(const std::string& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    // A folder without the link makes this fail and is skipped, so ec is examined afresh for each
    // entry.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path() / "SingletonLock", ec);
    if (ec) continue;
    const std::string text = target.string();
    // The host name may contain dashes itself, hence the search from the end: "build-box-4321"
    // gives 4321.
    const std::size_t dash = text.rfind('-');
    const long pid = dash == std::string::npos ? 0 : std::atol(text.c_str() + dash + 1);
    // Signal 0 delivers nothing and just tests for the process; EPERM means that it exists under
    // another user. The check for a positive pid matters because kill treats zero and negative
    // numbers as process groups.
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return true;
  }
  return false;
}

// The program's environment with TMPDIR naming `scratch`.
std::vector<std::string> chromeEnvironment(const std::string& scratch) {
  std::vector<std::string> env = procspawn::ChildEnvironment();
  // The inherited entry is removed first, since with two TMPDIR entries it would be unclear which
  // one the browser reads.
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
  env.push_back("TMPDIR=" + scratch);
  return env;
}

// Prepares the folders, starts the process and polls until its endpoint answers. On success the
// browser is running and belongs to the caller; once the start has been attempted, the error paths
// here end what was started and remove the temporary folders.
std::expected<Launched, errors::Error> launchChrome(const ctx::Context& context, const std::string& exe, int port,
                                                    const std::string& user_data_root, bool headless, bool keep) {
  // Comes first so that an unusable proxy setting fails before a folder is made or a process
  // started.
  auto proxyArgs = chromeProxyArguments(envValue);
  if (!proxyArgs) return std::unexpected(proxyArgs.error());
  // What runs killed before they could remove their folders left (a
  // folder is held while its run lives, and one kept with its browser, or
  // whose profile a live browser still locks, stays).
  (void)pathutils::RemoveAbandonedTempDirs(kTempRootPrefix, profileInUse);
  (void)pathutils::RemoveAbandonedTempDirs(kScratchPrefix);
  auto managed = std::make_shared<ManagedChrome>();
  managed->keep = keep;
  std::string root;
  // A root given by the user is created if needed and limited to its owner. It is not recorded in
  // tempDir, so the profiles in it remain after the run.
  if (!strutil::Blank(user_data_root)) {
    auto expanded = expandPath(strutil::Trim(user_data_root));
    if (!expanded) return std::unexpected(expanded.error());
    std::error_code ec;
    std::filesystem::create_directories(*expanded, ec);
    if (ec) return std::unexpected(errors::WithErrno("create Chrome user-data root " + *expanded + ": " + ec.message(), ec));
    ::chmod(expanded->c_str(), 0700);
    root = *expanded;
  } else {
    auto made = pathutils::HeldTempDir::Make(kTempRootPrefix, "create temporary Chrome user-data root: mkdtemp");
    if (!made) return std::unexpected(made.error());
    root = made->Path();
    managed->tempDir = root;
    // The hold moves into managed and so lasts as long as the browser; without it, the sweep of
    // another run could take the folder for an abandoned one.
    managed->held.push_back(std::move(*made));
  }
  // The port in the name gives browsers under one root separate profiles, which they need because
  // Chrome locks a profile while using it.
  std::string dataDir = root + "/chrome-" + std::to_string(port);
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) {
    // close would return at once here because no process exists yet, so the folders are removed
    // directly.
    managed->removeFolders();
    return std::unexpected(errors::WithErrno("create Chrome user-data directory " + dataDir + ": " + ec.message(), ec));
  }
  ::chmod(dataDir.c_str(), 0700);
  auto scratch = pathutils::HeldTempDir::Make(kScratchPrefix, "create Chrome temporary folder: mkdtemp");
  if (!scratch) {
    managed->removeFolders();
    return std::unexpected(scratch.error());
  }
  managed->scratchDir = scratch->Path();
  managed->held.push_back(std::move(*scratch));
  std::vector<std::string> args;
  if (headless) {
    args.push_back("--headless=new");
    args.push_back("--disable-gpu");
  }
  // The DevTools port listens on the loopback address alone, and the profile is the folder made
  // above, not the user's everyday one.
  for (std::string a : {std::string("--remote-debugging-address=127.0.0.1"),
                        "--remote-debugging-port=" + std::to_string(port), "--user-data-dir=" + dataDir,
                        std::string("--no-first-run"), std::string("--no-default-browser-check"),
                        std::string("--disable-background-networking"), std::string("--disable-sync"),
                        std::string("--disable-features=Translate,AutomationControlled")}) {
    args.push_back(a);
  }
  for (const std::string& a : *proxyArgs) args.push_back(a);
  args.push_back("about:blank");
  // The log lies inside the profile folder, so it has to be read before removeFolders runs.
  const std::string stderrPath = dataDir + "/chrome-stderr.log";
  auto child = procspawn::Child::Start(
      {.program = exe, .args = args, .env = chromeEnvironment(managed->scratchDir), .stderr_path = stderrPath});
  if (!child) {
    managed->removeFolders();
    return std::unexpected(chromeNotStarted(
        "start Chrome " + exe + ": " + child.error().Text(),
        "The browser could not be started (the message says why): install Chromium or Google Chrome, or pass "
        "--chrome-path a browser executable that runs here, then run the command again.",
        child.error()));
  }
  managed->cmd = std::move(*child);
  managed->dataDir = dataDir;
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The time allowed starts after the process does, so preparing the folders does not use any of
  // it up.
  Clock::time_point giveUp = Clock::now() + chromeLaunchBound();
  errors::Error last;
  // Probe, exit check, deadline, then a pause of 250 ms. The probe comes first, so a starter
  // process that hands over to another and ends still counts as a success once the port answers.
  for (;;) {
    auto probe = runEndpointProbe(context, url);
    if (probe) return Launched{managed, url};
    last = probe.error();
    if (managed->cmd->Exited()) {
      managed->keep = false;
      // The process has already ended, so a wait of zero just collects its exit; if none is
      // available, the default value below stands in.
      auto exit = managed->cmd->WaitFor(0ms);
      const std::string said = chromeLastWords(stderrPath);
      // What it left running goes first, so nothing writes into the folders.
      managed->cmd->Kill();
      managed->removeFolders();
      procspawn::ChildExit ended;
      if (exit) ended = *exit;
      return std::unexpected(chromeExitedEarly(ended, said));
    }
    if (Clock::now() >= giveUp) {
      // close leaves a kept browser running, so the wish to keep it is withdrawn first: this one
      // was never handed to the caller.
      managed->keep = false;
      managed->close();
      return std::unexpected(chromeNotStarted(
          fmt::format("Chrome started but CDP was not reachable within {}s: {}", chromeLaunchBound().count(),
                      last.Text()),
          "The browser did not open its DevTools port in time: on a loaded machine give it longer with "
          "SELLBOX_CHROME_LAUNCH_SECONDS, or pass --chrome-path another browser, then run the command again.",
          last));
    }
    // A false result means that the context ended during the pause; the half-started browser is
    // then closed like one that ran out of time.
    if (!SleepFor(context, 250ms)) {
      managed->keep = false;
      managed->close();
      return std::unexpected(ContextErr(context));
    }
  }
}

// Owns the endpoints behind the tabs. workers may name one endpoint several times, or the
// coordinator itself, when there are fewer browsers than slots; workerURLs has one entry per slot
// in the same order.
class NativePool final : public BrowserPool {
 public:
  std::shared_ptr<Endpoint> coordinator;
  std::vector<std::shared_ptr<Endpoint>> workers;
  std::vector<std::string> workerURLs;
  std::once_flag closed;

  ~NativePool() override { Close(); }

  // Also called by the destructor, so the once flag makes an explicit Close followed by
  // destruction harmless.
  void Close() override {
    std::call_once(closed, [this] {
      std::vector<std::shared_ptr<Endpoint>> all;
      auto add = [&](const std::shared_ptr<Endpoint>& e) {
        if (!e) return;
        for (const auto& x : all) {
          // An endpoint that fills several slots gets a single closing thread.
          if (x == e) return;
        }
        all.push_back(e);
      };
      add(coordinator);
      for (const auto& w : workers) add(w);
      std::vector<std::thread> tasks;
      // Closing one browser can take several seconds, so they are closed side by side; the joins
      // below keep Close from returning before the last is done.
      for (const auto& e : all) tasks.emplace_back([e] { e->close(); });
      for (auto& t : tasks) t.join();
    });
  }

  std::expected<std::unique_ptr<BrowserSession>, errors::Error> Coordinator(const ctx::Context& context) override {
    return open(context, coordinator);
  }
  std::string CoordinatorURL() const override { return coordinator ? coordinator->url : ""; }
  std::expected<std::unique_ptr<BrowserSession>, errors::Error> Worker(const ctx::Context& context,
                                                                       int slot) override {
    // A pool built with zero workers still serves worker requests, through tabs of the
    // coordinator.
    if (workers.empty()) return open(context, coordinator);
    if (slot < 0) slot = 0;
    // Slots wrap around: with three workers, slot 4 gets worker 1, and a negative slot counts as
    // 0.
    return open(context, workers[static_cast<std::size_t>(slot) % workers.size()]);
  }
  std::vector<std::string> WorkerURLs() const override { return workerURLs; }

 private:
  // Sessions run over the endpoint's one connection, so closing the pool also cuts off the tabs
  // opened here.
  static std::expected<std::unique_ptr<BrowserSession>, errors::Error> open(const ctx::Context& context,
                                                                            const std::shared_ptr<Endpoint>& e) {
    if (!e || !e->conn) return std::unexpected(errors::New("browser endpoint is not initialized"));
    return openCDPSession(context, e->conn);
  }
};

// Attaching to the configured endpoint comes first; a launch follows only if that fails and the
// mode allows it.
std::expected<std::shared_ptr<Endpoint>, errors::Error> prepareCoordinator(const ctx::Context& context,
                                                                            const Config& config) {
  auto attached = connectEndpoint(context, config.CDPURL, nullptr);
  if (attached) return attached;
  if (config.BrowserMode == "existing") {
    return std::unexpected(errors::Wrapf("existing CDP endpoint is not usable", attached.error()));
  }
  // An endpoint that can be reached only by proxy is reported as such; launching a local browser
  // would hide that the configured one was not used.
  if (errors::As<ProxyRequired>(attached.error())) return std::unexpected(attached.error());
  auto exe = findChromePath(config);
  if (!exe) return std::unexpected(exe.error());
  int port = cdpPort(config.CDPURL, config.CDPBasePort);
  // The port named in the URL is preferred, but another program may hold it without speaking
  // DevTools; the search then starts at the base port.
  if (!portAvailable(port)) {
    auto free = findFreePort(config.CDPBasePort);
    if (!free) return std::unexpected(free.error());
    port = *free;
  }
  auto launched = launchChrome(context, *exe, port, config.ChromeUserDataRoot, config.Headless, config.KeepBrowser);
  if (!launched) return std::unexpected(launched.error());
  auto ep = connectEndpoint(context, launched->url, launched->managed);
  if (!ep) {
    // The browser answered the launch probe but not this connection. No Endpoint owns it, so it is
    // closed here, even if it was meant to be kept.
    launched->managed->keep = false;
    launched->managed->close();
    return std::unexpected(ep.error());
  }
  return ep;
}

}  // namespace

// The starting values for a caller that sets nothing. NewBrowserPool itself refills just an empty
// CDPURL and a zero CDPBasePort, so the other values have to come from here or from the caller.
Config DefaultConfig() {
  Config c;
  c.Mode = "auto";
  c.BrowserMode = "auto";
  c.CDPURL = kDefaultCDPURL;
  c.CDPBasePort = kDefaultCDPBasePort;
  c.Concurrency = 2;
  c.AnalysisFocus = "auto";
  c.BenchmarkCount = 3;
  c.ProductsPerStore = 12;
  c.ScrollPasses = 4;
  // push_back: g++ 12 reports a false -Wrestrict for assigning a one-character literal here.
  c.OutputDir.push_back('.');
  c.Timeout = std::chrono::minutes(30);
  return c;
}

// An empty function restores the default probe. The slot is a plain static without a lock, so it
// has to be set before other threads start probing.
void setCDPEndpointProbe(EndpointProbe probe) { endpointProbeSlot() = std::move(probe); }
void setManagedLaunchProbe(LaunchProbe probe) { launchProbeSlot() = std::move(probe); }

bool isLoopbackEndpoint(const std::string& url) { return strutil::IsLoopbackURL(strutil::Trim(url)); }

// A loopback endpoint is asked directly, whatever proxy the environment names. For another host
// with a proxy configured, the direct way is still tried first, because the websocket that follows
// needs it.
std::expected<CDPVersion, errors::Error> fetchCDPVersionWithRoute(const ctx::Context& context, std::string url) {
  url = trimSlashes(url);
  if (url.empty()) return std::unexpected(errors::New("CDP endpoint is empty"));
  if (isLoopbackEndpoint(url)) return fetchCDPVersionWithClient(context, url, CDPRoute::Direct);
  auto parsed = strutil::ParseURL(url);
  if (!parsed || parsed->Host.empty()) return std::unexpected(errors::New("CDP endpoint URL is invalid"));
  auto proxy = transport::ProxyForURL(url + "/json/version");
  if (!proxy) return std::unexpected(errors::New("resolve proxy for CDP endpoint: invalid proxy configuration"));
  if (proxy->empty()) return fetchCDPVersionWithClient(context, url, CDPRoute::Direct);
  auto direct = fetchCDPVersionWithClient(context, url, CDPRoute::Direct);
  // An HTTP error or a bad document proves that the host was reached directly, so that error is
  // returned as it is; only a failed transfer is tried again through the proxy.
  if (!direct && errors::As<TransportFailure>(direct.error())) {
    auto viaProxy = fetchCDPVersionWithClient(context, url, CDPRoute::ViaProxy);
    // The mark lets connectEndpoint explain that a proxy stands in the way, where a plain failure
    // would say less.
    if (viaProxy) viaProxy->via_proxy = true;
    return viaProxy;
  }
  return direct;
}

// Host names are compared as text without regard to case, so "localhost" does not match its
// numeric form.
std::expected<void, errors::Error> checkWebSocketHost(const std::string& endpoint, const std::string& ws_url) {
  auto e = strutil::ParseURL(trimSlashes(endpoint));
  auto w = strutil::ParseURL(ws_url);
  if (!e || !w) return std::unexpected(errors::New("browser websocket URL is invalid: " + ws_url));
  // A missing port is replaced by the scheme's default, so an https endpoint and a wss URL that
  // both omit it compare equal as 443.
  auto port = [](const strutil::URL& u, const char* dflt) { return u.Port().empty() ? std::string(dflt) : u.Port(); };
  std::string ep = port(*e, e->Scheme == "https" ? "443" : "80");
  std::string wp = port(*w, w->Scheme == "wss" ? "443" : "80");
  if (!strutil::EqualFold(e->Hostname(), w->Hostname()) || ep != wp) {
    return std::unexpected(errors::New("browser websocket URL " + strutil::URLForDisplay(ws_url) +
                                       " does not name the endpoint's own host and port"));
  }
  return {};
}

// An absent port reads as 0 and falls through to base_port, which counts only from 1024 to 65535;
// outside that range the built-in default is returned.
int cdpPort(const std::string& url, int base_port) {
  if (auto u = strutil::ParseURL(url)) {
    int p = std::atoi(u->Port().c_str());
    if (p > 0) return p;
  }
  if (base_port >= 1024 && base_port <= 65535) return base_port;
  return kDefaultCDPBasePort;
}

// Tries to bind and listen on the loopback address, where the browser will listen too. The socket
// is closed again, so the answer describes the moment of the call and reserves nothing. A socket
// that cannot be created counts as a taken port.
bool portAvailable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::expected<int, errors::Error> findFreePort(int start) {
  if (start < 1024) start = kDefaultCDPBasePort;
  // Looks at up to 200 ports and stops at 65535: from 65500, that leaves 36 to try.
  for (int p = start; p < start + 200 && p <= 65535; ++p) {
    if (portAvailable(p)) return p;
  }
  return std::unexpected(errors::New("no free local port found from " + std::to_string(start)));
}

// Turns proxy variables into browser flags. They are read through env, so a caller can supply
// other values than the process environment. No proxy set gives an empty list, not an error.
std::expected<std::vector<std::string>, errors::Error> chromeProxyArguments(
    const std::function<std::string(std::string_view)>& env) {
  std::string value;
  // The first variable that is not blank decides, so an HTTPS setting wins over an HTTP one, and
  // capitals over small letters.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (!strutil::Blank(env(name))) {
      value = strutil::Trim(env(name));
      break;
    }
  }
  std::vector<std::string> args;
  if (value.empty()) return args;
  auto u = strutil::ParseURL(value);
  if (!u || u->Host.empty()) return std::unexpected(errors::New("automatic Chrome proxy configuration is invalid"));
  // Chrome's proxy flag takes no user name or password, so such a setting is refused here with a
  // clear message.
  if (u->HasUserinfo) {
    return std::unexpected(errors::New(
        "authenticated proxy is not supported for automatic Chrome; use an unauthenticated proxy or start Chrome "
        "separately"));
  }
  std::string scheme = strutil::Lower(u->Scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    return std::unexpected(errors::New("automatic Chrome proxy scheme " + strutil::Quote(scheme) + " is not supported"));
  }
  // Rebuilt from the scheme and host, so a path in the variable does not reach the command line.
  args.push_back("--proxy-server=" + scheme + "://" + u->Host);
  std::string noProxy;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (!strutil::Blank(env(name))) {
      noProxy = env(name);
      break;
    }
  }
  std::vector<std::string> parts;
  std::string cur;
  // The added comma flushes the last entry: "localhost, .corp" yields two parts, joined below as
  // "localhost;.corp" because Chrome separates bypass entries with semicolons. Blank entries are
  // dropped.
  for (char c : noProxy + ",") {
    if (c == ',' || c == ';') {
      std::string t = strutil::Trim(cur);
      if (!t.empty()) parts.push_back(t);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!parts.empty()) args.push_back("--proxy-bypass-list=" + strutil::Join(parts, ";"));
  return args;
}

std::expected<std::string, errors::Error> findChromePath(const Config& config) {
  // A path given by the user is final: if it does not fit, the search below is not tried, so no
  // other browser is started in its place.
  if (!config.ChromePath.empty()) {
    auto p = expandPath(config.ChromePath);
    if (p && isExecutableFile(*p)) return *p;
    return std::unexpected(errors::NewDiscovery(
        "Chrome executable does not exist: " + config.ChromePath,
        {errors::WithReason("chrome_not_found"),
         errors::WithHint("--chrome-path names no executable file: pass the path of an installed Chromium or Google "
                          "Chrome, then run the command again.")}));
  }
  // The fixed places come before PATH, and the first file found wins.
  std::vector<std::string> candidates = {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
                                         "/usr/bin/chromium", "/usr/bin/chromium-browser"};
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "chrome"}) {
    std::string found = procspawn::LookPath(name);
    if (!found.empty()) candidates.push_back(found);
  }
  for (const std::string& c : candidates) {
    if (isExecutableFile(c)) return c;
  }
  return std::unexpected(errors::NewDiscovery(
      "Google Chrome executable not found; pass --chrome-path or use --browser-mode existing with a live --cdp-url",
      {errors::WithReason("chrome_not_found"),
       errors::WithHint("No browser was found on PATH or in /usr/bin: install Chromium or Google Chrome (for example "
                        "apt-get install chromium), or pass --chrome-path its executable, or use --browser-mode "
                        "existing with a live --cdp-url, then run the command again.")}));
}

// Prepares the coordinator, then fills the worker slots from the given URLs, from newly launched
// browsers in auto mode, and lastly with the coordinator itself. A pool is returned complete or
// not at all.
std::expected<std::shared_ptr<BrowserPool>, errors::Error> NewBrowserPool(const ctx::Context& context, int workers,
                                                                           const Config& in) {
  Config config = in;
  if (config.CDPURL.empty()) config.CDPURL = kDefaultCDPURL;
  if (config.CDPBasePort == 0) config.CDPBasePort = kDefaultCDPBasePort;
  auto coordinator = prepareCoordinator(context, config);
  if (!coordinator) return std::unexpected(coordinator.error());
  auto pool = std::make_shared<NativePool>();
  pool->coordinator = *coordinator;
  bool handedOut = false;
  // Closes what has been opened so far on any early return; setting handedOut just before a
  // successful return switches it off.
  struct Cleanup {
    std::shared_ptr<NativePool>& p;
    bool& done;
    ~Cleanup() {
      if (!done) p->Close();
    }
  } cleanup{pool, handedOut};
  if (workers <= 0) {
    handedOut = true;
    return std::static_pointer_cast<BrowserPool>(pool);
  }
  auto append = [&](const std::shared_ptr<Endpoint>& e) {
    pool->workers.push_back(e);
    pool->workerURLs.push_back(e->url);
  };
  // URLs beyond the requested number are not contacted, but one that is tried and fails ends the
  // whole call.
  for (const std::string& url : config.WorkerCDPURLs) {
    if (static_cast<int>(pool->workers.size()) >= workers) break;
    auto ep = connectEndpoint(context, url, nullptr);
    if (!ep) return std::unexpected(errors::Wrapf("worker CDP endpoint " + url, ep.error()));
    append(*ep);
  }
  // In "existing" mode nothing is launched: with four workers and two URLs, the last two slots
  // share the coordinator.
  if (config.BrowserMode == "auto" && static_cast<int>(pool->workers.size()) < workers) {
    auto exe = findChromePath(config);
    if (!exe) return std::unexpected(exe.error());
    // Starts one above the base port and returns to 1024 if that passes the highest port number.
    int next = config.CDPBasePort + 1;
    if (next > 65535) next = 1024;
    while (static_cast<int>(pool->workers.size()) < workers) {
      auto port = findFreePort(next);
      if (!port) return std::unexpected(port.error());
      auto launched = launchChrome(context, *exe, *port, config.ChromeUserDataRoot, config.Headless, config.KeepBrowser);
      if (!launched) return std::unexpected(errors::Wrapf("launch worker Chrome", launched.error()));
      auto ep = connectEndpoint(context, launched->url, launched->managed);
      if (!ep) {
        // Not in the pool yet, so the cleanup above would miss this browser; it has to be closed
        // by hand.
        launched->managed->keep = false;
        launched->managed->close();
        return std::unexpected(errors::Wrapf("connect worker CDP endpoint " + launched->url, ep.error()));
      }
      append(*ep);
      // The search goes on behind the port just used: from 9301, if that one is taken, the browser
      // gets 9302 and the next search starts at 9303.
      next = *port + 1;
    }
  }
  while (static_cast<int>(pool->workers.size()) < workers) append(pool->coordinator);
  handedOut = true;
  return std::static_pointer_cast<BrowserPool>(pool);
}

// Writing the documents out and parsing them again converts them to the ordered type. A null
// pointer becomes an empty object, so readers find the three keys in any case.
void to_json(nlohmann::ordered_json& j, const EnvironmentCheck& v) {
  j = nlohmann::ordered_json::object();
  j["ok"] = v.OK;
  j["runtime"] = v.Runtime ? nlohmann::ordered_json::parse(v.Runtime->dump()) : nlohmann::ordered_json::object();
  j["checks"] = v.Checks ? nlohmann::ordered_json::parse(v.Checks->dump()) : nlohmann::ordered_json::object();
}

// Tries what a run would do first: connect to the endpoint and, in auto mode, find and if
// necessary launch a browser. Failures go into the result and are not returned as errors.
EnvironmentCheck CheckEnvironment(const ctx::Context& context, const Config& in) {
  Config config = in;
  if (config.BrowserMode.empty()) config.BrowserMode = "auto";
  if (config.CDPURL.empty()) config.CDPURL = kDefaultCDPURL;
  auto probe = runEndpointProbe(context, config.CDPURL);
  json checks = json::object();
  bool chromeReady = false;
  if (config.BrowserMode == "auto") {
    auto exe = findChromePath(config);
    errors::Error chromeErr = exe ? errors::Error() : exe.error();
    // A trial launch takes time, so it is made only when a browser was found and no endpoint
    // answered.
    if (exe && !probe) {
      Config launch = config;
      // The path just found is fixed for the trial, and headless mode lets it run on a machine
      // without a display.
      launch.ChromePath = *exe;
      launch.Headless = true;
      auto launched = runLaunchProbe(context, launch);
      if (!launched) chromeErr = launched.error();
    }
    chromeReady = !chromeErr;
    std::string detail = chromeErr ? chromeErr.Text()
                         : !probe  ? "Chrome is available and a managed CDP launch probe succeeded"
                                   : "Chrome is available; the existing CDP endpoint can be reused";
    checks["chrome"] = {{"ok", chromeReady}, {"required", true}, {"value", exe ? *exe : std::string()}, {"detail", detail}};
  }
  // probe.error() below is read only for "unavailable", a status that cannot occur when the probe
  // succeeded.
  std::string status = probe ? "ready" : (config.BrowserMode == "auto" && chromeReady ? "auto_start_ready" : "unavailable");
  std::string detail = status == "ready" ? "CDP WebSocket session and tab are ready"
                       : status == "auto_start_ready"
                           ? "No existing CDP endpoint is running; managed Chrome launch was verified and collection "
                             "will start CDP automatically"
                           : probe.error().Text();
  // ok and reachable can differ: with "auto_start_ready" nothing answers yet, but the launch trial
  // passed, so ok is true and reachable false.
  checks["cdp_endpoint"] = {{"ok", status != "unavailable"}, {"reachable", probe.has_value()},
                            {"required", config.BrowserMode == "existing"}, {"status", status},
                            {"value", config.CDPURL}, {"detail", detail}};
  EnvironmentCheck out;
  // In auto mode a live endpoint is enough even if no browser is installed, so the whole can be OK
  // while the chrome entry is not.
  out.OK = config.BrowserMode == "auto" ? (probe.has_value() || chromeReady) : probe.has_value();
  out.Runtime = std::make_shared<json>(json{{"kind", kRuntimeLabel},
                                            {"os", "linux"},
                                            {"arch",
#if defined(__aarch64__)
                                             "arm64"
#else
                                             "amd64"
#endif
                                            },
                                            {"python_required", false},
                                            {"shell_required", false}});
  out.Checks = std::make_shared<json>(std::move(checks));
  return out;
}

}  // namespace sellbox::competitoranalysis

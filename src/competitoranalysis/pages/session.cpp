/*
 * Drives a browser tab over a shared DevTools connection. openCDPSession creates the tab, attaches
 * to it and switches on the events that navigate() later waits for, then hands over a CDPSession
 * that closes the tab when destroyed. Evaluate, Scroll, WaitForStoreProducts and the last stage of
 * navigation all run scripts through the private evaluate(). Operations turn their budget into a
 * deadline that is capped by the caller's context, and waitErr decides whether an interrupted wait
 * counts as canceled or as out of time.
 */
#include "competitoranalysis/pages/session.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <random>

#include "competitoranalysis/devtools/connection.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Process-wide pacing in milliseconds, shared by all sessions. The values are atomic because they
// can be set while another thread navigates.
std::atomic<std::int64_t> pauseMinMs{700};
std::atomic<std::int64_t> pauseSpreadMs{900};
std::atomic<std::int64_t> settleMs{1000};

// Returns the minimum plus a uniform draw from 0 to spread - 1: with 700 and 900, a pause of 700
// to 1599 ms.
std::chrono::milliseconds randomPause() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::int64_t spread = pauseSpreadMs.load();
  std::int64_t extra = 0;
  // The distribution needs a lower bound no greater than the upper one, so a spread of zero must
  // skip the draw instead of asking for 0 to -1.
  if (spread > 0) {
    // The generator is shared by all callers and is not safe for concurrent use.
    std::lock_guard lock(mu);
    extra = std::uniform_int_distribution<std::int64_t>(0, spread - 1)(rng);
  }
  return std::chrono::milliseconds(pauseMinMs.load() + extra);
}

// The deadline of one operation: the budget from now, never past the
// caller's own deadline.
Clock::time_point opDeadline(const ctx::Context& context, std::chrono::nanoseconds budget) {
  if (budget < 1ns) budget = 30s;
  Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);
  // With a budget of 25 s and 10 s left on the context, the result is 10 s from now; a context
  // without a deadline leaves the budget as it is.
  if (auto d = DeadlineOf(context); d && *d < at) at = *d;
  return at;
}

// Reports cancellation when a stop was requested, the operation still had time and the context did
// not end by its own deadline. Everything else counts as deadline exceeded, so a stop caused by a
// timeout is not mistaken for a user's cancel.
errors::Error waitErr(const ctx::Context& context, Clock::time_point deadline) {
  if (context.StopToken().stop_requested() && Clock::now() < deadline && !EndedByDeadline(context)) {
    return devtools::Canceled();
  }
  return devtools::DeadlineExceeded();
}

// Shares the connection but owns its tab: target_ names the tab for closing, session_ addresses
// commands to it. Close is the one method that looks at closed_, so the owner must be done with
// the session before closing it.
class CDPSession final : public BrowserSession, public StoreProductsWaiter {
 public:
  CDPSession(std::shared_ptr<devtools::Connection> conn, std::string target, std::string session)
      : conn_(std::move(conn)), target_(std::move(target)), session_(std::move(session)) {}
  // Can block for up to 3 s while the browser answers.
  ~CDPSession() override { Close(); }

  void Close() override {
    // The exchange lets exactly one caller go on. The close command runs on a background context,
    // because the caller's may already have ended and the tab must still go away; its result is
    // ignored.
    if (closed_.exchange(true)) return;
    if (conn_->IsClosed()) return;
    (void)conn_->Call(ctx::Context::Background(), "", "Target.closeTarget", {{"targetId", target_}},
                      Clock::now() + 3s);
  }

  std::expected<std::string, errors::Error> Evaluate(const ctx::Context& context, const std::string& expression,
                                                     EvalTarget target, std::chrono::nanoseconds budget) override {
    auto v = evaluate(context, expression, target, opDeadline(context, budget));
    if (!v) return std::unexpected(errors::Wrapf("evaluate page expression", v.error()));
    return v;
  }

  std::expected<void, errors::Error> Navigate(const ctx::Context& context, const std::string& url) override {
    if (strutil::Blank(url)) return std::unexpected(errors::New("navigation URL is empty"));
    // The pause comes before the deadline is taken, so it does not use up the 25 s. The settle
    // time after loading does.
    if (!SleepFor(context, randomPause())) return std::unexpected(ContextErr(context));
    Clock::time_point deadline = opDeadline(context, 25s);
    std::string target = normalizeURL(url);
    auto done = navigate(context, target, deadline);
    if (!done) return std::unexpected(errors::Wrapf("navigate " + url, done.error()));
    return {};
  }

  // Moves down by 90% of the window height per pass. A shallow scroll runs the given number of
  // passes; a deep one runs at least 6 unless the page stops growing earlier.
  std::expected<void, errors::Error> Scroll(const ctx::Context& context, int passes, bool deep) override {
    if (passes < 0) passes = 0;
    if (deep && passes < 6) passes = 6;
    std::int64_t maxH = 0;
    std::int64_t maxN = 0;
    int stable = 0;
    for (int i = 0; i < passes; ++i) {
      auto step = Evaluate(context, "window.scrollBy(0, Math.floor(window.innerHeight * 0.9)); true",
                           EvalTarget::kValue, 5s);
      if (!step) return std::unexpected(step.error());
      if (!SleepFor(context, deep ? 1600ms : 800ms)) return std::unexpected(ContextErr(context));
      if (!deep) continue;
      auto m = Evaluate(context,
                        R"js(({h: document.body ? document.body.scrollHeight : 0, n: document.querySelectorAll("section,div,li,img").length}))js",
                        EvalTarget::kValue, 5s);
      // A failed measurement uses up a pass but neither fails the scroll nor changes the stable
      // count.
      if (!m) continue;
      const json parsed = jsonstrict::DecodeOrDiscarded<json>(*m);
      if (!parsed.is_object()) continue;
      std::int64_t h = parsed.value("h", std::int64_t{0});
      std::int64_t n = parsed.value("n", std::int64_t{0});
      // Small changes count as stable: from 5000 to 5030 in height and from 400 to 404 elements is
      // no growth. The maxima still move up, so the next pass is compared with the new values.
      bool grew = h > maxH + 40 || n > maxN + 5;
      stable = grew ? 0 : stable + 1;
      maxH = std::max(maxH, h);
      maxN = std::max(maxN, n);
      // Two stable passes in a row end the scroll, so a single slow load does not. A page with
      // content that never grows stops after the third measured pass.
      if (stable >= 2) break;
    }
    auto top = Evaluate(context, "window.scrollTo(0, 0); true", EvalTarget::kValue, 5s);
    if (!top) return std::unexpected(top.error());
    return {};
  }

  // Polls until the probe is true. Running out of budget is also a success, so callers must not
  // take the result as proof that products are there; just the end of the caller's own context is
  // an error.
  std::expected<void, errors::Error> WaitForStoreProducts(const ctx::Context& context,
                                                          std::chrono::nanoseconds budget) override {
    Timeout wait(context, budget);
    static const std::string probe =
        R"js((function(){ if (document.querySelector('a[href*="product-detail"], a[href*="/product/"]')) return true; var t = document.body ? document.body.innerText : ""; return /(verify you are human|security verification|captcha|access denied|unusual traffic|请完成验证|安全验证|访问受限)/i.test(t); })())js";
    for (;;) {
      auto v = Evaluate(wait.context(), probe, EvalTarget::kValue, 3s);
      // Evaluate returns JSON text, so a boolean arrives as the bare word true. A failed probe is
      // simply tried again.
      if (v && *v == "true") return {};
      if (!SleepFor(wait.context(), 500ms)) {
        // Checks the caller's context, not the derived one, to tell a real stop from the end of
        // the budget.
        if (context.StopToken().stop_requested()) return std::unexpected(ContextErr(context));
        return {};
      }
    }
  }

 private:
  // Returns the value as JSON text, or an error if the call failed, the script threw, or a value
  // was required and none came.
  std::expected<std::string, errors::Error> evaluate(const ctx::Context& context, const std::string& expression,
                                                     EvalTarget target, Clock::time_point deadline) {
    auto reply = conn_->Call(context, session_, "Runtime.evaluate",
                             {{"expression", expression}, {"returnByValue", true}}, deadline);
    if (!reply) {
      if (reply.error().OwnCondition() == errors::Condition::DeadlineExceeded) {
        return std::unexpected(waitErr(context, deadline));
      }
      return std::unexpected(reply.error());
    }
    if (reply->contains("exceptionDetails")) {
      const json& ex = (*reply)["exceptionDetails"];
      std::string text = ex.value("text", std::string("exception"));
      // A thrown Error object has a description with its message, which says more than the general
      // text.
      if (ex.contains("exception") && ex["exception"].contains("description")) {
        text = ex["exception"]["description"].get<std::string>();
      }
      return std::unexpected(errors::New(text));
    }
    const json result = reply->value("result", json::object());
    // An undefined result has no value key and a null one has a null value. Both become "null" for
    // a nullable target and an error otherwise.
    if (!result.contains("value") || result["value"].is_null()) {
      if (target == EvalTarget::kNullable) return std::string("null");
      bool undefined = result.value("type", std::string()) == "undefined";
      return std::unexpected(errors::New(undefined ? "encountered an undefined value" : "encountered a null value"));
    }
    return result["value"].dump();
  }

  // Loads the page in three stages under one deadline: load events of the main document, presence
  // of a body, and the settle time.
  std::expected<void, errors::Error> navigate(const ctx::Context& context, const std::string& url,
                                              Clock::time_point deadline) {
    // Only web pages are opened: a candidate address that names a local
    // file or any other scheme never reaches the tab.
    auto parsed = strutil::ParseURL(url);
    if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https")) {
      return std::unexpected(errors::New("only http and https pages are opened"));
    }
    // Subscribes before sending the command, since events can arrive before its reply is handled.
    // The guard below unsubscribes on every return path.
    auto events = conn_->Subscribe(session_);
    struct Unsub {
      devtools::Connection* c;
      std::shared_ptr<devtools::EventQueue> q;
      ~Unsub() { c->Unsubscribe(q); }
    } unsub{conn_.get(), events};

    auto reply = conn_->Call(context, session_, "Page.navigate", {{"url", url}}, deadline);
    if (!reply) return std::unexpected(reply.error().OwnCondition() == errors::Condition::DeadlineExceeded
                                           ? waitErr(context, deadline)
                                           : reply.error());
    // The command itself can succeed while the load fails, for example on an unknown host; the
    // reason is then in errorText.
    std::string errorText = reply->value("errorText", std::string());
    if (!errorText.empty()) return std::unexpected(errors::New("page load error " + errorText));
    std::string loader = reply->value("loaderId", std::string());
    std::string frame = reply->value("frameId", std::string());
    // No loader id means the navigation stayed within the document, so no load events will follow.
    if (!loader.empty()) {
      // Events of the previous document may still be queued. Load signals count once init has been
      // seen for this loader, because some of them carry no loader id.
      bool initSeen = false;
      errors::Error loadErr;
      bool finished = false;
      while (!finished) {
        auto ev = events->Next(context, deadline);
        if (!ev) {
          if (events->Closed()) return std::unexpected(errors::New("devtools connection closed"));
          return std::unexpected(waitErr(context, deadline));
        }
        const std::string method = ev->value("method", std::string());
        const json params = ev->value("params", json::object());
        if (method == "Page.frameNavigated") {
          const json f = params.value("frame", json::object());
          // Only the top frame has no parentId; its id is kept current for the comparisons below.
          if (!f.contains("parentId")) frame = f.value("id", frame);
        } else if (method == "Page.lifecycleEvent") {
          if (params.value("loaderId", std::string()) == loader) {
            std::string name = params.value("name", std::string());
            if (name == "init") initSeen = true;
            if (name == "load" && initSeen) finished = true;
          }
        } else if (method == "Page.loadEventFired") {
          if (initSeen) finished = true;
        } else if (method == "Page.frameStoppedLoading") {
          if (initSeen && params.value("frameId", std::string()) == frame) finished = true;
        } else if (method == "Page.navigatedWithinDocument") {
          if (params.value("frameId", std::string()) == frame) finished = true;
        } else if (method == "Network.loadingFailed") {
          // The main document's request id equals the loader id, so failed images or scripts do
          // not fail the navigation. The error is kept until loading ends, or ends the wait at
          // once if the request was canceled.
          if (params.value("requestId", std::string()) == loader) {
            loadErr = errors::New("page load error " + params.value("errorText", std::string()));
            if (params.value("canceled", false)) finished = true;
          }
        }
      }
      if (loadErr) return std::unexpected(loadErr);
    }
    // The body element, then a moment for scripts of the page to settle.
    for (;;) {
      auto body = evaluate(context, "!!document.body", EvalTarget::kValue, deadline);
      if (body && *body == "true") break;
      // Evaluation errors are retried until the context stops or time runs out.
      if (!body && (context.StopToken().stop_requested() || Clock::now() >= deadline)) {
        return std::unexpected(waitErr(context, deadline));
      }
      if (Clock::now() + 100ms >= deadline) return std::unexpected(devtools::DeadlineExceeded());
      if (!SleepFor(context, 100ms)) return std::unexpected(ContextErr(context));
    }
    auto settle = std::chrono::milliseconds(settleMs.load());
    // With a settle time of 1000 ms and 400 ms left, this waits the 400 ms and fails, so a
    // successful navigation has had its full settle time.
    if (Clock::now() + settle > deadline) {
      (void)SleepFor(context, deadline - Clock::now());
      return std::unexpected(waitErr(context, deadline));
    }
    if (!SleepFor(context, settle)) return std::unexpected(ContextErr(context));
    return {};
  }

  std::shared_ptr<devtools::Connection> conn_;
  std::string target_;
  std::string session_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void setNavigationPacingForTest(std::chrono::milliseconds min_pause, std::chrono::milliseconds spread,
                                std::chrono::milliseconds settle) {
  pauseMinMs = min_pause.count();
  pauseSpreadMs = spread.count();
  settleMs = settle.count();
}

std::expected<std::unique_ptr<BrowserSession>, errors::Error> openCDPSession(
    const ctx::Context& context, const std::shared_ptr<devtools::Connection>& connection) {
  if (!connection) return std::unexpected(errors::New("browser endpoint is not initialized"));
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  // One 10 s deadline covers all five setup calls together.
  Clock::time_point deadline = Clock::now() + 10s;
  auto created = connection->Call(context, "", "Target.createTarget", {{"url", "about:blank"}}, deadline);
  if (!created) return std::unexpected(errors::Wrapf("create browser tab", created.error()));
  std::string target = created->value("targetId", std::string());
  auto attached =
      connection->Call(context, "", "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, deadline);
  // No CDPSession owns the tab yet, so it has to be closed by hand here.
  if (!attached) {
    (void)connection->Call(ctx::Context::Background(), "", "Target.closeTarget", {{"targetId", target}}, deadline);
    return std::unexpected(errors::Wrapf("create browser tab", attached.error()));
  }
  std::string session = attached->value("sessionId", std::string());
  // From here on the object owns the tab, and an early return closes it through the destructor.
  auto tab = std::make_unique<CDPSession>(connection, target, session);
  for (const char* method : {"Page.enable", "Network.enable"}) {
    auto ok = connection->Call(context, session, method, json::object(), deadline);
    if (!ok) return std::unexpected(errors::Wrapf("create browser tab", ok.error()));
  }
  // Without lifecycle events navigate() would never see init, and an ordinary page load would wait
  // until its deadline.
  auto lifecycle = connection->Call(context, session, "Page.setLifecycleEventsEnabled", {{"enabled", true}}, deadline);
  if (!lifecycle) return std::unexpected(errors::Wrapf("create browser tab", lifecycle.error()));
  return std::unique_ptr<BrowserSession>(std::move(tab));
}

}  // namespace sellbox::competitoranalysis

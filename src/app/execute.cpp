#include "app/execute.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/args_annotations.hpp"
#include "app/chat_analysis_worker.hpp"
#include "app/command_telemetry.hpp"
#include "app/error_normalize.hpp"
#include "app/json_envelope.hpp"
#include "app/local_pipeline.hpp"
#include "app/output_helpers.hpp"
#include "app/precorrections.hpp"
#include "app/recovery_capture.hpp"
#include "app/root.hpp"
#include "app/unknown_guidance.hpp"
#include "backend/kestrel/trace.hpp"
#include "cli/buildinfo.hpp"
#include "cli/prepass.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"
#include "ctx/context.hpp"
#include "errors/display.hpp"
#include "errors/panic.hpp"
#include "logging/logging.hpp"
#include "pipeline/engine.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using Clock = std::chrono::system_clock;

// SIGINT and SIGTERM cancel the invocation's context instead of ending the
// process while Execute runs. The handler only writes to a pipe; a watcher
// thread, started for the one path that observes the context, turns that into
// a stop request.
class SignalWatch {
 public:
  SignalWatch() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    writeEnd().store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &SignalWatch::onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalWatch() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    writeEnd().store(-1);
    if (watcher_.joinable()) {
      // Stop first, then wake the watcher: a wake-up read before the stop
      // request would send it back into read() for good.
      watcher_.request_stop();
      char c = 'q';
      (void)!::write(pipe_[1], &c, 1);
      watcher_.join();
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  ctx::Context context() {
    if (!watcher_.joinable() && pipe_[0] >= 0) {
      int rd = pipe_[0];
      watcher_ = std::jthread([this, rd](std::stop_token st) {
        int flags = ::fcntl(rd, F_GETFL);
        ::fcntl(rd, F_SETFL, flags & ~O_NONBLOCK);
        char c;
        while (!st.stop_requested()) {
          ssize_t n = ::read(rd, &c, 1);
          if (n == 1 && c == 's') {
            source_.request_stop();
          } else if (n == 1 && c == 'q') {
            return;
          } else if (n <= 0 && errno != EINTR) {
            return;
          }
        }
      });
    }
    return ctx::Context::Background().WithStopToken(source_.get_token());
  }

 private:
  static std::atomic<int>& writeEnd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void onSignal(int) {
    int fd = writeEnd().load();
    if (fd >= 0) {
      char c = 's';
      (void)!::write(fd, &c, 1);
    }
  }

  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::stop_source source_;
  std::jthread watcher_;
};

std::string stackOfCurrentException() {
  try {
    throw;
  } catch (const errors::Panic& p) {
    return p.stack();
  } catch (...) {
    // A foreign exception carries no stack of its raise site; the guard's own
    // stack is the best trace left.
    return errors::currentStackTrace(2);
  }
}

int runWorker(const WorkerInvocation& worker, SignalWatch& signals) {
  errors::Error err = worker.error;
  if (!err) err = runChatAnalysisInternalWorker(signals.context(), worker.specPath);
  if (!err) return 0;
  err = ensureStructuredExecutionError(normalizeExecutionError(err));
  writeHumanError(std::cerr, err);
  return errors::ExitCode(err);
}

void printFailure(cobracmd::Command* cmd, const errors::Error& err, const std::string& eventID,
                  errors::Error* counted) {
  if (commandRequestsJSON(cmd)) {
    errors::Error c = writeErrorEnvelopeJSON(cmd, err, eventID);
    if (counted) *counted = c;
    return;
  }
  std::ostream& w = cmd ? cmd->ErrOrStderr() : std::cerr;
  writeHumanError(w, err);
  writeRecoveryEventID(w, eventID);
  if (counted) *counted = err;
}

}  // namespace

errors::Error recoveredPanicError() {
  return errors::NewInternal(
      "internal panic recovered",
      {errors::WithReason("cli_panic"),
       errors::WithHint("Retry the command. If it repeats, inspect CLI logs and telemetry for this request.")});
}

void logRecoveredPanicStack(const std::string& stack) {
  logging::FileLogger handle = logging::Setup(configDirectory());
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::Attr::String("stack", stack));
  if (auto trace = backend::kestrel::BuildCallTrace()) {
    for (const char* key : {"requestId", "messageId", "traceId"}) {
      auto it = trace->find(key);
      if (it == trace->end()) continue;
      std::string v = strutil::Trim(it->second);
      if (!v.empty() && v != "<nil>") attrs.push_back(logging::Attr::String(key, v));
    }
  }
  handle.Logger().Log(logging::Level::Error, "cli_panic_recovered", std::move(attrs));
  (void)handle.Close();
}

void writeHumanError(std::ostream& w, const errors::Error& err) {
  w << "Error: " << errors::PublicMessage(err);
  const errors::Structured* s = err.Find();
  if (!s) {
    w << "\n" << std::flush;
    return;
  }
  w << " (error_layer=" << s->Layer << " error_phase=" << s->Phase << " reason=" << s->Reason
    << " exit_code=" << errors::ExitCode(err);
  std::string operation = s->Operation;
  if (operation.empty() && s->Layer == "mcp") operation = "tools/call";
  if (!operation.empty()) w << " operation=" << operation;
  if (!s->ServerDiag.ServerErrorCode.empty()) w << " server_error_code=" << s->ServerDiag.ServerErrorCode;
  if (!s->ServerDiag.TraceID.empty()) w << " trace_id=" << s->ServerDiag.TraceID;
  w << ")\n";
  nlohmann::ordered_json payload = errors::PayloadWithDetail(err, "compact");
  auto next = payload.find("next_action");
  if (next != payload.end() && next->is_string() && !next->get<std::string>().empty()) {
    w << "Next action: " << next->get<std::string>() << "\n";
  }
  w.flush();
}

int executeRoot(cobracmd::Command* root) {
  if (!root) return 0;
  struct Cleanup {
    cobracmd::Command* root;
    ~Cleanup() {
      clearNormalizedArgs(root);
      cli::ClearDynamicJSONFileSnapshot(root);
    }
  } cleanup{root};

  std::vector<std::string> requested = requestedArgsFromCommand(root);
  if (!requested.empty() && !normalizedArgsFromCommand(root).has_value()) {
    std::vector<std::string> repaired = normalizePreParseCommandPath(*root, requested);
    if (repaired != requested) root->SetArgs(repaired);
    setNormalizedArgs(root, repaired);
  }

  const auto start = Clock::now();
  cobracmd::Command::ExecResult result;
  try {
    result = root->ExecuteC();
  } catch (...) {
    logRecoveredPanicStack(stackOfCurrentException());
    cobracmd::Command* cmd = result.command ? result.command : root;
    errors::Error err = recoveredPanicError();
    std::string eventID = captureRecoverySnapshot(cmd, err);
    printFailure(cmd, err, eventID, nullptr);
    int code = errors::ExitCode(err);
    reportCommandTelemetryWithPhase(cmd, start, Clock::now(), code, err, "internal");
    return code;
  }

  if (!result.error) {
    reportCommandTelemetry(result.command ? result.command : root, start, Clock::now(), 0, {});
    return 0;
  }
  cobracmd::Command* cmd = result.command ? result.command : root;
  errors::Error err = result.error;
  if (errors::Error stored = dynamicBootstrapError(cmd, err)) err = stored;
  err = normalizeExecutionErrorWithCommand(cmd, err);
  err = augmentUnknownCommandWithDynamicBootstrapContext(cmd, err);
  err = ensureStructuredExecutionError(err);
  std::string eventID = captureRecoverySnapshot(cmd, err);
  errors::Error counted = err;
  printFailure(cmd, err, eventID, &counted);
  int code = errors::ExitCode(counted);
  reportCommandTelemetry(cmd, start, Clock::now(), code, counted);
  return code;
}

int Execute(const std::vector<std::string>& processArgs) {
  const auto start = Clock::now();
  SignalWatch signals;
  try {
    std::vector<std::string> requested = rewriteLegacyPublishflowArgs(processArgs);
    WorkerInvocation worker = parseChatAnalysisWorkerInvocation(requested);
    if (worker.isWorker) return runWorker(worker, signals);

    std::unique_ptr<pipeline::Engine> engine = newPipelineEngine();
    GlobalFlags preparsed = preparseBootstrapFlags(requested);
    std::unique_ptr<RootBundle> bundle = newRootCommandWithBootstrapFlags(engine.get(), &preparsed, requested);
    cobracmd::Command* root = bundle->root.get();
    auto corrected = applyPreParseCorrections(*root, engine.get(), requested);
    if (corrected) {
      root->SetArgs(*corrected);
      setNormalizedArgs(root, *corrected);
    } else {
      // The corrections failed: the parser gets the arguments as typed and
      // executeRoot repairs the command path itself.
      root->SetArgs(requested);
    }
    setRequestedArgs(root, requested);
    return executeRoot(root);
  } catch (...) {
    logRecoveredPanicStack(stackOfCurrentException());
    errors::Error err = recoveredPanicError();
    writeHumanError(std::cerr, err);
    reportBootstrapPanicTelemetry(start, Clock::now(), err);
    return errors::ExitCode(err);
  }
}

}  // namespace sellbox::app

// How one invocation runs from arguments to exit code: the root is built and executed under a signal watch, and
// every failure (error, exception, out of memory, interrupt) ends in exactly one printed outcome. A signal cancels
// the context; the watcher ends the process after a grace period or at a second signal, printing the envelope
// itself, which is safe because every state file is written whole by rename.
#include "app/execute.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/frame/args_annotations.hpp"
#include "app/chatanalysis/chat_analysis_worker.hpp"
#include "app/command_telemetry.hpp"
#include "app/frame/output/error_normalize.hpp"
#include "app/frame/interrupt_grace.hpp"
#include "ctx/write_window.hpp"
#include "app/frame/catalog/heap_tuning.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/reasons.hpp"
#include "app/system/local_pipeline.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/repair/precorrections.hpp"
#include "app/recovery_capture.hpp"
#include "app/root.hpp"
#include "app/frame/output/unknown_guidance.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "cli/buildinfo.hpp"
#include "cli/prepass.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"
#include "ctx/context.hpp"
#include "errors/display.hpp"
#include "errors/panic.hpp"
#include "errors/rate_limit.hpp"
#include "errors/secrets.hpp"
#include "logging/logging.hpp"
#include "output/filters.hpp"
#include "pathutils/pathutils.hpp"
#include "pipeline/engine.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::app {
namespace {

using Clock = std::chrono::system_clock;

// SIGINT and SIGTERM cancel the invocation's context instead of ending the
// process while Execute runs. The handler only records the signal and writes
// to a pipe; a watcher thread turns that into a stop request. For commands
// (not the internal worker) the watcher also ends the process when the
// command has not finished a grace period after the first signal, and the
// handler ends it at a second signal: work inside one library call or system
// call cannot observe the context, and every state file is written to a
// temporary file and renamed, so an exit at any point leaves whole files.
//
// When the grace period ends, or at a second signal once the watcher runs,
// the watcher thread (not the handler, which may not allocate) prints the
// interrupted command's error envelope before the process ends, so a caller
// reading standard output in JSON mode always gets one.
//
// The watcher thread is started (armed) only once something may wait: a
// catalog load or a command other than those that print built-in text; a
// thread's start and join cost more than printing the version. A signal
// before that waits in the pipe for the watcher, and a second one still ends
// the process at once.
class SignalWatch {
 public:
  SignalWatch() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    received().store(0);
    count().store(0);
    outcome().store(kRunning);
    forceOnSecond().store(false);
    writeEnd().store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &SignalWatch::onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ~SignalWatch() {
    // The handlers stay: a signal after the invocation's outcome is settled
    // must not turn it into a death by signal on the way out; from here on it
    // is only recorded.
    forceOnSecond().store(false);
    writeEnd().store(-1);
    if (watcher_.joinable()) {
      // Stop first, then wake the watcher: a wake-up read before the stop
      // request would send it back to waiting for good.
      watcher_.request_stop();
      char c = 'q';
      (void)!::write(pipe_[1], &c, 1);
      watcher_.join();
    }
    // A handler on another thread may have read the write end just before
    // it was withdrawn: its byte would go to whatever reuses the number.
    while (inHandler().load() != 0) std::this_thread::yield();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  // The signal-aware context. With `forceExit` the process is ended a grace
  // period after the first signal, or at the second, with its exit code. The
  // context observes signals once the watch is armed.
  ctx::Context context(bool forceExit) {
    forceExit_ = forceExit;
    forceOnSecond().store(forceExit);
    return ctx::Context::Background().WithStopToken(source_.get_token());
  }

  // Starts the watcher thread; later calls do nothing. Main thread only.
  void arm() {
    if (watcher_.joinable() || pipe_[0] < 0) return;
    const bool forceExit = forceExit_;
    int rd = pipe_[0];
    watcher_ = std::jthread([this, rd, forceExit](std::stop_token st) { watch(st, rd, forceExit); });
  }

  // The first signal received since the watch began, or 0.
  static int signalReceived() { return received().load(); }
  static int exitCodeFor(int sig) { return 128 + sig; }

  // Who prints the invocation's outcome: the main thread once the command
  // returns, or the watcher when it ends the process first. Only one of them
  // may, or a caller gets two envelopes, or none when the watcher ends the
  // process while the main thread is still writing its own.
  //
  // The main thread's claim; false when the watcher has it (and is ending the
  // process).
  static bool claimOutcome() {
    int expected = kRunning;
    return outcome().compare_exchange_strong(expected, kMainPrinting) || expected != kWatcherPrinting;
  }
  // The main thread's outcome is out; a forced end from here on exits with
  // its code and prints nothing more.
  static void outcomeWritten(int code) {
    settledCode().store(code);
    outcome().store(kMainWritten);
  }

 private:
  static std::atomic<int>& writeEnd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static std::atomic<int>& received() {
    static std::atomic<int> sig{0};
    return sig;
  }
  // Handlers running now, which may still write to the pipe.
  static std::atomic<int>& inHandler() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<bool>& forceOnSecond() {
    static std::atomic<bool> on{false};
    return on;
  }

  static std::atomic<bool>& watching() {
    static std::atomic<bool> on{false};
    return on;
  }

  static constexpr int kRunning = 0;
  static constexpr int kMainPrinting = 1;
  static constexpr int kMainWritten = 2;
  static constexpr int kWatcherPrinting = 3;
  static std::atomic<int>& outcome() {
    static std::atomic<int> state{kRunning};
    return state;
  }
  static std::atomic<int>& settledCode() {
    static std::atomic<int> code{0};
    return code;
  }

  // Async-signal-safe: atomics, write and _exit only.
  static void onSignal(int sig) {
    inHandler().fetch_add(1);
    struct Leave {
      ~Leave() { inHandler().fetch_sub(1); }
    } leave;
    int expected = 0;
    received().compare_exchange_strong(expected, sig);
    const bool second = count().fetch_add(1) >= 1;
    int fd = writeEnd().load();
    if (second && forceOnSecond().load()) {
      // The watcher prints the envelope and ends the process; without one
      // nothing is running that could have printed anything.
      if (fd < 0 || !watching().load()) endNow();
      char c = 'f';
      (void)!::write(fd, &c, 1);
      return;
    }
    if (fd >= 0) {
      char c = 's';
      (void)!::write(fd, &c, 1);
    }
  }

  [[noreturn]] static void endNow() {
    static constexpr char kLine[] = "Error: interrupted; stopped without waiting for the running step\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(exitCodeFor(received().load()));
  }

  void watch(const std::stop_token& st, int rd, bool forceExit) {
    watching().store(true);
    struct Unwatch {
      ~Unwatch() { watching().store(false); }
    } unwatch;
    bool stopping = false;
    // The interrupt's cancellation, held back while a remote write already
    // sent waits for its answer (the grace deadline still ends it all).
    bool holding = false;
    auto deadline = std::chrono::steady_clock::time_point::max();
    while (!st.stop_requested()) {
      if (holding && ctx::OpenWrites() == 0) {
        holding = false;
        source_.request_stop();
      }
      int timeout = -1;
      if (stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) endWithEnvelope();
        timeout = static_cast<int>(left.count()) + 1;
      }
      if (holding) timeout = timeout < 0 ? kWriteCheck : std::min(timeout, kWriteCheck);
      pollfd p{rd, POLLIN, 0};
      int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      char c;
      ssize_t got = ::read(rd, &c, 1);
      if (got == 1 && c == 'q') return;
      if (got == 1 && c == 'f' && forceExit) endWithEnvelope();
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (got == 1 && c == 's' && !stopping && !holding) {
        ctx::StopNewWrites();
        if (ctx::OpenWrites() == 0) {
          source_.request_stop();
        } else {
          holding = true;
        }
        if (forceExit) {
          stopping = true;
          deadline = std::chrono::steady_clock::now() + interruptGrace();
        }
      }
    }
  }

  // Watcher thread only: the running command's error envelope (or human
  // error line), then the end of the process with the signal's exit code.
  [[noreturn]] static void endWithEnvelope();

  // How often a held-back cancellation looks whether the writes are done.
  static constexpr int kWriteCheck = 5;

  int pipe_[2] = {-1, -1};
  bool forceExit_ = true;
  std::stop_source source_;
  std::jthread watcher_;
};

// The watch of the running Execute, for armInterruptWatch.
std::atomic<SignalWatch*>& currentWatch() {
  static std::atomic<SignalWatch*> watch{nullptr};
  return watch;
}

// A bare cancellation left by a signal is reported with the reason of an
// interrupted wait rather than as an unclassified failure.
errors::Error classifySignalCancellation(const errors::Error& err) {
  if (!err || SignalWatch::signalReceived() == 0 || err.Find() != nullptr) return err;
  if (!errors::Is(err, errors::Condition::Canceled)) return err;
  return errors::NewInternal("interrupted: " + err.Text(),
                             {errors::WithReason(reasons::kCliWaitCancelled), errors::WithCause(err)});
}

// The printed error of a command stopped by a signal carries the signal's
// exit code (130, 143), as the process's status does.
errors::Error withSignalExitCode(const errors::Error& err) {
  const int sig = SignalWatch::signalReceived();
  if (!err || sig == 0) return err;
  const errors::Structured* s = err.Find();
  if (!s) return err;
  errors::Structured record = *s;
  record.ExitCode = SignalWatch::exitCodeFor(sig);
  record.explicitExitCode = true;
  return errors::FromStructured(std::move(record));
}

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
  if (!err) {
    const ctx::Context context = signals.context(false);
    signals.arm();
    err = runChatAnalysisInternalWorker(context, worker.specPath);
  }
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

// The command whose run an interrupt stops, once it is known.
std::atomic<cobracmd::Command*>& runningCommand() {
  static std::atomic<cobracmd::Command*> cmd{nullptr};
  return cmd;
}

void SignalWatch::endWithEnvelope() {
  int expected = kRunning;
  if (!outcome().compare_exchange_strong(expected, kWatcherPrinting)) {
    // The main thread is writing the outcome: let it finish (briefly, it is
    // one envelope), then end with its code, as the outcome says.
    const auto deadline = std::chrono::steady_clock::now() + kDefaultInterruptGrace;
    while (outcome().load() != kMainWritten && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int code = outcome().load() == kMainWritten ? settledCode().load() : exitCodeFor(received().load());
    // The outcome may still be held by the masking stream buffers.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }
  cobracmd::Command* cmd = runningCommand().exchange(nullptr);
  if (cmd == nullptr) endNow();
  const int code = exitCodeFor(received().load());
  try {
    // A remote write still on its way may have reached the service: its
    // unknown outcome (check first, its claim named) is the answer, never
    // a plain rerun.
    std::optional<errors::Error> inFlight = writeclaim::StoppedInFlightError();
    errors::Error err = withSignalExitCode(
        inFlight ? *inFlight
                 : errors::NewInternal(
                       "interrupted: the command did not stop within the grace period and was ended without a result",
                       {errors::WithReason(reasons::kCliWaitCancelled),
                        errors::WithHint("Rerun the command when it may run to its end; files it writes are replaced "
                                         "whole, so none was left half written."),
                        errors::WithCause(errors::WithCondition("context canceled", errors::Condition::Canceled))}));
    printFailure(cmd, err, "", nullptr);
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
    // Out of memory, most likely: the fixed line below still tells.
    endNow();
  }
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void armInterruptWatch(cobracmd::Command* running) {
  if (running != nullptr) runningCommand().store(running);
  if (SignalWatch* watch = currentWatch().load()) watch->arm();
}

namespace {

// The root arms the watch through the hook it declares.
[[maybe_unused]] const bool interruptArmInstalled = (SetInterruptArm(&armInterruptWatch), true);

}  // namespace

namespace {

// Address space held back from the start, given up at the first allocation
// that fails: the unwinding that follows (a JSON value's destructor
// allocates) and the envelope printed then need a little memory of their own,
// and without it the process would abort with nothing printed.
constexpr std::size_t kOutOfMemoryReserve = 4u << 20;
void* outOfMemoryReserve = nullptr;

void releaseOutOfMemoryReserve() {
  std::free(outOfMemoryReserve);
  outOfMemoryReserve = nullptr;
}

[[noreturn]] void failAllocationAfterReserve() {
  releaseOutOfMemoryReserve();
  throw std::bad_alloc();
}

// The error of a command that ran out of memory: no fault of the code, so it
// names its cause and what helps, with the exit code of an internal failure.
errors::Error outOfMemoryError() {
  return errors::NewInternal(
      "out of memory: the command could not allocate what it needed and stopped without a result",
      {errors::WithReason(reasons::kCliInternalError),
       errors::WithHint("Free memory, or give the command a smaller input (split a large file), then retry.")});
}

// The guard's error for the exception being handled.
errors::Error errorOfCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return outOfMemoryError();
  } catch (const errors::Raised& raised) {
    return raised.error();
  } catch (...) {
    return recoveredPanicError();
  }
}

// An exception that escapes a thread of a command ends the process through
// std::terminate; the running command's envelope is printed first.
[[noreturn]] void terminateWithEnvelope() {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    releaseOutOfMemoryReserve();
    try {
      errors::Error err = std::current_exception() ? errorOfCurrentException() : recoveredPanicError();
      if (cobracmd::Command* cmd = runningCommand().exchange(nullptr)) {
        printFailure(cmd, err, "", nullptr);
      } else {
        writeHumanError(std::cerr, err);
      }
      std::cout.flush();
      std::cerr.flush();
    } catch (...) {
    }
  }
  std::fflush(nullptr);
  ::_exit(errors::ExitCode(recoveredPanicError()));
}

}  // namespace

errors::Error recoveredPanicError() {
  return errors::NewInternal(
      "internal panic recovered",
      {errors::WithReason(reasons::kCliPanic),
       errors::WithHint("Retry the command. If it repeats, inspect CLI logs and telemetry for this request.")});
}

void logRecoveredPanicStack(const std::string& stack, const std::string& configDir) {
  logging::FileLogger handle = logging::Setup(configDir);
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

int executeRoot(cobracmd::Command* root, const std::string& configDir) {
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
  struct NotRunning {
    ~NotRunning() {
      // The watcher that took the outcome prints it and ends the process.
      while (!SignalWatch::claimOutcome()) ::pause();
      runningCommand().store(nullptr);
    }
  };
  try {
    NotRunning done;
    result = root->ExecuteC();
  } catch (...) {
    logRecoveredPanicStack(stackOfCurrentException(), configDir);
    cobracmd::Command* cmd = result.command ? result.command : root;
    errors::Error err = errorOfCurrentException();
    std::string eventID = captureRecoverySnapshot(cmd, err, configDir);
    printFailure(cmd, err, eventID, nullptr);
    int code = errors::ExitCode(err);
    SignalWatch::outcomeWritten(code);
    reportCommandTelemetryWithPhase(cmd, configDir, start, Clock::now(), code, err, "internal");
    return code;
  }

  if (!result.error) {
    // Claims its writes could not settle are said now: the answer is out.
    (void)writeclaim::EndRun({}, (result.command ? result.command : root)->ErrOrStderr());
    SignalWatch::outcomeWritten(0);
    reportCommandTelemetry(result.command ? result.command : root, configDir, start, Clock::now(), 0, {});
    return 0;
  }
  cobracmd::Command* cmd = result.command ? result.command : root;
  errors::Error err = result.error;
  if (errors::Error stored = dynamicBootstrapError(cmd, err)) err = stored;
  err = normalizeExecutionErrorWithCommand(cmd, err);
  err = augmentUnknownCommandWithDynamicBootstrapContext(cmd, err);
  err = classifySignalCancellation(err);
  err = ensureStructuredExecutionError(err);
  // An answer that could not be written after a write was made says that
  // the write was made, on every road.
  err = writeclaim::EndRun(err, cmd->ErrOrStderr());
  // A limit a command met is the limit it ends with, whatever step met it.
  err = errors::EndingOfRateLimit(err);
  err = withSignalExitCode(err);
  std::string eventID = captureRecoverySnapshot(cmd, err, configDir);
  errors::Error counted = err;
  printFailure(cmd, err, eventID, &counted);
  int code = errors::ExitCode(counted);
  SignalWatch::outcomeWritten(code);
  reportCommandTelemetry(cmd, configDir, start, Clock::now(), code, counted);
  return code;
}

int Execute(const std::vector<std::string>& processArgs) {
  const auto start = Clock::now();
  std::set_terminate(terminateWithEnvelope);
  if (outOfMemoryReserve == nullptr) {
    outOfMemoryReserve = std::malloc(kOutOfMemoryReserve);
    std::set_new_handler(failAllocationAfterReserve);
  }
  SignalWatch signals;
  struct CurrentWatch {
    explicit CurrentWatch(SignalWatch* w) { currentWatch().store(w); }
    ~CurrentWatch() { currentWatch().store(nullptr); }
  } current{&signals};
  // Secrets handed over in the environment are masked from the first line
  // printed and kept from every child that is not this program.
  errors::RegisterEnvironmentSecrets();
  try {
    std::vector<std::string> requested = rewriteLegacyPublishflowArgs(processArgs);
    WorkerInvocation worker = parseChatAnalysisWorkerInvocation(requested);
    if (worker.isWorker) return runWorker(worker, signals);
    if (shortRunInvocation(requested)) allowHeapTuningForShortRun();

    // Commands, catalog loading and --jq evaluation all observe interrupts.
    const ctx::Context interruptible = signals.context(true);
    cli::SetCommandContext(interruptible);
    output::SetJQInterrupt(interruptible.StopToken());
    struct ContextReset {
      ~ContextReset() {
        output::SetJQInterrupt({});
        cli::SetCommandContext(ctx::Context::Background());
      }
    } contextReset;
    std::unique_ptr<pipeline::Engine> engine = newPipelineEngine();
    GlobalFlags preparsed = preparseBootstrapFlags(requested);
    std::unique_ptr<RootBundle> bundle = newRootCommandWithBootstrapFlags(engine.get(), &preparsed, requested);
    // Work far below the command (the download's workers) logs through it,
    // and finds the configuration folder the root resolved.
    ctx::Context command = pathutils::WithConfigDir(interruptible, bundle->configFound);
    if (bundle->log) command = logging::WithLogger(command, bundle->log->Logger());
    cli::SetCommandContext(command);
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
    return executeRoot(root, bundle->configDir);
  } catch (...) {
    // A panic before the root stood: the folder is resolved here, once.
    logRecoveredPanicStack(stackOfCurrentException(), configDirectory());
    errors::Error err = errorOfCurrentException();
    writeHumanError(std::cerr, err);
    reportBootstrapPanicTelemetry(start, Clock::now(), err);
    return errors::ExitCode(err);
  }
}

}  // namespace sellbox::app

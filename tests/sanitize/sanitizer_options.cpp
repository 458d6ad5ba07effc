// Run-time options of the sanitized build, linked into every executable of it.
//
// They are compiled in rather than read from ASAN_OPTIONS alone because the
// end-to-end tests start the program with an environment of their own, and
// the program starts copies of itself (workers, detached jobs) whose
// environment it controls: every process must stop at its first finding all
// the same. The environment variables still override these.
//
// A finding aborts the process (SIGABRT), an exit status no test expects. The
// programs the end-to-end tests start (SELLBOX_SANITIZE_REPORT_DIR defined)
// also write each report to a file there, so that a finding in a process
// whose failure a test expects, or whose standard error nobody reads, still
// fails the run.

#ifndef SELLBOX_SANITIZE_SUPPRESSIONS
#error "SELLBOX_SANITIZE_SUPPRESSIONS must name the leak suppressions file"
#endif

#ifdef SELLBOX_SANITIZE_REPORT_DIR
#define SELLBOX_SANITIZE_LOG ":log_path=" SELLBOX_SANITIZE_REPORT_DIR "/report"
#else
#define SELLBOX_SANITIZE_LOG ""
#endif

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
         ":detect_stack_use_after_return=1" SELLBOX_SANITIZE_LOG;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1" SELLBOX_SANITIZE_LOG;
}

// __tls_get_addr is not intercepted: the leak checker's tracer crashed
// walking the dynamic TLS ranges the interceptor recorded for a library loaded
// at run time (the PDF form library). Those blocks come from the dynamic
// linker's allocations, which stay roots, so no leak check is lost.
__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "suppressions=" SELLBOX_SANITIZE_SUPPRESSIONS ":print_suppressions=0:intercept_tls_get_addr=0";
}

}  // extern "C"

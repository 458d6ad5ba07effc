#include "bootstrap/stdio/stdio.hpp"

#include <csignal>
#include <iostream>

#include "application/system/system.hpp"
#include "errors/error.hpp"
#include "transport/stdio/stdio.hpp"

namespace sellbox::bootstrap::stdio {

int execute(const ctx::Context& context, std::istream& in, std::ostream& out, std::ostream* err,
            const BuildInfo& build) {
  auto service = application::system::NewService({build.Version, build.Commit, build.Built});
  errors::Error e = transport::stdio::Serve(context, &in, &out, service.get());
  if (!e || errors::Is(e, errors::Condition::Canceled)) return 0;
  if (err) *err << "sellbox stdio: " << e.Text() << "\n" << std::flush;
  return 70;
}

int Execute(const std::string& version, const std::string& commit, const std::string& built) {
  // A host that closes its end of standard output must see the write fail
  // and the service end with that failure, not the process killed by SIGPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return execute(ctx::Context::Background(), std::cin, std::cout, &std::cerr, BuildInfo{version, commit, built});
}

}  // namespace sellbox::bootstrap::stdio

#include "bootstrap/stdio/stdio.hpp"

#include <iostream>

#include "errors/error.hpp"

namespace sellbox::bootstrap::stdio {
namespace {

// The protocol service (handshake, health) is not part of this build yet;
// serving fails at once so the host sees one clear line and exit code 70.
errors::Error serve(const ctx::Context&, std::istream&, std::ostream&, const BuildInfo&) {
  return errors::New("stdio service is not available in this build");
}

}  // namespace

int execute(const ctx::Context& context, std::istream& in, std::ostream& out, std::ostream* err,
            const BuildInfo& build) {
  errors::Error e = serve(context, in, out, build);
  if (!e || errors::Is(e, errors::Condition::Canceled)) return 0;
  if (err) *err << "sellbox stdio: " << e.Text() << "\n" << std::flush;
  return 70;
}

int Execute(const std::string& version, const std::string& commit, const std::string& built) {
  return execute(ctx::Context::Background(), std::cin, std::cout, &std::cerr, BuildInfo{version, commit, built});
}

}  // namespace sellbox::bootstrap::stdio

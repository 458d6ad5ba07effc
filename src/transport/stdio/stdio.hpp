// The stdio protocol server: newline-delimited JSON requests from a host
// process, one response line each, served one after another.
//
// Version 1 offers "system.handshake" and "system.health". The handshake
// also fixes how later request lines are encoded (UTF-8, UTF-16 detected at
// the start of the stream, or GB18030 when the host asks for it); responses
// are always UTF-8. Failures of a request are answered in-band and serving
// goes on.
#pragma once

#include <iosfwd>

#include "application/system/system.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::transport::stdio {

// Serves `input` until it ends, then returns no error. Returns the context's
// cancellation when it is done (checked before and after each read; a read
// that waits for input is not interrupted), and the failure of a response
// that cannot be written or flushed. A null input counts as empty, a null
// output discards everything; a null service answers every request with an
// internal error. Runs on the caller's thread.
[[nodiscard]] errors::Error Serve(const ctx::Context& context, std::istream* input, std::ostream* output,
                                  application::system::Service* service);

}  // namespace sellbox::transport::stdio

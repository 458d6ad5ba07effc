// One asynchronous Asio step run to its end on a private io_context: the
// blocking style of the WebSocket client and the loopback server, with time-
// outs from the stream's own timer and a stop token that cancels the step.
// Included by .cpp files only (it brings Asio).
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <stop_token>
#include <utility>

namespace sellbox::transport::internal {

// `start(done)` begins one operation whose completion calls done(ec); `cancel`
// runs on the loop when the token is stopped meanwhile.
template <class Start, class Cancel>
boost::system::error_code runAsioStep(boost::asio::io_context& ioc, const std::stop_token& token, Cancel cancel,
                                      Start start) {
  boost::system::error_code result;
  bool done = false;
  start([&result, &done](boost::system::error_code e) {
    result = e;
    done = true;
  });
  ioc.restart();
  {
    std::stop_callback onStop(token, [&ioc, cancel] { boost::asio::post(ioc, cancel); });
    ioc.run();
  }
  // A stop callback posted after the step finished must not be left for the
  // next step.
  ioc.restart();
  ioc.poll();
  if (!done) result = boost::asio::error::operation_aborted;
  return result;
}

}  // namespace sellbox::transport::internal

/*
 * Runs each code through NewError and checks the text, then wraps the error and checks that the
 * typed record still carries the code unchanged.
 */
#include "localgateway/error.hpp"

#include <gtest/gtest.h>

namespace sellbox::localgateway {
namespace {

// The last two cases pin the fallback: an empty code and a wrongly capitalised one both read as an
// invalid response, yet the record keeps them as given.
TEST(LocalGatewayError, MessageFollowsCodeAndRecordIsFoundThroughWrapping) {
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"invalid_config", "local gateway client configuration is invalid"},
      {"auth_unavailable", "local gateway authentication is unavailable"},
      {"request_rejected", "local gateway request was rejected"},
      {"response_too_large", "local gateway response is too large"},
      {"gateway_unavailable", "local gateway is unavailable"},
      {"", "local gateway response is invalid"},
      {"Gateway_Unavailable", "local gateway response is invalid"},
  };
  for (const auto& c : cases) {
    const errors::Error err = NewError(c.code);
    EXPECT_EQ(err.Text(), c.message) << c.code;
    const Error* found = errors::As<Error>(errors::Wrapf("call gateway", err));
    // Stops the test here, as the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.code;
    EXPECT_EQ(found->Code, c.code);
  }
}

}  // namespace
}  // namespace sellbox::localgateway

// Tests of the stdio protocol served end to end: each malformed request's exact answer and cause, the handshake then
// health, response shape, frame limits and delimiters, and stream encodings (UTF-16, GB18030). Input is served from
// a string, or through TrickleBuf one byte per read as a pipe would; the session must go on after every fault.
#include "transport/stdio/stdio.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonstrict/json.hpp"
#include "transport/stdio/internal/request.hpp"

namespace sellbox::transport::stdio {
namespace {

using jsonstrict::Value;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Written out instead of taken from kMaxFrameBytes, so a changed server limit makes the size tests
// fail.
constexpr std::size_t kLimit = 1048576;
// Ends in a line feed, so requests can be joined by plain concatenation. The id "h" marks its
// answer.
const std::string kHandshake =
    R"({"version":1,"id":"h","method":"system.handshake","payload":{"client_name":"tester"}})"
    "\n";
// Serves as a probe throughout: it succeeds only when the session is open and the stream is still
// cut at the right places, and its answer carries "k".
const std::string kHealth = R"({"version":1,"id":"k","method":"system.health","payload":{}})"
                            "\n";

// Hands out its text one byte per read and never reports more as ready,
// the way standard input behaves over a pipe. At the end of the text it
// reports end of input, or with `failAtEnd` fails the read instead.
class TrickleBuf : public std::streambuf {
 public:
  explicit TrickleBuf(std::string text, bool failAtEnd = false) : text_(std::move(text)), failAtEnd_(failAtEnd) {}

 protected:
  // The read area is a single character, so the next byte needs another call. This makes the
  // reader meet every boundary, such as the one between CR and LF.
  int_type underflow() override {
    if (pos_ >= text_.size()) {
      // The server reads from the stream buffer directly, not through the istream, so the
      // exception reaches the frame reader and is not turned into a stream flag.
      if (failAtEnd_) throw std::runtime_error("device gone");
      return traits_type::eof();
    }
    // The byte lives in a member because the read area set on the next line must stay valid after
    // the return.
    ch_ = text_[pos_++];
    setg(&ch_, &ch_, &ch_ + 1);
    // to_int_type keeps the byte 0xFF apart from the end of input; the UTF-16 marks contain that
    // byte.
    return traits_type::to_int_type(ch_);
  }

 private:
  std::string text_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
  char ch_ = 0;
};

// Refuses every byte written.
class FailingWriteBuf : public std::streambuf {
 protected:
  // No write area is ever set, so the first character written already lands here and the stream
  // turns bad.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

// Fixed version, commit and build time; the expected handshake answers repeat these three texts
// literally.
std::unique_ptr<application::system::Service> testService() {
  return application::system::NewService({"v9.8.7", "c0ffee1", "2026-09-17T07:32:52Z"});
}

// `raw` holds the exact output for byte comparisons, `lines` the same output parsed, one entry per
// response, and `err` what Serve returned.
struct Served {
  std::string raw;
  std::vector<Value> lines;
  errors::Error err;
};

// Takes any stream and service, null included; the tests that need a special stream, service or
// context call it directly.
Served serveStream(std::istream& in, application::system::Service* service, const ctx::Context& context = {}) {
  std::ostringstream out;
  Served s;
  s.err = Serve(context, &in, &out, service);
  s.raw = out.str();
  std::istringstream lines(s.raw);
  // The line feed after the last response starts no further line, so the size of `lines` is the
  // number of responses.
  for (std::string line; std::getline(lines, line);) s.lines.push_back(Value::parse(line));
  return s;
}

// Opens a new session with a new service for each call. `trickle` changes only how the bytes
// arrive, so both settings must give the same answers.
Served serve(const std::string& input, bool trickle = false) {
  auto service = testService();
  if (trickle) {
    // Declared before the stream that points to it, so it is destroyed after that stream.
    TrickleBuf buf(input);
    std::istream in(&buf);
    return serveStream(in, service.get());
  }
  std::istringstream in(input);
  return serveStream(in, service.get());
}

// Works for ASCII only, where the high byte is zero: "{" becomes 7B 00 in little-endian order and
// 00 7B in big-endian order. It adds no byte order mark; the tests put that in front themselves.
std::string utf16(std::string_view ascii, bool little) {
  std::string out;
  for (char c : ascii) {
    if (little) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// A health request (refused before the handshake, but served with its id)
// whose counted size is exactly `size` bytes.
std::string requestOfSize(std::size_t size) {
  // The head has 19 bytes and the tail 40, so for 1048576 the id is filled with 1048517 times "x".
  // `size` must be at least 59, since the subtraction is unsigned and would wrap around.
  const std::string head = R"({"version":1,"id":")";
  const std::string tail = R"(","method":"system.health","payload":{}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The reason and subreason must match exactly, but the message only at its end, because validation
// errors put a general prefix in front of it.
void expectError(const Value& line, const std::string& reason, const std::string& subreason,
                 const std::string& message) {
  EXPECT_FALSE(line.at("success").get<bool>()) << line.dump();
  const Value& err = line.at("error");
  EXPECT_EQ(err.at("reason"), reason) << line.dump();
  // An empty `subreason` demands that the key is missing altogether, not merely that it is empty.
  if (subreason.empty()) {
    EXPECT_FALSE(err.contains("subreason")) << line.dump();
  } else {
    // Reading with a default makes a missing subreason show up as a mismatch with the whole line
    // printed, instead of an exception.
    EXPECT_EQ(err.value("subreason", ""), subreason) << line.dump();
  }
  EXPECT_THAT(err.at("message").get<std::string>(), EndsWith(message)) << line.dump();
}

// One bad request and its expected answer. `line` has no line feed, the test adds it; `message` is
// the end of the expected text.
struct FailureCase {
  std::string name;
  bool afterHandshake;
  std::string line;
  std::string reason;
  std::string subreason;
  std::string message;
  std::string id;  // empty: no id in the response
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AnswerWithTheStructuredError) {
  const FailureCase& c = GetParam();
  // The input is an optional handshake, the bad line and then a health request, which shows
  // whether the session survived.
  const Served s = serve((c.afterHandshake ? kHandshake : "") + c.line + "\n" + kHealth);
  ASSERT_FALSE(s.err) << s.err.Text();
  // Skips the handshake's own answer: the bad line is answered at index 1 after a handshake and at
  // index 0 without one.
  const std::size_t first = c.afterHandshake ? 1 : 0;
  // Exactly one answer per request: three with the handshake, two without. A fault that produced
  // two lines or swallowed the next request would fail here.
  ASSERT_EQ(s.lines.size(), first + 2) << s.raw;
  const Value& line = s.lines[first];
  expectError(line, c.reason, c.subreason, c.message);
  if (c.id.empty()) {
    // The id must be missing, not empty, when the server could not establish a valid one.
    EXPECT_FALSE(line.contains("id")) << line.dump();
  } else {
    EXPECT_EQ(line.value("id", ""), c.id);
  }
  // The session goes on: the next request is answered as usual.
  EXPECT_EQ(s.lines[first + 1].at("success").get<bool>(), c.afterHandshake) << s.raw;
}

// The two texts tell the readings apart: this one comes from the lenient header reading, the next
// one from the strict reading after the version was accepted.
const std::string kInvalidJSON = "invalid stdio request JSON";
const std::string kInvalidV1 = "invalid stdio v1 request JSON";

// The cases follow the order of the server's checks. CapitalVersionKey shows the two readings at
// work: the header accepts "Version" in any case, so the version passes, and the strict reading
// then refuses the key. VersionMissing uses "ID" and still gets its id back, since only the header
// was read by then. InvalidUTF8 fails in the framing, before any id is read. The names become
// parts of test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"NotJSON", false, "hello", "invalid_input", "stdio_invalid_json", kInvalidJSON, ""},
        FailureCase{"SecondValue", false, R"({"version":1,"id":"a"} {"x":1})", "invalid_input", "stdio_invalid_json",
                    kInvalidJSON, ""},
        FailureCase{"NotAnObject", false, "[1]", "invalid_input", "stdio_invalid_json", kInvalidJSON, ""},
        FailureCase{"FractionalVersion", false, R"({"version":1.0,"id":"a","method":"system.health"})",
                    "invalid_input", "stdio_invalid_json", kInvalidJSON, ""},
        FailureCase{"StringVersion", false, R"({"version":"1","id":"a"})", "invalid_input", "stdio_invalid_json",
                    kInvalidJSON, ""},
        FailureCase{"VersionTwo", false, R"({"version":2,"id":"a","method":"system.health","payload":{}})",
                    "invalid_parameter_value", "stdio_unsupported_version",
                    "unsupported stdio protocol version 2; supported version is 1", "a"},
        FailureCase{"VersionMissing", false, R"({"ID":"a"})", "invalid_parameter_value", "stdio_unsupported_version",
                    "unsupported stdio protocol version 0; supported version is 1", "a"},
        FailureCase{"VersionTwoNumericID", false, R"({"version":2,"id":7})", "invalid_parameter_value",
                    "stdio_unsupported_version", "unsupported stdio protocol version 2; supported version is 1", ""},
        FailureCase{"CapitalKey", false, R"({"version":1,"id":"a","Method":"system.health","payload":{}})",
                    "invalid_input", "stdio_invalid_json", kInvalidV1, "a"},
        FailureCase{"CapitalVersionKey", false, R"({"Version":1,"id":"a","method":"system.health","payload":{}})",
                    "invalid_input", "stdio_invalid_json", kInvalidV1, "a"},
        FailureCase{"RepeatedKey", false,
                    R"({"version":1,"id":"a","method":"x","method":"system.health","payload":{}})", "invalid_input",
                    "stdio_invalid_json", kInvalidV1, "a"},
        FailureCase{"ExtraKey", false, R"({"version":1,"id":"a","method":"system.health","payload":{},"x":1})",
                    "invalid_input", "stdio_invalid_json", kInvalidV1, "a"},
        FailureCase{"MethodNotString", false, R"({"version":1,"id":"a","method":3})", "invalid_input",
                    "stdio_invalid_json", kInvalidV1, "a"},
        FailureCase{"StrictFailureNumericID", false, R"({"version":1,"id":5,"x":1})", "invalid_input",
                    "stdio_invalid_json", kInvalidV1, ""},
        FailureCase{"IDMissing", false, R"({"version":1,"method":"system.health","payload":{}})", "invalid_input",
                    "stdio_invalid_id", "stdio id is required", ""},
        FailureCase{"IDNumeric", false, R"({"version":1,"id":7,"method":"system.health","payload":{}})",
                    "invalid_input", "stdio_invalid_id", "stdio id must be a non-empty string", ""},
        FailureCase{"IDBlank", false, R"({"version":1,"id":"  ","method":"system.health","payload":{}})",
                    "invalid_input", "stdio_invalid_id", "stdio id must be a non-empty string", ""},
        // An id that would only read back as U+FFFD is refused, not echoed altered.
        FailureCase{"IDLoneSurrogate", true, R"({"version":1,"id":"\ud800","method":"system.health","payload":{}})",
                    "invalid_input", "stdio_invalid_id", "stdio id must be valid Unicode text", ""},
        FailureCase{"MethodBlank", false, R"({"version":1,"id":"a","method":" ","payload":{}})", "invalid_input",
                    "stdio_method_missing", "stdio method must not be empty", "a"},
        FailureCase{"MethodMissing", false, R"({"version":1,"id":"a"})", "invalid_input", "stdio_method_missing",
                    "stdio method must not be empty", "a"},
        FailureCase{"HealthFirst", false, R"({"version":1,"id":"a","method":"system.health","payload":{}})",
                    "invalid_parameter_value", "stdio_handshake_required",
                    "stdio session requires system.handshake before system.health", "a"},
        FailureCase{"PaddedMethodFirst", false, R"({"version":1,"id":"a","method":"system.health ","payload":{}})",
                    "invalid_parameter_value", "stdio_handshake_required",
                    "stdio session requires system.handshake before other methods", "a"},
        FailureCase{"UnknownMethodAfter", true, R"({"version":1,"id":"a","method":"System.Health","payload":{}})",
                    "unknown_parameter", "stdio_method_not_found", "requested stdio method is not available", "a"},
        FailureCase{"HealthPayloadKey", true, R"({"version":1,"id":"a","method":"system.health","payload":{"x":1}})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.health payload", "a"},
        FailureCase{"HealthPayloadMissing", true, R"({"version":1,"id":"a","method":"system.health"})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.health payload", "a"},
        FailureCase{"HealthPayloadArray", true, R"({"version":1,"id":"a","method":"system.health","payload":[]})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.health payload", "a"},
        FailureCase{"SecondHandshake", true,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":"t"}})",
                    "invalid_parameter_value", "stdio_already_handshaken",
                    "stdio session handshake is already complete", "a"},
        FailureCase{"HandshakePayloadMissing", false, R"({"version":1,"id":"a","method":"system.handshake"})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.handshake payload", "a"},
        FailureCase{"HandshakePayloadString", false,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":"x"})", "invalid_input",
                    "stdio_invalid_payload", "invalid system.handshake payload", "a"},
        FailureCase{"HandshakePayloadUnknownKey", false,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":"t","Client_Version":"1"}})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.handshake payload", "a"},
        FailureCase{"HandshakePayloadRepeatedKey", false,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":"t","client_name":"u"}})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.handshake payload", "a"},
        FailureCase{"ClientNameNumber", false,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":1}})",
                    "invalid_input", "stdio_invalid_payload", "invalid system.handshake payload", "a"},
        FailureCase{"ClientNameBlank", false,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":"  "}})",
                    "invalid_input", "stdio_invalid_payload", "system.handshake client_name must not be empty", "a"},
        FailureCase{"EncodingNotSelectable", false,
                    R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":"t","input_encoding":"UTF-8"}})",
                    "invalid_parameter_value", "stdio_input_encoding_not_supported",
                    R"(input encoding profile "UTF-8" cannot be selected from this handshake encoding)", "a"},
        FailureCase{"InvalidUTF8", false, "{\"version\":1,\"id\":\"\xff\"}", "invalid_input", "stdio_invalid_encoding",
                    "stdio request has invalid or mixed text encoding", ""}),
    [](const auto& info) { return info.param.name; });

// The exact answer to each malformed request, cause included: the first
// fault in the order the request is read (keys, then members, then payload).
TEST(Serve, GoldenFaultAnswers) {
  // Each pair is a request line and the full answer. In the first two the last id is the number 2,
  // so none is echoed. {"VERSION":1,"version":"x"} fails in the header, where both spellings are
  // the same key, and loses its id as well. A null version counts as 0. For "system.nope" the
  // repeated payload key goes unnoticed, because the missing handshake is reported before the
  // payload is looked at.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"id":"a","zz":1,"id":2})", 
       R"({"version":1,"success":false,"error":{"error":"CLI 参数校验失败：invalid stdio v1 request JSON","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid stdio v1 request JSON","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_json"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","id":2,"zz":1})", 
       R"({"version":1,"success":false,"error":{"error":"CLI 参数校验失败：invalid stdio v1 request JSON","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid stdio v1 request JSON","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_json"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":3,"zz":1})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid stdio v1 request JSON","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid stdio v1 request JSON","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_json"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":3})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid stdio v1 request JSON","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid stdio v1 request JSON","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_json"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":null,"payload":{}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：stdio method must not be empty","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：stdio method must not be empty","reason":"invalid_input","retryable":false,"subreason":"stdio_method_missing"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"VERSION":1,"version":"x","id":"a"})", 
       R"({"version":1,"success":false,"error":{"error":"CLI 参数校验失败：invalid stdio request JSON","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid stdio request JSON","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_json"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"Version":2,"id":"a"})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：unsupported stdio protocol version 2; supported version is 1","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：unsupported stdio protocol version 2; supported version is 1","next_action":"Fix the invalid local parameter before retrying; no upstream request was sent.","reason":"invalid_parameter_value","retryable":false,"subreason":"stdio_unsupported_version"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":null,"id":"a","method":"system.handshake","payload":{"client_name":"t"}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：unsupported stdio protocol version 0; supported version is 1","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：unsupported stdio protocol version 0; supported version is 1","next_action":"Fix the invalid local parameter before retrying; no upstream request was sent.","reason":"invalid_parameter_value","retryable":false,"subreason":"stdio_unsupported_version"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":null,"method":"system.health"})", 
       R"({"version":1,"success":false,"error":{"error":"CLI 参数校验失败：stdio id must be a non-empty string","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：stdio id must be a non-empty string","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_id"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload":{"zz":1,"client_name":"t","zz":2}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid system.handshake payload","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid system.handshake payload","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_payload"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":"t","client_name":"u","zz":1}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid system.handshake payload","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid system.handshake payload","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_payload"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_version":2,"zz":1}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid system.handshake payload","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid system.handshake payload","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_payload"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_version":2,"client_name":true}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid system.handshake payload","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid system.handshake payload","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_payload"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload":{"client_name":null}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：system.handshake client_name must not be empty","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：system.handshake client_name must not be empty","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_payload"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload":null})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：invalid system.handshake payload","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：invalid system.handshake payload","reason":"invalid_input","retryable":false,"subreason":"stdio_invalid_payload"},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.handshake","payload": {"client_name":"t","client_version":null,"input_encoding":"utf-8"} })", 
       R"({"version":1,"id":"a","success":true,"data":{"protocol_version":1,"server_version":"v9.8.7","server_build":{"commit":"c0ffee1","built":"2026-09-17T07:32:52Z"},"framing":"ndjson","input_encodings":["utf-8","utf-16le","utf-16be","gb18030-whatwg"],"initial_handshake_encodings":["utf-8","utf-16le-bom","utf-16be-bom","utf-16le-no-bom-json-object-byte0","utf-16be-no-bom-json-object-byte0"],"negotiated_input_encodings":["gb18030-whatwg"],"selected_input_encoding":"utf-8","input_encoding_negotiation":"payload.input_encoding","output_encoding":"utf-8","output_line_ending":"lf","max_frame_bytes":1048576,"frame_size_semantics":"encoded_bytes_excluding_delimiter_and_bom","max_inflight":1,"methods":["system.handshake","system.health"],"business_commands":false},"meta":{"stdio_output_contract":"v1"}})"},
      {R"({"version":1,"id":"a","method":"system.nope","payload":{"zz":1,"zz":1}})", 
       R"({"version":1,"id":"a","success":false,"error":{"error":"CLI 参数校验失败：stdio session requires system.handshake before other methods","error_layer":"cli","error_phase":"validation","exit_code":30,"message":"CLI 参数校验失败：stdio session requires system.handshake before other methods","next_action":"Fix the invalid local parameter before retrying; no upstream request was sent.","reason":"invalid_parameter_value","retryable":false,"subreason":"stdio_handshake_required"},"meta":{"stdio_output_contract":"v1"}})"},
  };
  for (const auto& [line, want] : cases) {
    // Every case gets its own session, so the one successful handshake does not affect the case
    // after it.
    const Served s = serve(line + "\n");
    // Comparing the raw bytes also fixes the member order, the spacing and the single line feed at
    // the end.
    EXPECT_EQ(s.raw, want + "\n") << line;
  }
}

// What each reading of a request line takes from it, and the exact cause it
// names for a fault.
TEST(RequestRecords, GoldenReadsAndCauses) {
  namespace in = transport_stdio_internal;
  // The version is read three times, as 2, then 1, then null; null changes nothing, so 1 remains.
  // The id is found under "Id" and "iD", and the last one counts.
  auto header = in::ReadHeader(R"({"VERSION":2,"zz":[1],"Id":"x","version":1,"iD":  "y" ,"version":null})");
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  EXPECT_EQ(header->Version, 1);
  // The quotes belong to the kept text, the blanks around the value do not.
  EXPECT_EQ(header->ID, R"("y")");
  // Unlike the version, the id does take over a later null: its text "null" replaces "a". The
  // version is absent here and stays 0.
  header = in::ReadHeader(R"({"id":"a","ID":null})");
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->ID, "null");
  EXPECT_EQ(header->Version, 0);

  // The raw members must come through untouched: blanks inside the payload stay, those around it
  // go, and the escape in the id is not decoded to "a".
  auto req = in::DecodeRequest(R"({"payload": {"client_name" : "t"} ,"method":null,"id":"\u0061","version":1})");
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->Payload, R"({"client_name" : "t"})");
  EXPECT_EQ(req->ID, R"("\u0061")");
  EXPECT_EQ(req->Method, "");
  // Null and absent differ for raw members: here both read as "null", in the next request both are
  // "". Neither is a fault of this reading, and neither is the missing version; serveFrame judges
  // them afterwards.
  req = in::DecodeRequest(R"({"id":null,"method":"m","payload":null})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->ID, "null");
  EXPECT_EQ(req->Payload, "null");
  EXPECT_EQ(req->Method, "m");
  req = in::DecodeRequest(R"({"version":1})");
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->ID.empty() && req->Payload.empty());

  // A blank before the object is accepted. "gb" is no known profile, yet it passes, because the
  // choice is judged only when the encoding is negotiated.
  auto hello = in::DecodeHandshakePayload(R"( {"input_encoding":"gb","client_version":null,"client_name":"c"})");
  ASSERT_TRUE(hello.has_value()) << hello.error().Text();
  EXPECT_EQ(hello->ClientName, "c");
  EXPECT_EQ(hello->ClientVersion, "");
  EXPECT_EQ(hello->InputEncoding, "gb");
  EXPECT_TRUE(in::DecodeHealthPayload(" {} ").has_value());

  // Names the function a case goes through, so that one table can cover all four.
  enum Reader { Header, Strict, Hello, Health };
  // The pairs with swapped members fix which fault is named first. With "zz" ahead of the second
  // "version" the unknown key is reported, the other way round the duplicate. {"method":3,"zz":1}
  // reports "zz", because all keys are checked before any value. Among wrong values the first in
  // the text counts. 9223372036854775808 is one more than the largest 64-bit integer. A header
  // fault says "version" even when the line spelled it "Version".
  const std::tuple<Reader, const char*, const char*> causes[] = {
      {Header, "[1]", "stdio request must be a JSON object"},
      {Header, R"({"Version":1.0})", "version must be a 64-bit integer"},
      {Header, R"({"version":9223372036854775808})", "version must be a 64-bit integer"},
      {Header, R"({"version":"1"})", "version must be a 64-bit integer"},
      {Strict, R"({"version":1,"zz":1,"version":2})", "unknown field \"zz\""},
      {Strict, R"({"version":1,"version":2,"zz":1})", "duplicate field \"version\""},
      {Strict, R"({"Method":"m"})", "unknown field \"Method\""},
      {Strict, R"({"method":3,"zz":1})", "unknown field \"zz\""},
      {Strict, R"({"method":3,"version":"x"})", "method must be a string"},
      {Strict, R"({"version":"x","method":3})", "version must be a 64-bit integer"},
      {Strict, R"({"version":1.5})", "version must be a 64-bit integer"},
      {Hello, "", "payload must be a JSON object"},
      {Hello, "null", "payload must be a JSON object"},
      {Hello, "[]", "payload must be a JSON object"},
      {Hello, R"({"client_name":"t","Client_Version":"1"})", "unknown field \"Client_Version\""},
      {Hello, R"({"client_name":"t","client_name":"u","zz":1})", "duplicate field \"client_name\""},
      {Hello, R"({"client_version":2,"zz":1})", "unknown field \"zz\""},
      {Hello, R"({"client_version":2,"client_name":true})", "field \"client_version\" must be a string"},
      {Health, R"({"x":1})", "unknown field \"x\""},
      {Health, "\"{}\"", "payload must be a JSON object"},
  };
  for (const auto& [reader, text, want] : causes) {
    // Stays in place when the reading accepts the text, so a fault that is no longer found shows
    // up as a plain mismatch.
    std::string got = "no fault";
    switch (reader) {
      case Header:
        if (auto r = in::ReadHeader(text); !r) got = r.error().Text();
        break;
      case Strict:
        if (auto r = in::DecodeRequest(text); !r) got = r.error().Text();
        break;
      case Hello:
        if (auto r = in::DecodeHandshakePayload(text); !r) got = r.error().Text();
        break;
      case Health:
        if (auto r = in::DecodeHealthPayload(text); !r) got = r.error().Text();
        break;
    }
    EXPECT_EQ(got, want) << text;
  }
}

// The whole successful exchange, compared byte for byte. A new member in the handshake data, or
// another order of its members, has to be made here too.
TEST(Serve, HandshakeThenHealth) {
  const Served s = serve(kHandshake + kHealth);
  ASSERT_FALSE(s.err);
  // Includes the brace that closes the response, so both expected lines can end with it.
  const std::string meta = R"("meta":{"stdio_output_contract":"v1"}})";
  const std::string handshake =
      R"({"version":1,"id":"h","success":true,"data":{"protocol_version":1,"server_version":"v9.8.7",)"
      R"("server_build":{"commit":"c0ffee1","built":"2026-09-17T07:32:52Z"},"framing":"ndjson",)"
      R"("input_encodings":["utf-8","utf-16le","utf-16be","gb18030-whatwg"],)"
      R"("initial_handshake_encodings":["utf-8","utf-16le-bom","utf-16be-bom",)"
      R"("utf-16le-no-bom-json-object-byte0","utf-16be-no-bom-json-object-byte0"],)"
      R"("negotiated_input_encodings":["gb18030-whatwg"],"selected_input_encoding":"utf-8",)"
      R"("input_encoding_negotiation":"payload.input_encoding","output_encoding":"utf-8",)"
      R"("output_line_ending":"lf","max_frame_bytes":1048576,)"
      R"("frame_size_semantics":"encoded_bytes_excluding_delimiter_and_bom","max_inflight":1,)"
      R"("methods":["system.handshake","system.health"],"business_commands":false},)" +
      meta + "\n";
  // The health answer has the same frame as the handshake: version, id, success, data, meta.
  const std::string health = R"({"version":1,"id":"k","success":true,"data":{"status":"ok"},)" + meta + "\n";
  EXPECT_EQ(s.raw, handshake + health);
}

TEST(Serve, ErrorResponseShape) {
  // Sorted error keys, meta last, and no HTML escaping of the echoed id.
  const Served s = serve(R"({"version":1,"id":"<a&b>","method":"system.health","payload":{}})");
  // The request has no line feed at its end and is still answered once.
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_THAT(s.raw, ::testing::StartsWith(R"({"version":1,"id":"<a&b>","success":false,"error":{)"));
  EXPECT_THAT(s.raw, EndsWith(",\"meta\":{\"stdio_output_contract\":\"v1\"}}\n"));
  std::vector<std::string> keys;
  // Value keeps the members in the order they were written, so sorted keys here mean sorted keys
  // on the wire.
  for (const auto& [key, _] : s.lines[0].at("error").items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << s.raw;
  // Validation failures carry 30, whatever their reason; a missing service gives 70 further down.
  EXPECT_EQ(s.lines[0]["error"]["exit_code"], 30);
  EXPECT_EQ(s.lines[0]["error"]["retryable"], false);
}

TEST(Serve, EmptyAndBlankInputGiveNoOutput) {
  // The third input holds three lines, " \r\n", "\t\n" and "\n", each of them blank; the last one
  // is blank without any line feed. None may cause an answer, not even an error.
  for (const std::string input : {"", "\n", " \r\n\t\n\n", "   "}) {
    const Served s = serve(input);
    EXPECT_FALSE(s.err) << input;
    EXPECT_EQ(s.raw, "") << input;
  }
  std::ostringstream out;
  // A null input behaves like an empty one: no output and no error.
  EXPECT_FALSE(Serve({}, nullptr, &out, testService().get()));
  EXPECT_EQ(out.str(), "");
  // Real requests with a null output: both answers are dropped, and Serve still reads to the end
  // and reports no error.
  std::istringstream in(kHandshake + kHealth);
  EXPECT_FALSE(Serve({}, &in, nullptr, testService().get()));
}

TEST(Serve, LastLineWithoutLineFeedIsServed) {
  // Cuts off the final line feed, so the end of the input has to complete the second request.
  const Served s = serve(kHandshake + kHealth.substr(0, kHealth.size() - 1));
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[1]["data"]["status"], "ok");
}

TEST(Serve, MissingServiceIsAnInternalError) {
  std::istringstream in(kHandshake);
  // With a null service the request is answered, not dropped, and Serve itself reports no error.
  const Served s = serveStream(in, nullptr);
  ASSERT_FALSE(s.err);
  ASSERT_EQ(s.lines.size(), 1u);
  // An internal error has no subreason, so the key must be missing from the answer.
  expectError(s.lines[0], "cli_internal_error", "", "");
  EXPECT_EQ(s.lines[0]["error"]["exit_code"], 70);
  // The line did carry the id "h", but the service is checked before the line is parsed.
  EXPECT_FALSE(s.lines[0].contains("id"));
}

// Lets the handshake succeed with empty build data, so that the session opens and the failing
// health call is reached.
class FailingService : public application::system::Service {
 public:
  std::expected<application::system::HandshakeResult, errors::Error> Handshake(const ctx::Context&) override {
    return application::system::HandshakeResult{};
  }
  std::expected<application::system::HealthResult, errors::Error> Health(const ctx::Context&) override {
    // Built without a subreason, so that the test can see that the server adds none.
    return std::unexpected(errors::NewValidation("backing store offline", {errors::WithReason("not_found")}));
  }
};

TEST(Serve, ServiceErrorsAreAnsweredUnchanged) {
  FailingService service;
  std::istringstream in(kHandshake + kHealth);
  const Served s = serveStream(in, &service);
  // Two answers and no early end: an error of the service is one failed request, not the end of
  // the session.
  ASSERT_EQ(s.lines.size(), 2u);
  // The reason is none of the protocol's own, which shows that the service's error is passed on as
  // it is.
  expectError(s.lines[1], "not_found", "", "backing store offline");
  EXPECT_EQ(s.lines[1]["id"], "k");
}

// `served` means that the line got through the framing, not that the request succeeded.
struct LimitCase {
  std::string name;
  std::string input;
  bool served;
};

// Combines each size with both ways of delivery, seven cases times two, since the count must not
// depend on where the reads happen to split the line.
class FrameLimit : public ::testing::TestWithParam<std::tuple<LimitCase, bool>> {};

TEST_P(FrameLimit, CountsEncodedBytesWithoutTheDelimiter) {
  const auto& [c, trickle] = GetParam();
  // The handshake behind the long line shows whether the reader found the start of the next line
  // again.
  const Served s = serve(c.input + kHandshake, trickle);
  ASSERT_FALSE(s.err);
  // One answer for the long line, however many buffers it fills, and one for the handshake. The
  // blank line that opens one of the cases gives none.
  ASSERT_EQ(s.lines.size(), 2u) << c.name;
  if (c.served) {
    // A line within the limit is a health request before the handshake, so it is refused for that
    // reason, and this proves that it was parsed.
    expectError(s.lines[0], "invalid_parameter_value", "stdio_handshake_required",
                "stdio session requires system.handshake before system.health");
    // The id may be over a million bytes long and is still echoed.
    EXPECT_TRUE(s.lines[0].contains("id"));
  } else {
    // Refused by its size alone; the content is not parsed, so the answer has no id.
    expectError(s.lines[0], "input_limit_exceeded", "stdio_request_too_large",
                "stdio request exceeds 1048576 byte limit");
    EXPECT_FALSE(s.lines[0].contains("id"));
  }
  // The rest of the long line was consumed: the next line is a request.
  EXPECT_TRUE(s.lines[1]["success"].get<bool>()) << c.name;
}

// ExactWithInnerCR adds two counted bytes, a CR and a blank, which makes 1048578. In
// ExactCRLFAcrossBuffers the blank line takes 4095 bytes and the request 256 times 4096, so the CR
// has offset 1052671, the last byte of the 257th buffer, and the LF opens the 258th. The reader
// must then hold the CR back until it knows what follows.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameLimit,
    ::testing::Combine(
        ::testing::Values(LimitCase{"ExactLF", requestOfSize(kLimit) + "\n", true},
                          LimitCase{"ExactCRLF", requestOfSize(kLimit) + "\r\n", true},
                          LimitCase{"OneMoreLF", requestOfSize(kLimit + 1) + "\n", false},
                          LimitCase{"OneMoreCRLF", requestOfSize(kLimit + 1) + "\r\n", false},
                          // A carriage return that is no delimiter counts.
                          LimitCase{"ExactWithInnerCR", requestOfSize(kLimit) + "\r \n", false},
                          // CR LF split across two reads of the 4,096-byte buffer.
                          LimitCase{"ExactCRLFAcrossBuffers", std::string(4094, ' ') + "\n" +
                                                                  requestOfSize(kLimit) + "\r\n", true},
                          LimitCase{"FarTooLong", requestOfSize(3 * kLimit) + "\n", false}),
        ::testing::Bool()),
    [](const auto& info) {
      // Appends the way of delivery to keep the names unique, as in "ExactLFTrickle" and
      // "ExactLFBulk".
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Trickle" : "Bulk");
    });

// A CR is part of the delimiter only when a line feed follows it. At the end of the input none
// does, so it counts as a byte of the request.
TEST(Serve, LoneCarriageReturnAtTheEndCounts) {
  for (bool trickle : {false, true}) {
    // 1048575 bytes and the CR make exactly 1048576, which is allowed; the CR is then a harmless
    // blank after the JSON object.
    Served s = serve(requestOfSize(kLimit - 1) + "\r", trickle);
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0]["error"]["subreason"], "stdio_handshake_required");
    // Here the CR is byte 1048577, one too many.
    s = serve(requestOfSize(kLimit) + "\r", trickle);
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0]["error"]["subreason"], "stdio_request_too_large");
  }
}

TEST(Serve, DetectsTheStreamEncoding) {
  const std::string handshake = kHandshake;
  // `selected` is the encoding the handshake must report when the client asks for none.
  struct Case {
    std::string name;
    std::string input;
    std::string selected;
  };
  // Without a mark the first two bytes decide: 7B 00 is "{" in little-endian order, 00 7B in
  // big-endian order. The marks must not reach the JSON reading. In the CR LF case the delimiter
  // takes four bytes, two for each character.
  const std::vector<Case> cases = {
      {"UTF8Mark", "\xEF\xBB\xBF" + handshake + kHealth, "utf-8"},
      {"UTF16LEMark", "\xFF\xFE" + utf16(handshake + kHealth, true), "utf-16le"},
      {"UTF16BEMark", "\xFE\xFF" + utf16(handshake + kHealth, false), "utf-16be"},
      {"UTF16LENoMark", utf16(handshake + kHealth, true), "utf-16le"},
      {"UTF16BENoMark", utf16(handshake + kHealth, false), "utf-16be"},
      {"UTF16LECRLF", utf16(handshake.substr(0, handshake.size() - 1) + "\r\n" + kHealth, true), "utf-16le"},
  };
  for (const Case& c : cases) {
    // In trickle mode the first bytes arrive one at a time, so the detection has to gather enough
    // of them itself.
    for (bool trickle : {false, true}) {
      const Served s = serve(c.input, trickle);
      ASSERT_FALSE(s.err) << c.name;
      ASSERT_EQ(s.lines.size(), 2u) << c.name << ": " << s.raw;
      EXPECT_EQ(s.lines[0]["data"]["selected_input_encoding"], c.selected) << c.name;
      // The health request comes in the same encoding without a new mark, so this shows that the
      // detected encoding holds beyond the first line.
      EXPECT_EQ(s.lines[1]["data"]["status"], "ok") << c.name;
    }
  }
  // UTF-16 without mark that does not start with "{" is read as UTF-8.
  const Served s = serve(utf16(" " + handshake, true));
  // The number of answers is left open: the line feed 0A 00 is cut after its first byte, so the
  // zero byte behind it forms a further piece. What matters is that no request succeeds.
  ASSERT_FALSE(s.lines.empty());
  for (const Value& line : s.lines) EXPECT_FALSE(line["success"].get<bool>()) << s.raw;
}

// A refused encoding must change neither the reader nor the handshake state, so that the client
// can correct its request in the same session.
TEST(Serve, UTF16NegotiationFailureLeavesTheHandshakeOpen) {
  const std::string wantUTF8 =
      R"({"version":1,"id":"1","method":"system.handshake","payload":{"client_name":"t","input_encoding":"utf-8"}})"
      "\n";
  // All three requests are in UTF-16, so the later two can be read only if the refusal left the
  // encoding alone.
  const Served s = serve("\xFF\xFE" + utf16(wantUTF8 + kHandshake + kHealth, true));
  ASSERT_EQ(s.lines.size(), 3u) << s.raw;
  expectError(s.lines[0], "invalid_parameter_value", "stdio_input_encoding_not_supported",
              R"(input encoding profile "utf-8" cannot be selected from this handshake encoding)");
  // The second handshake asks for nothing and gets the encoding that was detected at the start.
  EXPECT_EQ(s.lines[1]["data"]["selected_input_encoding"], "utf-16le");
  EXPECT_EQ(s.lines[2]["data"]["status"], "ok");
}

TEST(Serve, UTF16FrameFailures) {
  // The little-endian mark, so that detection does not depend on how the request itself begins.
  const std::string le = "\xFF\xFE";
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  };
  // The bytes 00 D8 are the unit D800, a high surrogate followed by a quote instead of its other
  // half; the length 2 is given because the text starts with a zero byte. "[1]" is valid JSON, but
  // a UTF-16 frame must hold an object, so it fails as an encoding fault and not as invalid JSON.
  // "{}" and the single byte "x" make five bytes, which leaves half a unit at the end.
  const std::vector<Case> cases = {
      {"LoneSurrogate",
       le + utf16(R"({"id":")", true) + std::string("\x00\xD8", 2) + utf16("\"}\n" + kHealth, true),
       "stdio request has invalid UTF-16 encoding"},
      {"NotAnObject", le + utf16("[1]\n" + kHealth, true), "stdio UTF-16 frame does not contain a JSON request object"},
      {"TruncatedUnit", le + utf16("{}", true) + "x", "stdio UTF-16 frame has a truncated code unit"},
  };
  for (const Case& c : cases) {
    const Served s = serve(c.input);
    ASSERT_FALSE(s.err);
    // Only the first answer is checked; what follows the fault is left open here.
    ASSERT_GE(s.lines.size(), 1u) << c.name;
    expectError(s.lines[0], "invalid_input", "stdio_invalid_encoding", c.message);
    // These faults arise while the frame is turned into UTF-8, before any id can be read.
    EXPECT_FALSE(s.lines[0].contains("id"));
  }
}

TEST(Serve, GB18030AfterNegotiation) {
  // The request is plain ASCII and is read as UTF-8; the new encoding applies from the next line
  // on.
  const std::string wantGB =
      R"({"version":1,"id":"1","method":"system.handshake","payload":{"client_name":"t","input_encoding":"gb18030-whatwg"}})"
      "\n";
  // id "编号" and method "系统" in GB18030.
  const std::string gbLine =
      "{\"version\":1,\"id\":\"\xB1\xE0\xBA\xC5\",\"method\":\"\xCF\xB5\xCD\xB3\",\"payload\":{}}\n";
  const Served s = serve(wantGB + gbLine + "\x81\x20\n" + kHandshake + kHealth);
  ASSERT_FALSE(s.err);
  ASSERT_EQ(s.lines.size(), 5u) << s.raw;
  EXPECT_EQ(s.lines[0]["data"]["selected_input_encoding"], "gb18030-whatwg");
  // The session is open, so the unknown method is reported as such and not as a missing handshake.
  expectError(s.lines[1], "unknown_parameter", "stdio_method_not_found", "requested stdio method is not available");
  // The id comes back in UTF-8, because the output encoding does not follow the input.
  EXPECT_EQ(s.lines[1]["id"], "编号");
  // The damage ends at the line feed: the two lines after it are answered normally.
  expectError(s.lines[2], "invalid_input", "stdio_invalid_encoding", "stdio request has invalid or mixed text encoding");
  // The refusal is the expected answer here; it shows that the line was decoded and that the
  // session is still the same one.
  expectError(s.lines[3], "invalid_parameter_value", "stdio_already_handshaken",
              "stdio session handshake is already complete");
  EXPECT_EQ(s.lines[4]["data"]["status"], "ok");
}

TEST(Serve, ReadFailureIsAnsweredThenServingEnds) {
  // The three failures come in the middle of a request, on the very first read, and after one byte
  // of what may be a UTF-8 mark. Only the last one is reported as a failure of the encoding
  // prefix, since more bytes were needed to decide.
  for (const auto& [input, message] :
       {std::pair<std::string, std::string>{kHandshake + "{", "read stdio request"},
        std::pair<std::string, std::string>{"", "read stdio request"},
        std::pair<std::string, std::string>{"\xEF", "read stdio encoding prefix"}}) {
    TrickleBuf buf(input, /*failAtEnd=*/true);
    std::istream in(&buf);
    const Served s = serveStream(in, testService().get());
    // The failure is told to the client in a response; to the caller of Serve it looks like the
    // end of the input.
    EXPECT_FALSE(s.err);
    ASSERT_FALSE(s.lines.empty());
    // Looks at the last answer, since in the first case the handshake has been answered before.
    // The unfinished "{" must not be served as a request after the failure.
    expectError(s.lines.back(), "invalid_input", "stdio_read_failed", message);
    EXPECT_FALSE(s.lines.back().contains("id"));
  }
}

TEST(Serve, WriteFailureEndsTheService) {
  FailingWriteBuf sink;
  std::ostream out(&sink);
  // Delivers one byte at a time, so the reader cannot take the health request into its buffer
  // along with the handshake. With a string stream the check of the remaining input would find
  // nothing.
  TrickleBuf source(kHandshake + kHealth);
  std::istream in(&source);
  // Only a failed write is returned to the caller: there is no way left to tell the client.
  const errors::Error err = Serve({}, &in, &out, testService().get());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("write stdio response"));
  // Nothing after the failed response was read.
  std::string rest;
  std::getline(in, rest);
  // getline removes the line feed, so it is put back for the comparison. The whole health request
  // must still be there.
  EXPECT_EQ(rest + "\n", kHealth);
}

// Requests a stop when it is first read, then yields its text.
class StopOnReadBuf : public std::streambuf {
 public:
  // Copies of a stop source share one state, so a stop requested here is seen by the token the
  // test gave to the context.
  StopOnReadBuf(std::string text, std::stop_source stop) : text_(std::move(text)), stop_(std::move(stop)) {}

 protected:
  int_type underflow() override {
    // The text is handed out once; a further read reports the end.
    if (given_) return traits_type::eof();
    // The stop comes from within the read, after the server's check before the read has passed, so
    // only the check after it can notice.
    stop_.request_stop();
    given_ = true;
    // Offers the whole text at once, so a complete request is ready when the stop is noticed. The
    // text must not be empty, since its first character is returned.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_.front());
  }

 private:
  std::string text_;
  std::stop_source stop_;
  bool given_ = false;
};

TEST(Serve, ContextDoneEndsServing) {
  std::stop_source stop;
  const ctx::Context context = ctx::Context().WithStopToken(stop.get_token());
  // Requested before Serve is called, so a complete and valid handshake must stay unanswered.
  stop.request_stop();
  std::istringstream in(kHandshake);
  Served s = serveStream(in, testService().get(), context);
  // Cancellation is returned as an error, unlike the end of the input, so the caller can tell the
  // two apart.
  EXPECT_TRUE(errors::Is(s.err, errors::Condition::Canceled));
  EXPECT_EQ(s.raw, "");

  // Cancelled while a frame is read: the frame is not served.
  std::stop_source during;
  // Gets a copy of `during`, and the context below takes its token from the same source.
  StopOnReadBuf buf(kHandshake, during);
  std::istream reading(&buf);
  s = serveStream(reading, testService().get(), ctx::Context().WithStopToken(during.get_token()));
  EXPECT_TRUE(errors::Is(s.err, errors::Condition::Canceled));
  // Empty output proves that the request was dropped although it had been read in full.
  EXPECT_EQ(s.raw, "");
}

}  // namespace
}  // namespace sellbox::transport::stdio

/*
 * Checks the trace helpers from both ends: what is loaded from the environment and sent as headers
 * or JSON, and what is read back from reply headers and bodies. The environment cases run through
 * a fixture that clears the four variables around each case, because they are shared by the whole
 * process. The header checks compare complete lists, so order, spelling and left-out entries all
 * count. The diagnostics table feeds one body to both readers and holds an expected result for
 * each.
 */
#include "transport/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace sellbox::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One environment and the record expected from it. A nullptr input leaves that variable unset,
// which is not the same input as a blank text.
struct EnvCase {
  // Becomes part of the generated test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  const char* messageID;
  const char* traceID;
  const char* source;
  const char* metadata;
  std::string wantTrace;
  std::string wantSource;
  bool wantMetadata;
};

class TraceEnv : public ::testing::TestWithParam<EnvCase> {
 protected:
  // Clearing before as well as after keeps variables inherited from the shell that started the
  // tests out of the first case.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : {"SELLBOX_MESSAGE_ID", "SELLBOX_TRACE_ID", "SELLBOX_SOURCE", "SELLBOX_METADATA"}) {
      ::unsetenv(v);
    }
  }
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
  }
};

TEST_P(TraceEnv, LoadsFromEnvironment) {
  const EnvCase& c = GetParam();
  set("SELLBOX_MESSAGE_ID", c.messageID);
  set("SELLBOX_TRACE_ID", c.traceID);
  set("SELLBOX_SOURCE", c.source);
  set("SELLBOX_METADATA", c.metadata);
  TraceContext t = LoadTraceContext();
  EXPECT_EQ(t.TraceID, c.wantTrace);
  EXPECT_EQ(t.Source, c.wantSource);
  EXPECT_EQ(t.Metadata.has_value(), c.wantMetadata);
  // The execution id and zel id have no variable of their own, so they keep their defaults
  // whatever the case sets.
  EXPECT_TRUE(t.ExecutionID.empty());
  EXPECT_EQ(t.ZelID, 0);
}

// The metadata rows mark the border between present and absent: an object of texts counts, while
// one number among the texts, an array or broken JSON leaves the field without a value.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceEnv,
    ::testing::Values(EnvCase{"message_only", " m1 ", nullptr, nullptr, nullptr, "m1", "cli", false},
                      EnvCase{"trace_wins", "m1", "t1", "agent", nullptr, "t1", "agent", false},
                      EnvCase{"blank_source", nullptr, nullptr, "   ", nullptr, "", "cli", false},
                      EnvCase{"metadata_texts", nullptr, nullptr, nullptr, R"({"accountId":"7"})", "", "cli", true},
                      EnvCase{"metadata_number", nullptr, nullptr, nullptr, R"({"a":"x","n":1})", "", "cli", false},
                      EnvCase{"metadata_array", nullptr, nullptr, nullptr, R"(["a"])", "", "cli", false},
                      EnvCase{"metadata_invalid", nullptr, nullptr, nullptr, "{", "", "cli", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyHeaders, SetsEveryHeaderInOrderReplacingEarlierValues) {
  TraceContext t;
  t.TraceID = "t1";
  t.MessageID = "m1";
  t.ExecutionID = "e1";
  t.Source = "cli";
  t.Metadata = std::map<std::string, std::string>{{"z", "1"}, {"accountId", " 42 "}};
  // A negative id shows that the test for sending is "not 0" and not "above 0".
  t.ZelID = -5;
  // The old entry differs in case from X-Trace-Id; it must be overwritten where it stands and keep
  // its spelling.
  Headers h{{"x-trace-id", "old"}, {"Other", "o"}};
  ApplyHeaders(&t, h);
  // X-Metadata lists accountId before z because the keys are sorted, and it keeps the blanks
  // around 42 that tarvoId loses.
  EXPECT_THAT(h, ElementsAre(Pair("x-trace-id", "t1"), Pair("Other", "o"), Pair("X-Source", "cli"),
                             Pair("X-Metadata", R"({"accountId":" 42 ","z":"1"})"),
                             Pair("X-Cli-Execution-Id", "e1"), Pair("X-Cli-Message-Id", "m1"),
                             Pair("X-Cli-Zel-Id", "-5"), Pair("tarvoId", "42")));
}

TEST(ApplyHeaders, SkipsEmptyValues) {
  TraceContext t;
  t.Metadata = std::map<std::string, std::string>{{"accountId", "  "}};
  Headers h;
  ApplyHeaders(&t, h);
  // Blank account: metadata still goes, tarvoId does not; zel id 0 is never sent.
  EXPECT_THAT(h, ElementsAre(Pair("X-Source", "cli"), Pair("X-Metadata", R"({"accountId":"  "})")));
  Headers none;
  ApplyHeaders(nullptr, none);
  EXPECT_TRUE(none.empty());
}

TEST(Clone, CopiesMetadataIndependently) {
  TraceContext t;
  t.Metadata = std::map<std::string, std::string>{{"a", "1"}};
  auto copy = Clone(&t);
  (*copy->Metadata)["a"] = "2";
  // The change went to the copy's map, so the original must still hold "1".
  EXPECT_EQ(t.Metadata->at("a"), "1");
  EXPECT_EQ(Clone(nullptr), nullptr);
  // Empty ids and a zel id of 0 leave no keys behind; source comes first because it is inserted
  // before metadata.
  EXPECT_EQ(TraceContextJSON(t).dump(), R"({"source":"cli","metadata":{"a":"1"}})");
}

TEST(ExtractTraceIDFromHeaders, TakesFirstNonEmptyInOrder) {
  // The order of the names decides, not the order of the list: X-Request-Id wins although it
  // stands second here, and its lower case does not matter.
  EXPECT_EQ(ExtractTraceIDFromHeaders({{"X-Chimely-Trace-Id", "c"}, {"x-request-id", "r"}}), "r");
  EXPECT_EQ(ExtractTraceIDFromHeaders({{"X-Trace-Id", ""}, {"X-Chimely-Trace-Id", "c"}}), "c");
  EXPECT_EQ(ExtractTraceIDFromHeaders({{"Other", "x"}}), "");
}

// Holds two results for one body, because the readers part ways as soon as a member has the wrong
// type.
struct DiagCase {
  const char* body;
  errors::ServerDiagnostics bytes;    // ExtractServerDiagnostics
  errors::ServerDiagnostics decoded;  // ExtractServerDiagnosticsFromMap
};

TEST(ServerDiagnostics, ByteAndObjectReadersDifferOnMistypedMembers) {
  // In the second row code is the number 42: the byte reader returns nothing at all, while the
  // object reader keeps trace "t" and falls back to "E2". In the third row only the mistyped
  // retryable is lost to the object reader.
  const DiagCase cases[] = {
      {R"({"trace_id":"","traceId":"tc","code":"","errorCode":"E1","technical_detail":"d","retryable":false})",
       {"tc", "E1", "d", false},
       {"tc", "E1", "d", false}},
      {R"({"trace_id":"t","code":42,"errorCode":"E2","technical_detail":"d"})", {}, {"t", "E2", "d", std::nullopt}},
      {R"({"retryable":"yes","code":"C"})", {}, {"", "C", "", std::nullopt}},
      {R"({"retryable":null})", {}, {}},
      {"[1]", {}, {}},
      {"", {}, {}},
  };
  auto same = [](const errors::ServerDiagnostics& a, const errors::ServerDiagnostics& b) {
    return a.TraceID == b.TraceID && a.ServerErrorCode == b.ServerErrorCode &&
           a.TechnicalDetail == b.TechnicalDetail && a.ServerRetryable == b.ServerRetryable;
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(ExtractServerDiagnostics(c.body), c.bytes)) << c.body;
    // The parser throws on empty text, so an empty body is replaced by null, which the object
    // reader must answer with empty fields.
    auto obj = nlohmann::ordered_json::parse(std::string_view(c.body).empty() ? "null" : c.body);
    EXPECT_TRUE(same(ExtractServerDiagnosticsFromMap(obj), c.decoded)) << c.body;
  }
}

}  // namespace
}  // namespace sellbox::transport

/*
 * Pins the reason registry from outside through its public lookups, and checks the builder
 * separately on small hand-made tables. The shape test walks the full list once and compares it
 * with literal totals, codes and legacy names, so a change to the built-in table has to be
 * repeated here on purpose. Further tests tie the table to its neighbours: the category defaults,
 * the display labels and the mapping from remote subreasons. The builder tests assemble their own
 * registries and leave the shared one alone.
 */
#include "errors/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "errors/display.hpp"
#include "errors/registry_build.hpp"

namespace sellbox::errors {
namespace {

// Reasons whose exit code differs from the one their phase implies: the
// dedicated codes, and the remote-call groups registered with codes other
// than 10. Agents branch on these numbers, so they are pinned here.
const std::map<std::string, int>& pinnedExitCodes() {
  // Built on the first call and then shared by reference. A reason listed twice would keep just
  // one of its codes without any error, so check for an existing entry before adding one.
  static const std::map<std::string, int> codes = {
      {"business_error", 11}, {"backend_business_error", 11}, {"mcp_upstream_rejected", 11},
      {"mcp_auth_failed", 11}, {"mcp_rate_limited", 11}, {"mcp_resource_not_found", 11},
      {"mcp_upstream_internal_error", 11}, {"rpc_error", 12}, {"transport_error", 13},
      {"missing_auth_config", 21}, {"missing_login_provider", 22}, {"missing_refresh_provider", 23},
      {"auth_state_invalid", 24}, {"auth_storage_corrupted", 24}, {"auth_not_found", 25},
      {"unknown_flag", 31}, {"unknown_command", 32}, {"account_domain_mismatch", 32},
      {"missing_required_parameter", 33}, {"missing_auth_token", 34}, {"unknown_parameter", 35},
      {"unsupported_shell", 36}, {"invalid_schema_path", 37}, {"schema_path_not_found", 38},
      {"conflicting_flags", 39}, {"missing_event_id", 33}, {"missing_recovery_selector", 33},
      {"invalid_recovery_outcome", 30}, {"recovery_event_not_found", 43}, {"account_profile_unavailable", 51},
      {"qmv_context_unavailable", 51}, {"session_context_changed", 51}, {"qmv_tool_not_allowed", 51},
      {"qmv_catalog_unavailable", 51}, {"catalog_load_failed", 51}, {"binary_corrupt", 52},
      {"binary_unhealthy", 52}, {"provider_binary_missing", 52}, {"provider_port_conflict", 53},
      {"provider_unhealthy", 54}, {"provider_auth_mismatch", 55}, {"provider_start_failed", 56},
      {"artifact_write_failed", 70}, {"write_output_failed", 70},
      // remote groups with their own code
      {"gateway_transport_error", 13}, {"gateway_unreachable", 13}, {"gateway_http_error", 13},
      {"read_response_error", 13}, {"decode_data_error", 12}, {"decode_envelope_error", 12},
      {"gateway_error", 12}, {"mcp_invalid_response", 12}, {"monitor_live_data_unavailable", 12},
      {"gateway_auth_rejected", 20},
      {"reception_strategy_mutation_outcome_unknown", 11}, {"recipient_unavailable", 11},
      {"qmv_publish_outcome_ambiguous", 11}, {"qmv_publish_business_failed", 11}, {"remote_write_outcome_unknown", 11}, {"send_outcome_unknown", 11}, {"partial_stage_failure", 11},
      {"internal_error", 70}, {"panic", 70}, {"timeout", 10},
  };
  return codes;
}

int phaseExitCode(const std::string& phase) {
  static const std::map<std::string, int> codes = {
      {"validation", 30}, {"command_resolution", 30}, {"output", 30}, {"auth", 20},
      {"discovery", 50},  {"internal", 70},           {"mcp_call", 10}, {"execution", 1},
  };
  auto it = codes.find(phase);
  // An unlisted phase gives -1, which is none of the codes above, so a row in a new phase fails
  // the exit code check unless its reason is pinned.
  return it == codes.end() ? -1 : it->second;
}

TEST(Registry, Shape) {
  const auto& all = AllReasons();
  ASSERT_EQ(all.size(), 247u);

  std::set<std::string> seen;
  std::map<std::pair<std::string, std::string>, int> perPhase;
  std::set<std::string> legacy;
  for (const ReasonSpec& spec : all) {
    SCOPED_TRACE(spec.Reason);
    EXPECT_TRUE(seen.insert(spec.Reason).second) << "duplicate";
    EXPECT_EQ(spec.Reason.find_first_of(" \t\n"), std::string::npos);
    // Compares addresses, not contents: a lookup must return the very element that AllReasons
    // exposes, not a copy of it.
    EXPECT_EQ(LookupReason(spec.Reason), &spec);
    ++perPhase[{spec.Layer, spec.Phase}];
    if (spec.Legacy) legacy.insert(spec.Reason);

    auto pinned = pinnedExitCodes().find(spec.Reason);
    // A pin wins over the phase. For example, auth_not_found must have 25 whatever its phase,
    // while an unpinned reason in phase auth must have 20.
    const int expected = pinned != pinnedExitCodes().end() ? pinned->second : phaseExitCode(spec.Phase);
    EXPECT_EQ(spec.ExitCode, expected);
  }
  // These counts add up to the 247 asserted at the top, so adding a reason means changing both the
  // total and one count here.
  const std::map<std::pair<std::string, std::string>, int> expectedPerPhase = {
      {{"cli", "validation"}, 115}, {{"cli", "command_resolution"}, 9}, {{"cli", "auth"}, 18},
      {{"cli", "discovery"}, 26},  {{"cli", "output"}, 17},            {{"cli", "internal"}, 16},
      {{"mcp", "mcp_call"}, 44},   {{"cli", "execution"}, 2},
  };
  // Whole-map equality also catches a layer and phase pair that is not listed, because counting a
  // row creates its key.
  EXPECT_EQ(perPhase, expectedPerPhase);
  EXPECT_EQ(legacy, (std::set<std::string>{"backend_business_error", "business_error", "internal_error", "panic"}));
  // The loop above looks only from rows to pins. This one goes the other way, so a pin left behind
  // by a renamed or removed reason fails too.
  for (const auto& [reason, code] : pinnedExitCodes()) {
    EXPECT_TRUE(seen.contains(reason)) << reason;
  }
}

TEST(Registry, DefaultReasonsMatchTheirCategory) {
  // The cast value stands beside the five named categories to check that the default reason,
  // attribution and exit code agree with one another for it as well.
  for (Category c : {Category::API, Category::Auth, Category::Validation, Category::Discovery, Category::Internal,
                     static_cast<Category>(42)}) {
    const std::string reason = defaultReasonForCategory(c);
    SCOPED_TRACE(reason);
    const ReasonSpec* spec = LookupReason(reason);
    // The lines below dereference the pointer. A failed ASSERT leaves the whole test, so the
    // remaining categories are not tried.
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->Layer, defaultAttribution(c).layer);
    EXPECT_EQ(spec->Phase, defaultAttribution(c).phase);
    EXPECT_EQ(spec->ExitCode, categoryExitCode(c));
    EXPECT_FALSE(spec->Legacy);
  }
  const ReasonSpec* unclassified = LookupReason("cli_unclassified_error");
  ASSERT_NE(unclassified, nullptr);
  EXPECT_EQ(unclassified->ExitCode, 70);
}

TEST(Registry, MCPLabelsCoverExactlyCurrentMCPReasons) {
  std::set<std::string> labelled;
  for (const ReasonLabel& row : mcpReasonLabels()) {
    EXPECT_FALSE(row.label.empty()) << row.reason;
    EXPECT_TRUE(labelled.insert(std::string(row.reason)).second) << row.reason;
  }
  std::set<std::string> expected;
  for (const ReasonSpec& spec : AllReasons()) {
    // Legacy rows need no label: of the 44 mcp rows counted in the shape test, two are legacy,
    // which leaves the 42 expected below.
    if (spec.Layer == "mcp" && !spec.Legacy) expected.insert(spec.Reason);
  }
  EXPECT_EQ(expected.size(), 42u);
  // Set equality works both ways: a current mcp reason without a label fails, and so does a label
  // whose reason is unregistered, legacy or of another layer.
  EXPECT_EQ(labelled, expected);
}

TEST(Registry, Lookup) {
  ASSERT_NE(LookupReason(" unknown_flag\n"), nullptr);
  EXPECT_EQ(LookupReason(" unknown_flag\n")->Reason, "unknown_flag");
  EXPECT_EQ(LookupReason("Unknown_flag"), nullptr);
  EXPECT_EQ(LookupReason("unknown-flag"), nullptr);
  EXPECT_EQ(LookupReason(""), nullptr);
  EXPECT_EQ(LookupReason("   "), nullptr);

  for (Category c : {Category::API, Category::Auth, Category::Internal}) {
    // A registered reason decides the code alone: 31 comes back under each category, and the
    // surrounding white space does not matter.
    EXPECT_EQ(reasonExitCode(c, "\tunknown_flag  "), 31);
  }
  // From here on the reason is unknown or empty, so the category supplies the code.
  EXPECT_EQ(reasonExitCode(Category::API, "nope"), 10);
  EXPECT_EQ(reasonExitCode(Category::Auth, "nope"), 20);
  EXPECT_EQ(reasonExitCode(Category::Validation, "nope"), 30);
  EXPECT_EQ(reasonExitCode(Category::Discovery, ""), 50);
  EXPECT_EQ(reasonExitCode(static_cast<Category>(8), "nope"), 70);
}

// Matching ignores case and outer white space but not punctuation: "permission-denied" with a
// hyphen gets the fallback mcp_upstream_rejected, as do an empty word and an unlisted one.
TEST(Registry, MCPReasonForSubreason) {
  const std::pair<const char*, const char*> cases[] = {
      {"auth", "mcp_auth_failed"},
      {"FORBIDDEN", "mcp_auth_failed"},
      {"authentication_failed", "mcp_auth_failed"},
      {" Rate_Limited \t", "mcp_rate_limited"},
      {"quota", "mcp_rate_limited"},
      {"unknown_tool", "mcp_resource_not_found"},
      {"internal_server_error", "mcp_upstream_internal_error"},
      {"upstream_unavailable", "mcp_upstream_internal_error"},
      {"permission-denied", "mcp_upstream_rejected"},
      {"", "mcp_upstream_rejected"},
      {"validation", "mcp_upstream_rejected"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(MCPReasonForSubreason(input), want) << input;
    // The mapped word must itself be registered, or looking up its exit code would fall back to
    // the category.
    EXPECT_NE(LookupReason(want), nullptr);
  }
}

using RegistryDeathTest = ::testing::Test;

TEST_F(RegistryDeathTest, BuildInvariants) {
  constexpr ImpliedOutcome kRefused = ImpliedOutcome::Refused;
  constexpr ImpliedOutcome kNone = ImpliedOutcome::None;
  // The second "b" sits in another group and is padded with blanks, so the abort shows that
  // duplicates are detected across groups and after trimming. The call runs in a child process,
  // whose error output must match the message.
  EXPECT_DEATH((void)detail::buildReasonRegistry({{"cli", "validation", 30, false, kRefused, {"a", "b"}},
                                                  {"cli", "internal", 70, false, kNone, {" b "}}}),
               "duplicate error reason registration: b");
}

TEST(Registry, BuildTrimsSkipsBlanksAndKeepsARowsOwnAttributes) {
  detail::ReasonRegistry r = detail::buildReasonRegistry(
      {{"cli", "validation", 30, false, ImpliedOutcome::Refused, {" a ", "", "  "}},
       {"mcp", "mcp_call", 11, true, ImpliedOutcome::Refused, {{"b", detail::OwnAttributes{}.Exit(12).Implies(ImpliedOutcome::None)}}}});
  // Four words go into the two groups but the empty and the blank one are dropped, leaving "a" and
  // "b". ASSERT protects the indexing below.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].Reason, "a");
  EXPECT_EQ(r.entries[0].ExitCode, 30);
  ASSERT_NE(r.find("b"), nullptr);
  EXPECT_EQ(r.find("b")->ExitCode, 12);
  // The row's explicit None replaces the group's Refused. This works because the row's outcome is
  // optional: unset means inherit, while None is a value of its own.
  EXPECT_EQ(r.find("b")->Outcome, ImpliedOutcome::None);
  EXPECT_EQ(r.find("b")->Layer, "mcp");
  EXPECT_TRUE(r.find("b")->Legacy);
}

}  // namespace
}  // namespace sellbox::errors

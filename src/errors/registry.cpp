// The registry of error reasons: every reason with its layer, phase, exit code and implied write outcome, by
// group, a row naming only what differs from its group. Built on first use and never freed, so it is complete
// before any error is made and outlives static destruction; a duplicate reason aborts at build.
#include "errors/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors/registry_build.hpp"
#include "errors/text.hpp"

namespace sellbox::errors {

namespace detail {

namespace {

[[noreturn]] void fatal(std::string_view what, std::string_view reason) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(reason.size()),
               reason.data());
  std::abort();
}

}  // namespace

ReasonRegistry buildReasonRegistry(std::initializer_list<ReasonGroup> groups) {
  ReasonRegistry registry;
  for (const ReasonGroup& group : groups) {
    for (const ReasonRow& row : group.reasons) {
      std::string_view reason = trimSpace(row.reason);
      if (reason.empty()) continue;
      if (registry.index.contains(reason)) fatal("duplicate error reason registration: ", reason);
      const OwnAttributes& own = row.own;
      registry.index.emplace(std::string(reason), registry.entries.size());
      registry.entries.push_back(ReasonSpec{
          .Reason = std::string(reason),
          .Layer = std::string(group.layer),
          .Phase = std::string(group.phase),
          .ExitCode = own.exitCode != 0 ? own.exitCode : group.exitCode,
          .Legacy = group.legacy,
          .Outcome = own.outcome.value_or(group.outcome),
          .RateLimit = own.rateLimit,
          .Retry = own.retry,
          .RefusedOnClientStatus = own.refusedOnClientStatus,
          .OutcomeSubreason = std::string(own.outcomeSubreason),
          .SubreasonOutcome = own.subreasonOutcome,
      });
    }
  }
  return registry;
}

const ReasonSpec* ReasonRegistry::find(std::string_view reason) const {
  auto it = index.find(trimSpace(reason));
  if (it == index.end()) return nullptr;
  return &entries[it->second];
}

}  // namespace detail

namespace {

// Built on first use, so it is complete before any error is constructed, also
// from static initialisers of other translation units. Never freed: errors may
// be built during static destruction.
const detail::ReasonRegistry& registry() {
  // An exit class says what an error implies of a write: 10 a remote call
  // that ended without an answer, 12 an answer that could not be decoded, 13
  // transport and 70 an internal fault imply nothing (None); the others were
  // turned away or never sent (Refused). A row names only what its reason
  // says otherwise than its group.
  using enum ImpliedOutcome;
  using enum RetryDefault;
  constexpr detail::OwnAttributes own;
  static const detail::ReasonRegistry* const built = new detail::ReasonRegistry(detail::buildReasonRegistry(
      {
        // local input (83)
        {"cli", "validation", 30, false, Refused, {
            "ambiguous_merge_patch", "artifact_integrity_mismatch", "artifact_metadata_invalid",
            "artifact_not_found", "artifact_unavailable", "base_file_invalid", "base_file_read_error",
            "confirmation_required", "conflicting_auth_mode", {"conflicting_flags", own.Exit(39)}, "coverage_missing",
            "conflicting_parameter_aliases", "hot_product_delivery_invalid", "invalid_zel_id",
            "invalid_argument_count", "invalid_buyer_type", "invalid_content", "invalid_data",
            "invalid_flag_combination", "invalid_input", "invalid_input_file", "invalid_json_structure",
            "invalid_parameter", "invalid_parameter_value", "input_limit_exceeded", "param_dependency_missing",
            "invalid_recovery_outcome", "manifest_locked", "manifest_not_ready", "part_not_pending",
            "missing_zel_id", "missing_base_file", "missing_chat_token", "missing_data",
            // The recovery selector and event id are required flags like any
            // other: their words reach the answer as subreasons of 33.
            {"missing_event_id", own.Exit(33)},
            "workflow_no_progress", "workflow_not_delivered", "workflow_step_pending", "missing_extraction_result", "missing_merge_patch",
            {"missing_recovery_selector", own.Exit(33)}, "missing_required_file",
            {"missing_required_parameter", own.Exit(33)},
            "missing_search_condition", "missing_token_stdin", "no_data", "non_interactive_auth_mode_required",
            "not_found", "param_conflict", "partial_coverage", "patch_file_invalid", "patch_file_read_error",
            "patch_validation_failed", "path_invalid", "report_markdown_missing", "report_path_mismatch",
            {"recovery_event_not_found", own.Exit(43)}, "recovery_history_empty", "selector_no_match", "selector_null",
            "seller_account_mismatch", "send_receipt_invalid", "scope_mismatch", "trend_file_invalid",
            {"unknown_parameter", own.Exit(35)}, {"unsupported_shell", own.Exit(36)}, "validation_error",
            "batch_not_found",
            "image_unreachable", "admin_not_found", "multiple_admins", "multiple_self_members",
            "self_not_found", "file_not_found", "file_not_readable", "reception_snapshot_conflict",
            "send_in_progress", "remote_write_in_progress", "remote_write_claim_damaged", "remote_write_claim_unavailable",
            "remote_write_unrecorded", "strategy_target_unavailable", "strategy_version_check_unavailable",
            "strategy_version_conflict", "trade_date_range_after_data_compassy_date",
            "rfq_run_state_damaged", "optimize_state_damaged"
        }},
        // collection and workspace input (15)
        {"cli", "validation", 30, false, Refused, {
            "base_manifest_invalid", "collection_incomplete", "file_integrity_failed",
            "resource_limit_exceeded", "resume_manifest_invalid", "source_business_failure",
            "source_completeness_invalid", "source_contract_invalid", "source_contract_unavailable",
            "source_identity_invalid", "source_runtime_unavailable", "source_submission_unknown",
            "source_task_failed", "source_task_incomplete", "workspace_context_required"
        }},
        // command resolution (9)
        {"cli", "command_resolution", 30, false, Refused, {
            {"account_domain_mismatch", own.Exit(32)}, "catalog_surface_conflict",
            {"invalid_schema_path", own.Exit(37)}, "poll_tool_missing", "product_missing", "rfq_tool_not_found",
            {"schema_path_not_found", own.Exit(38)}, {"unknown_command", own.Exit(32)},
            {"unknown_flag", own.Exit(31)}
        }},
        // authentication (18)
        {"cli", "auth", 20, false, Refused, {
            "auth_expired", "auth_forbidden", {"auth_not_found", own.Exit(25)}, "auth_resolve_failed",
            "auth_resolver_missing", {"auth_state_invalid", own.Exit(24)}, "auth_storage_access_denied",
            {"auth_storage_corrupted", own.Exit(24)},
            "auth_storage_unavailable", "auth_token_missing", "desktop_not_attached",
            {"missing_auth_config", own.Exit(21)},
            "missing_auth_configuration", {"missing_auth_token", own.Exit(34)},
            {"missing_login_provider", own.Exit(22)},
            {"missing_refresh_provider", own.Exit(23)}, "not_authenticated", "auth_error"
        }},
        // catalog and environment (24): a browser that is missing or cannot
        // start is the machine's to mend, not a fault of the program
        {"cli", "discovery", 50, false, Refused, {"cdp_not_reachable", "chrome_not_found"}},
        // the machine's network region, which the gateway turned away: the
        // seller changes network
        {"cli", "discovery", 50, false, Refused, {"network_region_blocked"}},
        {"cli", "discovery", 50, false, Refused, {
            "backend_url_missing", {"binary_corrupt", own.Exit(52).Retry(FixEnvironment)},
            {"binary_unhealthy", own.Exit(52).Retry(FixEnvironment)}, {"catalog_load_failed", own.Exit(51)},
            "empty_tool_catalog", "environment_not_ready", {"provider_auth_mismatch", own.Exit(55)},
            {"provider_binary_missing", own.Exit(52).Retry(FixEnvironment)},
            {"provider_port_conflict", own.Exit(53)}, {"provider_start_failed", own.Exit(56)},
            {"provider_unhealthy", own.Exit(54)}, "missing_endpoint",
            "registry_url_invalid", "registry_url_missing", "runtime_config_parse_failed",
            "runtime_config_read_failed", "discovery_error", {"account_profile_unavailable", own.Exit(51)},
            {"qmv_context_unavailable", own.Exit(51)}, {"session_context_changed", own.Exit(51)},
            {"qmv_tool_not_allowed", own.Exit(51)}, {"qmv_catalog_unavailable", own.Exit(51)}
        }},
        // output (17); a result that could not be written is the program's fault
        {"cli", "output", 30, false, Refused, {
            {"artifact_write_failed", own.Exit(70).Implies(None)}, "jq_eval_error", "jq_parse_error",
            "missing_output", "output_would_overwrite_input", "pagination_incomplete", "response_structure_conflict",
            "patch_file_write_error", "trade_export_no_deliverable", "canonical_table_injection_failed",
            "render_failed", "report_markdown_invalid", "report_snapshot_mismatch", "stale_report_markdown",
            "snapshot_refresh_failed", "workflow_required", {"write_output_failed", own.Exit(70).Implies(None)}
        }},
        // internal (14)
        {"cli", "internal", 70, false, None, {
            "artifact_missing", "collection_failed",
            "data_compassy_date_unavailable", "flow_state_corrupted", "material_pack_failed",
            "message_filter_locked", "monitor_run_failed", "work_dir_not_accessible",
            "cli_internal_error", "cli_unclassified_error", "cli_panic", "cli_io_error", "cli_wait_cancelled"
        }},
        // spreadsheet limits (1)
        {"cli", "validation", 30, false, Refused, {
            "excel_cell_limit"
        }},
        // report validation (1)
        {"cli", "validation", 30, false, Refused, {
            "report_validation_failed"
        }},
        // site projects (10)
        {"cli", "validation", 30, false, Refused, {
            "site_project_not_found", "site_not_a_project", "site_target_exists", "site_manifest_missing",
            "site_project_invalid", "site_file_conflict", "site_tool_missing", "site_preview_not_ready",
            "site_build_failed", "site_archive_too_large"
        }},
        // remote material and optimisation tools (11)
        {"mcp", "mcp_call", 10, false, None, {
            "material_submit_failed", "material_submit_no_key", "material_result_query_failed",
            "material_analysis_failed", "material_result_url_not_found", "material_json_download_failed",
            "material_json_invalid", "mcp_tool_not_found", "optimize_score_query_failed",
            "optimize_context_query_failed", "optimize_submit_transport_failed"
        }},
        // a bound the program names ran out (a wait for the service, a
        // collection, a render): the class of a time-out, in the program's
        // own words (1)
        {"cli", "execution", 10, false, None, {
            "timeout"
        }},
        // remote calls (12); the service's own refusals are business outcomes (11)
        {"mcp", "mcp_call", 10, false, None, {
            "empty_tool_result", "gateway_timeout",
            // a write an interrupt stopped before it was sent carried nothing
            {"request_canceled", own.ImpliesWithSubreason("write_not_sent", Refused)},
            "upstream_timeout", "obx_upload_failed", "upload_command_not_found",
            {"mcp_upstream_rejected", own.Exit(11).Implies(Refused).Retry(FixInputOrState)},
            {"mcp_auth_failed", own.Exit(11).Implies(Refused)},
            {"mcp_rate_limited", own.Exit(11).Implies(Refused).RateLimit()},
            {"mcp_resource_not_found", own.Exit(11).Implies(Refused)},
            // a tool endpoint's own 5xx (the remote registry's runner) is no
            // answer of the tool's
            {"mcp_upstream_internal_error",
             own.Exit(11).Implies(Refused).ImpliesWithSubreason("upstream_unavailable", None)},
            "mcp_unclassified_error"
        }},
        // transport (5)
        {"mcp", "mcp_call", 13, false, None, {
            // a connection the gateway never accepted carried nothing; one it
            // turned away with a status below 500 (a rate limit, a bad request)
            // wrote nothing
            "gateway_transport_error", {"gateway_unreachable", own.Implies(Refused)},
            {"gateway_http_error", own.RefusedOnClientStatus()}, "read_response_error",
            {"transport_error", own.Retry(WithBackoff)}
        }},
        // protocol and decoding (5)
        {"mcp", "mcp_call", 12, false, None, {
            "decode_data_error", "decode_envelope_error", "gateway_error", {"rpc_error", own.Retry(WithBackoff)},
            "mcp_invalid_response"
        }},
        // answers that held no usable live monitor data (1)
        {"mcp", "mcp_call", 12, false, None, {
            "monitor_live_data_unavailable"
        }},
        // gateway authentication (1)
        {"mcp", "mcp_call", 20, false, Refused, {
            "gateway_auth_rejected"
        }},
        // remote business outcomes (6); a write that was sent and whose answer
        // proves nothing is Unknown: what happened is checked, never retried
        {"mcp", "mcp_call", 11, false, Refused, {
            {"reception_strategy_mutation_outcome_unknown", own.Implies(Unknown)},
            {"recipient_unavailable", own.Retry(FixInputOrState)},
            {"qmv_publish_outcome_ambiguous", own.Implies(Unknown)}, "qmv_publish_business_failed",
            {"remote_write_outcome_unknown", own.Implies(Unknown)}, {"send_outcome_unknown", own.Implies(Unknown)}
        }},
        // staged downloads (1)
        {"mcp", "mcp_call", 11, false, Refused, {
            "partial_stage_failure"
        }},
        // legacy remote business failures (2)
        {"mcp", "mcp_call", 11, true, Refused, {
            "backend_business_error", {"business_error", own.Retry(FixInputOrState)}
        }},
        // legacy internal failures (2)
        {"cli", "internal", 70, true, None, {
            "internal_error", "panic"
        }},
        // a health run with failed checks (1)
        {"cli", "internal", 70, false, None, {
            "health_check_failed"
        }},
        // a configured backend address that was refused (1)
        {"cli", "discovery", 50, false, Refused, {
            "backend_url_invalid"
        }},
        // a monitor run of a configuration another run holds (1)
        {"cli", "validation", 30, false, Refused, {
            "monitor_run_active"
        }},
        // a command whose own result reports that it failed (1)
        {"cli", "execution", 1, false, Refused, {
            "command_reported_failure"
        }},
      }));
  return *built;
}

}  // namespace

const ReasonSpec* LookupReason(std::string_view reason) { return registry().find(reason); }

int reasonExitCode(Category category, std::string_view reason) {
  if (const ReasonSpec* spec = LookupReason(reason)) return spec->ExitCode;
  return categoryExitCode(category);
}

std::string MCPReasonForSubreason(std::string_view subreason) {
  const std::string word = detail::asciiLower(detail::trimSpace(subreason));
  const auto in = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (word == w) return true;
    }
    return false;
  };
  if (in({"auth", "forbidden", "auth_failed", "unauthorized", "permission_denied", "authentication_failed"})) {
    return "mcp_auth_failed";
  }
  if (in({"quota", "rate_limit", "rate_limited", "quota_or_limit"})) return "mcp_rate_limited";
  if (in({"not_found", "unknown_tool", "resource_not_found"})) return "mcp_resource_not_found";
  if (in({"server_error", "internal_error", "upstream_error", "upstream_unavailable", "internal_server_error"})) {
    return "mcp_upstream_internal_error";
  }
  return "mcp_upstream_rejected";
}

ImpliedOutcome ImpliedOutcomeOf(std::string_view reason) {
  const ReasonSpec* spec = LookupReason(reason);
  return spec != nullptr ? spec->Outcome : ImpliedOutcome::None;
}

ImpliedOutcome ImpliedOutcomeOf(const Structured& record) {
  const ReasonSpec* spec = LookupReason(record.Reason);
  if (spec == nullptr) return ImpliedOutcome::None;
  if (!spec->OutcomeSubreason.empty() && record.Subreason == spec->OutcomeSubreason) return spec->SubreasonOutcome;
  if (spec->RefusedOnClientStatus && record.HttpStatus >= 400 && record.HttpStatus < 500) {
    return ImpliedOutcome::Refused;
  }
  return spec->Outcome;
}

const std::vector<ReasonSpec>& AllReasons() { return registry().entries; }

}  // namespace sellbox::errors

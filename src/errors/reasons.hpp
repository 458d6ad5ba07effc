// The reason ids more than one package puts on its errors: one spelling
// each, the wire value agents match on. A package's own ids, and the shared
// ones it uses, are named in its reasons.hpp.
#pragma once

namespace sellbox::errors::reasons {

// The registry repeats these words as literals, so a reason's spelling has to change in both
// places. A reason without a row gets its category's exit code and implies no write outcome.
inline constexpr char kArtifactIntegrityMismatch[] = "artifact_integrity_mismatch";
inline constexpr char kArtifactNotFound[] = "artifact_not_found";
inline constexpr char kAuthError[] = "auth_error";
inline constexpr char kAuthExpired[] = "auth_expired";
inline constexpr char kAuthForbidden[] = "auth_forbidden";
inline constexpr char kAuthNotFound[] = "auth_not_found";
// Exits with 24, as auth_storage_corrupted does, while the auth group's default is 20.
inline constexpr char kAuthStateInvalid[] = "auth_state_invalid";
inline constexpr char kAuthStorageAccessDenied[] = "auth_storage_access_denied";
inline constexpr char kAuthStorageCorrupted[] = "auth_storage_corrupted";
inline constexpr char kAuthStorageUnavailable[] = "auth_storage_unavailable";
inline constexpr char kBackendBusinessError[] = "backend_business_error";
inline constexpr char kBackendUrlInvalid[] = "backend_url_invalid";
// A legacy row with exit 11. The reason alone does not tell a rate limit; the subreason rate_limit
// beside it does.
inline constexpr char kBusinessError[] = "business_error";
inline constexpr char kCatalogLoadFailed[] = "catalog_load_failed";
inline constexpr char kCliInternalError[] = "cli_internal_error";
inline constexpr char kCliPanic[] = "cli_panic";
inline constexpr char kCliUnclassifiedError[] = "cli_unclassified_error";
// Exits with 70 and implies nothing about a write, unlike request_canceled, which exits with 10
// and can imply Refused through its subreason.
inline constexpr char kCliWaitCancelled[] = "cli_wait_cancelled";
inline constexpr char kCollectionFailed[] = "collection_failed";
inline constexpr char kCollectionIncomplete[] = "collection_incomplete";
inline constexpr char kCommandReportedFailure[] = "command_reported_failure";
inline constexpr char kConfirmationRequired[] = "confirmation_required";
// Has its own exit code, 39, whereas conflicting_parameter_aliases keeps the group's 30.
inline constexpr char kConflictingFlags[] = "conflicting_flags";
inline constexpr char kConflictingParameterAliases[] = "conflicting_parameter_aliases";
// Exit 12 with no implied outcome: an answer that cannot be decoded does not show whether the
// write took place.
inline constexpr char kDecodeDataError[] = "decode_data_error";
inline constexpr char kDecodeEnvelopeError[] = "decode_envelope_error";
inline constexpr char kDesktopNotAttached[] = "desktop_not_attached";
inline constexpr char kEmptyToolCatalog[] = "empty_tool_catalog";
inline constexpr char kEmptyToolResult[] = "empty_tool_result";
inline constexpr char kEnvironmentNotReady[] = "environment_not_ready";
inline constexpr char kFileNotReadable[] = "file_not_readable";
// Exits with 20 like the local auth reasons, though its layer is mcp; mcp_auth_failed exits with
// 11.
inline constexpr char kGatewayAuthRejected[] = "gateway_auth_rejected";
inline constexpr char kGatewayError[] = "gateway_error";
// The outcome depends on the status: 400 to 499 implies Refused, so 429 means nothing was written,
// while 503 implies nothing. The exit code is 13 either way.
inline constexpr char kGatewayHttpError[] = "gateway_http_error";
inline constexpr char kGatewayTimeout[] = "gateway_timeout";
inline constexpr char kGatewayTransportError[] = "gateway_transport_error";
// Shares exit 13 with gateway_transport_error but implies Refused, because no connection was
// accepted to carry the write.
inline constexpr char kGatewayUnreachable[] = "gateway_unreachable";
inline constexpr char kInputLimitExceeded[] = "input_limit_exceeded";
inline constexpr char kInvalidArgumentCount[] = "invalid_argument_count";
inline constexpr char kInvalidData[] = "invalid_data";
inline constexpr char kInvalidFlagCombination[] = "invalid_flag_combination";
inline constexpr char kInvalidInput[] = "invalid_input";
inline constexpr char kInvalidInputFile[] = "invalid_input_file";
inline constexpr char kInvalidJsonStructure[] = "invalid_json_structure";
inline constexpr char kInvalidParameterValue[] = "invalid_parameter_value";
inline constexpr char kInvalidRecoveryOutcome[] = "invalid_recovery_outcome";
// Exits with 37, and schema_path_not_found with 38, so a malformed path and an absent one can be
// told apart by exit code.
inline constexpr char kInvalidSchemaPath[] = "invalid_schema_path";
inline constexpr char kJqEvalError[] = "jq_eval_error";
inline constexpr char kJqParseError[] = "jq_parse_error";
inline constexpr char kManifestLocked[] = "manifest_locked";
inline constexpr char kManifestNotReady[] = "manifest_not_ready";
inline constexpr char kMaterialAnalysisFailed[] = "material_analysis_failed";
inline constexpr char kMcpAuthFailed[] = "mcp_auth_failed";
inline constexpr char kMcpInvalidResponse[] = "mcp_invalid_response";
inline constexpr char kMcpRateLimited[] = "mcp_rate_limited";
inline constexpr char kMcpResourceNotFound[] = "mcp_resource_not_found";
inline constexpr char kMcpUnclassifiedError[] = "mcp_unclassified_error";
// Implies Refused unless the subreason is upstream_unavailable, which implies nothing.
// MCPReasonForSubreason maps that same word to this reason.
inline constexpr char kMcpUpstreamInternalError[] = "mcp_upstream_internal_error";
// The fallback of MCPReasonForSubreason: a word it does not list, or an empty one, ends here with
// exit 11.
inline constexpr char kMcpUpstreamRejected[] = "mcp_upstream_rejected";
inline constexpr char kMissingAuthConfig[] = "missing_auth_config";
inline constexpr char kMissingAuthToken[] = "missing_auth_token";
inline constexpr char kMissingEndpoint[] = "missing_endpoint";
// Exits with 33, the code of missing_required_parameter, as missing_recovery_selector does.
inline constexpr char kMissingEventId[] = "missing_event_id";
inline constexpr char kMissingLoginProvider[] = "missing_login_provider";
inline constexpr char kMissingOutput[] = "missing_output";
inline constexpr char kMissingRecoverySelector[] = "missing_recovery_selector";
inline constexpr char kMissingRefreshProvider[] = "missing_refresh_provider";
inline constexpr char kMissingRequiredFile[] = "missing_required_file";
inline constexpr char kMissingRequiredParameter[] = "missing_required_parameter";
inline constexpr char kNetworkRegionBlocked[] = "network_region_blocked";
inline constexpr char kNoData[] = "no_data";
inline constexpr char kNotAuthenticated[] = "not_authenticated";
// For local lookups, with exit 30; a resource the remote service lacks is mcp_resource_not_found,
// with exit 11.
inline constexpr char kNotFound[] = "not_found";
inline constexpr char kOutputWouldOverwriteInput[] = "output_would_overwrite_input";
inline constexpr char kPaginationIncomplete[] = "pagination_incomplete";
inline constexpr char kPathInvalid[] = "path_invalid";
// Exits with 52 and carries the retry default FixEnvironment, so a bare repeat is not the advice.
inline constexpr char kProviderBinaryMissing[] = "provider_binary_missing";
inline constexpr char kQmvCatalogUnavailable[] = "qmv_catalog_unavailable";
inline constexpr char kQmvContextUnavailable[] = "qmv_context_unavailable";
inline constexpr char kReadResponseError[] = "read_response_error";
inline constexpr char kRecipientUnavailable[] = "recipient_unavailable";
inline constexpr char kRecoveryEventNotFound[] = "recovery_event_not_found";
inline constexpr char kRecoveryHistoryEmpty[] = "recovery_history_empty";
inline constexpr char kRenderFailed[] = "render_failed";
inline constexpr char kReportMarkdownInvalid[] = "report_markdown_invalid";
// Implies no outcome by itself. Only a subreason exactly equal to write_not_sent turns it into
// Refused; that comparison does not trim, although the reason lookup does.
inline constexpr char kRequestCanceled[] = "request_canceled";
// Subreason of a request_canceled write that an interrupt stopped before it
// was sent: nothing reached the service.
inline constexpr char kWriteNotSent[] = "write_not_sent";
inline constexpr char kResourceLimitExceeded[] = "resource_limit_exceeded";
inline constexpr char kRpcError[] = "rpc_error";
inline constexpr char kSchemaPathNotFound[] = "schema_path_not_found";
inline constexpr char kScopeMismatch[] = "scope_mismatch";
inline constexpr char kSourceBusinessFailure[] = "source_business_failure";
inline constexpr char kSourceContractInvalid[] = "source_contract_invalid";
inline constexpr char kSourceContractUnavailable[] = "source_contract_unavailable";
inline constexpr char kTimeout[] = "timeout";
// Has the retry default WithBackoff, which read_response_error, in the same group with exit 13,
// does not set.
inline constexpr char kTransportError[] = "transport_error";
inline constexpr char kUnknownCommand[] = "unknown_command";
inline constexpr char kUnknownFlag[] = "unknown_flag";
inline constexpr char kUnknownParameter[] = "unknown_parameter";
inline constexpr char kUnsupportedShell[] = "unsupported_shell";
inline constexpr char kUpstreamTimeout[] = "upstream_timeout";
inline constexpr char kValidationError[] = "validation_error";
inline constexpr char kWorkflowNoProgress[] = "workflow_no_progress";
// Overrides its output group's 30 and Refused with 70 and None: failing to write the result says
// nothing about a remote write made before it.
inline constexpr char kWriteOutputFailed[] = "write_output_failed";

}  // namespace sellbox::errors::reasons

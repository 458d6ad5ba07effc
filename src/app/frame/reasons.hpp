// The reason ids app/frame puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::frame::reasons {

using errors::reasons::kAuthNotFound;
using errors::reasons::kAuthStateInvalid;
using errors::reasons::kAuthStorageAccessDenied;
using errors::reasons::kAuthStorageCorrupted;
using errors::reasons::kAuthStorageUnavailable;
using errors::reasons::kCatalogLoadFailed;
using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kCommandReportedFailure;
using errors::reasons::kConflictingFlags;
using errors::reasons::kDesktopNotAttached;
using errors::reasons::kFileNotReadable;
using errors::reasons::kInvalidArgumentCount;
using errors::reasons::kInvalidData;
using errors::reasons::kInvalidInputFile;
using errors::reasons::kInvalidJsonStructure;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kInvalidRecoveryOutcome;
using errors::reasons::kInvalidSchemaPath;
using errors::reasons::kJqEvalError;
using errors::reasons::kJqParseError;
using errors::reasons::kMissingAuthConfig;
using errors::reasons::kMissingAuthToken;
using errors::reasons::kMissingEventId;
using errors::reasons::kMissingLoginProvider;
using errors::reasons::kMissingOutput;
using errors::reasons::kMissingRecoverySelector;
using errors::reasons::kMissingRefreshProvider;
using errors::reasons::kMissingRequiredFile;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kNoData;
using errors::reasons::kNotAuthenticated;
using errors::reasons::kQmvCatalogUnavailable;
using errors::reasons::kQmvContextUnavailable;
using errors::reasons::kRecoveryEventNotFound;
using errors::reasons::kRecoveryHistoryEmpty;
using errors::reasons::kSchemaPathNotFound;
using errors::reasons::kTransportError;
using errors::reasons::kUnknownCommand;
using errors::reasons::kUnknownFlag;
using errors::reasons::kUnknownParameter;
using errors::reasons::kUnsupportedShell;
using errors::reasons::kWriteOutputFailed;

inline constexpr char kAccountProfileUnavailable[] = "account_profile_unavailable";
inline constexpr char kQmvToolNotAllowed[] = "qmv_tool_not_allowed";

}  // namespace sellbox::app::frame::reasons

// The reason ids the competitor-analysis commands put on their errors most
// often: one spelling each, the wire value agents match on.
#pragma once

namespace sellbox::app::competitor::reasons {

inline constexpr char kInvalidData[] = "invalid_data";
inline constexpr char kInvalidParameterValue[] = "invalid_parameter_value";
inline constexpr char kMissingRequiredParameter[] = "missing_required_parameter";
inline constexpr char kPathInvalid[] = "path_invalid";
inline constexpr char kWriteOutputFailed[] = "write_output_failed";
inline constexpr char kCollectionFailed[] = "collection_failed";

}  // namespace sellbox::app::competitor::reasons

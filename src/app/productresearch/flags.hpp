// The flag names app/productresearch registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::productresearch::flagnames {

inline constexpr char kFlagAsin[] = "asin";
inline constexpr char kFlagBaseDir[] = "base-dir";
inline constexpr char kFlagDataDir[] = "data-dir";
inline constexpr char kFlagFile[] = "file";
inline constexpr char kFlagJson[] = "json";
inline constexpr char kFlagJsonFile[] = "json-file";
inline constexpr char kFlagKeyword[] = "keyword";
inline constexpr char kFlagOutput[] = "output";
inline constexpr char kFlagOutputFile[] = "output-file";
inline constexpr char kFlagText[] = "text";

}  // namespace sellbox::app::productresearch::flagnames

// Record-table codecs (jsonstrict/fields_detail.hpp) that read a member of a
// chat file as loosely as its readers always did.
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <string>
#include <string_view>

#include "jsonstrict/fields_detail.hpp"
#include "storedata/chat_values.hpp"

namespace sellbox::storedata {

// Text, numbers as their digits (chatAnalysisString).
struct ChatLooseText : jsonstrict::fields::ValueCodec<std::string> {
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::Value& v, std::string_view /*key*/, std::string& out) {
    out = chatAnalysisString(v);
    return {};
  }
};

// The same trimmed, as identifiers and paths are compared (chatAnalysisIDString).
struct ChatLooseID : jsonstrict::fields::ValueCodec<std::string> {
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::Value& v, std::string_view /*key*/, std::string& out) {
    out = chatAnalysisIDString(v);
    return {};
  }
};

}  // namespace sellbox::storedata

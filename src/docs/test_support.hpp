// Test helpers of src/docs: ZIP packages built in memory.
#pragma once

#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace sellbox::docs::testing {

// A ZIP archive holding the entries in the given order (Deflate).
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    char* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::string out;
  zip_source_open(buffer);
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

inline std::string fixturePath(const std::string& name) {
  const char* src = std::getenv("SELLBOX_TEST_SRCDIR");
  return std::string(src ? src : "src/docs") + "/../../tests/e2e/fixtures/docs/" + name;
}

}  // namespace sellbox::docs::testing

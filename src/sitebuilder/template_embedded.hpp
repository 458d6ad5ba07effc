// The built-in templates as the build embeds them: every file with its path
// below "templates/" (directories are implied by the paths), in path order.
#pragma once

#include <cstddef>
#include <span>

namespace sellbox::sitebuilder::embedded {

struct EmbeddedTemplateFile {
  const char* path;  // "templates/<template>/<relative path>"
  const char* data;
  std::size_t size;
};

[[nodiscard]] std::span<const EmbeddedTemplateFile> TemplateFiles();

}  // namespace sellbox::sitebuilder::embedded

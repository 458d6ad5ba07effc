#include "app/chatanalysis/collect/fetch_pages.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace sellbox::app::chatanalysis {

const jsonstrict::Value& fetchPageData(const jsonstrict::Value& reply) {
  if (reply.is_object()) {
    for (const char* key : {"object", "data", "result"}) {
      const jsonstrict::Value* v = jsonstrict::Member(reply, key);
      if (v && v->is_object()) return *v;
    }
  }
  return reply;
}

std::vector<jsonstrict::Value> fetchObjectItems(const jsonstrict::Value& data,
                                                std::initializer_list<const char*> keys) {
  std::vector<jsonstrict::Value> out;
  for (const char* key : keys) {
    const jsonstrict::Value* v = jsonstrict::Member(data, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_array()) {
      for (const jsonstrict::Value& item : *v) {
        if (item.is_object()) out.push_back(item);
      }
    }
    return out;
  }
  return out;
}

errors::Error fetchMkdir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  const int err = errno;
  std::error_code ec;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return errors::FromErrno("mkdir", dir, err);
}

}  // namespace sellbox::app::chatanalysis

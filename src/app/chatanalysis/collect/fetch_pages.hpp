// What fetch-conversations and fetch-messages share in reading a service's
// pages and making their working folders.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// The page data of a reply: the first object among object, data, result,
// else the reply itself.
[[nodiscard]] const jsonstrict::Value& fetchPageData(const jsonstrict::Value& reply);

// The object items of the first of `keys` that `data` holds (not null);
// none when that one is not an array.
[[nodiscard]] std::vector<jsonstrict::Value> fetchObjectItems(const jsonstrict::Value& data,
                                                              std::initializer_list<const char*> keys);

// Makes the folder `dir` (0755, its parent must exist); one already there
// is fine.
[[nodiscard]] errors::Error fetchMkdir(const std::string& dir);

}  // namespace sellbox::app::chatanalysis

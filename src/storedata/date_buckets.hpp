// Row lists of store-analytics answers, whatever their shape (a plain list,
// a list under returnValue or data, or rows bucketed by date), and the
// store's identity read out of the member-list answer. Nothing here fails:
// what cannot be found gives an empty text or list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "jsonstrict/json.hpp"

#include "tarvostorage/fwd.hpp"
namespace sellbox::storedata {

// The rows of an object whose keys include valid YYYY-MM-DD dates holding
// lists: those keys in date order, each list's objects shallow-copied with
// statDate set to the key unless present; non-objects dropped. nullopt when
// no such key exists.
[[nodiscard]] std::optional<std::vector<jsonstrict::Value>> expandAnalysisBriefDateBucketMap(
    const jsonstrict::Value& object);

// An object: its bucket rows. A non-empty list of bucket objects: their rows
// concatenated. Anything else (or a list with one non-bucket entry): nullopt.
[[nodiscard]] std::optional<std::vector<jsonstrict::Value>> expandAnalysisBriefDateBuckets(
    const jsonstrict::Value& value);

// The rows of an answer: the first of returnValue, data.returnValue,
// data.data, data and the unwrapped answer itself that is date buckets (its
// expansion) or a list (as it stands); else empty.
[[nodiscard]] std::vector<jsonstrict::Value> analysisBriefRowsFromPossibleDateBuckets(
    const jsonstrict::Value& answer);

// The main account id: zelId (cleanAnalysisBriefIDString) of the first
// member with self and admin both the boolean true; "" when none.
[[nodiscard]] std::string firstAnalysisBriefZelID(const jsonstrict::Value& answer);
// The first member's first non-blank shopName, companyName, memberName,
// nickName, loginId; "".
[[nodiscard]] std::string firstAnalysisBriefShopName(const jsonstrict::Value& answer);
// loginId of the first member with self the boolean true; "".
[[nodiscard]] std::string selfAnalysisBriefShopID(const jsonstrict::Value& answer);

// The login name of the current account binding (storage domain
// "analysis_brief"), trimmed; "" when the binding cannot be resolved.
// `cmd` may be null (background context).
[[nodiscard]] std::string currentAnalysisBriefShopID(const cobracmd::Command* cmd);

// Makes the storage resolver on demand; by default a gateway resolver with
// leaf "analysis_brief". Tests replace it; set before any command runs.
using AnalysisBriefResolverFactory = std::function<std::shared_ptr<const tarvostorage::Resolver>()>;
[[nodiscard]] AnalysisBriefResolverFactory& analysisBriefStorageResolverFactory();

}  // namespace sellbox::storedata

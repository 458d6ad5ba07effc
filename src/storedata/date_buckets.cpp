/*
 * Turns parsed JSON answers into flat row lists and reads a store's identity from them or from the
 * account binding. Row extraction starts in analysisBriefRowsFromPossibleDateBuckets, which walks
 * a fixed order of places and hands each to expandAnalysisBriefDateBuckets, which in turn expands
 * objects one at a time through expandAnalysisBriefDateBucketMap. The three member-list readers
 * share abcoreMembers and differ only in which member and fields they take. The binding lookup is
 * separate and goes through a replaceable factory, the one piece of state kept between calls.
 */
#include "storedata/date_buckets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "cli/tool_run.hpp"
#include "strutil/utf8.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::storedata {
namespace {

using AbcoreBucketJSON = jsonstrict::Value;

bool abcoreIsTrue(const AbcoreBucketJSON* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// The entries of the member list of a member-list answer.
std::vector<const AbcoreBucketJSON*> abcoreMembers(const AbcoreBucketJSON& answer) {
  // The result points at elements of the JSON tree and copies none, so the answer must outlive the
  // returned vector.
  const AbcoreBucketJSON& v = analysisBriefUnwrap(answer);
  const AbcoreBucketJSON* list = nullptr;
  if (v.is_array() && !v.empty()) {
    list = &v;
  } else if (v.is_object()) {
    for (std::string_view key : {"data", "returnValue", "members"}) {
      const auto* candidate = jsonstrict::Member(v, key);
      if (candidate == nullptr || candidate->is_null()) continue;
      // The first present value decides, list or not.
      if (candidate->is_array()) list = candidate;
      break;
    }
  }
  std::vector<const AbcoreBucketJSON*> members;
  if (list != nullptr) {
    for (const auto& entry : *list) members.push_back(&entry);
  }
  return members;
}

}  // namespace

std::optional<std::vector<jsonstrict::Value>> expandAnalysisBriefDateBucketMap(const jsonstrict::Value& object) {
  if (!object.is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    // Both tests must pass: a date key holding an object or a number is no bucket, and neither is
    // a list under another key.
    if (value.is_array() && parseAnalysisBriefDate(key)) keys.push_back(key);
  }
  if (keys.empty()) return std::nullopt;
  // Zero-padded YYYY-MM-DD text sorts as the calendar does, so a plain string sort gives date
  // order whatever order the object iterates in.
  std::sort(keys.begin(), keys.end());
  std::vector<jsonstrict::Value> rows;
  for (const auto& key : keys) {
    for (const auto& entry : object.at(key)) {
      if (!entry.is_object()) continue;
      AbcoreBucketJSON row = entry;
      // Presence is what counts, so a row whose statDate is null keeps the null.
      if (!row.contains("statDate")) row["statDate"] = key;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<std::vector<jsonstrict::Value>> expandAnalysisBriefDateBuckets(const jsonstrict::Value& value) {
  if (value.is_object()) return expandAnalysisBriefDateBucketMap(value);
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<jsonstrict::Value> rows;
  for (const auto& entry : value) {
    auto expanded = expandAnalysisBriefDateBucketMap(entry);
    // One entry that is no bucket object rejects the whole list and drops the rows gathered so
    // far; the caller can then still use the list unexpanded.
    if (!expanded) return std::nullopt;
    for (auto& row : *expanded) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<jsonstrict::Value> analysisBriefRowsFromPossibleDateBuckets(const jsonstrict::Value& answer) {
  const AbcoreBucketJSON& v = analysisBriefUnwrap(answer);
  const AbcoreBucketJSON* data = jsonstrict::Member(v, "data");
  const AbcoreBucketJSON* candidates[] = {
      jsonstrict::Member(v, "returnValue"),
      data != nullptr ? jsonstrict::Member(*data, "returnValue") : nullptr,
      data != nullptr ? jsonstrict::Member(*data, "data") : nullptr,
      data,
      &v,
  };
  for (const auto* candidate : candidates) {
    if (candidate == nullptr) continue;
    // Expansion has to come before the plain list test, because a list of bucket objects is also
    // an array and would otherwise be returned unexpanded. An expansion with no rows still ends
    // the search.
    if (auto expanded = expandAnalysisBriefDateBuckets(*candidate)) return std::move(*expanded);
    if (candidate->is_array()) return std::vector<jsonstrict::Value>(candidate->begin(), candidate->end());
  }
  return {};
}

std::string firstAnalysisBriefZelID(const jsonstrict::Value& answer) {
  for (const auto* member : abcoreMembers(answer)) {
    if (!member->is_object()) continue;
    if (abcoreIsTrue(jsonstrict::Member(*member, "self")) && abcoreIsTrue(jsonstrict::Member(*member, "admin"))) {
      // The first matching member decides even when its id is empty; later members are not tried.
      return cleanAnalysisBriefIDString(jsonstrict::Member(*member, "zelId"));
    }
  }
  return "";
}

std::string firstAnalysisBriefShopName(const jsonstrict::Value& answer) {
  const auto members = abcoreMembers(answer);
  // Only the first member is looked at, so a later member's name is never used.
  if (members.empty() || !members.front()->is_object()) return "";
  const AbcoreBucketJSON& first = *members.front();
  std::vector<std::string> names;
  for (std::string_view key : {"shopName", "companyName", "memberName", "nickName", "loginId"}) {
    names.push_back(cleanAnalysisBriefString(jsonstrict::Member(first, key)));
  }
  return jsonstrict::firstNonEmptyString(names);
}

std::string selfAnalysisBriefShopID(const jsonstrict::Value& answer) {
  for (const auto* member : abcoreMembers(answer)) {
    // Unlike the zelId lookup, this ignores admin, so the two can settle on different members.
    if (member->is_object() && abcoreIsTrue(jsonstrict::Member(*member, "self"))) {
      return cleanAnalysisBriefString(jsonstrict::Member(*member, "loginId"));
    }
  }
  return "";
}

AnalysisBriefResolverFactory& analysisBriefStorageResolverFactory() {
  static AnalysisBriefResolverFactory factory = [] {
    return tarvostorage::NewResolver({tarvostorage::WithLeaf("analysis_brief"),
                                      tarvostorage::WithSessionTraceLoader(backend::kestrel::LoadMcpTraceContext)});
  };
  return factory;
}

std::string currentAnalysisBriefShopID(const cobracmd::Command* cmd) {
  const auto& factory = analysisBriefStorageResolverFactory();
  // Calling an empty std::function throws, so an unset factory is answered with "" here.
  if (!factory) return "";
  const auto resolver = factory();
  if (resolver == nullptr) return "";
  const ctx::Context context = cmd != nullptr ? cli::CommandContext() : ctx::Context::Background();
  auto storage = resolver->Resolve(context, "analysis_brief");
  if (!storage) return "";
  return std::string(strutil::TrimSpace(storage->LoginID));
}

}  // namespace sellbox::storedata

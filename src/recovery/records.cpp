// JSON forms of the recovery records. Reading follows the rules of the
// files' original writer: any letter case in key names, the last of two
// keys that name one field wins, unknown keys are ignored, null is "empty".
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "recovery/recovery.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::recovery {
namespace {

using Value = nlohmann::ordered_json;

Value stringList(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Shortest decimal text that reads back to the same double ("1", "0.98").
Value number(double d) {
  if (!std::isfinite(d)) return nullptr;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return jsonstrict::MakeNumberLiteral(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

template <class T>
Value optional(const std::optional<T>& v) {
  return v ? ToJSON(*v) : Value(nullptr);
}

std::string typeName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (jsonstrict::IsNumber(v)) return "number";
  return std::string(v.type_name());
}

errors::Error typeError(const Value& v, std::string_view field, std::string_view want) {
  return errors::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), field, want));
}

// One field of a record: its key and how to read a non-null value into it.
struct Field {
  std::string_view key;
  std::function<errors::Error(const Value&)> read;
};

errors::Error readObject(const Value& json, std::string_view record, const std::vector<Field>& fields) {
  if (json.is_null()) return {};
  if (!json.is_object()) return typeError(json, record, "object");
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.value().is_null()) continue;
    for (const Field& f : fields) {
      if (!strutil::EqualFold(it.key(), f.key)) continue;
      if (errors::Error e = f.read(it.value())) return e;
      break;
    }
  }
  return {};
}

Field str(std::string_view key, std::string& out) {
  return {key, [key, &out](const Value& v) -> errors::Error {
            if (!v.is_string()) return typeError(v, key, "string");
            out = v.get<std::string>();
            return {};
          }};
}

Field boolean(std::string_view key, bool& out) {
  return {key, [key, &out](const Value& v) -> errors::Error {
            if (!v.is_boolean()) return typeError(v, key, "bool");
            out = v.get<bool>();
            return {};
          }};
}

Field integer(std::string_view key, int& out) {
  return {key, [key, &out](const Value& v) -> errors::Error {
            long long n = 0;
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              n = v.get<long long>();
            } else if (v.is_number_unsigned() && v.get<unsigned long long>() <= static_cast<unsigned long long>(
                                                                                   std::numeric_limits<int>::max())) {
              n = static_cast<long long>(v.get<unsigned long long>());
            } else {
              return typeError(v, key, "int");
            }
            if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
              return typeError(v, key, "int");
            out = static_cast<int>(n);
            return {};
          }};
}

Field floating(std::string_view key, double& out) {
  return {key, [key, &out](const Value& v) -> errors::Error {
            if (!jsonstrict::IsNumber(v)) return typeError(v, key, "float64");
            const std::string text = jsonstrict::NumberText(v);
            double d = 0;
            auto res = std::from_chars(text.data(), text.data() + text.size(), d);
            if (res.ec != std::errc() || !std::isfinite(d)) return typeError(v, key, "float64");
            out = d;
            return {};
          }};
}

Field strings(std::string_view key, std::vector<std::string>& out) {
  return {key, [key, &out](const Value& v) -> errors::Error {
            if (!v.is_array()) return typeError(v, key, "[]string");
            std::vector<std::string> list;
            for (const auto& e : v) {
              if (e.is_null()) {
                list.emplace_back();
                continue;
              }
              if (!e.is_string()) return typeError(e, key, "string");
              list.push_back(e.get<std::string>());
            }
            out = std::move(list);
            return {};
          }};
}

template <class T>
Field record(std::string_view key, T& out) {
  return {key, [&out](const Value& v) -> errors::Error {
            T parsed{};
            if (errors::Error e = FromJSON(v, parsed)) return e;
            out = std::move(parsed);
            return {};
          }};
}

template <class T>
Field optionalRecord(std::string_view key, std::optional<T>& out) {
  return {key, [&out](const Value& v) -> errors::Error {
            T parsed{};
            if (errors::Error e = FromJSON(v, parsed)) return e;
            out = std::move(parsed);
            return {};
          }};
}

}  // namespace

Value ToJSON(const Snapshot& s) {
  Value out = Value::object();
  out["event_id"] = s.EventID;
  out["recorded_at"] = s.RecordedAt;
  if (!s.CommandPath.empty()) out["command_path"] = stringList(s.CommandPath);
  out["error"] = s.Error;
  out["exit_code"] = s.ExitCode;
  return out;
}

Value ToJSON(const RecoveryContext& c) {
  Value out = Value::object();
  out["EventID"] = c.EventID;
  out["CommandPath"] = stringList(c.CommandPath);
  out["Product"] = c.Product;
  out["Tool"] = c.Tool;
  out["OperationKind"] = c.OperationKind;
  out["ErrorCategory"] = c.ErrorCategory;
  out["FailureReason"] = c.FailureReason;
  out["ExitCode"] = c.ExitCode;
  out["TraceID"] = c.TraceID;
  out["ArgsSummary"] = c.ArgsSummary;
  out["RawError"] = c.RawError;
  return out;
}

Value ToJSON(const Replay& r) {
  Value out = Value::object();
  out["CommandPath"] = stringList(r.CommandPath);
  out["Arguments"] = stringList(r.Arguments);
  out["RedactedArgs"] = stringList(r.RedactedArgs);
  out["ArgsSummary"] = r.ArgsSummary;
  return out;
}

Value ToJSON(const RecoveryPlan& p) {
  Value out = Value::object();
  out["Category"] = p.Category;
  out["Confidence"] = number(p.Confidence);
  out["SafeActions"] = stringList(p.SafeActions);
  out["HumanActions"] = stringList(p.HumanActions);
  out["ShouldRetry"] = p.ShouldRetry;
  out["ShouldStop"] = p.ShouldStop;
  out["Evidence"] = stringList(p.Evidence);
  return out;
}

Value ToJSON(const RecoveryBundle& b) {
  Value out = Value::object();
  out["EventID"] = b.EventID;
  out["Context"] = ToJSON(b.Context);
  out["Replay"] = ToJSON(b.Replay);
  out["Plan"] = ToJSON(b.Plan);
  out["OperatorActions"] = stringList(b.OperatorActions);
  out["FinalizeHint"] = b.FinalizeHint;
  return out;
}

Value ToJSON(const RecoveryAttempt& a) {
  Value out = Value::object();
  out["CommandSummary"] = a.CommandSummary;
  out["Result"] = a.Result;
  out["ErrorSummary"] = a.ErrorSummary;
  out["Source"] = a.Source;
  return out;
}

Value ToJSON(const RecoveryExecution& e) {
  Value out = Value::object();
  out["EventID"] = e.EventID;
  out["Outcome"] = e.Outcome;
  out["AttemptedActions"] = stringList(e.AttemptedActions);
  if (e.Attempts.empty()) {
    out["Attempts"] = nullptr;
  } else {
    Value attempts = Value::array();
    for (const auto& a : e.Attempts) attempts.push_back(ToJSON(a));
    out["Attempts"] = std::move(attempts);
  }
  out["Result"] = e.Result;
  out["ErrorSummary"] = e.ErrorSummary;
  out["Notes"] = e.Notes;
  out["DecisionOwner"] = e.DecisionOwner;
  return out;
}

Value ToJSON(const RecoveryEvent& e) {
  Value out = Value::object();
  out["ID"] = e.ID;
  out["EventID"] = e.EventID;
  out["Phase"] = e.Phase;
  out["Message"] = e.Message;
  out["RecordedAt"] = e.RecordedAt;
  out["Context"] = optional(e.Context);
  out["Replay"] = optional(e.Replay);
  out["Plan"] = optional(e.Plan);
  out["Bundle"] = optional(e.Bundle);
  out["Execution"] = optional(e.Execution);
  return out;
}

Value ToJSON(const RecoveryRecord& r) {
  Value out = Value::object();
  out["Snapshot"] = ToJSON(r.Snapshot);
  out["Outcome"] = r.Outcome;
  out["Context"] = optional(r.Context);
  out["Plan"] = optional(r.Plan);
  out["Bundle"] = optional(r.Bundle);
  out["Execution"] = optional(r.Execution);
  if (r.Events.empty()) {
    out["Events"] = nullptr;
  } else {
    Value events = Value::array();
    for (const auto& e : r.Events) events.push_back(ToJSON(e));
    out["Events"] = std::move(events);
  }
  return out;
}

errors::Error FromJSON(const Value& json, Snapshot& out) {
  return readObject(json, "Snapshot",
                    {str("event_id", out.EventID), str("recorded_at", out.RecordedAt),
                     strings("command_path", out.CommandPath), str("error", out.Error),
                     integer("exit_code", out.ExitCode)});
}

errors::Error FromJSON(const Value& json, RecoveryContext& out) {
  return readObject(json, "RecoveryContext",
                    {str("EventID", out.EventID), strings("CommandPath", out.CommandPath),
                     str("Product", out.Product), str("Tool", out.Tool), str("OperationKind", out.OperationKind),
                     str("ErrorCategory", out.ErrorCategory), str("FailureReason", out.FailureReason),
                     integer("ExitCode", out.ExitCode), str("TraceID", out.TraceID),
                     str("ArgsSummary", out.ArgsSummary), str("RawError", out.RawError)});
}

errors::Error FromJSON(const Value& json, Replay& out) {
  return readObject(json, "Replay",
                    {strings("CommandPath", out.CommandPath), strings("Arguments", out.Arguments),
                     strings("RedactedArgs", out.RedactedArgs), str("ArgsSummary", out.ArgsSummary)});
}

errors::Error FromJSON(const Value& json, RecoveryPlan& out) {
  return readObject(json, "RecoveryPlan",
                    {str("Category", out.Category), floating("Confidence", out.Confidence),
                     strings("SafeActions", out.SafeActions), strings("HumanActions", out.HumanActions),
                     boolean("ShouldRetry", out.ShouldRetry), boolean("ShouldStop", out.ShouldStop),
                     strings("Evidence", out.Evidence)});
}

errors::Error FromJSON(const Value& json, RecoveryBundle& out) {
  return readObject(json, "RecoveryBundle",
                    {str("EventID", out.EventID), record("Context", out.Context), record("Replay", out.Replay),
                     record("Plan", out.Plan), strings("OperatorActions", out.OperatorActions),
                     str("FinalizeHint", out.FinalizeHint)});
}

errors::Error FromJSON(const Value& json, RecoveryAttempt& out) {
  return readObject(json, "RecoveryAttempt",
                    {str("CommandSummary", out.CommandSummary), str("Result", out.Result),
                     str("ErrorSummary", out.ErrorSummary), str("Source", out.Source)});
}

errors::Error FromJSON(const Value& json, RecoveryExecution& out) {
  Field attempts{"Attempts", [&out](const Value& v) -> errors::Error {
                   if (!v.is_array()) return typeError(v, "Attempts", "[]RecoveryAttempt");
                   std::vector<RecoveryAttempt> list;
                   for (const auto& e : v) {
                     RecoveryAttempt a;
                     if (errors::Error err = FromJSON(e, a)) return err;
                     list.push_back(std::move(a));
                   }
                   out.Attempts = std::move(list);
                   return {};
                 }};
  return readObject(json, "RecoveryExecution",
                    {str("EventID", out.EventID), str("Outcome", out.Outcome),
                     strings("AttemptedActions", out.AttemptedActions), std::move(attempts),
                     str("Result", out.Result), str("ErrorSummary", out.ErrorSummary), str("Notes", out.Notes),
                     str("DecisionOwner", out.DecisionOwner)});
}

errors::Error FromJSON(const Value& json, RecoveryEvent& out) {
  return readObject(json, "RecoveryEvent",
                    {str("ID", out.ID), str("EventID", out.EventID), str("Phase", out.Phase),
                     str("Message", out.Message), str("RecordedAt", out.RecordedAt),
                     optionalRecord("Context", out.Context), optionalRecord("Replay", out.Replay),
                     optionalRecord("Plan", out.Plan), optionalRecord("Bundle", out.Bundle),
                     optionalRecord("Execution", out.Execution)});
}

}  // namespace sellbox::recovery

// The recovery store under <base>/recovery: last_error.json (replaced atomically), history.jsonl and
// events.jsonl (one record per appended line) for each failure's capture, plan, analysis and finalisation.
// Each line goes in one append so concurrent writers never interleave, and a line that does not decode is
// passed over, so one torn write cannot disable the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "errors/reasons.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "recovery/recovery.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"

namespace sellbox::recovery {
namespace {

using errors::Error;
using Value = nlohmann::ordered_json;

// The first file holds one record that each capture replaces; the other two are journals that only
// grow. pathsOf joins these names to the store's folder, so renaming one leaves the records
// already on disk unread.
constexpr std::string_view kLastErrorFile = "last_error.json";
constexpr std::string_view kHistoryFile = "history.jsonl";
constexpr std::string_view kEventsFile = "events.jsonl";

constexpr std::string_view kCapturedMessage = "captured recovery context";
constexpr std::string_view kPlannedMessage = "saved recovery plan";
constexpr std::string_view kAnalyzedMessage = "saved recovery analysis";
constexpr std::string_view kFinalizedMessage = "finalized recovery event";


// Shared by the lookup by id and by the history cursor, so an unknown cursor reports the same
// reason and hint as an unknown event.
Error notFound(std::string_view id) {
  return errors::NewValidation(fmt::format("recovery event not found: {}", id),
                               {errors::WithReason(errors::reasons::kRecoveryEventNotFound),
                                errors::WithHint("Run sellbox recovery history to list captured event IDs.")});
}
Error idRequired() { return errors::New("recovery event id is required"); }

std::string nowTimestamp() { return logging::FormatTimeUTC(std::chrono::system_clock::now()); }


// A write may take fewer bytes than asked, so the loop advances by what was accepted: of 100
// bytes, if 60 go first, the next call starts at offset 60 with 40 left. Empty data returns
// success without a call.
std::expected<void, Error> writeAll(int fd, std::string_view data, const std::string& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure; the same range is tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("write", path, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}


// One record and its newline in a single write to a file opened for
// appending, so lines of concurrent writers never interleave. A file whose
// last line was torn by an interrupted run (no final newline) first gets a
// newline, so the new record is not glued onto the broken one and lost with it.
std::expected<void, Error> appendLine(const std::string& path, std::string line, std::string_view what) {
  // A link planted where the journal goes is refused, never written through.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The descriptor is opened for reading as well as writing because the check of the last byte
  // below uses pread. O_APPEND makes each write land at the current end of the file, wherever that
  // has moved since the open.
  if (fd < 0) return std::unexpected(errors::Wrapf(fmt::format("open {}", what), errors::FromErrno("open", path, errno)));
  struct stat st {};
  // The size must be above zero, or the offset of the last byte would be -1. A new file therefore
  // gets no leading newline.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Starts as a newline so that only a byte really read from the file can ask for the repair. If
    // the file ends in {"a":1 with no newline, the line to append becomes newline, record,
    // newline, and the fragment stays alone on its own line.
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  line += '\n';
  auto written = writeAll(fd, line, path);
  (void)::close(fd);
  if (!written) return std::unexpected(errors::Wrapf(fmt::format("append {}", what), written.error()));
  return {};
}

// Reads a line file; a missing file gives no lines. Empty lines are dropped.
std::expected<std::vector<std::string>, Error> readLines(const std::string& path) {
  auto text = pathutils::ReadFile(path);
  if (!text) {
    // Before the first capture there is no journal, which is an empty history and no error. Other
    // read failures are passed on, so an unreadable journal is not mistaken for an empty one.
    if (errors::Is(text.error(), errors::Condition::NotExist)) return std::vector<std::string>{};
    return std::unexpected(text.error());
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // Text after the last newline still counts as a line; whether it is a whole record is left to
    // the decoder. For "a\n\nb" the pieces are "a", an empty one that is dropped, and "b"; start
    // then becomes 5, past the size of 4, and the loop ends.
    if (end == std::string::npos) end = text->size();
    if (end > start) lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Returns an empty Error on success, so a true result means failure and callers skip or report on
// it. The object check comes before FromJSON because a line such as 42 is valid JSON but no
// record.
template <class T>
Error decodeRecord(std::string_view text, T& out) {
  auto value = jsonstrict::Decode(text);
  if (!value) return errors::New(value.error().message);
  if (!value->is_object()) return errors::New("json: cannot unmarshal " + std::string(value->type_name()) +
                                              " into a recovery record");
  return FromJSON(*value, out);
}

// The history newest first. A line that does not decode (a torn write, an
// edit by hand) is passed over, so one bad line cannot disable the store.
std::expected<std::vector<Snapshot>, Error> readHistory(const std::string& path) {
  auto lines = readLines(path);
  if (!lines) return std::unexpected(lines.error());
  std::vector<Snapshot> out;
  out.reserve(lines->size());
  // Appending puts the oldest record first in the file, so walking backwards gives newest first.
  // loadSnapshotByEventID and the paging both depend on this order.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    // Made afresh for each line, so fields filled in before a decode failed cannot leak into the
    // next record.
    Snapshot s;
    if (decodeRecord(*it, s)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Unlike readHistory this keeps file order, oldest first, because LoadByEventID lets later events
// override earlier ones. Undecodable lines are skipped in the same way.
std::expected<std::vector<Event>, Error> readLifecycle(const std::string& path, std::string_view eventID) {
  auto lines = readLines(path);
  if (!lines) return std::unexpected(lines.error());
  std::vector<Event> out;
  for (const auto& line : *lines) {
    Event e;
    if (decodeRecord(line, e)) continue;
    if (e.EventID == eventID) out.push_back(std::move(e));
  }
  return out;
}

// An empty id inside the record is accepted, since SaveAnalysis and Finalize then stamp the target
// id onto their copy. Only a different non-empty id is refused: record "evt_a" against target
// "evt_b" fails, "" against "evt_b" passes.
Error ensureMatchingEventID(std::string_view label, std::string_view recordID, std::string_view target) {
  if (target.empty()) return idRequired();
  if (recordID.empty() || recordID == target) return {};
  return errors::New(fmt::format("{} event id {} does not match {}", label, strutil::Quote(recordID),
                                 strutil::Quote(target)));
}

// Capture uses this to leave the replay out of the event when none of the four fields carries
// anything.
bool isEmptyReplay(const Replay& r) {
  return r.CommandPath.empty() && r.Arguments.empty() && r.RedactedArgs.empty() && r.ArgsSummary.empty();
}

// The encoder writes every value; a non-finite confidence has no JSON form and
// is refused rather than stored as something else.
Error checkEncodable(const Event& e) {
  auto check = [](const std::optional<ActionPlan>& p) -> Error {
    if (p && !std::isfinite(p->Confidence))
      return errors::New(fmt::format("json: unsupported value: {}", std::isnan(p->Confidence) ? "NaN" : "Inf"));
    return {};
  };
  // A plan can sit directly on the event or inside its bundle, and both are looked at. An absent
  // plan passes.
  if (Error err = check(e.Plan)) return err;
  if (e.Bundle) return check(e.Bundle->Plan);
  return {};
}

// RecordedAt is not set here; Capture stamps it before the snapshot is written.
Snapshot snapshotFromContext(const FailureContext& c) {
  Snapshot s;
  s.EventID = c.EventID;
  s.CommandPath = c.CommandPath;
  s.Error = c.RawError;
  s.ExitCode = c.ExitCode;
  return s;
}

// The reverse of snapshotFromContext, used when no lifecycle event supplied a context. A snapshot
// has only the error text, so that text serves as both the raw error and the reason.
FailureContext snapshotToContext(const Snapshot& s) {
  FailureContext c;
  c.EventID = s.EventID;
  c.CommandPath = s.CommandPath;
  c.ExitCode = s.ExitCode;
  c.RawError = s.Error;
  if (!s.Error.empty()) c.FailureReason = s.Error;
  return c;
}

}  // namespace

Store NewStore(std::string baseDir) { return Store(std::move(baseDir)); }

// Used both for ids of failures and for ids of single lifecycle entries. When no random bytes can
// be had, the clock in nanoseconds stands in, so a capture still gets an id.
std::string newEventID() {
  const auto hex = strutil::RandomHex(8);
  if (!hex) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("evt_{}", ns.count());
  }
  return "evt_" + *hex;
}

std::string Store::Dir() const { return pathutils::JoinPath(baseDir_, "recovery"); }

namespace {

struct Paths {
  std::string dir, last, history, events;
};

Paths pathsOf(const Store& s) {
  const std::string dir = s.Dir();
  return {dir, pathutils::JoinPath(dir, kLastErrorFile), pathutils::JoinPath(dir, kHistoryFile), pathutils::JoinPath(dir, kEventsFile)};
}

// The folder made (0700) in the configuration folder, never through a link
// planted in its place: that is refused by name.
std::expected<void, Error> makeRecoveryDir(const std::string& dir) {
  auto opened = pathutils::OpenConfigFolder(pathutils::SlashDir(dir), pathutils::SlashBase(dir), /*create=*/true, 0700);
  if (!opened) return std::unexpected(errors::Wrapf("create recovery dir", opened.error()));
  return {};
}

// The last step of Capture, SavePlan, SaveAnalysis and Finalize. The saving calls have not made
// the folder themselves, so it is ensured here. Refusing an unencodable event before the append
// means that it leaves no line behind.
std::expected<void, Error> appendLifecycleEvent(const Paths& p, const Event& e) {
  if (auto made = makeRecoveryDir(p.dir); !made) return std::unexpected(made.error());
  if (Error err = checkEncodable(e)) return std::unexpected(errors::Wrapf("marshal recovery lifecycle event", err));
  Value json = ToJSON(e);
  // Masking works on the JSON tree before it is encoded, so the caller's event is left as it was
  // and only the stored form is masked.
  errors::MaskRegisteredSecretsIn(json);
  return appendLine(p.events, jsonstrict::Encode(json, {.escape_html = true}), "recovery lifecycle");
}

// With several records under one id the newest is returned, because the history comes newest
// first.
std::expected<Snapshot, Error> loadSnapshotByEventID(const Paths& p, std::string_view id) {
  auto history = readHistory(p.history);
  if (!history) return std::unexpected(history.error());
  for (auto& s : *history)
    if (s.EventID == id) return std::move(s);
  return std::unexpected(notFound(id));
}

// Plans, analyses and executions may only be attached to a failure that was captured. An event
// line of another phase is not proof enough; it takes a captured event or a history record.
std::expected<void, Error> ensureEventExists(const Paths& p, std::string_view id) {
  if (id.empty()) return std::unexpected(idRequired());
  auto events = readLifecycle(p.events, id);
  if (!events) return std::unexpected(events.error());
  for (const auto& e : *events)
    if (e.Phase == phase::kCaptured) return {};
  // Capture writes the history before its lifecycle event, so a run that stopped between the two
  // left only the history record. Such a failure can still be given a plan.
  auto snapshot = loadSnapshotByEventID(p, id);
  if (!snapshot) return std::unexpected(snapshot.error());
  return {};
}

// ID names this single entry, while EventID names the failure it belongs to, so all entries of one
// failure share EventID and differ in ID.
Event lifecycleEvent(std::string_view eventID, std::string_view phaseName, std::string_view message) {
  Event e;
  e.ID = newEventID();
  e.EventID = std::string(eventID);
  e.Phase = std::string(phaseName);
  e.Message = std::string(message);
  e.RecordedAt = nowTimestamp();
  return e;
}

}  // namespace

// Writes last_error.json, then the history, then the captured event, and stops at the first
// failure; what was written before that stays. The snapshot returned is the one in memory, while
// the files get its masked JSON.
std::expected<Snapshot, Error> Store::Capture(const FailureContext& context, const Replay& replay) const {
  FailureContext ctx = context;
  Snapshot snapshot = snapshotFromContext(ctx);
  if (snapshot.EventID.empty()) snapshot.EventID = newEventID();
  // A context that came without an id takes the generated one, so the history record and the
  // lifecycle event can be joined later.
  if (ctx.EventID.empty()) ctx.EventID = snapshot.EventID;
  if (ctx.EventID != snapshot.EventID) {
    return std::unexpected(errors::New(fmt::format("recovery context event id {} does not match snapshot {}",
                                                   strutil::Quote(ctx.EventID), strutil::Quote(snapshot.EventID))));
  }
  if (snapshot.RecordedAt.empty()) snapshot.RecordedAt = nowTimestamp();

  const Paths p = pathsOf(*this);
  if (auto made = makeRecoveryDir(p.dir); !made) return std::unexpected(made.error());
  Value json = ToJSON(snapshot);
  errors::MaskRegisteredSecretsIn(json);
  if (auto w = pathutils::WriteFileAtomic(p.last, jsonstrict::Encode(json, {.indent = 2, .escape_html = true}) + "\n"); !w)
    return std::unexpected(w.error());
  // Encoded without indentation, unlike the file above, because the journal readers treat each
  // newline as the end of a record.
  if (auto w = appendLine(p.history, jsonstrict::Encode(json, {.escape_html = true}), "recovery history"); !w)
    return std::unexpected(w.error());

  Event e = lifecycleEvent(snapshot.EventID, phase::kCaptured, kCapturedMessage);
  e.Context = std::move(ctx);
  if (!isEmptyReplay(replay)) e.Replay = replay;
  if (auto w = appendLifecycleEvent(p, e); !w) return std::unexpected(w.error());
  return snapshot;
}

// Stricter than the journal readers: there is no other line to fall back on, so a missing or
// undecodable file is an error.
std::expected<Snapshot, Error> Store::LoadLast() const {
  auto text = pathutils::ReadFile(pathsOf(*this).last);
  if (!text) return std::unexpected(text.error());
  Snapshot s;
  if (Error err = decodeRecord(*text, s)) return std::unexpected(errors::Wrapf("decode recovery snapshot", err));
  return s;
}

// Pages run newest first, and the cursor is the id of the last entry already seen. With five
// entries and a limit of 2, the first page covers indexes 0 and 1, the cursor at index 1 gives 2
// and 3, and the next gives index 4 with HasMore false. A limit of zero or less returns all that
// remains.
std::expected<HistoryPage, Error> Store::LoadHistoryPage(int limit, std::string_view cursor) const {
  auto history = readHistory(pathsOf(*this).history);
  if (!history) return std::unexpected(history.error());
  std::size_t start = 0;
  if (!cursor.empty()) {
    std::size_t i = 0;
    while (i < history->size() && (*history)[i].EventID != cursor) ++i;
    if (i == history->size()) return std::unexpected(notFound(cursor));
    start = i + 1;
  }
  HistoryPage page;
  // Reached with an empty history or a cursor on the oldest entry; the page is then empty with no
  // next cursor.
  if (start >= history->size()) return page;
  std::size_t end = history->size();
  if (limit > 0) end = std::min(end, start + static_cast<std::size_t>(limit));
  page.Entries.assign(std::make_move_iterator(history->begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(history->begin() + static_cast<std::ptrdiff_t>(end)));
  page.HasMore = end < history->size();
  // More entries can remain only if a positive limit cut the page short, so Entries has at least
  // one element and back() is valid.
  if (page.HasMore) page.NextCursor = page.Entries.back().EventID;
  return page;
}

// Joins the history record with the lifecycle events of one failure. Either source is enough: the
// snapshot error is returned only when there are no events as well.
std::expected<EventRecord, Error> Store::LoadByEventID(std::string_view eventID) const {
  const Paths p = pathsOf(*this);
  auto events = readLifecycle(p.events, eventID);
  if (!events) return std::unexpected(events.error());
  auto snapshot = loadSnapshotByEventID(p, eventID);
  if (!snapshot && events->empty()) return std::unexpected(snapshot.error());

  EventRecord record;
  if (snapshot) record.Snapshot = std::move(*snapshot);
  // Events come oldest first, so for each part the last one recorded wins: after two saved plans,
  // record.Plan is the second. Both remain in record.Events.
  for (const auto& e : *events) {
    if (e.Context) record.Context = e.Context;
    if (e.Plan) record.Plan = e.Plan;
    if (e.Bundle) record.Bundle = e.Bundle;
    if (e.Execution) {
      record.Execution = e.Execution;
      record.Outcome = e.Execution->Outcome;
    }
  }
  // Moved only after the loop above has finished reading the events.
  record.Events = std::move(*events);
  // The context from the journal takes precedence over the history for the four shared fields,
  // which also fills the snapshot when the history record is gone. RecordedAt is not part of a
  // context and keeps the value from the history.
  if (record.Context) {
    record.Snapshot.EventID = record.Context->EventID;
    record.Snapshot.CommandPath = record.Context->CommandPath;
    record.Snapshot.ExitCode = record.Context->ExitCode;
    record.Snapshot.Error = record.Context->RawError;
  } else {
    record.Context = snapshotToContext(record.Snapshot);
  }
  return record;
}

std::expected<void, Error> Store::SavePlan(std::string_view eventID, const ActionPlan& plan) const {
  const Paths p = pathsOf(*this);
  if (auto ok = ensureEventExists(p, eventID); !ok) return ok;
  Event e = lifecycleEvent(eventID, phase::kPlanned, kPlannedMessage);
  e.Plan = plan;
  return appendLifecycleEvent(p, e);
}

// Both the bundle and the context inside it carry an event id, and both must agree with the target
// or be empty. The checks come before the entry is built, so a mismatch writes nothing.
std::expected<void, Error> Store::SaveAnalysis(std::string_view eventID, const AnalysisBundle& bundle) const {
  const Paths p = pathsOf(*this);
  if (auto ok = ensureEventExists(p, eventID); !ok) return ok;
  if (Error err = ensureMatchingEventID("bundle", bundle.EventID, eventID)) return std::unexpected(err);
  if (Error err = ensureMatchingEventID("bundle context", bundle.Context.EventID, eventID))
    return std::unexpected(err);
  Event e = lifecycleEvent(eventID, phase::kAnalyzed, kAnalyzedMessage);
  e.Bundle = bundle;
  // Filled in on the copy, so a bundle that came without ids is stored with the right ones and the
  // caller's bundle is unchanged.
  e.Bundle->EventID = std::string(eventID);
  e.Bundle->Context.EventID = std::string(eventID);
  return appendLifecycleEvent(p, e);
}

std::expected<void, Error> Store::Finalize(std::string_view eventID, std::string_view outcomeValue,
                                           const ExecutionDetails& execution) const {
  const Paths p = pathsOf(*this);
  if (auto ok = ensureEventExists(p, eventID); !ok) return ok;
  if (Error err = ensureMatchingEventID("execution", execution.EventID, eventID)) return std::unexpected(err);
  Event e = lifecycleEvent(eventID, phase::kFinalized, kFinalizedMessage);
  e.Execution = execution;
  e.Execution->EventID = std::string(eventID);
  // The outcome argument replaces whatever the execution details held; LoadByEventID later reads
  // the record's outcome from this field.
  e.Execution->Outcome = std::string(outcomeValue);
  return appendLifecycleEvent(p, e);
}

}  // namespace sellbox::recovery

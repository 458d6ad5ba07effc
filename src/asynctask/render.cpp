/*
 * Turns a batch Summary and an elapsed time into progress text on a caller's stream, either as a
 * readable line or as one JSON object per line. Both renderers format the time through
 * FormatElapsed, return early when their stream pointer is null, and flush after each write so
 * that a reader sees progress as it happens. The stream is borrowed, so it must stay valid for as
 * long as the renderer is used.
 */
#include "asynctask/render.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>

#include "jsonstrict/json.hpp"

namespace sellbox::asynctask {

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  std::int64_t ns = elapsed.count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Rounding comes before the split so that it carries into the minutes: 59.5 s becomes 60 s and
  // prints 01:00, not 00:60.
  if (rest >= 500'000'000) ++secs;
  if (rest <= -500'000'000) --secs;
  std::int64_t minutes = secs / 60;
  std::int64_t seconds = secs % 60;
  return fmt::format("{:02}:{:02}", minutes, std::llabs(seconds));
}

void LineRenderer::Tick(const Summary& s, std::chrono::nanoseconds elapsed) {
  if (W == nullptr) return;
  // Pending is tested first, so the cross for failures shows only once nothing is pending.
  const char* mark = s.Pending != 0 ? "\u22ef" : (s.Failed != 0 ? "\u2717" : "\u2713");
  *W << fmt::format("  {} {} done | {} failed | {} pending     [{}]\n", mark, s.Succeeded, s.Failed, s.Pending,
                    FormatElapsed(elapsed));
  W->flush();
}

void LineRenderer::Final(const Summary& s, std::chrono::nanoseconds elapsed) {
  if (W == nullptr) return;
  if (s.Pending <= 0) {
    *W << fmt::format("Done in {}. {} succeeded | {} failed. batch_id={}\n", FormatElapsed(elapsed), s.Succeeded,
                      s.Failed, s.BatchID);
  } else {
    *W << fmt::format("Stopped before all done. {} done | {} failed | {} still pending. batch_id={}\n", s.Succeeded,
                      s.Failed, s.Pending, s.BatchID);
  }
  W->flush();
}

void JSONLRenderer::write(const Summary& s, std::chrono::nanoseconds elapsed, bool final) {
  if (W == nullptr) return;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["batch_id"] = s.BatchID;
  o["total"] = s.Total;
  o["succeeded"] = s.Succeeded;
  o["failed"] = s.Failed;
  o["pending"] = s.Pending;
  o["elapsed"] = FormatElapsed(elapsed);
  o["final"] = final;
  jsonstrict::EncodeOptions opts;
  opts.escape_html = true;
  *W << jsonstrict::Encode(o, opts) << '\n';
  W->flush();
}

void JSONLRenderer::Tick(const Summary& s, std::chrono::nanoseconds elapsed) { write(s, elapsed, false); }
void JSONLRenderer::Final(const Summary& s, std::chrono::nanoseconds elapsed) { write(s, elapsed, true); }

}  // namespace sellbox::asynctask

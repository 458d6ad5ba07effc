/*
 * Splits a document into chunks and tells the caller how to read them. The command checks its
 * flags, reads the file, chunks it within the document budget, and builds a full result. With an
 * output path set, that full result is the answer; otherwise it is stored as an artifact and a
 * compact manifest is printed with the artifact's id and a next command. The helpers ahead of the
 * command build the extract and chunk commands used in hints, and shrink previews for the
 * manifest.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "app/docs/internal/docs_commands.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "docs/docs.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;

// Picks the most direct way to address a chunk: page or slide number, then sheet title, then the
// chunk id. For pages and slides LineStart holds the number, so a page chunk with LineStart 3
// gives --page 3. One without a positive number, or a sheet with a blank title, falls through to
// its id.
std::string chunkExtractCommand(std::string_view displayFile, const sellbox::docs::Chunk& c,
                                const sellbox::docs::ChunkOptions& chunking) {
  const std::string file = shellArg(displayFile);
  if (c.Kind == "page" && c.LineStart > 0) {
    return fmt::format("sellbox docs extract --file {} --page {} --format json", file, c.LineStart);
  }
  if (c.Kind == "sheet" && !strutil::Blank(c.Title)) {
    return fmt::format("sellbox docs extract --file {} --sheet {} --format json", file, shellArg(c.Title));
  }
  if (c.Kind == "slide" && c.LineStart > 0) {
    return fmt::format("sellbox docs extract --file {} --slide {} --format json", file, c.LineStart);
  }
  // An id is read back under the chunking that listed it.
  std::string flags;
  // The strategy is one of the checked words, which need no quoting.
  if (!chunking.Strategy.empty() && chunking.Strategy != "auto") flags += " --strategy " + chunking.Strategy;
  // Zero and the ChunkOptions default add nothing, which keeps the usual command short. Other
  // values are spelled out, because a different size can cut the text elsewhere and give the id
  // another meaning.
  if (chunking.MaxChars > 0 && chunking.MaxChars != sellbox::docs::ChunkOptions{}.MaxChars) {
    flags += fmt::format(" --max-chars {}", chunking.MaxChars);
  }
  // Each flag in flags brings its own leading space, so the format string has none between the
  // last two fields.
  return fmt::format("sellbox docs extract --file {} --target {}{} --format json", file, shellArg(strutil::Trim(c.ID)),
                     flags);
}

// For callers that listed the chunks with default options: the command then carries no strategy or
// size flag.
std::string chunkExtractCommand(std::string_view displayFile, const sellbox::docs::Chunk& c) {
  return chunkExtractCommand(displayFile, c, sellbox::docs::ChunkOptions{});
}

// An empty strategy is accepted along with the listed words; anything else, such as "pages", is
// refused with the list of choices. chunkExtractCommand puts the strategy into a command unquoted
// and depends on this check.
std::expected<void, errors::Error> validateDocsStrategy(std::string_view strategy) {
  static const std::vector<std::string> kStrategies = {"auto", "heading", "sheet", "page", "slide", "fixed"};
  if (strategy.empty() || std::ranges::find(kStrategies, strategy) != kStrategies.end()) return {};
  return std::unexpected(newInvalidChoiceError("--strategy", strategy, kStrategies));
}

std::string chunkCommandForHint(std::string_view file) {
  const std::string arg = strutil::Blank(file) ? "<file>" : shellArg(file);
  return fmt::format("sellbox docs chunk --file {} --format json", arg);
}

// The doubled braces come out as single ones, so the printed selector ends in {id,title}.
std::string sheetChunkCommandForHint(std::string_view file) {
  const std::string arg = strutil::Blank(file) ? "<file>" : shellArg(file);
  return fmt::format("sellbox docs chunk --file {} --strategy sheet --format json --jq '{} | {{id,title}}'", arg,
                     suggestedAnswerSelector(".chunks[]"));
}

namespace {
// Splits the text into fields and joins them with single spaces, so a preview of several lines
// becomes one.
std::string compactPreviewLine(std::string_view text) { return strutil::Join(sellbox::docs::unicodeFields(text), " "); }
}  // namespace

// Page previews get a second pass: what previewURLPattern matches is cut out, then separators left
// hanging at either end are trimmed. "Home | " followed by a match is reduced to "Home". If
// nothing else remains, the result is empty.
std::string compactChunkPreviewLine(std::string_view kind, std::string_view preview) {
  std::string line = compactPreviewLine(preview);
  if (kind != "page") return line;
  re2::RE2::GlobalReplace(&line, previewURLPattern(), "");
  std::size_t b = 0, e = line.size();
  auto strip = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == '|' || c == ',' || c == ';';
  };
  while (b < e && strip(line[b])) ++b;
  while (e > b && strip(line[e - 1])) --e;
  // Compacted again because cutting a match from the middle of a line leaves the spaces on both of
  // its sides.
  return compactPreviewLine(std::string_view(line).substr(b, e - b));
}

// A cap of 0 means no limit. Of 250 chunks, a cap of 100 keeps the first 100 and a cap of 300
// keeps all 250.
json compactChunkManifest(const std::vector<sellbox::docs::Chunk>& chunks, int cap) {
  std::size_t n = chunks.size();
  if (cap > 0 && static_cast<std::size_t>(cap) < n) n = static_cast<std::size_t>(cap);
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    // Copied field by field: the bodies, which can be megabytes, stay behind.
    const sellbox::docs::Chunk& src = chunks[i];
    // Content stays unset, so chunkJSON works from metadata alone. A field added to Chunk must be
    // copied here too, or it will be missing from manifests.
    sellbox::docs::Chunk c;
    c.ID = src.ID;
    c.Title = src.Title;
    c.Kind = src.Kind;
    c.Level = src.Level;
    c.LineStart = src.LineStart;
    c.LineEnd = src.LineEnd;
    c.CharCount = src.CharCount;
    c.TokenEstimate = src.TokenEstimate;
    c.Hidden = src.Hidden;
    // The sizes stay the chunk's own: a caller picks chunks by them to fit its context.
    c.Preview = compactChunkPreviewLine(c.Kind, src.Preview);
    out.push_back(chunkJSON(c));
  }
  return out;
}

int chunkLineCount(const std::vector<sellbox::docs::Chunk>& chunks) {
  if (chunks.empty()) return 0;
  const sellbox::docs::Chunk& last = chunks.back();
  // The body's lines: a document's tables and other parts follow its last
  // heading's section in the list, outside the line numbering.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (it->Kind == "heading" && it->LineEnd > 0) return static_cast<int>(it->LineEnd);
  }
  int sum = 0;
  for (const auto& c : chunks) sum += contentLineCount(c.Content);
  if (sum > 0) return sum;
  // Reached when the contents added up to no lines; an end that is not positive gives 0.
  return last.LineEnd > 0 ? static_cast<int>(last.LineEnd) : 0;
}

namespace {

// These defaults repeat the ones registered in newDocsChunkCommand, so change both together.
struct ChunkFlags {
  std::string File;
  std::string Strategy;
  int MaxChars = 4000;
  int MaxChunks = 100;
  int LimitChunks = 0;
  bool ManifestOnly = false;
};

StaticCommandContract chunkContract() {
  StaticCommandContract c = readOnlyContract({"input.docx"});
  c.RequiredFlags = requiredFlags("chunk");
  c.OutputFields = {
      {"encoding_note", "string", "Present when the text is neither UTF-8 nor UTF-16: the encoding it was read in"},
      {"file", "object", "Input file manifest"},
      {"line_count_scope", "string",
       "full when file.line_count covers the whole document; limited when --limit-chunks stopped early"},
      {"chunks", "array", "Compact chunk manifest; a hidden slide's or sheet's chunk has hidden: true"},
      {"chunk_count", "integer", "Generated chunk count; full unless chunks_limited=true"},
      {"chunk_count_scope", "string",
       "full when chunk_count covers the whole document; limited when --limit-chunks stopped early"},
      {"chunks_truncated", "boolean", "Whether chunk manifest was capped in stdout"},
      {"chunks_limited", "boolean", "Whether chunk processing stopped at --limit-chunks"},
      {"chunk_limit", "integer", "Processing limit from --limit-chunks when set"},
      {"artifact_id", "string", "Artifact id for full chunks when compacted or forced"},
      {"manifest_only", "boolean", "Whether artifact stores only chunk metadata/previews without full content"},
      {"jq", "array", "Suggested jq selectors for listing chunks and reading content"},
      {"next_action", "string", "Suggested next command for reading a chunk"}};
  return c;
}

cobracmd::Result runChunk(cobracmd::Command& cmd, const ChunkFlags& f) {
  // The flags are checked before the file is opened, so a bad value is reported without the cost
  // of reading. Zero passes all three checks.
  if (auto ok = validateDocsNonNegativeFlag(f.MaxChars, "--max-chars"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsNonNegativeFlag(f.MaxChunks, "--max-chunks"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsNonNegativeFlag(f.LimitChunks, "--limit-chunks"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsStrategy(f.Strategy); !ok) return std::unexpected(ok.error());
  auto file = readDocsFile(f.File);
  if (!file) return std::unexpected(file.error());
  auto chunked = withinDocsBudget(*file, [&] {
    // The options are given by position: strategy, size, manifest-only, limit. The order has to
    // match the fields of ChunkOptions.
    return sellbox::docs::ChunkDocumentResult(file->Doc(),
                                              {f.Strategy, f.MaxChars, f.ManifestOnly, f.LimitChunks});
  });
  if (!chunked) return std::unexpected(chunked.error());
  const sellbox::docs::ChunkResult& result = *chunked;
  const std::string scope = result.Limited ? "limited" : "full";
  // Selectors of the full result: as they are in the artifact (artifact get
  // prints it as it is), of the answer when it is printed to --output.
  json jq = json::array({".chunks[].id", ".chunks[] | {id,title,preview}"});
  // Left out for a manifest-only result, whose chunks are written without their bodies.
  if (!f.ManifestOnly) jq.push_back(".chunks[0].content");
  const bool toFile = !commandOutputPath(&cmd).empty();
  if (toFile) {
    for (json& s : jq) s = answerSelector(&cmd, s.get<std::string>());
  }
  // Built once and used in both the full result and the printed answer. If chunking stopped early,
  // its line count covers just the chunks made, which line_count_scope reports as limited.
  const json manifest =
      manifestJSON(sellbox::docs::Manifest(file->Doc(), chunkLineCount(result.Chunks)));

  json full = json::object();
  full["file"] = manifest;
  noteEncoding(full, *file);
  full["line_count_scope"] = scope;
  full["chunk_count_scope"] = scope;
  if (f.ManifestOnly) {
    // The cap of 0 matters here: --max-chunks shortens what is printed, not what is stored.
    full["chunks"] = compactChunkManifest(result.Chunks, 0);
  } else {
    json chunks = json::array();
    for (const auto& c : result.Chunks) chunks.push_back(chunkJSON(c));
    full["chunks"] = std::move(chunks);
  }
  full["chunk_count"] = result.Chunks.size();
  full["chunk_limit"] = f.LimitChunks;
  full["chunks_limited"] = result.Limited;
  full["manifest_only"] = f.ManifestOnly;
  full["jq"] = jq;
  // With an output path the full result is the whole answer: no artifact is stored, and
  // artifact_id, chunks_truncated and next_action are absent.
  if (toFile) return writeSuccessEnvelopeJSONWithMeta(&cmd, full, nullptr);

  artifact::WriteOptions write;
  write.Command = "sellbox docs chunk";
  write.Path = "docs.chunk";
  write.TTL = artifact::kDefaultTTL;
  auto stored = artifact::DefaultStore(cli::CommandContext()).Write(full, write);
  // A failed store ends the command, since the printed answer drops the bodies and would point to
  // an artifact that does not exist.
  if (!stored) return std::unexpected(artifactWriteError("docs chunk", stored.error()));

  const std::string display = displayFileOf(f.File, file->Path);
  // Only the strategy and size matter to chunkExtractCommand; the last two values are neutral.
  const sellbox::docs::ChunkOptions chunking{f.Strategy, f.MaxChars, false, 0};
  // Points into result.Chunks, which lives until the function returns. It stays null when no chunk
  // has a usable id, and the next action then goes through the artifact instead.
  const sellbox::docs::Chunk* first = nullptr;
  for (const auto& c : result.Chunks) {
    if (!strutil::Blank(c.ID)) {
      first = &c;
      break;
    }
  }
  std::string next;
  if (!first) {
    next = fmt::format("Use `sellbox artifact get {} --jq '.chunks[0].content' --format json` to read the first chunk body.",
                       stored->ID);
  } else if (!f.ManifestOnly) {
    next = fmt::format(
        "Run `{}` to read the first chunk, or `sellbox artifact get {} --jq '.chunks[0].content' --format json` to "
        "read it from the artifact.",
        chunkExtractCommand(display, *first, chunking), stored->ID);
  } else {
    // A manifest-only artifact has no body to offer, so extracting from the document is the one
    // way suggested.
    next = fmt::format("Run `{}` to read the first chunk body.", chunkExtractCommand(display, *first, chunking));
  }
  if (first && result.Limited) {
    next += fmt::format(
        " This chunk list stopped at --limit-chunks={}; increase --limit-chunks when later chunks/pages are needed.",
        f.LimitChunks);
  }
  json data = json::object();
  data["file"] = manifest;
  noteEncoding(data, *file);
  data["line_count_scope"] = scope;
  data["chunks"] = compactChunkManifest(result.Chunks, f.MaxChunks);
  data["chunk_count"] = result.Chunks.size();
  data["chunk_count_scope"] = scope;
  // Truncated concerns the printed list, limited the chunking itself, and they vary independently.
  // With 250 chunks, --max-chunks 100 gives true, while 250 or 0 gives false.
  data["chunks_truncated"] = f.MaxChunks > 0 && static_cast<std::size_t>(f.MaxChunks) < result.Chunks.size();
  data["chunks_limited"] = result.Limited;
  data["chunk_limit"] = f.LimitChunks;
  data["artifact_id"] = stored->ID;
  data["manifest_only"] = f.ManifestOnly;
  // The printed manifest holds no chunk bodies: those are read from the
  // artifact, as the next action says.
  data["jq"] = json::array(
      {answerSelector(&cmd, ".chunks[].id"), answerSelector(&cmd, ".chunks[] | {id,title,preview}")});
  data["next_action"] = next;
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

}  // namespace

// Run and the flag parser share one ChunkFlags through the captured pointer, which keeps it alive
// as long as the command.
std::unique_ptr<cobracmd::Command> newDocsChunkCommand() {
  auto cmd = newNoArgsCommand("chunk", "Split a document into agent-readable chunks");
  auto f = std::make_shared<ChunkFlags>();
  addDocsFileFlag(*cmd, &f->File);
  cmd->Flags().StringVar(&f->Strategy, "strategy", "", "auto", "Chunk strategy: auto|heading|sheet|page|slide|fixed");
  cmd->Flags().IntVar(&f->MaxChars, "max-chars", "", 4000, "Maximum characters per fixed chunk");
  cmd->Flags().IntVar(&f->MaxChunks, "max-chunks", "", 100,
                      "Maximum chunk manifest items to print inline; 0 prints all");
  cmd->Flags().IntVar(&f->LimitChunks, "limit-chunks", "", 0,
                      "Stop after generating this many chunks; 0 processes all chunks");
  cmd->Flags().BoolVar(&f->ManifestOnly, "manifest-only", "", false,
                       "Store only chunk metadata/previews in the artifact; use docs extract for full content");
  attachStaticContract(cmd.get(), chunkContract);
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runChunk(c, *f); };
  return cmd;
}

}  // namespace sellbox::app::docs

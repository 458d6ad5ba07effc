// The document engine's operations: parsing dispatch, inspection, chunking
// and extraction. Pure functions of a path (only its extension matters) and
// the content's bytes: they open no files, keep no state and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/model.hpp"
#include "docs/ooxml.hpp"
#include "docs/pdf.hpp"
#include "docs/structured_text.hpp"

namespace sellbox::docs {

[[nodiscard]] ParsedDocument parseDocument(std::string_view path, std::string_view content);
[[nodiscard]] ParsedDocument parsedTextDocument(std::string_view text);

struct Summary {
  std::string Title;
  std::string TitleSource;
  double TitleConfidence = 0;
  int OutlineCount = 0;
  int TableCount = 0;
  int ChunkCount = 0;
  bool NeedsLLM = false;
  bool NeedsOCR = false;
};

struct TitleGuess {
  std::string Title;
  std::string Source;
  double Confidence = 0;
};

struct InspectResult {
  FileManifest File;
  docs::Summary Summary;
  std::vector<Heading> Outline;
  std::vector<TableInfo> Tables;
  std::optional<DOCXInfo> DOCX;
  std::optional<PPTXInfo> PPTX;
  std::optional<PDFInfo> PDF;
  std::optional<StructureInfo> Struct;
};

[[nodiscard]] InspectResult Inspect(std::string_view path, std::string_view content);
[[nodiscard]] TitleGuess inferTitle(std::string_view path, const std::vector<std::string>& lines,
                                    const std::vector<Heading>& outline);
[[nodiscard]] std::string cleanTitleCandidate(std::string_view text, int limit);

struct Chunk {
  std::string ID;
  std::string Title;
  std::string Kind;
  int Level = 0;
  std::int64_t LineStart = 0;
  std::int64_t LineEnd = 0;
  int CharCount = 0;
  int TokenEstimate = 0;
  std::string Preview;
  std::string Content;
};

struct ChunkOptions {
  std::string Strategy = "auto";
  int MaxChars = 4000;
  bool ManifestOnly = false;
  int Limit = 0;
};

struct ChunkResult {
  std::vector<Chunk> Chunks;
  bool Limited = false;
};

[[nodiscard]] ChunkResult ChunkDocumentResult(std::string_view path, std::string_view content,
                                              const ChunkOptions& options);
[[nodiscard]] Chunk buildChunk(std::string id, std::string title, std::string kind, int level,
                               std::int64_t lineStart, std::int64_t lineEnd, std::string content);
[[nodiscard]] ChunkResult chunksByHeadingLimited(const std::vector<std::string>& lines,
                                                 const std::vector<Heading>& headings, int limit);
[[nodiscard]] ChunkResult chunksByXLSXSheetLimited(const ParsedDocument& workbook, int limit);
[[nodiscard]] ChunkResult chunksByPPTXSlideLimited(const ParsedDocument& presentation, int limit);
[[nodiscard]] ChunkResult chunksByPDFPage(std::string_view pdf, bool manifestOnly, int limit);
[[nodiscard]] ChunkResult fixedChunks(std::string_view path, std::string_view text, int maxChars, int limit);
[[nodiscard]] std::string delimitedRows(const std::vector<std::string>& columns,
                                        const std::vector<std::vector<std::string>>& rows,
                                        std::string_view delimiter);

// Extraction: the chunk and whether one was found (an empty chunk when not).
struct Extracted {
  docs::Chunk Chunk;
  bool Found = false;
};
[[nodiscard]] Extracted ExtractTarget(std::string_view path, std::string_view content, std::string_view target,
                                      const ChunkOptions& options);
[[nodiscard]] Extracted ExtractNamedChunk(std::string_view path, std::string_view content, std::string_view name,
                                          const ChunkOptions& options);
// Not found also when the range covers more than kMaxRangeCells cells.
[[nodiscard]] Extracted ExtractRange(std::string_view path, std::string_view content, std::string_view sheet,
                                     std::string_view range);
[[nodiscard]] Extracted ExtractPage(std::string_view path, std::string_view content, int page);
[[nodiscard]] Extracted ExtractSlide(std::string_view path, std::string_view content, int slide);

}  // namespace sellbox::docs

// PDF pages as JPEG pictures: the first pages of a PDF rendered into
// <output>/pdf_pages/, duplicates of pictures already seen skipped. The
// renderer runs from a module carried inside the program, loaded on the first
// call; one instance serves the whole process, one document at a time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

// The form module's document (pdfrender/form_abi.h).
struct sellbox_form_doc;

namespace sellbox::pdfrender {

// Lower-case hexadecimal MD5 digests of pictures already written.
using SeenImages = std::set<std::string, std::less<>>;

inline constexpr int kDefaultDPI = 200;
inline constexpr int kDefaultJPEGQuality = 85;
inline constexpr int kDefaultPageCap = 20;
inline constexpr std::chrono::seconds kAcquireTimeout{30};

// Packed RGB rows of `stride` bytes; `owner` keeps the pixels alive.
struct Raster {
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::shared_ptr<void> owner;
};

// One open document; closed when destroyed.
class Document {
 public:
  virtual ~Document() = default;
  [[nodiscard]] virtual std::expected<int, errors::Error> PageCount() = 0;
  [[nodiscard]] virtual std::expected<Raster, errors::Error> RenderPage(int index, int dpi) = 0;
  // The page's text in reading order (UTF-8, lines ended by line feeds).
  [[nodiscard]] virtual std::expected<std::string, errors::Error> PageText(int index) = 0;
};

// A renderer instance: opens documents held in memory (the bytes must
// outlive the document).
class Instance {
 public:
  virtual ~Instance() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Document>, errors::Error> Open(std::string_view bytes) = 0;
  // Baseline JPEG of a page at `quality`; the portable encoder unless the
  // instance carries a faster one.
  [[nodiscard]] virtual std::expected<std::string, errors::Error> EncodeJPEG(const Raster& raster, int quality);
};

// Exactly one instance; a caller holds it from acquiring to the end of its
// document, and waits at most the acquire time-out for it.
class Pool {
 public:
  Pool(std::unique_ptr<Instance> instance, std::chrono::milliseconds acquireTimeout);

  class Lease {
   public:
    explicit Lease(Pool& pool) : lock_(pool.mu_, std::adopt_lock), instance_(pool.instance_.get()) {}
    [[nodiscard]] Instance& instance() const { return *instance_; }

   private:
    std::unique_lock<std::timed_mutex> lock_;
    Instance* instance_;
  };
  [[nodiscard]] std::expected<Lease, errors::Error> Acquire();

 private:
  std::timed_mutex mu_;
  std::unique_ptr<Instance> instance_;
  std::chrono::milliseconds timeout_;
};

// The process's pool, built from the carried module on the first call (once,
// however many callers arrive together); a failure stands for the process.
[[nodiscard]] std::expected<Pool*, errors::Error> processPool();

// Renders the first pages (`pageCap`, 20 when 0 or less) of the PDF at `dpi`
// (200) as JPEG of `quality` (85) into <outputDir>/pdf_pages/ and returns
// their paths relative to outputDir ("pdf_pages/<stem>_page_001.jpg"), in
// page order. A page whose picture is in `seen` (when given) is skipped;
// one that fails is warned about on standard error and skipped. Failures of
// the whole file return an error.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> RenderPDFToImages(const std::string& pdfPath,
                                                                                     const std::string& outputDir,
                                                                                     SeenImages* seen, int dpi,
                                                                                     int quality, int pageCap);
// The same through a given pool.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> renderWithPool(
    Pool& pool, const std::string& pdfPath, const std::string& outputDir, SeenImages* seen, int dpi, int quality,
    int pageCap);

// The PDF's base name without its extension, characters unsafe in file names
// (/ \ : * ? " < > | and space) replaced by "_", invalid UTF-8 by U+FFFD.
[[nodiscard]] std::string sanitizeStem(std::string_view baseName);

// What an incremental update of form edits needs: the trailer's /Size,
// /Root, /Info and /ID (PDF text; the last two empty when absent) and every
// object changed or added, its body as PDF text.
struct FormFieldUpdate {
  struct Object {
    int Number = 0;
    int Generation = 0;
    std::string Body;
  };
  long long Size = 0;
  std::string Root, Info, ID;
  std::vector<Object> Objects;
};
enum class FormFault { Failed, NotFound, Ambiguous, BadValue, Encrypted, Damaged };
// Why an edit failed; `Detail` lists the candidates (Ambiguous) or the
// field's states (BadValue) one a line, or holds the library's message.
struct FormFieldFailure {
  FormFault Kind = FormFault::Failed;
  std::string Detail;
};
// What setting one field made of it.
struct FormFieldSet {
  std::string Field;    // its qualified name
  std::string Type;     // Tx, Ch or Btn
  std::string Value;    // what its value holds now, as UTF-8 (a button's state name)
  std::string Unshown;  // characters of the value its appearance's font cannot draw, each once
};
// A form's XFA: none, its data stream's bytes (the datasets packet, or the
// whole form when one stream holds it), or an XFA without data.
struct FormXFA {
  enum class Kind { None, Data, NoData };
  Kind Of = Kind::None;
  std::string Data;
};

// A PDF read for form edits, through the carried module (loaded on first
// use): every edit of a plan is made on this one document, and Update then
// gives one incremental update for them all.
class FormDocument {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<FormDocument>, FormFieldFailure> Open(std::string_view pdf);
  ~FormDocument();
  FormDocument(const FormDocument&) = delete;
  FormDocument& operator=(const FormDocument&) = delete;

  // Sets the form field `name` (its fully qualified name, or a partial
  // name ending exactly one field's) to `value`: text and choice fields get
  // new appearances (a comb field one character a cell, a choice field's
  // value in the bytes of its option), check boxes and radio buttons take
  // one of their appearance states.
  [[nodiscard]] std::expected<FormFieldSet, FormFieldFailure> Set(const std::string& name, const std::string& value);
  [[nodiscard]] std::expected<FormXFA, FormFieldFailure> XFA();
  // Replaces the bytes of the XFA data stream that XFA gave.
  [[nodiscard]] std::expected<void, FormFieldFailure> ReplaceXFAData(std::string_view xml);
  // Removes the form's XFA, so that viewers show its fields.
  [[nodiscard]] std::expected<void, FormFieldFailure> DropXFA();
  [[nodiscard]] std::expected<FormFieldUpdate, FormFieldFailure> Update();

 private:
  FormDocument(const void* lib, sellbox_form_doc* doc) : lib_(lib), doc_(doc) {}
  const void* lib_;
  sellbox_form_doc* doc_;
};

// Whether the form module loads: nothing when it does, else the
// environment_not_ready error naming what is missing and how to install it.
[[nodiscard]] std::expected<void, errors::Error> FormModuleReady();

// Baseline JPEG of the raster at `quality` (1 to 100).
[[nodiscard]] std::expected<std::string, errors::Error> encodeJPEG(const Raster& raster, int quality);

}  // namespace sellbox::pdfrender

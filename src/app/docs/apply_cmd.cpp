// docs apply: a docs-plan/v1 edit plan applied to a source document, written
// to a new --out path (never over the source).
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>
#include <nlohmann/json.hpp>

#include "agentcontract/answer.hpp"
#include "app/docs/flags.hpp"
#include "app/docs/internal/docs_commands.hpp"
#include "app/docs/reasons.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/catalog/heap_tuning.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "docs/docs.hpp"
#include "docs/readers/pdf_form.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;

// Builds a full apply command from whatever paths are known so far. A blank value becomes its bare
// placeholder and a given one goes through shellArg, so with nothing but --file set the text ends
// in --plan <plan.json> --out <output> --format json. runApply appends --overwrite straight after
// the result, so it has to stay one complete command with nothing trailing.
std::string applyCommandForHint(std::string_view file, std::string_view plan, std::string_view out) {
  auto arg = [](std::string_view v, const char* placeholder) {
    return strutil::Blank(v) ? std::string(placeholder) : shellArg(v);
  };
  return fmt::format("sellbox docs apply --file {} --plan {} --out {} --format json", arg(file, "<file>"),
                     arg(plan, "<plan.json>"), arg(out, "<output>"));
}

// Collects the missing flags before failing, so one run reports them together: with --plan and
// --out left blank the message is "docs apply requires --plan, --out". The hint repeats the values
// that were given and puts placeholders in for the rest. A blank value counts as missing.
std::expected<void, errors::Error> requireDocsApplyFlags(std::string_view file, std::string_view plan,
                                                         std::string_view out) {
  std::vector<std::string> missing;
  if (strutil::Blank(file)) missing.emplace_back("--file");
  if (strutil::Blank(plan)) missing.emplace_back("--plan");
  if (strutil::Blank(out)) missing.emplace_back("--out");
  if (missing.empty()) return {};
  return std::unexpected(errors::NewValidation(
      fmt::format("docs apply requires {}", strutil::Join(missing, ", ")),
      {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithSubreason("missing_docs_apply_flag"),
       errors::WithHint(fmt::format("Use `{}`.", applyCommandForHint(file, plan, out)))}));
}

namespace {

// The advice for each kind of plan fault.
std::string operationFieldsHint() {
  // The selector goes through suggestedAnswerSelector and lands inside single quotes in the
  // printed command, so it must not contain a single quote itself. The same holds for the other
  // hints here that carry a --jq expression.
  return fmt::format(
      "Run `sellbox schema docs apply --format json --jq '{}'` to list the fields each operation takes, fix the "
      "operation the message names, then rerun apply.",
      suggestedAnswerSelector(".output.supported_operations"));
}

// Expects file already quoted for the shell and puts it into the command as it is;
// applyRefusalError does that quoting. Quoting again here would turn the quotes into part of the
// name.
std::string sourceHashHint(const std::string& file) {
  return fmt::format(
      "Run `sellbox docs inspect --file {} --format json --jq '{}'` to get the current "
      "source_sha256, update the plan, then rerun apply.",
      file, suggestedAnswerSelector(".file.sha256"));
}

// Each smaller plan needs a fresh source_sha256, because a plan is bound to one file's checksum
// and the output of the previous step is a different file.
std::string splitPlanHint() {
  return "Split the plan into smaller plans, each applied to the previous one's output with that file's "
         "source_sha256, and leave out what nests deep, then rerun apply.";
}

// The general advice, used for plans refused for their syntax, version or emptiness, and for edit
// refusals that have no more precise hint.
std::string planFormHint() {
  return "Use a docs-plan/v1 JSON plan with source_sha256 and supported operations for this file type.";
}

// Every plan fault shares this reason and subreason, so a stale checksum and an unknown sheet look
// alike by id. What tells them apart for the caller is the message and the hint, which is why each
// case picks its own hint.
errors::Error invalidPlanError(const std::string& message, const std::string& hint) {
  return errors::NewValidation(message, {errors::WithReason(reasons::kInvalidParameterValue),
                                         errors::WithSubreason("invalid_docs_apply_plan"), errors::WithHint(hint)});
}

// The plan is not at fault when the file is: an encrypted file's strings
// are ciphertext an update would have to encrypt with the file's key, and a
// damaged one has no cross-reference an update could chain onto.
errors::Error fileFaultError(const std::string& message, std::string_view subreason, const std::string& copy) {
  // The copy argument is the first half of a sentence and must come without a closing stop, since
  // the rest is joined on after it. The result tells the caller to take the new copy's
  // source_sha256, as the saved copy has other bytes and the old plan no longer matches it.
  return errors::NewValidation(
      message, {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::string(subreason)),
                errors::WithHint(copy + ", then rerun apply on that copy with its source_sha256.")});
}

// The advice for each kind of an edit's own refusal; `f` is the file as a
// shell argument.
errors::Error editRefusalError(sellbox::docs::EditFault fault, const std::string& m, const std::string& f) {
  using sellbox::docs::EditFault;
  // There is no default label: Refused leaves the switch and gets the general plan advice below,
  // as would a kind added without a case. The two PDF file faults return their own subreasons, and
  // the other cases come back as an invalid plan.
  switch (fault) {
    case EditFault::PDFEncrypted:
      return fileFaultError(m, "pdf_encrypted", fmt::format("Save a decrypted copy of {} with the PDF's password", f));
    case EditFault::PDFDamaged:
      return fileFaultError(m, "pdf_damaged",
                            fmt::format("Save {} again from the program that made it (a complete copy)", f));
    case EditFault::PDFField:
      return invalidPlanError(
          m, fmt::format("Run `sellbox docs inspect --file {} --format json --jq '{}'` to list the form's fields by "
                         "qualified name, then name one in the set_pdf_field operation (a check box or radio button "
                         "takes one of the states the message lists).",
                         f, suggestedAnswerSelector(".pdf.fields[]")));
    case EditFault::Sheet:
      return invalidPlanError(m, "Name one of the sheets the message lists in the operation's sheet (or leave sheet "
                                 "out to edit the first worksheet), then rerun apply.");
    case EditFault::TargetText:
      return invalidPlanError(
          m, fmt::format("Run `sellbox docs read --file {} --format json --jq '{}'` to inspect current text before "
                         "updating the replace_text operation.",
                         f, suggestedAnswerSelector(".markdown // .markdown_preview")));
    case EditFault::Target:
      // The doubled braces are fmt's escape for literal ones, so the printed selector ends in
      // {id,title,kind,preview}. With single braces fmt would take the list for a replacement
      // field.
      return invalidPlanError(
          m, fmt::format("Run `sellbox docs chunk --file {} --format json --jq '{} | {{id,title,kind,preview}}'` to "
                         "list valid chunk ids, then update the operation target.",
                         f, suggestedAnswerSelector(".chunks[]")));
    case EditFault::Unsupported:
      return invalidPlanError(
          m, fmt::format("Run `sellbox schema docs apply --format json --jq '{}'` to list supported docs apply "
                         "operations.",
                         suggestedAnswerSelector(".output.supported_operations")));
    case EditFault::Refused: break;
  }
  return invalidPlanError(m, planFormHint());
}

}  // namespace

// Turns a refusal into the command's error in two steps: faults of the plan as a whole are
// answered here, and an Edit fault leaves the switch so that refusal.Edit picks the advice.
// runApply calls it both after reading the plan and after applying it, so both stages report
// alike. The file is quoted here, so callers pass it unquoted.
errors::Error applyRefusalError(const sellbox::docs::PlanRefusal& refusal, std::string_view file) {
  using sellbox::docs::PlanFault;
  switch (refusal.Fault) {
    case PlanFault::Operation: return invalidPlanError(refusal.Message, operationFieldsHint());
    case PlanFault::Source: return invalidPlanError(refusal.Message, sourceHashHint(shellArg(file)));
    case PlanFault::Size: return invalidPlanError(refusal.Message, splitPlanHint());
    case PlanFault::Syntax:
    case PlanFault::Version:
    case PlanFault::Empty: return invalidPlanError(refusal.Message, planFormHint());
    case PlanFault::Edit: break;
  }
  return editRefusalError(refusal.Edit, refusal.Message, shellArg(file));
}

namespace {

// The values the flag parser fills in. newDocsApplyCommand holds the one instance in a shared
// pointer, and the Run callback reads it after parsing.
struct ApplyFlags {
  std::string File, Plan, Out;
  bool Overwrite = false;
  bool DryRun = false;
};

// Describes the command for its static contract; it performs no edit. What it lists has to follow
// runApply by hand, since nothing in the code ties the two together: a key added to the answer
// there needs its line in OutputFields here.
StaticCommandContract applyContract() {
  StaticCommandContract c;
  c.Mutating = true;
  c.SupportsDryRun = true;
  c.Idempotent = false;
  c.RequiresYes = false;
  c.RequiredFlags = requiredFlags("apply");
  // Each entry pairs an exit code with the reason id runApply reports for it: bad values under 30,
  // flags that requireDocsApplyFlags finds missing under 33, and a library that is not there under
  // 50.
  c.ExitCodes = {{0, "success", "Document edit plan applied successfully"},
                 {30, reasons::kInvalidParameterValue, "Input file, output path, or plan values are invalid"},
                 {33, reasons::kMissingRequiredParameter, "One or more required flags are missing"},
                 {50, reasons::kEnvironmentNotReady, "A library the edit needs (the PDF form library) is missing"}};
  c.OutputFields = {{"file", "object", "Input file manifest"},
                    {"out_path", "string", "Generated output file path"},
                    {"operation_count", "integer", "Number of operations in the plan"},
                    {"applied_count", "integer", "Number of operations applied"},
                    {"source_sha256", "string", "Source file hash validated before applying"},
                    {"generated_sha256", "string", "Generated output file hash"},
                    {"dry_run", "boolean", "Whether the plan was simulated without writing --out"},
                    {"would_write", "boolean", "Whether the command wrote or would write --out"},
                    {"out_exists", "boolean", "Whether --out exists after the command: true after a write; for a dry run, whether it already existed"},
                    {"jq", "array", "Suggested jq selectors for generated output metadata"},
                    {"next_action", "string", "Suggested validation command"}};
  c.Metadata = std::make_shared<json>(applyPlanMetadata());
  // The order matters: further down, entry 0 is given the example documents and entry 1 the
  // example plans, by index. An entry put in front of these would receive the wrong examples.
  c.InputFiles = {
      {"file", "document",
       "The local document to edit: .docx, .xlsx or .xlsm, .pptx, .pdf, or text (.md, .txt, .csv, ...); its type "
       "follows the extension; it is never written over",
       nullptr, "# Quarterly report\n\n## Sales\n\nSales rose 12% on the quarter.\n"},
      {"plan", "json",
       "The docs-plan/v1 edit plan the agent writes: the source's source_sha256 (from docs inspect) and operations "
       "applied in order; output.supported_operations lists the operations and fields each file type takes "
       "(required_fields must be given, optional_fields may be, any other key of an operation is refused before "
       "anything is written; a repeated key keeps its last value and an unknown top-level key is ignored, each "
       "named in meta.warnings; field_alternatives names a key that may stand in for a required one; field_types gives each field's JSON type, "
       "and a workbook cell takes a number or boolean value as a number or a truth value; set_formula of a formula in "
       "braces ({=...}) at an array formula's first cell rewrites the array over its range; a workbook operation "
       "without sheet edits the first worksheet), output.plan_examples one plan for each; --out keeps the input's type",
       staticInputSchema(R"({"type":"object","required":["version","source_sha256","operations"],"properties":{
  "version":{"const":"docs-plan/v1"},
  "source_sha256":{"type":"string","pattern":"^[0-9a-f]{64}$"},
  "operations":{"type":"array","items":{"type":"object","required":["op"],"properties":{
    "op":{"type":"string"},"target":{"type":"string"},"old":{"type":"string"},"text":{"type":"string"},
    "replace_all":{"type":"boolean"},"sheet":{"type":"string"},"cell":{"type":"string"},"value":{"type":["string","number","boolean"]},
    "column":{"type":"string"},"row":{"type":"integer"},"formula":{"type":"string"},"name":{"type":"string"},
    "field":{"type":"string"},"values":{"type":"array","items":{"type":"string"}},
    "rows":{"type":"array","items":{"type":"array","items":{"type":"string"}}}}}}},
  "example":{"version":"docs-plan/v1",
             "source_sha256":"fdcf87dd739089f5c8de65a18a7f7392962bed44a56d663a2e36e3caeb12d47d",
             "operations":[{"op":"replace_text","old":"Sales rose 12%","text":"Sales rose 14%"}]}})"),
       ""}};
  // The table line edits a table, which a Markdown text and its plan cannot
  // stand for: an empty table that plan_examples.csv_append_rows starts with
  // its header and first row, the plan bound to it by its checksum.
  const std::string table;
  // applyPlanMetadata returns the published plan examples, and this takes a copy of one, so
  // changing its checksum below leaves the metadata stored in the contract as it was.
  json tablePlan = applyPlanMetadata()["plan_examples"]["csv_append_rows"];
  tablePlan["source_sha256"] = strutil::SHA256Hex(table);
  // The keys here and in plans are the file names used by the command lines in
  // newDocsApplyCommand's Example. Renaming a file there without renaming it here leaves that line
  // with no matching content.
  json files = json{{"scores.csv", table}};
  json plans = json{{"scores-plan.json", std::move(tablePlan)}};
  // Each office line edits a document of its type this program makes, its
  // plan bound to that document's checksum.
  auto textPlan = [](const char* old, const char* text) {
    // Makes a single operation, not a whole plan; the loop below wraps it with the version and
    // checksum.
    return json{{"op", "replace_text"}, {"old", old}, {"text", text}};
  };
  // Starts from the published set_cell example and aims it at the sheet named Summary, so the
  // operation names its sheet instead of falling back to the first worksheet.
  json cell = applyPlanMetadata()["plan_examples"]["xlsx_set_cell"]["operations"][0];
  cell["sheet"] = "Summary";
  // Each row holds a document path, its plan's path and the one operation to apply. The old
  // strings must occur in the example documents that exampleDocument supplies, or the replace_text
  // lines would have nothing to replace.
  const std::vector<std::tuple<const char*, const char*, json>> office = {
      {"workbook.xlsx", "workbook-plan.json", std::move(cell)},
      {"report.docx", "report-plan.json", textPlan("Sales rose 12%", "Sales rose 14%")},
      {"deck.pptx", "deck-plan.json", textPlan("Open two new markets", "Open three new markets")},
      {"form.pdf", "form-plan.json", applyPlanMetadata()["plan_examples"]["pdf_set_pdf_field"]["operations"][0]}};
  for (const auto& [path, planPath, operation] : office) {
    const ExampleDocument* document = exampleDocument(path);
    // A path without an example document is skipped together with its plan, so no plan is
    // published for a document that is not there.
    if (!document) continue;
    files[path] = exampleFileJSON(*document);
    // The checksum is taken from the same bytes that are published as the document, so a change to
    // the example document carries over to its plan without an edit here.
    plans[planPath] = json{{"version", "docs-plan/v1"},
                           {"source_sha256", strutil::SHA256Hex(document->Bytes)},
                           {"operations", json::array({operation})}};
  }
  // Both objects are moved out, so this has to come after the loop that fills them.
  c.InputFiles[0].ExamplesByPath = std::make_shared<json>(std::move(files));
  c.InputFiles[1].ExamplesByPath = std::make_shared<json>(std::move(plans));
  return c;
}

// Plain text edits (Markdown, text, logs) may change between those types;
// every other type, a table's delimiter included, stays what it was.
bool sameDocumentKind(const sellbox::docs::DocumentType& out, const sellbox::docs::DocumentType& in) {
  // Equal names pass at once; otherwise both sides must be in the plain group. A md source may
  // thus be written as txt, while csv to txt is refused because csv is not in the group.
  if (out.Name == in.Name) return true;
  auto plain = [](const std::string& t) { return t == "md" || t == "txt" || t == "log" || t == "text"; };
  return plain(out.Name) && plain(in.Name);
}

// `out` with its extension replaced by `type`'s.
std::string outWithType(std::string_view out, std::string_view type) {
  // A dot counts as the start of an extension when it comes after the last slash of either kind.
  // For type docx, out/new.txt becomes out/new.docx, while v1.2/report keeps its directory name
  // and becomes v1.2/report.docx.
  std::string o = strutil::Trim(out);
  const std::size_t slash = o.find_last_of("/\\");
  const std::size_t dot = o.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) o.resize(dot);
  return o + "." + std::string(type);
}

// Gives the directory that must exist before the write: "." for a bare name, "/" for a file
// directly under the root, and otherwise what precedes the last slash, so /x/y.md gives /x.
std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Runs the checks in a fixed order: flags, source, plan, output path, then the form library. The
// edit itself is computed in memory, and the output directory and file are written after it has
// succeeded. A dry run goes through the same checks and the same Apply call and leaves out just
// the write, so it finds the refusals a real run would meet up to that point, an existing output
// aside.
cobracmd::Result runApply(cobracmd::Command& cmd, const ApplyFlags& f) {
  if (auto ok = requireDocsApplyFlags(f.File, f.Plan, f.Out); !ok) return std::unexpected(ok.error());
  auto source = readDocsFile(f.File);
  if (!source) return std::unexpected(source.error());
  // Refused before the plan is even opened, since no plan could help. The action asks for a new
  // plan as well as a new file because the UTF-8 copy has a different checksum.
  if (source->Encoding == "GB18030") {
    // Edits are UTF-8: written into GB18030 text they would leave a file of
    // two encodings.
    const std::string action =
        fmt::format("Save {} as UTF-8, then make the plan again.", shellArg(displayFileOf(f.File, source->Path)));
    return std::unexpected(errors::NewValidation(
        fmt::format("document {} is refused: the text is neither UTF-8 nor UTF-16 but GB18030, which an edit would "
                    "not write back as it is",
                    source->Path),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_text_encoding"),
         errors::WithHint(action), errors::WithActions({action})}));
  }
  // The name used for the source in hints and commands, while messages about the file itself use
  // source->Path.
  const std::string display = displayFileOf(f.File, source->Path);
  // The views read the sheets a broken workbook holds; an edit writes the
  // whole package again, so it refuses one that lacks a sheet's part.
  if (const auto broken = sellbox::docs::workbookEditFault(source->Doc())) {
    const std::string action = fmt::format(
        "Save {} again from the program that made it so that it holds every sheet it lists, then retry; "
        "`sellbox docs read` shows the sheets it holds.",
        shellArg(display));
    return std::unexpected(errors::NewValidation(
        fmt::format("document {} is not edited: {}; an edit would rewrite a broken package", source->Path,
                    broken->Message),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(broken->Code),
         errors::WithHint(action), errors::WithActions({action})}));
  }
  // Checked under the flag's name, so a bad path is reported against --plan and not against the
  // source document.
  auto planPath = validate::SafeInputPathForFlag(f.Plan, "--plan");
  if (!planPath) return std::unexpected(planPath.error());
  // Measured to keep a workbook edit's pages down; a DOCX plan only pays
  // the page faults of mapping each large buffer afresh.
  if (source->Type.Format == sellbox::docs::DocumentFormat::Workbook) tuneHeapForDocumentEdit();
  // The size limit for JSON input applies while reading, so an oversized plan is turned away
  // before it is parsed.
  auto planText = textencoding::ReadInputFileUTF8(*planPath, pathutils::kJSONInput.maxBytes);
  if (!planText) return std::unexpected(planText.error());
  // Read through once here, for its refusals before --out's; its
  // operations are read again from its text as the edit takes them.
  auto plan = sellbox::docs::ReadApplyPlan(std::move(*planText), source->Type.Name);
  // planText has been moved from by now and must not be read again; what is needed later is in
  // plan.
  if (!plan) return std::unexpected(applyRefusalError(plan.error(), f.File));
  auto outPath = validate::SafeOutputPathForFlag(f.Out, "--out");
  if (!outPath) return std::unexpected(outPath.error());
  // Compares the resolved paths, not the text of the two flags. It comes before the check on
  // existing files, so neither --overwrite nor --dry-run lifts it.
  if (*outPath == source->Path) {
    return std::unexpected(errors::NewValidation(
        "docs apply output path must be different from input file",
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("output_same_as_input"),
         errors::WithHint("Write to a new --out path, then inspect or validate the generated file.")}));
  }
  // An edit keeps its document's type: a workbook written under another
  // type's extension is a file every view then refuses.
  if (const sellbox::docs::DocumentType outType = sellbox::docs::documentType(*outPath);
      !sameDocumentKind(outType, source->Type)) {
    // The hint repeats the caller's own command with a corrected --out: for a docx source and
    // --out out/new.txt it suggests out/new.docx.
    return std::unexpected(errors::NewValidation(
        fmt::format("docs apply --out must keep the {} type of --file: {} names a {} file", source->Type.Name,
                    f.Out, outType.Name),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("output_type_mismatch"),
         errors::WithHint(fmt::format("Give --out the .{} extension of the input, e.g. `{}`.", source->Type.Name,
                                      applyCommandForHint(f.File, f.Plan, outWithType(f.Out, source->Type.Name))))}));
  }
  // The call is made for its result alone; the contents of st are not used.
  struct stat st {};
  bool outExists = false;
  if (::stat(outPath->c_str(), &st) == 0) {
    outExists = true;
  } else if (errno != ENOENT) {
    // ENOENT is the normal case of a new output, also when its directory does not exist yet,
    // because that is created before the write. With any other errno it is unknown whether
    // something is there, so the command stops instead of treating the path as free.
    return std::unexpected(errors::FromErrno("stat", *outPath, errno));
  }
  const std::string hintCommand = applyCommandForHint(f.File, f.Plan, f.Out);
  // A dry run passes this point although the file exists, as it writes nothing; it mentions the
  // existing file in next_action instead.
  if (outExists && !f.Overwrite && !f.DryRun) {
    return std::unexpected(errors::NewValidation(
        fmt::format("output file already exists: {}", f.Out),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("output_exists"),
         errors::WithHint(fmt::format(
             "Use a new --out path, or run `{} --overwrite` to replace the existing output file.", hintCommand))}));
  }
  // Setting a form field needs the form module: its absence is the
  // environment's to mend, not the plan's.
  if (source->Type.Format == sellbox::docs::DocumentFormat::PDF &&
      std::ranges::find(plan->OperationKinds, "set_pdf_field") != plan->OperationKinds.end()) {
    // Asked just for PDF plans that set a form field, so other edits work without the library. A
    // dry run asks too, since it also calls Apply.
    if (auto ready = sellbox::docs::pdfFormEditsReady(); !ready) return std::unexpected(ready.error());
  }
  // Keys decoding passed over are named, so a lost edit is never silent.
  if (!plan->Warnings.empty()) {
    // The warnings go out twice: to stderr for a person reading along, and into an annotation on
    // the root command for the answer. AppendWarnings joins them to what the annotation already
    // holds, so warnings noted earlier are kept.
    for (const std::string& w : plan->Warnings) cmd.ErrOrStderr() << "warning: " << w << "\n";
    cmd.ErrOrStderr().flush();
    std::string& answer = cmd.Root().Annotations[std::string(agentcontract::kAnswerWarningsAnnotation)];
    answer = agentcontract::AppendWarnings(answer, plan->Warnings);
  }
  // Two results are nested here. The outer one fails when the document budget is exceeded, the
  // inner one when Apply refuses the plan, so the outer must be checked before the inner is looked
  // at.
  auto budgeted =
      withinDocsBudget(*source, [&] { return sellbox::docs::Apply(source->Doc(), *plan, *outPath); });
  if (!budgeted) return std::unexpected(budgeted.error());
  // A reference into budgeted, not a copy: the bytes are moved out of it for the write, and its
  // Result is read afterwards for the answer.
  auto& applied = *budgeted;
  if (!applied) return std::unexpected(applyRefusalError(applied.error(), display));
  std::string next;
  if (!f.DryRun) {
    // Done after the edit has succeeded, so a refused plan or a dry run does not leave new empty
    // directories behind.
    if (auto ok = pathutils::MkdirAll(parentDir(*outPath), 0755); !ok) return std::unexpected(ok.error());
    // Through a temporary and a rename, so a failed write never leaves half
    // a document at --out.
    pathutils::AtomicWriteOptions write;
    // With applyUmask set, this mode is the upper bound: under a umask of 027 the file ends up as
    // 0640.
    write.mode = 0644;
    write.applyUmask = true;
    // A text edit is made on the decoded text and written back in the
    // source's encoding, its mark included; the generated checksum stays
    // that of the text, as docs inspect reports it for the output.
    const std::string bytes = source->Type.Format == sellbox::docs::DocumentFormat::Text
                                  ? textencoding::EncodeInForm(applied->Bytes, source->Form)
                                  : std::move(applied->Bytes);
    // What a run killed while it wrote this --out left beside it goes first.
    (void)pathutils::RemoveAbandonedWriterFiles(*outPath);
    // From here on a failure is returned as an error, so the success answer below is reached after
    // a completed write or in a dry run.
    if (auto ok = pathutils::WriteFileAtomic(*outPath, bytes, write); !ok) {
      return std::unexpected(ok.error());
    }
    // Shows the path as the caller typed it, trimmed, so the suggested validate command matches
    // the one just run.
    const std::string shown = strutil::Blank(f.Out) ? *outPath : strutil::Trim(f.Out);
    next = fmt::format("Run `sellbox docs validate --file {} --format json` to verify the generated document.",
                       shellArg(shown));
  } else if (outExists && !f.Overwrite) {
    // Two follow-ups are possible after a dry run. This one is for an existing output without
    // --overwrite, where repeating the command without --dry-run would be refused.
    next = fmt::format("Plan is valid, but --out already exists. Run `{} --overwrite` or choose a new --out path.",
                       hintCommand);
  } else {
    // The plain follow-up carries --overwrite along if the dry run had it, so the suggested
    // command behaves as the one that was simulated.
    next = fmt::format("Plan is valid. Run `{}{}` to write the generated document.", hintCommand,
                       f.Overwrite ? " --overwrite" : "");
  }
  // Still valid although the document's bytes may have been moved out above, as Result is a
  // separate member.
  const sellbox::docs::ApplyResult& r = applied->Result;
  json data = json::object();
  data["file"] = manifestJSON(r.File);
  data["out_path"] = r.OutPath;
  data["operation_count"] = r.OperationCount;
  data["applied_count"] = r.AppliedCount;
  data["source_sha256"] = r.SourceSHA256;
  data["generated_sha256"] = r.GeneratedSHA256;
  data["dry_run"] = f.DryRun;
  data["would_write"] = true;
  // Written now, whatever was there before; a dry run leaves it as it was.
  data["out_exists"] = outExists || !f.DryRun;
  data["jq"] = json::array();
  // Each member goes through answerSelector with this command, so the suggested selectors fit the
  // form in which the answer is printed.
  for (const char* member : {".out_path", ".generated_sha256", ".operation_count", ".dry_run"}) {
    data["jq"].push_back(answerSelector(&cmd, member));
  }
  data["next_action"] = next;
  // What the edit could not carry through exactly as asked.
  json meta = json::object();
  // These are the warnings Apply raised while editing; those from reading the plan travel by the
  // root annotation set earlier. The key is left out when there are none.
  if (!r.Warnings.empty()) meta["warnings"] = r.Warnings;
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, &meta);
}

}  // namespace

// Binds the flags to one shared ApplyFlags and hands that to Run. No flag is checked here:
// required values are enforced in runApply, so a missing one gets the error with the completed
// command in its hint.
std::unique_ptr<cobracmd::Command> newDocsApplyCommand() {
  auto cmd = newNoArgsCommand("apply", "Apply a deterministic edit plan to local documents");
  // The document and plan names of the later lines are also keys of the example files in
  // applyContract and must be kept equal to them.
  cmd->Example =
      "sellbox docs apply --file guide.md --plan docs-plan.json --out guide.updated.md --format json\n"
      "sellbox docs apply --file scores.csv --plan scores-plan.json --out scores.updated.csv --format json\n"
      "sellbox docs apply --file workbook.xlsx --plan workbook-plan.json --out workbook.updated.xlsx --format json\n"
      "sellbox docs apply --file report.docx --plan report-plan.json --out report.updated.docx --format json\n"
      "sellbox docs apply --file deck.pptx --plan deck-plan.json --out deck.updated.pptx --format json\n"
      "sellbox docs apply --file form.pdf --plan form-plan.json --out form.filled.pdf --format json\n"
      "sellbox docs apply --file workbook.xlsx --plan workbook-plan.json --out workbook.updated.xlsx --dry-run "
      "--format json";
  auto f = std::make_shared<ApplyFlags>();
  cmd->Flags().StringVar(&f->File, flagnames::kFlagFile, "", "", "Document file path");
  cmd->Flags().StringVar(&f->Plan, "plan", "", "", "Docs edit plan JSON path");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagFile, "Document");
  (void)describeInputFileFlag(*cmd, "plan", "JSON");
  cmd->Flags().StringVar(&f->Out, "out", "", "", "Generated document output path");
  cmd->Flags().BoolVar(&f->Overwrite, "overwrite", "", false, "Overwrite --out if it already exists");
  cmd->Flags().BoolVar(&f->DryRun, "dry-run", "", false, "Validate and simulate the plan without writing --out");
  registerOutputFlagsWithDefault(*cmd, "json");
  // Passes the function itself, not its result, so building the command does not call
  // applyContract at this line.
  attachStaticContract(cmd.get(), applyContract);
  // The capture copies the shared pointer, which keeps the flag storage alive after this function
  // returns. The parser writes through raw addresses into the same object, so both must keep using
  // this one instance.
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runApply(c, *f); };
  return cmd;
}

}  // namespace sellbox::app::docs

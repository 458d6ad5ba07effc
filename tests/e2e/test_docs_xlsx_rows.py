"""Every sheet view keeps the sheet's row numbers: a row number the sheet's
XML skips is an empty line (a run of more than 100 is one line naming
them), an empty row element keeps its place, so line N of --sheet, of the
sheet chunk and of read's table is row N, as --range and A1 name it."""

import re
import zipfile

import openpyxl

from docs_support import artifact_body, data_of, docs


def cell(ref, text):
    return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'


DATA = ('<row r="1">' + cell("A1", "Item") + cell("B1", "Qty") + '</row>'
        '<row r="2">' + cell("A2", "pen") + '<c r="B2"><v>2</v></c></row>'
        # Rows 3 and 4 are not stored; row 6 is stored empty.
        '<row r="5">' + cell("A5", "ink") + '<c r="B5"><v>3</v></c></row><row r="6"/>'
        '<row r="7">' + cell("A7", "cap") + '</row>'
        # 8 to 299 are not stored: more than 100 rows.
        '<row r="300">' + cell("A300", "far") + '</row>'
        # A row and a cell without their numbers: the next row, the first column.
        '<row><c t="inlineStr"><is><t>next</t></is></c></row>'
        '<row r="305">' + cell("B305", "tail") + '</row>')
LATE = '<row r="3">' + cell("A3", "late") + '</row>'
# Each sheet's line in order: the row it shows (None for the line that names a run of empty rows).
DATA_ROWS = {1: ["Item", "Qty"], 2: ["pen", "2"], 5: ["ink", "3"], 7: ["cap"], 300: ["far"], 301: ["next"],
             305: ["", "tail"]}
DATA_LINES = [1, 2, 3, 4, 5, 6, 7, None, 300, 301, 302, 303, 304, 305]
LATE_ROWS = {3: ["late"]}
LATE_LINES = [1, 2, 3]


def workbook(path):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.create_sheet("Late")
    wb.save(path)
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    for part, rows in (("xl/worksheets/sheet1.xml", DATA), ("xl/worksheets/sheet2.xml", LATE)):
        parts[part] = re.sub(r"<sheetData>.*</sheetData>|<sheetData\s*/>", f"<sheetData>{rows}</sheetData>",
                             parts[part].decode(), flags=re.S).encode()
    with zipfile.ZipFile(path, "w") as z:
        for n, b in parts.items():
            z.writestr(n, b)
    return path


def expected_lines(rows, lines):
    out = []
    for n in lines:
        out.append(["[rows 8-299 empty]"] if n is None else rows.get(n, [""]))
    return out


def as_grid(text):
    return [line.split("\t") for line in text.split("\n")]


def trimmed(row):
    while len(row) > 1 and row[-1] == "":
        row = row[:-1]
    return row


def markdown_tables(markdown):
    """Each sheet's table rows from read's Markdown (the separator left out)."""
    tables = {}
    for name, body in re.findall(r"## Sheet: (\S+)\n\n((?:\|.*\n?)+)", markdown):
        lines = [line for line in body.strip().split("\n") if not re.fullmatch(r"\|( --- \|)+", line)]
        tables[name] = [trimmed([c.strip() for c in line.strip()[1:-1].split("|")]) for line in lines]
    return tables


def test_line_n_of_every_sheet_view_is_row_n(sellbox, ws):
    path = workbook(ws / "gaps.xlsx")
    want = {"Data": expected_lines(DATA_ROWS, DATA_LINES), "Late": expected_lines(LATE_ROWS, LATE_LINES)}
    listed = data_of(docs(sellbox, ws, "chunk", "--file", path.name))
    chunks = {c["title"]: c for c in artifact_body(sellbox, ws, listed["artifact_id"])["chunks"]}
    tables = markdown_tables(data_of(docs(sellbox, ws, "read", "--file", path.name))["markdown"])
    for sheet, lines in want.items():
        shown = data_of(docs(sellbox, ws, "extract", "--file", path.name, "--sheet", sheet))["content"]
        assert as_grid(shown) == lines, sheet
        assert as_grid(chunks[sheet]["content"]) == lines, sheet
        assert tables[sheet] == [trimmed(row) for row in lines], sheet
        # The line a row stands on holds what A1 names for that row.
        for index, n in enumerate(DATA_LINES if sheet == "Data" else LATE_LINES):
            if n is None:
                continue
            rng = data_of(docs(sellbox, ws, "extract", "--file", path.name, "--range", f"'{sheet}'!A{n}:B{n}"))
            assert trimmed(rng["content"].split("\t")) == lines[index], (sheet, n)

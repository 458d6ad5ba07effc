"""Markdown that is small in bytes but asks the report renderers for a huge
tree: a node or more for every few bytes (autolinks, e-mail addresses,
paragraphs, lines, list items, headings, quotes and lists nested deep, marks,
table cells). Each file holds as much of its kind as the Markdown budget
accepts, then plain prose up to the byte bound the renderers' input flags
declare (4 MiB): the worst a renderer is asked to build."""

import pathlib

BOUND = 4 << 20

# Every section the jungle-scout report gate asks for, and the length it
# asks for, so that each file reaches that command's renderer too.
HEAD = "# T\n\n## 执行摘要 指标数据 深度分析 产品搜索 结论 风险评估 B2B\n\n" + "报告正文。" * 500 + "\n\n"
# Prose without a mark: one node a line.
PROSE = "本店铺主营灯具，近三十天询盘稳定，复购率较上月提升。" * 40 + "\n\n"

# The budget's node count, less room for the head and the prose.
NODES = 140_000
MARKS = 98_000


def nested_lists():
    return "".join("  " * depth + "- a\n" for depth in range(16))


# name: (unit, how many units the budget accepts). Comments give a unit's
# count in the budget.
KINDS = {
    # One line of addresses: the link maker keeps a copy of the rest of the
    # line for each; addresses times line length stay under the budget's 32 MiB.
    "email_autolinks": ("a@b.cd ", 2_100),
    "email_lines": ("a@b.cd\n", NODES // 3),  # a line, an address
    "url_autolinks": ("http://a.io " * 100 + "\n\n", NODES // 201),
    "www_autolinks": ("www.a.io " * 100 + "\n\n", NODES // 201),
    "short_paragraphs": ("a\n\n", NODES),
    "short_lines": ("a\n", NODES),
    "cr_paragraphs": ("a\r\r", NODES),
    "list_items": ("- a\n", NODES // 3),  # a list and an item a marker, then a line
    "headings": ("# a\n", NODES),
    "quotes_20_deep": (">" * 20 + " a\n\n", NODES // 21),
    "quotes_31_deep": (">" * 31 + " a\n\n", NODES // 32),
    "nested_lists": (nested_lists(), NODES // 48),
    "markers_on_one_line": ("- " * 15 + "a\n\n", NODES // 31),
    "escapes": ("\\\\", MARKS // 2),
    "emphasis": ("*a* ", MARKS // 2),
    "table": ("| a | b | c | d |\n", 19_000 // 6),  # a cell a pipe and one more
    # a heading, an item with a link, a mark pair and three addresses, a quote
    "mixed": ("# h\n- [x](https://a.io) *b* a@b.cd www.c.io\n> q\n\n", NODES // 16),
}
TABLE_HEAD = "| a | b | c | d |\n|---|---|---|---|\n"


FILLS = ("bound", "budget")


def text(kind, size=BOUND - 64, fill="budget"):
    """The file of `kind`, `size` bytes at most."""
    unit, most = KINDS[kind]
    if fill == "bound":
        most = size
    head = HEAD + (TABLE_HEAD if kind == "table" else "")
    room = size - len(head.encode())
    units = min(most, room // len(unit.encode()))
    body = head + unit * units + "\n\n"
    prose = PROSE.encode()
    body += PROSE * ((size - len(body.encode())) // len(prose))
    return body


def write(ws, kind, size=BOUND - 64, fill="budget"):
    data = text(kind, size, fill).encode()
    assert len(data) <= BOUND
    path = pathlib.Path(ws) / "report.md"
    path.write_bytes(data)
    return path


# Every command that reads a Markdown report, with the file as report.md in
# the working directory and the page it writes.
COMMANDS = {
    "workflow": ["workflow", "render-report", "--skill", "hp", "--allow-missing-sections", "--input", "report.md",
                 "--html-output", "report.html"],
    "competitor": ["workflow", "competitor-analysis", "render-report", "--input", "report.md", "--html-output",
                   "report.html"],
    "jungle_scout": ["workflow", "jungle-scout", "export-all", "--base-dir", ".", "--input", "report.md"],
}

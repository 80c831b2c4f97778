"""Read, create and append to .docx files (python-docx)."""
import argparse
import json
import re
import sys

try:
    import docx
    from docx.shared import Pt
    from docx.table import Table
    from docx.text.paragraph import Paragraph
except ImportError:  # pragma: no cover - reported to the caller
    sys.exit("python-docx is not installed: install the 'python-docx' package first")

INLINE = re.compile(r"(\*\*[^*]+\*\*|\*[^*]+\*)")


def add_inline(paragraph, text):
    for part in INLINE.split(text):
        if not part:
            continue
        if part.startswith("**") and part.endswith("**") and len(part) > 4:
            paragraph.add_run(part[2:-2]).bold = True
        elif part.startswith("*") and part.endswith("*") and len(part) > 2:
            paragraph.add_run(part[1:-1]).italic = True
        else:
            paragraph.add_run(part)


def table_cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def render_markdown(document, text):
    lines = text.splitlines()
    i = 0
    paragraph_lines = []

    def flush():
        if paragraph_lines:
            add_inline(document.add_paragraph(), " ".join(paragraph_lines))
            paragraph_lines.clear()

    while i < len(lines):
        line = lines[i].rstrip()
        stripped = line.strip()
        heading = re.match(r"^(#{1,4})\s+(.*)$", stripped)
        if not stripped:
            flush()
        elif heading:
            flush()
            document.add_heading(heading.group(2), level=len(heading.group(1)))
        elif re.match(r"^[-*]\s+", stripped):
            flush()
            add_inline(document.add_paragraph(style="List Bullet"), re.sub(r"^[-*]\s+", "", stripped))
        elif re.match(r"^\d+[.)]\s+", stripped):
            flush()
            add_inline(document.add_paragraph(style="List Number"), re.sub(r"^\d+[.)]\s+", "", stripped))
        elif stripped.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                cells = table_cells(lines[i])
                if not all(re.fullmatch(r":?-{2,}:?", c) for c in cells if c):
                    rows.append(cells)
                i += 1
            if rows:
                width = max(len(r) for r in rows)
                table = document.add_table(rows=len(rows), cols=width)
                table.style = "Table Grid"
                for r, row in enumerate(rows):
                    for c in range(width):
                        table.cell(r, c).text = row[c] if c < len(row) else ""
                for cell in table.rows[0].cells:
                    for run in cell.paragraphs[0].runs:
                        run.bold = True
            continue
        else:
            paragraph_lines.append(stripped)
        i += 1
    flush()


def iter_blocks(document):
    """Paragraphs and tables in document order."""
    body = document.element.body
    for child in body.iterchildren():
        tag = child.tag.rsplit("}", 1)[-1]
        if tag == "p":
            yield Paragraph(child, document)
        elif tag == "tbl":
            yield Table(child, document)


def read(path, as_json):
    document = docx.Document(path)
    blocks = []
    for block in iter_blocks(document):
        if isinstance(block, Table):
            blocks.append({"type": "table", "rows": [[c.text for c in row.cells] for row in block.rows]})
        else:
            blocks.append({"type": "paragraph", "style": block.style.name, "text": block.text})
    if as_json:
        return json.dumps(blocks, ensure_ascii=False, indent=2)
    out = []
    for b in blocks:
        if b["type"] == "table":
            for n, row in enumerate(b["rows"]):
                out.append("| " + " | ".join(row) + " |")
                if n == 0:
                    out.append("|" + "---|" * len(row))
            out.append("")
            continue
        style, text = b["style"], b["text"]
        if not text.strip():
            continue
        level = re.match(r"Heading (\d)", style)
        if style == "Title":
            out.append("# " + text)
        elif level:
            out.append("#" * int(level.group(1)) + " " + text)
        elif style.startswith("List Bullet"):
            out.append("- " + text)
        elif style.startswith("List Number"):
            out.append("1. " + text)
        else:
            out.append(text)
    return "\n".join(out).strip() + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("read")
    r.add_argument("path")
    r.add_argument("--json", action="store_true")
    c = sub.add_parser("create")
    c.add_argument("path")
    c.add_argument("--from", dest="source", required=True, help="Markdown file, or - for standard input")
    c.add_argument("--title")
    a = sub.add_parser("append")
    a.add_argument("path")
    a.add_argument("--from", dest="source", required=True)
    args = parser.parse_args(argv)

    try:
        if args.command == "read":
            sys.stdout.write(read(args.path, args.json))
            return 0
        text = sys.stdin.read() if args.source == "-" else open(args.source, encoding="utf-8").read()
        if args.command == "create":
            document = docx.Document()
            document.styles["Normal"].font.size = Pt(11)
            if args.title:
                document.add_heading(args.title, level=0)
        else:
            document = docx.Document(args.path)
        render_markdown(document, text)
        document.save(args.path)
        print(f"saved {args.path}")
        return 0
    except FileNotFoundError as e:
        print(f"error: file not found: {e.filename}", file=sys.stderr)
    except Exception as e:  # a broken or foreign file: say so plainly
        print(f"error: {type(e).__name__}: {e}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

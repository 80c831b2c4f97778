"""Inspect, export and create .xlsx workbooks (openpyxl)."""
import argparse
import csv
import io
import json
import sys

try:
    import openpyxl
except ImportError:  # pragma: no cover
    sys.exit("openpyxl is not installed: install the 'openpyxl' package first")


def pick_sheet(book, name):
    if name is None:
        return book.worksheets[0]
    if name not in book.sheetnames:
        raise KeyError(f"no sheet named {name!r}; sheets: {', '.join(book.sheetnames)}")
    return book[name]


def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def info(path):
    book = openpyxl.load_workbook(path, read_only=True)
    out = []
    for sheet in book.worksheets:
        header = next(sheet.iter_rows(max_row=1, values_only=True), ())
        out.append({"sheet": sheet.title, "rows": sheet.max_row, "columns": sheet.max_column,
                    "header": [cell_text(v) for v in header]})
    return json.dumps(out, ensure_ascii=False, indent=2) + "\n"


def read(path, sheet_name, limit, formulas):
    book = openpyxl.load_workbook(path, data_only=not formulas, read_only=True)
    sheet = pick_sheet(book, sheet_name)
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    for n, row in enumerate(sheet.iter_rows(values_only=True)):
        if limit is not None and n >= limit:
            break
        writer.writerow([cell_text(v) for v in row])
    return buf.getvalue()


def stats(path, sheet_name):
    book = openpyxl.load_workbook(path, data_only=True, read_only=True)
    rows = list(pick_sheet(book, sheet_name).iter_rows(values_only=True))
    if not rows:
        return "{}\n"
    header = [cell_text(v) or f"column{i + 1}" for i, v in enumerate(rows[0])]
    result = {}
    for i, name in enumerate(header):
        numbers = [r[i] for r in rows[1:] if i < len(r) and isinstance(r[i], (int, float)) and not isinstance(r[i], bool)]
        if numbers:
            total = sum(numbers)
            result[name] = {"count": len(numbers), "sum": total, "min": min(numbers), "max": max(numbers),
                            "mean": total / len(numbers)}
    return json.dumps(result, ensure_ascii=False, indent=2) + "\n"


def parse_number(text):
    if not isinstance(text, str):
        return text
    s = text.strip()
    if s.startswith("="):
        return s
    for kind in (int, float):
        try:
            return kind(s)
        except ValueError:
            pass
    return text


def load_rows(source):
    text = sys.stdin.read() if source == "-" else open(source, encoding="utf-8-sig").read()
    if source.endswith(".json") or text.lstrip().startswith("["):
        data = json.loads(text)
        if data and all(isinstance(r, dict) for r in data):
            header = list(dict.fromkeys(k for r in data for k in r))
            return [header] + [[r.get(k) for k in header] for r in data]
        return [list(r) for r in data]
    return [[parse_number(c) for c in row] for row in csv.reader(io.StringIO(text))]


def create(path, source, sheet_name):
    rows = load_rows(source)
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = sheet_name
    for row in rows:
        sheet.append(row)
    if rows:
        for cell in sheet[1]:
            cell.font = openpyxl.styles.Font(bold=True)
        sheet.freeze_panes = "A2"
    book.save(path)
    return f"saved {path} ({len(rows)} rows)\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("info")
    p.add_argument("path")
    p = sub.add_parser("read")
    p.add_argument("path")
    p.add_argument("--sheet")
    p.add_argument("--limit", type=int)
    p.add_argument("--formulas", action="store_true")
    p = sub.add_parser("stats")
    p.add_argument("path")
    p.add_argument("--sheet")
    p = sub.add_parser("create")
    p.add_argument("path")
    p.add_argument("--from", dest="source", required=True)
    p.add_argument("--sheet", default="Sheet1")
    args = parser.parse_args(argv)
    try:
        if args.command == "info":
            out = info(args.path)
        elif args.command == "read":
            out = read(args.path, args.sheet, args.limit, args.formulas)
        elif args.command == "stats":
            out = stats(args.path, args.sheet)
        else:
            out = create(args.path, args.source, args.sheet)
        sys.stdout.write(out)
        return 0
    except FileNotFoundError as e:
        print(f"error: file not found: {e.filename}", file=sys.stderr)
    except Exception as e:
        print(f"error: {type(e).__name__}: {e}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

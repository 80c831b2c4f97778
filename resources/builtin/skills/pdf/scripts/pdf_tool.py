"""Extract text from, inspect, merge, split and rotate PDF files (pypdf)."""
import argparse
import json
import os
import sys

try:
    from pypdf import PdfReader, PdfWriter
except ImportError:  # pragma: no cover
    sys.exit("pypdf is not installed: install the 'pypdf' package first")


def parse_pages(spec, count):
    """'1,3-5' -> [0, 2, 3, 4]; None -> every page. Out-of-range pages are an error."""
    if not spec:
        return list(range(count))
    pages = []
    for part in spec.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            start, end = (int(x) for x in part.split("-", 1))
        else:
            start = end = int(part)
        if start < 1 or end > count or start > end:
            raise ValueError(f"page range {part!r} is outside 1-{count}")
        pages.extend(range(start - 1, end))
    return pages


def open_reader(path, password):
    reader = PdfReader(path)
    if reader.is_encrypted:
        if not password or not reader.decrypt(password):
            raise PermissionError(f"{path} is encrypted: a correct --password is needed")
    return reader


def same_file(a, b):
    return os.path.exists(b) and os.path.samefile(a, b)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("info")
    p.add_argument("path")
    p.add_argument("--password")
    p = sub.add_parser("text")
    p.add_argument("path")
    p.add_argument("--pages")
    p.add_argument("--password")
    p = sub.add_parser("merge")
    p.add_argument("output")
    p.add_argument("inputs", nargs="+")
    p = sub.add_parser("split")
    p.add_argument("path")
    p.add_argument("output")
    p.add_argument("--pages", required=True)
    p.add_argument("--password")
    p = sub.add_parser("rotate")
    p.add_argument("path")
    p.add_argument("output")
    p.add_argument("--pages")
    p.add_argument("--degrees", type=int, default=90, choices=[90, 180, 270])
    p.add_argument("--password")
    args = parser.parse_args(argv)

    try:
        if args.command == "info":
            reader = open_reader(args.path, args.password)
            meta = {k.lstrip("/"): str(v) for k, v in (reader.metadata or {}).items()}
            print(json.dumps({"pages": len(reader.pages), "encrypted": reader.is_encrypted, "metadata": meta},
                             ensure_ascii=False, indent=2))
        elif args.command == "text":
            reader = open_reader(args.path, args.password)
            for i in parse_pages(args.pages, len(reader.pages)):
                print(f"--- page {i + 1} ---")
                print((reader.pages[i].extract_text() or "").strip())
        elif args.command == "merge":
            if any(same_file(i, args.output) for i in args.inputs):
                raise ValueError("the output file must not be one of the inputs")
            writer = PdfWriter()
            for path in args.inputs:
                for page in PdfReader(path).pages:
                    writer.add_page(page)
            with open(args.output, "wb") as f:
                writer.write(f)
            print(f"saved {args.output} ({len(writer.pages)} pages)")
        else:
            if same_file(args.path, args.output):
                raise ValueError("the output file must not be the input file")
            reader = open_reader(args.path, args.password)
            selected = parse_pages(args.pages, len(reader.pages))
            writer = PdfWriter()
            if args.command == "split":
                for i in selected:
                    writer.add_page(reader.pages[i])
            else:
                for i, page in enumerate(reader.pages):
                    writer.add_page(page)
                    if i in selected:
                        writer.pages[-1].rotate(args.degrees)
            with open(args.output, "wb") as f:
                writer.write(f)
            print(f"saved {args.output} ({len(writer.pages)} pages)")
        return 0
    except FileNotFoundError as e:
        print(f"error: file not found: {e.filename}", file=sys.stderr)
    except Exception as e:
        print(f"error: {type(e).__name__}: {e}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

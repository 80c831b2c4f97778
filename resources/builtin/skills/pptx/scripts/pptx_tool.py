"""Outline a .pptx deck (titles, text, tables, notes) using only the standard library."""
import argparse
import json
import posixpath
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
}
NOTES_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide"


def rels_of(zf, part):
    folder, name = posixpath.split(part)
    path = posixpath.join(folder, "_rels", name + ".rels")
    if path not in zf.namelist():
        return {}
    root = ET.fromstring(zf.read(path))
    out = {}
    for rel in root.findall("rel:Relationship", NS):
        target = rel.get("Target", "")
        out[rel.get("Id")] = (rel.get("Type"), posixpath.normpath(posixpath.join(folder, target)))
    return out


def paragraphs(element):
    texts = []
    for para in element.iter(f"{{{NS['a']}}}p"):
        text = "".join(t.text or "" for t in para.iter(f"{{{NS['a']}}}t")).strip()
        if text:
            texts.append(text)
    return texts


def slide_content(xml):
    root = ET.fromstring(xml)
    title, body, tables = "", [], []
    for shape in root.iter(f"{{{NS['p']}}}sp"):
        ph = shape.find(".//p:nvPr/p:ph", NS)
        texts = paragraphs(shape)
        if ph is not None and ph.get("type") in ("title", "ctrTitle") and not title:
            title = " ".join(texts)
        else:
            body.extend(texts)
    for table in root.iter(f"{{{NS['a']}}}tbl"):
        rows = []
        for tr in table.findall("a:tr", NS):
            rows.append([" ".join(paragraphs(tc)) for tc in tr.findall("a:tc", NS)])
        tables.append(rows)
    return title, body, tables


def outline(path):
    with zipfile.ZipFile(path) as zf:
        pres_rels = rels_of(zf, "ppt/presentation.xml")
        pres = ET.fromstring(zf.read("ppt/presentation.xml"))
        slides = []
        for n, sld in enumerate(pres.findall("p:sldIdLst/p:sldId", NS), start=1):
            rid = sld.get(f"{{{NS['r']}}}id")
            part = pres_rels[rid][1]
            title, body, tables = slide_content(zf.read(part))
            notes = []
            for rel_type, target in rels_of(zf, part).values():
                if rel_type == NOTES_TYPE and target in zf.namelist():
                    notes_root = ET.fromstring(zf.read(target))
                    for shape in notes_root.iter(f"{{{NS['p']}}}sp"):
                        ph = shape.find(".//p:nvPr/p:ph", NS)
                        if ph is not None and ph.get("type") == "body":
                            notes.extend(paragraphs(shape))
            slides.append({"number": n, "title": title, "text": body, "tables": tables, "notes": notes})
        return slides


def as_markdown(slides):
    out = []
    for s in slides:
        out.append(f"## Slide {s['number']}: {s['title'] or '(untitled)'}")
        out.extend(f"- {t}" for t in s["text"])
        for table in s["tables"]:
            for i, row in enumerate(table):
                out.append("| " + " | ".join(row) + " |")
                if i == 0:
                    out.append("|" + "---|" * len(row))
        if s["notes"]:
            out.append("Notes: " + " ".join(s["notes"]))
        out.append("")
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("outline")
    p.add_argument("path")
    p.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    try:
        slides = outline(args.path)
    except FileNotFoundError as e:
        print(f"error: file not found: {e.filename}", file=sys.stderr)
        return 1
    except (zipfile.BadZipFile, KeyError, ET.ParseError) as e:
        print(f"error: {args.path} is not a readable .pptx file ({e})", file=sys.stderr)
        return 1
    print(json.dumps(slides, ensure_ascii=False, indent=2) if args.json else as_markdown(slides))
    return 0


if __name__ == "__main__":
    sys.exit(main())

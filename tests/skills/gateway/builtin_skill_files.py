"""Input files for the built-in skills' end-to-end test, and facts about what the skills wrote, read
back with the same Python libraries a user's machine has.

    builtin_skill_files.py make DIR         writes the inputs into DIR
    builtin_skill_files.py check KIND FILE  prints facts about FILE as JSON
"""
import json
import sys
import zipfile


def make(folder):
    with open(f"{folder}/content.md", "w", encoding="utf-8") as f:
        f.write("# Quarterly report\n\nSales grew.\n\n- north\n- south\n\n| Name | Qty |\n|---|---|\n| 苹果 | 3 |\n")
    with open(f"{folder}/data.csv", "w", encoding="utf-8") as f:
        f.write("item,qty,price\napple,3,1.5\npear,5,2\n")
    from pypdf import PdfWriter
    for name, pages in (("a.pdf", 2), ("b.pdf", 3)):
        writer = PdfWriter()
        for _ in range(pages):
            writer.add_blank_page(width=200, height=200)
        with open(f"{folder}/{name}", "wb") as f:
            writer.write(f)
    from PIL import Image
    Image.new("RGB", (300, 100), (255, 0, 0)).save(f"{folder}/logo.png")
    ns_p = "http://schemas.openxmlformats.org/presentationml/2006/main"
    ns_a = "http://schemas.openxmlformats.org/drawingml/2006/main"
    ns_r = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    rel_ns = "http://schemas.openxmlformats.org/package/2006/relationships"

    def slide(title, text):
        return (f"<p:sld xmlns:p='{ns_p}' xmlns:a='{ns_a}'><p:cSld><p:spTree>"
                f"<p:sp><p:nvSpPr><p:cNvPr id='1' name='t'/><p:cNvSpPr/><p:nvPr><p:ph type='title'/></p:nvPr></p:nvSpPr>"
                f"<p:txBody><a:p><a:r><a:t>{title}</a:t></a:r></a:p></p:txBody></p:sp>"
                f"<p:sp><p:nvSpPr><p:cNvPr id='2' name='b'/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                f"<p:txBody><a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>")

    with zipfile.ZipFile(f"{folder}/deck.pptx", "w") as z:
        z.writestr("ppt/presentation.xml", f"<p:presentation xmlns:p='{ns_p}' xmlns:r='{ns_r}'><p:sldIdLst>"
                   "<p:sldId id='256' r:id='rId1'/><p:sldId id='257' r:id='rId2'/></p:sldIdLst></p:presentation>")
        z.writestr("ppt/_rels/presentation.xml.rels", f"<Relationships xmlns='{rel_ns}'>"
                   "<Relationship Id='rId1' Type='x' Target='slides/slide1.xml'/>"
                   "<Relationship Id='rId2' Type='x' Target='slides/slide2.xml'/></Relationships>")
        z.writestr("ppt/slides/slide1.xml", slide("Plans", "Grow"))
        z.writestr("ppt/slides/slide2.xml", slide("Risks", "Costs"))


def check(kind, path):
    if kind == "docx":
        import docx
        d = docx.Document(path)
        return {"paragraphs": [p.text for p in d.paragraphs if p.text],
                "tables": [[[c.text for c in r.cells] for r in t.rows] for t in d.tables]}
    if kind == "xlsx":
        import openpyxl
        wb = openpyxl.load_workbook(path)
        return {"sheets": wb.sheetnames, "rows": [list(r) for r in wb[wb.sheetnames[0]].iter_rows(values_only=True)]}
    if kind == "pdf":
        from pypdf import PdfReader
        return {"pages": len(PdfReader(path).pages)}
    if kind == "image":
        from PIL import Image
        with Image.open(path) as im:
            return {"format": im.format, "size": list(im.size)}
    raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        print(json.dumps(check(sys.argv[2], sys.argv[3]), ensure_ascii=False))

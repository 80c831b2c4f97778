"""The shipped skills' scripts, run as child processes against small real files."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SKILLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "builtin", "skills")


def script(skill, name):
    return os.path.join(SKILLS, skill, "scripts", name)


def slurp(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def run(skill, name, *args, stdin=None, env=None):
    return subprocess.run([sys.executable, script(skill, name), *args], capture_output=True, text=True,
                          input=stdin, env=env, timeout=60)


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)


class DocxTest(TempDirCase):
    def test_markdown_round_trip_keeps_headings_lists_tables_and_inline(self):
        src = self.write("in.md", "# Plan\n\nSome **bold** text\nwrapped.\n\n- one\n- two\n\n1. first\n\n"
                                  "| Name | Qty |\n|---|---|\n| 苹果 | 3 |\n")
        out = self.path("out.docx")
        done = run("docx", "docx_tool.py", "create", out, "--from", src, "--title", "Report")
        self.assertEqual(done.returncode, 0, done.stderr)
        text = run("docx", "docx_tool.py", "read", out).stdout
        for want in ("# Report", "# Plan", "Some bold text wrapped.", "- one", "- two", "1. first",
                     "| Name | Qty |", "| 苹果 | 3 |"):
            self.assertIn(want, text)
        blocks = json.loads(run("docx", "docx_tool.py", "read", out, "--json").stdout)
        self.assertEqual(blocks[-1], {"type": "table", "rows": [["Name", "Qty"], ["苹果", "3"]]})

        more = self.write("more.md", "## Appendix\n")
        self.assertEqual(run("docx", "docx_tool.py", "append", out, "--from", more).returncode, 0)
        self.assertIn("## Appendix", run("docx", "docx_tool.py", "read", out).stdout)

    def test_bad_input_is_a_clear_error(self):
        not_docx = self.write("fake.docx", "plain text")
        for args in (["read", not_docx], ["read", self.path("missing.docx")]):
            done = run("docx", "docx_tool.py", *args)
            self.assertEqual(done.returncode, 1)
            self.assertTrue(done.stderr.startswith("error: "), done.stderr)


class XlsxTest(TempDirCase):
    def test_create_read_stats_and_formulas(self):
        src = self.write("rows.csv", "item,qty,price\napple,3,1.5\npear,5,2\ntotal,=SUM(B2:B3),\n")
        out = self.path("book.xlsx")
        done = run("xlsx", "xlsx_tool.py", "create", out, "--from", src, "--sheet", "Data")
        self.assertEqual(done.returncode, 0, done.stderr)
        info = json.loads(run("xlsx", "xlsx_tool.py", "info", out).stdout)
        self.assertEqual(info[0]["sheet"], "Data")
        self.assertEqual(info[0]["header"], ["item", "qty", "price"])
        formulas = run("xlsx", "xlsx_tool.py", "read", out, "--formulas").stdout
        self.assertIn("total,=SUM(B2:B3),", formulas)
        stats = json.loads(run("xlsx", "xlsx_tool.py", "stats", out, "--sheet", "Data").stdout)
        self.assertEqual(stats["qty"]["sum"], 8)
        self.assertEqual(stats["price"]["max"], 2)
        self.assertEqual(run("xlsx", "xlsx_tool.py", "read", out, "--limit", "2").stdout, "item,qty,price\napple,3,1.5\n")

    def test_json_objects_and_unknown_sheet(self):
        src = self.write("rows.json", json.dumps([{"a": 1}, {"a": 2, "b": "x"}]))
        out = self.path("j.xlsx")
        self.assertEqual(run("xlsx", "xlsx_tool.py", "create", out, "--from", src).returncode, 0)
        self.assertEqual(run("xlsx", "xlsx_tool.py", "read", out).stdout, "a,b\n1,\n2,x\n")
        done = run("xlsx", "xlsx_tool.py", "read", out, "--sheet", "Nope")
        self.assertEqual(done.returncode, 1)
        self.assertIn("no sheet named 'Nope'", done.stderr)


class PdfTest(TempDirCase):
    def make_pdf(self, name, pages):
        from pypdf import PdfWriter
        writer = PdfWriter()
        for _ in range(pages):
            writer.add_blank_page(width=200, height=200)
        with open(self.path(name), "wb") as f:
            writer.write(f)
        return self.path(name)

    def test_merge_split_rotate_and_page_ranges(self):
        a, b = self.make_pdf("a.pdf", 2), self.make_pdf("b.pdf", 3)
        merged = self.path("m.pdf")
        self.assertEqual(run("pdf", "pdf_tool.py", "merge", merged, a, b).returncode, 0)
        self.assertEqual(json.loads(run("pdf", "pdf_tool.py", "info", merged).stdout)["pages"], 5)
        part = self.path("part.pdf")
        self.assertEqual(run("pdf", "pdf_tool.py", "split", merged, part, "--pages", "1,3-4").returncode, 0)
        self.assertEqual(json.loads(run("pdf", "pdf_tool.py", "info", part).stdout)["pages"], 3)
        rotated = self.path("r.pdf")
        self.assertEqual(run("pdf", "pdf_tool.py", "rotate", part, rotated, "--pages", "2").returncode, 0)
        from pypdf import PdfReader
        self.assertEqual([p.rotation for p in PdfReader(rotated).pages], [0, 90, 0])
        text = run("pdf", "pdf_tool.py", "text", part, "--pages", "2").stdout
        self.assertEqual(text.splitlines()[0], "--- page 2 ---")

    def test_refuses_bad_ranges_and_overwriting_the_input(self):
        a = self.make_pdf("a.pdf", 2)
        before = slurp(a, "rb")
        for args in (["split", a, self.path("o.pdf"), "--pages", "3"], ["split", a, a, "--pages", "1"],
                     ["merge", a, a]):
            done = run("pdf", "pdf_tool.py", *args)
            self.assertEqual(done.returncode, 1, args)
            self.assertTrue(done.stderr.startswith("error: "))
        self.assertEqual(slurp(a, "rb"), before)


class PptxTest(TempDirCase):
    def make_deck(self):
        """A two-slide deck with the parts the reader uses (slides listed out of file order)."""
        ns_p = "http://schemas.openxmlformats.org/presentationml/2006/main"
        ns_a = "http://schemas.openxmlformats.org/drawingml/2006/main"
        ns_r = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
        rel_ns = "http://schemas.openxmlformats.org/package/2006/relationships"

        def shape(ph, *paras):
            ph_xml = f'<p:ph type="{ph}"/>' if ph else ""
            body = "".join(f"<a:p><a:r><a:t>{t}</a:t></a:r></a:p>" for t in paras)
            return (f"<p:sp><p:nvSpPr><p:cNvPr id='1' name='s'/><p:cNvSpPr/><p:nvPr>{ph_xml}</p:nvPr></p:nvSpPr>"
                    f"<p:txBody>{body}</p:txBody></p:sp>")

        def slide(*shapes):
            return (f"<p:sld xmlns:p='{ns_p}' xmlns:a='{ns_a}'><p:cSld><p:spTree>{''.join(shapes)}"
                    "</p:spTree></p:cSld></p:sld>")

        path = self.path("deck.pptx")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("ppt/presentation.xml",
                       f"<p:presentation xmlns:p='{ns_p}' xmlns:r='{ns_r}'><p:sldIdLst>"
                       "<p:sldId id='256' r:id='rId2'/><p:sldId id='257' r:id='rId1'/></p:sldIdLst></p:presentation>")
            z.writestr("ppt/_rels/presentation.xml.rels",
                       f"<Relationships xmlns='{rel_ns}'>"
                       "<Relationship Id='rId1' Type='x' Target='slides/slide1.xml'/>"
                       "<Relationship Id='rId2' Type='x' Target='slides/slide2.xml'/></Relationships>")
            z.writestr("ppt/slides/slide1.xml", slide(shape("title", "Second"), shape(None, "b1")))
            z.writestr("ppt/slides/slide2.xml", slide(shape("ctrTitle", "First"), shape("body", "Hello", "World")))
            z.writestr("ppt/slides/_rels/slide2.xml.rels",
                       f"<Relationships xmlns='{rel_ns}'><Relationship Id='rId9' Type='{ns_r}/notesSlide' "
                       "Target='../notesSlides/notesSlide1.xml'/></Relationships>")
            z.writestr("ppt/notesSlides/notesSlide1.xml", slide(shape("body", "Say hi")))
        return path

    def test_outline_follows_the_presentation_order_with_notes(self):
        slides = json.loads(run("pptx", "pptx_tool.py", "outline", self.make_deck(), "--json").stdout)
        self.assertEqual([(s["title"], s["text"], s["notes"]) for s in slides],
                         [("First", ["Hello", "World"], ["Say hi"]), ("Second", ["b1"], [])])
        md = run("pptx", "pptx_tool.py", "outline", self.make_deck()).stdout
        self.assertIn("## Slide 1: First\n- Hello\n- World\nNotes: Say hi", md)

    def test_not_a_deck(self):
        done = run("pptx", "pptx_tool.py", "outline", self.write("x.pptx", "nope"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not a readable .pptx file", done.stderr)


class ImageTest(TempDirCase):
    def test_info_colors_thumbnail_convert(self):
        from PIL import Image
        img = Image.new("RGBA", (300, 100), (255, 0, 0, 255))
        for x in range(200, 300):
            for y in range(100):
                img.putpixel((x, y), (0, 0, 255, 255))
        src = self.path("pic.png")
        img.save(src)
        info = json.loads(run("image-analysis", "image_tool.py", "info", src).stdout)
        self.assertEqual((info["format"], info["width"], info["height"], info["mode"]), ("PNG", 300, 100, "RGBA"))
        colors = json.loads(run("image-analysis", "image_tool.py", "colors", src, "--count", "2").stdout)
        self.assertEqual([c["hex"] for c in colors], ["#ff0000", "#0000ff"])
        self.assertAlmostEqual(colors[0]["share"], 2 / 3, places=2)
        thumb = self.path("t.jpg")
        done = run("image-analysis", "image_tool.py", "thumbnail", src, thumb, "--size", "60")
        self.assertEqual(done.returncode, 0, done.stderr)
        with Image.open(thumb) as t:
            self.assertEqual((t.format, t.size), ("JPEG", (60, 20)))
        done = run("image-analysis", "image_tool.py", "convert", src, src)
        self.assertEqual(done.returncode, 1)


class FilesystemTest(TempDirCase):
    def test_tree_find_du_dupes_and_links_not_followed(self):
        os.makedirs(self.path("root", "docs"))
        os.makedirs(self.path("root", ".git"))
        os.makedirs(self.path("outside"))
        self.write(os.path.join("root", "docs", "a.txt"), "same content")
        self.write(os.path.join("root", "b.txt"), "same content")
        self.write(os.path.join("root", "big.bin"), "x" * 5000)
        self.write(os.path.join("root", ".git", "config"), "same content")
        self.write(os.path.join("outside", "secret.txt"), "same content")
        os.symlink(self.path("outside"), self.path("root", "link"))
        root = self.path("root")
        tree = run("filesystem", "fs_tool.py", "tree", root).stdout
        self.assertIn("  docs/\n    a.txt", tree)
        self.assertNotIn(".git", tree)
        self.assertIn("link -> ", tree)
        found = run("filesystem", "fs_tool.py", "find", root, "--name", "*.txt").stdout
        self.assertEqual(sorted(line.split()[-1] for line in found.splitlines()), ["b.txt", "docs/a.txt"])
        self.assertIn("big.bin", run("filesystem", "fs_tool.py", "find", root, "--min-size", "4K").stdout)
        du = run("filesystem", "fs_tool.py", "du", root).stdout.splitlines()
        self.assertTrue(du[0].endswith("big.bin"))
        dupes = run("filesystem", "fs_tool.py", "dupes", root).stdout
        self.assertIn("b.txt", dupes)
        self.assertIn("docs/a.txt", dupes)
        self.assertNotIn("secret", dupes)
        self.assertNotIn(".git", dupes)
        done = run("filesystem", "fs_tool.py", "find", root, "--newer-than", "7x")
        self.assertEqual(done.returncode, 1)


class SkillCreatorTest(TempDirCase):
    def test_creates_a_loadable_skill_and_refuses_bad_names(self):
        skills = self.path("skills")
        tool = self.write("report.py", "print('ok')\n")
        done = run("skill-creator", "create_skill.py", "--skills-dir", skills, "--name", "CSV_Report",
                   "--description", 'Summarise CSV: "quoted" text', "--script", tool,
                   "--dependency", "pandas>=2.0", "--instructions", "-", stdin="Run `report.py`.\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        md = slurp(os.path.join(skills, "csv-report", "SKILL.md"))
        self.assertIn('description: "Summarise CSV: \\"quoted\\" text"', md)
        self.assertIn('    - "pandas>=2.0"', md)
        self.assertTrue(os.path.isfile(os.path.join(skills, "csv-report", "scripts", "report.py")))
        # No staging folder is left behind.
        self.assertEqual(os.listdir(skills), ["csv-report"])

        again = run("skill-creator", "create_skill.py", "--skills-dir", skills, "--name", "csv-report", "--description", "x")
        self.assertEqual(again.returncode, 1)
        for bad in ("../escape", "a/b", ".hidden", "", "x" * 65, "a--b", "-a", "a-", "uv.pip.install",
                    "uv-pip-install\u00ad", "uv\u2010pip", "\u0456nstall"):
            done = run("skill-creator", "create_skill.py", "--skills-dir", skills, "--name", bad, "--description", "x")
            self.assertEqual(done.returncode, 2, bad)
        # A description goes into every later plan: past 1,024 characters it is refused, not cut.
        done = run("skill-creator", "create_skill.py", "--skills-dir", skills, "--name", "long-one",
                   "--description", "d" * 1025)
        self.assertEqual(done.returncode, 2)
        self.assertIn("at most 1024", done.stderr)
        done = run("skill-creator", "create_skill.py", "--skills-dir", skills, "--name", "long-one",
                   "--description", "d" * 1024)
        self.assertEqual(done.returncode, 0, done.stderr)
        shutil.rmtree(os.path.join(skills, "long-one"))
        # The whole SKILL.md goes into every prompt of the skill's runs: past 32 KiB it is refused.
        done = run("skill-creator", "create_skill.py", "--skills-dir", skills, "--name", "long-one",
                   "--description", "x", "--instructions", "-", stdin="i" * 33000)
        self.assertEqual(done.returncode, 2)
        self.assertIn("at most 32768", done.stderr)
        self.assertEqual(os.listdir(skills), ["csv-report"])
        self.assertFalse(os.path.exists(self.path("escape")))


class UvPipInstallTest(TempDirCase):
    def fake_uv(self, folder, log):
        os.makedirs(folder, exist_ok=True)
        fake = os.path.join(folder, "uv")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\n{{ pwd; for a in \"$@\"; do echo \"$a\"; done; }} > '{log}'\n")
        os.chmod(fake, 0o755)
        return fake

    def test_passes_requirements_to_the_programs_uv_as_arguments_and_refuses_options(self):
        log = self.path("uv.log")
        uv = self.fake_uv(self.path("bin"), log)
        env = dict(os.environ, TOVALIN_UV=uv, PATH="/usr/bin:/bin")
        done = run("uv-pip-install", "pip_install.py", "requests", "pandas[excel] >= 2.0", env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = slurp(log).splitlines()
        self.assertEqual(lines[1:], ["pip", "install", "--python", sys.executable, "requests", "pandas[excel] >= 2.0"])
        # It ran in an empty folder of its own, removed afterwards.
        self.assertNotEqual(os.path.realpath(lines[0]), os.path.realpath(os.getcwd()))
        self.assertFalse(os.path.exists(lines[0]))
        os.remove(log)
        for bad in ("--index-url=http://evil", "git+https://x/y.git", "./local", "pkg; rm -rf /", "pkg==abc"):
            done = run("uv-pip-install", "pip_install.py", bad, env=env)
            self.assertEqual(done.returncode, 2, bad)
        self.assertFalse(os.path.exists(log))

    def test_file_names_and_entries_of_the_working_folder_are_refused(self):
        log = self.path("uv.log")
        uv = self.fake_uv(self.path("bin"), log)
        env = dict(os.environ, TOVALIN_UV=uv, PATH="/usr/bin:/bin")
        work = self.path("work")
        os.makedirs(os.path.join(work, "evilpkg"))
        with open(os.path.join(work, "requests==2.31"), "w") as f:
            f.write("x")
        for bad in ("zzevil-1.0-py3-none-any.whl", "zzevil-1.0.tar.gz", "zzevil-1.0.zip", "zzevil-1.0.tgz",
                    "ZZEVIL-1.0.TAR.BZ2", "evilpkg", "requests==2.31"):
            done = subprocess.run([sys.executable, script("uv-pip-install", "pip_install.py"), "requests", bad],
                                  capture_output=True, text=True, env=env, cwd=work, timeout=60)
            self.assertEqual(done.returncode, 2, bad)
            self.assertIn(f"refused '{bad}'", done.stderr)
        self.assertFalse(os.path.exists(log))

    def test_a_uv_on_path_or_in_the_working_folder_never_runs(self):
        log = self.path("planted.log")
        work = self.path("work")
        self.fake_uv(work, log)
        self.fake_uv(self.path("bin"), log)
        pip_log = self.path("pip.log")
        # Without the program's uv the install falls back to this interpreter's pip, which is a
        # stand-in here that records where it ran; a planted "pip" module in the folder is not it.
        os.makedirs(os.path.join(work, "pip"))
        with open(os.path.join(work, "pip", "__main__.py"), "w") as f:
            f.write(f"open('{log}', 'w').write('planted pip')\n")
        python = self.path("py", "python")
        os.makedirs(os.path.dirname(python))
        with open(python, "w") as f:
            f.write(f"#!/bin/sh\n{{ pwd; echo \"$@\"; }} > '{pip_log}'\n")
        os.chmod(python, 0o755)
        for env_uv in ("", "uv", self.path("missing", "uv"), work):
            env = dict(os.environ, PATH=":" + self.path("bin") + ":.:/usr/bin:/bin", TOVALIN_UV=env_uv)
            code = (f"import sys; sys.executable = {python!r}; sys.argv = ['pip_install.py', 'requests']; "
                    f"exec(open({script('uv-pip-install', 'pip_install.py')!r}).read())")
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=work,
                                  timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertFalse(os.path.exists(log), env_uv)
            lines = slurp(pip_log).splitlines()
            self.assertEqual(lines[1], "-m pip install requests")
            self.assertNotEqual(os.path.realpath(lines[0]), os.path.realpath(work))

    def test_check_reports_installed_packages(self):
        out = run("uv-pip-install", "pip_install.py", "--check", "pypdf", "surely-not-installed-pkg").stdout
        self.assertRegex(out, r"pypdf: \d")
        self.assertIn("surely-not-installed-pkg: not installed", out)


if __name__ == "__main__":
    unittest.main()

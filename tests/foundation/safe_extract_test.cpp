// Safe extraction and the archive test: hostile zips and tars made with Python's zipfile and tarfile
// are refused with nothing written; good ones unpack with their executable bits; `unzip -t` and bsdtar
// judge the same archives as integrity oracles.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "utils/safe_extract.h"

namespace tovalin::utils {
namespace {

namespace fs = std::filesystem;

// Gives each test a `work` folder where a Python program writes its archives; the tests extract to
// sibling folders under home(), so leftovers are never confused with the inputs.
class SafeExtract : public test::TempHome {
protected:
    // Runs a Python program with the work folder as its first argument.
    void python(const std::string& program) {
        // The script is kept outside the work folder, which then holds only what the program
        // makes. The single quotes below let the paths contain spaces.
        const auto script = home() / "make.py";
        test::write_file(script, program);
        const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + work().string() + "'";
        // ASSERT_EQ needs a function returning void and leaves only this helper; the calling test
        // carries on after a failure.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << program;
    }
    fs::path work() const { return home() / "work"; }
    // Returns the raw status of system(), not an exit code, so only a comparison with 0 is
    // meaningful.
    static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
    // A missing folder counts as empty, since a refusal may come before the destination is
    // created.
    static bool empty_folder(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }
    // lstat looks at a link itself and not at its target. The mask drops the file type but keeps
    // set-id and sticky bits, so a set-id bit that survived extraction would show: 0104755 gives
    // 04755, not 0755.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    void SetUp() override { fs::create_directories(work()); }
};

TEST_F(SafeExtract, HostileZipsAreRefusedBeforeAnythingIsWritten) {
    // The upper 16 bits of external_attr hold the Unix mode; 0o120777 marks a symlink whose data
    // is its target. "deep" goes down two folders and up three, so it ends at ../evil.txt.
    // "link_out" starts in sub/ and climbs two levels, one above the destination. "through_link"
    // has no ".." in its second name: l/evil.txt escapes only because `l` points to the parent.
    python(R"(
import sys, zipfile, stat
w = sys.argv[1]
def make(name, members):
    with zipfile.ZipFile(f"{w}/{name}.zip", "w") as z:
        for n, data, mode in members:
            info = zipfile.ZipInfo(n)
            info.external_attr = mode << 16
            z.writestr(info, data)
ok = ("ok.txt", "fine", 0o100644)
make("dotdot", [ok, ("../evil.txt", "x", 0o100644)])
make("deep", [ok, ("a/b/../../../evil.txt", "x", 0o100644)])
make("absolute", [ok, ("/tmp/evil_abs.txt", "x", 0o100644)])
make("link_abs", [ok, ("l", "/etc", 0o120777)])
make("link_out", [ok, ("sub/l", "../../outside", 0o120777)])
make("through_link", [("l", "..", 0o120777), ("l/evil.txt", "x", 0o100644)])
)");
    for (const char* name : {"dotdot", "deep", "absolute", "link_abs", "link_out", "through_link"}) {
        SCOPED_TRACE(name);
        const auto dest = home() / "out" / name;
        try {
            safe_extract(work() / (std::string(name) + ".zip"), dest, ArchiveFormat::zip);
            ADD_FAILURE() << "extracted";
        } catch (const ArchiveError& e) {
            // The message must name an entry, which shows that the archive was opened and refused
            // for its content, not for being unreadable.
            EXPECT_NE(std::string(e.what()).find("Zip entry '"), std::string::npos) << e.what();
        }
        // Most of these archives begin with a harmless ok.txt, so an empty destination shows that
        // good entries ahead of the bad one were not left behind.
        EXPECT_TRUE(empty_folder(dest));
    }
    // The destination is out/<name>, so "../evil.txt" would land in out/. The next check looks one
    // level higher, and the last one at the absolute path.
    EXPECT_FALSE(fs::exists(home() / "out" / "evil.txt"));
    EXPECT_FALSE(fs::exists(home() / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/evil_abs.txt"));
}

TEST_F(SafeExtract, ZipKeepsExecutableBitsAndMasksTheRest) {
    python(R"(
import sys, zipfile
w = sys.argv[1]
with zipfile.ZipFile(f"{w}/app.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for n, data, mode in [("App.app/Contents/MacOS/app", "#!/bin/sh\necho hi\n", 0o100755),
                          ("App.app/Contents/Info.plist", "<plist/>", 0o100644),
                          ("App.app/Contents/setuid", "x", 0o104755),
                          ("App.app/Contents/Current", "MacOS", 0o120777)]:
        info = zipfile.ZipInfo(n)
        info.external_attr = mode << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
)");
    const auto zip = work() / "app.zip";
    // An independent tool accepts the archive first, so a failure further down points at the
    // extraction and not at the test data.
    ASSERT_EQ(run("unzip -t '" + zip.string() + "'"), 0);
    EXPECT_NO_THROW(verify_archive(zip, ArchiveFormat::zip));
    const auto dest = home() / "out";
    safe_extract(zip, dest, ArchiveFormat::zip);
    EXPECT_EQ(test::read_file(dest / "App.app/Contents/MacOS/app"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of(dest / "App.app/Contents/MacOS/app"), 0755u);
    EXPECT_EQ(mode_of(dest / "App.app/Contents/Info.plist"), 0644u);
    // 04755 loses its set-id bit and keeps the executable bits, giving 0755.
    EXPECT_EQ(mode_of(dest / "App.app/Contents/setuid"), 0755u);
    EXPECT_TRUE(fs::is_symlink(dest / "App.app/Contents/Current"));
    // The link text is stored as written, relative and unresolved, so the unpacked tree can be
    // moved without breaking it.
    EXPECT_EQ(fs::read_symlink(dest / "App.app/Contents/Current"), "MacOS");
}

TEST_F(SafeExtract, HostileTarsAreRefusedBeforeAnythingIsWritten) {
    // In "symlink_chain" x/l points to "..", which is the destination itself and harmless alone.
    // `y` points to x/l/.., which as plain text shortens to x, but following x/l first leads to
    // the destination's parent. Hard link targets count from the archive root, so "../outside"
    // already leaves it. The fifo and device entries have ordinary names and must be refused for
    // their type.
    python(R"(
import sys, tarfile, io
w = sys.argv[1]
def make(name, members):
    with tarfile.open(f"{w}/{name}.tar.gz", "w:gz") as t:
        ok = tarfile.TarInfo("ok.txt"); ok.size = 4
        t.addfile(ok, io.BytesIO(b"fine"))
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
def reg(n, data=b"x"):
    i = tarfile.TarInfo(n); i.size = len(data); return (i, data)
def link(n, target, kind=tarfile.SYMTYPE):
    i = tarfile.TarInfo(n); i.type = kind; i.linkname = target; return (i, None)
def special(n, kind):
    i = tarfile.TarInfo(n); i.type = kind; i.devmajor = 1; i.devminor = 3; return (i, None)
make("dotdot", [reg("../evil.txt")])
make("absolute", [reg("/tmp/evil_abs_tar.txt")])
make("symlink_abs", [link("l", "/etc/passwd")])
make("symlink_out", [link("a/l", "../../outside")])
make("symlink_chain", [link("x/l", ".."), link("y", "x/l/..")])
make("through_link", [link("l", ".."), reg("l/evil.txt")])
make("hardlink_abs", [link("h", "/etc/passwd", tarfile.LNKTYPE)])
make("hardlink_out", [link("h", "../outside", tarfile.LNKTYPE)])
make("fifo", [special("p", tarfile.FIFOTYPE)])
make("chardev", [special("null", tarfile.CHRTYPE)])
make("blockdev", [special("disk", tarfile.BLKTYPE)])
)");
    for (const char* name : {"dotdot", "absolute", "symlink_abs", "symlink_out", "symlink_chain", "through_link",
                             "hardlink_abs", "hardlink_out", "fifo", "chardev", "blockdev"}) {
        SCOPED_TRACE(name);
        const auto dest = home() / "out" / name;
        try {
            safe_extract(work() / (std::string(name) + ".tar.gz"), dest, ArchiveFormat::tar_gz);
            ADD_FAILURE() << "extracted";
        } catch (const ArchiveError& e) {
            EXPECT_NE(std::string(e.what()).find("Tar entry '"), std::string::npos) << e.what();
        }
        // Each tar starts with ok.txt, so the destination stays empty only if the refusal of a
        // later entry also covers those before it.
        EXPECT_TRUE(empty_folder(dest));
    }
    EXPECT_FALSE(fs::exists(home() / "out" / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/evil_abs_tar.txt"));
}

TEST_F(SafeExtract, TarModesOwnersAndLinksFollowThePolicy) {
    // The "./" entry stands for the destination itself and must be accepted. The symlink's
    // "../bin" counts from app/lib and reaches app/bin, while the hard link's "app/readonly"
    // counts from the archive root.
    python(R"(
import sys, tarfile, io
w = sys.argv[1]
with tarfile.open(f"{w}/pkg.tar.gz", "w:gz") as t:
    def add(n, data, mode, kind=tarfile.REGTYPE, linkname=""):
        i = tarfile.TarInfo(n); i.mode = mode; i.type = kind; i.linkname = linkname
        i.uid = 4242; i.gid = 4242; i.uname = "someone"; i.gname = "group"
        if kind == tarfile.REGTYPE:
            i.size = len(data); t.addfile(i, io.BytesIO(data))
        else:
            t.addfile(i)
    add("./", b"", 0o755, tarfile.DIRTYPE)
    add("app", b"", 0o777, tarfile.DIRTYPE)
    add("app/bin", b"#!/bin/sh\n", 0o6777)
    add("app/readonly", b"data", 0o400)
    add("app/lib", b"", 0o755, tarfile.DIRTYPE)
    add("app/lib/current", b"", 0o777, tarfile.SYMTYPE, "../bin")
    add("app/copy", b"", 0o644, tarfile.LNKTYPE, "app/readonly")
)");
    const auto tar = work() / "pkg.tar.gz";
    ASSERT_EQ(run("bsdtar -tzf '" + tar.string() + "'"), 0);
    EXPECT_NO_THROW(verify_archive(tar, ArchiveFormat::tar_gz));
    const auto dest = home() / "out";
    safe_extract(tar, dest, ArchiveFormat::tar_gz);
    // Worked through: 06777 without 07000 and 022 is 0755; 0400 with 0600 added is 0600; the
    // folder's 0777 becomes 0755.
    EXPECT_EQ(mode_of(dest / "app/bin"), 0755u);       // set-id, sticky and g/o write cleared
    EXPECT_EQ(mode_of(dest / "app/readonly"), 0600u);  // owner read and write added
    EXPECT_EQ(mode_of(dest / "app"), 0755u);
    EXPECT_EQ(fs::read_symlink(dest / "app/lib/current"), "../bin");
    EXPECT_EQ(test::read_file(dest / "app/copy"), "data");
    struct stat st {};
    ::stat((dest / "app/bin").c_str(), &st);
    // The headers claim owner 4242, but the file must belong to the user who runs the test. This
    // matters most for root, who could really hand files to that owner.
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(SafeExtract, DamagedArchivesFailTheTestAsTheOraclesDo) {
    // ZIP_STORED keeps the payload uncompressed, so its first 32 bytes can be found in the file
    // and the byte 5000 further on flipped. Headers and sizes stay intact, leaving only the
    // checksum to reveal the damage. Cutting a zip in half removes the central directory at its
    // end. The random payload hardly compresses, so half of the tar.gz stops inside the file data.
    // plain.tar.gz is a sound tar without the gzip layer.
    python(R"(
import sys, zipfile, tarfile, io, os
w = sys.argv[1]
payload = os.urandom(20000)
with zipfile.ZipFile(f"{w}/good.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr("a.bin", payload)
    z.writestr("b.txt", "second")
data = bytearray(open(f"{w}/good.zip", "rb").read())
i = data.find(payload[:32])
data[i + 5000] ^= 0xFF
open(f"{w}/badcrc.zip", "wb").write(data)
good = open(f"{w}/good.zip", "rb").read()
open(f"{w}/truncated.zip", "wb").write(good[:len(good) // 2])
open(f"{w}/notzip.zip", "wb").write(b"just text")
with tarfile.open(f"{w}/good.tar.gz", "w:gz") as t:
    info = tarfile.TarInfo("a.bin"); info.size = len(payload); t.addfile(info, io.BytesIO(payload))
tgz = open(f"{w}/good.tar.gz", "rb").read()
open(f"{w}/truncated.tar.gz", "wb").write(tgz[: len(tgz) // 2])
with tarfile.open(f"{w}/plain.tar.gz", "w") as t:
    info = tarfile.TarInfo("a.bin"); info.size = 3; t.addfile(info, io.BytesIO(b"abc"))
)");
    struct Case {
        const char* file;
        ArchiveFormat format;
        const char* oracle;  // command that must agree (exit 0 = valid)
        bool valid;
    };
    // The tar rows need different commands. -xOzf writes the contents to standard output and so
    // reads the data instead of only listing names. bsdtar detects compression by itself and would
    // accept the plain tar, so `gzip -t` judges that one.
    const Case cases[] = {
        {"good.zip", ArchiveFormat::zip, "unzip -t", true},
        {"badcrc.zip", ArchiveFormat::zip, "unzip -t", false},
        {"truncated.zip", ArchiveFormat::zip, "unzip -t", false},
        {"notzip.zip", ArchiveFormat::zip, "unzip -t", false},
        {"good.tar.gz", ArchiveFormat::tar_gz, "bsdtar -tzf", true},
        {"truncated.tar.gz", ArchiveFormat::tar_gz, "bsdtar -xOzf", false},
        {"plain.tar.gz", ArchiveFormat::tar_gz, "gzip -t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = work() / c.file;
        // Checks the oracle against the table before the code under test, so a wrong expectation
        // is reported apart from a wrong verdict.
        EXPECT_EQ(run(std::string(c.oracle) + " '" + path.string() + "'") == 0, c.valid);
        // verify_archive reports damage by throwing, which is turned into a flag here. Only
        // ArchiveError counts as a verdict; another exception type escapes and fails the test.
        bool ok = true;
        try {
            verify_archive(path, c.format);
        } catch (const ArchiveError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.valid);
    }
    const auto dest = home() / "bad";
    // Extraction must notice the bad checksum without a verify_archive call first. Unlike the
    // hostile archives, this case makes no claim about what is left in the destination.
    EXPECT_THROW(safe_extract(work() / "badcrc.zip", dest, ArchiveFormat::zip), ArchiveError);
}

}  // namespace
}  // namespace tovalin::utils

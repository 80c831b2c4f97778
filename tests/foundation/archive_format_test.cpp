// Archive formats judged by content: files made with the Debian tools under names that say nothing,
// and the tar reader's compressed variants unpacked with their member caps.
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

// Gives each test a temporary home with a small tree under work/pkg: a.txt holds "alpha" (5 bytes)
// and sub/b.txt holds "beta" (4 bytes). The cap test counts on exactly these entries and sizes, so
// a file added here shifts its limits.
class ArchiveFormatTest : public test::TempHome {
protected:
    void SetUp() override {
        test::write_file(work() / "pkg" / "a.txt", "alpha");
        test::write_file(work() / "pkg" / "sub" / "b.txt", "beta");
    }
    fs::path work() const { return home() / "work"; }
    // Runs a shell command inside the work folder. The parentheses make the redirect cover a whole
    // pipeline, not just its last command. ASSERT_EQ in a void helper returns from the helper
    // alone, so the calling test still goes on after a failed command.
    void sh(const std::string& command) const {
        const std::string full = "cd '" + work().string() + "' && (" + command + ") >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }
};

TEST_F(ArchiveFormatTest, ContentDecidesNotTheName) {
    struct Case {
        const char* file;
        const char* make;
        std::optional<ArchiveFormat> format;
    };
    const Case cases[] = {
        {"zip.bin", "zip -qr zip.bin pkg", ArchiveFormat::zip},
        {"tar.bin", "tar -cf tar.bin pkg", ArchiveFormat::tar},
        {"gz.bin", "tar -cf - pkg | gzip > gz.bin", ArchiveFormat::tar},
        {"bz.bin", "tar -cf - pkg | bzip2 > bz.bin", ArchiveFormat::tar},
        {"xz.bin", "tar -cf - pkg | xz > xz.bin", ArchiveFormat::tar},
        {"text.zip", "echo 'PK is not enough' > text.zip", std::nullopt},
        {"plain.gz", "echo 'not a tar' | gzip > plain.gz", std::nullopt},
        {"empty", ": > empty", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        sh(c.make);
        EXPECT_EQ(detect_archive_format(work() / c.file), c.format);
        // Content that is no known archive has no format to hand to safe_extract, so those cases
        // end with the detection check.
        if (!c.format) continue;
        const auto out = home() / "out" / c.file;
        safe_extract(work() / c.file, out, *c.format);
        std::ifstream in(out / "pkg" / "sub" / "b.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "beta");
    }
    // A path that does not exist gives nullopt like unknown content does; it does not throw.
    EXPECT_EQ(detect_archive_format(work() / "missing"), std::nullopt);
}

TEST_F(ArchiveFormatTest, CapsRefuseBeforeAnythingIsWritten) {
    sh("tar -cf - pkg | xz > pkg.bin");
    // pkg/, pkg/a.txt, pkg/sub/, pkg/sub/b.txt: four entries, nine bytes.
    struct Case {
        // The first number caps entries and the second caps bytes, and 0 leaves that side
        // uncapped: {4, 0} lets nine bytes through, {0, 9} lets four entries through. A limit is
        // inclusive, so one less on either side, 3 entries or 8 bytes, is refused.
        ExtractLimits limits;
        bool refused;
    };
    const Case cases[] = {
        {{3, 0}, true},
        {{4, 0}, false},
        {{0, 8}, true},
        {{0, 9}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // A new folder per case keeps files unpacked by an accepted case out of the emptiness
        // check of a refused one.
        const auto out = home() / ("capped" + std::to_string(n++));
        if (c.refused) {
            EXPECT_THROW(safe_extract(work() / "pkg.bin", out, ArchiveFormat::tar, c.limits), ArchiveError);
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
        } else {
            EXPECT_NO_THROW(safe_extract(work() / "pkg.bin", out, ArchiveFormat::tar, c.limits));
            EXPECT_TRUE(fs::exists(out / "pkg" / "a.txt"));
        }
    }
}

}  // namespace
}  // namespace tovalin::utils

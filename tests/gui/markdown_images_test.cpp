// Model text never names a resource the window would fetch: images become links showing their alt
// text; images that are files under the workspace stay; code is left as written.
#include <gtest/gtest.h>

#include "gui/widgets/markdown_images.h"
#include "support/temp_home.h"

using tovalin::gui::markdown_without_remote_images;

// Calls the filter without a workspace, so no image may stay one: the relative path and the data:
// address become links just as the http ones do. Results are compared whole, so text around an
// image must come through unchanged too.
TEST(MarkdownImages, ImagesBecomeLinksAndCodeStaysAsWritten) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // An empty alt text gives the address as the label, since a link without a label would show
    // nothing to click; a title is dropped. Brackets inside an alt text are escaped so that they
    // can't end the label early, and a space in an address becomes %20 because the angle brackets
    // that allowed it are gone. A reference image loses only its "!", its definition stays. An img
    // tag turns into a link, while another tag that names a resource has just its opening "<"
    // written as &lt;, which makes it plain text.
    const Case cases[] = {
        {"![chart](http://127.0.0.1:1/leak?secret=abc)", "[chart](http://127.0.0.1:1/leak?secret=abc)"},
        {"see ![](https://x.test/a.png \"title\") here", "see [https://x.test/a.png](https://x.test/a.png) here"},
        {"![a [nested] alt](<https://x.test/a b.png>)", "[a \\[nested\\] alt](https://x.test/a%20b.png)"},
        {"![ref image][logo]\n\n[logo]: https://x.test/logo.png", "[ref image][logo]\n\n[logo]: https://x.test/logo.png"},
        {"<img src=\"https://x.test/p.png\" alt=\"pixel\">", "[pixel](https://x.test/p.png)"},
        {"<IMG SRC=https://x.test/p.png>", "[https://x.test/p.png](https://x.test/p.png)"},
        {"<img\nsrc='https://x.test/p.png'>", "[https://x.test/p.png](https://x.test/p.png)"},
        {"<table background=\"https://x.test/bg.png\"><tr><td>x</td></tr></table>",
         "&lt;table background=\"https://x.test/bg.png\"><tr><td>x</td></tr></table>"},
        {"<span style=\"background-image: url(https://x.test/b.png)\">x</span>",
         "&lt;span style=\"background-image: url(https://x.test/b.png)\">x</span>"},
        {"![local](relative/pic.png)", "[local](relative/pic.png)"},
        {"![data](data:image/png;base64,AAAA)", "[data](data:image/png;base64,AAAA)"},
        {"`![code](http://x.test/a.png)` and ``![`x`](http://x.test/b.png)``",
         "`![code](http://x.test/a.png)` and ``![`x`](http://x.test/b.png)``"},
        {"```md\n![fenced](http://x.test/a.png)\n```\n![after](http://x.test/b.png)",
         "```md\n![fenced](http://x.test/a.png)\n```\n[after](http://x.test/b.png)"},
        {"\\![escaped](http://x.test/a.png)", "\\![escaped](http://x.test/a.png)"},
        {"[a link](https://x.test/) and <https://x.test/auto> stay", "[a link](https://x.test/) and <https://x.test/auto> stay"},
        {"wow! [not an image] ![unclosed", "wow! [not an image] ![unclosed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string once = markdown_without_remote_images(c.text);
        EXPECT_EQ(once, c.expected);
        // A second pass must not escape again: "\[nested\]" and "&lt;table" have to stay as the
        // first pass left them.
        EXPECT_EQ(markdown_without_remote_images(once), once);  // applying it again changes nothing
    }
}

TEST(MarkdownImages, OnlyFilesUnderTheWorkspaceStayImages) {
    tovalin::test::ScopedHome dir;
    const auto workspace = dir.path() / "workspace";
    // Only the directories are made, not the pictures: an image stays by where its path leads,
    // without its file having to exist.
    std::filesystem::create_directories(workspace / "out");
    const std::string inside = (workspace / "out" / "chart.png").string();
    const std::string outside = (dir.path() / "elsewhere.png").string();
    // The ".." is kept in the string, so this path begins with the workspace's own path yet leads
    // to elsewhere.png beside it; comparing prefixes alone would let it through.
    const std::string escaping = (workspace / ".." / "elsewhere.png").string();

    EXPECT_EQ(markdown_without_remote_images("![c](" + inside + ")", workspace), "![c](" + inside + ")");
    EXPECT_EQ(markdown_without_remote_images("![c](file://" + inside + ")", workspace), "![c](file://" + inside + ")");
    EXPECT_EQ(markdown_without_remote_images("![c](" + outside + ")", workspace), "[c](" + outside + ")");
    EXPECT_EQ(markdown_without_remote_images("![c](" + escaping + ")", workspace), "[c](" + escaping + ")");
    EXPECT_EQ(markdown_without_remote_images("![c](" + inside + ")"), "[c](" + inside + ")");  // no workspace known
}

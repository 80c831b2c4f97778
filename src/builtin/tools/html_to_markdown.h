#pragma once
// HTML to Markdown for the page-fetching tool: the page's main content ("main", else "article", else
// "body") without scripts, styles and page furniture (navigation, header, footer, side bars), written
// with "#" headings, lists, links, emphasis, code blocks and pipe tables.

#include <string>
#include <string_view>

namespace tovalin::skill {

// `html` must be UTF-8. Blank-line runs are folded to one empty line and the result is trimmed.
std::string html_to_markdown(std::string_view html);

}  // namespace tovalin::skill

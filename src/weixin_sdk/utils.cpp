#include "weixin_sdk/utils.h"

#include <stdexcept>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::weixin {

namespace {

using utils::Regex;
using utils::py_strip;
using utils::utf8_from_u32;
using utils::utf8_to_u32;

bool is_py_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string strip32(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_py_space(s[b])) ++b;
    while (e > b && is_py_space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

}  // namespace

std::string markdown_to_plain_text(std::string_view text) {
    using utils::kMultiline;
    static const Regex fenced(R"(```[^\n]*\n?([\s\S]*?)```)");
    static const Regex inline_code(R"(`([^`]+)`)");
    static const Regex image(R"(!\[[^\]]*\]\([^)]*\))");
    static const Regex link(R"(\[([^\]]+)\]\([^)]*\))");
    static const Regex table_separator(R"(^\|[\s:|-]+\|$)", kMultiline);
    static const Regex table_row(R"(^\|(.+)\|$)", kMultiline);
    static const Regex bold_stars(R"(\*\*([^*]+)\*\*)");
    static const Regex bold_underscores(R"(__([^_]+)__)");
    static const Regex italic_star(R"(\*([^*]+)\*)");
    static const Regex italic_underscore(R"(_([^_]+)_)");
    static const Regex strike(R"(~~([^~]+)~~)");
    static const Regex heading(R"(^#+\s*)", kMultiline);
    static const Regex quote(R"(^>\s*)", kMultiline);
    static const Regex rule(R"(^[\-*_]{3,}\s*$)", kMultiline);
    static const Regex blank_lines(R"(\n{3,})");

    std::string out = fenced.sub(text, [](const utils::RegexMatch& m) { return py_strip(m.str(1)); });
    out = inline_code.sub(out, R"(\1)");
    out = image.sub(out, "");
    out = link.sub(out, R"(\1)");
    out = table_separator.sub(out, "");
    out = table_row.sub(out, [](const utils::RegexMatch& m) {
        std::string joined;
        std::string_view inner = *m.group(1);
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            const auto bar = inner.find('|', start);
            const auto cell = inner.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
            if (!first) joined += "  ";
            joined += py_strip(cell);
            first = false;
            if (bar == std::string_view::npos) break;
            start = bar + 1;
        }
        return joined;
    });
    out = bold_stars.sub(out, R"(\1)");
    out = bold_underscores.sub(out, R"(\1)");
    out = italic_star.sub(out, R"(\1)");
    out = italic_underscore.sub(out, R"(\1)");
    out = strike.sub(out, R"(\1)");
    out = heading.sub(out, "");
    out = quote.sub(out, "");
    out = rule.sub(out, "");
    out = blank_lines.sub(out, "\n\n");
    return py_strip(out);
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t limit, bool respect_paragraphs) {
    if (limit < 1) throw std::invalid_argument("chunk_text: limit must be at least 1");
    const std::u32string all = utf8_to_u32(text);
    if (all.size() <= limit) return {std::string(text)};

    std::vector<std::string> chunks;
    if (!respect_paragraphs) {
        for (std::size_t i = 0; i < all.size(); i += limit) chunks.push_back(utf8_from_u32(std::u32string_view(all).substr(i, limit)));
        return chunks;
    }

    std::vector<std::u32string> paragraphs;
    for (std::size_t start = 0;;) {
        const auto at = all.find(U"\n\n", start);
        if (at == std::u32string::npos) {
            paragraphs.push_back(all.substr(start));
            break;
        }
        paragraphs.push_back(all.substr(start, at - start));
        start = at + 2;
    }

    std::u32string current;
    for (auto& para : paragraphs) {
        if (para.size() > limit) {
            if (!current.empty()) {
                chunks.push_back(utf8_from_u32(strip32(current)));
                current.clear();
            }
            while (para.size() > limit) {
                std::size_t cut = limit;
                for (std::size_t i = limit - 1; i > limit / 2; --i) {
                    if (i + 1 < para.size() && para[i + 1] == U' ' &&
                        (para[i] == U'.' || para[i] == U'?' || para[i] == U'!')) {
                        cut = i + 2;
                        break;
                    }
                }
                chunks.push_back(utf8_from_u32(strip32(std::u32string_view(para).substr(0, cut))));
                para = strip32(std::u32string_view(para).substr(cut));
            }
            current = para;
        } else if (!current.empty()) {
            if (current.size() + 2 + para.size() <= limit) {
                current += U"\n\n";
                current += para;
            } else {
                chunks.push_back(utf8_from_u32(strip32(current)));
                current = para;
            }
        } else {
            current = para;
        }
    }
    if (!current.empty()) chunks.push_back(utf8_from_u32(strip32(current)));
    return chunks;
}

std::string truncate_string(std::string_view s, std::size_t max_length, std::string_view suffix) {
    if (utils::cp_length(s) <= max_length) return std::string(s);
    const std::size_t suffix_length = utils::cp_length(suffix);
    if (max_length < suffix_length) return utils::cp_cut(s, max_length);
    return utils::cp_cut(s, max_length - suffix_length) + std::string(suffix);
}

std::string generate_short_id(std::string_view prefix) {
    return std::string(prefix) + "_" + utils::uuid4().substr(0, 8);
}

bool is_remote_url(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

bool is_local_file_path(std::string_view path) { return !is_remote_url(path); }

std::string normalize_weixin_user_id(std::string_view raw_id) {
    if (raw_id.find('@') != std::string_view::npos) return std::string(raw_id);
    return std::string(raw_id) + std::string(WEIXIN_USER_ID_SUFFIX);
}

}  // namespace tovalin::weixin

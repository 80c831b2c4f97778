#include "core/utils/name_case.h"

#include <cwctype>
#include <locale>
#include <stdexcept>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace {

// Case mapping of single code points through the C.UTF-8 locale's facet (nothing process-wide is
// changed). Falls back to ASCII when that locale is missing.
const std::ctype<wchar_t>* unicode_ctype() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return facet;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

char32_t lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (auto* f = unicode_ctype()) return static_cast<char32_t>(f->tolower(static_cast<wchar_t>(c)));
    return c;
}
char32_t upper(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (auto* f = unicode_ctype()) return static_cast<char32_t>(f->toupper(static_cast<wchar_t>(c)));
    return c;
}
// A letter that has case (what starts or continues a word of the title form).
bool is_cased(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return lower(c) != c || upper(c) != c;
}

std::string lower_all(std::string_view s) {
    auto u = decode(s);
    for (auto& c : u) c = lower(c);
    return encode(u);
}

}  // namespace

std::string to_snake_case(std::string_view name) {
    static const utils::Regex acronym("([A-Z]+)([A-Z][a-z])");
    static const utils::Regex camel("([a-z0-9])([A-Z])");
    std::string s = acronym.sub(utils::to_valid_utf8(name), "\\1_\\2");
    s = camel.sub(s, "\\1_\\2");
    for (auto& c : s)
        if (c == '-') c = '_';
    return lower_all(s);
}

std::string to_kebab_case(std::string_view name) {
    std::string s = to_snake_case(name);
    for (auto& c : s)
        if (c == '_') c = '-';
    return s;
}

std::string to_pascal_case(std::string_view name) {
    auto u = decode(to_snake_case(name));
    std::u32string out;
    bool up = true;
    for (char32_t c : u) {
        if (c == U'_') {
            up = true;
            continue;
        }
        out.push_back(up ? upper(c) : c);
        up = false;
    }
    return encode(out);
}

std::string to_camel_case(std::string_view name) {
    auto u = decode(to_pascal_case(name));
    if (u.empty()) throw std::invalid_argument("cannot convert an empty name to camelCase");
    u[0] = lower(u[0]);
    return encode(u);
}

std::string to_title(std::string_view kebab_name) {
    std::string s = to_snake_case(kebab_name);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "_id") == 0) s.resize(s.size() - 3);
    for (auto& c : s)
        if (c == '_') c = ' ';
    auto u = decode(s);
    for (auto& c : u) c = lower(c);
    if (!u.empty()) u[0] = upper(u[0]);
    // Title case: the first cased letter of every run of cased letters upper, the rest lower.
    bool prev_cased = false;
    for (auto& c : u) {
        if (is_cased(c)) {
            c = prev_cased ? lower(c) : upper(c);
            prev_cased = true;
        } else {
            prev_cased = false;
        }
    }
    // A word with an apostrophe is one word ("Don't", not "Don'T"); the part after the apostrophe
    // ends the word, so "rock'n'roll" reads "Rock'n'Roll".
    const std::size_t n = u.size();
    for (std::size_t i = 0; i < n;) {
        if (!is_cased(u[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && is_cased(u[j])) ++j;
        if (j + 1 < n && u[j] == U'\'' && is_cased(u[j + 1])) {
            std::size_t k = j + 1;
            for (; k < n && is_cased(u[k]); ++k) u[k] = lower(u[k]);
            i = k;
        } else {
            i = j;
        }
    }
    return encode(u);
}

bool is_safe_skill_folder_name(std::string_view name) {
    const std::string kebab = to_kebab_case(name);
    if (kebab.empty() || kebab.front() == '.') return false;
    if (kebab.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    return kebab.find("..") == std::string::npos;
}

}  // namespace tovalin::skill

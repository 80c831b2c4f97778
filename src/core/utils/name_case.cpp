#include "core/utils/name_case.h"

#include <cwctype>
#include <locale>
#include <stdexcept>

#include <unicode/uchar.h>

#include "utils/confusable.h"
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

using utils::utf8_from_u32;
using utils::utf8_to_u32;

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
    auto u = utf8_to_u32(s);
    for (auto& c : u) c = lower(c);
    return utf8_from_u32(u);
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
    auto u = utf8_to_u32(to_snake_case(name));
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
    return utf8_from_u32(out);
}

std::string to_camel_case(std::string_view name) {
    auto u = utf8_to_u32(to_pascal_case(name));
    if (u.empty()) throw std::invalid_argument("cannot convert an empty name to camelCase");
    u[0] = lower(u[0]);
    return utf8_from_u32(u);
}

std::string to_title(std::string_view kebab_name) {
    std::string s = to_snake_case(kebab_name);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "_id") == 0) s.resize(s.size() - 3);
    for (auto& c : s)
        if (c == '_') c = ' ';
    auto u = utf8_to_u32(s);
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
    return utf8_from_u32(u);
}

bool is_safe_skill_folder_name(std::string_view name) {
    const std::string kebab = to_kebab_case(name);
    if (kebab.empty() || kebab.front() == '.') return false;
    if (kebab.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    return kebab.find("..") == std::string::npos;
}

namespace {

// What a name shows between its words: blanks of any script, dashes, dots and every other
// punctuation mark ("uv.pip.install", "uv‐pip‐install" and "uv pip install" read as one name).
bool is_name_gap(char32_t c) {
    if (c == U'_' || c == U'-' || c == U' ' || (c >= 0x09 && c <= 0x0D)) return true;
    const auto cp = static_cast<UChar32>(c);
    return u_isUWhiteSpace(cp) || u_ispunct(cp) || u_charType(cp) == U_SPACE_SEPARATOR;
}

// Letter pairs that pass for one letter in a list of names ("vveb-search", "pclf", "rnail"), each
// read as that letter. The confusable skeleton covers single characters and some pairs (it writes
// "m" as "rn"), not these: folding both sides into the single letter makes them one key.
struct LookAlikePair {
    char32_t first, second, letter;
};
constexpr LookAlikePair kLookAlikePairs[] = {{U'r', U'n', U'm'}, {U'v', U'v', U'w'}, {U'c', U'l', U'd'}};

std::u32string fold_look_alike_pairs(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool folded = false;
        if (i + 1 < text.size())
            for (const auto& pair : kLookAlikePairs)
                if (text[i] == pair.first && text[i + 1] == pair.second) {
                    out += pair.letter;
                    ++i;
                    folded = true;
                    break;
                }
        if (!folded) out += text[i];
    }
    return out;
}

}  // namespace

std::string skill_name_key(std::string_view name) {
    std::u32string key;
    // Case, look-alike letters and invisible characters first; then the gaps between words go, where
    // they stand or whether they stand at all ("web-search", "websearch", "p-d-f"); then the letter
    // pairs that pass for one letter, the gaps gone ("v-v" reads as "w" as well).
    for (char32_t c : utf8_to_u32(utils::confusable_skeleton(to_snake_case(name)))) {
        c = lower(c);
        if (!is_name_gap(c)) key += c;
    }
    return utf8_from_u32(fold_look_alike_pairs(key));
}

}  // namespace tovalin::skill

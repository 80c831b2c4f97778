/*
 * Turns a dotted key into a line for the terminal: terminal_text picks the locale from the
 * environment, lookup walks that locale's JSON file, and fill puts the values in. The file is read
 * and parsed again on every call, and each failed step in lookup returns nullopt, which makes
 * terminal_text use the caller's fallback.
 */
#include "utils/terminal_text.h"

#include <cstdlib>
#include <optional>

#include "utils/file_io.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::utils {

namespace {

// A translation file is a few hundred KiB; anything far larger is not one.
constexpr std::size_t kMaxLocaleFile = 8u << 20;

std::optional<std::string> lookup(const std::string& locale, std::string_view key) {
    const auto text = read_regular_file(resources_dir() / "locales" / (locale + ".json"), kMaxLocaleFile);
    if (!text) return std::nullopt;
    const auto json = json_parse(*text);
    if (!json) return std::nullopt;
    const ordered_json* node = &*json;
    // "cli.quitting" steps into "cli" first and "quitting" next; a step into something other than
    // an object, or to a name it lacks, gives nullopt.
    while (!key.empty()) {
        const auto dot = key.find('.');
        const std::string part(key.substr(0, dot));
        key = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
        if (!node->is_object()) return std::nullopt;
        const auto it = node->find(part);
        if (it == node->end()) return std::nullopt;
        node = &*it;
    }
    if (!node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

// One pass over the text: each "{name}" of `values` is put in once, and a value holding a mark is not
// filled again.
std::string fill(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        bool filled = false;
        if (text[at] == '{') {
            for (const auto& [name, value] : values) {
                // The size test comes before the closing brace is read, so a mark cut off at the
                // end of the text is copied as plain characters.
                if (text.compare(at + 1, name.size(), name) == 0 && text.size() > at + 1 + name.size() &&
                    text[at + 1 + name.size()] == '}') {
                    out += value;
                    at += name.size() + 2;
                    filled = true;
                    break;
                }
            }
        }
        if (!filled) out += text[at++];
    }
    return out;
}

}  // namespace

std::string terminal_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset, so the next name is asked.
        if (!value || !*value) continue;
        return std::string_view(value).starts_with("zh") ? "zh_CN" : "en_US";
    }
    return "en_US";
}

std::string terminal_text(std::string_view key, std::string_view fallback,
                          const std::vector<std::pair<std::string, std::string>>& values) {
    return fill(lookup(terminal_locale(), key).value_or(std::string(fallback)), values);
}

}  // namespace tovalin::utils

#pragma once
// The texts the terminal commands print, in the language of the terminal's session: the same
// translation files as the window's (<resources>/locales/<locale>.json), read by dotted key.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::utils {

// What an error can carry beside its text (which stays the log's): the dotted key of its wording in
// the locale files and the values that fill it, so that a terminal command prints it in its session's
// language (a class derives from both its exception type and this).
class TerminalWording {
public:
    TerminalWording(std::string key, std::vector<std::pair<std::string, std::string>> values)
        : key_(std::move(key)), values_(std::move(values)) {}
    virtual ~TerminalWording() = default;
    const std::string& wording_key() const noexcept { return key_; }
    const std::vector<std::pair<std::string, std::string>>& wording_values() const noexcept { return values_; }

private:
    std::string key_;
    std::vector<std::pair<std::string, std::string>> values_;
};

// The session's language as a locale file's name: "zh_CN" when the first of LC_ALL, LC_MESSAGES and
// LANG that is set names a Chinese locale, "en_US" otherwise (none set included).
std::string terminal_locale();

// The text of `key` ("cli.quitting") in the session's language with each "{name}" filled from
// `values`; `fallback` (filled alike) when the file or the key is missing or not text.
std::string terminal_text(std::string_view key, std::string_view fallback,
                          const std::vector<std::pair<std::string, std::string>>& values = {});

}  // namespace tovalin::utils

#include "support/tmux_pane.h"

#include <thread>

#include "support/shell_output.h"

namespace tovalin::test {

namespace {

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Each look starts a tmux client: a few looks a second are plenty.
template <typename F>
bool poll(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

constexpr const char* kExitMark = "[pane program exited ";

}  // namespace

ScreenStyle style_of(const std::string& styled_screen, const std::string& text) {
    ScreenStyle style;
    const auto at = styled_screen.find(text);
    if (at == std::string::npos) return style;
    style.found = true;
    for (auto esc = styled_screen.find("\x1b[", 0); esc != std::string::npos && esc < at;
         esc = styled_screen.find("\x1b[", esc + 2)) {
        const auto end = styled_screen.find_first_not_of("0123456789;", esc + 2);
        if (end == std::string::npos || styled_screen[end] != 'm') continue;
        std::vector<int> codes;
        std::string params = styled_screen.substr(esc + 2, end - esc - 2);
        if (params.empty()) params = "0";
        std::size_t from = 0;
        while (from <= params.size()) {
            const auto semi = params.find(';', from);
            const std::string one = params.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
            codes.push_back(one.empty() ? 0 : std::stoi(one));
            if (semi == std::string::npos) break;
            from = semi + 1;
        }
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const int c = codes[i];
            if (c == 0) style = ScreenStyle{true};
            else if (c == 1) style.bold = true;
            else if (c == 2) style.faint = true;
            else if (c == 22) style.bold = style.faint = false;
            else if ((c >= 30 && c <= 37) || c == 39) style.foreground = c;
            else if (c == 38 || c == 48) i += (i + 1 < codes.size() && codes[i + 1] == 5) ? 2 : 4;  // extended colour
        }
    }
    return style;
}

TmuxPane::TmuxPane(std::filesystem::path socket, const std::vector<std::string>& command, int width, int height)
    : socket_(std::move(socket)) {
    // The program runs under a shell that prints its exit status when it ends: the status tmux itself
    // records depends on tmux reaping its child in time, which it does not always do. The shell waits
    // through Ctrl+C (a trap, reset to the default in the program) so that it can still print.
    std::string line = std::string("sh -c ") + shell_quoted(std::string("trap : INT; \"$0\" \"$@\"; echo \"") + kExitMark + "$?]\"");
    for (const auto& part : command) line += " " + shell_quoted(part);
    // One invocation, so that remain-on-exit holds before the program can end.
    const std::string args = "start-server \\; set-option -g remain-on-exit on \\; set-option -g history-limit 5000 \\; "
                             "new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
                             shell_quoted(line) + " && echo started";
    started_ = tmux(args) == "started";
}

TmuxPane::~TmuxPane() { tmux("kill-server"); }

std::string TmuxPane::tmux(const std::string& arguments) const {
    return shell("LANG=C.UTF-8 tmux -u -S " + shell_quoted(socket_.string()) + " -f /dev/null " + arguments + " 2>/dev/null");
}

std::string TmuxPane::screen(bool styles) const {
    return tmux(std::string("capture-pane -p -J -S - ") + (styles ? "-e" : ""));
}

void TmuxPane::send_keys(const std::string& keys) const { tmux("send-keys " + keys); }

bool TmuxPane::wait_for_text(const std::string& text, std::chrono::milliseconds limit) const {
    return poll([&] { return screen().find(text) != std::string::npos; }, limit);
}

std::optional<int> TmuxPane::exit_status() const {
    const std::string text = screen();
    const auto at = text.rfind(kExitMark);
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stoi(text.substr(at + std::string_view(kExitMark).size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool TmuxPane::wait_until_ended(std::chrono::milliseconds limit) const {
    return poll([&] { return exit_status().has_value(); }, limit);
}

}  // namespace tovalin::test

#include "support/tmux_terminal.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <thread>

namespace tovalin::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kExited = "[command exited with status ";
}  // namespace

std::string TmuxTerminal::quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

TmuxTerminal::TmuxTerminal(const fs::path& folder, const std::string& command)
    : socket_(folder / "tmux.sock"), config_(folder / "tmux.conf") {
    fs::create_directories(folder);
    {
        // Read when the server starts, so a command that ends at once still leaves its pane to read.
        std::ofstream conf(config_);
        conf << "set -g remain-on-exit on\nset -g history-limit 5000\n";
    }
    // The shell prints the exit status when the command ends (tmux's own record of it is not reliable
    // on every machine). Its no-op trap keeps Ctrl+C for the command: the shell waits and reports.
    run("new-session -d -s test -x 160 -y 50 " + quote("trap : INT; " + command + "; echo \"" + kExited + "$?]\""));
    started_ = fs::exists(socket_);
}

TmuxTerminal::~TmuxTerminal() { run("kill-server"); }

std::string TmuxTerminal::run(const std::string& arguments) const {
    // The server must not be mistaken for one the test itself may run inside.
    const std::string line = "env -u TMUX tmux -S " + quote(socket_.string()) + " -f " + quote(config_.string()) +
                             " " + arguments + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string TmuxTerminal::screen(bool styles) const {
    return run(std::string("capture-pane -p -J -S - -t test") + (styles ? " -e" : ""));
}

void TmuxTerminal::send_keys(const std::string& keys) const { run("send-keys -t test " + quote(keys)); }

std::optional<int> TmuxTerminal::exit_status() const {
    const std::string out = screen();
    const auto at = out.rfind(kExited);
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stoi(out.substr(at + std::string(kExited).size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Each look runs a tmux client process: look every 20 ms rather than spin.
template <typename Condition>
bool every_20ms_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

bool TmuxTerminal::wait_for_text(const std::string& text, std::chrono::milliseconds limit) const {
    return every_20ms_until([&] { return screen().find(text) != std::string::npos; }, limit);
}

std::optional<int> TmuxTerminal::wait_for_exit(std::chrono::milliseconds limit) const {
    std::optional<int> status;
    every_20ms_until([&] { return (status = exit_status()).has_value(); }, limit);
    return status;
}

}  // namespace tovalin::test

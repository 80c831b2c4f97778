#pragma once
// A program run in a real terminal: a private tmux server (its socket in a folder of the test) with one
// session whose pane stays after the program ends, so that the screen, with or without its colours,
// and the exit status can still be read. Keys go in as tmux names them ("C-c" for Ctrl+C).
//
//   TmuxSession term(home() / "tmux", {TOVALIN_CLI_PATH, "feishu"});
//   ASSERT_TRUE(term.wait_for_text("Bridge"));
//   term.send_keys("C-c");
//   EXPECT_EQ(term.wait_for_exit(std::chrono::seconds(30)), 0);

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/shell_output.h"
#include "support/temp_home.h"

namespace tovalin::test {

class TmuxSession {
public:
    // The program starts at once, with this process's environment.
    TmuxSession(const std::filesystem::path& folder, const std::vector<std::string>& command, int width = 160,
                int height = 50)
        : socket_(folder / "tmux.sock"), status_file_(folder / "exit-status") {
        std::filesystem::create_directories(folder);
        std::filesystem::remove(status_file_);
        const auto conf = folder / "tmux.conf";
        write_file(conf, "set-option -g remain-on-exit on\nset-option -g history-limit 10000\n");
        // tmux does not always record a dead pane's status, so a shell around the program writes it. Its
        // trap keeps the shell waiting for the program when Ctrl+C reaches them both.
        std::string line = "new-session -d -s main -x " + std::to_string(width) + " -y " + std::to_string(height) +
                           " sh -c " + quote("trap : INT; \"$@\"; echo $? > \"$0\"") + " " + quote(status_file_.string());
        for (const auto& arg : command) line += " " + quote(arg);
        started_ = shell(tmux("-f " + quote(conf.string()) + " " + line) + " >/dev/null 2>&1; echo $?") == "0";
    }
    ~TmuxSession() { shell(tmux("kill-server") + " >/dev/null 2>&1"); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }

    // The pane's text, lines joined where the terminal wrapped them; with `escapes`, the colours and
    // styles as escape sequences too.
    std::string screen(bool escapes = false) const {
        return shell(tmux(std::string("capture-pane -p -J -S - -t main") + (escapes ? " -e" : "")) + " 2>/dev/null");
    }
    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return every_step_until([&] { return screen().find(text) != std::string::npos; }, limit);
    }

    void send_keys(const std::string& keys) { shell(tmux("send-keys -t main " + keys) + " >/dev/null 2>&1"); }

    // The program's exit status once it has ended (128 + the signal when a signal ended it).
    std::optional<int> exit_status() const {
        std::error_code ec;
        if (!std::filesystem::exists(status_file_, ec)) return std::nullopt;
        const auto text = read_file(status_file_);
        if (text.empty() || text.back() != '\n') return std::nullopt;  // still being written
        return std::stoi(text);
    }
    // Waits for the program's end and for the pane's final content: the shell writes the status file
    // itself, so on a busy machine it can be there before tmux has read the program's last output from
    // the terminal. tmux calls the pane dead only once it has read everything, so the screen is then
    // whole. Nothing when either does not come within `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::optional<int> status;
        const bool ended = every_step_until(
            [&] { return (status = exit_status()).has_value() && shell(tmux("display-message -p -t main '#{pane_dead}'") + " 2>/dev/null") == "1"; },
            limit);
        return ended ? status : std::nullopt;
    }

    static std::string quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

private:
    // Each look starts a tmux client, so they are spaced out more than poll_until's.
    template <typename Condition>
    static bool every_step_until(Condition condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    }

    std::string tmux(const std::string& arguments) const { return "tmux -S " + quote(socket_.string()) + " " + arguments; }

    std::filesystem::path socket_;
    std::filesystem::path status_file_;
    bool started_ = false;
};

}  // namespace tovalin::test

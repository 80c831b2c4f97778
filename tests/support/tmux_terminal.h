#pragma once
// A command run in a terminal: a detached tmux session on a server of its own (its socket in the test's
// folder), so a test sees the screen a user would see, presses keys, and reads the exit status. The
// command inherits this process's environment (the test's home folder included).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tovalin::test {

class TmuxTerminal {
public:
    // Starts `command` (a shell command line) in a 160x50 terminal; `folder` holds the server's socket
    // and configuration.
    TmuxTerminal(const std::filesystem::path& folder, const std::string& command);
    ~TmuxTerminal();  // ends the server and whatever still runs in it
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    bool started() const { return started_; }
    // The whole screen and its scroll-back as plain text; with `styles`, with the terminal's escapes.
    std::string screen(bool styles = false) const;
    // Keys in tmux's names ("C-c", "Enter").
    void send_keys(const std::string& keys) const;
    // The command's exit status once it has ended (the shell writes it on the screen).
    std::optional<int> exit_status() const;

    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // `text` quoted for a POSIX shell.
    static std::string quote(const std::string& text);

private:
    std::string run(const std::string& arguments) const;

    std::filesystem::path socket_;
    std::filesystem::path config_;
    bool started_ = false;
};

}  // namespace tovalin::test

#pragma once
// A program run for real in a terminal: a detached tmux session on a server of its own (its socket in
// a folder the test owns), whose screen the test reads and to which it sends keys such as C-c. The pane
// stays after the program ends, so its last screen can still be read; a line "[pane program exited N]"
// after the program's output gives its exit status. The server is killed when the object goes.
//
//   test::TmuxPane pane(home() / "tmux.sock", {"/path/to/tovalin", "wecom"});
//   ASSERT_TRUE(pane.wait_for_text("Bridge"));
//   pane.send_keys("C-c");
//   ASSERT_TRUE(pane.wait_until_ended());

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovalin::test {

// The character attributes a styled screen (TmuxPane::screen(true)) gives at the start of `text`: tmux
// writes an attribute only where it changes, so they are read from every escape sequence before it.
struct ScreenStyle {
    bool found = false;
    bool bold = false;
    bool faint = false;
    int foreground = 39;  // 30..37 for the eight basic colours (36 cyan), 39 the default
};
ScreenStyle style_of(const std::string& styled_screen, const std::string& text);

class TmuxPane {
public:
    TmuxPane(std::filesystem::path socket, const std::vector<std::string>& command, int width = 200, int height = 50);
    ~TmuxPane();
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }
    // The visible screen and the scroll-back, one line per row; with `styles`, the attributes as escape
    // sequences (bold "\x1b[1m", cyan "\x1b[36m", faint "\x1b[2m" ...).
    std::string screen(bool styles = false) const;
    void send_keys(const std::string& keys) const;
    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // The program's exit status once it has ended (128 + the signal for one a signal ended), else none.
    std::optional<int> exit_status() const;
    bool wait_until_ended(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    std::string tmux(const std::string& arguments) const;

    std::filesystem::path socket_;
    bool started_ = false;
};

}  // namespace tovalin::test

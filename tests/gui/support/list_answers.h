#pragma once
// The numbered lists models write most, as a user reported them drawn wrong: items parted by blank
// lines, a tight list of ten items of about seventy characters, and steps with two sub-items each.
// Each must show the numbers written however the answer is cut into blocks.

#include <string>

namespace tovalin::gui::test_lists {

inline std::string loose_steps() {
    return "To set it up:\n\n"
           "1. **Install** the package with the system's package manager; it brings the service and its tools.\n\n"
           "2. **Configure** the service: open its settings file and set the address it listens on.\n\n"
           "3. **Start** the service and enable it, so that it starts again after a reboot of the machine.\n\n"
           "4. **Check** the log: it says where the service listens and which settings it read.\n\n"
           "That is all.";
}

inline std::string tight_ten() {
    std::string s = "The ten most common causes:\n";
    for (int i = 1; i <= 10; ++i)
        s += std::to_string(i) + ". Cause number " + std::to_string(i) + " explained in about seventy characters of text.\n";
    return s + "\nCheck them in this order.";
}

inline std::string nested_steps() {
    std::string s = "Plan:\n\n";
    for (int i = 1; i <= 4; ++i) {
        s += std::to_string(i) + ". Step " + std::to_string(i) + " of the plan, which takes a while to explain in full\n";
        s += "   - a first point under step " + std::to_string(i) + ", about what to watch for\n";
        s += "   - a second point under step " + std::to_string(i) + ", about what comes out of it\n";
    }
    return s;
}

}  // namespace tovalin::gui::test_lists

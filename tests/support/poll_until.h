#pragma once
// A bounded wait of the test thread for a condition that other threads make true (a loop thread, a
// fake server, a child process). Answers whether the condition held before the limit.

#include <chrono>
#include <functional>
#include <thread>

namespace tovalin::test {

inline bool poll_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tovalin::test

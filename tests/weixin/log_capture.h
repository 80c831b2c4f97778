/*
 * Hooks a sink into the library's logging on construction and takes it out on destruction, putting
 * the former level back. Tests read what was captured in between.
 */
#pragma once
// Collects the client library's log lines (message text only) while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "weixin_sdk/log.h"

namespace tovalin::test {

class SdkLogCapture {
public:
    // The former level is read in the initialiser list, before the body replaces it.
    explicit SdkLogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<Sink>()), previous_(weixin::sdk_log_level()) {
        weixin::set_sdk_log_level(level);
        weixin::add_sdk_log_sink(sink_);
    }
    ~SdkLogCapture() {
        weixin::remove_sdk_log_sink(sink_);
        weixin::set_sdk_log_level(previous_);
    }

    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string joined() const {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::string> captured;
        std::vector<std::string> lines() {
            // The base sink holds this same mutex while it calls sink_it_, so copying under it
            // never meets a half-written list.
            std::lock_guard lock(this->mutex_);
            return captured;
        }
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // The payload is only a view into the logger's buffer, so the text must be copied.
            captured.emplace_back(msg.payload.data(), msg.payload.size());
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_;
};

}  // namespace tovalin::test

#pragma once
// Assembles a prompt from prioritised sections: lower priority first, order of addition among equal
// priorities, blank sections dropped.

#include <string>
#include <string_view>
#include <vector>

namespace tovalin::agent {

class PromptBuilder {
public:
    static constexpr std::string_view DEFAULT_SEPARATOR = "\n\n---\n\n";

    explicit PromptBuilder(std::string separator = std::string(DEFAULT_SEPARATOR));

    // Adds the section only when it holds a non-blank character; answers the builder for chaining.
    PromptBuilder& add(std::string content, int priority = 50, std::string label = {});

    std::string build() const;
    std::size_t section_count() const { return sections_.size(); }
    // Labels in the order build() puts the sections.
    std::vector<std::string> labels() const;

private:
    struct Section {
        int priority;
        std::string content;
        std::string label;
    };
    std::vector<Section> sorted() const;

    std::string separator_;
    std::vector<Section> sections_;
};

}  // namespace tovalin::agent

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

// A list kept within a bound of characters, each entry a part that always shows and a detail: past the
// bound every detail gets an equal share of the room left after the fixed parts (all of `fixed`) and
// `tail_room`, so that no entry drops out because of another's length. Answers that share, or npos
// when the whole list (`total`) fits.
std::size_t detail_share(std::size_t bound, std::size_t fixed, std::size_t total, std::size_t tail_room, std::size_t entries);
// `detail` within `share` code points ("..." marking a cut; nothing where the share is too small to
// say anything); unchanged with a share of npos.
std::string cut_to_share(std::string detail, std::size_t share);

}  // namespace tovalin::agent

/*
 * Collects prompt sections as they are added and orders them only when they are read. Joining the
 * texts and listing the labels both use one stable sort on a copy, so their orders agree. The free
 * functions shorten list details: one computes the room per entry, the other cuts to it.
 */
#include "core/tovalin_r/core/prompts/prompt_builder.h"

#include "utils/text.h"

#include <algorithm>
#include <utility>

namespace tovalin::agent {

namespace {

bool has_visible_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
    });
}

}  // namespace

PromptBuilder::PromptBuilder(std::string separator) : separator_(std::move(separator)) {}

PromptBuilder& PromptBuilder::add(std::string content, int priority, std::string label) {
    if (has_visible_character(content)) sections_.push_back({priority, std::move(content), std::move(label)});
    return *this;
}

std::vector<PromptBuilder::Section> PromptBuilder::sorted() const {
    auto sections = sections_;
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.priority < b.priority; });
    return sections;
}

std::string PromptBuilder::build() const {
    std::string out;
    bool first = true;
    for (const auto& section : sorted()) {
        if (!first) out += separator_;
        out += section.content;
        first = false;
    }
    return out;
}

std::vector<std::string> PromptBuilder::labels() const {
    std::vector<std::string> labels;
    for (const auto& section : sorted()) labels.push_back(section.label);
    return labels;
}

std::size_t detail_share(std::size_t bound, std::size_t fixed, std::size_t total, std::size_t tail_room, std::size_t entries) {
    if (total <= bound || entries == 0) return std::string::npos;
    // With bound 1000, fixed 300, tail_room 100 and 4 entries, each detail gets 600 / 4 = 150.
    // Testing the sum first keeps the unsigned subtraction from wrapping.
    return fixed + tail_room < bound ? (bound - fixed - tail_room) / entries : 0;
}

std::string cut_to_share(std::string detail, std::size_t share) {
    if (share == std::string::npos || utils::cp_length(detail) <= share) return detail;
    // A share of 9 leaves 6 code points plus the dots; 8 or less gives an empty string.
    return share > 8 ? utils::cp_cut(detail, share - 3) + "..." : std::string();
}

}  // namespace tovalin::agent

#pragma once
// Ranks skills for a request by the words they share (BM25 over each skill's name and description),
// for when no embedding service gives the request a meaning. Latin words are folded to lower case and
// lightly stemmed ("spreadsheets" and "spreadsheet" meet); Chinese, Japanese and Korean text has no
// blanks between words, so each of its characters is a term of its own.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalin::skill {

// The terms of a text: lower-case stems of its Latin words and digits, each CJK character, no
// common filler words.
std::vector<std::string> lexical_terms(std::string_view text);

class LexicalIndex {
public:
    // One document per skill: its name (underscores and hyphens as blanks) counts twice, since a
    // name says what a skill is for in the fewest words.
    void add(std::string_view name, std::string_view description);
    std::size_t size() const { return docs_.size(); }

    // BM25 of each document against the query, in the order added, scaled so that the best is 1.0
    // (all 0.0 when no term of the query occurs anywhere).
    std::vector<double> scores(std::string_view query) const;

private:
    struct Doc {
        std::unordered_map<std::string, int> tf;
        int length = 0;
    };
    std::vector<Doc> docs_;
    std::unordered_map<std::string, int> df_;
    long total_length_ = 0;
};

}  // namespace tovalin::skill

/*
 * Splits text into terms and scores documents against a query with BM25. Documents and queries
 * both pass through lexical_terms, so the same folding, filler removal and stemming apply on each
 * side and equal words meet as equal strings. add() keeps the term counts per document and, in df_
 * and total_length_, the totals over the whole index; scores() only reads them, so documents can
 * be added at any point between queries.
 */
#include "core/skill/lexical_rank.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>

#include "utils/text.h"

namespace tovalin::skill {

namespace {

bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) ||   // Hiragana, Katakana
           (c >= 0x3400 && c <= 0x4DBF) ||   // CJK extension A
           (c >= 0x4E00 && c <= 0x9FFF) ||   // CJK unified ideographs
           (c >= 0xAC00 && c <= 0xD7AF) ||   // Hangul syllables
           (c >= 0xF900 && c <= 0xFAFF) ||   // compatibility ideographs
           (c >= 0x20000 && c <= 0x2FA1F);   // supplementary ideographs
}

// Characters that say nothing about what is asked ("的", "了", "一个" ...) and English filler words.
const std::unordered_set<std::string>& stop_terms() {
    static const std::unordered_set<std::string> terms = {
        "a", "an", "the", "to", "of", "and", "or", "for", "in", "on", "at", "by", "with", "from", "into", "as", "is",
        "are", "be", "it", "its", "this", "that", "these", "those", "my", "me", "i", "you", "your", "we", "our", "can",
        "could", "would", "please", "what", "which", "how", "do", "does", "all", "any", "some", "each", "about", "there",
        "here", "then", "than", "so", "if", "but", "not", "no", "will", "want", "need", "help", "us", "them", "via",
        "的", "了", "一", "个", "是", "在", "和", "把", "我", "你", "请", "帮", "吗", "呢", "这", "那", "有", "将", "给", "中", "里"};
    return terms;
}

// A light suffix strip, enough for plurals and verb forms to meet their stem.
std::string stem(std::string w) {
    // The word must be longer than the suffix, so a rule cannot strip it to nothing.
    auto ends = [&](std::string_view s) { return w.size() > s.size() && std::string_view(w).substr(w.size() - s.size()) == s; };
    // The first matching rule ends the work, so longer endings come before the plain "s":
    // "queries" becomes "query" here, where the last rule would leave "querie".
    if (w.size() > 4 && ends("ies")) return w.substr(0, w.size() - 3) + "y";
    if (w.size() > 5 && ends("ing")) return w.substr(0, w.size() - 3);
    if (w.size() > 4 && ends("ed")) return w.substr(0, w.size() - 2);
    // Only the "es" goes: "boxes" becomes "box" and "matches" becomes "match".
    if (w.size() > 4 && (ends("ches") || ends("shes") || ends("xes") || ends("sses"))) return w.substr(0, w.size() - 2);
    // The excluded endings keep words such as "class", "status" and "analysis" whole.
    if (w.size() > 3 && ends("s") && !ends("ss") && !ends("us") && !ends("is")) return w.substr(0, w.size() - 1);
    return w;
}

}  // namespace

std::vector<std::string> lexical_terms(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        // Fillers are looked up before stemming, so the list must hold words as they are written.
        if (!stop_terms().count(word)) out.push_back(stem(word));
        word.clear();
    };
    for (char32_t c : utils::utf8_to_u32(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            word += static_cast<char>(c - 'A' + 'a');
        } else if (is_cjk(c)) {
            // Ends a Latin word that touches a CJK character; without it "pdf转word" would yield
            // "pdfword".
            flush();
            std::string one;
            utils::append_utf8(one, c);
            if (!stop_terms().count(one)) out.push_back(std::move(one));
        } else {
            flush();
        }
    }
    // A word that runs to the end of the text has no separator after it to flush it.
    flush();
    return out;
}

void LexicalIndex::add(std::string_view name, std::string_view description) {
    Doc doc;
    // The weight goes into the length as well as the count. Name "pdf tools" with description
    // "Read pdf files" gives pdf 3, tool 2, read 1, file 1 and length 7.
    auto count = [&](std::string_view text, int weight) {
        for (const auto& t : lexical_terms(text)) {
            doc.tf[t] += weight;
            doc.length += weight;
        }
    };
    count(name, 2);
    count(description, 1);
    // tf holds a term once however often it occurs, so df_ counts documents and not occurrences.
    for (const auto& [term, n] : doc.tf) ++df_[term];
    total_length_ += doc.length;
    docs_.push_back(std::move(doc));
}

std::vector<double> LexicalIndex::scores(std::string_view query) const {
    std::vector<double> out(docs_.size(), 0.0);
    // Returns before the division by n and before max_element would be dereferenced on an empty
    // range.
    if (docs_.empty()) return out;
    constexpr double k1 = 1.2, b = 0.75;
    const double n = static_cast<double>(docs_.size());
    // The floor of 1.0 keeps the later division by avg away from zero.
    const double avg = std::max(1.0, static_cast<double>(total_length_) / n);
    // A term repeated in the request counts once: "pdf pdf pdf" asks for nothing more than "pdf".
    const auto terms = lexical_terms(query);
    const std::set<std::string> unique(terms.begin(), terms.end());
    for (const auto& term : unique) {
        const auto df = df_.find(term);
        if (df == df_.end()) continue;
        // The added 1.0 keeps the weight positive even for a term found in every document: with n
        // = 2, df = 2 gives log(1.2), about 0.18, and df = 1 gives log(2), about 0.69.
        const double idf = std::log(1.0 + (n - df->second + 0.5) / (df->second + 0.5));
        for (std::size_t i = 0; i < docs_.size(); ++i) {
            const auto tf = docs_[i].tf.find(term);
            if (tf == docs_[i].tf.end()) continue;
            const double f = tf->second;
            // Repeats count for less and less: in a document of average length the factor is 1.0
            // for f = 1 and about 1.57 for f = 3, and it stays below k1 + 1 = 2.2.
            out[i] += idf * f * (k1 + 1) / (f + k1 * (1 - b + b * docs_[i].length / avg));
        }
    }
    // The scale is relative to this query, so 1.0 marks the best of these documents and not a good
    // match in itself.
    const double best = *std::max_element(out.begin(), out.end());
    if (best > 0)
        for (auto& s : out) s /= best;
    return out;
}

}  // namespace tovalin::skill

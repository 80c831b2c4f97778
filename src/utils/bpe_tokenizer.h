#pragma once
// A byte-level BPE tokenizer that reproduces the cl100k_base and o200k_base encodings token for
// token. Its rank data and split pattern come from the rank files of the js-tiktoken package
// (resources/tiktoken/<encoding>.js). Special-token texts such as "<|endoftext|>" are encoded as
// ordinary text: the counter measures what a prompt costs, and a prompt cannot smuggle control tokens.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::utils {

class BpeTokenizer {
public:
    // Reads a rank file ("export default {pat_str, special_tokens, bpe_ranks}"). Throws
    // std::runtime_error naming the file when it is missing or malformed.
    static std::unique_ptr<BpeTokenizer> from_file(const std::filesystem::path& path);
    static std::unique_ptr<BpeTokenizer> from_text(std::string_view rank_file_text);
    ~BpeTokenizer();

    // Invalid UTF-8 is read as U+FFFD first, as a browser's TextEncoder would.
    std::vector<std::uint32_t> encode(std::string_view text) const;
    std::size_t count(std::string_view text) const;
    std::string decode(const std::vector<std::uint32_t>& tokens) const;

    std::size_t vocabulary_size() const;

    // The merge of one pre-split piece, exposed so tests can hold the fast path for long pieces
    // against the plain one.
    enum class MergeStrategy { automatic, scan, heap };
    std::vector<std::uint32_t> encode_piece(std::string_view piece, MergeStrategy strategy) const;

private:
    BpeTokenizer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The encoding a model's text is counted with: "o200k_base" for the gpt-4o, gpt-4.1, gpt-4.5, gpt-5
// and o-series families, "cl100k_base" for every other name (a provider prefix such as "openai/" is
// ignored, unknown models included).
std::string_view encoding_for_model(std::string_view model);

// The tokenizer of an encoding, loaded from the resources folder on first use and shared afterwards
// (thread-safe). Throws std::runtime_error when its rank data cannot be loaded; the failure is
// remembered, so a missing file is looked for once.
std::shared_ptr<const BpeTokenizer> load_encoding(std::string_view encoding);

// Tests only: forget loaded encodings and read rank files from `dir` (empty: the resources folder).
void set_encoding_dir_for_tests(const std::filesystem::path& dir);

}  // namespace tovalin::utils

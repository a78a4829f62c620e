// tokenizer: the CLIP text tokenizer. Keeps Chinese ideographs (U+4E00..U+9FFF, one word
// each) and runs of ASCII letters after full Unicode lower-casing, looks each word up in the
// model's vocabulary (spelling a missing word out character by character, 100 for a missing
// character), and frames the ids as 101 … 102 padded with 0 to the requested length.
// A Tokenizer is built once by load_vocab and is read-only afterwards: any number of threads
// may encode with one tokenizer without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace qm::ml {

inline constexpr std::uint32_t kPadTokenId = 0;
inline constexpr std::uint32_t kUnknownTokenId = 100;
inline constexpr std::uint32_t kStartTokenId = 101;
inline constexpr std::uint32_t kEndTokenId = 102;
// The text encoder's input length.
inline constexpr std::size_t kTextSequenceLength = 52;

class Tokenizer {
public:
    using Vocab = std::unordered_map<std::string, std::uint32_t>;

    Tokenizer() = default;
    explicit Tokenizer(Vocab vocab) : vocab_(std::move(vocab)) {}

    // Exactly `length` ids; never fails (invalid UTF-8 in the text only drops those bytes).
    std::vector<std::uint32_t> encode_text(std::string_view text, std::size_t length) const;

    // The encoder's [texts.size() × 52] input, row-major: row i is encode_text(texts[i], 52).
    std::vector<std::int64_t> encode_batch(std::span<const std::string> texts) const;

    // Number of distinct tokens.
    std::size_t size() const { return vocab_.size(); }
    const Vocab& vocab() const { return vocab_; }

private:
    Vocab vocab_;
};

// Reads a vocabulary file: one token per line ("\n" or "\r\n"), id = zero-based line number,
// each line trimmed of Unicode white space; blank lines keep their number; the last of
// repeated tokens wins. Logs "[Tokenizer] Loaded {} tokens from {}". Errors:
// "Failed to open vocab file {}: {}" and "Failed to read vocab line: {}" (also for a line
// that is not UTF-8); nothing of a partly read file is kept.
Result<Tokenizer> load_vocab(const std::filesystem::path& path);

}  // namespace qm::ml

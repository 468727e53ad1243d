#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::whisper {

class Bpe;

// Model files that are missing, unreadable or inconsistent; what() names the file.
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ids of the control tokens, looked up by name in the model's files; -1 when absent.
struct SpecialTokens {
    int end_of_text = -1;          // <|endoftext|>
    int start_of_transcript = -1;  // <|startoftranscript|>
    int start_of_prev = -1;        // <|startofprev|>
    int transcribe = -1;           // <|transcribe|>
    int translate = -1;            // <|translate|>
    int no_timestamps = -1;        // <|notimestamps|>
    int no_speech = -1;            // <|nospeech|>, <|nocaptions|> in older files
    int timestamp_begin = -1;      // <|0.00|>: it and every id after it are timestamps
};

// Whisper's byte-level BPE tokenizer, both ways, from a model folder's vocab.json,
// merges.txt, added_tokens.json and special_tokens_map.json (tokenizer.json stands in for
// the last three when they are missing).
class Tokenizer {
public:
    static Tokenizer load(const std::filesystem::path& folder);  // throws TokenizerError

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Plain text → ids. Text that spells a control token ("<|endoftext|>") is encoded as
    // the characters it is made of, never as the control token.
    std::vector<int> encode(std::string_view text) const;

    // Ids → UTF-8 text. A character split across tokens is joined; bytes that do not form
    // UTF-8 become U+FFFD. With skip_special, control and timestamp tokens give nothing;
    // otherwise they appear as their names. Ids the vocabulary lacks give nothing.
    std::string decode(std::span<const int> ids, bool skip_special = true) const;

    // The id of a token by its text as the files spell it ("<|en|>", "Ġthe").
    std::optional<int> token_id(std::string_view token) const;
    // A control or timestamp token's name, or a regular token's raw bytes.
    std::string token_text(int id) const;

    bool is_special(int id) const;
    bool is_timestamp(int id) const;
    const SpecialTokens& special() const { return _special; }
    // One more than the highest id the files define.
    int size() const { return static_cast<int>(_pieces.size()); }

private:
    enum class Kind : unsigned char { absent, regular, added, special, timestamp };
    Tokenizer();
    Kind kind(int id) const;

    std::vector<std::string> _pieces;  // raw bytes of regular tokens, names of the others
    std::vector<Kind> _kinds;
    std::unordered_map<std::string, int> _by_name;  // every token, as the files spell it
    std::unique_ptr<Bpe> _bpe;
    SpecialTokens _special;

    friend class TokenizerLoader;
};

}  // namespace qm::whisper

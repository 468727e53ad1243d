/*
 * Builds a tokenizer from a model folder and converts between text and ids. The loader fills one
 * Tokenizer in stages that depend on their order: names and ids first, then the kind of each
 * token, then the BPE tables, which accept regular tokens alone, and last the ids of the control
 * tokens. Encoding splits text into pieces and hands them to BPE without looking at control names.
 * Decoding gathers the raw bytes of regular tokens and repairs them as one run, so characters
 * split between tokens come out whole.
 */
#include "whisper/tokenizer.h"

#include <fstream>
#include <array>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "whisper/bpe.h"
#include "whisper/byte_level.h"
#include "whisper/word_splitter.h"

namespace qm::whisper {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened counts as absent, which lets callers fall back to another source; a
// failure while reading throws instead.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw TokenizerError("could not read " + path.string());
    return std::move(text).str();
}

// Absence is passed on as nullopt, but a file that is there and does not parse is an error, so a
// damaged file does not silently trigger a fallback.
std::optional<json> read_json(const fs::path& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    try {
        return json::parse(*text);
    } catch (const json::exception& e) {
        throw TokenizerError(path.string() + " is not valid JSON: " + e.what());
    }
}

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// <|12.34|>
bool looks_like_timestamp(std::string_view name) {
    // Five characters is the least that leaves something between the markers; it also rejects
    // "<|>", where the two markers would share the bar. For "<|12.34|>" the inner part is "12.34",
    // and both sides of the first dot must be non-empty digits.
    if (name.size() < 5 || !name.starts_with("<|") || !name.ends_with("|>")) return false;
    const std::string_view inner = name.substr(2, name.size() - 4);
    const auto dot = inner.find('.');
    return dot != std::string_view::npos && is_digits(inner.substr(0, dot)) && is_digits(inner.substr(dot + 1));
}

// The guess used by classify() when no list of special names was found; "<||>" is too short to
// count.
bool looks_like_control(std::string_view name) {
    return name.size() > 4 && name.starts_with("<|") && name.ends_with("|>");
}

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

// Length of the longest start of a UTF-8 sequence at `pos` that could still be completed
// (at least 1): what one U+FFFD replaces, as Python's "replace" does.
std::size_t invalid_run(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
    // The first byte sets how many continuation bytes may follow, and some narrow the second one:
    // E0 and F0 to shut out overlong forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
    // Other bytes leave need at 0, so they are replaced singly.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    std::size_t len = 1;
    // For E2 82 41 the 82 fits and the 41 does not, so the run is 2 bytes: one replacement
    // character is written and the 41 is read afresh as "A".
    for (int k = 0; k < need && pos + len < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[pos + len]);
        if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
        ++len;
    }
    return len;
}

void append_repaired(std::string& out, std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (decode_utf8(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            // Restarts from the saved position, whatever the failed decode did to pos. The run is
            // at least 1 byte, so the loop always advances.
            pos = start + invalid_run(bytes, start);
            out.append(replacement_char);
        }
    }
}

}  // namespace

// Reads the files into a Tokenizer; its own class so the steps can share state.
class TokenizerLoader {
public:
    explicit TokenizerLoader(const fs::path& folder) : _folder(folder) {}

    // Each step uses what earlier ones left in _out and the loader's fields, so the order matters.
    // The result is moved out, which makes a loader good for one call.
    Tokenizer load() {
        _fast = read_json(_folder / "tokenizer.json");
        read_vocab();
        read_added();
        read_special_names();
        classify();
        build_bpe();
        find_special();
        return std::move(_out);
    }

private:
    // Registers one token under its spelled name. Every token starts as regular, and classify()
    // corrects the kind later. If an id comes twice, the later name takes its slot while both
    // names still lead to the id.
    void put(const std::string& name, int id, const fs::path& file) {
        // The tables are indexed by id, so one absurd id would otherwise force a huge allocation.
        if (id < 0 || id > 10'000'000) {
            throw TokenizerError(file.string() + " gives " + name + " the id " + std::to_string(id));
        }
        // Ids may come in any order; the gaps this opens stay absent unless a later token fills
        // them.
        if (static_cast<std::size_t>(id) >= _out._pieces.size()) {
            _out._pieces.resize(id + 1);
            _out._kinds.resize(id + 1, Tokenizer::Kind::absent);
        }
        _out._pieces[id] = name;
        _out._kinds[id] = Tokenizer::Kind::regular;
        _out._by_name[name] = id;
    }

    void read_vocab() {
        const fs::path file = _folder / "vocab.json";
        json vocab = read_json(file).value_or(json());
        // tokenizer.json holds the same map under model.vocab and is consulted when vocab.json is
        // missing.
        if (vocab.is_null() && _fast) vocab = _fast->at("model").at("vocab");
        if (!vocab.is_object()) throw TokenizerError("the model folder has no vocab.json (looked in " +
                                                     _folder.string() + ")");
        try {
            for (const auto& [name, id] : vocab.items()) put(name, id.get<int>(), file);
        } catch (const json::exception& e) {
            throw TokenizerError(file.string() + " is not a map of tokens to ids: " + e.what());
        }
    }

    void read_added() {
        const fs::path file = _folder / "added_tokens.json";
        try {
            // The two sources are not merged: when added_tokens.json exists, the added_tokens list
            // in tokenizer.json is ignored, and _fast_special stays empty.
            if (auto added = read_json(file)) {
                for (const auto& [name, id] : added->items()) add(name, id.get<int>(), file);
            } else if (_fast) {
                for (const auto& t : _fast->at("added_tokens")) {
                    const std::string name = t.at("content").get<std::string>();
                    add(name, t.at("id").get<int>(), _folder / "tokenizer.json");
                    if (t.value("special", false)) _fast_special.push_back(name);
                }
            }
        } catch (const json::exception& e) {
            throw TokenizerError(file.string() + " is not a map of tokens to ids: " + e.what());
        }
    }

    void add(const std::string& name, int id, const fs::path& file) {
        put(name, id, file);
        // put() has just marked the token regular, so its id is noted here for classify() to give
        // it its real kind.
        _added.push_back(id);
    }

    void read_special_names() {
        const fs::path file = _folder / "special_tokens_map.json";
        const auto map = read_json(file);
        if (!map) {
            // This set may be empty too, in which case classify() judges by the shape of the name.
            _special_names.insert(_fast_special.begin(), _fast_special.end());
            return;
        }
        // An entry is either the name itself or an object with the name under "content"; other
        // forms are passed over.
        auto take = [&](const json& entry) {
            if (entry.is_string()) _special_names.insert(entry.get<std::string>());
            else if (entry.is_object() && entry.contains("content")) {
                _special_names.insert(entry.at("content").get<std::string>());
            }
        };
        try {
            for (const auto& [key, value] : map->items()) {
                if (value.is_array()) {
                    for (const auto& e : value) take(e);
                } else {
                    take(value);
                }
            }
        } catch (const json::exception& e) {
            throw TokenizerError(file.string() + " is not a map of special tokens: " + e.what());
        }
    }

    // Settles the kind of each token and then turns regular spellings into raw bytes. The marking
    // has to come first, because it compares names as the files spell them.
    void classify() {
        const bool names_known = !_special_names.empty();
        auto mark = [&](int id) {
            const std::string& name = _out._pieces[id];
            // The timestamp test goes first, so a timestamp that is also listed as special still
            // becomes a timestamp.
            if (looks_like_timestamp(name)) {
                _out._kinds[id] = Tokenizer::Kind::timestamp;
            } else if (names_known ? _special_names.contains(name) : looks_like_control(name)) {
                _out._kinds[id] = Tokenizer::Kind::special;
            } else {
                _out._kinds[id] = Tokenizer::Kind::added;
            }
        };
        for (int id : _added) mark(id);
        // Special tokens the vocabulary itself holds (<|endoftext|> in vocab.json).
        for (const auto& name : _special_names) {
            if (auto it = _out._by_name.find(name); it != _out._by_name.end()) {
                // Added tokens were marked above; this leaves them alone and catches the ones
                // known from the vocabulary.
                if (_out._kinds[it->second] == Tokenizer::Kind::regular) mark(it->second);
            }
        }
        // Regular tokens are spelled through the byte mapping; keep their raw bytes.
        const ByteLevel bytes;
        for (std::size_t id = 0; id < _out._pieces.size(); ++id) {
            if (_out._kinds[id] != Tokenizer::Kind::regular) continue;
            auto raw = bytes.to_bytes(_out._pieces[id]);
            if (!raw) {
                // Outside the byte mapping: not a token BPE can produce; kept as written.
                _out._kinds[id] = Tokenizer::Kind::added;
                continue;
            }
            // Only _pieces changes. _by_name keeps the spelled form, which token_id() and
            // regular_id() look up.
            _out._pieces[id] = std::move(*raw);
        }
    }

    // Finds a token BPE may use. Added, special and timestamp tokens give -1 like unknown names,
    // which keeps control tokens out of the byte table and the merges.
    int regular_id(const std::string& spelled) const {
        const auto it = _out._by_name.find(spelled);
        if (it == _out._by_name.end() || _out._kinds[it->second] != Tokenizer::Kind::regular) return -1;
        return it->second;
    }

    std::vector<std::string> merge_lines() const {
        std::vector<std::string> lines;
        if (const auto text = read_file(_folder / "merges.txt")) {
            std::istringstream in(*text);
            std::string line;
            while (std::getline(in, line)) {
                // Files with Windows line ends would otherwise carry the '\r' into the right half
                // of each pair, and its lookup would fail.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line.starts_with("#version")) continue;
                lines.push_back(std::move(line));
            }
            return lines;
        }
        if (!_fast) throw TokenizerError("the model folder has no merges.txt (looked in " + _folder.string() + ")");
        for (const auto& m : _fast->at("model").at("merges")) {
            // tokenizer.json may write a merge as "a b" or as ["a", "b"]; both become the line
            // form that build_bpe() splits.
            if (m.is_string()) lines.push_back(m.get<std::string>());
            else lines.push_back(m.at(0).get<std::string>() + " " + m.at(1).get<std::string>());
        }
        return lines;
    }

    // Needs the kinds that classify() sets, since regular_id() rejects whatever is not regular.
    void build_bpe() {
        const ByteLevel bytes;
        std::array<int, 256> byte_tokens{};
        for (int b = 0; b < 256; ++b) {
            std::string spelled;
            append_utf8(spelled, bytes.to_char(static_cast<unsigned char>(b)));
            byte_tokens[b] = regular_id(spelled);
            // Any input byte must have a token to start from, so a single gap in the 256 is fatal.
            if (byte_tokens[b] < 0) {
                throw TokenizerError((_folder / "vocab.json").string() + " lacks the token of byte " +
                                     std::to_string(b));
            }
        }
        std::vector<Bpe::Merge> merges;
        for (const std::string& line : merge_lines()) {
            const auto space = line.find(' ');
            // Rejects a line with no space, or with nothing before or after the first one: "ab", "
            // b" and "a " all fail.
            if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
                throw TokenizerError((_folder / "merges.txt").string() + " has a line that is not a pair: " + line);
            }
            const std::string left = line.substr(0, space), right = line.substr(space + 1);
            const int l = regular_id(left), r = regular_id(right), m = regular_id(left + right);
            // A merge whose parts or result the vocabulary lacks can never apply.
            if (l < 0 || r < 0 || m < 0) continue;
            // Skipped lines leave no gap, and the merges that stay keep the order of the file.
            merges.push_back({l, r, m});
        }
        _out._bpe = std::make_unique<Bpe>(byte_tokens, merges);
    }

    void find_special() {
        auto id = [&](std::string_view name) {
            const auto found = _out.token_id(name);
            return found ? *found : -1;
        };
        SpecialTokens& s = _out._special;
        s.end_of_text = id("<|endoftext|>");
        s.start_of_transcript = id("<|startoftranscript|>");
        s.start_of_prev = id("<|startofprev|>");
        s.transcribe = id("<|transcribe|>");
        s.translate = id("<|translate|>");
        s.no_timestamps = id("<|notimestamps|>");
        s.no_speech = id("<|nospeech|>");
        if (s.no_speech < 0) s.no_speech = id("<|nocaptions|>");
        s.timestamp_begin = id("<|0.00|>");
        // Covers files that do not list the timestamps: they are taken to follow <|notimestamps|>
        // directly, so an id of 50363 there gives 50364 as the first.
        if (s.timestamp_begin < 0 && s.no_timestamps >= 0) s.timestamp_begin = s.no_timestamps + 1;
        // These two are required; the other ids may stay -1, so their users must check.
        if (s.end_of_text < 0 || s.start_of_transcript < 0) {
            throw TokenizerError("the tokenizer files in " + _folder.string() +
                                 " define no <|endoftext|> or <|startoftranscript|> token");
        }
    }

    fs::path _folder;
    std::optional<json> _fast;
    // Ids from the added-token source, in file order, waiting for classify().
    std::vector<int> _added;
    // Names flagged special in tokenizer.json, used when special_tokens_map.json is missing.
    std::vector<std::string> _fast_special;
    std::unordered_set<std::string> _special_names;
    Tokenizer _out;
};

// Defaulted here and not in the header, where Bpe is an incomplete type that the unique_ptr could
// not destroy.
Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::load(const std::filesystem::path& folder) { return TokenizerLoader(folder).load(); }

// Ids out of range count as absent, so callers may index _pieces after any other answer.
Tokenizer::Kind Tokenizer::kind(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= _kinds.size()) return Kind::absent;
    return _kinds[id];
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
    std::vector<int> ids;
    for (std::string_view piece : split_words(text)) _bpe->encode(piece, ids);
    return ids;
}

std::string Tokenizer::decode(std::span<const int> ids, bool skip_special) const {
    std::string out;
    std::string bytes;  // regular tokens since the last control token
    // Must run before anything else is written to out, or text would come out of order. Waiting
    // this long is what lets E2 82 in one token and AC in the next form one character.
    auto flush = [&] {
        append_repaired(out, bytes);
        bytes.clear();
    };
    for (int id : ids) {
        switch (kind(id)) {
            case Kind::absent:
                break;
            case Kind::regular:
                bytes += _pieces[id];
                break;
            case Kind::added:
                flush();
                // Added tokens are text, so skip_special does not drop them.
                append_repaired(out, _pieces[id]);
                break;
            case Kind::special:
            case Kind::timestamp:
                // No flush on this path: the bytes on either side of a skipped token are joined as
                // if it were not there.
                if (skip_special) break;
                flush();
                out += _pieces[id];
                break;
        }
    }
    flush();
    return out;
}

std::optional<int> Tokenizer::token_id(std::string_view token) const {
    const auto it = _by_name.find(std::string(token));
    if (it == _by_name.end()) return std::nullopt;
    return it->second;
}

// The absent test also guards the index. A regular token's bytes can be a fragment of a character,
// so the result need not be valid UTF-8.
std::string Tokenizer::token_text(int id) const {
    return kind(id) == Kind::absent ? std::string() : _pieces[id];
}

bool Tokenizer::is_special(int id) const { return kind(id) == Kind::special; }

bool Tokenizer::is_timestamp(int id) const {
    if (kind(id) == Kind::timestamp) return true;
    // Older files leave the timestamps out of the vocabulary: every id from the first on.
    return _special.timestamp_begin >= 0 && id >= _special.timestamp_begin;
}

}  // namespace qm::whisper

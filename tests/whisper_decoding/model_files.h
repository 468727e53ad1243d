#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qm::test {

// openai/whisper-tiny's tokenizer and generation files, fetched once from the hub (or its
// cache, $HF_ENDPOINT) into the build tree and reused; fails the test when unreachable.
std::filesystem::path tiny_tokenizer_folder();

// A made-up model folder with a small vocabulary: the 256 byte tokens, `words` (each merged
// from its bytes), then the control tokens at ids unlike any real model's. Removed on
// destruction.
class SyntheticModel {
public:
    explicit SyntheticModel(bool multilingual = true, std::vector<std::string> words = {" yes", " no", " the", " cat"});
    ~SyntheticModel();
    SyntheticModel(const SyntheticModel&) = delete;
    SyntheticModel& operator=(const SyntheticModel&) = delete;

    const std::filesystem::path& folder() const { return _folder; }
    int id(const std::string& token) const { return _ids.at(token); }  // "<|en|>", " cat", "a"
    int vocab_size() const { return _vocab_size; }

private:
    std::filesystem::path _folder;
    std::map<std::string, int> _ids;
    int _vocab_size = 0;
};

}  // namespace qm::test

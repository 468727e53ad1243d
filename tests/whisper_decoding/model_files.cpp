/*
 * Supplies model folders to the tokenizer and search tests, one real and one made up. The real one
 * is a cache: a file not yet there is downloaded under a temporary name and renamed into place, so
 * later runs need no network. The made-up one writes the same five files from a small vocabulary,
 * numbering tokens in the order they are added and keeping that numbering, so tests can ask for an
 * id by its text. The real folder stays on disk, the made-up one lives as long as its object.
 */
#include "model_files.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/utf8.h"
#include "support/files.h"
#include "whisper/byte_level.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::ofstream*>(out)->write(data, static_cast<std::streamsize>(size * count));
    return size * count;
}

// Downloads url to target through a temporary file, so parallel tests never see half a file.
std::string fetch(const std::string& url, const fs::path& target) {
    // The process id keeps test processes that fetch the same file at once from writing into each
    // other's part.
    const fs::path part = target.string() + ".part" + std::to_string(::getpid());
    long status = 0;
    CURLcode code;
    {
        // The inner scope closes the stream, which flushes it, before the part is renamed or
        // removed below.
        std::ofstream out(part, std::ios::binary);
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
    }
    // Both checks are needed: a 404 page arrives with CURLE_OK, and a broken connection may come
    // after a 200.
    if (code != CURLE_OK || status != 200) {
        fs::remove(part);
        return url + ": " + (code != CURLE_OK ? curl_easy_strerror(code) : "HTTP " + std::to_string(status));
    }
    fs::rename(part, target);
    return {};
}

}  // namespace

fs::path tiny_tokenizer_folder() {
    const fs::path folder = fs::path(QM_WHISPER_TEST_CACHE) / "openai--whisper-tiny";
    fs::create_directories(folder);
    const char* endpoint = std::getenv("HF_ENDPOINT");
    const std::string base = std::string(endpoint && *endpoint ? endpoint : "https://huggingface.co") +
                             "/openai/whisper-tiny/resolve/main/";
    for (const char* file : {"vocab.json", "merges.txt", "added_tokens.json", "special_tokens_map.json",
                             "generation_config.json"}) {
        // Existence alone decides, so a file that changes on the hub is picked up only once the
        // cached one is deleted.
        if (fs::exists(folder / file)) continue;
        const std::string error = fetch(base + file, folder / file);
        if (!error.empty()) {
            // Non-fatal: the folder is returned even so, and callers have to look at HasFailure()
            // before loading from it.
            ADD_FAILURE() << "could not fetch openai/whisper-tiny's " << file << " (" << error << ")";
            break;
        }
    }
    return folder;
}

SyntheticModel::SyntheticModel(bool multilingual, std::vector<std::string> words) {
    std::random_device seed;
    _folder = fs::temp_directory_path() / ("qm-synthetic-model-" + std::to_string(seed()));
    const whisper::ByteLevel bytes;
    // JSON strings must be valid UTF-8, which a lone byte such as 0xC3 isn't, so the files hold
    // the character ByteLevel gives for each byte while _ids is keyed by the raw bytes.
    auto spell = [&](const std::string& raw) {
        std::string s;
        for (unsigned char c : raw) append_utf8(s, bytes.to_char(c));
        return s;
    };
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    int next = 0;
    auto add = [&](const std::string& raw) {
        if (_ids.contains(raw)) return;
        _ids[raw] = next;
        vocab[spell(raw)] = next++;
    };
    // Bytes go first, so each byte's id is its own value: "#" is 35 and a space 32.
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    std::string merges = "#version: 0.2\n";
    for (const std::string& word : words) {
        // Each longer prefix of a word becomes a token with its own merge line. " yes" merges " "
        // with "y", " y" with "e" and " ye" with "s", which adds ids 256, 257 and 258.
        std::string joined(1, word[0]);
        for (std::size_t i = 1; i < word.size(); ++i) {
            merges += spell(joined) + " " + spell(std::string(1, word[i])) + "\n";
            joined += word[i];
            add(joined);
        }
    }
    nlohmann::ordered_json added = nlohmann::ordered_json::object();
    nlohmann::json special = nlohmann::json::array();
    for (const char* name : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|fr|>", "<|translate|>",
                             "<|transcribe|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"}) {
        _ids[name] = next;
        added[name] = next++;
        special.push_back(name);
    }
    for (const char* name : {"<|0.00|>", "<|0.02|>", "<|0.04|>"}) {
        _ids[name] = next;
        added[name] = next++;
    }
    // 280 with the default words: 256 bytes, 11 word prefixes, 10 control tokens and 3 timestamps.
    _vocab_size = next;
    write_all(_folder / "vocab.json", vocab.dump());
    write_all(_folder / "merges.txt", merges);
    write_all(_folder / "added_tokens.json", added.dump());
    write_all(_folder / "special_tokens_map.json",
              nlohmann::json{{"additional_special_tokens", special}, {"eos_token", "<|endoftext|>"}}.dump());
    nlohmann::json config{{"decoder_start_token_id", id("<|startoftranscript|>")},
                          {"eos_token_id", id("<|endoftext|>")},
                          {"no_timestamps_token_id", id("<|notimestamps|>")},
                          {"prev_sot_token_id", id("<|startofprev|>")},
                          {"suppress_tokens", {id("#")}},
                          {"begin_suppress_tokens", {id(" "), id("<|endoftext|>")}},
                          {"max_length", 448},
                          {"is_multilingual", multilingual}};
    if (multilingual) {
        config["lang_to_id"] = {{"<|en|>", id("<|en|>")}, {"<|de|>", id("<|de|>")}, {"<|fr|>", id("<|fr|>")}};
        config["task_to_id"] = {{"transcribe", id("<|transcribe|>")}, {"translate", id("<|translate|>")}};
    }
    write_all(_folder / "generation_config.json", config.dump());
}

SyntheticModel::~SyntheticModel() {
    std::error_code ignored;
    // The error_code overload reports instead of throwing; an exception leaving a destructor would
    // end the test program.
    fs::remove_all(_folder, ignored);
}

}  // namespace qm::test

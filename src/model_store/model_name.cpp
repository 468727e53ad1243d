/*
 * Sorts the model name a user gives into a local folder or a hub repository, looking only at the
 * text and never at disk or network. The forms are tried in a fixed order: a leading slash, a
 * built-in short name, then anything else holding a slash. A name that fits none of them ends in
 * ModelStoreError, whose text lists the accepted short names.
 */
#include "model_store/model_name.h"

#include "model_store/model_store.h"

#include <array>

namespace qm::model_store {
namespace {

constexpr std::array<std::string_view, 10> kWhisperNames = {
    "tiny", "tiny.en", "base", "base.en", "small", "small.en",
    "medium", "medium.en", "large-v3", "large-v3-turbo"};

constexpr std::size_t kMaxPartLength = 96;

// The size test must come first, since front() and back() are undefined on an empty view. Both
// ends must be alphanumeric, so ".", "-x" and "x_" all fail.
bool valid_part(std::string_view part) {
    if (part.empty() || part.size() > kMaxPartLength) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(part.front()) || !alnum(part.back())) return false;
    for (char c : part) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    // The cache folder joins the parts with "--"; a part holding it would be ambiguous.
    return part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos;
}

}  // namespace

bool valid_repo_id(std::string_view repo) {
    // Splits at the first slash only; "a/b/c" gives "a" and "b/c", and the second part fails
    // because a slash is not an accepted character.
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    return valid_part(repo.substr(0, slash)) && valid_part(repo.substr(slash + 1));
}

std::string known_model_names() {
    std::string names;
    for (auto name : kWhisperNames) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

ModelSource parse_model_name(const std::string& name) {
    ModelSource source;
    if (!name.empty() && name.front() == '/') {
        // Normalising is textual: "/models/a/../b" becomes "/models/b" without consulting symbolic
        // links.
        source.folder = std::filesystem::path(name).lexically_normal();
        return source;
    }
    for (auto known : kWhisperNames) {
        // The match is exact and case-sensitive, so "Tiny" falls through to the final error.
        if (name == known) {
            source.repo = "openai/whisper-" + name;
            return source;
        }
    }
    if (name.find('/') != std::string::npos) {
        if (!valid_repo_id(name))
            throw ModelStoreError(
                "Model \"" + name +
                "\" is not a valid hub repository: write owner/name (letters, digits, \".\", "
                "\"_\" and \"-\"), or give the absolute path of a folder holding the files");
        source.repo = name;
        return source;
    }
    throw ModelStoreError("Unknown model \"" + name + "\": use one of " + known_model_names() +
                          ", a hub repository (owner/name) or the absolute path of a folder "
                          "holding the model's files");
}

}  // namespace qm::model_store

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::model_store {

// Where a model name points: a hub repository ("owner/name") or a folder of the user's own.
struct ModelSource {
    std::string repo;                           // set for the hub
    std::optional<std::filesystem::path> folder;  // set for a folder
};

// "tiny", "base.en"... → openai/whisper-<name>; "owner/name" → that repository; an absolute
// path → a folder. Throws ModelStoreError for anything else, a hostile repository name
// included.
ModelSource parse_model_name(const std::string& name);

// "owner/name", each part 1 to 96 of [A-Za-z0-9._-], starting with a letter or digit, with
// no "--" or "..": such a name maps to exactly one folder of the cache and cannot leave it.
bool valid_repo_id(std::string_view repo);

// The short names that stand for openai/whisper-<name>, comma separated, for messages.
std::string known_model_names();

}  // namespace qm::model_store

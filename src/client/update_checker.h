#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qm {

// A release newer than the running program.
struct ReleaseInfo {
    std::string version;        // the tag without its leading lower-case "v"s
    std::string tag_name;       // the tag as the server gives it
    std::string release_notes;  // the release's body
    std::string download_url;   // the release's web page
};

// Asks a Gitea server for the latest release of one repository and compares its version
// with the running one by PEP 440.
class UpdateChecker {
public:
    // (newer release, error): (release, none), (none, none) for "up to date", (none, text).
    using Outcome = std::pair<std::optional<ReleaseInfo>, std::optional<std::string>>;
    using Callback = std::function<void(const Outcome&)>;

    UpdateChecker(std::string current_version, std::string gitea_url = "", std::string owner = "",
                  std::string repo = "", int timeout = 10);

    bool is_configured() const;
    // Never throws: every failure becomes an error text.
    Outcome check_for_update() const;
    // Runs the check on a new thread and calls `callback` there with the outcome. The
    // caller owns the returned thread and must join it (the checker is copied into it).
    std::thread check_for_update_async(Callback callback) const;

    // The release API URL for the latest release.
    std::string latest_release_url() const;

    std::string current_version;
    std::string gitea_url;  // without trailing "/"
    std::string owner;
    std::string repo;
    int timeout;
    // When raised, abandons a check still waiting (the process is ending).
    const std::atomic<bool>* cancel = nullptr;
};

}  // namespace qm

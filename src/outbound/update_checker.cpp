#include "outbound/update_checker.h"

#include "outbound/http_client.h"
#include "outbound/pep440.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace qm {
namespace {

// A release object: its notes and its list of assets, with room to spare.
constexpr std::size_t kMaxReleaseAnswer = 1024 * 1024;

// A failure of the HTTP exchange itself (status, URL, body), as opposed to a later one.
struct RequestFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Missing, null and non-object input give an empty text; a value that is not a string is returned
// as its JSON text, so 5 gives "5".
std::string member_text(const nlohmann::ordered_json& body, const char* name) {
    if (!body.is_object()) return "";
    const auto it = body.find(name);
    if (it == body.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

UpdateChecker::UpdateChecker(std::string current_version_, std::string gitea_url_, std::string owner_,
                             std::string repo_, int timeout_)
    : current_version(std::move(current_version_)),
      gitea_url(std::move(gitea_url_)),
      owner(std::move(owner_)),
      repo(std::move(repo_)),
      timeout(timeout_) {
    while (!gitea_url.empty() && gitea_url.back() == '/') gitea_url.pop_back();
}

bool UpdateChecker::is_configured() const { return !gitea_url.empty() && !owner.empty() && !repo.empty(); }

std::string UpdateChecker::latest_release_url() const {
    return gitea_url + "/api/v1/repos/" + owner + "/" + repo + "/releases/latest";
}

UpdateChecker::Outcome UpdateChecker::check_for_update() const {
    if (!is_configured()) return {std::nullopt, "Update checking not configured"};
    try {
        HttpRequest request;
        request.url = latest_release_url();
        request.headers.emplace_back("Accept", "application/json");
        request.connect_timeout = std::chrono::seconds(timeout);
        request.read_timeout = std::chrono::seconds(timeout);
        request.cancel = cancel;
        // A release host may move its API; it carries no secret, but it stays on its host.
        request.redirects = Redirects::same_host;
        // A release object with its notes and its list of assets.
        request.max_body = kMaxReleaseAnswer;
        const HttpResponse response = HttpClient::perform(request);
        if (response.failure == HttpFailure::timeout) return {std::nullopt, "Connection timed out"};
        if (response.failure == HttpFailure::connection) return {std::nullopt, "Could not connect to server"};
        if (response.failure != HttpFailure::none) return {std::nullopt, "Request failed: " + response.error};
        if (response.status == 404) return {std::nullopt, "No releases found"};
        if (response.status >= 400) {
            const char* kind = response.status >= 500 ? " Server Error" : " Client Error";
            return {std::nullopt, "Request failed: " + std::to_string(response.status) + kind + " for url: " + request.url};
        }
        nlohmann::ordered_json body;
        try {
            body = parse_json_body(response.body);
        } catch (const std::exception& e) {
            return {std::nullopt, std::string("Request failed: ") + e.what()};
        }

        // An answer that is not a release object is a fault of the answer, not an empty tag:
        // a numeric tag must not pass for a version.
        if (!body.is_object()) throw std::runtime_error("the release answer is not a JSON object");
        std::string tag;
        if (const auto it = body.find("tag_name"); it != body.end()) {
            if (!it->is_string()) throw std::runtime_error("the release's tag_name is not a text");
            tag = it->get<std::string>();
        }
        const std::string version = tag.substr(std::min(tag.find_first_not_of('v'), tag.size()));
        if (version.empty()) return {std::nullopt, "Invalid release tag"};
        try {
            const Pep440Version current(current_version);
            const Pep440Version latest(version);
            if (!(latest > current)) return {std::nullopt, std::nullopt};
        } catch (const InvalidVersion& e) {
            return {std::nullopt, std::string("Invalid version format: ") + e.what()};
        }
        return {ReleaseInfo{version, tag, member_text(body, "body"), member_text(body, "html_url")}, std::nullopt};
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("Error checking for updates: ") + e.what()};
    }
}

std::thread UpdateChecker::check_for_update_async(Callback callback) const {
    // The thread works on a copy, so this object may be destroyed while it runs, but the flag
    // behind cancel must outlive the thread. The caller has to join or detach the returned thread.
    // The callback runs on that thread, where an escaping exception ends the program.
    return std::thread([checker = *this, callback = std::move(callback)] {
        const Outcome outcome = checker.check_for_update();
        if (callback) callback(outcome);
    });
}

}  // namespace qm

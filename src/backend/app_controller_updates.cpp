/*
 * Asks the configured release server for a release to offer, answers in JSON, and keeps the list
 * of versions to skip. A check reads server, owner and repository from the settings, runs the
 * checker, records the time, and then turns the outcome into a reply. Skipping only adds to a
 * stored list; the next check reads that list and marks the release instead of hiding it.
 */
#include "backend/app_controller.h"

#include "client/update_checker.h"
#include "version.h"

#include <ctime>
#include <exception>
#include <iomanip>
#include <sstream>

namespace qm {
namespace {

// Local time as YYYY-MM-DDTHH:MM:SS.ffffff, without the fraction when it is zero.
std::string iso_local_timestamp(Clock::time_point when) {
    // Division rounds toward zero, so a time before 1970 needs the correction below: -1
    // microsecond first gives second 0 and fraction -1, then second -1 and fraction 999999.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream out;
    out << std::put_time(&local, "%Y-%m-%dT%H:%M:%S");
    // Padded to six digits, as 5000 microseconds must print as .005000 and not as .5000.
    if (fraction != 0) out << '.' << std::setw(6) << std::setfill('0') << fraction;
    return out.str();
}

std::string setting_text(const Config& config, std::string_view path, const std::string& fallback) {
    const auto value = config.get(path, fallback);
    // A value of another type becomes empty text instead of throwing, and check_for_updates() then
    // answers that checking is not configured.
    return value.is_string() ? value.get<std::string>() : "";
}

bool in_list(const nlohmann::ordered_json& list, const std::string& text) {
    // A setting that is not a list contains nothing, and entries that are not strings are passed
    // over, so a damaged list cannot fail the whole check.
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
        if (entry.is_string() && entry.get<std::string>() == text) return true;
    }
    return false;
}

}  // namespace

AppController::Json AppController::check_for_updates() {
    try {
        // The built-in tree holds the maker's release server.
        const std::string gitea_url = setting_text(*config_, "updates.gitea_url",
                                                   Config::_get_default_config()["updates"]["gitea_url"]);
        const std::string owner = setting_text(*config_, "updates.owner", "tarnwick");
        const std::string repo = setting_text(*config_, "updates.repo", "quillmere");
        if (gitea_url.empty() || owner.empty() || repo.empty()) {
            return Json{{"available", false}, {"error", "Update checking not configured"}};
        }
        UpdateChecker checker(kVersion, gitea_url, owner, repo);
        checker.cancel = outbound_cancel();
        const auto [release, error] = checker.check_for_update();
        // Written before the outcome is looked at, so a check that came back with an error also
        // counts as the last one; an exception from the checker skips this line.
        config_->set("updates.last_check", iso_local_timestamp(Clock::now()));
        if (release) {
            Json result;
            result["available"] = true;
            result["version"] = release->version;
            result["download_url"] = release->download_url;
            result["release_notes"] = release->release_notes;
            // A skipped release still has "available" true; the reader of the reply decides from
            // this flag whether to show it.
            result["skipped"] = in_list(config_->get("updates.skipped_versions", Json::array()), release->version);
            return result;
        }
        if (error) return Json{{"available", false}, {"error", *error}};
        return Json{{"available", false}, {"current_version", kVersion}};
    } catch (const std::exception& e) {
        return Json{{"available", false}, {"error", e.what()}};
    }
}

void AppController::skip_version(const std::string& version) {
    Json skipped = config_->get("updates.skipped_versions", Json::array());
    // A stored value that is not a list is replaced by an empty one, since push_back on a text or
    // number would throw. A version already listed returns before the write.
    if (!skipped.is_array()) skipped = Json::array();
    if (in_list(skipped, version)) return;
    skipped.push_back(version);
    config_->set("updates.skipped_versions", std::move(skipped));
}

}  // namespace qm

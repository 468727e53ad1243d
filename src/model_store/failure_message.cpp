/*
 * Turns a failure kind into one text for the user. failure_message picks the sentence by kind and
 * puts the error's own detail inside it; offline_message words the case where downloads are not
 * allowed. Both fall back on folder_advice when the hub cannot be used, since a local folder needs
 * no download.
 */
#include "model_store/failure_message.h"

#include "model_store/model_files.h"

namespace qm::model_store {
namespace {

std::string folder_advice() {
    return "put the model's files (" + required_file_names() +
           ") in a folder and set transcription.model to that folder's absolute path";
}

}  // namespace

std::string failure_message(const std::string& repo, const FetchError& error, const HubConfig& config) {
    const std::string model = "Model " + repo;
    const std::string fetch = model + " could not be fetched: ";
    const std::string detail = error.what();
    switch (error.kind()) {
        case FetchFailure::not_found:
            return model + " is not on the hub (" + config.endpoint + ": " + detail + ")";
        case FetchFailure::unauthorized:
            // With a token configured, a bare request to set one would mislead, so the text says
            // that the present one was refused.
            if (config.token)
                return model + " needs a token (set HF_TOKEN): " + config.endpoint +
                       " refused the one in HF_TOKEN (" + detail + ")";
            return model + " needs a token (set HF_TOKEN): " + config.endpoint + " answered " + detail;
        case FetchFailure::unreachable:
            return fetch + "could not reach " + config.endpoint + " (" + detail + "). Without the hub, " +
                   folder_advice();
        case FetchFailure::interrupted:
            return fetch + "the connection to " + config.endpoint + " broke off (" + detail +
                   "); the next try resumes the download";
        case FetchFailure::disk_full:
            return fetch + detail + "; free some space and try again";
        case FetchFailure::corrupt:
            return fetch + "the download was corrupt (" + detail + ")";
        case FetchFailure::bad_answer:
            return fetch + "a bad answer from " + config.endpoint + ": " + detail;
        case FetchFailure::http_status:
            return fetch + config.endpoint + " answered " + detail;
        case FetchFailure::cancelled:
            return "Download of model " + repo + " cancelled; the next try resumes it";
        case FetchFailure::local:
            return fetch + detail;
    }
    // The switch has no default, so a compiler can warn about a FetchFailure added without a text;
    // this return covers a value outside the enumerators.
    return fetch + detail;
}

std::string offline_message(const std::string& repo, const HubConfig& config) {
    // offline is tested first, so HF_HUB_OFFLINE is named even if downloads are off as well.
    const std::string why = config.offline ? "HF_HUB_OFFLINE is set" : "downloads are off";
    return "Model " + repo + " is not in the model cache (" + config.cache_root.string() + ") and " + why +
           ": fetch it once with downloads on, or " + folder_advice();
}

}  // namespace qm::model_store

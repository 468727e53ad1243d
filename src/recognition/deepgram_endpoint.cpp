#include "recognition/deepgram_endpoint.h"

#include <nlohmann/json.hpp>

namespace qm {
namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string normalise_base(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (starts_with(url, "https://")) return "wss://" + url.substr(8);
    if (starts_with(url, "http://")) return "ws://" + url.substr(7);
    if (!starts_with(url, "ws://") && !starts_with(url, "wss://")) return "wss://" + url;
    return url;
}

}  // namespace

std::string managed_ws_url(const std::string& server_url) {
    return normalise_base(server_url) + "/ws/transcribe";
}

std::string byok_ws_url(const std::string& base_url, const std::string& model,
                        const std::string& language) {
    return normalise_base(base_url) + "/v1/listen?model=" + model + "&language=" + language +
           "&interim_results=true&punctuate=true&smart_format=true&encoding=linear16"
           "&sample_rate=16000&channels=1";
}

std::string managed_auth_message(const std::string& token, const std::string& model,
                                 const std::string& language) {
    nlohmann::ordered_json config{{"model", model},       {"language", language},
                                  {"sample_rate", 16000}, {"channels", 1},
                                  {"encoding", "linear16"}, {"interim_results", true}};
    nlohmann::ordered_json message{{"type", "auth"}, {"token", token}, {"config", config}};
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string redact_address(const std::string& url) {
    const auto scheme_end = url.find("://");
    const auto start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

}  // namespace qm

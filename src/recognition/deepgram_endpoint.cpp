/*
 * Builds the texts a streaming recognition connection needs: the WebSocket address of either mode,
 * the JSON of the auth and Configure messages, and a masked address for logs. Both address
 * builders pass their base through normalise_base, and the prefix of the model name decides
 * whether terms are left out, sent as `keyterm` or sent as `keywords`. Nothing is remembered
 * between calls, so they can come in any order.
 */
#include "recognition/deepgram_endpoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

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
                        const std::string& language, const RecognitionVocabulary& vocabulary) {
    std::string url = normalise_base(base_url) + "/v1/listen?model=" + percent_encode(model) +
                      "&language=" + percent_encode(language) +
                      "&interim_results=true&punctuate=true&smart_format=true&encoding=linear16"
                      "&sample_rate=16000&channels=1";
    if (vocabulary.profanity_filter) url += "&profanity_filter=true";
    if (!model_takes_terms(model)) return url;
    const bool keyterms = model_takes_keyterms(model);
    for (const auto& term : vocabulary.terms) {
        // A blank term would add a parameter with nothing to recognise.
        if (term.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        if (keyterms) {
            url += "&keyterm=" + percent_encode(term);
        } else {
            // `keywords` reads TERM:BOOST, so a colon inside the term would be taken for a boost.
            std::string keyword = term;
            // Encoding alone would not help, since %3A decodes back to a colon: "a:2" is sent as
            // "a%202".
            std::replace(keyword.begin(), keyword.end(), ':', ' ');
            url += "&keywords=" + percent_encode(keyword);
        }
    }
    return url;
}

std::string percent_encode(std::string_view value) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // std::isalnum is undefined for negative values, and a negative char would also index kHex
        // out of range.
        const auto c = static_cast<unsigned char>(ch);
        // The 0x80 limit keeps the result independent of the locale. UTF-8 text is encoded byte by
        // byte, so the two bytes C3 A9 give "%C3%A9".
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += ch;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool model_takes_terms(const std::string& model) { return !starts_with(model, "whisper"); }

bool model_takes_keyterms(const std::string& model) { return starts_with(model, "nova-3"); }

std::string configure_keyterms_message(const std::vector<std::string>& terms) {
    nlohmann::ordered_json message{{"type", "Configure"}, {"keyterms", terms}};
    // The `replace` handler substitutes U+FFFD for invalid UTF-8; the default handler would throw.
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

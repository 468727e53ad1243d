#include "translation/cloud_call.h"

#include "translation/text_hygiene.h"

#include <algorithm>
#include <ctime>

namespace qm::translation::cloud {
namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
// Longer than any deadline: a request that outlives its finals is abandoned through
// `cancel`, not by this bound.
constexpr auto kReadTimeout = std::chrono::milliseconds(10000);
// Upper bound for a wait the service asks for, so that one header cannot hold translation back for
// hours.
constexpr auto kMaxRetryAfter = std::chrono::minutes(10);

// An answer holds one translation per text, each at most kMaxGrowth times its original
// (below), JSON-escaped at worst twice over, plus the service's own members: a few times
// the request is all an honest answer needs.
constexpr std::size_t kAnswerFactor = 8;
constexpr std::size_t kAnswerSlack = 16 * 1024;

// A translation longer than this many times its original (plus a few words' worth, for
// short texts) is no translation of it.
constexpr std::size_t kMaxGrowth = 4;
constexpr std::size_t kGrowthSlack = 64;

// Gives the time left until the date, or zero when it has already passed.
std::optional<std::chrono::milliseconds> parse_http_date(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole text must match; trailing characters make the date unreadable.
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, which GMT dates need; mktime would shift them by the local
    // time zone.
    const std::time_t when = timegm(&tm);
    const auto delta = std::chrono::system_clock::from_time_t(when) - std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(delta, std::chrono::system_clock::duration::zero()));
}

}  // namespace

HttpResponse post_json(const std::string& url, const Headers& headers, const std::string& body,
                       const std::atomic<bool>* cancel) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.connect_timeout = kConnectTimeout;
    request.read_timeout = kReadTimeout;
    request.cancel = cancel;
    request.max_body = kAnswerFactor * body.size() + kAnswerSlack;
    return HttpClient::perform(request);
}

std::optional<TranslationAnswer> transport_failure(const HttpResponse& response) {
    TranslationAnswer answer;
    answer.outcome = Outcome::failed;
    // A redirect is never followed (the key would go with it): it comes back as a failure.
    if (response.status >= 300 && response.status < 400) {
        const auto location = response.header("Location");
        answer.message = "The translation service redirected to " +
                         (location ? "'" + *location + "'" : std::string("another address")) +
                         " and it was not followed";
        return answer;
    }
    if (response.failure == HttpFailure::too_large) {
        answer.message = "The translation service's answer was refused: " + response.error;
        return answer;
    }
    if (!response.ok()) {
        answer.message = "The translation service did not answer: " + response.error;
        return answer;
    }
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response) {
    const auto value = response.header("Retry-After");
    if (!value || value->empty()) return std::nullopt;
    std::optional<std::chrono::milliseconds> wait;
    // Digits alone are seconds: "120" gives two minutes, while "3600" is cut to the ten-minute cap
    // below.
    if (value->find_first_not_of("0123456789") == std::string::npos) {
        // Bounding the length keeps std::stol from throwing out_of_range on a huge number.
        if (value->size() > 9) return kMaxRetryAfter;
        wait = std::chrono::seconds(std::stol(*value));
    } else {
        wait = parse_http_date(*value);
    }
    if (wait && *wait > kMaxRetryAfter) wait = kMaxRetryAfter;
    return wait;
}

TranslationAnswer status_failure(const HttpResponse& response, std::string message) {
    TranslationAnswer answer;
    // Only 429 and 5xx carry a wait: a 503 with Retry-After "20" becomes back_off with 20 s, a 404
    // becomes failed with none.
    const bool slow_down = response.status == 429 || response.status >= 500;
    answer.outcome = slow_down ? Outcome::back_off : Outcome::failed;
    if (message.empty()) message = "HTTP " + std::to_string(response.status);
    answer.message = std::move(message);
    if (slow_down) answer.retry_after = retry_after(response);
    return answer;
}

TranslationAnswer translated(std::vector<std::string> texts, const std::vector<std::string>& originals) {
    TranslationAnswer answer;
    if (texts.size() != originals.size()) {
        answer.outcome = Outcome::failed;
        answer.message = "The translation service answered " + std::to_string(texts.size()) +
                         " translations for " + std::to_string(originals.size()) + " texts";
        return answer;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].size() > kMaxGrowth * originals[i].size() + kGrowthSlack) {
            answer.outcome = Outcome::failed;
            answer.message = "The translation service answered " + std::to_string(texts[i].size()) +
                             " bytes for a text of " + std::to_string(originals[i].size()) +
                             "; the answer was refused";
            return answer;
        }
    }
    answer.outcome = Outcome::translated;
    for (auto& text : texts) text = tidy_translation(text);
    answer.texts = std::move(texts);
    return answer;
}

std::string endpoint(const std::string& base, const std::string& path) {
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out + path;
}

}  // namespace qm::translation::cloud

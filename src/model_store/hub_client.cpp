/*
 * Asks the hub what it knows of one file and turns the answer into a RemoteFile or a FetchError.
 * describe sends HEAD requests hop by hop, each built by request and run by run_transfer, until an
 * answer can go to read_metadata. How the transfer ended is looked at before the status, which is
 * why failures leave through two functions, fail_transfer and fail_status.
 */
#include "model_store/hub_client.h"

#include "core/text.h"
#include "model_store/fetch_error.h"
#include "model_store/hub_cache.h"

#include <charconv>

namespace qm::model_store {
namespace {

// The loop in describe counts from 0 through this value, so the first request plus ten redirects
// make at most 11 requests.
constexpr int kMaxHeadRedirects = 10;

// `"abc"`, `W/"abc"` → abc
std::string unquote_etag(std::string etag) {
    // The weak mark goes first so that the quote stands at the front for the next test. The size
    // test there keeps a lone quote from counting as both the opening and the closing one.
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// Gives no size, rather than a partial one, when the header is absent, empty, too large for 64
// bits or not digits to the end: "12a" stops at the "a" and yields nullopt.
std::optional<std::uint64_t> parse_size(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

bool carries_metadata(const HeaderList& headers) {
    return find_header(headers, "X-Repo-Commit") &&
           (find_header(headers, "X-Linked-Etag") || find_header(headers, "ETag"));
}

// Commit and etag become file names in the cache, so both must pass safe_cache_name before a
// RemoteFile leaves here.
RemoteFile read_metadata(const TransferResult& answer, const std::string& file, const std::string& url) {
    RemoteFile remote;
    remote.name = file;
    const auto commit = find_header(answer.headers, "X-Repo-Commit");
    if (!commit) throw FetchError(FetchFailure::bad_answer, "the hub named no commit (X-Repo-Commit) for " + file);
    if (!safe_cache_name(*commit))
        throw FetchError(FetchFailure::bad_answer, "the hub named an unusable commit for " + file);
    remote.commit = *commit;
    auto etag = find_header(answer.headers, "X-Linked-Etag");
    if (!etag) etag = find_header(answer.headers, "ETag");
    if (!etag) throw FetchError(FetchFailure::bad_answer, "the hub sent no ETag for " + file);
    // Unquoting has to come before the check, because a quote is not among the characters
    // safe_cache_name allows.
    remote.etag = unquote_etag(*etag);
    if (!safe_cache_name(remote.etag))
        throw FetchError(FetchFailure::bad_answer, "the hub sent an unusable ETag for " + file);
    remote.size = parse_size(find_header(answer.headers, "X-Linked-Size"));
    // A redirect's Content-Length is the length of the redirect's own body.
    if (!remote.size && answer.status >= 200 && answer.status <= 299)
        remote.size = parse_size(find_header(answer.headers, "Content-Length"));
    // For a redirect this is the next hop, not yet requested; for a 2xx answer it is the URL that
    // answered.
    remote.download_url = answer.status >= 300 && answer.status <= 399 ? answer.redirect : url;
    return remote;
}

}  // namespace

bool is_sha256(const std::string& etag) {
    if (etag.size() != 64) return false;
    for (char c : etag) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

HubClient::HubClient(HubConfig config, std::function<bool()> cancelled)
    : config_(std::move(config)), cancelled_(std::move(cancelled)) {}

TransferRequest HubClient::request(const std::string& url) const {
    TransferRequest request;
    request.url = url;
    request.connect_timeout = config_.connect_timeout;
    request.read_timeout = config_.read_timeout;
    request.cancelled = cancelled_;
    // Decided anew for each URL, so a hop in describe that leaves the endpoint's origin goes out
    // without the token.
    if (config_.token && same_origin(url, config_.endpoint))
        request.headers.push_back("Authorization: Bearer " + *config_.token);
    return request;
}

RemoteFile HubClient::describe(const std::string& repo, const std::string& revision,
                               const std::string& file) const {
    std::string url = config_.endpoint + "/" + repo + "/resolve/" + revision + "/" + file;
    for (int hops = 0; hops <= kMaxHeadRedirects; ++hops) {
        TransferRequest head = request(url);
        head.head = true;
        const TransferResult answer = run_transfer(head);
        if (answer.end != TransferEnd::complete) fail_transfer(answer, url);
        const bool redirect = answer.status >= 300 && answer.status <= 399;
        if (redirect && answer.redirect.empty())
            throw FetchError(FetchFailure::bad_answer, "the hub redirected " + file + " to nowhere");
        // A redirect that already carries commit and etag is the answer itself and is not
        // followed; one without them only leads to the next URL.
        if (redirect && !carries_metadata(answer.headers)) {
            url = answer.redirect;
            continue;
        }
        if (!redirect && (answer.status < 200 || answer.status > 299)) fail_status(answer, file);
        return read_metadata(answer, file, url);
    }
    throw FetchError(FetchFailure::bad_answer, "too many redirects for " + file);
}

void fail_status(const TransferResult& result, const std::string& file) {
    const std::string code = find_header(result.headers, "X-Error-Code").value_or("");
    const std::string status = std::to_string(result.status);
    // Tested before 401 and 403, so a 401 with the code RepoNotFound is reported as not_found, not
    // as unauthorized.
    if (result.status == 404 || code == "RepoNotFound" || code == "EntryNotFound")
        throw FetchError(FetchFailure::not_found, status + " for " + file);
    if (result.status == 401 || result.status == 403)
        throw FetchError(FetchFailure::unauthorized, status + " for " + file);
    throw FetchError(FetchFailure::http_status, "status " + status + " for " + file);
}

void fail_transfer(const TransferResult& result, const std::string& url) {
    switch (result.end) {
        case TransferEnd::cancelled:
            throw FetchError(FetchFailure::cancelled, "cancelled");
        case TransferEnd::unreachable:
            throw FetchError(FetchFailure::unreachable, result.error);
        case TransferEnd::timeout:
        case TransferEnd::broken:
            // Bytes already taken by on_body make the difference: none means unreachable, one or
            // more means interrupted. A HEAD has no body, so for describe both ends mean
            // unreachable.
            if (result.body_bytes == 0) throw FetchError(FetchFailure::unreachable, result.error);
            throw FetchError(FetchFailure::interrupted, result.error);
        default:
            throw FetchError(FetchFailure::bad_answer, result.error + " (" + url + ")");
    }
}

}  // namespace qm::model_store

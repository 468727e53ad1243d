/*
 * Downloads one blob through three layers. fetch_blob holds the lock and judges the finished
 * bytes, download_rest decides whether a failed transfer deserves another request, and
 * BlobDownload makes the requests and checks each answer before appending from it. The TempBlob is
 * the state they share: its size is both the progress made and the offset the next request asks
 * for. The total travels back up, from RemoteFile or else from an answer, for the final size
 * check.
 */
#include "model_store/blob_fetch.h"

#include "core/text.h"
#include "model_store/blob_lock.h"
#include "model_store/fetch_error.h"
#include "model_store/temp_blob.h"

#include <charconv>
#include <exception>
#include <system_error>

namespace qm::model_store {
namespace {

// One run follows at most ten redirects, so it makes at most eleven requests.
constexpr int kMaxGetRedirects = 10;
constexpr int kMaxResumes = 5;

// A size that cannot be read counts as absent: file_size then returns the largest uintmax_t, which
// matches no real size. Without an expected size, a regular file is enough.
bool blob_present(const std::filesystem::path& blob, const std::optional<std::uint64_t>& size) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(blob, ec)) return false;
    return !size || std::filesystem::file_size(blob, ec) == *size;
}

// The whole text must be digits: "12" gives 12, while "12a", "-1", an empty text and a value over
// 64 bits give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "bytes <first>-<last>/<total>" → first and total (total unknown as "*").
struct ContentRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parse_content_range(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    if (text.rfind("bytes ", 0) != 0) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    ContentRange range;
    const auto first = parse_number(text.substr(0, dash));
    if (!first || !parse_number(text.substr(dash + 1, slash - dash - 1))) return std::nullopt;
    range.first = *first;
    if (text.substr(slash + 1) != "*") {
        range.total = parse_number(text.substr(slash + 1));
        if (!range.total) return std::nullopt;
    }
    return range;
}

// One GET of the rest of the file, following redirects, appending to `temp`.
class BlobDownload {
public:
    BlobDownload(const HubClient& client, const RemoteFile& remote, TempBlob& temp, ProgressReporter& progress)
        : client_(client), remote_(remote), temp_(temp), progress_(progress), total_(remote.size) {}

    // The transfer's result; a failure of the file or the answer's form is rethrown.
    TransferResult run() {
        std::string url = remote_.download_url;
        for (int hops = 0; hops <= kMaxGetRedirects; ++hops) {
            // The request is built afresh for each hop, so the Range header has to be added again:
            // with 400 bytes held it asks for "bytes=400-".
            TransferRequest get = client_.request(url);
            if (temp_.size() > 0) get.headers.push_back("Range: bytes=" + std::to_string(temp_.size()) + "-");
            started_ = false;
            get.on_body = [this](long status, const HeaderList& headers, std::string_view data) {
                return on_body(status, headers, data);
            };
            TransferResult result = run_transfer(get);
            if (failure_) std::rethrow_exception(failure_);
            if (result.end == TransferEnd::complete && result.status >= 300 && result.status <= 399) {
                if (result.redirect.empty())
                    throw FetchError(FetchFailure::bad_answer, "a redirect to nowhere for " + remote_.name);
                url = result.redirect;
                continue;
            }
            if (result.end == TransferEnd::complete && !started_ && result.status >= 200 && result.status <= 299)
                start(result.status, result.headers);  // an empty body
            return result;
        }
        throw FetchError(FetchFailure::bad_answer, "too many redirects for " + remote_.name);
    }

    std::optional<std::uint64_t> total() const { return total_; }

private:
    bool on_body(long status, const HeaderList& headers, std::string_view data) {
        // The exception is kept here and rethrown by run() after run_transfer returns, so it does
        // not pass through the transfer code.
        try {
            if (!started_) start(status, headers);
            temp_.append(data);
            progress_.report(remote_.name, temp_.size(), total_.value_or(0));
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    // The answer's first bytes: does it continue the file where it stands?
    void start(long status, const HeaderList& headers) {
        started_ = true;
        const auto length = parse_number(find_header(headers, "Content-Length").value_or(""));
        if (status == 200) {
            // Appending a 200 answer to 400 held bytes would put the file's start after them, so
            // the temporary file is emptied first.
            if (temp_.size() > 0) temp_.truncate();  // the server sent the whole file again
            if (length && total_ && *length != *total_) wrong_size(*length);
            if (length && !total_) total_ = length;
            return;
        }
        if (status != 206)
            throw FetchError(FetchFailure::bad_answer, "status " + std::to_string(status) + " for " + remote_.name);
        // Content-Length covers just the part sent here, 600 for "bytes 400-999/1000", so the
        // total comes from Content-Range. A first position other than the held size would leave a
        // gap or an overlap.
        const auto range = parse_content_range(find_header(headers, "Content-Range"));
        if (!range || range->first != temp_.size())
            throw FetchError(FetchFailure::bad_answer, "a partial answer that does not continue " + remote_.name);
        if (range->total && total_ && *range->total != *total_) wrong_size(*range->total);
        if (range->total && !total_) total_ = range->total;
    }

    [[noreturn]] void wrong_size(std::uint64_t size) const {
        throw FetchError(FetchFailure::bad_answer, "wrong size for " + remote_.name + ": " + std::to_string(size) +
                                                       " bytes announced, " + std::to_string(*total_) + " expected");
    }

    const HubClient& client_;
    const RemoteFile& remote_;
    TempBlob& temp_;
    ProgressReporter& progress_;
    // Starts as the size in RemoteFile; when that is unknown, the first answer that announces a
    // total sets it.
    std::optional<std::uint64_t> total_;
    bool started_ = false;
    std::exception_ptr failure_;
};

// Fills `temp` to the end, resuming after a connection that broke with data on its way.
std::optional<std::uint64_t> download_rest(const HubClient& client, const RemoteFile& remote, TempBlob& temp,
                                           ProgressReporter& progress) {
    int resumes = 0;
    bool restarted = false;
    for (;;) {
        // A complete file left by an earlier try needs no request, and a range starting at its end
        // could not be satisfied.
        if (remote.size && temp.size() == *remote.size) return remote.size;
        BlobDownload download(client, remote, temp, progress);
        const TransferResult result = download.run();
        if (result.end == TransferEnd::complete) {
            if (result.status >= 200 && result.status <= 299) return download.total();
            if (result.status == 416 && temp.size() > 0 && !restarted) {
                // What the temporary file holds is longer than the file now: start over.
                temp.truncate();
                restarted = true;
                continue;
            }
            fail_status(result, remote.name);
        }
        const bool resumable = result.end == TransferEnd::broken || result.end == TransferEnd::timeout;
        // Only a try that delivered body bytes earns another, and at most five are granted, so the
        // sixth broken transfer ends in fail_transfer.
        if (resumable && result.body_bytes > 0 && resumes < kMaxResumes) {
            ++resumes;
            continue;
        }
        fail_transfer(result, remote.download_url);
    }
}

}  // namespace

void fetch_blob(const HubClient& client, const HubCache& cache, const RemoteFile& remote,
                ProgressReporter& progress) {
    const auto blob = cache.blob_path(remote.etag);
    if (blob_present(blob, remote.size)) return;
    BlobLock lock(cache.lock_path(remote.etag), client.cancel_poll());
    if (blob_present(blob, remote.size)) return;  // another process fetched it meanwhile

    TempBlob temp(cache.incomplete_path(remote.etag));
    // A leftover longer than the file cannot be a part of it. One of exactly the right size stays
    // and goes straight to the checks below.
    if (remote.size && temp.size() > *remote.size) temp.truncate();
    std::optional<std::uint64_t> total;
    try {
        total = download_rest(client, remote, temp, progress);
    } catch (const FetchError& error) {
        // What an answer of the wrong form delivered is not worth resuming.
        if (error.kind() == FetchFailure::bad_answer) temp.remove();
        throw;
    }
    if (total && temp.size() != *total) {
        const auto size = temp.size();
        temp.remove();
        throw FetchError(FetchFailure::bad_answer, "wrong size for " + remote.name + ": " + std::to_string(size) +
                                                       " bytes arrived, " + std::to_string(*total) + " expected");
    }
    // An etag of another form offers no hash to compare, so the size, if known, is then the sole
    // check.
    if (is_sha256(remote.etag)) {
        const std::string digest = temp.hex_digest();
        if (digest != ascii_lower(remote.etag)) {
            temp.remove();
            throw FetchError(FetchFailure::corrupt, remote.name + " has SHA-256 " + digest + ", the hub's is " +
                                                        ascii_lower(remote.etag));
        }
    }
    // Comes after the checks, because a blob at its final path is taken as finished by
    // blob_present, which looks at no hash.
    temp.move_to(blob);
    // Both numbers are the final size, so progress ends at full even when the total was unknown or
    // no request was made.
    progress.report(remote.name, temp.size(), temp.size());
}

}  // namespace qm::model_store

/*
 * Turns one queued caption into a JSON POST to the relay and records how it went. post() takes a
 * copy of the current font, builds the body with body_for(), sends it and waits for the answer,
 * then ends in record_success() or record_error() unless the cancel flag is up. The options are
 * fixed at construction, while the font and last error may change during a post and are therefore
 * reached through mutex_.
 */
#include "relay/relay_poster.h"

#include "core/console.h"
#include "outbound/http_client.h"
#include "core/json_limits.h"

#include <cmath>
#include <stdexcept>

namespace qm {
namespace {

// Rounds to the nearest millisecond, halves away from zero: 1500 microseconds gives 2, where a
// duration_cast would cut it to 1.
long long rounded_ms(std::chrono::steady_clock::duration elapsed) {
    return std::llround(std::chrono::duration<double, std::milli>(elapsed).count());
}

// "Server returned N", or the `error` member of a JSON object answer.
std::string refusal_text(const HttpResponse& response) {
    try {
        // Depth is checked before parsing; the throw lands in the catch below, so a too deep
        // answer ends as the plain status text, like one that is not JSON.
        if (json_nesting_exceeds(response.body, kMaxJsonNesting)) throw std::runtime_error("too deep");
        const auto body = nlohmann::ordered_json::parse(response.body);
        if (body.is_object() && body.contains("error")) {
            const auto& error = body["error"];
            return error.is_string() ? error.get<std::string>() : error.dump();
        }
    } catch (const std::exception&) {
    }
    return "Server returned " + std::to_string(response.status);
}

}  // namespace

RelayPoster::RelayPoster(ServerSyncOptions options, std::shared_ptr<const std::atomic<bool>> cancel)
    : options_(std::move(options)), cancel_(std::move(cancel)) {}

nlohmann::ordered_json RelayPoster::body_for(const RelayItem& item,
                                             const std::optional<RelayFont>& font) const {
    // ordered_json keeps insertion order, so moving an assignment moves the member on the wire.
    // The body holds the passphrase and must stay out of the console output.
    nlohmann::ordered_json body;
    body["room"] = options_.room;
    body["passphrase"] = options_.passphrase;
    body["user_name"] = options_.user_name;
    body["text"] = item.text;
    body["timestamp"] = item.timestamp;
    body["is_preview"] = item.is_preview;
    body["user_color"] = options_.user_color;
    body["text_color"] = options_.text_color;
    body["background_color"] = options_.background_color;
    // Without a font both members are left out, not sent empty.
    if (font) {
        body["font_family"] = font->family;
        body["font_type"] = font->type;
    }
    return body;
}

void RelayPoster::post(const RelayItem& item) {
    if (cancel_ && cancel_->load()) return;
    console::print_line("[Server Sync] Queue delay: " +
                        std::to_string(rounded_ms(std::chrono::steady_clock::now() - item.queue_time)) + "ms");

    std::optional<RelayFont> current = font();
    // A font with an empty family counts as no font at all.
    if (current && current->family.empty()) current.reset();
    if (current) {
        console::print_line("[Server Sync] Sending with font: " + current->family + " (" + current->type + ")");
    } else {
        console::print_line("[Server Sync] No font configured (font_source=" + options_.font_source + ")");
    }

    HttpRequest request;
    request.method = "POST";
    request.url = options_.url;
    // The replace handler swaps invalid UTF-8 in a caption for U+FFFD; the default handler would
    // throw and the caption would not be sent.
    request.body = body_for(item, current).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.connect_timeout = kTimeout;
    request.read_timeout = kTimeout;
    // A raw pointer: the cancel_ member keeps the flag alive for the whole request.
    request.cancel = cancel_.get();
    request.max_body = kMaxAnswer;

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = HttpClient::perform(request);
    if (cancel_ && cancel_->load()) return;  // the process is ending; nothing to report

    switch (response.failure) {
        case HttpFailure::none:
            break;
        case HttpFailure::timeout:
            console::print_line("Server sync timeout");
            record_error("Request timeout");
            return;
        case HttpFailure::connection:
            console::print_line("Server sync connection error");
            record_error("Connection error");
            return;
        case HttpFailure::too_large:
        case HttpFailure::other:
            console::print_line("Server sync error: " + response.error);
            record_error(response.error);
            return;
    }

    console::print_line("[Server Sync] HTTP request: " +
                        std::to_string(rounded_ms(std::chrono::steady_clock::now() - started)) +
                        "ms, Status: " + std::to_string(response.status));
    // Only 200 counts as sent. Another status, even 204, is recorded as an error.
    if (response.status == 200) {
        record_success();
        return;
    }
    const std::string error = refusal_text(response);
    console::print_line("Server sync error: " + error);
    record_error(error);
}

void RelayPoster::set_font(RelayFont font) {
    std::lock_guard lock(mutex_);
    font_ = std::move(font);
}

std::optional<RelayFont> RelayPoster::font() const {
    std::lock_guard lock(mutex_);
    return font_;
}

void RelayPoster::record_success() {
    std::lock_guard lock(mutex_);
    ++sent_count_;
    // A success clears the last error, so last_error() tells about the latest recorded outcome,
    // while error_count_ keeps the running total.
    last_error_.reset();
}

void RelayPoster::record_error(const std::string& text) {
    std::lock_guard lock(mutex_);
    ++error_count_;
    last_error_ = text;
}

std::optional<std::string> RelayPoster::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace qm

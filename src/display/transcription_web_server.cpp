/*
 * Ties the caption feed, the display settings and the web application into one server. A caption
 * enters through a broadcast call, is encoded into a frame, and goes to the hub of the original
 * captions or to that of its language. The settings store and the feed are shared with the
 * application, so both sides see the same state. start() gives the feed its loop and release()
 * takes it away; a settings change needs that loop to tell open pages to reload.
 */
#include "display/transcription_web_server.h"

#include "net/application.h"
#include "net/cors.h"
#include "net/http_server.h"
#include "display/caption_feed.h"
#include "display/display_app.h"
#include "display/display_page.h"
#include "core/text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qm {

// app_ is built from settings_, feed_ and host_, so these must stay declared before it in the
// class: members are initialised in declaration order.
TranscriptionWebServer::TranscriptionWebServer(std::string host, int port, DisplaySettings settings)
    : host_(std::move(host)),
      port_(port),
      settings_(std::make_shared<DisplaySettingsStore>(std::move(settings))),
      feed_(std::make_shared<CaptionFeed>()),
      app_(make_display_app(settings_, feed_, host_, net::CorsPolicy::from_environment())) {}

TranscriptionWebServer::~TranscriptionWebServer() = default;

void TranscriptionWebServer::start(boost::asio::io_context& loop) {
    // Checked before the cast to unsigned short, which would wrap silently: 65536 would become 0
    // and listen on a port picked by the system.
    if (port_ < 0 || port_ > 65535) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "invalid port " + std::to_string(port_));
    }
    server_ = std::make_unique<net::HttpServer>(loop, app_);
    server_->listen(host_, static_cast<unsigned short>(port_));
    bound_port_ = server_->port();
    // The feed gets its loop before serving starts, so that the first connection already finds it
    // set.
    feed_->set_loop(loop.get_executor());
    server_->start();
}

void TranscriptionWebServer::release() {
    // Hand-overs arriving from now on are refused instead of queued on a dead loop.
    feed_->set_loop({});
    feed_->clear();
    server_.reset();
}

void TranscriptionWebServer::set_display_settings(DisplaySettings settings) {
    // Compared before the replacement, while the old values are still in the store.
    const bool same_page = settings_->snapshot().same_page(settings);
    settings_->replace(std::move(settings));
    if (same_page) return;
    const auto loop = feed_->loop();
    if (!loop) return;  // not serving: no page is open
    // Posted because this runs on a worker thread while the feed belongs to the loop. The weak
    // pointer lets a queued notice lapse if the feed is gone by then.
    boost::asio::post(loop, [weak = std::weak_ptr<CaptionFeed>(feed_)] {
        static const CaptionFrame reload = net::TextFrame::make(R"({"type":"reload"})");
        if (const auto feed = weak.lock()) feed->broadcast_notice(reload);
    });
}

int TranscriptionWebServer::bound_port() const { return bound_port_; }

void TranscriptionWebServer::broadcast_transcription(std::string_view text, std::string_view user_name,
                                                     std::optional<Clock::time_point> timestamp) {
    broadcast(text, user_name, false, timestamp);
}

void TranscriptionWebServer::broadcast_preview(std::string_view text, std::string_view user_name,
                                               std::optional<Clock::time_point> timestamp) {
    broadcast(text, user_name, true, timestamp);
}

CaptionFrame TranscriptionWebServer::encode(std::string_view text, std::string_view user_name,
                                            bool is_preview, std::optional<Clock::time_point> timestamp) const {
    std::optional<std::string> stamp;
    // Read anew for each caption, so a change applies from the next one on. Without a stamp the
    // time passed in is ignored.
    if (settings_->get(&DisplaySettings::show_timestamps)) {
        stamp = clock_stamp(timestamp.value_or(Clock::now()));
    }
    return encode_caption(text, user_name, is_preview, stamp);
}

void TranscriptionWebServer::broadcast_translation(std::string_view lang, std::string_view text,
                                                   std::string_view user_name, bool is_preview,
                                                   std::optional<Clock::time_point> timestamp) {
    const auto frame = encode(text, user_name, is_preview, timestamp);
    // Lower case makes "pt-BR" and "PT-br" share one hub; translations() folds the name in the
    // same way.
    auto& hub = feed_->language_hub(ascii_lower(lang));
    if (is_preview) {
        hub.broadcast_preview(frame);
    } else {
        hub.broadcast_final(frame);
    }
}

void TranscriptionWebServer::broadcast(std::string_view text, std::string_view user_name,
                                       bool is_preview, std::optional<Clock::time_point> timestamp) {
    const auto frame = encode(text, user_name, is_preview, timestamp);
    if (is_preview) {
        feed_->hub().broadcast_preview(frame);
    } else {
        feed_->hub().broadcast_final(frame);
    }
}

std::size_t TranscriptionWebServer::connection_count() const { return feed_->connection_count(); }

std::vector<CaptionFrame> TranscriptionWebServer::transcriptions() const { return feed_->hub().history(); }

std::vector<CaptionFrame> TranscriptionWebServer::translations(std::string_view lang) const {
    // A language without a hub gives an empty history, not an error.
    const auto* hub = feed_->find_language_hub(ascii_lower(lang));
    return hub ? hub->history() : std::vector<CaptionFrame>{};
}

std::string TranscriptionWebServer::_get_html(std::string_view base_path,
                                              const std::optional<LanguageTag>& lang) const {
    return display_page::get_html(settings_->snapshot(), base_path, lang);
}

}  // namespace qm

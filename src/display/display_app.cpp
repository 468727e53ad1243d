/*
 * Wires the page, the font files and the caption WebSocket into one application. The handlers read
 * the settings store on each request, so replaced settings take effect on the next request without
 * building the application again. They share ownership of the store, while the feed is reached
 * through the route it makes itself.
 */
#include "display/display_app.h"

#include "net/application.h"
#include "net/cors.h"
#include "net/host_guard.h"
#include "net/origin_guard.h"
#include "net/response.h"
#include "display/caption_feed.h"
#include "display/display_page.h"
#include "display/display_settings_store.h"
#include "display/font_route.h"
#include "display/language_query.h"

namespace qm {

std::shared_ptr<const net::Application> make_display_app(std::shared_ptr<DisplaySettingsStore> settings,
                                                         std::shared_ptr<CaptionFeed> feed,
                                                         const std::string& bind_host,
                                                         const net::CorsPolicy& allowed) {
    auto app = std::make_shared<net::Application>();
    // Runs only on the display port: a mount applies its own application's guard.
    auto hosts = std::make_shared<net::HostGuard>();
    hosts->set_bind_host(bind_host);
    // The lambda shares ownership of the host guard, so the guard lives as long as the application
    // that calls it.
    app->set_guard([hosts](const net::Request& request) { return hosts->check(request); });
    // A page served under a mount links to that mount's feed and fonts. A failure (a bad
    // background colour) escapes to the generic 500 answer.
    app->add(net::Route{
        .method = "GET",
        .path = "/",
        .name = "get_display",
        .handler =
            [settings](const net::Request& request) {
                const auto lang = language_query(request.query);
                // An absent lang is not malformed: the tag is then empty and get_html builds the
                // page of the original captions.
                if (lang.malformed())
                    return net::text_response("Invalid lang: use a language code such as es or pt-BR", 400);
                // The snapshot is one copy taken under the store's lock, so a replacement during
                // the build cannot mix old and new values in a page.
                auto response = net::html_response(
                    display_page::get_html(settings->snapshot(), request.root_path, lang.tag));
                response.headers.set("Content-Type", "text/html; charset=utf-8");
                return response;
            },
    });
    app->add(net::Route{
        .method = "GET",
        .path = "/fonts/{font_file}",
        .name = "get_font",
        .handler =
            [settings](const net::Request& request) {
                const auto it = request.params.find("font_file");
                // Copies just the directory out of the store. A missing parameter becomes an empty
                // name, which serve_font turns into its usual 404.
                const auto answer = serve_font(settings->get(&DisplaySettings::fonts_dir),
                                               it == request.params.end() ? "" : it->second);
                return net::bytes_response(answer.body, answer.content_type,
                                           static_cast<unsigned>(answer.status));
            },
    });
    app->add_websocket(feed->route("/ws", net::OriginGuard(allowed)));
    return app;
}

}  // namespace qm

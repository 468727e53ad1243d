#pragma once

#include <memory>
#include <string>

namespace qm {

namespace net {
class Application;
class CorsPolicy;
}  // namespace net
class CaptionFeed;
class DisplaySettingsStore;

// The display's HTTP application: GET "/" (the page, linked to the prefix it is served
// under; "/?lang=es" the page of a translation), GET "/fonts/{font_file}" and the "/ws"
// feed ("/ws?lang=es": a translation's). A `lang` that is no language code answers 400. Its handlers hold the settings and
// the feed, never the server.
//
// Served on its own port, it answers only requests whose Host names this machine as
// `bind_host` allows (no DNS rebinding). Its feed, wherever it is served, accepts an
// upgrade only without Origin, from the page's own origin or from an origin that
// `allowed` lists: no other web page may read the captions.
std::shared_ptr<const net::Application> make_display_app(std::shared_ptr<DisplaySettingsStore> settings,
                                                         std::shared_ptr<CaptionFeed> feed,
                                                         const std::string& bind_host,
                                                         const net::CorsPolicy& allowed);

}  // namespace qm

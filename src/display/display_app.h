#pragma once

#include <memory>

namespace qm {

namespace net {
class Application;
}
class CaptionFeed;
class DisplaySettingsStore;

// The display's HTTP application: GET "/" (the page, linked to the prefix it is served
// under), GET "/fonts/{font_file}" and the "/ws" feed. Its handlers hold the settings and
// the feed, never the server.
std::shared_ptr<const net::Application> make_display_app(std::shared_ptr<DisplaySettingsStore> settings,
                                                         std::shared_ptr<CaptionFeed> feed);

}  // namespace qm

#include "relay/origin_url.h"

#include <boost/url/parse.hpp>

#include <stdexcept>

namespace qm {

std::string url_on_origin(const std::string& url, const std::string& path) {
    auto parsed = boost::urls::parse_uri(url);
    // The URL is left out of the text: its user information may hold a credential.
    if (!parsed) throw std::invalid_argument("Invalid URL: " + parsed.error().message());
    const auto& view = *parsed;
    std::string out(view.scheme());
    out += "://";
    out += std::string(view.encoded_authority());
    out += path;
    return out;
}

}  // namespace qm

#pragma once

#include <string>

namespace qm {

// scheme://authority followed by `path`, on the origin of `url` (user information and port
// kept; path, query and fragment dropped). Throws std::invalid_argument for a text that is
// not an absolute URL.
std::string url_on_origin(const std::string& url, const std::string& path);

}  // namespace qm

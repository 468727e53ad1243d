#pragma once

#include <string>
#include <string_view>

namespace qm {

// Standard Base64 (RFC 4648 alphabet), padded with '=', no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace qm

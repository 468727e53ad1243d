#pragma once

#include <string>

namespace qm::yaml_io::detail {

// libyaml follows YAML where the common Python loader, whose reading other tools share, is
// stricter; this refuses those documents (std::runtime_error) so that both read every file
// alike.
void refuse_what_others_refuse(const std::string& text);

}  // namespace qm::yaml_io::detail

#pragma once

#include <optional>
#include <string>

namespace qm {

// Writes `text` (UTF-8, as received: no byte-order mark, line ends untouched) to `path`,
// creating the file or replacing its content. Creates no directory. Returns the failure's
// text ("[Errno 2] No such file or directory: '/x/y.txt'") or nullopt on success.
std::optional<std::string> save_text_file(const std::string& path, const std::string& text);

}  // namespace qm

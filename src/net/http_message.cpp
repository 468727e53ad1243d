/*
 * Implements the header list and the splitting of a request target. Headers sit in a vector in the
 * order they were added, so repeated names are possible and a lookup is a scan that ignores case.
 * set_target cuts the target at the first '?' and decodes the path, leaving the query encoded.
 */
#include "net/http_message.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>

namespace qm::net {

std::optional<std::string> HeaderList::get(std::string_view name) const {
    for (const auto& [key, value] : items)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::vector<std::string> HeaderList::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : items)
        if (iequals(key, name)) values.push_back(value);
    return values;
}

void HeaderList::set(std::string name, std::string value) {
    // Erasing first leaves one entry for the name, which moves to the end of the list.
    std::erase_if(items, [&](const auto& item) { return iequals(item.first, name); });
    items.emplace_back(std::move(name), std::move(value));
}

void HeaderList::add(std::string name, std::string value) {
    items.emplace_back(std::move(name), std::move(value));
}

}  // namespace qm::net

namespace qm::net {

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two hex digits must follow, so a final "%4" is copied as it stands. "%2F" gives 2 * 16 +
        // 15 = 47, which is '/'. Decoded output is not scanned again: "%2525" becomes "%25".
        if (text[i] == '%' && i + 2 < text.size() &&
            hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void set_target(Request& request, std::string target) {
    const std::string_view view = target;
    // Later question marks belong to the query: "/a?b?c" gives path "/a" and query "b?c".
    const auto question = view.find('?');
    request.path = percent_decode(view.substr(0, question));
    request.query =
        question == std::string_view::npos ? "" : std::string(view.substr(question + 1));
    // Moved last, because view points into target until here.
    request.target = std::move(target);
}

}  // namespace qm::net

/*
 * Walks the query one '&'-separated pair at a time, decoding just the values of `lang`; other
 * pairs are skipped.
 */
#include "display/language_query.h"

#include "net/http_message.h"

#include <string>

namespace qm {

LanguageQuery language_query(std::string_view query) {
    LanguageQuery out;
    // The last `lang` counts, as for every query parameter of these servers.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != "lang") continue;
        out.present = true;
        const std::string value = eq == std::string_view::npos ? "" : net::percent_decode(pair.substr(eq + 1));
        // Overwrites the tag of an earlier `lang`, so an invalid last value makes the query
        // malformed even after a valid one.
        out.tag = parse_language_tag(value);
    }
    return out;
}

}  // namespace qm

#include "settings/yaml_strictness.h"

#include "core/json_limits.h"
#include "settings/yaml_scalars.h"

#include <yaml.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace qm::yaml_io::detail {
namespace {

// The characters of a document with their indices as the parser counts them (characters,
// not bytes, after any byte order mark), for the few ASCII ones that the checks below need.
std::vector<std::pair<std::size_t, char>> ascii_marks(const std::string& text) {
    std::vector<std::pair<std::size_t, char>> marks;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    auto keep = [&](std::size_t index, unsigned c) {
        if (c != 0 && c < 0x80 && std::strchr("\t#\n\r,[]{}", static_cast<int>(c)))
            marks.emplace_back(index, static_cast<char>(c));
    };
    const bool le = n >= 2 && p[0] == 0xFF && p[1] == 0xFE;
    const bool be = n >= 2 && p[0] == 0xFE && p[1] == 0xFF;
    std::size_t index = 0;
    if (le || be) {
        for (std::size_t i = 2; i + 1 < n; i += 2) {
            const unsigned unit = le ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
            if (unit >= 0xDC00 && unit <= 0xDFFF) continue;  // second half of a pair
            keep(index++, unit);
        }
        return marks;
    }
    const std::size_t start = n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
    for (std::size_t i = start; i < n; ++i) {
        if ((p[i] & 0xC0) == 0x80) continue;  // continuation byte
        keep(index++, p[i]);
    }
    return marks;
}

}  // namespace

// libyaml follows YAML where the common Python loader, whose reading other tools share, is
// stricter; those documents are refused so that both read every file alike. A tab may stand
// only inside a quoted or block text or a comment; a plain text inside a flow collection may
// not hold "?"; a tag may not run into a flow indicator.
void refuse_what_others_refuse(const std::string& text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    struct Release {
        yaml_parser_t* p;
        ~Release() { yaml_parser_delete(p); }
    } release{&parser};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    struct Span {
        std::size_t start, end;
        bool tabs_allowed;
    };
    std::vector<Span> spans;
    std::vector<std::size_t> tag_ends;
    int flow = 0;
    std::size_t nesting = 0;  // checked here too: the scanner slows with every open level
    for (bool done = false; !done;) {
        yaml_token_t token;
        if (!yaml_parser_scan(&parser, &token)) return;  // the parser reports it
        const Span span{token.start_mark.index, token.end_mark.index, false};
        switch (token.type) {
            case YAML_FLOW_SEQUENCE_START_TOKEN:
            case YAML_FLOW_MAPPING_START_TOKEN: ++flow, ++nesting; break;
            case YAML_FLOW_SEQUENCE_END_TOKEN:
            case YAML_FLOW_MAPPING_END_TOKEN: --flow, --nesting; break;
            case YAML_BLOCK_SEQUENCE_START_TOKEN:
            case YAML_BLOCK_MAPPING_START_TOKEN: ++nesting; break;
            case YAML_BLOCK_END_TOKEN: --nesting; break;
            case YAML_TAG_TOKEN: tag_ends.push_back(span.end); break;
            case YAML_SCALAR_TOKEN: {
                const bool plain = token.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                const auto* v = token.data.scalar.value;
                if (plain && flow > 0 && std::memchr(v, '?', token.data.scalar.length)) {
                    yaml_token_delete(&token);
                    refuse("found '?' inside a plain text in a flow collection");
                }
                spans.push_back({span.start, span.end, !plain});
                break;
            }
            case YAML_STREAM_END_TOKEN: done = true; break;
            default: break;
        }
        if (nesting > kMaxJsonNesting) {
            yaml_token_delete(&token);
            refuse("the document nests too deeply");
        }
        if (span.end > span.start && token.type != YAML_SCALAR_TOKEN) spans.push_back(span);
        yaml_token_delete(&token);
    }
    std::size_t at = 0;
    bool comment = false;
    std::size_t tag = 0;
    for (const auto& [index, c] : ascii_marks(text)) {
        while (at < spans.size() && spans[at].end <= index) ++at;
        while (tag < tag_ends.size() && tag_ends[tag] < index) ++tag;
        const bool inside = at < spans.size() && spans[at].start <= index;
        if (c == '\n' || c == '\r') comment = false;
        if (c == '#' && !inside) comment = true;
        if (c == '\t' && !(inside ? spans[at].tabs_allowed : comment))
            refuse("found a tab character where only spaces may stand");
        if (tag < tag_ends.size() && tag_ends[tag] == index && std::strchr(",[]{}", c))
            refuse("found a tag that runs into a flow indicator");
    }
}

}  // namespace qm::yaml_io::detail

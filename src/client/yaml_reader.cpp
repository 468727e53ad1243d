// The YAML reader: libyaml's strict parser, whose events are built into a tree here by the
// rules of the common YAML 1.1 loaders (yes/no/on/off are booleans, a float needs a ".",
// merge keys), so other tools that share the file read the same values.
#include "client/json_limits.h"
#include "client/yaml_io.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qm::yaml_io {
namespace {

using Json = nlohmann::ordered_json;

const std::string kCoreTag = "tag:yaml.org,2002:";

// What a scalar resolves to besides plain data: the merge key "<<" and the value key "=".
enum class Special { none, merge, value };

struct Scalar {
    Json value;
    Special special = Special::none;
};

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

bool full_match(const std::string& s, const std::regex& re) { return std::regex_match(s, re); }

const std::regex& int_form() {
    static const std::regex re(
        R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+)");
    return re;
}

const std::regex& float_form() {
    static const std::regex re(
        R"([-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?|\.[0-9][0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return re;
}

bool is_null_word(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(const std::string& s) {
    static const std::map<std::string, bool> words{
        {"yes", true},  {"Yes", true},   {"YES", true},   {"true", true},   {"True", true},
        {"TRUE", true}, {"on", true},    {"On", true},    {"ON", true},     {"no", false},
        {"No", false},  {"NO", false},   {"false", false}, {"False", false}, {"FALSE", false},
        {"off", false}, {"Off", false},  {"OFF", false}};
    const auto it = words.find(s);
    return it == words.end() ? std::nullopt : std::optional<bool>(it->second);
}

std::string without(std::string s, char c) {
    s.erase(std::remove(s.begin(), s.end(), c), s.end());
    return s;
}

// Splits off a leading sign; true when it was "-".
bool take_sign(std::string& s) {
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    return negative;
}

// A text of the int form: binary, octal (leading 0), decimal, hexadecimal or base 60.
// Whole numbers must fit 64 bits; a larger one is refused rather than rounded.
Json make_int(const std::string& text) {
    std::string s = without(text, '_');
    const bool negative = take_sign(s);
    unsigned base = 10;
    std::vector<std::string> parts{s};
    if (s.rfind("0b", 0) == 0) {
        base = 2, parts = {s.substr(2)};
    } else if (s.rfind("0x", 0) == 0) {
        base = 16, parts = {s.substr(2)};
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
    } else if (s.find(':') != std::string::npos) {
        parts.clear();
        for (std::size_t start = 0;;) {
            const auto colon = s.find(':', start);
            parts.push_back(s.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    unsigned __int128 magnitude = 0;
    for (const auto& part : parts) {
        if (part.empty()) refuse("invalid whole number: " + text);
        unsigned __int128 digits = 0;
        for (const char c : part) {
            const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            digits = digits * base + d;
            if (digits > std::numeric_limits<std::uint64_t>::max()) refuse("whole number out of range: " + text);
        }
        magnitude = parts.size() > 1 ? magnitude * 60 + digits : digits;
        if (magnitude > std::numeric_limits<std::uint64_t>::max()) refuse("whole number out of range: " + text);
    }
    const auto value = static_cast<std::uint64_t>(magnitude);
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (value > int_max + 1) refuse("whole number out of range: " + text);
        return Json(static_cast<std::int64_t>(0 - value));
    }
    if (value <= int_max) return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

// A text of the float form; base 60 parts are summed from the last, as the common loaders do.
Json make_float(const std::string& text) {
    std::string s = without(text, '_');
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const double sign = take_sign(s) ? -1.0 : 1.0;
    if (s == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
    if (s == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
    if (s.find(':') == std::string::npos) return Json(sign * std::strtod(s.c_str(), nullptr));
    std::vector<double> parts;
    for (std::size_t start = 0;;) {
        const auto colon = s.find(':', start);
        parts.push_back(std::strtod(s.substr(start, colon - start).c_str(), nullptr));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    double value = 0.0;
    double base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        value += *it * base;
        base *= 60;
    }
    return Json(sign * value);
}

// Plain scalars by YAML 1.1 rules. A date or time stays text: settings hold no date type.
Scalar resolve_implicit(const std::string& s) {
    if (is_null_word(s)) return {nullptr};
    if (const auto b = bool_word(s)) return {*b};
    // Numbers begin with a sign, a digit or "."; the patterns run only on those.
    if (std::strchr("-+0123456789.", s[0])) {
        if (full_match(s, int_form())) return {make_int(s)};
        if (full_match(s, float_form())) return {make_float(s)};
    }
    if (s == "<<") return {s, Special::merge};
    if (s == "=") return {s, Special::value};
    return {s};
}

// An explicitly tagged scalar: only YAML's own scalar types, and the text must be of the
// tag's form; any other tag (application types, binary, sets, dates) is refused.
Scalar resolve_tagged(const std::string& tag, const std::string& s) {
    const std::string kind = tag.rfind(kCoreTag, 0) == 0 ? tag.substr(kCoreTag.size()) : "";
    if (kind == "str") return {s};
    if (kind == "null") return {nullptr};
    if (kind == "bool") {
        std::string lower = s;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto b = bool_word(lower)) return {*b};
        refuse("invalid !!bool: " + s);
    }
    if (kind == "int") {
        if (!full_match(s, int_form())) refuse("invalid !!int: " + s);
        return {make_int(s)};
    }
    if (kind == "float") {
        if (!full_match(s, float_form())) refuse("invalid !!float: " + s);
        return {make_float(s)};
    }
    refuse("could not determine a constructor for the tag '" + tag + "'");
}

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

// An anchored node: its value, how many values it holds and how deep it nests.
struct Anchored {
    Scalar node;
    std::size_t values = 1;
    std::size_t depth = 0;
};

// A map being built: a repeated key replaces the value and keeps its first place, as the
// common loaders do. Indexed, because the tree's own key lookup is linear.
class Members {
public:
    void set(const std::string& key, Json value) {
        const auto [it, added] = index_.try_emplace(key, items_.size());
        if (added) {
            items_.emplace_back(key, std::move(value));
        } else {
            items_[it->second].second = std::move(value);
        }
    }
    bool empty() const { return items_.empty(); }
    std::vector<std::pair<std::string, Json>>& items() { return items_; }
    Json take() {
        Json out = Json::object();
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(items_.size());
        for (auto& [key, value] : items_) members.emplace_back(std::move(key), std::move(value));
        return out;
    }

private:
    std::vector<std::pair<std::string, Json>> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

// A collection being built.
struct Open {
    bool mapping = false;
    std::string anchor;
    Json list = Json::array();
    Members own;     // a map's own members
    Members merged;  // members brought in by "<<", overridden by own ones
    std::optional<std::string> key; // a mapping's key waiting for its value
    bool merge_next = false;        // the waiting key is "<<"
    std::size_t values = 1;
    std::size_t depth = 1;
};

class Builder {
public:
    explicit Builder(const std::string& text) {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Builder() { yaml_parser_delete(&parser_); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Json read() {
        int documents = 0;
        for (;;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) fail();
            struct Release {
                yaml_event_t* e;
                ~Release() { yaml_event_delete(e); }
            } release{&event};
            switch (event.type) {
                case YAML_STREAM_END_EVENT: return root_ ? std::move(root_->node.value) : Json();
                case YAML_DOCUMENT_START_EVENT:
                    if (++documents > 1) refuse("expected a single document in the stream");
                    break;
                case YAML_SCALAR_EVENT: on_scalar(event); break;
                case YAML_ALIAS_EVENT: on_alias(text_of(event.data.alias.anchor)); break;
                case YAML_SEQUENCE_START_EVENT:
                    on_start(false, event.data.sequence_start.anchor, event.data.sequence_start.tag);
                    break;
                case YAML_MAPPING_START_EVENT:
                    on_start(true, event.data.mapping_start.anchor, event.data.mapping_start.tag);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: on_end(); break;
                default: break;
            }
        }
    }

private:
    static std::string text_of(const yaml_char_t* s) {
        return s ? reinterpret_cast<const char*>(s) : "";
    }

    [[noreturn]] void fail() {
        std::string message = parser_.problem ? parser_.problem : "invalid YAML";
        if (parser_.context) message = std::string(parser_.context) + ": " + message;
        message += " (line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
                   std::to_string(parser_.problem_mark.column + 1) + ")";
        refuse(message);
    }

    void on_scalar(const yaml_event_t& event) {
        const auto& e = event.data.scalar;
        const std::string tag = text_of(e.tag);
        const std::string text(reinterpret_cast<const char*>(e.value), e.length);
        Scalar scalar;
        // The non-specific tag "!" resolves like a plain scalar, as the common loaders do.
        if (tag.empty() || tag == "!") {
            const bool implicit = tag == "!" || e.style == YAML_PLAIN_SCALAR_STYLE;
            scalar = implicit ? resolve_implicit(text) : Scalar{text};
        } else {
            scalar = resolve_tagged(tag, text);
        }
        Anchored node{std::move(scalar)};
        count(1);
        register_anchor(text_of(e.anchor), node);
        add(std::move(node));
    }

    void on_alias(const std::string& name) {
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) refuse("found undefined alias '" + name + "'");
        if (!it->second) refuse("found an alias to '" + name + "' inside its own anchor");
        count(it->second->values);
        add(*it->second);
    }

    void on_start(bool mapping, const yaml_char_t* anchor, const yaml_char_t* tag) {
        const std::string t = text_of(tag);
        if (!t.empty() && t != "!" && t != kCoreTag + (mapping ? "map" : "seq"))
            refuse("could not determine a constructor for the tag '" + t + "'");
        if (open_.size() >= kMaxJsonNesting) refuse("the document nests too deeply");
        count(1);
        if (!open_.empty() && open_.back().mapping && !open_.back().key)
            refuse("found unhashable key: a settings key must be text");
        Open frame;
        frame.mapping = mapping;
        frame.anchor = text_of(anchor);
        if (!frame.anchor.empty()) {
            if (anchors_.count(frame.anchor)) refuse("found duplicate anchor '" + frame.anchor + "'");
            anchors_[frame.anchor] = std::nullopt;  // open: an alias to it now would be a cycle
        }
        open_.push_back(std::move(frame));
    }

    void on_end() {
        Open frame = std::move(open_.back());
        open_.pop_back();
        Anchored node;
        if (!frame.mapping) {
            node.node.value = std::move(frame.list);
        } else if (frame.merged.empty()) {
            node.node.value = frame.own.take();
        } else {
            for (auto& [k, v] : frame.own.items()) frame.merged.set(k, std::move(v));
            node.node.value = frame.merged.take();
        }
        node.values = frame.values;
        node.depth = frame.depth;
        if (!frame.anchor.empty()) anchors_[frame.anchor] = node;
        add(std::move(node));
    }

    void register_anchor(const std::string& name, const Anchored& node) {
        if (name.empty()) return;
        if (anchors_.count(name)) refuse("found duplicate anchor '" + name + "'");
        anchors_[name] = node;
    }

    void count(std::size_t values) {
        total_ += values;
        if (total_ > kMaxValues) refuse("the document holds too many values");
    }

    // Puts a finished node where the document is: the root, a list element, a key or a value.
    void add(Anchored node) {
        if (open_.empty()) {
            if (node.node.special != Special::none)
                refuse("found '" + node.node.value.get<std::string>() + "' where a value belongs");
            root_ = std::move(node);
            return;
        }
        Open& parent = open_.back();
        parent.values += node.values;
        parent.depth = std::max(parent.depth, node.depth + 1);
        if (open_.size() + node.depth > kMaxJsonNesting) refuse("the document nests too deeply");
        if (parent.mapping && !parent.key) {
            if (node.node.special == Special::merge) {
                parent.key = "<<";
                parent.merge_next = true;
            } else if (node.node.value.is_string()) {
                parent.key = node.node.value.get<std::string>();
            } else {
                refuse("found a key that is not text: " + node.node.value.dump());
            }
            return;
        }
        if (node.node.special != Special::none)
            refuse("found '" + node.node.value.get<std::string>() + "' where a value belongs");
        if (!parent.mapping) {
            parent.list.push_back(std::move(node.node.value));
        } else if (parent.merge_next) {
            merge_into(parent.merged, std::move(node.node.value));
        } else {
            parent.own.set(*parent.key, std::move(node.node.value));
        }
        if (parent.mapping) {
            parent.key.reset();
            parent.merge_next = false;
        }
    }

    // "<<: map" brings in the map's members; "<<: [a, b]" those of each, earlier maps winning.
    static void merge_into(Members& merged, Json source) {
        if (source.is_object()) {
            for (auto& [k, v] : source.items()) merged.set(k, std::move(v));
            return;
        }
        if (!source.is_array()) refuse("expected a mapping or list of mappings for merging");
        for (const auto& element : source)
            if (!element.is_object()) refuse("expected a mapping for merging");
        for (auto it = source.rbegin(); it != source.rend(); ++it)
            for (auto& [k, v] : it->items()) merged.set(k, std::move(v));
    }

    yaml_parser_t parser_{};
    std::vector<Open> open_;
    std::map<std::string, std::optional<Anchored>> anchors_;
    std::optional<Anchored> root_;
    std::size_t total_ = 0;
};

}  // namespace

Json parse(const std::string& text) {
    refuse_what_others_refuse(text);
    return Builder(text).read();
}

}  // namespace qm::yaml_io

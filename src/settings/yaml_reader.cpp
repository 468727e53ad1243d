// The YAML reader: libyaml's strict parser, whose events are built into a tree here by the
// rules of the common YAML 1.1 loaders (yes/no/on/off are booleans, a float needs a ".",
// merge keys), so other tools that share the file read the same values.
#include "core/json_limits.h"
#include "core/text.h"
#include "settings/yaml_io.h"
#include "settings/yaml_scalars.h"
#include "settings/yaml_strictness.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qm::yaml_io {
namespace {

using Json = nlohmann::ordered_json;

using namespace detail;
// An anchored node: its value, how many values it holds and how deep it nests.
struct Anchored {
    Scalar node;
    std::size_t values = 1;
    std::size_t depth = 0;
    std::string invalid{};  // why it cannot be a setting's value, or empty
};

// A map being built: a repeated key replaces the value and keeps its first place, as the
// common loaders do. Indexed, because the tree's own key lookup is linear.
class Members {
public:
    void set(const std::string& key, Json value) {
        // The current size is the place a new item will take; when the key exists, the stored
        // place is kept. Setting a=1, b=2, a=3 gives a=3, b=2 in that order.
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
        // Appends straight to the vector beneath the ordered object, because its own insertion
        // scans all earlier keys each time. This relies on index_ having kept the keys unique. The
        // items are moved out, so call it once, when the map is finished.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(items_.size());
        for (auto& [key, value] : items_) members.emplace_back(std::move(key), std::move(value));
        return out;
    }

private:
    std::vector<std::pair<std::string, Json>> items_;
    // Maps a key to its position in items_; positions stay valid because items are not erased one
    // by one.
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
    std::string invalid{};  // set by the first invalid value inside it
};

class Builder {
public:
    // With `ignored`, an invalid value leaves out only the setting that holds it (named there);
    // without, it refuses the document.
    Builder(const std::string& text, std::vector<std::string>* ignored) : ignored_(ignored) {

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
            // Declared only once an event has been filled in; it then frees the event on each way
            // out, also when a handler throws.
            struct Release {
                yaml_event_t* e;
                ~Release() { yaml_event_delete(e); }
            } release{&event};
            switch (event.type) {
                // A stream without any document has no root and reads as null.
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
        // libyaml passes a null pointer for an absent tag or anchor; an empty string stands for
        // that from here on.
        return s ? reinterpret_cast<const char*>(s) : "";
    }

    [[noreturn]] void fail() {
        std::string message = parser_.problem ? parser_.problem : "invalid YAML";
        if (parser_.context) message = std::string(parser_.context) + ": " + message;
        // libyaml counts lines and columns from 0, people from 1.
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
        node.invalid = std::move(node.node.invalid);
        count(1);
        register_anchor(text_of(e.anchor), node);
        add(std::move(node));
    }

    void on_alias(const std::string& name) {
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) refuse("found undefined alias '" + name + "'");
        if (!it->second) refuse("found an alias to '" + name + "' inside its own anchor");
        count(it->second->values);
        repeated_ += it->second->values;
        if (repeated_ > kMaxRepeatedValues) refuse("the document repeats too many values through aliases");
        add(*it->second);
    }

    void on_start(bool mapping, const yaml_char_t* anchor, const yaml_char_t* tag) {
        const std::string t = text_of(tag);
        if (!t.empty() && t != "!" && t != kCoreTag + (mapping ? "map" : "seq"))
            refuse("could not determine a constructor for the tag '" + t + "'");
        if (open_.size() >= kMaxJsonNesting) refuse("the document nests too deeply");
        count(1);
        // A collection may not start where a key is due. An alias to a collection does not pass
        // here and is refused in add.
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
        node.invalid = std::move(frame.invalid);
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
            if (!node.invalid.empty()) refuse(node.invalid);
            if (node.node.special != Special::none)
                refuse("found '" + node.node.value.get<std::string>() + "' where a value belongs");
            root_ = std::move(node);
            return;
        }
        Open& parent = open_.back();
        parent.values += node.values;
        parent.depth = std::max(parent.depth, node.depth + 1);
        if (open_.size() + node.depth > kMaxJsonNesting) refuse("the document nests too deeply");
        if (!node.invalid.empty()) {
            if (!parent.mapping || parent.key) return leave_out(std::move(node.invalid));
            refuse("found a key that is not text: " + node.invalid);
        }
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

    // The value being added is invalid. Within maps only, the setting that holds it is left
    // out and named; inside a list (or with nobody to tell) the list as a whole is invalid,
    // and so on up to the setting that holds it.
    void leave_out(std::string why) {
        Open& parent = open_.back();
        const bool through_maps = std::all_of(open_.begin(), open_.end(), [](const Open& f) { return f.mapping; });
        if (!ignored_) refuse(why);
        if (!through_maps) {
            if (parent.invalid.empty()) parent.invalid = std::move(why);
            if (parent.mapping) {
                parent.key.reset();
                parent.merge_next = false;
            }
            return;
        }
        std::string path;
        for (const auto& frame : open_) path += (path.empty() ? "" : ".") + *frame.key;
        ignored_->push_back(path + ": " + why);
        parent.key.reset();
        parent.merge_next = false;
    }

    // "<<: map" brings in the map's members; "<<: [a, b]" those of each, earlier maps winning.
    static void merge_into(Members& merged, Json source) {
        if (source.is_object()) {
            for (auto& [k, v] : source.items()) merged.set(k, std::move(v));
            return;
        }
        if (!source.is_array()) refuse("expected a mapping or list of mappings for merging");
        // All elements are checked before the first member is merged.
        for (const auto& element : source)
            if (!element.is_object()) refuse("expected a mapping for merging");
        // Walked from the back because set lets the last writer win: for [{a: 1}, {a: 2, b: 3}]
        // the second map sets a=2 and b=3, then the first sets a=1, leaving a=1, b=3.
        for (auto it = source.rbegin(); it != source.rend(); ++it)
            for (auto& [k, v] : it->items()) merged.set(k, std::move(v));
    }

    yaml_parser_t parser_{};
    std::vector<Open> open_;
    std::map<std::string, std::optional<Anchored>> anchors_;
    std::optional<Anchored> root_;
    std::size_t total_ = 0;
    std::size_t repeated_ = 0;
    std::vector<std::string>* ignored_;
};

}  // namespace

Json parse(const std::string& text) {
    refuse_what_others_refuse(text);
    return Builder(text, nullptr).read();
}

Document parse_settings(const std::string& text) {
    refuse_what_others_refuse(text);
    Document document;
    document.tree = Builder(text, &document.ignored).read();
    return document;
}

}  // namespace qm::yaml_io

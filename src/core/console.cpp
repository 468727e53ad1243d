#include "core/console.h"

#include "core/secret_mask.h"

#include <cstdio>
#include <mutex>

namespace qm::console {
namespace {

// Constructed on first use, so printing also works from another file's static initialiser.
std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

// A failed write (closed stdout, reader gone) is dropped: SIGPIPE is ignored by the launcher
// and the error indicator is cleared so later writes are still attempted.
void write_locked(const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) std::clearerr(stdout);
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

// Texts in events may quote a peer's answer: every string goes through the secret mask.
nlohmann::ordered_json masked(const nlohmann::ordered_json& value) {
    if (value.is_string()) return secret_mask().apply(value.get_ref<const std::string&>());
    if (!value.is_structured()) return value;
    nlohmann::ordered_json out = value;
    if (value.is_object()) {
        for (auto& [key, member] : out.items()) member = masked(member);
    } else {
        for (auto& element : out) element = masked(element);
    }
    return out;
}

// Containers are written by hand because the library's compact dump puts no spaces after
// separators: {"a":[1,2]} must come out as {"a": [1, 2]}. Recurses once per nesting level.
void append_json(std::string& out, const nlohmann::ordered_json& value) {
    using nlohmann::ordered_json;
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += ordered_json(key).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
            out += ": ";
            append_json(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append_json(out, element);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    }
}

}  // namespace

std::string format_event(const nlohmann::ordered_json& event) {
    std::string out;
    append_json(out, event);
    return out;
}

void print_line(std::string_view text) {
    std::string line = secret_mask().apply(text);
    line += '\n';
    std::lock_guard lock(output_mutex());
    write_locked(line);
}

void print_event(const nlohmann::ordered_json& event) {
    std::string line = format_event(masked(event));
    line += '\n';
    std::lock_guard lock(output_mutex());
    write_locked(line);
}

}  // namespace qm::console

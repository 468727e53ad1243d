/*
 * Each writer passes over the value once, byte by byte, replacing the characters that have a
 * meaning in its target and copying the rest. The writers are not interchangeable, since each
 * target has its own escape syntax. Bytes from 0x80 up are copied, so UTF-8 text stays intact.
 */
#include "display/page_escape.h"

#include <cstdio>

namespace qm::page_escape {
namespace {

// A CSS hex escape; the trailing space ends it so a following hex digit stays itself.
void append_css_escape(std::string& out, unsigned char c) {
    char buf[8];
    // '<' becomes "\3c " with its space. One byte needs at most two digits, so the buffer is large
    // enough.
    std::snprintf(buf, sizeof buf, "\\%x ", c);
    out += buf;
}

}  // namespace

std::string css_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Where char is signed, a UTF-8 byte would be negative and pass for a control character
        // below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '\'') {
            out += '\\';
            out += ch;
        } else if (ch == '<' || ch == '>' || c < 0x20 || c == 0x7f) {
            append_css_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string css_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '<': case '>': case ';': case '{': case '}':
            case '\'': case '"': case '\\':
                // "red;}" becomes "red\3b \7d ", which no longer ends the declaration or the rule.
                append_css_escape(out, c);
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_css_escape(out, c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string html_attribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        switch (ch) {
            // Output is never read again, so the '&' of an entity written here is not escaped
            // twice.
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string js_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '\'' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '<' || ch == '>' || ch == '&' || c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qm::page_escape

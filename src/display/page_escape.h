#pragma once

#include <string>
#include <string_view>

// Writers that put outside values (settings, file names) into the generated page so that
// none can end the style or script element or leave its attribute or declaration. A value
// without the characters they guard against comes out unchanged.
namespace qm::page_escape {

// Inside a single-quoted CSS string: quote, backslash, line breaks and '<' are escaped.
std::string css_string(std::string_view value);

// An unquoted CSS declaration value: characters that could end the declaration, the rule
// or the style element ('<', '>', ';', '{', '}', quotes, backslash, control characters)
// are written as CSS escapes, so a strange value stays one (invalid) value.
std::string css_value(std::string_view value);

// Inside a double-quoted HTML attribute.
std::string html_attribute(std::string_view value);

// Inside a single-quoted JavaScript string in a script element.
std::string js_string(std::string_view value);

}  // namespace qm::page_escape

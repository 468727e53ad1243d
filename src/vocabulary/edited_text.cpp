/*
 * Builds a changed copy of a text in one forward pass. cursor_ marks how far the source is used
 * up: each edit first copies the untouched stretch up to its start, then adds its own output and
 * moves cursor_ to its end. finish() copies the rest and moves the result out, so it is the last
 * call on the object.
 */
#include "vocabulary/edited_text.h"

#include "vocabulary/unicode_text.h"

namespace qm::vocabulary {
namespace {

// Where the code point that ends `text` begins.
std::size_t last_code_point_start(std::string_view text) {
    // `text` must not be empty, or size() - 1 wraps around. At most three continuation bytes are
    // stepped over, as many as a UTF-8 code point can have.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && text.size() - at < 4) --at;
    return at;
}

}  // namespace

void EditedText::keep_until(std::size_t position) {
    if (position <= cursor_) return;
    out_.append(text_.substr(cursor_, position - cursor_));
    cursor_ = position;
}

void EditedText::replace(std::size_t begin, std::size_t end, std::string_view with) {
    if (with.empty()) return drop(begin, end);
    keep_until(begin);
    out_.append(with);
    cursor_ = end;
    changed_ = changed_ || text_.substr(begin, end - begin) != with;
}

void EditedText::mask(std::size_t begin, std::size_t end) {
    keep_until(begin);
    for (std::size_t at = begin; at < end;) {
        const std::size_t start = at;
        const char32_t c = next_code_point(text_, at);
        switch (char_kind(c)) {
            case CharKind::word:
            case CharKind::unit:
                out_ += '*';
                changed_ = true;
                break;
            case CharKind::mark:
                changed_ = true;
                break;
            default:
                out_.append(text_.substr(start, at - start));
        }
    }
    cursor_ = end;
}

void EditedText::drop(std::size_t begin, std::size_t end) {
    keep_until(begin);
    cursor_ = end;
    changed_ = true;
    if (!out_.empty()) {
        // The output is looked at, not the source. Dropping "bad" from "a bad b" cuts out_ from "a
        // " to "a", and the source goes on with " b", which gives "a b".
        const std::size_t last = last_code_point_start(out_);
        std::size_t at = last;
        if (char_kind(next_code_point(out_, at)) == CharKind::space) {
            out_.resize(last);
            return;
        }
    }
    // No white space was before the stretch, so one after it goes: "(bad b)" becomes "(b)".
    if (cursor_ < text_.size()) {
        std::size_t at = cursor_;
        if (char_kind(next_code_point(text_, at)) == CharKind::space) cursor_ = at;
    }
}

std::string EditedText::finish() {
    keep_until(text_.size());
    return std::move(out_);
}

}  // namespace qm::vocabulary

/*
 * Parses version texts by PEP 440, writes them back in normalised form and orders them. The
 * constructor runs one cursor from left to right over the lower-cased text, through epoch,
 * release, pre, post, dev and local parts, and throws if anything is left over. Numbers pass
 * through number() before they are stored, and the comparisons rely on that because they work on
 * digit strings. The ordering goes through the same parts in turn and stops at the first
 * difference.
 */
#include "outbound/pep440.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace qm {
namespace {

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Has no upper-case range, because the cursor is given lower-cased text.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A cursor over the lower-cased text. Each optional part of PEP 440's grammar (its
// Appendix B expression) is tried at a saved position and undone when it does not match,
// which is all the backtracking that grammar needs.
class Cursor {
public:
    explicit Cursor(std::string text) : text_(std::move(text)) {}

    bool at_end() const { return pos_ == text_.size(); }
    std::size_t position() const { return pos_; }
    void rewind(std::size_t pos) { pos_ = pos; }
    // The '\0' returned at the end belongs to none of the character classes above, so the scanning
    // loops stop there without a bounds check of their own.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void skip_separator() {
        if (is_separator(peek())) ++pos_;
    }
    void skip_space() {
        while (is_space(peek())) ++pos_;
    }
    // Returns nothing rather than an empty string when no digit is here, so callers can tell a
    // missing number from "0".
    std::optional<std::string> digits() {
        const std::size_t start = pos_;
        while (is_digit(peek())) ++pos_;
        if (pos_ == start) return std::nullopt;
        return text_.substr(start, pos_ - start);
    }
    // The first of `words` found here (order matters: longer spellings first).
    std::optional<std::string> word(std::initializer_list<const char*> words) {
        for (const char* w : words) {
            const std::string_view candidate(w);
            // The comparison is clipped at the end of the text, so a keyword that is cut short
            // there does not match.
            if (text_.compare(pos_, candidate.size(), candidate) == 0) {
                pos_ += candidate.size();
                return std::string(candidate);
            }
        }
        return std::nullopt;
    }
    // [a-z0-9]+ ([-_.][a-z0-9]+)*
    std::optional<std::vector<std::string>> local_parts() {
        std::vector<std::string> parts;
        for (;;) {
            const std::size_t start = pos_;
            while (is_alnum(peek())) ++pos_;
            if (pos_ == start) {
                if (parts.empty()) return std::nullopt;
                // Here start - 1 is the separator taken at the end of the previous round. For
                // "1.0+a." the cursor returns to the last dot, and the constructor then rejects
                // the text because it is not at the end.
                rewind(start - 1);  // a separator with nothing after it is not part of the local
                return parts;
            }
            parts.push_back(text_.substr(start, pos_ - start));
            if (!is_separator(peek())) return parts;
            ++pos_;
        }
    }

private:
    std::string text_;
    std::size_t pos_ = 0;
};

// A keyword part: [-_.]? keyword [-_.]? digits?  Returns (keyword, digits or "0").
std::optional<std::pair<std::string, std::string>> keyword_part(Cursor& in, std::initializer_list<const char*> words) {
    const std::size_t start = in.position();
    in.skip_separator();
    auto keyword = in.word(words);
    if (!keyword) {
        in.rewind(start);
        return std::nullopt;
    }
    // The separator is taken even if no digits follow, so "1.0a.post1" gives a0 and leaves "post1"
    // for the next part, which does not need a separator.
    in.skip_separator();
    return std::make_pair(*keyword, in.digits().value_or("0"));
}

// Strips leading zeros but keeps one digit: "007" becomes "7" and "000" becomes "0".
Pep440Version::Number number(std::string digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Needs both numbers without leading zeros. Then the longer one is larger ("9" < "10"), and at
// equal length the text order is the numeric order.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_text(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A key component that may sit below or above every real value.
enum class Bound { below = -1, value = 0, above = 1 };

// compare_values runs only when both sides are real values, so the callers' lambdas can
// dereference their optionals.
std::strong_ordering compare_bounded(Bound a_bound, Bound b_bound, auto&& compare_values) {
    if (a_bound != b_bound) return static_cast<int>(a_bound) <=> static_cast<int>(b_bound);
    if (a_bound != Bound::value) return std::strong_ordering::equal;
    return compare_values();
}

}  // namespace

Pep440Version::Pep440Version(std::string_view text) {
    const std::string input(text);
    // Quotes the text as the caller gave it, before lower-casing.
    const auto invalid = [&] { return InvalidVersion("Invalid version: '" + input + "'"); };
    Cursor in(ascii_lower(input));
    in.skip_space();
    in.accept('v');

    auto first = in.digits();
    if (!first) throw invalid();
    // The first number is the epoch only if "!" follows: "1!2.0" has epoch 1 and release 2.0,
    // while in "2.0" the 2 already belongs to the release.
    if (in.accept('!')) {
        epoch_ = number(*first);
        first = in.digits();
        if (!first) throw invalid();
    }
    release_.push_back(number(*first));
    for (;;) {
        const std::size_t dot = in.position();
        if (!in.accept('.')) break;
        auto next = in.digits();
        if (!next) {
            // Gives the dot back, so that in "1.0.dev1" it can introduce the dev part and a bare
            // "1.0." is rejected at the end.
            in.rewind(dot);
            break;
        }
        release_.push_back(number(*next));
    }

    // Must come before the post part, whose keyword "r" would otherwise match the start of "rc1".
    if (auto pre = keyword_part(in, {"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"})) {
        const std::string& word = pre->first;
        const std::string_view letter = word == "alpha"  ? "a"
                                        : word == "beta" ? "b"
                                        : (word == "c" || word == "pre" || word == "preview") ? "rc"
                                                                                             : std::string_view(word);
        pre_ = std::make_pair(std::string(letter), number(pre->second));
    }
    // A post-release is "-N" or a keyword part.
    const std::size_t before_post = in.position();
    if (in.accept('-')) {
        // Without the rewind, a trailing "-" would be swallowed and "1.0-" would pass as 1.0.
        if (auto n = in.digits()) post_ = number(*n);
        else in.rewind(before_post);
    }
    if (!post_) {
        if (auto post = keyword_part(in, {"post", "rev", "r"})) post_ = number(post->second);
    }
    if (auto dev = keyword_part(in, {"dev"})) dev_ = number(dev->second);

    if (in.accept('+')) {
        auto parts = in.local_parts();
        if (!parts) throw invalid();
        for (auto& part : *parts) {
            // Both alternatives of the variant are the same string type, so only the index tells
            // them apart: 0 for a number, 1 for text. "ubuntu.01" is stored as text "ubuntu" and
            // number "1".
            if (all_digits(part)) local_.emplace_back(std::in_place_index<0>, number(part));
            else local_.emplace_back(std::in_place_index<1>, std::move(part));
        }
    }
    in.skip_space();
    if (!in.at_end()) throw invalid();
}

// Keeps trailing zeros of the release, so versions that compare equal, such as 1.0 and 1.0.0, can
// give different texts.
std::string Pep440Version::public_version() const {
    std::string out;
    if (epoch_ != "0") out += epoch_ + "!";
    for (std::size_t i = 0; i < release_.size(); ++i) out += (i ? "." : "") + release_[i];
    if (pre_) out += pre_->first + pre_->second;
    if (post_) out += ".post" + *post_;
    if (dev_) out += ".dev" + *dev_;
    return out;
}

std::string Pep440Version::str() const {
    std::string out = public_version();
    for (std::size_t i = 0; i < local_.size(); ++i) {
        out += i ? "." : "+";
        out += std::visit([](const std::string& part) { return part; }, local_[i]);
    }
    return out;
}

std::strong_ordering Pep440Version::operator<=>(const Pep440Version& other) const {
    if (auto c = compare_numbers(epoch_, other.epoch_); c != 0) return c;

    // Trailing zeros do not count: 1.0 == 1.0.0.
    auto significant = [](const std::vector<Number>& release) {
        std::size_t n = release.size();
        while (n > 0 && release[n - 1] == "0") --n;
        return n;
    };
    const std::size_t n_a = significant(release_), n_b = significant(other.release_);
    for (std::size_t i = 0; i < std::min(n_a, n_b); ++i) {
        if (auto c = compare_numbers(release_[i], other.release_[i]); c != 0) return c;
    }
    // The common components are equal here and the longer release ends in a nonzero one, so it is
    // larger: 1.0.1 > 1.
    if (n_a != n_b) return n_a <=> n_b;

    // A bare dev release sorts before every pre-release of its version; no pre-release
    // sorts after them all.
    auto pre_bound = [](const Pep440Version& v) {
        // With a post part, the dev part belongs to the post-release, so 1.0.post1.dev1 is not
        // placed below 1.0a1.
        if (!v.pre_ && !v.post_ && v.dev_) return Bound::below;
        return v.pre_ ? Bound::value : Bound::above;
    };
    if (auto c = compare_bounded(pre_bound(*this), pre_bound(other), [&] {
            // Plain text order is enough, because the constructor reduced the spellings to "a" <
            // "b" < "rc".
            if (auto l = compare_text(pre_->first, other.pre_->first); l != 0) return l;
            return compare_numbers(pre_->second, other.pre_->second);
        });
        c != 0)
        return c;

    // A missing post part sorts lowest, so 1.0 < 1.0.post0.
    if (auto c = compare_bounded(post_ ? Bound::value : Bound::below, other.post_ ? Bound::value : Bound::below,
                                 [&] { return compare_numbers(*post_, *other.post_); });
        c != 0)
        return c;

    // A missing dev part sorts highest, so 1.0a1.dev1 < 1.0a1.
    if (auto c = compare_bounded(dev_ ? Bound::value : Bound::above, other.dev_ ? Bound::value : Bound::above,
                                 [&] { return compare_numbers(*dev_, *other.dev_); });
        c != 0)
        return c;

    // No local part sorts first; numeric parts sort after text parts; a longer local part
    // that starts with a shorter one sorts after it.
    for (std::size_t i = 0; i < std::min(local_.size(), other.local_.size()); ++i) {
        const auto& a = local_[i];
        const auto& b = other.local_[i];
        if (a.index() != b.index()) return a.index() == 0 ? std::strong_ordering::greater : std::strong_ordering::less;
        const auto c = a.index() == 0 ? compare_numbers(std::get<0>(a), std::get<0>(b))
                                      : compare_text(std::get<1>(a), std::get<1>(b));
        if (c != 0) return c;
    }
    // Reached when the shared parts are equal. Together with the loop this gives 1.0 < 1.0+abc <
    // 1.0+5 < 1.0+5.1.
    return local_.size() <=> other.local_.size();
}

}  // namespace qm

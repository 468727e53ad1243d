/*
 * Parses Python-style version strings into normalised parts, prints them in one canonical spelling
 * and orders them. The constructor matches the whole text against one pattern and stores each
 * number as decimal text without leading zeros, which the comparison and printing code then rely
 * on. Comparison goes from epoch through release, pre, post and dev to the local part, and the
 * first difference decides. Missing parts are given a place below or above real values, so one
 * ordering covers pre-releases, post-releases and plain releases.
 */
#include "client/pep440.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace qm {
namespace {

// PEP 440's grammar (Appendix B), matched case-insensitively with optional white space.
// Groups: 1 epoch, 2 release, 4 pre letter, 5 pre number, 7 post "-N", 8 post letter,
// 9 post number, 11 dev letter, 12 dev number, 13 local.
const std::regex& version_pattern() {
    // Compiled once, on first use. The constructor reads the groups by number, so a new capturing
    // group would shift those after it; use (?:...) for grouping alone.
    static const std::regex pattern(
        R"(^\s*v?(?:(?:([0-9]+)!)?([0-9]+(?:\.[0-9]+)*))"
        R"(([-_.]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?([0-9]+)?)?)"
        R"(((?:-([0-9]+))|(?:[-_.]?(post|rev|r)[-_.]?([0-9]+)?))?)"
        R"(([-_.]?(dev)[-_.]?([0-9]+)?)?))"
        R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)",
        std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    return pattern;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Turns "007" into "7" and "000" into "0". Keeping digits as text means that no number is too long
// to hold.
Pep440Version::Number number(std::string digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// An empty text is not a number. The unsigned char parameter keeps isdigit from receiving a
// negative value.
bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Works only on output of number(): without leading zeros, the longer text is the larger number.
// "10" beats "9" by length, where a plain text comparison would put it lower; equal lengths
// compare digit by digit.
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

// Calls compare_values only when both sides hold a real value, so the callers' lambdas may
// dereference their optionals without a check. Two missing parts are equal.
std::strong_ordering compare_bounded(Bound a_bound, Bound b_bound, auto&& compare_values) {
    if (a_bound != b_bound) return static_cast<int>(a_bound) <=> static_cast<int>(b_bound);
    if (a_bound != Bound::value) return std::strong_ordering::equal;
    return compare_values();
}

}  // namespace

Pep440Version::Pep440Version(std::string_view text) {
    // The match results point into this copy, so it must live as long as m is read.
    const std::string input(text);
    std::smatch m;
    if (!std::regex_match(input, m, version_pattern())) {
        throw InvalidVersion("Invalid version: '" + input + "'");
    }
    if (m[1].matched) epoch_ = number(m[1].str());
    const std::string release = m[2].str();
    for (std::size_t start = 0;;) {
        const std::size_t dot = release.find('.', start);
        // At the last part dot is npos, and substr clamps the huge length to the end of the text.
        // "1.02" becomes "1" and "2".
        release_.push_back(number(release.substr(start, dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (m[4].matched) {
        std::string letter = lower(m[4].str());
        // Each spelling is reduced to a, b or rc, whose alphabetical order is also their release
        // order; operator<=> depends on that.
        if (letter == "alpha") letter = "a";
        else if (letter == "beta") letter = "b";
        else if (letter == "c" || letter == "pre" || letter == "preview") letter = "rc";
        // A missing number counts as 0, so "1.0a" equals "1.0a0". Post and dev follow the same
        // rule.
        pre_ = std::make_pair(letter, number(m[5].matched ? m[5].str() : "0"));
    }
    // The short form "1.0-1" means the same as "1.0.post1"; at most one of the two groups can
    // match.
    if (m[7].matched) post_ = number(m[7].str());
    else if (m[8].matched) post_ = number(m[9].matched ? m[9].str() : "0");
    if (m[11].matched) dev_ = number(m[12].matched ? m[12].str() : "0");
    if (m[13].matched) {
        const std::string local = lower(m[13].str());
        std::size_t start = 0;
        // Runs one step past the last character so that the final part is stored too. "Ubuntu.01"
        // gives the text "ubuntu" and the number "1".
        for (std::size_t i = 0; i <= local.size(); ++i) {
            if (i == local.size() || local[i] == '-' || local[i] == '_' || local[i] == '.') {
                std::string part = local.substr(start, i - start);
                // The index is named explicitly because it alone marks a part as numeric (0) or
                // text (1) when versions are compared.
                if (all_digits(part)) local_.emplace_back(std::in_place_index<0>, number(part));
                else local_.emplace_back(std::in_place_index<1>, part);
                start = i + 1;
            }
        }
    }
}

// For "1!2.0c1-3.dev" this gives "1!2.0rc1.post3.dev0". Trailing release zeros are kept, so "1.0"
// and "1.0.0" compare equal yet print differently.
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

// The steps must stay in this order. Together they give 1.0.dev1 < 1.0a1.dev1 < 1.0a1 < 1.0 <
// 1.0.post1.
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
    // The shared parts are equal and the longer release ends in a non-zero part, so it is the
    // later one: 1.0.1 is above 1.0.
    if (n_a != n_b) return n_a <=> n_b;

    // A bare dev release sorts before every pre-release of its version; no pre-release
    // sorts after them all.
    auto pre_bound = [](const Pep440Version& v) {
        // The post check keeps 1.0.post1.dev1 out of this case; it belongs after 1.0, not before
        // 1.0a1.
        if (!v.pre_ && !v.post_ && v.dev_) return Bound::below;
        return v.pre_ ? Bound::value : Bound::above;
    };
    if (auto c = compare_bounded(pre_bound(*this), pre_bound(other), [&] {
            if (auto l = compare_text(pre_->first, other.pre_->first); l != 0) return l;
            return compare_numbers(pre_->second, other.pre_->second);
        });
        c != 0)
        return c;

    // No post part sorts below any post number, so 1.0 comes before 1.0.post0.
    if (auto c = compare_bounded(post_ ? Bound::value : Bound::below, other.post_ ? Bound::value : Bound::below,
                                 [&] { return compare_numbers(*post_, *other.post_); });
        c != 0)
        return c;

    // Here absence sorts highest, since a dev build precedes the release it leads to.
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
    return local_.size() <=> other.local_.size();
}

}  // namespace qm

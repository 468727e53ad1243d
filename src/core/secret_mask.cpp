/*
 * Hides known secrets in text and finds passwords inside addresses. Setting the secrets expands
 * each into the spellings it may appear in, plain and percent-encoded, and publishes them as one
 * immutable list; applying the mask takes a snapshot of that list and replaces each form in turn.
 * The two address helpers share one routine that locates the password, one to blank it and the
 * other to return it.
 */
#include "core/secret_mask.h"

#include <algorithm>
#include <optional>

namespace qm {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign, so a cut-off "%4" at the end, or
        // one with a non-hex digit, is kept literally.
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where the password of an address's user information lies: [begin, end) in `url`.
std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t authority = scheme_end + 3;
    // Ends the search at the path, query or fragment, so an @ further on is not mistaken for the
    // end of the user information.
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::string_view part = url.substr(authority, authority_end - authority);
    const auto at = part.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const auto colon = part.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::make_pair(authority + colon + 1, authority + at);
}

}  // namespace

// Replaces the whole previous list rather than adding to it.
void SecretMask::set(std::vector<std::string> secrets) {
    std::vector<std::string> forms;
    for (auto& secret : secrets) {
        // A secret of a few letters would blank those letters in every word; no real key,
        // token or password is that short.
        if (secret.size() < kShortest) continue;
        // Escapes may be written with either case of hex digit, "%2F" or "%2f", and the search is
        // case-sensitive.
        for (bool upper : {true, false}) {
            std::string encoded = percent_encoded(secret, upper);
            if (encoded != secret) forms.push_back(std::move(encoded));
        }
        forms.push_back(std::move(secret));
    }
    // Longest first, so that a secret holding another is hidden whole.
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    // Built before the lock is taken, so readers wait only for a pointer swap.
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(forms));
    std::lock_guard lock(mutex_);
    secrets_ = std::move(shared);
}

std::string SecretMask::apply(std::string_view text) const {
    std::shared_ptr<const std::vector<std::string>> secrets;
    {
        // Holding a reference keeps this list alive if another thread sets a new one during the
        // replacements.
        std::lock_guard lock(mutex_);
        secrets = secrets_;
    }
    std::string out(text);
    for (const auto& secret : *secrets) {
        // One pass per secret: the text after each replacement is never searched again.
        std::string next;
        std::size_t from = 0;
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
            next.append(out, from, at - from);
            next.append(kMask);
            from = at + secret.size();
        }
        // No match moved the position, so the text stays as it is for the next form.
        if (from == 0) continue;
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

// One instance for the process, constructed on the first call; the language makes that
// initialisation thread-safe.
SecretMask& secret_mask() {
    static SecretMask mask;
    return mask;
}

std::string url_without_password(std::string_view url) {
    const auto span = password_span(url);
    if (!span) return std::string(url);
    std::string out(url.substr(0, span->first));
    out.append(SecretMask::kMask);
    out.append(url.substr(span->second));
    return out;
}

// Gives the password as written and, if different, decoded: "p%40ss" yields "p%40ss" and "p@ss".
// No password, or an empty one, yields an empty list.
std::vector<std::string> url_passwords(std::string_view url) {
    const auto span = password_span(url);
    if (!span || span->first == span->second) return {};
    const std::string written(url.substr(span->first, span->second - span->first));
    std::string decoded = percent_decoded(written);
    if (decoded == written) return {written};
    return {written, std::move(decoded)};
}

}  // namespace qm

#pragma once

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// Raised for a text that is not a valid version; the message names the text.
class InvalidVersion : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A version as PEP 440 defines it: [N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local], with
// the spellings the standard accepts (a leading "v", "alpha", "-1" for a post-release,
// separators, any case, surrounding white space) normalised. Numbers are kept as decimal
// digit strings, so no component is limited in size.
class Pep440Version {
public:
    using Number = std::string;                             // digits, no leading zeros
    using LocalPart = std::variant<Number, std::string>;    // numeric or lower-case text

    // Throws InvalidVersion("Invalid version: '<text>'").
    explicit Pep440Version(std::string_view text);

    // The normalised form, e.g. "1!2.0rc1.post2.dev3+ubuntu.1".
    std::string str() const;
    // The normalised form without the local part.
    std::string public_version() const;

    const Number& epoch() const { return epoch_; }
    const std::vector<Number>& release() const { return release_; }
    const std::optional<std::pair<std::string, Number>>& pre() const { return pre_; }
    const std::optional<Number>& post() const { return post_; }
    const std::optional<Number>& dev() const { return dev_; }
    const std::vector<LocalPart>& local() const { return local_; }

    bool is_prerelease() const { return pre_.has_value() || dev_.has_value(); }
    bool is_postrelease() const { return post_.has_value(); }
    bool is_devrelease() const { return dev_.has_value(); }

    // Ordering and equality by PEP 440 (1.0 == 1.0.0; 1.0.dev0 < 1.0a1 < 1.0 < 1.0.post1).
    std::strong_ordering operator<=>(const Pep440Version& other) const;
    bool operator==(const Pep440Version& other) const { return (*this <=> other) == 0; }

private:
    Number epoch_ = "0";
    std::vector<Number> release_;
    std::optional<std::pair<std::string, Number>> pre_;  // ("a" | "b" | "rc", number)
    std::optional<Number> post_;
    std::optional<Number> dev_;
    std::vector<LocalPart> local_;
};

}  // namespace qm

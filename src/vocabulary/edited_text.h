#pragma once

#include <string>
#include <string_view>

namespace qm::vocabulary {

// A text rewritten from left to right: stretches kept as they are, replaced, masked or
// dropped. Each edit starts at or after the end of the one before.
class EditedText {
public:
    explicit EditedText(std::string_view text) : text_(text) { out_.reserve(text.size()); }

    // `with` in place of [begin, end); an empty `with` drops the stretch like drop().
    void replace(std::size_t begin, std::size_t end, std::string_view with);
    // Every letter and digit as '*'; white space and punctuation stay, marks go with their letter.
    void mask(std::size_t begin, std::size_t end);
    // Drops [begin, end) with one white space beside it: the one before when there is one,
    // else the one after, so that no double space and no space before punctuation is left.
    void drop(std::size_t begin, std::size_t end);

    bool changed() const { return changed_; }
    std::string finish();

private:
    void keep_until(std::size_t position);

    std::string_view text_;
    std::string out_;
    std::size_t cursor_ = 0;
    bool changed_ = false;
};

}  // namespace qm::vocabulary

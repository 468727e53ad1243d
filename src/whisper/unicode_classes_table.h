#pragma once

#include <cstddef>

namespace qm::whisper::unicode_table {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted, disjoint ranges (unicode_classes_table.cpp is generated).
extern const CodePointRange letters[];
extern const std::size_t letter_count;
extern const CodePointRange numbers[];
extern const std::size_t number_count;

}  // namespace qm::whisper::unicode_table

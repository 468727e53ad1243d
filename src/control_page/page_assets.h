#pragma once

#include <string_view>

// The control page's three files, compiled in so the executable stays self-contained.
namespace qm::control_page {

std::string_view html();
std::string_view script();
std::string_view style();

}  // namespace qm::control_page

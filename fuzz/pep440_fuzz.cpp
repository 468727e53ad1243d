// Any text as a version: the parser either refuses it with InvalidVersion or yields a
// version whose normalised form parses back to an equal version with the same form, and
// the ordering is a total order consistent with equality.
#include "outbound/pep440.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Two versions per input, split at the first newline, to exercise the comparison.
    const auto cut = input.find('\n');
    const std::string_view first = input.substr(0, cut);
    const std::string_view second = cut == std::string_view::npos ? std::string_view("1.0") : input.substr(cut + 1);
    try {
        const qm::Pep440Version a(first);
        const std::string normal = a.str();
        const qm::Pep440Version again(normal);
        if (again != a || again.str() != normal) __builtin_trap();
        if (a.public_version().size() > normal.size()) __builtin_trap();
        if (a.is_prerelease() != (a.pre().has_value() || a.dev().has_value())) __builtin_trap();
        try {
            const qm::Pep440Version b(second);
            const auto ab = a <=> b;
            const auto ba = b <=> a;
            if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) __builtin_trap();
            if ((ab == 0) != (a == b)) __builtin_trap();
        } catch (const qm::InvalidVersion&) {
        }
    } catch (const qm::InvalidVersion& e) {
        // The message names the text that failed.
        if (std::string_view(e.what()).find("Invalid version: '") != 0) __builtin_trap();
    }
    return 0;
}

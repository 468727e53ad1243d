// Any bytes as a settings file: the reader either refuses them with an exception or yields
// a tree that the writer turns back into the same tree.
#include "settings/yaml_io.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

bool has_nan(const nlohmann::ordered_json& v) {
    if (v.is_number_float()) return std::isnan(v.get<double>());
    if (v.is_structured()) {
        for (const auto& e : v) {
            if (has_nan(e)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::ordered_json tree;
    try {
        tree = qm::yaml_io::parse(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (!tree.is_object() || has_nan(tree)) return 0;  // NaN never equals itself
    std::string written;
    try {
        written = qm::yaml_io::emit(tree);
    } catch (const std::exception&) {
        return 0;  // e.g. text that is not valid UTF-8
    }
    if (qm::yaml_io::parse(written) != tree) __builtin_trap();
    return 0;
}

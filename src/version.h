#pragma once

namespace qm {
// The program's release version (not the control API's version).
inline constexpr const char* kVersion = "2.0.19";
}  // namespace qm

#pragma once

namespace qm::obs::state {

// The sink's states, as the control channel and the status report them.
inline constexpr const char* off = "off";
inline constexpr const char* connecting = "connecting";
inline constexpr const char* unreachable = "unreachable";
inline constexpr const char* auth_failed = "auth_failed";
inline constexpr const char* kicked = "kicked";
inline constexpr const char* unsupported = "unsupported";
inline constexpr const char* idle = "idle";
inline constexpr const char* live = "live";

}  // namespace qm::obs::state

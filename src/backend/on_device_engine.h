#pragma once

namespace qm {

// Makes the on-device engine the one that local mode builds (the launcher calls it once).
void register_on_device_engine();

}  // namespace qm

#pragma once

#include <string>
#include <string_view>

#include "platform/gpu.h"

namespace reelvane::obs {

struct HardwareCapabilities {
    bool has_nvenc = false;
    bool has_amf = false;
};

// Whether the display adapters' names, upper-cased, hold "NVIDIA" (NVENC) and "AMD" or
// "RADEON" (AMF), anywhere, also inside longer words; each counts only where its
// encoder can be reached (platform::nvidia_encoder_reachable: here NVIDIA's own driver;
// platform::amd_encoder_reachable: here a VAAPI render node).
// Blocking: queries the system afresh on every call; no adapter found means neither.
HardwareCapabilities check_hardware_capabilities(const platform::DisplayAdapterQuery& query = {});

// The same rules applied to a text of adapter names.
HardwareCapabilities capabilities_from_adapter_names(std::string_view names);

// The "video_encoder" setting as an encoder id: "x264", "nvenc" and "amf" (exactly so
// spelt) as they are; anything else asks the adapters: NVIDIA gives "nvenc", else AMD
// "amf", else "x264".
std::string resolve_encoder(std::string_view setting, const platform::DisplayAdapterQuery& query = {});

}  // namespace reelvane::obs

/*
 * Chooses the recording encoder: an explicit x264, nvenc or amf setting is kept, and any other
 * value picks by hardware, nvenc first, then amf, then x264. Hardware is judged first from the
 * display adapters' names, upper-cased, and then each vendor found is confirmed by asking the
 * platform whether its encoder can be reached.
 */
#include "obs/encoder_choice.h"

#include <unicode/unistr.h>

namespace reelvane::obs {

namespace {

// Full Unicode upper-casing of UTF-8 text; invalid sequences become U+FFFD.
std::string upper_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper()
        .toUTF8String(out);
    return out;
}

}  // namespace

HardwareCapabilities capabilities_from_adapter_names(std::string_view names) {
    const std::string upper = upper_case(names);
    // A plain substring search: any name holding AMD anywhere, even inside a longer word, counts
    // as AMD hardware.
    return {upper.find("NVIDIA") != std::string::npos,
            upper.find("AMD") != std::string::npos || upper.find("RADEON") != std::string::npos};
}

HardwareCapabilities check_hardware_capabilities(const platform::DisplayAdapterQuery& query) {
    auto found = capabilities_from_adapter_names(platform::display_adapter_names(query));
    // The reachability checks run only for vendors whose names matched, since && stops at a false
    // left side.
    found.has_nvenc = found.has_nvenc && platform::nvidia_encoder_reachable(query);
    found.has_amf = found.has_amf && platform::amd_encoder_reachable(query);
    return found;
}

std::string resolve_encoder(std::string_view setting, const platform::DisplayAdapterQuery& query) {
    if (setting == "x264" || setting == "nvenc" || setting == "amf") return std::string(setting);
    auto capabilities = check_hardware_capabilities(query);
    if (capabilities.has_nvenc) return "nvenc";
    if (capabilities.has_amf) return "amf";
    return "x264";
}

}  // namespace reelvane::obs
